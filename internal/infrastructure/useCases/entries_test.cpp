/*
 * Exercises creating, reading, updating, deleting and listing entries, where each call carries a
 * caller whose grants decide what it may do. A test first creates a type through the content type
 * use case, then works on entries of it with the fixture's editor or with a narrower caller.
 * Results are judged by the returned data, the caught error and, in places, the recorded actions.
 * The clock moves only when a test advances it, which makes update times exact.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/useCases/contentTypeUseCases.h"
#include "internal/infrastructure/useCases/entryUseCases.h"
#include "internal/infrastructure/useCases/testsupport/content.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace json = platform::json;
namespace entry = domain::entry;
namespace role = domain::role;
using testsupport::Caught;
using testsupport::Content;

struct Entries : Content {
  // Declared ahead of the entry use cases because members are initialised in declaration order and
  // these take stores as an argument.
  entryStores stores{contentTypes, entries, images};
  CreateContentTypeUseCase createType{contentTypes, transactor, now, recorder};
  CreateEntryUseCase create{stores, now, recorder};
  UpdateEntryUseCase update{stores, now, recorder};
  DeleteEntryUseCase remove{stores, recorder};
  GetEntryUseCase get{stores};
  ListEntriesUseCase list{stores};
  ContentCaller editor = Caller(
      1, {{"content.read", "all"}, {"content.create", "all"}, {"content.update", "all"}, {"content.delete", "all"}});

  contenttype::ContentType Type(std::string key, std::vector<contenttype::Field> fields) {
    return createType.Create(ctx, key, key, std::nullopt, fields, false);
  }
  // The rule of the FieldError err names, or its text.
  static std::string Rule(const errors::Error& err) {
    // Success comes out as an empty string, so a case expecting no error can be compared in the
    // same way as the others.
    if (auto* fe = errors::As<entry::FieldError>(err)) return fe->Message();
    return err ? err.Text() : "";
  }
};

TEST(Entries, PermissionsComeBeforeTheTypeAndOwnScopesHideOthersEntries) {
  Entries t;
  auto ct = t.Type("doc", {Content::Field("title", "text")});
  auto mine = t.create.Create(t.ctx, "doc", {{"title", "by one"}}, t.editor);

  // This caller has no grants and names a type that does not exist. It still gets the permission
  // error, so it cannot find out which types there are.
  auto nobody = Content::Caller(2, {});
  auto err = Caught([&] { t.create.Create(t.ctx, "no-such-type", {}, nobody); });
  auto* missing = errors::As<role::MissingPermissionError>(err);
  ASSERT_NE(missing, nullptr) << err.Text();
  EXPECT_EQ(missing->Key, "content.create");

  auto own = Content::Caller(
      2, {{"content.read", "own"}, {"content.update", "own"}, {"content.delete", "own"}, {"content.create", "all"}});
  // With the scope own, reading another user's entry answers as if it did not exist, while
  // updating and deleting it name the missing permission.
  EXPECT_TRUE(errors::Is(Caught([&] { t.get.Get(t.ctx, "doc", mine.Entry.ID, own); }), entry::ErrEntryNotFound));
  auto upd = Caught([&] { t.update.Update(t.ctx, "doc", mine.Entry.ID, {{"title", "x"}}, own); });
  ASSERT_NE(errors::As<role::MissingPermissionError>(upd), nullptr);
  EXPECT_EQ(errors::As<role::MissingPermissionError>(upd)->Key, "content.update");
  auto del = Caught([&] { t.remove.Delete(t.ctx, "doc", mine.Entry.ID, own); });
  EXPECT_EQ(errors::As<role::MissingPermissionError>(del)->Key, "content.delete");

  t.create.Create(t.ctx, "doc", {{"title", "by two"}}, own);
  ListEntriesCommand c{"doc", 1, 25, {"id", "asc"}, "", own};
  auto page = t.list.ListPage(t.ctx, c);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Entry.Data.at("title").AsString(), "by two");
  // Both titles contain "by", so a total of 2 would mean that the other user's entry had been
  // counted.
  c.Query = "by";
  EXPECT_EQ(t.list.ListPage(t.ctx, c).Total, 1) << "a search keeps to the caller's own entries too";
  (void)ct;
}

TEST(Entries, DefaultsMergesAndQuietUpdates) {
  Entries t;
  auto title = Content::Field("title", "text");
  auto status = Content::Field("status", "text");
  status.Default = "draft";
  auto stamp = Content::Field("stamp", "text");
  stamp.CMSVisibility = "readonly";
  stamp.Default = "none";
  auto req = Content::Field("must", "text");
  t.Type("post", {title, status, stamp, req});

  // The given s1 wins over the default none, status is filled with draft, and must has neither a
  // value nor a default and is left out.
  auto made = t.create.Create(t.ctx, "post", {{"title", "A"}, {"stamp", "s1"}}, t.editor);
  EXPECT_EQ(json::Marshal(json::Value(made.Entry.Data)), R"({"stamp":"s1","status":"draft","title":"A"})");
  // An editable field left out goes, a read-only one stays.
  auto updated = t.update.Update(t.ctx, "post", made.Entry.ID, {{"title", "A"}}, t.editor);
  // status is gone rather than back at draft: the default is applied on creation, not on update.
  EXPECT_EQ(json::Marshal(json::Value(updated.Entry.Data)), R"({"stamp":"s1","title":"A"})");

  // Without this step the new update time would equal the old one and the check below would prove
  // nothing.
  t.clock->Advance(std::chrono::minutes(1));
  auto other = Content::Caller(7, {{"content.update", "all"}});
  auto same = t.update.Update(t.ctx, "post", made.Entry.ID, {{"title", "A"}}, other);
  EXPECT_EQ(same.Entry.UpdatedBy, 7u) << "an unchanged update still writes who and when";
  EXPECT_EQ(same.Entry.UpdatedAt, t.clock->Now());
  // The single entry.edit comes from the update that dropped status. The unchanged one wrote who
  // and when but recorded no action.
  EXPECT_EQ(t.Actions("content"), (std::vector<std::string>{"content_type.create", "entry.create", "entry.edit"}));
}

TEST(Entries, ReferencesThatVanishedUnderAField) {
  Entries t;
  auto optional = Content::Field("pic", "media");
  auto required = Content::Field("hero", "media", true);
  t.Type("card", {optional, required});
  const uint32_t a = t.Image("a.png"), b = t.Image("b.png");
  auto card = t.create.Create(t.ctx, "card", {{"pic", double(a)}, {"hero", double(b)}}, t.editor);
  EXPECT_EQ(card.Media.at("pic").Filename, "a.png");
  // The images are deleted straight from their store while the card keeps both ids.
  t.images->Delete(t.ctx, a);
  t.images->Delete(t.ctx, b);

  // Reading still works and marks the lost image as missing instead of failing.
  auto read = t.get.Get(t.ctx, "card", card.Entry.ID, t.editor);
  EXPECT_TRUE(read.Media.at("pic").Missing);
  const uint32_t c = t.Image("c.png");
  struct Case {
    std::string name;
    json::Object data;
    std::string want;
  };
  // All cases update the same card. The first two are refused and leave it as it was, so pic still
  // holds the id of a in the third and counts as unchanged. A lost image is tolerated there
  // because pic is optional; hero is required and has to move to c.
  const std::vector<Case> cases = {
      {"an unchanged required reference", {{"pic", double(a)}, {"hero", double(b)}}, "hero: required"},
      {"a new missing reference", {{"pic", 99999.0}, {"hero", double(c)}}, "pic: type"},
      {"an unchanged optional reference", {{"pic", double(a)}, {"hero", double(c)}}, ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Entries::Rule(Caught([&] { t.update.Update(t.ctx, "card", card.Entry.ID, k.data, t.editor); })), k.want)
        << k.name;
  }
}

TEST(Entries, SearchesPageInMemory) {
  Entries t;
  auto secret = Content::Field("secret", "text");
  secret.CMSVisibility = "hidden";
  t.Type("item",
         {Content::Field("name", "text"), Content::Field("weight", "number"), Content::Field("on", "boolean"), secret});
  for (int i = 0; i < 30; ++i) t.create.Create(t.ctx, "item", {{"name", "Match " + std::to_string(i)}}, t.editor);
  // The word match appears here only in the hidden field, so this entry must not be found and the
  // total stays 30 out of 31.
  t.create.Create(t.ctx, "item", {{"name", "other"}, {"weight", 2.5}, {"secret", "match"}}, t.editor);

  ListEntriesCommand c{"item", 1, 25, {"id", "asc"}, "  MATCH ", t.editor};
  std::vector<size_t> sizes;
  for (int page = 1; page <= 3; ++page) {
    c.Page = page;
    auto got = t.list.ListPage(t.ctx, c);
    EXPECT_EQ(got.Total, 30);
    sizes.push_back(got.Items.size());
  }
  // 30 hits at 25 a page give 25, then 5. The page past the end is empty and no error, and it
  // still reports the full total.
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 5, 0}));
  c.Page = 1;
  c.Query = "2";
  EXPECT_EQ(t.list.ListPage(t.ctx, c).Total, 13) << "Match 2, 12 and 20 to 29, and the weight 2.5";

  struct Case {
    std::string name;
    int page;
    int size;
    entry::Sort sort;
    errors::Error want;
  };
  // Sorting by name is refused even though item has a field of that name.
  const std::vector<Case> cases = {
      {"size 101", 1, 101, {"id", "asc"}, entry::ErrInvalidPage},
      {"page 1000001", 1000001, 25, {"id", "asc"}, entry::ErrInvalidPage},
      {"a field sort", 1, 25, {"name", "asc"}, entry::ErrInvalidSort},
      {"a direction", 1, 25, {"id", "up"}, entry::ErrInvalidSort},
  };
  for (const auto& k : cases) {
    ListEntriesCommand bad{"item", k.page, k.size, k.sort, "", t.editor};
    EXPECT_TRUE(errors::Is(Caught([&] { t.list.ListPage(t.ctx, bad); }), k.want)) << k.name;
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
