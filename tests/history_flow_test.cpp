// The version history through the server process, on each database: edits
// of articles and entries keep a version before their answer is written
// (none for an edit that leaves the kept content as it was); versions and
// the item's successful activity are listed newest first with their paging;
// a restore sends an old version through the ordinary edit, which saves it
// as a restore version and records the restore; who may read or restore
// follows the scope of the permission over the item's creator; recording
// switched off or a type excluded keeps nothing.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace json = platform::json;
namespace httptest = platform::http::testing;
using platform::sql::Dialect;
using Server = tests::testsupport::ContentServer;

// The expected answer to a bad page or size in a query. Like the two texts below it is compared
// whole, with its final newline.
constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.\n";
// For a version segment that is no whole number or is 0. A well-formed number with no version
// behind it, such as 9, gets a 404 instead.
constexpr std::string_view kBadNumber = "The server expects the version number to be a whole number from 1.\n";
// For IDs outside 0 to 4294967295 or not numeric: abc, -1 and 4294967296 are refused with it,
// while 999999 passes and ends in a 404.
constexpr std::string_view kBadID =
    "The server expects the ID to be in the format of an unsigned 32-bit integer (uint32).\n";

// Find returns pointers into the parsed value, so a caller that keeps one past the statement must
// hold the result in a variable first.
json::Value parse(const httptest::Response& r) { return json::Parse(r.Body); }
// Joins status and body so that one comparison covers both, as in "404 version_not_found\n".
std::string answer(const httptest::Response& r) { return std::to_string(r.Status) + " " + r.Body; }
// Wraps text that is already JSON, without quoting or escaping it: {"title":"One"} becomes
// {"data":{"title":"One"}}.
std::string entryBody(std::string_view data) { return std::string(R"({"data":)") + std::string(data) + "}"; }

// "number action restored-from" of a version list, newest first ("-" for no
// restore).
std::vector<std::string> listed(const httptest::Response& r) {
  std::vector<std::string> out;
  // Kept in a variable because the loop walks an array inside it; a temporary would be gone before
  // the first item.
  const json::Value page = parse(r);
  for (const auto& v : page.Find("items")->AsArray()) {
    // The member is expected on each version, null where there was no restore. A version 3 that
    // brought back version 1 gives "3 restore 1", a plain edit "2 edit -".
    const json::Value* from = v.Find("restored_from");
    out.push_back(json::FormatFloat(v.Find("number")->AsNumber()) + " " + v.Find("action")->AsString() + " " +
                  (from->IsNull() ? "-" : json::FormatFloat(from->AsNumber())));
  }
  return out;
}

// The actions of an item history page, newest first, with their restore
// parameters.
std::vector<std::string> actions(const httptest::Response& r) {
  std::vector<std::string> out;
  const json::Value page = parse(r);
  for (const auto& e : page.Find("items")->AsArray()) {
    std::string line = e.Find("action")->AsString();
    const json::Value* params = e.Find("params");
    // The fixed key order makes the line predictable: "entry.restore version=1 saved_as=3". An
    // absent key adds nothing, so a restore that saved no version ends after version=3, and an
    // edit is its bare action.
    for (std::string_view key : {"version", "saved_as"}) {
      if (const json::Value* v = params->Find(key))
        line += " " + std::string(key) + "=" + json::FormatFloat(v->AsNumber());
    }
    out.push_back(line);
  }
  return out;
}

// The member must be present, as the pointer is used unchecked. JSON numbers are read as doubles,
// which hold the small IDs and counts here exactly.
double number(const json::Value& v, std::string_view key) { return v.Find(key)->AsNumber(); }

// Holds no state; the parameter picks the database, and each test starts a server of its own, so
// version numbers and totals begin afresh.
class HistoryFlow : public ::testing::TestWithParam<Dialect> {};

