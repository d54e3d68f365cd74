#include "internal/web/store_cache.h"

#include <optional>

#include "internal/db/change_counter.h"
#include "internal/db/trace.h"

namespace tunnelsmith::web {

std::optional<uint32_t> StoreCache::counter() const {
  if (store_) return db::ChangeCounter(*store_);
  if (path_.empty()) return std::nullopt;
  return db::ChangeCounter(path_);
}

base::Result<std::shared_ptr<const std::string>> StoreCache::Get(
    const std::function<base::Result<std::string>()>& build) {
  // With the trace on, every request's statements show in it, as they always did.
  const bool keep = db::trace::CurrentSink() == db::trace::Sink::kOff;
  const std::optional<uint32_t> before = keep ? counter() : std::nullopt;
  if (before) {
    std::lock_guard lock(mu_);
    if (body_ && counter_ == *before) return body_;
  }
  auto built = build();
  if (!built) return base::Fail(built.error());
  auto body = std::make_shared<const std::string>(std::move(*built));
  if (before && counter() == before) {
    std::lock_guard lock(mu_);
    counter_ = *before;
    body_ = body;
  }
  return body;
}

}  // namespace tunnelsmith::web
