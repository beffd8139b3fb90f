#pragma once
// Whole encoded answers kept under the data's change stamp: an answer asked
// for again while nothing it was read from changed is sent as it was,
// without its statements, its rows or its encoding. Nothing is kept past a
// change of the tables it read, whoever made it, so a kept answer is never
// older than the stored data it came from; what else an answer follows
// from (the caller's view, the query) is the key's. The least recently used
// answers go first once the budget is spent.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/context/context.h"

namespace kestrune::api::pkg::keptanswers {

struct Making;

class KeptAnswers {
 public:
  // Bytes of answers and keys kept at most.
  static constexpr size_t kDefaultBudget = size_t{4} << 20;
  // A larger answer is sent but not kept.
  static constexpr size_t kMaxAnswer = size_t{256} << 10;

  // Every table, for an answer whose reads are not known.
  static constexpr uint64_t kEveryTable = ~uint64_t{0};
  // The stamp of the last change of one of the tables given (the data
  // store's LastChange): an answer read from tables after a look at stamp
  // s holds while this is at most s.
  using LastChange = std::function<uint64_t(uint64_t tables)>;

  explicit KeptAnswers(size_t budget = kDefaultBudget, size_t max_answer = kMaxAnswer);

  // The answer kept under key while it holds, or null. One that no longer
  // holds goes: the data has moved on from it.
  std::shared_ptr<const std::string> Find(const std::string& key, const LastChange& last);
  // Keeps answer, read from tables after a look at stamp, under key in
  // place of whatever the key held.
  void Keep(const std::string& key, uint64_t stamp, uint64_t tables, std::string answer);

  // One caller's turn at making the answer of a key: the callers that ask
  // for it meanwhile wait for it rather than make it too, unless a change
  // they saw may touch it; the first of those takes the next turn. While
  // writers keep writing, every commit had each reader making the same
  // answer at once. Given up when it ends without Keep: its waiters then
  // make theirs.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    explicit operator bool() const { return static_cast<bool>(making_); }
    // Keeps the answer, read from tables, and hands it to the waiters.
    void Keep(uint64_t tables, std::string answer);

   private:
    friend class KeptAnswers;
    KeptAnswers* kept_ = nullptr;
    std::string key_;
    std::shared_ptr<struct Making> making_;
  };
  // Find, except that a missing answer another caller is making is waited
  // for (until ctx is done: then its error is thrown) where no change since
  // that caller's turn began touched what the key's answer last read. On
  // null the caller, whose look gave stamp, makes the answer: with turn
  // taken (under the latest stamp last tells, if later) unless the turn
  // waited for was given up. A waiter given an answer that no longer holds
  // looks again, unless nothing at all had changed since the turn began
  // when it joined (the turn then read after the waiter's look). A
  // thread that must not wait (sched::AtOnce) unwinds on a miss instead,
  // since making the answer waits too.
  std::shared_ptr<const std::string> Await(const std::string& key, uint64_t stamp, const LastChange& last,
                                           const platform::context::Context& ctx, Turn& turn);

  size_t Bytes() const;
  size_t Entries() const;
  // Callers waiting for another's turn now.
  int Waiting() const;

 private:
  struct Entry {
    std::string key;
    uint64_t stamp;
    uint64_t tables;
    std::shared_ptr<const std::string> answer;
    size_t bytes;
  };
  void dropLocked(std::list<Entry>::iterator it);
  void keepShared(const std::string& key, uint64_t stamp, uint64_t tables, std::shared_ptr<const std::string> answer);
  void endTurn(Turn& turn, uint64_t tables, std::shared_ptr<const std::string> answer);

  const size_t budget_;
  const size_t maxAnswer_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;                                                    // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into the entries' keys
  size_t bytes_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Making>> making_;  // the turns under way, by key
  int waiting_ = 0;
  // Wakes the waiters when a turn or a waiter's context ends: one for every
  // key, so that a waiter that moved on to a later turn of its key is still
  // woken by its context.
  std::condition_variable ended_;
};

}  // namespace kestrune::api::pkg::keptanswers
