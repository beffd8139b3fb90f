/*
 * Answers a render from a shard when body and format match; otherwise it calls the inner renderer
 * with no lock held and stores the result if it fits. Each shard pairs a list of entries with an
 * index whose keys view the strings inside those list nodes. List, index and byte count therefore
 * change together under the shard's mutex.
 */
#include "internal/infrastructure/markdown/cache.h"

#include <algorithm>
#include <functional>

namespace kestrune::infrastructure::markdown {

namespace article = domain::article;

CachingRenderer::CachingRenderer(std::shared_ptr<article::BodyRenderer> inner, size_t budget)
    : inner_(std::move(inner)) {
  // A budget of 60 bytes divides to 0 and is raised to one shard; 4 MiB gives four.
  const size_t count = std::clamp<size_t>(budget / kShardBytes, 1, kMaxShards);
  shardBudget_ = budget / count;
  for (size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>());
}

CachingRenderer::Shard& CachingRenderer::shardOf(size_t hash) const {
  // The high bits: the map's buckets take the low ones.
  return *shards_[(hash >> 40) % shards_.size()];
}

std::string CachingRenderer::Render(const std::string& body, const article::BodyFormat& format) {
  if (format == article::kBodyFormatHTML) return body;
  const std::hash<std::string_view> hash;
  size_t h = hash(body);
  h ^= hash(format) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  const Key key{h, format, body};
  Shard& shard = shardOf(h);
  std::shared_ptr<const std::string> output;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.index.find(key);
    if (it != shard.index.end()) {
      shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
      output = it->second->output;
    }
  }
  if (output) return *output;
  output = std::make_shared<const std::string>(inner_->Render(body, format));
  const size_t bytes = format.size() + body.size() + output->size();
  if (bytes > shardBudget_) return *output;
  {
    Entry entry{format, body, h, output, bytes};
    std::lock_guard lock(shard.mu);
    // Another thread may have stored the same key during the conversion; this result is then only
    // returned.
    if (!shard.index.count(key)) {
      shard.lru.push_front(std::move(entry));
      const Entry& added = shard.lru.front();
      // The stored key views the node's strings, since those behind key belong to the caller.
      shard.index.emplace(Key{h, added.format, added.body}, shard.lru.begin());
      shard.bytes += bytes;
      while (shard.bytes > shardBudget_) {
        const Entry& last = shard.lru.back();
        shard.bytes -= last.bytes;
        // Erased before the node is popped, because the key views its strings.
        shard.index.erase(Key{last.hash, last.format, last.body});
        shard.lru.pop_back();
      }
    }
  }
  return *output;
}

size_t CachingRenderer::Entries() const {
  size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    n += shard->lru.size();
  }
  return n;
}

}  // namespace kestrune::infrastructure::markdown
