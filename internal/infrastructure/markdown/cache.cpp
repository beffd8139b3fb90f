#include "internal/infrastructure/markdown/cache.h"

namespace kestrune::infrastructure::markdown {

namespace article = domain::article;

std::string CachingRenderer::Render(const std::string& body, const article::BodyFormat& format) {
  if (format == article::kBodyFormatHTML) return body;
  // The format cannot contain the separator, so no two pairs share a key.
  std::string key;
  key.reserve(format.size() + 1 + body.size());
  key += format;
  key += '\n';
  key += body;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return *it->second->output;
    }
  }
  auto output = std::make_shared<const std::string>(inner_->Render(body, format));
  size_t size = key.size() + output->size();
  if (size > budget_) return *output;
  std::lock_guard lock(mu_);
  if (index_.count(key)) return *output;
  lru_.push_front(entry{std::move(key), output});
  index_[lru_.front().key] = lru_.begin();
  bytes_ += size;
  while (bytes_ > budget_) {
    const entry& last = lru_.back();
    bytes_ -= last.key.size() + last.output->size();
    index_.erase(last.key);
    lru_.pop_back();
  }
  return *output;
}

size_t CachingRenderer::Entries() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace kestrune::infrastructure::markdown
