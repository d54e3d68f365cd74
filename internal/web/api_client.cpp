/*
 * Sends one blocking HTTP request to the management API through libcurl and turns the outcome into
 * a reply or an error. Append collects the reply in a Body on the sender's stack while the
 * transfer runs. An answer with an error status still counts as a reply, so callers look at its
 * status and pass it to ApiErrorOf for a message.
 */
#include "internal/web/api_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <climits>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/base/libcurl.h"
#include "internal/base/quote.h"
#include "internal/base/version.h"

namespace tunnelsmith::web {
namespace {

constexpr size_t kMaxReply = 16 << 20;

struct Body {
  std::string text;
  bool tooLarge = false;
};

// libcurl's write callback, called once per received chunk. The text never grows past kMaxReply,
// so the subtraction cannot wrap; a reply of exactly 16 MiB still fits. Returning fewer bytes than
// were offered makes libcurl abort the transfer, and tooLarge records why.
size_t Append(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  const size_t n = size * count;
  if (n > kMaxReply - body->text.size()) {
    body->tooLarge = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

}  // namespace

base::Result<ApiReply> SendApiRequest(std::string_view server, std::string_view method,
                                      std::string_view path, std::string_view body,
                                      std::string_view token) {
  while (server.ends_with('/')) server.remove_suffix(1);
  const std::string url = std::string(server) + std::string(path);
  auto fail = [&](std::string_view reason) {
    return base::Fail(fmt::format("{} {}: {}", method, base::Quote(url), reason),
                      base::ErrorKind::kUnavailable);
  };
  if (auto loaded = base::LoadLibcurl(); !loaded) return fail(loaded.error().message());
  // Runs once per process, even with several threads calling; a failure is kept, and later calls
  // report it too.
  static const CURLcode kGlobalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (kGlobalInit != CURLE_OK) return fail(curl_easy_strerror(kGlobalInit));
  if (url.find("://") == std::string::npos) return fail("no scheme in URL (http:// or https://)");

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("out of memory");
  curl_slist* raw = nullptr;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  for (const std::string& line :
       {std::string("Content-Type: application/json"), std::string("Accept:"),
        std::string("Expect:"), fmt::format("Authorization: Bearer {}", token)}) {
    // On failure the old list stays intact and `headers` still frees it. On success the result is
    // the head of the same list, so ownership is released before the reset, which would otherwise
    // free the nodes just extended.
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next == nullptr) return fail("out of memory");
    (void)headers.release();
    raw = next;
    headers.reset(raw);
  }
  Body reply;
  char reason[CURL_ERROR_SIZE] = "";
  const std::string verb(method);
  const std::string userAgent = fmt::format("tunnelsmith/{}", base::Version());
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (!body.empty()) {
    // The view need not end in a null byte, so the length is given explicitly. libcurl doesn't
    // copy POSTFIELDS; the caller's body must stay alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // A redirect would resend a write elsewhere; the API never answers with one.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Zero would select libcurl's default limit of 300 seconds.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, LONG_MAX);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    // An abort by Append surfaces as a generic write error; the flag gives it its own message and
    // kind.
    if (reply.tooLarge) {
      return base::Fail(fmt::format("the reply is larger than {} MiB", kMaxReply >> 20),
                        base::ErrorKind::kInvalid);
    }
    return fail(reason[0] != '\0' ? reason : curl_easy_strerror(rc));
  }
  ApiReply out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(reply.text);
  return out;
}

std::string ApiErrorOf(const ApiReply& reply) {
  try {
    const nlohmann::json j = nlohmann::json::parse(reply.body);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      return j["error"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  // Reached for bodies that aren't JSON or have no string "error": status 502 with "down\n" gives
  // "the server answered 502: down", and an empty body leaves out the colon.
  std::string text = reply.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return fmt::format("the server answered {}{}{}", reply.status, text.empty() ? "" : ": ", text);
}

}  // namespace tunnelsmith::web
