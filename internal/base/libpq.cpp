#include "internal/base/libpq.h"

#include <dlfcn.h>

#include <string>

namespace tunnelsmith::base {
namespace {

// The soname of libpq 5 (Debian's libpq5).
constexpr const char* kSoname = "libpq.so.5";

struct Loaded {
  Libpq functions;
  std::string failure;  // why it is not loaded; empty once it is
};

template <typename F>
bool Bind(void* handle, const char* name, F& function, std::string& failure) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  if (function == nullptr) failure = std::string("cannot load libpq: ") + kSoname + " lacks " + name;
  return function != nullptr;
}

Loaded Open() {
  Loaded lib;
  // Never closed: the library keeps its own state until the process ends.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    lib.failure = std::string("cannot load libpq: ") + dlerror();
    return lib;
  }
  Libpq& f = lib.functions;
  std::string& why = lib.failure;
  (void)(Bind(handle, "PQconninfoParse", f.PQconninfoParse, why) &&
         Bind(handle, "PQfreemem", f.PQfreemem, why) &&
         Bind(handle, "PQconninfoFree", f.PQconninfoFree, why) &&
         Bind(handle, "PQconnectdbParams", f.PQconnectdbParams, why) &&
         Bind(handle, "PQsetNoticeProcessor", f.PQsetNoticeProcessor, why) &&
         Bind(handle, "PQstatus", f.PQstatus, why) &&
         Bind(handle, "PQerrorMessage", f.PQerrorMessage, why) &&
         Bind(handle, "PQfinish", f.PQfinish, why) &&
         Bind(handle, "PQexecParams", f.PQexecParams, why) &&
         Bind(handle, "PQexec", f.PQexec, why) &&
         Bind(handle, "PQresultStatus", f.PQresultStatus, why) &&
         Bind(handle, "PQresultErrorField", f.PQresultErrorField, why) &&
         Bind(handle, "PQresultErrorMessage", f.PQresultErrorMessage, why) &&
         Bind(handle, "PQclear", f.PQclear, why) &&
         Bind(handle, "PQnfields", f.PQnfields, why) &&
         Bind(handle, "PQfname", f.PQfname, why) &&
         Bind(handle, "PQntuples", f.PQntuples, why) &&
         Bind(handle, "PQgetisnull", f.PQgetisnull, why) &&
         Bind(handle, "PQftype", f.PQftype, why) &&
         Bind(handle, "PQgetvalue", f.PQgetvalue, why) &&
         Bind(handle, "PQgetlength", f.PQgetlength, why) &&
         Bind(handle, "PQcmdStatus", f.PQcmdStatus, why) &&
         Bind(handle, "PQcmdTuples", f.PQcmdTuples, why) &&
         Bind(handle, "PQtransactionStatus", f.PQtransactionStatus, why));
  return lib;
}

}  // namespace

Result<const Libpq*> LoadLibpq() {
  static const Loaded lib = Open();
  if (!lib.failure.empty()) return Fail(lib.failure, ErrorKind::kUnavailable);
  return &lib.functions;
}

}  // namespace tunnelsmith::base
