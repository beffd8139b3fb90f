#pragma once
// Rendered bodies kept for the reads that follow: a conversion is a pure
// function of the body and the format, so the result is stored under both
// and never goes stale; an edited body is simply another key. The key is the
// body itself rather than a digest of it: hashing and comparing the bytes is
// several times cheaper than a cryptographic digest of every body on every
// read, at the price of keeping the body, which the budget counts. The least
// recently used results leave first once keys and outputs pass the budget.
//
// A listing asks for 25 bodies at once on every handler, so the bodies are
// hashed before any lock is taken, the cache is split into shards by that
// hash, and an answer is copied out after its shard is let go: what runs
// under a lock is a probe, one comparison and a move to the front.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/domain/article/repository.h"

namespace kestrune::infrastructure::markdown {

class CachingRenderer final : public domain::article::BodyRenderer {
 public:
  // Bytes kept at most (bodies and their outputs): the hot pages of a site without holding a
  // whole library of bodies in memory.
  static constexpr size_t kDefaultBudget = 8 << 20;
  // Each shard holds an equal part of the budget, with an order of its own;
  // a budget under two shards' worth stays whole, so its order is exact.
  static constexpr size_t kShardBytes = 1 << 20;
  static constexpr size_t kMaxShards = 8;

  explicit CachingRenderer(std::shared_ptr<domain::article::BodyRenderer> inner, size_t budget = kDefaultBudget);

  // "html" passes through; other formats come from the cache or the inner
  // renderer, whose errors are not cached.
  std::string Render(const std::string& body, const domain::article::BodyFormat& format) override;

  size_t Entries() const;

 private:
  // Views into the strings an entry owns, or into the caller's while looking.
  struct Key {
    size_t hash;
    std::string_view format;
    std::string_view body;
    bool operator==(const Key& o) const { return hash == o.hash && format == o.format && body == o.body; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.hash; }
  };
  struct Entry {
    std::string format;
    std::string body;
    size_t hash;
    std::shared_ptr<const std::string> output;
    size_t bytes;
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> lru;  // most recent first; its nodes never move
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index;
    size_t bytes = 0;
  };

  Shard& shardOf(size_t hash) const;

  std::shared_ptr<domain::article::BodyRenderer> inner_;
  size_t shardBudget_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace kestrune::infrastructure::markdown
