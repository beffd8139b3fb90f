/*
 * Checks the rules of the version history on plain values, with no store behind them: which
 * settings and pages are accepted, how a subject names its activity target, how a version is built
 * and compared, how article content goes to JSON data and back, and how the restore marker travels
 * on a context. Failures pass through Caught, which turns a thrown error into a value, so one
 * table can hold accepted and rejected inputs side by side. The decoding errors and the article
 * JSON are compared literally, so a change of wording or key order there breaks these tests.
 */
#include "internal/domain/history/history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kestrune::domain::history {
namespace {

using timeutil::Time;
constexpr auto kDay = std::chrono::hours(24);

// Returns the error that fn throws, or a default one when fn returns normally; the tests count on
// that default being false and having an empty text. Another exception type is not caught here and
// fails the test.
errors::Error Caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

// Each value is held against its own list of choices: 14 days fails although 100 MB is listed, and
// 20 MB fails although 90 days is listed.
TEST(SettingsTest, Validate) {
  struct Case {
    int days, mb;
    bool ok;
  };
  std::vector<Case> cases = {
      {0, 0, true},     {7, 10, true},   {365, 1000, true}, {90, 100, true},
      {14, 100, false}, {90, 20, false}, {-7, 0, false},
  };
  for (const auto& c : cases) {
    Settings s{true, c.days, c.mb, {}};
    auto err = Caught([&] { s.Validate(); });
    if (c.ok) {
      EXPECT_FALSE(err) << c.days << "/" << c.mb;
    } else {
      EXPECT_TRUE(err == ErrInvalidHistorySettings) << c.days << "/" << c.mb;
    }
  }
}

// Type keys match exactly, so "Page" is kept while "page" is excluded. Being switched off wins
// over an exclusion: the second settings answer "off" for "page", not "excluded".
TEST(SettingsTest, KeepsAndRecording) {
  Settings on{true, 90, 100, {"page"}};
  Settings off{false, 90, 100, {"page"}};
  struct Case {
    // Refers to one of the two settings above, so the table must not outlive them.
    const Settings& s;
    std::string key;
    bool keeps;
    std::string recording;
  };
  std::vector<Case> cases = {
      {on, "page", false, "excluded"}, {on, "Page", true, "on"},    {on, "", true, "on"},
      {off, "page", false, "off"},     {off, "post", false, "off"}, {off, "", false, "off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.Keeps(c.key), c.keeps) << c.key;
    EXPECT_EQ(c.s.Recording(c.key), c.recording) << c.key;
  }
}

TEST(SettingsTest, LimitsAndCutoff) {
  Time now = Time::FromCivil(2024, 5, 20, 12);
  Settings none{true, 0, 0, {}};
  EXPECT_FALSE(none.HasAgeLimit());
  EXPECT_FALSE(none.HasSizeLimit());
  // Without an age limit there is no cut-off at all, rather than "now".
  EXPECT_EQ(none.Cutoff(now), std::nullopt);
  Settings month{true, 30, 50, {}};
  EXPECT_TRUE(month.HasAgeLimit());
  // Thirty days of 24 hours before 20 May 12:00 is 20 April 12:00.
  EXPECT_EQ(month.Cutoff(now), now.Add(-30 * kDay));
  EXPECT_EQ(month.MaxBytes(), 50 * 1048576);
  // The largest size choice: 1000 * 2^20 = 1,048,576,000 bytes.
  EXPECT_EQ(Settings({true, 0, 1000, {}}).MaxBytes(), int64_t{1000} * 1048576);
}

TEST(SubjectTest, Target) {
  Subject article{"article", "", 9};
  EXPECT_TRUE(article.IsArticle());
  EXPECT_EQ(article.Target(), (audit::TargetRef{"article", "9"}));
  // The largest uint32_t, to show that the id is written as an unsigned decimal and not as -1.
  Subject entry{"entry", "page", 4294967295u};
  EXPECT_FALSE(entry.IsArticle());
  EXPECT_EQ(entry.Target(), (audit::TargetRef{"entry", "4294967295"}));
  // A kind other than "article" is reported as "entry", so "event" does not reach the activity
  // target.
  EXPECT_EQ((Subject{"event", "event", 1}.Target().Type), "entry");
}

// A size of 10 fails because it is not in PageSizes. Pages count from 1, so 0 and -1 fail even
// with the valid size 25.
TEST(PagingTest, Validate) {
  struct Case {
    int page, size;
    bool ok;
  };
  std::vector<Case> cases = {{1, 5, true},   {3, 100, true},  {1, 10, false},
                             {0, 25, false}, {-1, 25, false}, {1, 0, false}};
  for (const auto& c : cases) {
    auto err = Caught([&] { Paging{c.page, c.size}.Validate(); });
    if (c.ok) {
      EXPECT_FALSE(err) << c.page << "/" << c.size;
    } else {
      EXPECT_TRUE(err == ErrInvalidHistoryPage) << c.page << "/" << c.size;
    }
  }
}

TEST(VersionTest, NewVersionAndSameData) {
  json::Object data{{"title", "Hello"}, {"count", 1}, {"tags", json::Array{"a", "b"}}};
  Time at = Time::FromCivil(2024, 5, 20, 12);
  audit::Actor actor{"user", 3, "Jane"};
  Version v = NewVersion(Subject{"entry", "page", 4}, "edit", data, actor, at);
  // The size counts the compact JSON text without spaces, 44 bytes here.
  EXPECT_EQ(v.SizeBytes, static_cast<int64_t>(std::string(R"({"count":1,"tags":["a","b"],"title":"Hello"})").size()));
  EXPECT_EQ(v.ID, 0u);
  // Number stays 0 until the store gives one on Append.
  EXPECT_EQ(v.Number, 0u);
  EXPECT_EQ(v.RestoredFrom, 0u);
  EXPECT_EQ(v.Action, "edit");
  EXPECT_EQ(v.Actor, actor);
  EXPECT_EQ(v.CreatedAt, at);
  EXPECT_EQ(v.Subject, (Subject{"entry", "page", 4}));

  // Insertion order does not matter; value types do.
  json::Object reordered;
  reordered["tags"] = json::Array{"a", "b"};
  reordered["title"] = "Hello";
  // 1 and 1.0 are both written as 1, so the two texts agree; the string "1" below keeps its quotes
  // and differs.
  reordered["count"] = 1.0;
  EXPECT_TRUE(v.SameData(reordered));
  json::Object textOne = data;
  textOne["count"] = "1";
  EXPECT_FALSE(v.SameData(textOne));
  // NaN has no JSON form. SameData answers false for it instead of throwing, while NewVersion lets
  // the encoding error out.
  json::Object nan = data;
  nan["count"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(v.SameData(nan));

  auto err = Caught([&] { NewVersion(Subject{"entry", "page", 4}, "edit", nan, actor, at); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("unsupported value"), std::string::npos) << err.Text();
}

TEST(ArticleContentTest, DataAndBack) {
  ArticleContent c;
  c.Title = "T";
  c.Body = "<p>b</p>";
  c.SocialImageID = 7;
  c.Noindex = true;
  c.AuthorIDs = {3, 1};
  json::Object data = c.Data();
  // One key for each field, including the unset ones: they are written as empty strings or null
  // rather than dropped.
  ASSERT_EQ(data.size(), 13u);
  EXPECT_TRUE(data.at("cover_image_id").IsNull());
  EXPECT_TRUE(data.at("social_image_id").IsNumber());
  EXPECT_EQ(data.at("social_image_id").AsNumber(), 7.0);
  // Authors keep their given order, 3 before 1.
  EXPECT_EQ(data.at("author_ids"), json::Value(json::Array{3, 1}));
  // Fixes the written form: keys sorted, angle brackets escaped, and the float 7.0 written as 7.
  EXPECT_EQ(json::Marshal(json::Value(data)),
            R"({"author_ids":[3,1],"body":"\u003cp\u003eb\u003c/p\u003e","canonical_url":"","cover_image_alt":"",)"
            R"("cover_image_id":null,"excerpt":"","noindex":true,"seo_description":"","seo_title":"",)"
            R"("social_description":"","social_image_id":7,"social_title":"","title":"T"})");
  ArticleContent back = DecodeArticleContent(data);
  EXPECT_EQ(back, c);
  EXPECT_EQ(back.CoverImageID, std::nullopt);
  // No authors gives an empty array, not null.
  EXPECT_EQ(ArticleContent().Data().at("author_ids"), json::Value(json::Array{}));
}

// A rejected number is quoted with its value, a string or an object only by its kind. A negative
// or fractional id is an error, not rounded or wrapped.
TEST(ArticleContentTest, DecodeErrors) {
  struct Case {
    std::string name;
    json::Object data;
    std::string error;  // empty: decodes
  };
  std::vector<Case> cases = {
      {"title as number",
       {{"title", 3}},
       "json: cannot unmarshal number 3 into Go struct field ArticleContent.title "
       "of type string"},
      {"negative id",
       {{"cover_image_id", -1}},
       "json: cannot unmarshal number -1 into Go struct field ArticleContent.cover_image_id of type uint32"},
      {"fractional id",
       {{"social_image_id", 1.5}},
       "json: cannot unmarshal number 1.5 into Go struct field ArticleContent.social_image_id of type uint32"},
      {"noindex as text",
       {{"noindex", "yes"}},
       "json: cannot unmarshal string into Go struct field ArticleContent.noindex of type bool"},
      {"author ids as object",
       {{"author_ids", json::Object{}}},
       "json: cannot unmarshal object into Go struct field ArticleContent.author_ids of type []uint32"},
      {"unknown members ignored", {{"slug", "x"}, {"title", "ok"}}, ""},
      {"key matched without regard to case", {{"Title", "ok"}}, ""},
      {"nulls leave zero values", {{"title", nullptr}, {"author_ids", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    auto err = Caught([&] { DecodeArticleContent(c.data); });
    // For a case that decodes, Caught returns the default error, whose empty text equals the empty
    // expectation.
    EXPECT_EQ(err.Text(), c.error) << c.name;
  }
  // The table only shows that the key "Title" raises no error; this shows that its value is really
  // read.
  EXPECT_EQ(DecodeArticleContent({{"Title", "ok"}}).Title, "ok");
}

TEST(RestoreMarkerTest, Context) {
  auto ctx = context::Background();
  EXPECT_EQ(RestoreSourceOf(ctx), std::nullopt);
  EXPECT_EQ(RestoredFrom(ctx), 0u);
  auto marked = WithRestore(ctx, 4);
  EXPECT_EQ(RestoreSourceOf(marked), 4u);
  EXPECT_EQ(RestoredFrom(marked), 4u);
  // RestoreSourceOf tells a missing marker from one with number 0, whereas RestoredFrom answers 0
  // for both.
  EXPECT_EQ(RestoreSourceOf(WithRestoreSource(ctx, 0)), 0u);  // found, with number 0
}

}  // namespace
}  // namespace kestrune::domain::history
