#include "api/pkg/keptanswers/keptanswers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>

#include "platform/context/context.h"
#include "platform/sched/blocking.h"
#include "testsupport/testsupport.h"

namespace kestrune::api::pkg::keptanswers {
namespace {

// Three tables, A, B and C, and the stamp of each one's last change, as a
// store tells them.
constexpr uint64_t A = 1, B = 2, C = 4;
class Store {
 public:
  void Change(uint64_t tables, uint64_t at) {
    for (size_t i = 0; i < changed_.size(); ++i) {
      if (tables & (uint64_t{1} << i)) changed_[i].store(at);
    }
  }
  uint64_t Last(uint64_t tables) const {
    uint64_t last = 0;
    for (size_t i = 0; i < changed_.size(); ++i) {
      if (tables & (uint64_t{1} << i)) last = std::max(last, changed_[i].load());
    }
    return last;
  }
  KeptAnswers::LastChange Stamps() const {
    return [this](uint64_t tables) { return Last(tables); };
  }

 private:
  std::array<std::atomic<uint64_t>, 3> changed_{};
};

std::string Found(KeptAnswers& kept, const Store& store, const std::string& key) {
  auto answer = kept.Find(key, store.Stamps());
  return answer ? *answer : "(none)";
}

TEST(KeptAnswers, AnAnswerHoldsUntilATableItReadChanges) {
  KeptAnswers kept;
  Store store;
  store.Change(A | B | C, 7);
  kept.Keep("list?page=1", 7, A | B, "first");
  EXPECT_EQ(Found(kept, store, "list?page=1"), "first");
  EXPECT_EQ(Found(kept, store, "list?page=2"), "(none)");
  store.Change(C, 8);
  EXPECT_EQ(Found(kept, store, "list?page=1"), "first") << "C was not read";
  store.Change(B, 9);
  EXPECT_EQ(Found(kept, store, "list?page=1"), "(none)");
  EXPECT_EQ(kept.Entries(), 0u) << "dropped once found out of date";
  EXPECT_EQ(kept.Bytes(), 0u);
  kept.Keep("list?page=1", 9, KeptAnswers::kEveryTable, "second");
  kept.Keep("list?page=1", 9, A, "third");
  EXPECT_EQ(Found(kept, store, "list?page=1"), "third");
  EXPECT_EQ(kept.Entries(), 1u) << "a key holds one answer";
  kept.Keep("every", 9, KeptAnswers::kEveryTable, "all");
  store.Change(C, 10);
  EXPECT_EQ(Found(kept, store, "every"), "(none)") << "an answer of unknown reads goes with any change";
  EXPECT_EQ(Found(kept, store, "list?page=1"), "third");
}

// Budget 30: keys of one byte and answers of nine make ten bytes an entry.
TEST(KeptAnswers, TheLeastRecentlyUsedGoFirstAndNothingOverTheBoundsIsKept) {
  KeptAnswers kept(30, 12);
  const Store store;
  const std::string nine(9, 'x');
  kept.Keep("a", 1, A, nine);
  kept.Keep("b", 1, A, nine);
  kept.Keep("c", 1, A, nine);
  EXPECT_EQ(kept.Bytes(), 30u);
  EXPECT_EQ(Found(kept, store, "a"), nine);  // a is now the most recent
  kept.Keep("d", 1, A, nine);
  EXPECT_EQ(Found(kept, store, "b"), "(none)") << "b was the least recently used";
  EXPECT_EQ(Found(kept, store, "a"), nine);
  EXPECT_EQ(Found(kept, store, "c"), nine);
  EXPECT_EQ(Found(kept, store, "d"), nine);
  kept.Keep("e", 1, A, std::string(13, 'y'));
  EXPECT_EQ(Found(kept, store, "e"), "(none)") << "over the largest answer kept";
  EXPECT_EQ(kept.Bytes(), 30u) << "and nothing left for it";
  kept.Keep("a", 2, A, std::string(12, 'z'));
  EXPECT_EQ(kept.Bytes(), 23u) << "a's answer made room for its replacement, and c, now the least recent, too";
  EXPECT_EQ(Found(kept, store, "a"), std::string(12, 'z'));
  EXPECT_EQ(Found(kept, store, "c"), "(none)");
  EXPECT_EQ(Found(kept, store, "d"), nine);
}

// While one caller makes an answer, the others that ask for it wait for it
// and are given it, unless they saw a change of what the key's answer read
// before: the first of them takes the next turn. A turn given up lets its
// waiters make theirs at once; one whose answer read a table that changed
// since it began has them look again.
TEST(KeptAnswers, CallersWaitForTheTurnThatMakesTheAnswerUnlessTheySawItsTablesChange) {
  namespace context = platform::context;
  KeptAnswers kept(1000, 8);
  Store store;
  const context::Context ctx = context::Background();
  struct Call {
    std::shared_ptr<const std::string> answer;
    bool turn = false;
  };
  auto call = [&](uint64_t stamp, const context::Context& c = context::Background()) {
    KeptAnswers::Turn turn;
    auto answer = kept.Await("list", stamp, store.Stamps(), c, turn);
    return Call{answer, static_cast<bool>(turn)};
  };
  auto waiting = [&](int n) { return kestrune::testsupport::Until([&] { return kept.Waiting() == n; }); };
  auto text = [](const Call& c) { return c.answer ? *c.answer : "(none)"; };

  store.Change(A | B | C, 5);
  {
    KeptAnswers::Turn first;
    ASSERT_EQ(kept.Await("list", 5, store.Stamps(), ctx, first), nullptr);
    ASSERT_TRUE(first);
    auto second = std::async(std::launch::async, [&] { return call(5); });
    auto third = std::async(std::launch::async, [&] { return call(5); });
    auto [leaving_ctx, cancel] = context::WithCancel(context::Background());
    auto leaving = std::async(std::launch::async, [&, c = leaving_ctx] { return call(5, c); });
    ASSERT_TRUE(waiting(3));
    cancel();
    try {
      leaving.get();
      ADD_FAILURE() << "a cancelled caller was answered";
    } catch (const platform::errors::Error& e) {
      EXPECT_TRUE(platform::errors::Is(e, context::ErrCanceled)) << e.Text();
    }
    ASSERT_TRUE(waiting(2));
    {
      platform::sched::AtOnce at_once;
      EXPECT_THROW(call(5), platform::sched::WouldWait);
    }
    // The key read nothing known yet, so any change may touch it: the
    // caller that saw one takes the next turn, and the callers after it
    // wait for that one.
    store.Change(C, 6);
    KeptAnswers::Turn next;
    ASSERT_EQ(kept.Await("list", 6, store.Stamps(), ctx, next), nullptr);
    EXPECT_TRUE(next);
    auto fourth = std::async(std::launch::async, [&] { return call(6); });
    ASSERT_TRUE(waiting(3));
    first.Keep(A | B, "too large to keep");
    EXPECT_EQ(text(second.get()), "too large to keep") << "the waiters get it all the same: C was not read";
    EXPECT_EQ(text(third.get()), "too large to keep");
    next.Keep(A | B, "the next one");
    EXPECT_EQ(text(fourth.get()), "the next one");
  }
  EXPECT_EQ(kept.Entries(), 0u);

  {
    KeptAnswers::Turn first;
    ASSERT_EQ(kept.Await("list", 7, store.Stamps(), ctx, first), nullptr);
    auto second = std::async(std::launch::async, [&] { return call(7); });
    ASSERT_TRUE(waiting(1));
    first.Keep(A, "page");
    EXPECT_EQ(text(second.get()), "page");
  }
  EXPECT_EQ(text(call(7)), "page") << "kept for the callers after them";

  store.Change(A, 8);
  {
    // The key read A before: callers that saw B change wait; the answer
    // this turn makes reads B, which changed since it began.
    KeptAnswers::Turn first;
    ASSERT_EQ(kept.Await("list", 8, store.Stamps(), ctx, first), nullptr);
    store.Change(C, 9);
    auto second = std::async(std::launch::async, [&] { return call(9); });
    ASSERT_TRUE(waiting(1));
    store.Change(B, 9);
    first.Keep(A | B, "read B");
    const Call got = second.get();
    EXPECT_EQ(text(got), "(none)") << "B changed after the turn began";
    EXPECT_TRUE(got.turn) << "the waiter looked again, and took the next turn";
  }

  {
    // A turn begun before another and ended after it leaves the later
    // answer kept.
    store.Change(A, 10);
    KeptAnswers::Turn older;
    ASSERT_EQ(kept.Await("list", 10, store.Stamps(), ctx, older), nullptr);
    store.Change(A, 11);
    KeptAnswers::Turn later;
    ASSERT_EQ(kept.Await("list", 10, store.Stamps(), ctx, later), nullptr);
    ASSERT_TRUE(later) << "under the latest stamp, 11, though its own look gave 10";
    later.Keep(A, "later");
    older.Keep(A, "older");
  }
  EXPECT_EQ(text(call(11)), "later");

  std::future<Call> waiter;
  {
    store.Change(A, 12);
    KeptAnswers::Turn given_up;
    ASSERT_EQ(kept.Await("list", 12, store.Stamps(), ctx, given_up), nullptr);
    waiter = std::async(std::launch::async, [&] { return call(12); });
    ASSERT_TRUE(waiting(1));
  }
  const Call after = waiter.get();
  EXPECT_EQ(text(after), "(none)");
  EXPECT_FALSE(after.turn) << "it makes its own at once, without a turn";
  EXPECT_TRUE(call(12).turn) << "a caller after them takes a turn again";

  {
    // Nothing changed between the start of the turn and the waiter's
    // joining it: what the turn read, it read after the waiter's look, so
    // its answer serves the waiter though a change came while it was made.
    store.Change(A, 13);
    KeptAnswers::Turn first;
    ASSERT_EQ(kept.Await("list", 13, store.Stamps(), ctx, first), nullptr);
    auto second = std::async(std::launch::async, [&] { return call(13); });
    ASSERT_TRUE(waiting(1));
    store.Change(A, 14);
    first.Keep(A, "made while A changed");
    EXPECT_EQ(text(second.get()), "made while A changed");
  }
  EXPECT_TRUE(call(14).turn) << "not kept past the change for the callers after it";
}

// While writers commit every few milliseconds, nearly every answer read a
// table that changed before it was made. A caller that looked before the
// turn began is given it all the same: the turn read every change that
// caller could have seen. It is not kept for the callers after the change.
TEST(KeptAnswers, AWaiterThatLookedBeforeTheTurnBeganIsGivenItsAnswerThoughATableItReadChangedSince) {
  KeptAnswers kept(1000, 100);
  Store store;
  const auto ctx = platform::context::Background();
  store.Change(A | B | C, 5);
  KeptAnswers::Turn first;
  ASSERT_EQ(kept.Await("list", 5, store.Stamps(), ctx, first), nullptr);
  ASSERT_TRUE(first);
  auto waiter = std::async(std::launch::async, [&] {
    KeptAnswers::Turn turn;
    auto answer = kept.Await("list", 5, store.Stamps(), ctx, turn);
    return std::make_pair(answer ? *answer : "(none)", static_cast<bool>(turn));
  });
  ASSERT_TRUE(kestrune::testsupport::Until([&] { return kept.Waiting() == 1; }));
  store.Change(A, 6);
  first.Keep(A, "page");
  EXPECT_EQ(waiter.get(), std::make_pair(std::string("page"), false)) << "given the answer, with no turn of its own";
  EXPECT_EQ(Found(kept, store, "list"), "(none)");
}

}  // namespace
}  // namespace kestrune::api::pkg::keptanswers
