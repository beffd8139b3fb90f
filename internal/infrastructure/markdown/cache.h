#pragma once
// Rendered bodies kept for the reads that follow: a conversion is a pure
// function of the body and the format, so the result is stored under both
// and never goes stale; an edited body is simply another key. The key is the
// body itself rather than a digest of it: hashing and comparing the bytes is
// several times cheaper than a cryptographic digest of every body on every
// read, at the price of keeping the body, which the budget counts. The least
// recently used results leave first once keys and outputs pass the budget.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/domain/article/repository.h"

namespace kestrune::infrastructure::markdown {

class CachingRenderer final : public domain::article::BodyRenderer {
 public:
  // Bytes kept at most (bodies and their outputs): the hot pages of a site without holding a
  // whole library of bodies in memory.
  static constexpr size_t kDefaultBudget = 8 << 20;

  explicit CachingRenderer(std::shared_ptr<domain::article::BodyRenderer> inner, size_t budget = kDefaultBudget)
      : inner_(std::move(inner)), budget_(budget) {}

  // "html" passes through; other formats come from the cache or the inner
  // renderer, whose errors are not cached.
  std::string Render(const std::string& body, const domain::article::BodyFormat& format) override;

  size_t Entries() const;

 private:
  struct entry {
    std::string key;
    std::shared_ptr<const std::string> output;
  };

  std::shared_ptr<domain::article::BodyRenderer> inner_;
  size_t budget_;
  mutable std::mutex mu_;
  std::list<entry> lru_;  // most recent first
  // Views into the keys held by lru_, whose nodes never move.
  std::unordered_map<std::string_view, std::list<entry>::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace kestrune::infrastructure::markdown
