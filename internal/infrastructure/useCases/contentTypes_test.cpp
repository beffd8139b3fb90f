/*
 * Exercises creating, changing and deleting content types through their use cases, all working on
 * the stores, clock and recorder of one fixture. Each test builds its own Types, creates types
 * through it and, where needed, puts entries straight into the entry store. It then attempts a
 * change or a deletion and compares the caught error, what is stored afterwards and which actions
 * were recorded. An error value that converts to false stands for success throughout. The last
 * test swaps in its own wrapper around the type store to cancel the request in the middle of a
 * deletion.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/useCases/contentTypeUseCases.h"
#include "internal/infrastructure/useCases/testsupport/content.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace json = platform::json;
namespace entry = domain::entry;
namespace role = domain::role;
using testsupport::Caught;
using testsupport::Content;

// The use cases are initialised from members of Content, which works because a base class is
// constructed before the members of the derived one. They share one type store and one recorder,
// so a type made by create is the one that update and remove find later.
struct Types : Content {
  CreateContentTypeUseCase create{contentTypes, transactor, now, recorder};
  UpdateContentTypeUseCase update{contentTypes, entries, now, recorder};
  DeleteContentTypeUseCase remove{contentTypes, entries, roles, recorder};

  // The key doubles as the name, there is no icon and the type is not single. Creation goes
  // through the use case, so each successful call also leaves a content_type.create action that
  // tests comparing recorded actions must count.
  contenttype::ContentType Type(std::string key, std::vector<contenttype::Field> fields) {
    return create.Create(ctx, key, key, std::nullopt, fields, false);
  }
  // Writes to the entry store directly and skips the entry use cases, so data can hold keys the
  // type does not declare and no entry action is recorded.
  void Store(const contenttype::ContentType& ct, json::Object data) {
    entry::Entry e;
    e.ContentTypeID = ct.ID;
    e.Data = std::move(data);
    e.CreatedAt = e.UpdatedAt = clock->Now();
    entries->Create(ctx, e);
  }
  // Sends the key and name that ct already has, so just the fields and the single flag vary. ct is
  // a copy from creation time and is not refreshed: after an accepted change, ct.Fields still
  // describes the first schema. Success returns an error that converts to false.
  errors::Error Change(const contenttype::ContentType& ct, std::vector<contenttype::Field> fields,
                       std::optional<bool> single = std::nullopt) {
    return Caught([&] { update.Update(ctx, ct.Key, ct.Name, std::nullopt, fields, single); });
  }
};

// When the stale grants cannot be removed the type is not stored either, so
// a later attempt starts clean instead of finding the key taken with the old
// grants still in force.
TEST(CreateContentType, StoresTheTypeOnlyTogetherWithTheRemovalOfStaleGrants) {
  Types t;
  role::Role stale;
  stale.Name = "Stale";
  // The first grant covers content in general, the second is scoped to the key event after the
  // colon. No such type exists yet, so the second is the stale one that creating event has to
  // remove.
  stale.Grants = {{"content.read", "all"}, {"content.update:event", "all"}};
  uint32_t roleID = t.roles->Create(t.ctx, stale).ID;
  // The trigger makes the database itself refuse the removal, so the failure arises inside the
  // creation. Its message has to reach the caller, which the search for "grants kept" checks.
  t.database.db().Exec(
      "CREATE TRIGGER keep_grants BEFORE DELETE ON role_permissions BEGIN SELECT RAISE(ABORT, 'grants kept'); END");

  auto err = Caught([&] { t.Type("event", {Content::Field("title", "text")}); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("grants kept"), std::string::npos) << err.Text();
  EXPECT_TRUE(
      errors::Is(Caught([&] { t.contentTypes->GetByKey(t.ctx, "event"); }), contenttype::ErrContentTypeNotFound));
  // The failed attempt leaves no content action behind, so the list compared at the end holds just
  // the one from the second attempt.
  EXPECT_TRUE(t.Actions("content").empty());

  t.database.db().Exec("DROP TRIGGER keep_grants");
  t.Type("event", {Content::Field("title", "text")});
  std::vector<std::string> kept;
  for (const auto& g : t.roles->Get(t.ctx, roleID).Grants) kept.push_back(g.Key);
  EXPECT_EQ(kept, std::vector<std::string>{"content.read"});
  EXPECT_EQ(t.Actions("content"), std::vector<std::string>{"content_type.create"});
}

TEST(CreateContentType, NamesKeysAndIcons) {
  Types t;
  const std::vector<contenttype::Field> one = {Content::Field("title", "text")};
  struct Case {
    std::string name;
    std::string key;
    std::string typeName;
    std::optional<std::string> icon;
    // Left empty for a case that has to succeed.
    errors::Error want;
  };
  // Two times 50 letters make 100 and pass. 100 letters followed by the bytes C3 A9, one code
  // point in UTF-8, make 101 code points and are refused. The cases with a1 to a4 use separate
  // keys, so none of them can fail because an earlier one took its key.
  const std::vector<Case> cases = {
      {"100 characters", "a1", std::string(50, 'e') + std::string(50, 'x'), std::nullopt, {}},
      {"101 code points", "a2", std::string(100, 'e') + "\xC3\xA9", std::nullopt,
       contenttype::ErrInvalidContentTypeName},
      {"blank", "a3", "  ", std::nullopt, contenttype::ErrInvalidContentTypeName},
      {"built-in key", "media", "M", std::nullopt, contenttype::ErrContentTypeKeyExists},
      {"reserved key", "new", "N", std::nullopt, contenttype::ErrInvalidContentTypeKey},
      {"upper case", "aB", "N", std::nullopt, contenttype::ErrInvalidContentTypeKey},
      {"bad icon", "a4", "N", "Bad", contenttype::ErrInvalidContentTypeIcon},
  };
  for (const auto& c : cases) {
    auto err = Caught([&] { t.create.Create(t.ctx, c.key, c.typeName, c.icon, one, false); });
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
  }
  // Surrounding spaces are kept as given, although a name made of nothing but spaces is refused
  // above.
  auto spaced = t.create.Create(t.ctx, "spaced", " Spaced ", std::string(""), one, false);
  EXPECT_EQ(spaced.Name, " Spaced ");
  EXPECT_FALSE(spaced.Icon) << "an empty icon is no icon";
}

TEST(UpdateContentType, SchemasAreCheckedAgainstTheStoredEntries) {
  Types t;
  using F = contenttype::Field;
  auto empty = t.Type("empty", {Content::Field("n", "number")});
  EXPECT_FALSE(t.Change(empty, {Content::Field("n", "text")})) << "no entries: types may change";
  EXPECT_FALSE(t.Change(empty, empty.Fields, true)) << "an empty type may become single";
  EXPECT_TRUE(errors::Is(Caught([&] { t.update.Update(t.ctx, "nope", "  ", std::nullopt, {}, {}); }),
                         contenttype::ErrContentTypeNotFound))
      << "an unknown type is reported before the input";

  auto ct = t.Type("book", {Content::Field("title", "text", true), Content::Field("pages", "number")});
  // Both entries have the title A, so title cannot become unique. Under pages one holds 10 and the
  // other null, which does not count as a clash. The key old belongs to no field of the type.
  t.Store(ct, {{"title", "A"}, {"pages", 10.0}, {"old", "x"}});
  t.Store(ct, {{"title", "A"}, {"pages", json::Value()}});

  F withDefault = Content::Field("lang", "text", true);
  withDefault.Default = "en";
  F uniqueTitle = Content::Field("title", "text", true);
  uniqueTitle.Unique = true;
  F uniquePages = Content::Field("pages", "number");
  uniquePages.Unique = true;
  // The first entry holds the text x under old, so declaring old as a number would leave that
  // entry with a value of the wrong type.
  F oldAsNumber = Content::Field("old", "number");
  struct Case {
    std::string name;
    std::vector<F> fields;
    errors::Error want;
  };
  const std::vector<Case> cases = {
      {"a changed type", {Content::Field("title", "number", true)}, contenttype::ErrInvalidField},
      {"a required field without default",
       {ct.Fields[0], Content::Field("lang", "text", true)},
       contenttype::ErrIncompatibleSchema},
      {"the same with a default", {ct.Fields[0], withDefault}, {}},
      {"unique over equal values", {uniqueTitle}, contenttype::ErrIncompatibleSchema},
      {"unique where one value is null", {ct.Fields[0], uniquePages}, {}},
      {"a key stored entries still hold", {ct.Fields[0], oldAsNumber}, contenttype::ErrIncompatibleSchema},
      {"a removed field", {ct.Fields[0]}, {}},
  };
  // The cases run in order against one stored type, and each accepted one replaces its schema. The
  // third drops pages and adds lang, so the fifth brings pages back while the entries still hold
  // 10 and null under it. Reordering the cases changes what each one tests.
  for (const auto& c : cases) {
    auto err = t.Change(ct, c.fields);
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
  }
  // Stored entries are never rewritten by a schema change.
  auto stored = t.entries->ListPage(t.ctx, entry::Filters{ct.ID, {}, 1, 10, {"id", "asc"}, false, ""}).Items;
  EXPECT_EQ(stored[0].Data.at("old").AsString(), "x");
  // The default en was enough for the required field lang to be accepted, but it was not filled
  // into entries that already existed.
  EXPECT_FALSE(stored[0].Data.count("lang"));

  // Two stored entries are too many for a single type, whereas the type without entries accepted
  // the same flag above.
  EXPECT_TRUE(errors::Is(t.Change(ct, ct.Fields, true), contenttype::ErrMoreThanOneEntry));
  EXPECT_FALSE(t.Change(ct, ct.Fields, false));
}

TEST(UpdateContentType, RecordsOnlyChangesItCanName) {
  Types t;
  auto ct = t.Type("note", {Content::Field("text", "text")});
  auto relabelled = ct.Fields;
  relabelled[0].Label = "Body text";
  ASSERT_FALSE(t.Change(ct, relabelled));
  EXPECT_EQ(t.contentTypes->GetByKey(t.ctx, "note").Fields[0].Label, "Body text");
  auto added = relabelled;
  added.push_back(Content::Field("tag", "text"));
  ASSERT_FALSE(t.Change(ct, added));
  auto events = t.Events();
  // Two changes were accepted, but there are two events in total: the creation at index 0 and the
  // added field at index 1. The new label was stored without an event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Action, "content_type.edit");
  EXPECT_EQ(json::Marshal(json::Value(events[1].Params)), R"({"content_type":"note","fields_added":["tag"]})");
}

TEST(UpdateContentType, RelationShapesStayAndTargetsMustExist) {
  Types t;
  t.Type("place", {Content::Field("name", "text")});
  auto rel = [](std::string key, std::string target, std::string kind) {
    auto f = Content::Field(std::move(key), "relation");
    f.Relation = contenttype::Relation{std::move(target), std::move(kind)};
    return f;
  };
  // Targeting itself is not what fails here, since trip below does that with one_to_many during
  // its own creation. The difference is the one_to_one kind.
  EXPECT_TRUE(
      errors::Is(Caught([&] { t.Type("self", {rel("me", "self", "one_to_one")}); }), contenttype::ErrInvalidField));
  EXPECT_TRUE(
      errors::Is(Caught([&] { t.Type("lost", {rel("to", "nowhere", "one_to_many")}); }), contenttype::ErrInvalidField));
  auto ct = t.Type("trip", {rel("stops", "place", "many_to_many"), rel("next", "trip", "one_to_many")});
  // This and the next two changes each alter one aspect of stops: its kind, its target, then its
  // field type. The field next is passed along unchanged so that nothing else differs.
  EXPECT_TRUE(
      errors::Is(t.Change(ct, {rel("stops", "place", "one_to_many"), ct.Fields[1]}), contenttype::ErrInvalidField));
  EXPECT_TRUE(
      errors::Is(t.Change(ct, {rel("stops", "trip", "many_to_many"), ct.Fields[1]}), contenttype::ErrInvalidField));
  EXPECT_TRUE(errors::Is(t.Change(ct, {Content::Field("stops", "text"), ct.Fields[1]}), contenttype::ErrInvalidField));

  // The field stops of trip still targets place. Once the next change drops that field, the same
  // deletion goes through.
  EXPECT_TRUE(errors::Is(Caught([&] { t.remove.Delete(t.ctx, "place"); }), contenttype::ErrRelationTarget));
  EXPECT_FALSE(t.Change(ct, {ct.Fields[1]})) << "dropping a relation field is no shape change";
  t.remove.Delete(t.ctx, "place");
  t.remove.Delete(t.ctx, "trip");  // its only relation targets itself
  EXPECT_TRUE(t.contentTypes->List(t.ctx).empty());
}

// The type store as the deletion sees it: the client goes away as soon as
// the type's row is deleted.
class LeavesOnceDeleted final : public contenttype::Repository {
 public:
  LeavesOnceDeleted(std::shared_ptr<contenttype::Repository> inner, platform::context::CancelFunc leave)
      : inner_(std::move(inner)), leave_(std::move(leave)) {}
  contenttype::ContentType Create(const platform::context::Context& ctx, const contenttype::ContentType& ct) override {
    return inner_->Create(ctx, ct);
  }
  // The order matters: the row is deleted first, so the cancellation hits the steps that come
  // after it. If the inner deletion throws, leave_ is not called.
  void Delete(const platform::context::Context& ctx, uint32_t id) override {
    inner_->Delete(ctx, id);
    leave_();
  }
  contenttype::ContentType GetByKey(const platform::context::Context& ctx, std::string_view key) override {
    return inner_->GetByKey(ctx, key);
  }
  std::vector<contenttype::ContentType> List(const platform::context::Context& ctx) override {
    return inner_->List(ctx);
  }
  contenttype::ContentType Update(const platform::context::Context& ctx, const contenttype::ContentType& ct) override {
    return inner_->Update(ctx, ct);
  }

 private:
  std::shared_ptr<contenttype::Repository> inner_;
  platform::context::CancelFunc leave_;
};

TEST(DeleteContentType, AClientThatLeavesOnceTheTypeIsGoneStillHasItsGrantsRemovedAndTheDeletionRecorded) {
  Types t;
  t.Type("event", {Content::Field("title", "text")});
  role::Role planner;
  planner.Name = "Planner";
  planner.Grants = {{"content.read", "all"}, {"content.update:event", "all"}};
  const uint32_t roleID = t.roles->Create(t.ctx, planner).ID;

  // request is derived from t.ctx, so cancelling it leaves t.ctx usable for reading the role
  // afterwards.
  auto [request, leave] = platform::context::WithCancel(t.ctx);
  DeleteContentTypeUseCase remove{std::make_shared<LeavesOnceDeleted>(t.contentTypes, leave), t.entries, t.roles,
                                  t.recorder};
  remove.Delete(request, "event");
  ASSERT_TRUE(request.Done()) << "the client left during the deletion";
  std::vector<std::string> kept;
  for (const auto& g : t.roles->Get(t.ctx, roleID).Grants) kept.push_back(g.Key);
  EXPECT_EQ(kept, std::vector<std::string>{"content.read"});
  EXPECT_EQ(t.Actions("content"), (std::vector<std::string>{"content_type.create", "content_type.delete"}));
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
