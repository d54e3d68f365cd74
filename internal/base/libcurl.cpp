// The libcurl functions of the program, each loading the library on its first call (see
// libcurl.h). The names are libcurl's own, so callers link against these instead of the library.
#define CURL_DISABLE_TYPECHECK  // the checking macros would stand in for the definitions below
#include "internal/base/libcurl.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace tunnelsmith::base {
namespace {

// The soname libcurl has kept since 7.16; the OpenSSL build of Debian's libcurl4.
constexpr const char* kSoname = "libcurl.so.4";

// Every function forwarded, as X(name), one a line (the formatter would reflow the list on every
// run).
// clang-format off
#define TUNNELSMITH_LIBCURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_setopt) \
  X(curl_easy_perform) \
  X(curl_easy_getinfo) \
  X(curl_easy_cleanup) \
  X(curl_easy_strerror) \
  X(curl_easy_escape) \
  X(curl_free) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_url) \
  X(curl_url_set) \
  X(curl_url_get) \
  X(curl_url_cleanup) \
  X(curl_url_strerror)
// clang-format on

struct Library {
  std::string failure;  // why it is not loaded; empty once it is
#define TUNNELSMITH_FIELD(name) decltype(&::name) name = nullptr;
  TUNNELSMITH_LIBCURL_FUNCTIONS(TUNNELSMITH_FIELD)
#undef TUNNELSMITH_FIELD
};

Library Open() {
  Library lib;
  // Never closed: handles and the library's own threads may live until the process ends.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    lib.failure = std::string("cannot load libcurl: ") + dlerror();
    return lib;
  }
#define TUNNELSMITH_BIND(name)                                                        \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));              \
  if (lib.name == nullptr) {                                                          \
    lib.failure = std::string("cannot load libcurl: ") + kSoname + " lacks " + #name; \
    return lib;                                                                       \
  }
  TUNNELSMITH_LIBCURL_FUNCTIONS(TUNNELSMITH_BIND)
#undef TUNNELSMITH_BIND
  return lib;
}

// The library, loaded on the first call from any thread.
const Library& Lib() {
  static const Library lib = Open();
  return lib;
}

bool Loaded() { return Lib().failure.empty(); }

}  // namespace

Status LoadLibcurl() {
  if (Loaded()) return {};
  return Fail(Lib().failure, ErrorKind::kUnavailable);
}

}  // namespace tunnelsmith::base

using tunnelsmith::base::Lib;
using tunnelsmith::base::Loaded;

CURLcode curl_global_init(long flags) {
  return Loaded() ? Lib().curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return Loaded() ? Lib().curl_easy_init() : nullptr; }

// The option's number says the type of its value, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!Loaded()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = Lib().curl_easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = Lib().curl_easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)();
    code = Lib().curl_easy_setopt(curl, option, va_arg(args, Function));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = Lib().curl_easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    code = Lib().curl_easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) {
  return Loaded() ? Lib().curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!Loaded()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = Lib().curl_easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return code;
}

void curl_easy_cleanup(CURL* curl) {
  if (Loaded()) Lib().curl_easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  return Loaded() ? Lib().curl_easy_strerror(code) : Lib().failure.c_str();
}

char* curl_easy_escape(CURL* curl, const char* text, int length) {
  return Loaded() ? Lib().curl_easy_escape(curl, text, length) : nullptr;
}

void curl_free(void* p) {
  if (Loaded()) Lib().curl_free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Loaded() ? Lib().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Loaded()) Lib().curl_slist_free_all(list);
}

CURLU* curl_url() { return Loaded() ? Lib().curl_url() : nullptr; }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return Loaded() ? Lib().curl_url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return Loaded() ? Lib().curl_url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* url) {
  if (Loaded()) Lib().curl_url_cleanup(url);
}

const char* curl_url_strerror(CURLUcode code) {
  return Loaded() ? Lib().curl_url_strerror(code) : Lib().failure.c_str();
}