TEST_P(HistoryFlow, ArticleEditsKeepVersionsListedWithTheirActivity) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  // The third argument is the display name, which comes back below as the actor of a version.
  auto admin = s.User("admin", "Admin", "Ada Admin");

  auto created = s.Do("POST", "/v1/article/", admin, R"({"title":"First","body":"<p>one</p>"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  // The creation itself is version 1, so the first edit that changes kept content becomes version
  // 2.
  const std::string article = "/v1/article/" + json::FormatFloat(number(parse(created), "id"));

  // A slug is not kept content, and an unchanged title changes nothing.
  ASSERT_EQ(s.Do("PATCH", article, admin, R"({"slug":"first-one"})").Status, 200);
  // Both requests succeed but must leave the count at 1; otherwise the first pass of the loop
  // would find version 3 where it expects 2.
  ASSERT_EQ(s.Do("PATCH", article, admin, R"({"title":"First"})").Status, 200);
  // Each answered edit has its version already: the list right after shows it.
  for (int i = 2; i <= 7; ++i) {
    auto edited = s.Do("PATCH", article, admin, R"({"title":"Title )" + std::to_string(i) + R"("})");
    ASSERT_EQ(edited.Status, 200) << edited.Body;
    // The newest version comes first, so item 0 carries the number of the edit just made. The loop
    // starts at 2 so that title and version number agree: "Title 7" is version 7.
    EXPECT_EQ(number(parse(s.Do("GET", article + "/versions?size=5", admin)).Find("items")->AsArray()[0], "number"), i);
  }
  // A refused edit is recorded as failed and keeps no version.
  EXPECT_EQ(s.Do("PATCH", article, admin, R"({"title":"Stale","if_revision":1})").Status, 409);

  auto page = s.Do("GET", article + "/versions", admin);
  ASSERT_EQ(page.Status, 200) << page.Body;
  json::Value p = parse(page);
  // One creation and the six edits of the loop. Page 1 and size 25 are the defaults when the query
  // names neither.
  EXPECT_EQ(number(p, "total"), 7);
  EXPECT_EQ(number(p, "page"), 1);
  EXPECT_EQ(number(p, "size"), 25);
  EXPECT_EQ(p.Find("recording")->AsString(), "on");
  EXPECT_EQ(listed(page), (std::vector<std::string>{"7 edit -", "6 edit -", "5 edit -", "4 edit -", "3 edit -",
                                                    "2 edit -", "1 create -"}));
  // A reference into p, which has to stay alive and unchanged while it is used.
  const json::Value& newest = p.Find("items")->AsArray()[0];
  EXPECT_EQ(newest.Find("actor")->Find("name")->AsString(), "Ada Admin");
  EXPECT_EQ(newest.Find("actor")->Find("type")->AsString(), "user");
  // A null pointer from Find means the member is absent, which differs from a member that is
  // present with the value null.
  EXPECT_EQ(newest.Find("data"), nullptr) << "a list carries no content";
  EXPECT_GT(number(newest, "size_bytes"), 0);
  // Pages of five: the second holds the two oldest, the third none of the seven.
  EXPECT_EQ(listed(s.Do("GET", article + "/versions?size=5&page=2", admin)),
            (std::vector<std::string>{"2 edit -", "1 create -"}));
  // A page past the end is an empty list, not an error, and it still reports the full total.
  auto beyond = parse(s.Do("GET", article + "/versions?size=5&page=3", admin));
  EXPECT_TRUE(beyond.Find("items")->AsArray().empty());
  EXPECT_EQ(number(beyond, "total"), 7);

  // One version with the content it kept.
  auto first = s.Do("GET", article + "/versions/1", admin);
  ASSERT_EQ(first.Status, 200) << first.Body;
  // Named so that data, which points into it, stays valid for the checks that follow.
  const json::Value firstVersion = parse(first);
  const json::Value* data = firstVersion.Find("data");
  EXPECT_EQ(data->Find("title")->AsString(), "First");
  // Pins the number of members a version keeps, so adding or dropping a kept field fails here.
  // Unset ones count too: the cover is stored as null and the authors as an empty list, while the
  // slug is left out altogether.
  EXPECT_EQ(data->AsObject().size(), 13u);
  EXPECT_TRUE(data->Find("cover_image_id")->IsNull());
  EXPECT_TRUE(data->Find("author_ids")->AsArray().empty());
  EXPECT_EQ(data->Find("slug"), nullptr);

  // The item's successful activity, newest first, in pages.
  auto history = s.Do("GET", article + "/history?size=5", admin);
  ASSERT_EQ(history.Status, 200) << history.Body;
  json::Value h = parse(history);
  // Eight PATCH requests succeeded, two before the loop and six in it, yet seven edits are
  // expected: one of the first two leaves no entry in the history.
  EXPECT_EQ(number(h, "total"), 8) << "one create and seven edits; the refused edit is not listed";
  EXPECT_EQ(actions(history), (std::vector<std::string>(5, "article.edit")));
  // The newest edit is the last pass of the loop, hence "Title 7" as the value after the change.
  const json::Value& edit = h.Find("items")->AsArray()[0];
  EXPECT_EQ(edit.Find("source")->AsString(), "web");
  EXPECT_EQ(edit.Find("changes")->AsArray()[0].Find("after")->AsString(), "Title 7");
  // Outcome and target are absent from each item, as the list is already limited to successes of
  // this one article.
  EXPECT_EQ(edit.Find("outcome"), nullptr);
  EXPECT_EQ(edit.Find("target"), nullptr);
  EXPECT_EQ(actions(s.Do("GET", article + "/history?size=5&page=2", admin)),
            (std::vector<std::string>{"article.edit", "article.edit", "article.create"}));
  // The refused edit is still the last article event although many reads came after it, so reading
  // versions and history adds none. The failure is recorded here even though the item's history
  // leaves it out.
  EXPECT_EQ(s.Events("articles").back(), "article.edit failed");

  // Path and query faults are answered before anything is read; a missing
  // article or version is not found.
  struct Case {
    std::string target;
    std::string want;
  };
  // A size of 10 is refused although 5 is accepted, so a size is not simply any positive number.
  // Version 9 is well formed but lies past the seven that exist, and 4294967296 is one more than
  // the largest ID.
  const std::vector<Case> refused = {
      {article + "/versions?size=10", "400 " + std::string(kBadBody)},
      {article + "/history?page=0", "400 " + std::string(kBadBody)},
      {article + "/versions?page=x", "400 " + std::string(kBadBody)},
      {article + "/history?size=", "400 " + std::string(kBadBody)},
      {article + "/versions/0", "400 " + std::string(kBadNumber)},
      {article + "/versions/abc", "400 " + std::string(kBadNumber)},
      {article + "/versions/9", "404 version_not_found\n"},
      {"/v1/article/abc/versions", "400 " + std::string(kBadID)},
      {"/v1/article/4294967296/history", "400 " + std::string(kBadID)},
      {"/v1/article/999999/versions", "404 Article not found\n"},
      {"/v1/article/999999/history", "404 Article not found\n"},
  };
  for (const auto& c : refused) EXPECT_EQ(answer(s.Do("GET", c.target, admin)), c.want) << c.target;

  // Deleting the article forgets its versions.
  ASSERT_EQ(s.Do("DELETE", article, admin).Status, 204);
  // Counts the whole table, which works because this test made versions for one article. The
  // deletion comes last, since the requests above need the article.
  EXPECT_EQ((*s.db().QueryRow("SELECT COUNT(*) FROM history_versions"))[0].As<int64_t>(), 0);
}

