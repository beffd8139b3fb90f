/*
 * Checks how errors are compared, wrapped, joined and carried through exceptions. The tests build
 * chains with New, Wrap, WithText, Join and Make, then search them with Is, which finds an error
 * by identity or through a node's Matches, and with As, which finds a node by type. The later
 * tests throw such errors, turn them back into values with From or FromCurrentException, and check
 * that types derived from Unwind escape that conversion.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace kestrune::platform::errors {
namespace {

const Error ErrSlugTaken = New("slug taken");

class SlugTakenError : public Node {
 public:
  explicit SlugTakenError(std::string slug) : slug(std::move(slug)) {}
  std::string Message() const override { return "slug " + slug + " is taken"; }
  // Ties this type to its sentinel: Is(e, ErrSlugTaken) holds although the chain contains this
  // node and not the sentinel itself.
  bool Matches(const Error& target) const override { return target == ErrSlugTaken; }
  std::string slug;
};

TEST(Errors, SentinelsCompareByIdentityNotText) {
  Error a = New("not found");
  Error b = New("not found");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_EQ(a.Text(), b.Text());
}

TEST(Errors, WrapKeepsCauseReachable) {
  Error base = New("expected NAME=value");
  Error line = WithText("line 3: " + base.Text(), base);
  Error file = Wrap(".env", line);
  EXPECT_EQ(file.Text(), ".env: line 3: expected NAME=value");
  EXPECT_TRUE(Is(file, base));
  EXPECT_TRUE(Is(file, line));
  // Equal text is not enough: New makes a separate error here, and that one is not in the chain.
  EXPECT_FALSE(Is(file, New("expected NAME=value")));
  EXPECT_TRUE(Wrap("x", Error()).IsNil());
}

TEST(Errors, TypedErrorsMatchTheirSentinelAndCarryData) {
  Error e = Wrap("create article", Make<SlugTakenError>("hello"));
  EXPECT_TRUE(Is(e, ErrSlugTaken));
  const auto* typed = As<SlugTakenError>(e);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->slug, "hello");
  EXPECT_EQ(As<SlugTakenError>(New("other")), nullptr);
}

TEST(Errors, JoinWalksEveryBranch) {
  Error a = New("a");
  Error b = New("b");
  // The nil entry is dropped and leaves no blank line in the text; a join of nothing but nils is
  // itself nil.
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
}

TEST(Errors, ThrownAndCaughtAsExceptions) {
  Error sentinel = New("boom");
  try {
    throw Wrap("step", sentinel);
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "step: boom");
    Error caught = FromCurrentException();
    EXPECT_TRUE(Is(caught, sentinel));
  }
  try {
    throw std::runtime_error("plain");
  } catch (...) {
    EXPECT_EQ(FromCurrentException().Text(), "plain");
  }
  // An unwinding passes through a catch that turns failures into errors.
  struct StartOver : Unwind {};
  // FromCurrentException lets the unwinding go on instead of returning an Error, so StartOver
  // leaves the catch-all block.
  EXPECT_THROW(
      {
        try {
          throw StartOver();
        } catch (...) {
          (void)FromCurrentException();
        }
      },
      StartOver);
}

// A catch of std::exception converts both kinds of failure and, by
// construction, never meets an unwinding.
TEST(Errors, FromACaughtException) {
  Error sentinel = New("boom");
  try {
    throw Wrap("step", sentinel);
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(From(e), sentinel));
  }
  try {
    throw std::runtime_error("plain");
  } catch (const std::exception& e) {
    EXPECT_EQ(From(e).Text(), "plain");
  }
  struct StartOver : Unwind {};
  // StartOver is not a std::exception, so the handler is passed over and the type arrives outside
  // unchanged.
  EXPECT_THROW(
      {
        try {
          throw StartOver();
        } catch (const std::exception&) {
          ADD_FAILURE() << "an unwinding was caught";
        }
      },
      StartOver);
}

TEST(Errors, NilErrors) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(Is(nil, Error()));
  EXPECT_FALSE(Is(nil, New("x")));
  EXPECT_EQ(nil.Text(), "");
}

}  // namespace
}  // namespace kestrune::platform::errors
