// The answers a running server gives are checked against the records its
// own /openapi.json describes for them: every member the description
// requires is there, every member has the described type, and no member is
// sent that the description leaves out. The records are written by hand
// beside the handlers; this is what keeps them true.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
#include "platform/text/text.h"
#include "tests/testsupport/server_env.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
namespace json = platform::json;
using infrastructure::mailer::testsupport::MailServer;
using testsupport::Process;
using testsupport::ProcessOptions;

// Handed to the server process as its timeout. One process serves the whole test, so the span has
// to cover its start, the full round of requests and its stop.
constexpr std::chrono::seconds kLimit{120};

// Takes the object by value and moves it into the value it serialises, so a call site can pass a
// braced list of members straight in and get the text of a request body back.
std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

// Checks a value against the subset of JSON Schema the description uses.
// Members not named by the schema (after its allOf parts) are faults unless
// additionalProperties allows them.
class SchemaCheck {
 public:
  // Keeps a reference to the description and copies nothing, so the description has to outlive the
  // checker.
  explicit SchemaCheck(const json::Value& doc) : doc_(doc) {}

  // Checks one value and returns what is wrong with it; an empty list means it fits. Each fault
  // starts with the path of the member, built up from "$" for the whole answer, as in
  // "$.items[0].id". Clearing first lets one checker be used for several values.
  std::vector<std::string> Faults(const json::Value& v, const json::Value& schema) {
    faults_.clear();
    check(v, schema, "$");
    // Returned as a copy: Call loops over the list of a temporary checker, which is gone by the
    // time the loop body runs.
    return faults_;
  }

 private:
  // Follows "$ref" to the schema it names and returns any other schema unchanged. The name is the
  // text after the last slash, so "#/components/schemas/Site" looks up "Site". A target may itself
  // be a reference, hence the recursion; a chain must end in a schema without one. The result is a
  // reference into the description, not a copy, which is why pointers to it may be kept in a
  // Shape.
  const json::Value& resolve(const json::Value& s) const {
    const json::Value* ref = s.IsObject() ? s.Find("$ref") : nullptr;
    if (!ref) return s;
    std::string name = ref->AsString().substr(ref->AsString().rfind('/') + 1);
    const json::Value* target = doc_.Find("components")->Find("schemas")->Find(name);
    // A reference to a name the description does not define is a broken description rather than a
    // bad answer, so it ends the check with an exception instead of adding a fault.
    if (!target) throw std::runtime_error("no schema " + name);
    return resolve(*target);
  }

  // The members, required names, allowance for others and types of a schema
  // and its allOf parts.
  struct Shape {
    // The pointers in a Shape lead into the description's own tree. They stay valid only as long
    // as that tree is neither changed nor destroyed.
    std::map<std::string, const json::Value*> props;
    std::set<std::string> required;
    const json::Value* additional = nullptr;
    std::vector<const json::Value*> typed;  // the parts that carry type or enum
  };
  // Gathers a schema and its allOf parts, to any depth, into one Shape. The merge is needed
  // because each part names just some of the members: with one part describing "id" and another
  // "name", checking the parts one by one would report "name" as undescribed under the first and
  // "id" under the second.
  void flatten(const json::Value& raw, Shape& out) const {
    const json::Value& s = resolve(raw);
    if (const auto* parts = s.Find("allOf")) {
      // The parts go in before the schema's own keywords. A property or an additionalProperties
      // setting given beside allOf therefore replaces the one from a part, while required names
      // add up.
      for (const auto& p : parts->AsArray()) flatten(p, out);
    }
    if (const auto* props = s.Find("properties")) {
      for (const auto& [k, v] : props->AsObject()) out.props[k] = &v;
    }
    if (const auto* req = s.Find("required")) {
      for (const auto& r : req->AsArray()) out.required.insert(r.AsString());
    }
    if (const auto* add = s.Find("additionalProperties")) out.additional = add;
    // Types and enums are not merged but collected, since a value has to satisfy each part that
    // states one.
    if (s.Find("type") || s.Find("enum")) out.typed.push_back(&s);
  }

  // Tells whether a value has the named JSON Schema type. A name outside the ones listed here
  // matches nothing, so it shows up as a fault and does not pass silently.
  static bool hasType(const json::Value& v, const std::string& t) {
    if (t == "null") return v.IsNull();
    if (t == "boolean") return v.IsBool();
    if (t == "string") return v.IsString();
    if (t == "array") return v.IsArray();
    if (t == "object") return v.IsObject();
    if (t == "number") return v.IsNumber();
    // JSON has a single number type, so a whole number is recognised by surviving the cast: 3.0
    // becomes 3 and compares equal, 3.5 becomes 3 and does not.
    if (t == "integer") return v.IsNumber() && v.AsNumber() == static_cast<double>(static_cast<int64_t>(v.AsNumber()));
    return false;
  }

  // Tries a value against one alternative without leaving a trace in the fault list. The faults
  // found so far are swapped out, check runs on an empty list, and the second swap puts them back
  // and drops those of the trial. Each call holds its own saved list, so alternatives inside
  // alternatives work too.
  bool passes(const json::Value& v, const json::Value& schema, const std::string& at) {
    std::vector<std::string> saved;
    saved.swap(faults_);
    check(v, schema, at);
    bool ok = faults_.empty();
    faults_.swap(saved);
    return ok;
  }

