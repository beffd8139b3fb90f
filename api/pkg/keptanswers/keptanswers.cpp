#include "api/pkg/keptanswers/keptanswers.h"

namespace kestrune::api::pkg::keptanswers {

KeptAnswers::KeptAnswers(size_t budget, size_t max_answer) : budget_(budget), maxAnswer_(max_answer) {}

void KeptAnswers::dropLocked(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  lru_.erase(it);
}

std::shared_ptr<const std::string> KeptAnswers::Find(const std::string& key, uint64_t stamp) {
  std::lock_guard lock(mu_);
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  auto it = found->second;
  if (it->stamp != stamp) {
    dropLocked(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it);
  return it->answer;
}

void KeptAnswers::Keep(const std::string& key, uint64_t stamp, std::string answer) {
  const size_t bytes = key.size() + answer.size();
  if (answer.size() > maxAnswer_ || bytes > budget_) return;
  // Made before the lock, which only links it in.
  auto kept = std::make_shared<const std::string>(std::move(answer));
  std::lock_guard lock(mu_);
  if (auto found = index_.find(key); found != index_.end()) dropLocked(found->second);
  while (!lru_.empty() && bytes_ + bytes > budget_) dropLocked(std::prev(lru_.end()));
  lru_.push_front(Entry{key, stamp, std::move(kept), bytes});
  index_.emplace(lru_.front().key, lru_.begin());
  bytes_ += bytes;
}

size_t KeptAnswers::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t KeptAnswers::Entries() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace kestrune::api::pkg::keptanswers