// Follows one entry through five versions: created, edited, restored from 1, edited with a new
// field, restored from 2. The later steps rely on these numbers, so an extra edit in between would
// shift them.
TEST_P(HistoryFlow, EntryRestoreBringsBackAVersionAsANewEdit) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto admin = s.User("admin", "Admin");
  // The array is left open on purpose: the first use closes it with ]}, and a later one appends a
  // third field before closing it.
  const std::string fields =
      R"([{"key":"title","label":"Title","type":"text","required":true},{"key":"body","label":"Body","type":"text"})";
  ASSERT_EQ(s.Do("POST", "/v1/content-type/", admin, R"({"key":"news","name":"News","fields":)" + fields + "]}").Status,
            201);
  auto created = s.Do("POST", "/v1/content-type/news/entry", admin, entryBody(R"({"title":"One","body":"a"})"));
  ASSERT_EQ(created.Status, 201) << created.Body;
  const std::string item = "/v1/content-type/news/entry/" + json::FormatFloat(number(parse(created), "id"));

  // The same data again keeps nothing; a changed title keeps version 2.
  ASSERT_EQ(s.Do("PUT", item, admin, entryBody(R"({"title":"One","body":"a"})")).Status, 200);
  // Had the unchanged data before it been kept, this edit would be version 3 and the list below
  // would have three rows.
  ASSERT_EQ(s.Do("PUT", item, admin, entryBody(R"({"title":"Two","body":"b"})")).Status, 200);
  EXPECT_EQ(listed(s.Do("GET", item + "/versions", admin)), (std::vector<std::string>{"2 edit -", "1 create -"}));

  // Restoring version 1 edits the entry back and saves version 3 as its
  // restore, named in the answer's header.
  auto restored = s.Do("POST", item + "/versions/1/restore", admin);
  ASSERT_EQ(restored.Status, 200) << restored.Body;
  // The header names the version the restore saved, not the one it brought back.
  EXPECT_EQ(restored.Header.Get("X-Kestrune-Version"), "3");
  // Members come out in alphabetical order, body before title, whatever order they were sent in;
  // the other expected JSON strings rely on this too.
  EXPECT_EQ(json::Marshal(*parse(restored).Find("data")), R"({"body":"a","title":"One"})");
  // Reads the entry again, to show that the restored data was stored and not just answered.
  EXPECT_EQ(json::Marshal(*parse(s.Do("GET", item, admin)).Find("data")), R"({"body":"a","title":"One"})");
  EXPECT_EQ(listed(s.Do("GET", item + "/versions", admin)),
            (std::vector<std::string>{"3 restore 1", "2 edit -", "1 create -"}));
  // Restoring what is already current edits nothing and saves nothing, but
  // the restore is still recorded.
  auto again = s.Do("POST", item + "/versions/3/restore", admin);
  ASSERT_EQ(again.Status, 200) << again.Body;
  // The header is missing, not empty, when no version was saved; in the history below the same
  // case shows as a restore without saved_as.
  EXPECT_FALSE(again.Header.Has("X-Kestrune-Version"));
  auto history = s.Do("GET", item + "/history", admin);
  // There are two edits although one of them repeated the same data: for entries such an edit is
  // recorded as activity but keeps no version. A restore appears under its own action, with no
  // edit beside it.
  EXPECT_EQ(actions(history), (std::vector<std::string>{"entry.restore version=3", "entry.restore version=1 saved_as=3",
                                                        "entry.edit", "entry.edit", "entry.create"}));

  // A field added after a version keeps its current value when that version
  // comes back; the version's other fields return.
  ASSERT_EQ(s.Do("PUT", "/v1/content-type/news", admin,
                 R"({"name":"News","fields":)" + fields + R"(,{"key":"tag","label":"Tag","type":"text"}]})")
                .Status,
            200);
  // This becomes version 4, the first to hold a tag.
  ASSERT_EQ(s.Do("PUT", item, admin, entryBody(R"({"title":"Three","body":"c","tag":"kept"})")).Status, 200);
  // The activity lists the change of the new field without an empty before.
  const json::Value tagged = parse(s.Do("GET", item + "/history?size=5", admin));
  // The newest item is the edit just made, and the tag, last among the type's fields, is the last
  // of its changes.
  const json::Value& tagChange = tagged.Find("items")->AsArray()[0].Find("changes")->AsArray().back();
  EXPECT_EQ(json::Marshal(tagChange), R"({"after":"kept","field":"tag","kind":"text"})");
  auto withTag = s.Do("POST", item + "/versions/2/restore", admin);
  ASSERT_EQ(withTag.Status, 200) << withTag.Body;
  // Five, because the edit that set the tag took 4.
  EXPECT_EQ(withTag.Header.Get("X-Kestrune-Version"), "5");
  // Version 2 supplies "Two" and "b" but knows no tag, so the current "kept" stays.
  EXPECT_EQ(json::Marshal(*parse(withTag).Find("data")), R"({"body":"b","tag":"kept","title":"Two"})");
  // The saved version holds the merged result, tag included, and not a copy of version 2, while
  // restored_from still points at 2.
  auto five = parse(s.Do("GET", item + "/versions/5", admin));
  EXPECT_EQ(five.Find("action")->AsString(), "restore");
  EXPECT_EQ(number(five, "restored_from"), 2);
  EXPECT_EQ(json::Marshal(*five.Find("data")), R"({"body":"b","tag":"kept","title":"Two"})");

  // A restore the entry rules refuse changes nothing: titles become unique
  // and another entry now holds the first version's title.
  ASSERT_EQ(
      s.Do("PUT", "/v1/content-type/news", admin,
           R"({"name":"News","fields":[{"key":"title","label":"Title","type":"text","required":true,"unique":true},)"
           R"({"key":"body","label":"Body","type":"text"},{"key":"tag","label":"Tag","type":"text"}]})")
          .Status,
      200);
  // Accepted because the first entry is titled "Two" at this moment, which leaves "One" free. From
  // here on version 1 of the first entry can no longer come back.
  ASSERT_EQ(s.Do("POST", "/v1/content-type/news/entry", admin, entryBody(R"({"title":"One"})")).Status, 201);
  auto clash = s.Do("POST", item + "/versions/1/restore", admin);
  EXPECT_EQ(clash.Status, 409) << clash.Body;
  EXPECT_FALSE(clash.Header.Has("X-Kestrune-Version"));
  // Still the five versions from before, so the refused restore left none behind.
  EXPECT_EQ(parse(s.Do("GET", item + "/versions", admin)).Find("total")->AsNumber(), 5);

  struct Case {
    std::string target;
    std::string want;
  };
  // Each row is sent as a POST by an admin, so permission plays no part. Version 9 is past the
  // five that exist, and an unknown type is named as such before the entry matters.
  const std::vector<Case> refused = {
      {item + "/versions/0/restore", "400 " + std::string(kBadNumber)},
      {item + "/versions/x/restore", "400 " + std::string(kBadNumber)},
      {item + "/versions/9/restore", "404 version_not_found\n"},
      {"/v1/content-type/news/entry/-1/versions/1/restore", "400 " + std::string(kBadID)},
      {"/v1/content-type/news/entry/999999/versions/1/restore", "404 entry_not_found\n"},
      {"/v1/content-type/nowhere/entry/1/versions/1/restore", "404 content_type_not_found\n"},
  };
  for (const auto& c : refused) EXPECT_EQ(answer(s.Do("POST", c.target, admin)), c.want) << c.target;
  // Reading the versions of a missing entry gives the same answer as restoring one.
  EXPECT_EQ(answer(s.Do("GET", "/v1/content-type/news/entry/999999/versions", admin)), "404 entry_not_found\n");
}

