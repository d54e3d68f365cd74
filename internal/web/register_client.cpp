#include "internal/web/register_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/libcurl.h"
#include "internal/base/quote.h"
#include "internal/base/version.h"
#include "internal/web/json_error.h"

namespace tunnelsmith::web {
namespace {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlCleanup>;

// The reply body as it arrives, up to kMaxRegistrationReply bytes; a longer one ends the
// transfer (libcurl then reports a write error).
struct ReplyBody {
  std::string text;
  bool tooLarge = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<ReplyBody*>(out);
  const size_t n = size * count;
  if (n > kMaxRegistrationReply - body->text.size()) {
    body->tooLarge = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

// A member of the reply's "service" object as the success lines print it.
std::string MemberText(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end()) return "";
  if (member->is_string()) return member->get<std::string>();
  if (member->is_number()) return FormatNumber(member->get<double>());
  return member->dump();
}

}  // namespace

base::Result<std::string> SendRegistration(std::string_view server, std::string_view body,
                                           std::string_view token) {
  // "http://host:8080/" means the same server as "http://host:8080".
  while (server.ends_with('/')) server.remove_suffix(1);
  const std::string url = std::string(server) + "/api/register";
  auto fail = [&url](std::string_view reason) {
    return base::Fail(fmt::format("Post {}: {}", base::Quote(url), reason),
                      base::ErrorKind::kUnavailable);
  };
  if (auto loaded = base::LoadLibcurl(); !loaded) return fail(loaded.error().message());
  static const CURLcode kGlobalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (kGlobalInit != CURLE_OK) return fail(curl_easy_strerror(kGlobalInit));

  // libcurl would take a bare "host:port" for http; the address must say what it speaks.
  if (url.find("://") == std::string::npos) return fail("no scheme in URL (http:// or https://)");
  // Parsed here rather than by the transfer so that dot segments reach the server as written.
  CurlPtr<CURLU> target(curl_url());
  if (!target) return fail("out of memory");
  if (const CURLUcode rc = curl_url_set(target.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }

  CurlPtr<curl_slist> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) return false;
    (void)headers.release();  // `list` is the same list with one more line
    headers.reset(list);
    return true;
  };
  // "Accept:" and "Expect:" drop libcurl's own Accept line and its 100-continue round trip, so the
  // request carries only what any HTTP/1.1 client sends besides the content type.
  bool built =
      addHeader("Content-Type: application/json") && addHeader("Accept:") && addHeader("Expect:");
  if (built && !token.empty()) built = addHeader(fmt::format("Authorization: Bearer {}", token));
  if (!built) return fail("out of memory");

  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return fail("out of memory");
  ReplyBody reply;
  char reason[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CURLU, target.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Tells the operator of the server which build is calling.
  const std::string userAgent = fmt::format("tunnelsmith/{}", base::Version());
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(c, CURLOPT_PROXY, "");            // ignores *_proxy in the environment
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // libcurl gives up connecting after 300 s unless told otherwise; the longest time it accepts
  // stands for none. There is no limit on the transfer itself by default.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, LONG_MAX);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);

  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    if (reply.tooLarge) {
      return base::Fail(fmt::format("the reply is larger than {} MiB", kMaxRegistrationReply >> 20),
                        base::ErrorKind::kInvalid);
    }
    return fail(reason[0] != '\0' ? reason : curl_easy_strerror(rc));
  }
  return std::move(reply.text);
}

base::Result<core::DeployPlan> ReadPlanReply(std::string_view body) {
  try {
    const nlohmann::json reply = nlohmann::json::parse(body.begin(), body.end(), nullptr,
                                                       /*allow_exceptions=*/true,
                                                       /*ignore_comments=*/false);
    const nlohmann::json& plan = reply.at("plan");
    core::DeployPlan out;
    out.RemotePort = plan.at("remote_port").get<int64_t>();
    out.FRPCIni = plan.at("frpc_ini").get<std::string>();
    out.Unit = plan.at("unit").get<std::string>();
    out.TraefikEntries = plan.at("traefik_entries").get<std::string>();
    out.Commands = plan.at("commands").get<std::vector<std::string>>();
    return out;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("no dry-run plan in the reply: {}", e.what()),
                      base::ErrorKind::kInvalid);
  }
}

std::optional<std::string> ReadReplyText(std::string_view body, std::string_view key) {
  nlohmann::json reply;
  try {
    std::istringstream in{std::string(body)};
    in >> reply;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(std::string(key));
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::Result<RegistrationReply> ReadRegistrationReply(std::string_view body) {
  nlohmann::json reply;
  try {
    // Reading from a stream stops after the first value instead of insisting on the end.
    std::istringstream in{std::string(body)};
    in >> reply;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(JsonErrorText(e), base::ErrorKind::kInvalid);
  }
  if (reply.is_null())
    return RegistrationReply{.Success = false, .Error = "Unknown error", .Service = {}};
  if (!reply.is_object()) {
    return base::Fail(fmt::format("the reply is a JSON {}, not an object", reply.type_name()),
                      base::ErrorKind::kInvalid);
  }

  RegistrationReply result;
  const auto success = reply.find("success");
  result.Success = success != reply.end() && success->is_boolean() && success->get<bool>();
  if (!result.Success) {
    const auto error = reply.find("error");
    result.Error =
        error != reply.end() && error->is_string() ? error->get<std::string>() : "Unknown error";
    return result;
  }
  if (const auto service = reply.find("service"); service != reply.end() && service->is_object()) {
    result.Service = RegisteredService{
        .Name = MemberText(*service, "name"),
        .ContainerName = MemberText(*service, "container_name"),
        .Domain = MemberText(*service, "domain"),
        .LocalPort = MemberText(*service, "local_port"),
        .RemotePort = MemberText(*service, "remote_port"),
    };
  }
  return result;
}

std::string FormatNumber(double value) {
  char text[32];
  const char* end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(text, end - text);  // "8.08e+03"
  int exponent = 0;
  const size_t e = scientific.find('e');
  const char* digits = scientific.data() + e + 1;
  if (*digits == '+') ++digits;
  std::from_chars(digits, end, exponent);
  if (exponent < -4 || exponent >= 6) return std::string(scientific);
  end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  return std::string(text, end - text);
}

}  // namespace tunnelsmith::web
