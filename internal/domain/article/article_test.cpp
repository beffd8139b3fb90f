/*
 * Pins down the rules of the article domain by calling its value types and checking whole results,
 * without any storage. Most tests are tables: each row holds an input and the expected outcome,
 * and one loop runs them all, often printing the row on failure. Two revision counters link the
 * first tests, because the impact computed from an edit decides which counters the revised article
 * raises. Later tests cover paging, schedules, URL checks and typed errors, and the last ones
 * compare JSON output byte for byte.
 */
#include "internal/domain/article/article.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "internal/domain/article/errors.h"
#include "internal/domain/article/seo.h"
#include "platform/json/json.h"

namespace kestrune::domain::article {
namespace {

namespace errors = platform::errors;
namespace json = platform::json;
using std::chrono::hours;
using std::chrono::nanoseconds;

// Builds the article the tests start from. The two revisions differ (4 and 9), so a mix-up between
// them shows in a result. Two dismissed codes are needed by the rows that swap or drop one, and
// both image ids stay absent so that a row can set them.
Article Sample() {
  Article a;
  a.ID = 11;
  a.Title = "Hello";
  a.Body = "<p>Hi</p>";
  a.SiteID = 2;
  a.CreatedBy = 4;
  a.Authors = {author::Byline{3, "Ada", "ada", "", std::nullopt, std::nullopt, {}}};
  a.Slug = "hello";
  a.Excerpt = "ex";
  a.SEOTitle = "seo";
  a.SEODescription = "desc";
  a.CoverImageAlt = "alt";
  a.SocialTitle = "st";
  a.SocialDescription = "sd";
  a.CanonicalURL = "https://example.com/hello";
  a.SEODismissed = {"title_length", "excerpt_missing"};
  a.Lang = "en";
  a.StoryID = 7;
  a.ContentRevision = 4;
  a.EditRevision = 9;
  return a;
}

// The first flag of an impact means an edit took place, the second that the content itself
// changed. Text fields and the slug set both; site, canonical address, noindex, images and
// dismissed codes set only the first. Credits are not compared here but arrive as the separate
// boolean, which is why "credits only" changes nothing in the article and still expects {true,
// false}.
TEST(ArticleImpactOf, Table) {
  struct Case {
    std::string name;
    std::function<void(Article&)> change;
    bool creditsChanged;
    Impact want;
  } cases[] = {
      {"nothing", [](Article&) {}, false, {false, false}},
      {"credits only", [](Article&) {}, true, {true, false}},
      {"slug", [](Article& a) { a.Slug = "other"; }, false, {true, true}},
      {"title", [](Article& a) { a.Title = "Other"; }, false, {true, true}},
      {"body", [](Article& a) { a.Body += " "; }, false, {true, true}},
      {"excerpt", [](Article& a) { a.Excerpt = ""; }, false, {true, true}},
      {"cover alt", [](Article& a) { a.CoverImageAlt = "x"; }, false, {true, true}},
      {"seo title", [](Article& a) { a.SEOTitle = "x"; }, false, {true, true}},
      {"seo description", [](Article& a) { a.SEODescription = "x"; }, false, {true, true}},
      {"social title", [](Article& a) { a.SocialTitle = "x"; }, false, {true, true}},
      {"social description", [](Article& a) { a.SocialDescription = "x"; }, false, {true, true}},
      {"noindex", [](Article& a) { a.Noindex = true; }, false, {true, false}},
      {"site", [](Article& a) { a.SiteID = 3; }, false, {true, false}},
      {"canonical", [](Article& a) { a.CanonicalURL = ""; }, false, {true, false}},
      {"cover image from absent to 7", [](Article& a) { a.CoverImageID = 7; }, false, {true, false}},
      {"social image", [](Article& a) { a.SocialImageID = 1; }, false, {true, false}},
      {"dismissed reordered",
       [](Article& a) { std::swap(a.SEODismissed[0], a.SEODismissed[1]); },
       false,
       {true, false}},
      {"dismissed shortened", [](Article& a) { a.SEODismissed.pop_back(); }, false, {true, false}},
      {"online, language, times, schedule and SEO do not count",
       [](Article& a) {
         // These fields are changed together in one row, so a failure says that one of them counts
         // but not which.
         a.IsOnline = true;
         a.Lang = "fr";
         a.UpdatedAt = Time::FromUnix(100);
         a.PublishedAt = Time::FromUnix(50);
         a.Schedule = Schedule{};
         a.SEO = {"ready", 2};
         a.SEOVersion = 3;
         a.StoryID = 99;
         a.CreatedBy = 1;
       },
       false,
       {false, false}},
  };
  const Article before = Sample();
  for (const auto& c : cases) {
    // Every row edits a fresh copy, so changes do not pile up from one row to the next.
    Article after = before;
    c.change(after);
    EXPECT_EQ(ImpactOf(before, after, c.creditsChanged), c.want) << c.name;
  }
  // Two absent image ids are equal, two equal ids too.
  Article withCover = before;
  withCover.CoverImageID = 7;
  EXPECT_EQ(ImpactOf(withCover, withCover, false), (Impact{false, false}));
}

// Ties the two flags to the counters: starting from content 4 and edit 9, {true, false} gives 4
// and 10, while {true, true} gives 5 and 10. With no flag set, both counters stay as they were.
TEST(ArticleRevised, RaisesTheCountersTheImpactNames) {
  const Article a = Sample();
  struct Case {
    Impact impact;
    uint32_t content, edit;
  } cases[] = {
      {{false, false}, 4, 9},
      {{true, false}, 4, 10},
      {{true, true}, 5, 10},
  };
  for (const auto& c : cases) {
    const Article r = a.Revised(c.impact);
    EXPECT_EQ(r.ContentRevision, c.content);
    EXPECT_EQ(r.EditRevision, c.edit);
  }
  EXPECT_EQ(a.EditRevision, 9u);  // the receiver is unchanged
}

TEST(ArticleOpened, StartsBothRevisionsAtOne) {
  Article a = Sample();
  // Set beforehand so that the check for an absent publication time proves it was cleared, not
  // merely never filled.
  a.PublishedAt = Time::FromUnix(1000);
  const Article o = a.Opened();
  EXPECT_EQ(o.ContentRevision, 1u);
  EXPECT_EQ(o.EditRevision, 1u);
  EXPECT_FALSE(o.PublishedAt.has_value());
  Article rest = o;
  // Puts back the three fields that opening resets and compares the whole article with the
  // original. A change to any other compared field would make this fail.
  rest.ContentRevision = a.ContentRevision;
  rest.EditRevision = a.EditRevision;
  rest.PublishedAt = a.PublishedAt;
  EXPECT_EQ(rest, a);
}

// The receiver is the source and the argument is the version being filled; the result is a new
// article and the target passed in is left alone.
TEST(ArticleCopiedInto, CopiesTheTranslatableContent) {
  Article source = Sample();
  source.CoverImageID = 5;
  source.SocialImageID = 6;
  Article target;
  target.ID = 20;
  target.Title = "Bonjour";
  target.Slug = "bonjour";
  target.CanonicalURL = "https://example.fr/bonjour";
  target.Noindex = true;
  target.SEODismissed = {"slug_length"};
  target.Lang = "fr";
  target.SiteID = 2;
  target.StoryID = 7;
  target.IsOnline = true;
  target.ContentRevision = 2;
  target.EditRevision = 3;
  target.SEO = {"ready", 0};
  target.SEOVersion = 8;
  target.Schedule = Schedule{Time::FromUnix(10), {1, "Ann"}, Time::FromUnix(5), 0, std::nullopt, std::nullopt};

  const Article got = source.CopiedInto(target);
  // Starting from the target states what must survive the copy: its title, slug, canonical
  // address, noindex flag, dismissed codes, language, online state, schedule and both revisions.
  // Only the fields assigned below may come from the source.
  Article want = target;
  want.Body = source.Body;
  want.Excerpt = source.Excerpt;
  want.SEOTitle = source.SEOTitle;
  want.SEODescription = source.SEODescription;
  want.CoverImageID = 5;
  want.CoverImageAlt = source.CoverImageAlt;
  want.SocialTitle = source.SocialTitle;
  want.SocialDescription = source.SocialDescription;
  want.SocialImageID = 6;
  want.Authors = source.Authors;
  // The id of the source article, kept with its revision so that the result records which state it
  // was copied from.
  want.SourceArticleID = 11;
  want.SourceRevision = 4;  // the content revision, not the edit revision
  EXPECT_EQ(got, want);

  // Credits that the source does not have are cleared.
  source.Authors.clear();
  // Gives the target a credit of its own, so an empty result shows that the source's list replaces
  // it instead of being merged or skipped when empty.
  target.Authors = {author::Byline{8, "Bo", "bo", "", std::nullopt, std::nullopt, {}}};
  EXPECT_TRUE(source.CopiedInto(target).Authors.empty());
}

TEST(ArticleUsesImage, CoverOrSocial) {
  Article a;
  // With both images absent, id 0 must not match; absence is not the same as an id of zero.
  EXPECT_FALSE(a.UsesImage(0));
  a.CoverImageID = 3;
  a.SocialImageID = 4;
  EXPECT_TRUE(a.UsesImage(3));
  EXPECT_TRUE(a.UsesImage(4));
  EXPECT_FALSE(a.UsesImage(5));
}

// The offset is (page - 1) * size, so page 3 of 25 starts at 50. Pages below 1 count as page 1 and
// a negative size becomes 0. A product too large for a signed 64-bit integer is held at the
// maximum instead of wrapping: (2^61 - 1) * 4 is 2^63 - 4 and fits, while (2^62 - 1) * 4 does not.
TEST(ArticleFiltersWindow, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page, size, offset, limit;
  } cases[] = {
      {0, 25, 0, 25},
      {1, 25, 0, 25},
      {-4, 25, 0, 25},
      {3, 25, 50, 25},
      {2, -5, 0, 0},
      {7, 0, 0, 0},
      {int64_t{1} << 62, 4, kMax, 4},                          // index 2^62-1 times 4 does not fit
      {int64_t{1} << 61, 4, ((int64_t{1} << 61) - 1) * 4, 4},  // still fits
      {kMax, 1, kMax - 1, 1},
      {kMax, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    Filters f;
    f.Page = c.page;
    f.Size = c.size;
    const auto [offset, limit] = f.Window();
    EXPECT_EQ(offset, c.offset) << c.page << " " << c.size;
    EXPECT_EQ(limit, c.limit) << c.page << " " << c.size;
  }
}

// A schedule is missed only when more than 24 hours have passed: exactly 24 hours is still on
// time, one nanosecond more is not. Lateness is never negative, so three hours before the planned
// time gives zero.
TEST(ArticleSchedule, MissedAtAndLateBy) {
  const Time at = Time::FromCivil(2024, 5, 1, 12);
  Schedule s;
  s.PublishAt = at;
  struct Case {
    Time now;
    bool missed;
    nanoseconds late;
  } cases[] = {
      {at.Add(hours(24)), false, hours(24)},
      {at.Add(hours(24) + nanoseconds(1)), true, hours(24) + nanoseconds(1)},
      {at.Add(hours(1)), false, hours(1)},
      {at, false, nanoseconds(0)},
      {at.Add(-hours(3)), false, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    // The nanosecond format keeps the two rows around the 24 hour limit apart in a failure
    // message.
    EXPECT_EQ(s.MissedAt(c.now), c.missed) << platform::timeutil::FormatRFC3339Nano(c.now);
    EXPECT_EQ(s.LateBy(c.now), c.late) << platform::timeutil::FormatRFC3339Nano(c.now);
  }
}

// The state is derived from which optional members are set: neither means pending, a run time
// means ran, a failure means failed. In each of these cases exactly one predicate holds.
TEST(ArticleSchedule, States) {
  Schedule pending;
  Schedule ran = pending;
  ran.RanAt = Time::FromUnix(1);
  Schedule failed = pending;
  failed.Failure = ScheduleFailure{std::string(kFailureMissed), Time::FromUnix(2)};
  struct Case {
    const Schedule* s;
    bool pending, ran, failed;
  } cases[] = {{&pending, true, false, false}, {&ran, false, true, false}, {&failed, false, false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.s->Pending(), c.pending);
    EXPECT_EQ(c.s->Ran(), c.ran);
    EXPECT_EQ(c.s->Failed(), c.failed);
  }
}

TEST(ArticleSchedule, RescheduleKeepsNothingOfTheOldSchedule) {
  // Every member is filled, including a run time and a failure, so that anything carried over
  // would show up in the comparison.
  Schedule old{Time::FromUnix(10), {1, "Ann"},
               Time::FromUnix(5),  42,
               Time::FromUnix(11), ScheduleFailure{"unknown", Time::FromUnix(12)}};
  const Time publish = Time::FromCivil(2030, 1, 1, 9);
  const Time now = Time::FromCivil(2029, 12, 31, 8);
  const Schedule s = old.Reschedule(publish, {2, "Bo"}, now);
  // The new time, person and current time take the first three places, the count of 42 goes back
  // to 0, and the run time and failure are gone. That is what makes the schedule pending again.
  EXPECT_EQ(s, (Schedule{publish, {2, "Bo"}, now, 0, std::nullopt, std::nullopt}));
  EXPECT_TRUE(s.Pending());
}

TEST(ArticleValidateCanonicalURL, Table) {
  // The prefix is 20 characters long, so 2028 letters bring the address to the limit of 2048,
  // which passes, and one more letter is refused.
  const std::string prefix = "https://example.com/";
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"", true},
      {"https://example.com/a", true},
      {"HTTPS://Example.com", true},
      {"https://example.com:8443/x?y=1#z", true},
      {prefix + std::string(2048 - prefix.size(), 'a'), true},
      {prefix + std::string(2049 - prefix.size(), 'a'), false},
      {"http://example.com/a", false},
      {"https://:8443/a", false},  // a port without a host name
      {"/relative/path", false},
      {"example.com/a", false},
      {"https//example.com", false},
      {"https://exa mple.com", false},
  };
  for (const auto& c : cases) {
    try {
      // An accepted address returns normally and a refused one throws, so each path checks the
      // expected flag. An empty address is accepted, and the scheme is matched whatever its case.
      ValidateCanonicalURL(c.in);
      EXPECT_TRUE(c.ok) << c.in;
    } catch (const errors::Error& err) {
      EXPECT_FALSE(c.ok) << c.in;
      // Compares with the sentinel itself, so an error of another kind fails here even when a
      // refusal was expected.
      EXPECT_TRUE(err == ErrInvalidCanonicalURL) << c.in << ": " << err.Text();
    }
  }
  // Counted in characters, not bytes: 2048 accented letters in the path pass.
  std::string accented = prefix;
  while (accented.size() < prefix.size() + 2 * (2048 - prefix.size())) accented += "\xC3\xA9";
  // This address has 2048 characters but 4076 bytes, since each accented letter takes two.
  EXPECT_NO_THROW(ValidateCanonicalURL(accented));
}

TEST(ArticleTypedErrors, MatchTheirSentinels) {
  // The sentinels that have a typed counterpart, used to check that a typed error matches its own
  // and none of the others.
  const errors::Error all[] = {ErrSlugTaken,          ErrArticleChanged, ErrReadableVersionExists,
                               ErrLanguageNotEnabled, ErrAddressExists,  ErrScheduleChanged};
  struct Case {
    errors::Error err;
    const errors::Error* sentinel;
  } cases[] = {
      {errors::Make<SlugTakenError>("hello-2"), &ErrSlugTaken},
      {errors::Make<RevisionConflictError>(12u), &ErrArticleChanged},
      {errors::Make<LanguageExistsError>(5u), &ErrReadableVersionExists},
      {errors::Make<LanguageNotEnabledError>(std::vector<std::string>{"de", "fr"}), &ErrLanguageNotEnabled},
      {errors::Make<SlugConflictError>(std::vector<uint32_t>{}), &ErrAddressExists},
      {errors::Make<ScheduleChangedError>(std::nullopt), &ErrScheduleChanged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.sentinel->Text());
    EXPECT_FALSE(c.err == *c.sentinel);           // a value of its own...
    EXPECT_TRUE(errors::Is(c.err, *c.sentinel));  // ...that compares equal to its sentinel
    // Adding context must not hide the match, since callers test errors after they have been
    // wrapped.
    EXPECT_TRUE(errors::Is(errors::Wrap("update article", c.err), *c.sentinel));
    for (const auto& other : all) {
      if (!(other == *c.sentinel)) {
        EXPECT_FALSE(errors::Is(c.err, other)) << c.err.Text() << " vs " << other.Text();
      }
    }
  }
  // The data is read through the type; the sentinel itself carries none.
  const errors::Error conflict = errors::Wrap("ctx", errors::Make<RevisionConflictError>(12u));
  // Asserts instead of expecting, because the next line dereferences the pointer.
  ASSERT_NE(errors::As<RevisionConflictError>(conflict), nullptr);
  EXPECT_EQ(errors::As<RevisionConflictError>(conflict)->Current, 12u);
  EXPECT_EQ(errors::As<RevisionConflictError>(ErrArticleChanged), nullptr);
  // Matching goes one way: a typed error matches its sentinel, but the bare sentinel does not
  // match a typed error.
  EXPECT_FALSE(errors::Is(ErrArticleChanged, errors::Make<RevisionConflictError>(12u)));

  const Schedule now{Time::FromUnix(10), {1, "Ann"}, Time::FromUnix(5), 0, std::nullopt, std::nullopt};
  const errors::Error changed = errors::Make<ScheduleChangedError>(now);
  EXPECT_EQ(errors::As<ScheduleChangedError>(changed)->Current, now);
  EXPECT_EQ(errors::As<SlugTakenError>(errors::Make<SlugTakenError>("a-2"))->Suggestion, "a-2");
}

TEST(ArticleSmallRecords, Predicates) {
  EXPECT_TRUE(SEOSummary{}.Stale());
  EXPECT_FALSE((SEOSummary{"ready", 0}).Stale());
  EXPECT_TRUE(ImageReferences{}.Empty());
  EXPECT_FALSE((ImageReferences{{}, {3}}).Empty());
  EXPECT_TRUE(DueCursor{}.Zero());
  EXPECT_FALSE((DueCursor{Time(), 1}).Zero());
  // The Unix epoch is a real time, not the unset one, so a cursor is zero only when its time is
  // unset and its id is 0.
  EXPECT_FALSE((DueCursor{Time::FromUnix(0), 0}).Zero());
  EXPECT_EQ((ScheduleRunResult{3, 2}).Total(), 5);
  StoryFilters sf;
  EXPECT_FALSE(sf.PerLanguage());
  sf.Lang = "fr";
  EXPECT_TRUE(sf.PerLanguage());
  sf.Missing = true;
  // Asking for missing versions turns the per-language mode off even though a language is still
  // set.
  EXPECT_FALSE(sf.PerLanguage());
}

// Checks the exact text, including member order, the escaping of angle brackets and null for
// absent values. Creator, revisions and schedule do not appear in the output, even though the
// sample sets them.
TEST(ArticleJSON, WritesTheClientFields) {
  Article a = Sample();
  a.CreatedAt = Time::FromCivil(2024, 1, 2, 3, 4, 5);
  // Half a second is written as .5, without trailing zeros.
  a.UpdatedAt = Time::FromCivil(2024, 1, 3, 0, 0, 0, 500000000);
  a.CoverImageID = 5;
  a.Schedule = Schedule{};
  EXPECT_EQ(json::Marshal(a),
            R"({"id":11,"title":"Hello","body":"\u003cp\u003eHi\u003c/p\u003e","is_online":false,"site_id":2,)"
            R"("authors":[{"id":3,"name":"Ada","slug":"ada","bio":"","avatar_id":null,"website":null,)"
            R"("social_links":[]}],"slug":"hello","excerpt":"ex","seo_title":"seo","seo_description":"desc",)"
            R"("cover_image_id":5,"cover_image_alt":"alt","social_title":"st","social_description":"sd",)"
            R"("social_image_id":null,"canonical_url":"https://example.com/hello","noindex":false,)"
            R"("seo_dismissed":["title_length","excerpt_missing"],"created_at":"2024-01-02T03:04:05Z",)"
            R"("published_at":null,"updated_at":"2024-01-03T00:00:00.5Z","lang":"en","story_id":7})");
}

TEST(ArticleJSON, SmallRecords) {
  EXPECT_EQ(json::Marshal(Source{4, 2}), R"({"article_id":4,"revision":2})");
  EXPECT_EQ(json::Marshal(Counts{6, 1, 2, 1, 1, 3}),
            R"({"all":6,"online":1,"draft":2,"scheduled":1,"schedule_failed":1,"suggestions":3})");
  EXPECT_EQ(json::Marshal(StoryCounts{6, 1, 2, 1, 1, 3, 4}),
            R"({"all":6,"online":1,"draft":2,"scheduled":1,"schedule_failed":1,"suggestions":3,"missing":4})");
  EXPECT_EQ(json::Marshal(Translation{3, "fr", "Bonjour", true, true, false, 2, {"read", "edit"}}),
            R"({"id":3,"lang":"fr","title":"Bonjour","is_online":true,"language_enabled":true,)"
            R"("excluded_from_public":false,"source_article_id":2,"capabilities":["read","edit"]})");
  // The parameters are given with max first but written with length first, so their output order
  // does not follow the order of insertion.
  EXPECT_EQ(json::Marshal(SEOCheck{
                "suggestions", {{"title_length", "title", {{"max", 60}, {"length", 72}}}}, {false, "hello-2"}}),
            R"({"status":"suggestions","suggestions":[{"code":"title_length","field":"title",)"
            R"("params":{"length":72,"max":60}}],"slug":{"available":false,"suggestion":"hello-2"}})");
}

// Empty description, image, author and publication date are left out entirely instead of being
// written as null or empty.
TEST(ArticleJSON, JSONLDLeavesOutEmptyMembers) {
  SEOJSONLD ld;
  ld.Context = "https://schema.org";
  ld.Type = "Article";
  ld.Headline = "Hello";
  ld.DateModified = "2024-01-01T00:00:00Z";
  ld.MainEntityOfPage = {"WebPage", "https://example.com/hello"};
  EXPECT_EQ(json::Marshal(ld), R"({"@context":"https://schema.org","@type":"Article","headline":"Hello",)"
                               R"("dateModified":"2024-01-01T00:00:00Z","mainEntityOfPage":{"@type":"WebPage",)"
                               R"("@id":"https://example.com/hello"}})");
  ld.Description = "d";
  ld.Image = {"https://example.com/i.png"};
  // An author's empty sameAs list is still written as [], unlike the empty members of the outer
  // object.
  ld.Author = {{"Person", "Ada", "https://ada.dev", {}}};
  ld.DatePublished = "2023-12-31T00:00:00Z";
  EXPECT_EQ(json::Marshal(ld),
            R"({"@context":"https://schema.org","@type":"Article","headline":"Hello","description":"d",)"
            R"("image":["https://example.com/i.png"],"author":[{"@type":"Person","name":"Ada",)"
            R"("url":"https://ada.dev","sameAs":[]}],"datePublished":"2023-12-31T00:00:00Z",)"
            R"("dateModified":"2024-01-01T00:00:00Z","mainEntityOfPage":{"@type":"WebPage",)"
            R"("@id":"https://example.com/hello"}})");
}

}  // namespace
}  // namespace kestrune::domain::article