TEST_P(HistoryFlow, ReadingAndRestoringFollowTheScopeOverTheCreator) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto admin = s.User("admin", "Admin");
  ASSERT_EQ(s.Do("POST", "/v1/content-type/", admin,
                 R"({"key":"news","name":"News","fields":[{"key":"title","label":"Title","type":"text"}]})")
                .Status,
            201);
  // OwnEditor reads and updates what it created, Reader reads everything but updates its own, and
  // Nobody holds a permission that has nothing to do with content. Together they separate the
  // scope for reading from the one for restoring, which goes by content.update.
  s.Role("OwnEditor", {{"content.read", "own"}, {"content.create", "all"}, {"content.update", "own"}});
  s.Role("Reader", {{"content.read", "all"}, {"content.update", "own"}});
  s.Role("Nobody", {{"schema.view", "all"}});
  auto own = s.User("own", "OwnEditor");
  auto reader = s.User("reader", "Reader");
  auto nobody = s.User("nobody", "Nobody");

  // Creates an entry and edits it once as the given person, so each path it returns has versions 1
  // and 2 and a known creator. It uses EXPECT because ASSERT returns without a value, which a
  // lambda that returns a string cannot do.
  auto entryOf = [&](const Server::Person& who, std::string title) {
    auto r = s.Do("POST", "/v1/content-type/news/entry", who, entryBody(R"({"title":")" + title + R"("})"));
    EXPECT_EQ(r.Status, 201) << r.Body;
    const std::string path = "/v1/content-type/news/entry/" + json::FormatFloat(number(parse(r), "id"));
    EXPECT_EQ(s.Do("PUT", path, who, entryBody(R"({"title":")" + title + R"( 2"})")).Status, 200);
    return path;
  };
  const std::string mine = entryOf(own, "Mine");
  const std::string theirs = entryOf(admin, "Theirs");
  const std::string missing = "/v1/content-type/news/entry/999999";

  struct Case {
    std::string name;
    // A reference to one of the people above, who must outlive the cases.
    const Server::Person& who;
    std::string method;
    std::string target;
    std::string want;
  };
  // A missing entry is a 404 to anyone with some permission to read content, but a 403 to Nobody,
  // who so cannot tell which entries exist. The last row would be a 403 if the creator were
  // checked first; its 400 shows that the page size is judged before. One row changes data: the
  // restore of the person's own entry.
  const std::vector<Case> cases = {
      {"own reads own history", own, "GET", mine + "/history", "200"},
      {"own reads own versions", own, "GET", mine + "/versions", "200"},
      {"own reads own version", own, "GET", mine + "/versions/1", "200"},
      {"own on another's versions", own, "GET", theirs + "/versions", "403 missing_permission"},
      {"own on another's history", own, "GET", theirs + "/history", "403 missing_permission"},
      {"own on another's version", own, "GET", theirs + "/versions/1", "403 missing_permission"},
      {"own on a missing entry", own, "GET", missing + "/versions", "404 entry_not_found"},
      {"all reads another's versions", reader, "GET", theirs + "/versions", "200"},
      {"all reads another's history", reader, "GET", theirs + "/history", "200"},
      {"all on a missing entry", reader, "GET", missing + "/history", "404 entry_not_found"},
      {"none learns nothing of a missing entry", nobody, "GET", missing + "/versions", "403 missing_permission"},
      {"none on an entry", nobody, "GET", theirs + "/history", "403 missing_permission"},
      {"none on an article", nobody, "GET", "/v1/article/999999/versions", "403 missing_permission"},
      {"reading all is not restoring another's", reader, "POST", theirs + "/versions/1/restore",
       "403 missing_permission"},
      {"own restores own", own, "POST", mine + "/versions/1/restore", "200"},
      {"own restores no other's", own, "POST", theirs + "/versions/1/restore", "403 missing_permission"},
      {"a bad page before the creator is looked at", own, "GET", theirs + "/versions?size=10", "400"},
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.target, c.who);
    std::string got = std::to_string(r.Status);
    // Adds the body without its final newline for the two statuses whose text matters, giving "403
    // missing_permission"; for 200 and 400 the status alone is compared.
    if (r.Status == 403 || r.Status == 404) got += " " + r.Body.substr(0, r.Body.size() - 1);
    EXPECT_EQ(got, c.want) << c.name << ": " << r.Body;
    // Every refusal for lack of permission must also name what is missing in this header.
    if (r.Status == 403) {
      EXPECT_FALSE(r.Header.Get("X-Missing-Permission").empty()) << c.name;
    }
  }
  // The permitted restore added version 3 to the person's own entry, while the two refused ones
  // left the other entry at its two versions.
  EXPECT_EQ(listed(s.Do("GET", mine + "/versions", own)),
            (std::vector<std::string>{"3 restore 1", "2 edit -", "1 create -"}));
  EXPECT_EQ(listed(s.Do("GET", theirs + "/versions", admin)), (std::vector<std::string>{"2 edit -", "1 create -"}));
}

