#include "api/pkg/keptanswers/keptanswers.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/context/context.h"
#include "platform/sched/blocking.h"
#include "testsupport/testsupport.h"

namespace kestrune::api::pkg::keptanswers {
namespace {

std::string Found(KeptAnswers& kept, const std::string& key, uint64_t stamp) {
  auto answer = kept.Find(key, stamp);
  return answer ? *answer : "(none)";
}

TEST(KeptAnswers, AnAnswerIsFoundAtItsStampOnlyAndGoesOnceTheStampMoves) {
  KeptAnswers kept;
  kept.Keep("list?page=1", 7, "first");
  EXPECT_EQ(Found(kept, "list?page=1", 7), "first");
  EXPECT_EQ(Found(kept, "list?page=2", 7), "(none)");
  EXPECT_EQ(Found(kept, "list?page=1", 8), "(none)");
  EXPECT_EQ(Found(kept, "list?page=1", 7), "(none)") << "dropped when found at another stamp";
  EXPECT_EQ(kept.Entries(), 0u);
  EXPECT_EQ(kept.Bytes(), 0u);
  kept.Keep("list?page=1", 8, "second");
  kept.Keep("list?page=1", 9, "third");
  EXPECT_EQ(Found(kept, "list?page=1", 9), "third");
  EXPECT_EQ(kept.Entries(), 1u) << "a key holds one answer";
}

// Budget 30: keys of one byte and answers of nine make ten bytes an entry.
TEST(KeptAnswers, TheLeastRecentlyUsedGoFirstAndNothingOverTheBoundsIsKept) {
  KeptAnswers kept(30, 12);
  const std::string nine(9, 'x');
  kept.Keep("a", 1, nine);
  kept.Keep("b", 1, nine);
  kept.Keep("c", 1, nine);
  EXPECT_EQ(kept.Bytes(), 30u);
  EXPECT_EQ(Found(kept, "a", 1), nine);  // a is now the most recent
  kept.Keep("d", 1, nine);
  EXPECT_EQ(Found(kept, "b", 1), "(none)") << "b was the least recently used";
  EXPECT_EQ(Found(kept, "a", 1), nine);
  EXPECT_EQ(Found(kept, "c", 1), nine);
  EXPECT_EQ(Found(kept, "d", 1), nine);
  kept.Keep("e", 1, std::string(13, 'y'));
  EXPECT_EQ(Found(kept, "e", 1), "(none)") << "over the largest answer kept";
  EXPECT_EQ(kept.Bytes(), 30u) << "and nothing left for it";
  kept.Keep("a", 2, std::string(12, 'z'));
  EXPECT_EQ(kept.Bytes(), 23u) << "a's answer made room for its replacement, and c, now the least recent, too";
  EXPECT_EQ(Found(kept, "a", 2), std::string(12, 'z'));
  EXPECT_EQ(Found(kept, "c", 1), "(none)");
  EXPECT_EQ(Found(kept, "d", 1), nine);
}

// While one caller makes an answer, the others that ask for it at the same
// stamp wait for it and are given it; at another stamp they make their own
// beside it. A turn given up lets its waiters make theirs at once.
TEST(KeptAnswers, CallersAtOneStampWaitForTheTurnThatMakesTheAnswer) {
  namespace context = platform::context;
  KeptAnswers kept(1000, 8);
  const context::Context ctx = context::Background();
  struct Call {
    std::shared_ptr<const std::string> answer;
    bool turn = false;
  };
  auto call = [&](uint64_t stamp, const context::Context& c = context::Background()) {
    KeptAnswers::Turn turn;
    auto answer = kept.Await("list", stamp, c, turn);
    return Call{answer, static_cast<bool>(turn)};
  };
  auto waiting = [&](int n) { return kestrune::testsupport::Until([&] { return kept.Waiting() == n; }); };
  auto text = [](const Call& c) { return c.answer ? *c.answer : "(none)"; };

  {
    KeptAnswers::Turn first;
    ASSERT_EQ(kept.Await("list", 5, ctx, first), nullptr);
    ASSERT_TRUE(first);
    auto second = std::async(std::launch::async, [&] { return call(5); });
    auto third = std::async(std::launch::async, [&] { return call(5); });
    ASSERT_TRUE(waiting(2));
    const Call other = call(6);
    EXPECT_EQ(text(other), "(none)") << "another stamp is made beside the turn";
    EXPECT_FALSE(other.turn);
    {
      platform::sched::AtOnce at_once;
      EXPECT_THROW(call(5), platform::sched::WouldWait);
    }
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
    first.Keep("too large to keep");
    EXPECT_EQ(text(second.get()), "too large to keep") << "the waiters get it all the same";
    EXPECT_EQ(text(third.get()), "too large to keep");
  }
  EXPECT_EQ(kept.Entries(), 0u);

  {
    KeptAnswers::Turn first;
    ASSERT_EQ(kept.Await("list", 7, ctx, first), nullptr);
    auto second = std::async(std::launch::async, [&] { return call(7); });
    ASSERT_TRUE(waiting(1));
    first.Keep("page");
    EXPECT_EQ(text(second.get()), "page");
  }
  EXPECT_EQ(text(call(7)), "page") << "kept for the callers after them";

  std::future<Call> waiter;
  {
    KeptAnswers::Turn given_up;
    ASSERT_EQ(kept.Await("list", 8, ctx, given_up), nullptr);
    waiter = std::async(std::launch::async, [&] { return call(8); });
    ASSERT_TRUE(waiting(1));
  }
  const Call after = waiter.get();
  EXPECT_EQ(text(after), "(none)");
  EXPECT_FALSE(after.turn) << "it makes its own at once, without a turn";
  EXPECT_TRUE(call(8).turn) << "a caller after them takes a turn again";
}

}  // namespace
}  // namespace kestrune::api::pkg::keptanswers
