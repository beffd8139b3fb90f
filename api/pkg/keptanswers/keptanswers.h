#pragma once
// Whole encoded answers kept under the data's change stamp: an answer asked
// for again while nothing was committed is sent as it was, without its
// statements, its rows or its encoding. Nothing is kept past a change of the
// data, whoever made it, so a kept answer is never older than the stored
// data it came from; what else an answer follows from (the caller's view,
// the query) is the key's. The least recently used answers go first once
// the budget is spent.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrune::api::pkg::keptanswers {

class KeptAnswers {
 public:
  // Bytes of answers and keys kept at most.
  static constexpr size_t kDefaultBudget = size_t{4} << 20;
  // A larger answer is sent but not kept.
  static constexpr size_t kMaxAnswer = size_t{256} << 10;

  explicit KeptAnswers(size_t budget = kDefaultBudget, size_t max_answer = kMaxAnswer);

  // The answer kept under key at this stamp, or null. One kept under the
  // key at another stamp goes: the data has moved on from it.
  std::shared_ptr<const std::string> Find(const std::string& key, uint64_t stamp);
  // Keeps answer under key and stamp in place of whatever the key held.
  void Keep(const std::string& key, uint64_t stamp, std::string answer);

  size_t Bytes() const;
  size_t Entries() const;

 private:
  struct Entry {
    std::string key;
    uint64_t stamp;
    std::shared_ptr<const std::string> answer;
    size_t bytes;
  };
  void dropLocked(std::list<Entry>::iterator it);

  const size_t budget_;
  const size_t maxAnswer_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;                                                    // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into the entries' keys
  size_t bytes_ = 0;
};

}  // namespace kestrune::api::pkg::keptanswers