TEST_P(HistoryFlow, RecordingOffOrATypeExcludedKeepsNothing) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  // Changing the history settings is the owner's.
  auto admin = s.User("owner", "Owner");
  ASSERT_EQ(s.Do("POST", "/v1/content-type/", admin,
                 R"({"key":"news","name":"News","fields":[{"key":"title","label":"Title","type":"text"}]})")
                .Status,
            201);
  auto entry = s.Do("POST", "/v1/content-type/news/entry", admin, entryBody(R"({"title":"One"})"));
  ASSERT_EQ(entry.Status, 201);
  const std::string item = "/v1/content-type/news/entry/" + json::FormatFloat(number(parse(entry), "id"));
  auto created = s.Do("POST", "/v1/article/", admin, R"({"title":"First"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  const std::string article = "/v1/article/" + json::FormatFloat(number(parse(created), "id"));

  // Sums up an item as its recording state and version count, "on 1" for one just created. Both
  // kinds of item answer under the same /versions suffix, so one helper serves both.
  auto state = [&](const std::string& path) {
    auto p = parse(s.Do("GET", path + "/versions", admin));
    return p.Find("recording")->AsString() + " " + json::FormatFloat(number(p, "total"));
  };
  EXPECT_EQ(state(item), "on 1");
  EXPECT_EQ(state(article), "on 1");

  // Off: edits of both keep nothing.
  ASSERT_EQ(s.Do("PATCH", "/v1/settings/history", admin, R"({"enabled":false})").Status, 200);
  // Switching recording off does not block editing: both edits succeed, and the version from
  // before stays listed, hence "off 1".
  ASSERT_EQ(s.Do("PUT", item, admin, entryBody(R"({"title":"Two"})")).Status, 200);
  ASSERT_EQ(s.Do("PATCH", article, admin, R"({"title":"Second"})").Status, 200);
  EXPECT_EQ(state(item), "off 1");
  EXPECT_EQ(state(article), "off 1");

  // On with articles excluded: the entry is kept, the article not.
  ASSERT_EQ(s.Do("PATCH", "/v1/settings/history", admin, R"({"enabled":true,"excluded_types":["article"]})").Status,
            200);
  ASSERT_EQ(s.Do("PUT", item, admin, entryBody(R"({"title":"Three"})")).Status, 200);
  ASSERT_EQ(s.Do("PATCH", article, admin, R"({"title":"Third"})").Status, 200);
  // The title "Two" was set while recording was off and is in no version; "Three" is the entry's
  // second.
  EXPECT_EQ(state(item), "on 2");
  EXPECT_EQ(state(article), "excluded 1");

  // The entry's type excluded instead: the other way round.
  ASSERT_EQ(s.Do("PATCH", "/v1/settings/history", admin, R"({"excluded_types":["news"]})").Status, 200);
  // The settings request before this named the excluded types alone. Recording stays on, and the
  // list is replaced, not extended: the article is no longer excluded and gains a version.
  ASSERT_EQ(s.Do("PUT", item, admin, entryBody(R"({"title":"Four"})")).Status, 200);
  ASSERT_EQ(s.Do("PATCH", article, admin, R"({"title":"Fourth"})").Status, 200);
  // Excluding a type leaves the versions it already has in place, so the count stays at 2.
  EXPECT_EQ(state(item), "excluded 2");
  EXPECT_EQ(state(article), "on 2");
  // A restore of an excluded type still edits, but keeps no version.
  auto restored = s.Do("POST", item + "/versions/1/restore", admin);
  ASSERT_EQ(restored.Status, 200) << restored.Body;
  EXPECT_FALSE(restored.Header.Has("X-Kestrune-Version"));
  // Version 1 was saved before the exclusion and can still be restored; the title goes from "Four"
  // back to "One".
  EXPECT_EQ(parse(restored).Find("data")->Find("title")->AsString(), "One");
  EXPECT_EQ(state(item), "excluded 2");
}

// Runs each test above once for each database, with the database's name in the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, HistoryFlow, platform::sql::testsupport::AllDialects(),
                         platform::sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
