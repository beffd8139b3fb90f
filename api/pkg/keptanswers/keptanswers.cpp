#include "api/pkg/keptanswers/keptanswers.h"

#include <algorithm>

#include "platform/sched/blocking.h"
#include "platform/sql/sql.h"

namespace kestrune::api::pkg::keptanswers {

// A turn under way, and what it made once it ends (null: given up).
struct Making {
  uint64_t stamp = 0;
  // What the key's answer read the last time (every table the first time):
  // a caller that saw a change of one of them may not wait for this turn.
  uint64_t expected = KeptAnswers::kEveryTable;
  bool ended = false;
  std::shared_ptr<const std::string> answer;
  uint64_t tables = KeptAnswers::kEveryTable;  // what the answer read
};

KeptAnswers::KeptAnswers(size_t budget, size_t max_answer) : budget_(budget), maxAnswer_(max_answer) {}

void KeptAnswers::dropLocked(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  lru_.erase(it);
}

std::shared_ptr<const std::string> KeptAnswers::Find(const std::string& key, const LastChange& last) {
  std::lock_guard lock(mu_);
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  auto it = found->second;
  if (last(it->tables) > it->stamp) {
    dropLocked(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it);
  return it->answer;
}

void KeptAnswers::Keep(const std::string& key, uint64_t stamp, uint64_t tables, std::string answer) {
  // Made before the lock, which only links it in.
  keepShared(key, stamp, tables, std::make_shared<const std::string>(std::move(answer)));
}

void KeptAnswers::keepShared(const std::string& key, uint64_t stamp, uint64_t tables,
                             std::shared_ptr<const std::string> kept) {
  const size_t bytes = key.size() + kept->size();
  if (kept->size() > maxAnswer_ || bytes > budget_) return;
  std::lock_guard lock(mu_);
  if (auto found = index_.find(key); found != index_.end()) {
    // A turn begun before another may end after it.
    if (found->second->stamp > stamp) return;
    dropLocked(found->second);
  }
  while (!lru_.empty() && bytes_ + bytes > budget_) dropLocked(std::prev(lru_.end()));
  lru_.push_front(Entry{key, stamp, tables, std::move(kept), bytes});
  index_.emplace(lru_.front().key, lru_.begin());
  bytes_ += bytes;
}

std::shared_ptr<const std::string> KeptAnswers::Await(const std::string& key, uint64_t stamp, const LastChange& last,
                                                      const platform::context::Context& ctx, Turn& turn) {
  std::shared_ptr<Making> making;
  uint64_t watch = 0;
  // Declared before the lock, so that it ends after the lock is let go: the
  // callback takes the lock.
  struct Unwatch {
    const platform::context::Context& ctx;
    uint64_t& watch;
    ~Unwatch() {
      if (watch) ctx.Unwatch(watch);
    }
  } unwatch{ctx, watch};
  std::unique_lock lock(mu_);
  // Set by the context's end, under mu_; made only once this caller is to
  // wait, since a hit is the common case. The context's error is read only
  // with mu_ let go: reading it may end it (a deadline just passed) and run
  // the callback on this thread.
  std::shared_ptr<bool> cancelled;
  for (;;) {
    auto found = index_.find(key);
    if (found != index_.end() && last(found->second->tables) <= found->second->stamp) {
      lru_.splice(lru_.begin(), lru_, found->second);
      return found->second->answer;
    }
    platform::sched::BeforeWait();
    auto under_way = making_.find(key);
    if (under_way == making_.end() || last(under_way->second->expected) > under_way->second->stamp) {
      // None under way, or one begun before a change of what the key's
      // answer read: a turn of this caller's, which the callers after it
      // wait for, while the one before it ends for its own waiters. Under
      // the latest stamp known: what this caller reads next follows every
      // change stamped so far, and an answer kept under the older stamp
      // of its look would be out of date as it is made.
      making = std::make_shared<Making>();
      making->stamp = std::max(stamp, last(kEveryTable));
      if (found != index_.end()) making->expected = found->second->tables;
      making_.insert_or_assign(key, making);
      turn.kept_ = this;
      turn.key_ = key;
      turn.making_ = std::move(making);
      return nullptr;
    }
    making = under_way->second;
    if (!cancelled) {
      cancelled = std::make_shared<bool>(false);
      lock.unlock();
      // The request's connection serves others meanwhile: waiters holding
      // theirs would outnumber the connections the pool keeps.
      platform::sql::ConnectionScope::LendConnection(ctx);
      watch = ctx.Watch([this, cancelled] {
        std::lock_guard wake(mu_);
        *cancelled = true;
        ended_.notify_all();
      });
      lock.lock();
      continue;
    }
    {
      platform::sched::Blocking waiting;
      waiting_++;
      ended_.wait(lock, [&] { return making->ended || *cancelled; });
      waiting_--;
    }
    if (making->answer) {
      // A turn begun at or after this caller's look read every change the
      // caller could have seen: its answer serves, whatever was committed
      // while it was made. Otherwise it holds while nothing it read changed
      // since the turn began. Looking again for each commit while writers
      // commit every few milliseconds had a waiter wait through one turn
      // after another.
      if (making->stamp >= stamp || last(making->tables) <= making->stamp) return making->answer;
      // Read from other tables than the key's answer before, one of which
      // changed since: this caller looks again.
      continue;
    }
    if (*cancelled) {
      lock.unlock();
      throw ctx.Err();
    }
    // Given up (a failure, or an answer that is not kept): the waiters make
    // theirs at once, rather than one turn after another.
    if (making->ended) return nullptr;
  }
}

void KeptAnswers::endTurn(Turn& turn, uint64_t tables, std::shared_ptr<const std::string> answer) {
  std::shared_ptr<Making> making = std::move(turn.making_);
  {
    std::lock_guard lock(mu_);
    if (auto it = making_.find(turn.key_); it != making_.end() && it->second == making) making_.erase(it);
    making->ended = true;
    making->answer = std::move(answer);
    making->tables = tables;
  }
  ended_.notify_all();
}

KeptAnswers::Turn::~Turn() {
  if (making_) kept_->endTurn(*this, kEveryTable, nullptr);
}

void KeptAnswers::Turn::Keep(uint64_t tables, std::string answer) {
  if (!making_) return;
  const uint64_t stamp = making_->stamp;
  // The waiters get the answer even where it is too large to keep.
  auto made = std::make_shared<const std::string>(std::move(answer));
  kept_->keepShared(key_, stamp, tables, made);
  kept_->endTurn(*this, tables, std::move(made));
}

size_t KeptAnswers::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t KeptAnswers::Entries() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

int KeptAnswers::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace kestrune::api::pkg::keptanswers
