#include "internal/web/register_request.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "internal/base/json_text.h"
#include "internal/web/json_error.h"

namespace tunnelsmith::web {
namespace {

enum class Field {
  kNone,
  kServiceName,
  kContainerName,
  kDomain,
  kLocalPort,
  kDryRun,
  kProtocol,
  kProxyProtocol,
  kTLSMode
};

constexpr std::pair<std::string_view, Field> kFields[] = {
    {"service_name", Field::kServiceName},
    {"container_name", Field::kContainerName},
    {"domain", Field::kDomain},
    {"local_port", Field::kLocalPort},
    {"dry_run", Field::kDryRun},
    {"protocol", Field::kProtocol},
    {"proxy_protocol", Field::kProxyProtocol},
    {"tls_mode", Field::kTLSMode},
};

// `key` folded for a comparison that ignores case. Besides the ASCII letters only two characters
// fold onto an ASCII letter under Unicode simple case folding: U+017F (long s) and U+212A
// (Kelvin sign). Everything else stays as it is and so can never equal a field's key.
std::string Fold(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      i += 2;
    } else {
      const char c = key[i];
      folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded;
}

Field FieldFor(std::string_view key) {
  for (const auto& [name, field] : kFields) {
    if (key == name) return field;
  }
  const std::string folded = Fold(key);
  for (const auto& [name, field] : kFields) {
    if (folded == name) return field;
  }
  return Field::kNone;
}

std::string_view KeyOf(Field field) {
  for (const auto& [name, f] : kFields) {
    if (f == field) return name;
  }
  return {};
}

// Receives the parser's events for the first JSON value of a body and fills a RegisterRequest.
// Depth 0 is outside any container, depth 1 inside the top-level object; values deeper down
// belong to unknown keys and are only checked for syntax.
class RequestReader {
 public:
  explicit RequestReader(RegisterRequest& request) : request_(request) {}

  const std::string& error() const { return error_; }

  bool null() { return true; }
  bool boolean(bool value) {
    if (depth_ != 1 || field_ != Field::kDryRun) return Unwanted();
    request_.DryRun = value;
    return true;
  }
  bool number_integer(int64_t value) {
    if (depth_ != 1 || field_ != Field::kLocalPort) return Unwanted();
    request_.LocalPort = value;
    return true;
  }
  bool number_unsigned(uint64_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Unwanted();
    return number_integer(static_cast<int64_t>(value));
  }
  // Fractions, exponents and integers too large for 64 bits all arrive here.
  bool number_float(double, const std::string&) { return Unwanted(); }
  bool string(std::string& value) {
    std::string* name = NameField();
    if (depth_ != 1 || name == nullptr) return Unwanted();
    *name = std::move(value);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return Unwanted(); }
  bool start_object(size_t) { return Open(/*object=*/true); }
  bool start_array(size_t) { return Open(/*object=*/false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& key) {
    if (depth_ == 1) field_ = FieldFor(key);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = JsonErrorText(e);
    return false;
  }

 private:
  std::string* NameField() {
    switch (field_) {
      case Field::kServiceName:
        return &request_.ServiceName;
      case Field::kContainerName:
        return &request_.ContainerName;
      case Field::kDomain:
        return &request_.Domain;
      case Field::kProtocol:
        return &request_.Protocol;
      case Field::kProxyProtocol:
        return &request_.ProxyProtocol;
      case Field::kTLSMode:
        return &request_.TLSMode;
      default:
        return nullptr;
    }
  }

  bool Open(bool object) {
    if (depth_ == 0 ? !object : depth_ == 1 && field_ != Field::kNone) return Unwanted();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  // A value that no field takes: skipped when it belongs to an unknown key, refused when it is
  // the whole body or has the wrong type for its field.
  bool Unwanted() {
    if (depth_ > 1 || (depth_ == 1 && field_ == Field::kNone)) return true;
    if (depth_ == 0) {
      error_ = "the body must be a JSON object";
    } else if (field_ == Field::kDryRun) {
      error_ = "\"dry_run\" must be true or false";
    } else if (field_ == Field::kLocalPort) {
      error_ = "\"local_port\" must be an integer that fits in 64 bits";
    } else {
      error_ = fmt::format("\"{}\" must be a string", KeyOf(field_));
    }
    return false;
  }

  RegisterRequest& request_;
  int depth_ = 0;
  Field field_ = Field::kNone;  // the field of the latest key at depth 1
  std::string error_;
};

}  // namespace

std::string EncodeRegisterRequest(const RegisterRequest& request) {
  std::string out = "{";
  if (!request.Access.empty()) out += R"("access":)" + request.Access + ",";
  out += R"("container_name":)";
  base::AppendJsonString(out, request.ContainerName);
  out += R"(,"domain":)";
  base::AppendJsonString(out, request.Domain);
  if (request.DryRun) out += R"(,"dry_run":true)";
  out += R"(,"local_port":)";
  out += std::to_string(request.LocalPort);
  const auto optional = [&out](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out += ',';
    base::AppendJsonString(out, key);
    out += ':';
    base::AppendJsonString(out, value);
  };
  optional("protocol", request.Protocol);
  optional("proxy_protocol", request.ProxyProtocol);
  out += R"(,"service_name":)";
  base::AppendJsonString(out, request.ServiceName);
  optional("tls_mode", request.TLSMode);
  out += '}';
  return out;
}

base::Result<RegisterRequest> DecodeRegisterRequest(std::string_view body) {
  RegisterRequest request;
  RequestReader reader(request);
  try {
    // Not strict: the parser stops at the end of the first value and never looks further.
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/false)) {
      return base::Fail(reader.error(), base::ErrorKind::kInvalid);
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(JsonErrorText(e), base::ErrorKind::kInvalid);
  }
  // Read a second time only when the body may hold options, so that every other body costs what
  // it always did.
  if (body.find("\"access\"") != std::string_view::npos) {
    try {
      const nlohmann::json root = nlohmann::json::parse(body.begin(), body.end(), nullptr,
                                                        /*allow_exceptions=*/true,
                                                        /*ignore_comments=*/false);
      if (const auto it = root.find("access"); it != root.end() && !it->is_null()) {
        if (!it->is_object()) {
          return base::Fail("\"access\" must be an object", base::ErrorKind::kInvalid);
        }
        request.Access = it->dump();
      }
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(JsonErrorText(e), base::ErrorKind::kInvalid);
    }
  }
  return request;
}

}  // namespace tunnelsmith::web