  // Compares a value with a schema and adds to faults_ what does not fit, calling itself for
  // members and items with a longer path. Alternatives are settled first, then type and enum, then
  // members, then items.
  void check(const json::Value& v, const json::Value& raw, const std::string& at) {
    const json::Value& s = resolve(raw);
    // Both keywords are read as "at least one alternative fits", and trying stops at the first
    // that does. The function then returns, because the alternatives carry the whole description
    // of the value.
    for (const char* key : {"oneOf", "anyOf"}) {
      if (const auto* alts = s.Find(key)) {
        bool any = false;
        for (const auto& a : alts->AsArray()) any = any || passes(v, a, at);
        // One fault stands for the failed alternatives together; listing the faults of each would
        // bury the message. The value is cut to 120 characters for the same reason.
        if (!any) faults_.push_back(at + ": matches none of " + key + " (" + json::Marshal(v).substr(0, 120) + ")");
        return;
      }
    }
    Shape shape;
    flatten(s, shape);
    for (const json::Value* part : shape.typed) {
      if (const auto* t = part->Find("type")) {
        // "type" may be one name or a list of names, such as ["string","null"] for a member that
        // can be null. Both forms become a list, and one matching name is enough.
        std::vector<std::string> types;
        if (t->IsString()) types.push_back(t->AsString());
        for (const auto& x : t->IsArray() ? t->AsArray() : json::Array{}) types.push_back(x.AsString());
        bool ok = std::any_of(types.begin(), types.end(), [&](const std::string& x) { return hasType(v, x); });
        if (!ok) {
          faults_.push_back(at + ": is " + json::Marshal(v).substr(0, 80) + ", not " + json::Marshal(*t));
          // With the wrong type there is no use in looking at members or items, so the single
          // fault about the type is all that is reported for this value.
          return;
        }
      }
      if (const auto* e = part->Find("enum")) {
        // Values are compared by their serialised text, which covers strings, numbers and null
        // alike. The quotes are part of the text, so the string "1" does not pass for the number
        // 1.
        std::string text = json::Marshal(v);
        bool ok = std::any_of(e->AsArray().begin(), e->AsArray().end(),
                              [&](const json::Value& x) { return json::Marshal(x) == text; });
        if (!ok) faults_.push_back(at + ": " + text + " is not one of " + json::Marshal(*e));
      }
    }
    // A schema that names no properties and says nothing of others, such as a bare
    // {"type":"object"}, describes an open object, and its members are left alone.
    if (v.IsObject() && (!shape.props.empty() || shape.additional)) {
      for (const auto& name : shape.required) {
        if (!v.Find(name)) faults_.push_back(at + ": lacks the required member " + name);
      }
      // A member with a schema of its own is checked against that. Otherwise an
      // additionalProperties schema applies to it, as for a map from free names to values of one
      // type, and a plain true lets it through. Where the keyword is absent or false the member is
      // a fault. This is stricter than JSON Schema, which allows extra members when the keyword is
      // absent; without it an undocumented member would go unnoticed.
      for (const auto& [name, member] : v.AsObject()) {
        if (auto it = shape.props.find(name); it != shape.props.end()) {
          check(member, *it->second, at + "." + name);
        } else if (shape.additional && shape.additional->IsObject()) {
          check(member, *shape.additional, at + "." + name);
        } else if (!shape.additional || !shape.additional->IsBool() || !shape.additional->AsBool()) {
          faults_.push_back(at + ": sends the undescribed member " + name);
        }
      }
    }
    if (v.IsArray()) {
      // An empty items schema says nothing about the elements, so the walk over them is skipped.
      if (const auto* items = s.Find("items"); items && !items->AsObject().empty()) {
        for (size_t i = 0; i < v.AsArray().size(); ++i)
          check(v.AsArray()[i], *items, at + "[" + std::to_string(i) + "]");
      }
    }
  }

  // Not owned; the fixture's doc in practice.
  const json::Value& doc_;
  // The faults of the current Faults call. passes swaps it out for the length of a trial, so code
  // called from check must add to it and never clear it.
  std::vector<std::string> faults_;
};

