#include "api/pkg/keptanswers/keptanswers.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrune::api::pkg::keptanswers
