/*
 * Runs small records through the validator and compares the whole error text, or the failed tag,
 * with what the rules must report. A record lists its fields in ValidationFields with a name, a
 * value and usually a rule string; Struct applies the rules and returns an error that tests false
 * on success and otherwise carries ValidationErrors. check turns that result into text and line
 * builds the expected text, so most tests are tables of a record and a string. Failures come in
 * the order of the Add calls, so moving one changes the expected text.
 */
#include "api/pkg/validator/validator.h"

#include <gtest/gtest.h>

namespace kestrune::api::pkg::validator {
namespace {

// The text of a validation, "" when it passes.
template <typename T>
std::string check(const T& record, const Validator& v = SharedValidator()) {
  errors::Error err = v.Struct(record);
  if (!err) return "";
  // The text alone could come from another kind of error, so the type is checked too. It has to be
  // EXPECT: the ASSERT macros return without a value, which a function returning a string cannot
  // do.
  EXPECT_NE(errors::As<ValidationErrors>(err), nullptr);
  return err.Text();
}

// Builds the text of one failure. ns is the full path from the outermost record and field its last
// part, as in PostSetup.Sites[1].Key and Key. Several failures are joined with a newline between
// them and none at the end.
std::string line(std::string ns, std::string field, std::string tag) {
  return "Key: '" + ns + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

struct SitemapQuery {
  int Page = 1;
  int Size = 100;
  std::optional<std::string> Fallback;
  static constexpr std::string_view ValidationName = "sitemapQuery";
  void ValidationFields(Fields& f) const {
    f.Add("Page", Page, "gte=1");
    // The choices are separated by spaces. 30 lies between two of them and still fails, as the
    // value must equal one.
    f.Add("Size", Size, "oneof=25 50 100 500");
    // omitempty skips an optional only when it is absent: nullopt passes, while "" is a present
    // value, goes on to eq=default and fails.
    f.Add("Fallback", Fallback, "omitempty,eq=default");
  }
};

TEST(Validator, StandardRules) {
  struct Case {
    SitemapQuery q;
    std::string want;
  };
  std::vector<Case> cases = {
      {{1, 100, std::nullopt}, ""},
      {{3, 500, "default"}, ""},
      {{1, 100, ""}, line("sitemapQuery.Fallback", "Fallback", "eq")},  // present, so checked
      {{0, 100, std::nullopt}, line("sitemapQuery.Page", "Page", "gte")},
      {{1, 30, std::nullopt}, line("sitemapQuery.Size", "Size", "oneof")},
      {{0, 30, "x"},
       line("sitemapQuery.Page", "Page", "gte") + "\n" + line("sitemapQuery.Size", "Size", "oneof") + "\n" +
           line("sitemapQuery.Fallback", "Fallback", "eq")},
  };
  // A failed field does not stop the walk: {0, 30, "x"} breaks all three fields and gives three
  // lines.
  for (const auto& c : cases) EXPECT_EQ(check(c.q), c.want);
}

// Holds plain and optional forms of text and list, since required judges them differently: a plain
// one fails when empty, an optional one only when it is nullopt.
struct PostSite {
  std::string Name;
  std::optional<std::string> Description;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Aliases;
  std::string Email;
  std::string Phone;
  static constexpr std::string_view ValidationName = "PostSite";
  void ValidationFields(Fields& f) const {
    f.Add("Name", Name, "required,max=100");
    f.Add("Description", Description, "required,max=5");
    // Rules before dive judge the list as a whole, rules after it each element. {"ab", "ab"} fails
    // unique once for the list; {"ab", "c", "d"} passes that and then fails min=2 twice, at
    // elements 1 and 2.
    f.Add("Tags", Tags, "required,unique,dive,min=2");
    f.Add("Aliases", Aliases, "required");
    // An empty Email is allowed only when Phone is filled, so the rule depends on a second field
    // of the same record.
    f.Add("Email", Email, "required_without=Phone");
    // "-" asks nothing of Phone itself: the valid record below leaves it empty and passes.
    f.Add("Phone", Phone, "-");
  }
};

TEST(Validator, PresenceLengthsAndLists) {
  std::string accented;
  // Each round adds one character of two UTF-8 bytes, which takes Name exactly to its limit of
  // 100. A max that counted bytes would see 200 and fail.
  for (int i = 0; i < 100; i++) accented += "\xC3\xA9";
  // Builds a new valid record on each call, so a change made by one case cannot reach the next.
  // Description and Aliases are empty but present, which is enough for required on an optional.
  auto site = [&] { return PostSite{accented, "", {"ab", "cd"}, std::vector<std::string>{}, "a@b", ""}; };
  EXPECT_EQ(check(site()), "") << "100 accented characters are 200 bytes; present empty texts and lists count";

  struct Case {
    std::string name;
    std::function<void(PostSite&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"101 characters", [&](PostSite& s) { s.Name += "e"; }, line("PostSite.Name", "Name", "max")},
      {"empty text", [](PostSite& s) { s.Name = ""; }, line("PostSite.Name", "Name", "required")},
      {"absent pointer", [](PostSite& s) { s.Description.reset(); },
       line("PostSite.Description", "Description", "required")},
      {"pointer checked by its value", [](PostSite& s) { s.Description = "toolong"; },
       line("PostSite.Description", "Description", "max")},
      {"empty plain list", [](PostSite& s) { s.Tags.clear(); }, line("PostSite.Tags", "Tags", "required")},
      {"repeated element",
       [](PostSite& s) {
         s.Tags = {"ab", "ab"};
       },
       line("PostSite.Tags", "Tags", "unique")},
      {"element rule",
       [](PostSite& s) {
         // Elements count from 0, so "ab" passes at 0 and the failures start at [1]. The index
         // shows in both the path and the field name.
         s.Tags = {"ab", "c", "d"};
       },
       line("PostSite.Tags[1]", "Tags[1]", "min") + "\n" + line("PostSite.Tags[2]", "Tags[2]", "min")},
      {"absent list", [](PostSite& s) { s.Aliases.reset(); }, line("PostSite.Aliases", "Aliases", "required")},
      {"required without the other", [](PostSite& s) { s.Email = ""; },
       line("PostSite.Email", "Email", "required_without")},
      {"the other given",
       [](PostSite& s) {
         // An empty Email alone fails in the case before; the Phone set next is what lets it pass.
         s.Email = "";
         s.Phone = "123";
       },
       ""},
  };
  for (const auto& c : cases) {
    PostSite s = site();
    c.change(s);
    EXPECT_EQ(check(s), c.want) << c.name;
  }
}

struct SetupLanguage {
  std::string Tag;
  bool Default = false;
  static constexpr std::string_view ValidationName = "SetupLanguage";
  void ValidationFields(Fields& f) const {
    f.Add("Tag", Tag, "required,max=5");
    // Added without a rule, so both true and false pass.
    f.Add("Default", Default);
  }
};
// Has no ValidationName, as it is validated here only inside PostSetup. Its part of a path comes
// from the parent's field and the index, as in PostSetup.Sites[1].
struct SetupSite {
  std::string Key;
  std::vector<SetupLanguage> Languages;
  std::optional<SetupLanguage> Fallback;
  void ValidationFields(Fields& f) const {
    f.Add("Key", Key, "required");
    // For a list of records dive applies the fields of each record, which is how a failure reaches
    // Languages[1].Tag.
    f.Add("Languages", Languages, "required,dive");
    // Without a rule an absent record passes, but a present one still has its own fields checked:
    // SetupLanguage{"", false} fails at Fallback.Tag.
    f.Add("Fallback", Fallback);
  }
};
struct PostSetup {
  std::vector<SetupSite> Sites;
  SetupLanguage Primary;
  static constexpr std::string_view ValidationName = "PostSetup";
  void ValidationFields(Fields& f) const {
    f.Add("Sites", Sites, "required,dive");
    // required on a nested record does not report the record itself, even with all its fields
    // empty: {"", false} gives one failure, at Primary.Tag.
    f.Add("Primary", Primary, "required");
  }
};

TEST(Validator, NestedRecords) {
  PostSetup ok{{SetupSite{"blog", {{"en", true}}, std::nullopt}}, {"en", false}};
  EXPECT_EQ(check(ok), "");
  // The first site is valid, so the failures must carry index 1. There Key is empty, "english" has
  // 7 characters against a limit of 5, and Fallback is present with an empty Tag.
  PostSetup bad{{SetupSite{"blog", {{"en", true}}, std::nullopt},
                 SetupSite{"", {{"en", true}, {"english", false}}, SetupLanguage{"", false}}},
                {"", false}};
  // The walk goes depth first: everything under Sites[1] comes before Primary, which PostSetup
  // adds last.
  EXPECT_EQ(check(bad), line("PostSetup.Sites[1].Key", "Key", "required") + "\n" +
                            line("PostSetup.Sites[1].Languages[1].Tag", "Tag", "max") + "\n" +
                            line("PostSetup.Sites[1].Fallback.Tag", "Tag", "required") + "\n" +
                            line("PostSetup.Primary.Tag", "Tag", "required"));
  EXPECT_EQ(check(PostSetup{{}, {"en", false}}), line("PostSetup.Sites", "Sites", "required"));
}

struct PatchAuthor {
  std::optional<std::string> Name;
  std::optional<std::string> Slug;
  static constexpr std::string_view ValidationName = "PatchAuthor";
  void ValidationFields(Fields& f) const {
    f.Add("Name", Name, "lenient");
    f.Add("Slug", Slug, "strict");
  }
};

TEST(Validator, RulesOnAbsentValues) {
  // Uses its own validator, so the two rules registered here stay out of the one the other tests
  // share.
  Validator v;
  std::vector<std::string> asked;
  auto rule = [&](std::string tag) {
    // tag is captured by copy because it is a parameter of rule and gone once rule returns, while
    // the registered function is called later. asked is captured by reference so that the test
    // sees the calls.
    return [&, tag](const FieldLevel& fl) {
      asked.push_back(tag + (fl.IsAbsent() ? ":absent" : ":" + std::string(fl.Text())));
      return fl.IsAbsent() || fl.Text() == "ok";
    };
  };
  // The third argument makes the rule run on absent values too. Without it, as for strict below,
  // an absent value fails under that tag and the function is not called.
  v.RegisterValidation("lenient", rule("lenient"), true);
  v.RegisterValidation("strict", rule("strict"));
  EXPECT_EQ(check(PatchAuthor{std::nullopt, std::nullopt}, v), line("PatchAuthor.Slug", "Slug", "strict"));
  // asked keeps growing with every check on v, so this has to stand before the next one.
  EXPECT_EQ(asked, std::vector<std::string>{"lenient:absent"}) << "a rule not run on absent values is not asked";
  EXPECT_EQ(check(PatchAuthor{"ok", "ok"}, v), "");
  // An empty text is present, so lenient receives "" and refuses it, though it accepted the absent
  // value.
  EXPECT_EQ(check(PatchAuthor{"", "no"}, v),
            line("PatchAuthor.Name", "Name", "lenient") + "\n" + line("PatchAuthor.Slug", "Slug", "strict"));
}

struct Broken {
  std::string Name;
  static constexpr std::string_view ValidationName = "Broken";
  // The misspelt tag is the point of this record; correcting it would leave the test nothing to
  // throw.
  void ValidationFields(Fields& f) const { f.Add("Name", Name, "requierd"); }
};

// A wrong rule string throws instead of returning an error, so it cannot pass for bad input. The
// name is filled, so the value itself gives no reason to fail.
TEST(Validator, UnknownTagIsAProgrammingError) { EXPECT_THROW(check(Broken{"x"}), errors::Error); }

struct Invite {
  std::string Email;
  std::string Username;
  std::string Variant;
  std::string Password;
  static constexpr std::string_view ValidationName = "Invite";
  void ValidationFields(Fields& f) const {
    f.Add("Email", Email, "required,inviteemail");
    f.Add("Username", Username, "required,username");
    f.Add("Variant", Variant, "omitempty,variantname");
    f.Add("Password", Password, "omitempty,nonul");
  }
};

TEST(Validator, CustomTags) {
  struct Case {
    Invite in;
    std::string failedTag;  // "" passes
  };
  // Each case breaks at most one field. A Password left out is empty and skipped by omitempty. The
  // accented address is cut into two literals because the c after \xA9 would be read as another
  // hex digit. The texts with a NUL give their length, 9 for "pass\0word", since a plain literal
  // would end at the NUL and lose what is being tested.
  std::vector<Case> cases = {
      {{"first.last+tag@mail.example.com", "ada.l_x-1", ""}, ""},
      {{"a@b.c", "ada", "thumb-2x"}, ""},
      {{"\xC3\xA9l\xC3\xA8ve@\xC3\xA9"
        "cole.fr",
        "ada", ""},
       ""},
      {{"a@example", "ada", ""}, "inviteemail"},
      {{"a@example.", "ada", ""}, "inviteemail"},
      {{"a@.example.com", "ada", ""}, "inviteemail"},
      {{"a b@example.com", "ada", ""}, "inviteemail"},
      {{"a@@example.com", "ada", ""}, "inviteemail"},
      {{"a@example..com", "ada", ""}, "inviteemail"},
      {{"a@exa\fmple.com", "ada", ""}, "inviteemail"},
      {{"a@example.com\n", "ada", ""}, "inviteemail"},
      {{"a@b.c", "ad", ""}, "username"},
      {{"a@b.c", "ada lovelace", ""}, "username"},
      {{"a@b.c", std::string(21, 'a'), ""}, "username"},
      {{"a@b.c", "ada", "Thumb"}, "variantname"},
      {{"a@b.c", "ada", "x"}, "variantname"},
      {{"a@b.c", "ada", "", "p\xC3\xA4sswort \x01"}, ""},
      {{"a@b.c", "ada", "", std::string("pass\0word", 9)}, "nonul"},
      {{"a@b.c", "ada", "", std::string("\0", 1)}, "nonul"},
  };
  for (const auto& c : cases) {
    // Calls Struct directly instead of check, because the tag and the error object are needed, not
    // the text.
    errors::Error err = SharedValidator().Struct(c.in);
    if (c.failedTag.empty()) {
      EXPECT_FALSE(err) << c.in.Email << " " << err.Text();
      continue;
    }
    const auto* failures = errors::As<ValidationErrors>(err);
    // ASSERT ends the test here, as the next lines go through the pointer and then read the first
    // failure.
    ASSERT_NE(failures, nullptr) << c.in.Email;
    ASSERT_EQ(failures->Failures().size(), 1u);
    EXPECT_EQ(failures->Failures()[0].Tag, c.failedTag) << c.in.Email << " " << c.in.Username;
    // Checked for each failing case, so the other tags also prove that they do not count as a
    // username rejection.
    EXPECT_EQ(IsUsernameRejection(err), c.failedTag == "username");
  }
  // An error that merely reads "username" does not count; it holds no validation failure.
  EXPECT_FALSE(IsUsernameRejection(errors::New("username")));
  // The failure is still found when the error has been wrapped by a caller.
  EXPECT_TRUE(IsUsernameRejection(errors::Wrap("sign-up", SharedValidator().Struct(Invite{"a@b.c", "a b", ""}))));
  EXPECT_FALSE(IsUsernameRejection(SharedValidator().Struct(Invite{"a@b.c", "", ""})))
      << "required failed, not username";
}

// The defaults pass every rule, so a case changes one field and any failure belongs to that
// change.
struct ContentRequest {
  std::string SiteName = "Blog";
  std::string SiteKey = "blog";
  std::optional<std::string> AuthorName;
  std::optional<std::string> AuthorSlug;
  std::optional<std::string> SocialType = "github";
  std::optional<std::string> ArticleSlug;
  std::vector<std::string> Dismissed;
  // A local time without a zone. The same rule also takes an instant with an offset, such as
  // 2026-03-01T10:00:00+02:00.
  std::optional<std::string> PublishAt = "2026-03-01T10:00";
  std::string Status = "online";
  static constexpr std::string_view ValidationName = "ContentRequest";
  void ValidationFields(Fields& f) const {
    f.Add("SiteName", SiteName, "sitename");
    f.Add("SiteKey", SiteKey, "sitekey");
    f.Add("AuthorName", AuthorName, "authorname");
    f.Add("AuthorSlug", AuthorSlug, "authorslug");
    // There is no omitempty on these optionals, so the tag decides about absence: authorname
    // accepts an absent value and socialtype refuses it.
    f.Add("SocialType", SocialType, "socialtype");
    f.Add("ArticleSlug", ArticleSlug, "articleslug");
    f.Add("Dismissed", Dismissed, "dive,seodismissed");
    // The order matters for an absent time: required fails first and is the one failure reported.
    f.Add("PublishAt", PublishAt, "required,publishat");
    f.Add("Status", Status, "omitempty,articlestatus");
  }
};

TEST(Validator, ContentTags) {
  std::string accented;
  // 100 characters in 200 bytes again, here to show that sitename counts characters: one more
  // letter makes 101 and fails.
  for (int i = 0; i < 100; i++) accented += "\xC3\xA0";
  struct Case {
    std::string name;
    std::function<void(ContentRequest&)> change;
    std::string want;  // "" passes
  };
  std::vector<Case> cases = {
      {"defaults", [](ContentRequest&) {}, ""},
      {"site name of 100 accented letters", [&](ContentRequest& r) { r.SiteName = accented; }, ""},
      {"site name of 101", [&](ContentRequest& r) { r.SiteName = accented + "a"; },
       line("ContentRequest.SiteName", "SiteName", "sitename")},
      {"empty site name", [](ContentRequest& r) { r.SiteName = ""; },
       line("ContentRequest.SiteName", "SiteName", "sitename")},
      {"site name of blanks counts as stored", [](ContentRequest& r) { r.SiteName = "   "; }, ""},
      {"bad site key", [](ContentRequest& r) { r.SiteKey = "My Blog"; },
       line("ContentRequest.SiteKey", "SiteKey", "sitekey")},
      {"author name left out", [](ContentRequest& r) { r.AuthorName.reset(); }, ""},
      {"empty author name", [](ContentRequest& r) { r.AuthorName = ""; },
       line("ContentRequest.AuthorName", "AuthorName", "authorname")},
      {"author name", [](ContentRequest& r) { r.AuthorName = "Ada Lovelace"; }, ""},
      {"reserved author slug", [](ContentRequest& r) { r.AuthorSlug = "deleted-user-ada"; },
       line("ContentRequest.AuthorSlug", "AuthorSlug", "authorslug")},
      {"the same words without the final hyphen", [](ContentRequest& r) { r.AuthorSlug = "deleted-user"; }, ""},
      {"social type in capitals", [](ContentRequest& r) { r.SocialType = "GitHub"; },
       line("ContentRequest.SocialType", "SocialType", "socialtype")},
      {"absent social type", [](ContentRequest& r) { r.SocialType.reset(); },
       line("ContentRequest.SocialType", "SocialType", "socialtype")},
      {"empty article slug", [](ContentRequest& r) { r.ArticleSlug = ""; }, ""},
      {"bad article slug", [](ContentRequest& r) { r.ArticleSlug = "Not A Slug"; },
       line("ContentRequest.ArticleSlug", "ArticleSlug", "articleslug")},
      {"known and unknown dismissed codes",
       [](ContentRequest& r) {
         // Only the unknown code at index 1 is reported; its known neighbours pass.
         r.Dismissed = {"title_long", "nope", "short"};
       },
       line("ContentRequest.Dismissed[1]", "Dismissed[1]", "seodismissed")},
      {"unreadable publication time", [](ContentRequest& r) { r.PublishAt = "tomorrow"; },
       line("ContentRequest.PublishAt", "PublishAt", "publishat")},
      {"instant with an offset", [](ContentRequest& r) { r.PublishAt = "2026-03-01T10:00:00+02:00"; }, ""},
      {"absent publication time fails on required first", [](ContentRequest& r) { r.PublishAt.reset(); },
       line("ContentRequest.PublishAt", "PublishAt", "required")},
      {"status in capitals", [](ContentRequest& r) { r.Status = "Online"; },
       line("ContentRequest.Status", "Status", "articlestatus")},
      {"failed schedule status", [](ContentRequest& r) { r.Status = "schedule_failed"; }, ""},
  };
  for (const auto& c : cases) {
    ContentRequest r;
    c.change(r);
    EXPECT_EQ(check(r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::api::pkg::validator