// Runs one real server process for the test, reads the description from that same process and
// offers Call, which sends a request and checks the answer against it. The session cookie and the
// set of routes seen build up over the calls of a test.
class DescribedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    mail = MailServer::FromEnv();
    // A skip leaves SetUp at once with server still null, and the test body does not run. TearDown
    // still does, which is why it looks at server first.
    if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
    ProcessOptions o;
    o.env = tests::testsupport::ServerEnv(*mail, 0, dir);
    o.cwd = dir.path();
    o.timeout = kLimit;
    server = std::make_unique<Process>(KESTRUNE_BINARY, o);
    // The port comes from the running process. If none is found, the server's error output goes
    // into the failure message, as that is where the cause of a failed start would be.
    port = testsupport::ListeningPort(*server);
    ASSERT_GT(port, 0) << server->Stderr();
    // Call looks up each route in doc, so the description has to be fetched and parsed before the
    // first of them. Asking the server for it, rather than reading a file, ties the check to what
    // clients are given.
    auto served = httptest::Do(port, "GET", "/openapi.json");
    ASSERT_EQ(served.Status, 200);
    doc = json::Parse(served.Body);
  }
  // Stops the server with SIGTERM and expects exit status 0, so a crash during the round or a
  // failed shutdown fails the test as well.
  void TearDown() override {
    if (!server) return;
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait().status, 0);
  }

  // Sends the request, expects the status and checks the JSON answer against
  // the record the description gives for that route and status.
  json::Value Call(const std::string& method, const std::string& target, const std::string& described, int status,
                   const std::string& body = "", const std::string& type = "application/json") {
    // session is either empty or one complete header line ending in a line break, so further
    // headers can simply be appended. Content-Type is sent only along with a body.
    std::string headers = session;
    if (!body.empty()) headers += "Content-Type: " + type + "\r\n";
    auto resp = httptest::Do(port, method, target, headers, body);
    std::string route = method + " " + target;
    // A wrong status is recorded but does not end the test; the caller gets a null value back.
    // Nothing more is compared, since the description of the expected status would not fit this
    // answer.
    EXPECT_EQ(resp.Status, status) << route << ": " << resp.Body;
    if (resp.Status != status) return json::Value();
    // Noted under the path as the description writes it, not the one requested: the languages of
    // "default" and of "blog" both count as "/v1/site/{key}/languages". Only answers with the
    // expected status get this far.
    seen.insert(method + " " + described);
    const json::Value* op = doc.Find("paths")->Find(described);
    // OpenAPI keys the operations of a path by method in lower case, so "GET" is looked up as
    // "get".
    if (op) op = op->Find(platform::text::ToLower(method));
    if (!op) {
      ADD_FAILURE() << route << ": the description has no operation " << described;
      return json::Value();
    }
    // The answers of an operation are keyed by the status as text, "200" and not 200.
    const json::Value* answer = op->Find("responses")->Find(std::to_string(status));
    if (!answer) {
      ADD_FAILURE() << route << ": the description has no answer " << status;
      return json::Value();
    }
    const json::Value* content = answer->Find("content");
    // Refusals are compared as plain text and never parsed as JSON. The description of a status
    // may hold several texts, so the trimmed body needs to be a part of it, not equal to it.
    if (status >= 400) {
      // A refusal's text is one of those the description lists for it.
      std::string text(platform::text::TrimSpace(resp.Body));
      EXPECT_NE(answer->Find("description")->AsString().find(text), std::string::npos)
          << route << ": the refusal " << text << " is not described for " << status;
      return json::Value();
    }
    // Content described under another media type than JSON has no record to compare with, so it is
    // enough that something came.
    if (content && !content->Find("application/json")) {
      EXPECT_FALSE(resp.Body.empty()) << route << ": a described download came empty";
      return json::Value();
    }
    // An answer described without content, such as a 204, must not carry a body.
    if (!content) {
      EXPECT_TRUE(resp.Body.empty()) << route << ": an answer the description leaves without a body: " << resp.Body;
      return json::Value();
    }
    json::Value got = json::Parse(resp.Body);
    // Each fault becomes a failure of its own and the loop goes on, so one run lists all that is
    // wrong with the answer.
    for (const auto& fault : SchemaCheck(doc).Faults(got, *content->Find("application/json")->Find("schema"))) {
      ADD_FAILURE() << route << " " << fault;
    }
    return got;
  }

  // Gives a number member as text for use in a path. The cast matters: std::to_string on the
  // double 12 would give "12.000000". For a value that is not an object, as after a failed Call,
  // or that lacks the member, the result is "0", so the round can go on.
  std::string Id(const json::Value& v, const char* key = "id") {
    const json::Value* x = v.IsObject() ? v.Find(key) : nullptr;
    return x ? std::to_string(static_cast<uint64_t>(x->AsNumber())) : "0";
  }

  // Empty when no mail server is set up, in which case the test is skipped.
  std::optional<MailServer> mail;
  // Declared before server and so destroyed after it: the process object is gone before its
  // working directory is.
  testsupport::TempDir dir;
  std::unique_ptr<Process> server;
  int port = 0;
  json::Value doc;
  // The full Cookie header line, or empty before registration. Call sends it but never updates it.
  std::string session;
  // Method and described path of each answer that had the expected status. Being a set, it counts
  // a route once however often it is called; the test ends by asking for at least 100.
  std::set<std::string> seen;
};

