#include "internal/health/webhook.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "internal/base/json_text.h"
#include "internal/log/logger.h"

namespace tunnelsmith::health {
namespace {

int StopWebhookProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Attempt {
  bool delivered = false;
  bool worthRetrying = false;
  std::string failure;
};

Attempt Post(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
             std::atomic<bool>& stop) {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {false, false, "cannot start a request"};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &StopWebhookProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (code != CURLE_OK) {
    return {false, true, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code)};
  }
  if (status >= 200 && status < 300) return {true, false, ""};
  // The receiver's own trouble may pass; a refusal of the request will not.
  return {false, status >= 500 || status == 429 || status == 408, fmt::format("HTTP {}", status)};
}

}  // namespace

std::string WebhookBody(const Transition& t) {
  std::string out = "{\"service\":";
  base::AppendJsonString(out, t.name);
  out += ",\"old_state\":";
  base::AppendJsonString(out, t.oldState);
  out += ",\"new_state\":";
  base::AppendJsonString(out, t.newState);
  out += ",\"detail\":";
  base::AppendJsonString(out, t.detail);
  out += ",\"time\":";
  base::AppendJsonString(out, t.time.Rfc3339());
  out += '}';
  return out;
}

Webhook::Webhook(std::string url, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds firstBackoff)
    : url_(std::move(url)), timeout_(timeout), firstBackoff_(firstBackoff) {}

Webhook::~Webhook() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (dropped > 0) log::Printf("Webhook: {} notification(s) not sent: stopping", dropped);
}

void Webhook::Notify(const Transition& transition) {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxQueued) {
      queue_.pop_front();
      dropped = true;
    }
    queue_.push_back(transition);
    // Started with the first notification, so that a process that never sends one (and `serve`
    // before it has set up its signal handling) has no thread for it.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
  if (dropped) log::Printf("Webhook: too many notifications waiting; the oldest was dropped");
}

void Webhook::Flush() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

void Webhook::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Transition next = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Deliver(next);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

bool Webhook::Deliver(const Transition& transition) {
  const std::string body = WebhookBody(transition);
  auto backoff = firstBackoff_;
  Attempt attempt;
  for (int tries = 0;; ++tries) {
    attempt = Post(url_, body, timeout_, stop_);
    if (attempt.delivered) return true;
    if (stop_ || !attempt.worthRetrying || tries == kRetries) break;
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, backoff, [this] { return stopping_; })) break;
    backoff *= 2;
  }
  if (!stop_) {
    log::Printf("Webhook for {} ({} → {}) failed: {}", transition.name, transition.oldState,
                transition.newState, attempt.failure);
  }
  return false;
}

}  // namespace tunnelsmith::health