// Walks through one owner's use of the server in a single test, because the steps build on each
// other: ids, revisions and versions from earlier answers go into later requests. Refusals come
// after the records they refer to exist, removals after the refusals, and the logout last, as the
// calls before it send the session.
TEST_F(DescribedAnswers, EveryAnswerOfAnOwnersRoundMatchesItsDescribedRecord) {
  Call("GET", "/v1", "/v1", 200);
  // Asked before any account is made, when registration has to be open for the step below to work.
  EXPECT_TRUE(Call("GET", "/v1/auth/registration", "/v1/auth/registration", 200).Find("open")->AsBool());

  // The random part keeps this run's letters apart from those of other runs when the mail server
  // is asked for them by address.
  std::string address = "owner-" + platform::random::Hex(6) + "@example.com";
  // Sent without Call, which returns only the parsed body, while the session cookie is in the
  // headers of this answer.
  auto reg = httptest::Do(port, "POST", "/v1/auth/register", "Content-Type: application/json\r\n",
                          jsonOf({{"username", "ada"}, {"password", "correct horse battery"}, {"email", address}}));
  ASSERT_EQ(reg.Status, 200) << reg.Body;
  for (const auto& line : reg.Header.Values("Set-Cookie")) {
    // Keeps the pair before the first semicolon and drops the attributes: "jwt=abc; Path=/"
    // becomes the line "Cookie: jwt=abc". From here on each Call sends it.
    if (line.starts_with("jwt=")) session = "Cookie: " + line.substr(0, line.find(';')) + "\r\n";
  }
  auto got = mail->For(address);
  ASSERT_TRUE(got);
  std::string text = infrastructure::mailer::testsupport::MessageBody(got->message);
  size_t at = text.find("/register/validate?c=");
  ASSERT_NE(at, std::string::npos) << text;
  // The code is taken as the 36 characters that follow the link's prefix.
  std::string code = text.substr(at + std::string_view("/register/validate?c=").size(), 36);
  Call("POST", "/v1/auth/verify", "/v1/auth/verify", 200, jsonOf({{"code", code}}));
  json::Value me = Call("GET", "/v1/auth/me", "/v1/auth/me", 200);
  std::string myID = Id(me);

  // Sites and languages: the default site gets English, then French too.
  Call("GET", "/v1/language/setup", "/v1/language/setup", 200);
  Call("POST", "/v1/language/setup", "/v1/language/setup", 200, R"({"sites":[{"key":"default","lang":"en"}]})");
  Call("GET", "/v1/site", "/v1/site", 200);
  // The revision read here goes back with the PUT below.
  json::Value langs = Call("GET", "/v1/site/default/languages", "/v1/site/{key}/languages", 200);
  // Stops the test here, since a failed Call gives a null value and the next request reads a
  // member from it.
  ASSERT_TRUE(langs.IsObject());
  // French is enabled here because the article gets a French translation further down.
  Call("PUT", "/v1/site/default/languages", "/v1/site/{key}/languages", 200,
       jsonOf({{"revision", langs.Find("revision")->AsString()},
               {"default", "en"},
               {"languages", json::Array{json::Object{{"lang", "en"}, {"enabled", true}},
                                         json::Object{{"lang", "fr"}, {"enabled", true}}}}}));
  json::Value blog = Call("POST", "/v1/site", "/v1/site", 201,
                          jsonOf({{"name", "Blog"}, {"key", "blog"}, {"base_url", "https://blog.example.com"}}));
  Call("PATCH", "/v1/site/" + Id(blog), "/v1/site/{id}", 200, jsonOf({{"site_name", "The Blog"}}));

  // Articles in every answer form, a translation and the story list.
  json::Value article = Call("POST", "/v1/article?format=json", "/v1/article", 201,
                             jsonOf({{"title", "Described"}, {"body", "<p>A <b>body</b>.</p>"}, {"lang", "en"}}));
  std::string a = "/v1/article/" + Id(article);
  Call("GET", a, "/v1/article/{id}", 200);
  Call("PATCH", a + "?format=html", "/v1/article/{id}", 200,
       jsonOf({{"excerpt", "Short."}, {"cover_image_id", nullptr}}));
  Call("PATCH", a + "/publish", "/v1/article/{id}/publish", 200);
  json::Value french = Call("POST", a + "/translations", "/v1/article/{id}/translations", 201,
                            jsonOf({{"lang", "fr"}, {"title", "Décrit"}, {"copy", true}}));
  // The three list requests share one described route and count once, but each answer is checked,
  // and together they cover different forms of the list.
  Call("GET", "/v1/article?size=5", "/v1/article", 200);
  Call("GET", "/v1/article?group=story", "/v1/article", 200);
  Call("GET", "/v1/article?group=story&tab=missing", "/v1/article", 200);
  Call("PATCH", a + "/unpublish", "/v1/article/{id}/unpublish", 200);
  json::Value versions = Call("GET", a + "/versions", "/v1/article/{id}/versions", 200);
  // The item route takes the version's "number", not an id. With an empty list there is none to
  // ask for and the request is left out.
  if (versions.IsObject() && !versions.Find("items")->AsArray().empty()) {
    Call("GET", a + "/versions/" + Id(versions.Find("items")->AsArray()[0], "number"),
         "/v1/article/{id}/versions/{number}", 200);
  }
  Call("GET", a + "/history", "/v1/article/{id}/history", 200);

  // Authors, roles and people.
  json::Value author = Call("POST", "/v1/author/me", "/v1/author/me", 201, jsonOf({{"name", "Ada"}}));
  Call("PATCH", "/v1/author/" + Id(author), "/v1/author/{id}", 200, jsonOf({{"bio", "Writes about engines."}}));
  // The answer's cookie is not picked up; the round goes on with the session from registration.
  Call("POST", "/v1/auth/login", "/v1/auth/login", 200,
       jsonOf({{"identifier", address}, {"password", "correct horse battery"}}));
  Call("POST", "/v1/auth/password-reset", "/v1/auth/password-reset", 200, jsonOf({{"email", address}}));
  json::Value byline = Call("POST", "/v1/author", "/v1/author", 201,
                            jsonOf({{"name", "Grace Example"}, {"website", "https://grace.example.com"}}));
  Call("GET", "/v1/author", "/v1/author", 200);
  Call("GET", "/v1/auth/me", "/v1/auth/me", 200);
  Call("GET", "/v1/permission", "/v1/permission", 200);
  // Read before the Reviewer role is made, so the list holds only roles the server came with. The
  // loops below rely on that when they choose one.
  json::Value roles = Call("GET", "/v1/role", "/v1/role", 200);
  json::Value role = Call(
      "POST", "/v1/role", "/v1/role", 201,
      jsonOf({{"name", "Reviewer"}, {"grants", json::Array{json::Object{{"key", "content.read"}, {"scope", "all"}}}}}));
  Call("GET", "/v1/role/" + Id(role), "/v1/role/{id}", 200);
  // Sends back the version from the answer that created the role, which no other request has
  // changed since.
  Call("PUT", "/v1/role/" + Id(role), "/v1/role/{id}", 200,
       jsonOf({{"name", "Readers"}, {"grants", json::Array{}}, {"version", role.Find("version")->AsNumber()}}));
  json::Value invite = Call("POST", "/v1/user/invite", "/v1/user/invite", 201,
                            jsonOf({{"email", "editor-" + platform::random::Hex(6) + "@example.com"},
                                    {"role_id", role.Find("id")->AsNumber()}}));
  Call("POST", "/v1/user/invite/" + Id(invite) + "/renew", "/v1/user/invite/{id}/renew", 200);
  // A second invite, accepted: a member to give another role and remove.
  double open = 0;
  // Picks a role that is not locked, the last such one in the list, as the role for the guest
  // later on. It stays 0 if there is none.
  for (const auto& r : roles.IsArray() ? roles.AsArray() : json::Array{}) {
    if (!r.Find("locked")->AsBool()) open = r.Find("id")->AsNumber();
  }
  std::string guest = "guest-" + platform::random::Hex(6) + "@example.com";
  Call("POST", "/v1/user/invite", "/v1/user/invite", 201,
       jsonOf({{"email", guest}, {"role_id", role.Find("id")->AsNumber()}}));
  auto letter = mail->For(guest);
  ASSERT_TRUE(letter);
  std::string invited = infrastructure::mailer::testsupport::MessageBody(letter->message);
  size_t link = invited.find("/invite/accept?c=");
  ASSERT_NE(link, std::string::npos) << invited;
  std::string inviteCode;
  // This code is read up to the first character that is not a letter, digit, hyphen or underscore,
  // so "Ab3-x_9" followed by a line break gives "Ab3-x_9". The cast is needed because std::isalnum
  // is undefined for negative values, which a plain char can hold for bytes above 127.
  for (size_t i = link + std::string_view("/invite/accept?c=").size();
       i < invited.size() &&
       (std::isalnum(static_cast<unsigned char>(invited[i])) || invited[i] == '-' || invited[i] == '_');
       ++i) {
    inviteCode += invited[i];
  }
  Call("GET", "/v1/auth/invite?c=" + inviteCode, "/v1/auth/invite", 200);
  Call("POST", "/v1/auth/invite/accept", "/v1/auth/invite/accept", 200,
       jsonOf({{"code", inviteCode}, {"username", "guest"}, {"password", "another long password"}}));
  json::Value people = Call("GET", "/v1/user", "/v1/user", 200);
  std::string guestID;
  for (const auto& p : people.IsArray() ? people.AsArray() : json::Array{}) {
    // The kind is tested first, so the username is read only from entries of kind "user".
    if (p.Find("kind")->AsString() == "user" && p.Find("username")->AsString() == "guest") guestID = Id(p);
  }
  Call("PUT", "/v1/user/" + guestID + "/role", "/v1/user/{id}/role", 200, jsonOf({{"role_id", open}}));
  Call("GET", "/v1/user/lookup?ids=" + myID, "/v1/user/lookup", 200);
  Call("PATCH", "/v1/user/me", "/v1/user/me", 200, jsonOf({{"display_name", "Ada L."}}));
  // Moves whatever still hangs on the role over to the open one, ahead of its removal near the
  // end.
  Call("POST", "/v1/role/" + Id(role) + "/reassign", "/v1/role/{id}/reassign", 200, jsonOf({{"target_role_id", open}}));
  // One reset is enough for the description, so the loop stops at the first role that is built in
  // and not locked. The version comes from the list read earlier.
  for (const auto& r : roles.IsArray() ? roles.AsArray() : json::Array{}) {
    if (r.Find("built_in")->AsBool() && !r.Find("locked")->AsBool()) {
      Call("POST", "/v1/role/" + Id(r) + "/reset", "/v1/role/{id}/reset", 200,
           jsonOf({{"version", r.Find("version")->AsNumber()}}));
      break;
    }
  }
  Call("GET", "/v1/auth/passkeys", "/v1/auth/passkeys", 200);
  Call("POST", "/v1/auth/passkeys/register/begin", "/v1/auth/passkeys/register/begin", 200,
       jsonOf({{"current_password", "correct horse battery"}}));
  Call("POST", "/v1/auth/passkey/login/begin", "/v1/auth/passkey/login/begin", 200);
  json::Value key = Call("POST", "/v1/api-key", "/v1/api-key", 201, jsonOf({{"name", "described"}}));
  Call("GET", "/v1/api-key", "/v1/api-key", 200);

  // Content types and their entries, a single type among them.
  Call("POST", "/v1/content-type", "/v1/content-type", 201,
       jsonOf({{"key", "recipe"},
               {"name", "Recipe"},
               {"fields", json::Array{json::Object{{"key", "title"}, {"label", "Title"}, {"type", "text"}}}}}));
  // A single type has its one entry under "/single" and not under "/entry", so it is needed to
  // reach those routes.
  Call("POST", "/v1/content-type", "/v1/content-type", 201,
       jsonOf({{"key", "footer"},
               {"name", "Footer"},
               {"single", true},
               {"fields", json::Array{json::Object{{"key", "note"}, {"label", "Note"}, {"type", "text"}}}}}));
  Call("GET", "/v1/content-type", "/v1/content-type", 200);
  Call("GET", "/v1/content-type/recipe", "/v1/content-type/{key}", 200);
  // The title field is sent again beside the new one, as the entry made next fills it.
  Call("PUT", "/v1/content-type/recipe", "/v1/content-type/{key}", 200,
       jsonOf({{"name", "Recipes"},
               {"fields", json::Array{json::Object{{"key", "title"}, {"label", "Title"}, {"type", "text"}},
                                      json::Object{{"key", "serves"}, {"label", "Serves"}, {"type", "number"}}}}}));
  json::Value entry = Call("POST", "/v1/content-type/recipe/entry", "/v1/content-type/{key}/entry", 201,
                           jsonOf({{"data", json::Object{{"title", "Pancakes"}}}}));
  Call("GET", "/v1/content-type/recipe/entry/" + Id(entry), "/v1/content-type/{key}/entry/{id}", 200);
  Call("PUT", "/v1/content-type/recipe/entry/" + Id(entry), "/v1/content-type/{key}/entry/{id}", 200,
       jsonOf({{"data", json::Object{{"title", "Crêpes"}}}}));
  Call("GET", "/v1/content-type/recipe/entry", "/v1/content-type/{key}/entry", 200);
  std::string e = "/v1/content-type/recipe/entry/" + Id(entry);
  json::Value entryVersions = Call("GET", e + "/versions", "/v1/content-type/{key}/entry/{id}/versions", 200);
  // Takes the last item of the list, reads that version and then restores it. Both requests are
  // left out when the list is empty.
  if (entryVersions.IsObject() && !entryVersions.Find("items")->AsArray().empty()) {
    std::string first = Id(entryVersions.Find("items")->AsArray().back(), "number");
    Call("GET", e + "/versions/" + first, "/v1/content-type/{key}/entry/{id}/versions/{number}", 200);
    Call("POST", e + "/versions/" + first + "/restore", "/v1/content-type/{key}/entry/{id}/versions/{number}/restore",
         200);
  }
  Call("GET", e + "/history", "/v1/content-type/{key}/entry/{id}/history", 200);
  // The first write of the single entry creates it, hence 201 where the PUT on the recipe entry
  // expects 200.
  Call("PUT", "/v1/content-type/footer/single", "/v1/content-type/{key}/single", 201,
       jsonOf({{"data", json::Object{{"note", "Made here"}}}}));
  Call("GET", "/v1/content-type/footer/single", "/v1/content-type/{key}/single", 200);
  Call("GET", "/v1/builtin-type", "/v1/builtin-type", 200);

  // An image, its variants, the presets and their cache.
  std::string png =
      platform::fsutil::ReadFile(testsupport::SourceDir() + "/internal/infrastructure/imaging/testdata/photo.png");
  // A multipart body written by hand. Each part opens with two hyphens and the boundary named in
  // the content type, and the end marker has two more hyphens after it; the three places must
  // agree. The image's bytes go in unchanged, as a std::string can hold zeros.
  json::Value image =
      Call("POST", "/v1/media", "/v1/media", 201,
           "--kestrune-form\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" +
               png + "\r\n--kestrune-form--\r\n",
           "multipart/form-data; boundary=kestrune-form");
  std::string m = "/v1/media/" + Id(image);
  // Sets the image as the article's cover before its usage is asked for below.
  Call("PATCH", a, "/v1/article/{id}", 200, jsonOf({{"cover_image_id", image.Find("id")->AsNumber()}}));
  Call("GET", m, "/v1/media/{id}", 200);
  Call("PATCH", m, "/v1/media/{id}", 200, jsonOf({{"filename", "harbour"}}));
  Call("GET", m + "/usage", "/v1/media/{id}/usage", 200);
  Call("GET", "/v1/media?filter=all", "/v1/media", 200);
  Call("POST", "/v1/image-variants", "/v1/image-variants", 201,
       jsonOf({{"name", "card"}, {"width", 16}, {"height", 12}, {"fit", "cover"}}));
  Call("GET", "/v1/image-variants", "/v1/image-variants", 200);
  Call("POST", m + "/variants/card", "/v1/media/{id}/variants/{name}", 200);
  Call("POST", m + "/variants", "/v1/media/{id}/variants", 200);
  Call("GET", m + "/variants", "/v1/media/{id}/variants", 200);
  Call("GET", "/v1/image-variants/cache", "/v1/image-variants/cache", 200);
  Call("PATCH", "/v1/image-variants/card", "/v1/image-variants/{name}", 200, jsonOf({{"enabled", false}}));
  Call("PUT", "/v1/image-variants/card", "/v1/image-variants/{name}", 200, jsonOf({{"width", 20}, {"fit", "inside"}}));
  Call("POST", "/v1/image-variants/card/purge", "/v1/image-variants/{name}/purge", 200);
  Call("DELETE", m + "/variants/card", "/v1/media/{id}/variants/{name}", 200);
  Call("POST", "/v1/image-variants/cache/purge", "/v1/image-variants/cache/purge", 200, jsonOf({{"scope", "all"}}));

  // The log, the settings and the server itself.
  Call("GET", "/v1/webhook", "/v1/webhook", 200);
  Call("GET", "/v1/activity?size=100", "/v1/activity", 200);
  Call("GET", "/v1/activity/summary", "/v1/activity/summary", 200);
  Call("GET", "/v1/activity/export", "/v1/activity/export", 200);
  Call("GET", "/v1/user/me/export", "/v1/user/me/export", 200);
  Call("GET", "/v1/settings", "/v1/settings", 200);
  Call("PATCH", "/v1/settings", "/v1/settings", 200, jsonOf({{"activity_retention_days", 90}}));
  Call("GET", "/v1/settings/history", "/v1/settings/history", 200);
  Call("PATCH", "/v1/settings/history", "/v1/settings/history", 200, jsonOf({{"retention_days", 30}}));
  // The body is an empty object rather than an empty string, so that Call sends a JSON content
  // type with it.
  Call("POST", "/v1/settings/history/purge", "/v1/settings/history/purge", 200, "{}");
  Call("GET", "/v1/system/update", "/v1/system/update", 200);

  // Moving the story to the blog needs its languages there first.
  json::Value blogLangs = Call("GET", "/v1/site/blog/languages", "/v1/site/{key}/languages", 200);
  // Setting up the languages can change the revision, so they are read again before it is sent
  // back in the PUT.
  if (blogLangs.IsObject() && blogLangs.Find("needs_setup")->AsBool()) {
    Call("POST", "/v1/language/setup", "/v1/language/setup", 200, R"({"sites":[{"key":"blog","lang":"en"}]})");
    blogLangs = Call("GET", "/v1/site/blog/languages", "/v1/site/{key}/languages", 200);
  }
  // Both languages are enabled because the story to be moved has an English article and a French
  // one.
  Call("PUT", "/v1/site/blog/languages", "/v1/site/{key}/languages", 200,
       jsonOf({{"revision", blogLangs.Find("revision")->AsString()},
               {"default", "en"},
               {"languages", json::Array{json::Object{{"lang", "en"}, {"enabled", true}},
                                         json::Object{{"lang", "fr"}, {"enabled", true}}}}}));
  // The route works on the story, so the "story_id" member of the article is used and not its own
  // id.
  Call("POST", "/v1/story/" + Id(article, "story_id") + "/move", "/v1/story/{story_id}/move", 200,
       jsonOf({{"site", "blog"}}));
  Call("PATCH", "/v1/site/" + Id(blog) + "/default", "/v1/site/{id}/default", 200);

  // Webhooks, without a delivery: nothing subscribes to what follows.
  json::Value hook = Call("POST", "/v1/webhook", "/v1/webhook", 201,
                          jsonOf({{"name", "Rebuild"},
                                  {"url", "https://hooks.example.com/kestrune"},
                                  {"events", json::Array{json::Value("content_type.created")}}}));
  std::string h = "/v1/webhook/" + Id(hook);
  Call("GET", h, "/v1/webhook/{id}", 200);
  Call("PATCH", h, "/v1/webhook/{id}", 200, jsonOf({{"enabled", false}}));
  Call("POST", h + "/secret", "/v1/webhook/{id}/secret", 200);
  Call("GET", h + "/deliveries", "/v1/webhook/{id}/deliveries", 200);
  Call("DELETE", h, "/v1/webhook/{id}", 204);

  // Refusals carry one of the texts described for their route and status.
  struct Refusal {
    // target is the path requested and described the one it is looked up under. An empty body
    // means none is sent, and no content type either.
    std::string method, target, described;
    int status;
    std::string body;
  };
  // These lean on the state built above: the stale edit needs an article changed since revision 1,
  // and the two conflicts need the "blog" site and the "recipe" type to be there still. Some
  // routes, such as the one for a single built-in type, are reached only here.
  const std::vector<Refusal> refusals = {
      {"GET", "/v1/article/999", "/v1/article/{id}", 404, ""},
      {"GET", "/v1/article/abc", "/v1/article/{id}", 400, ""},
      {"GET", "/v1/article?format=xml", "/v1/article", 400, ""},
      {"PATCH", a, "/v1/article/{id}", 409, R"({"title":"Stale edit","if_revision":1})"},
      {"PATCH", a, "/v1/article/{id}", 400, R"({"slug":"Not A Slug"})"},
      {"POST", "/v1/article", "/v1/article", 400, R"({"title":"Hi"})"},
      {"POST", "/v1/site", "/v1/site", 409, R"({"name":"Blog","key":"blog","base_url":"https://blog.example.com"})"},
      {"GET", "/v1/site/nowhere/languages", "/v1/site/{key}/languages", 404, ""},
      {"GET", "/v1/role/999", "/v1/role/{id}", 404, ""},
      {"POST", "/v1/content-type", "/v1/content-type", 409,
       R"({"key":"recipe","name":"Again","fields":[{"key":"title","label":"Title","type":"text"}]})"},
      {"GET", "/v1/content-type/recipe/entry/999", "/v1/content-type/{key}/entry/{id}", 404, ""},
      {"GET", "/v1/content-type/nothing/entry", "/v1/content-type/{key}/entry", 404, ""},
      {"GET", "/v1/builtin-type/nothing", "/v1/builtin-type/{key}", 404, ""},
      {"GET", "/v1/media/999", "/v1/media/{id}", 404, ""},
      {"POST", "/v1/media/" + Id(image) + "/variants/none", "/v1/media/{id}/variants/{name}", 404, ""},
      {"GET", "/v1/webhook/999", "/v1/webhook/{id}", 404, ""},
      {"DELETE", "/v1/api-key/999", "/v1/api-key/{id}", 404, ""},
      {"DELETE", "/v1/user/invite/999", "/v1/user/invite/{id}", 404, ""},
      {"POST", "/v1/image-variants/cache/purge", "/v1/image-variants/cache/purge", 422, R"({"scope":"some"})"},
      {"POST", "/v1/auth/email/change", "/v1/auth/email/change", 403,
       R"({"new_email":"other@example.com","current_password":"wrong password"})"},
  };
  for (const auto& r : refusals) Call(r.method, r.target, r.described, r.status, r.body);

  // Removals answer without a body.
  Call("DELETE", "/v1/content-type/recipe/entry/" + Id(entry), "/v1/content-type/{key}/entry/{id}", 204);
  Call("DELETE", "/v1/image-variants/card", "/v1/image-variants/{name}", 204);
  // The pending invite names the Reviewer role, and it is withdrawn before that role is deleted.
  Call("DELETE", "/v1/user/invite/" + Id(invite), "/v1/user/invite/{id}", 204);
  Call("DELETE", "/v1/role/" + Id(role), "/v1/role/{id}", 204);
  Call("DELETE", "/v1/api-key/" + Id(key), "/v1/api-key/{id}", 204);
  // The cast turns the role id into whole-number text, "3" and not "3.000000". The role named is
  // the one the guest was given above.
  Call("DELETE", "/v1/user/" + guestID + "?expected_role_id=" + std::to_string(static_cast<uint32_t>(open)),
       "/v1/user/{id}", 204);
  Call("DELETE", "/v1/content-type/recipe", "/v1/content-type/{key}", 204);
  // The translation goes by itself first, then the story with what is left of it, so both routes
  // are used.
  Call("DELETE", "/v1/article/" + Id(french), "/v1/article/{id}", 204);
  Call("DELETE", "/v1/story/" + Id(article, "story_id"), "/v1/story/{story_id}", 204);
  Call("DELETE", "/v1/author/" + Id(author), "/v1/author/{id}", 204);
  Call("DELETE", "/v1/author/" + Id(byline), "/v1/author/{id}", 204);

  // An address change started, sent again and cancelled.
  Call("POST", "/v1/auth/email/change", "/v1/auth/email/change", 200,
       jsonOf({{"new_email", "moved-" + platform::random::Hex(6) + "@example.com"},
               {"current_password", "correct horse battery"}}));
  Call("POST", "/v1/auth/email/resend", "/v1/auth/email/resend", 200);
  Call("DELETE", "/v1/auth/email/change", "/v1/auth/email/change", 204);

  // The first site, emptied by the move and no longer the default, goes.
  json::Value sites = Call("GET", "/v1/site", "/v1/site", 200);
  // The test did not create this site and has no id for it, so it is found by its key.
  for (const auto& site : sites.IsArray() ? sites.AsArray() : json::Array{}) {
    if (site.Find("key")->AsString() == "default") Call("DELETE", "/v1/site/" + Id(site), "/v1/site/{id}", 204);
  }
  // Last of the requests, since it ends the session the others depend on.
  Call("POST", "/v1/auth/logout", "/v1/auth/logout", 200);

  // A round that skipped a whole family would check little.
  EXPECT_GE(seen.size(), 100u);
}

}  // namespace
}  // namespace kestrune
