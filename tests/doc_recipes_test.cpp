// The recipes of the embedded documentation, followed as written against a
// new server: every example address of every recipe page is requested in
// the page's order, with the method and body the page gives it, and must
// answer 2xx. The server is first given what the recipes say they need (an
// owner with a session, an API key, a second language, an author); what a
// recipe makes itself (the variant preset, the article) it must make
// through its own steps, so a recipe that skips a step fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/image/image.h"
#include "platform/image/testsupport/images.h"
#include "platform/json/json.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace json = platform::json;
namespace httptest = platform::http::testing;
using tests::testsupport::ContentServer;

const std::string kSource = KESTRUNE_SOURCE_DIR;
constexpr std::string_view kBase = "{{BASE_URL}}";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One example address as the page gives it, placeholders unfilled.
struct Example {
  std::string method = "GET";
  std::string address;  // after {{BASE_URL}}
  std::string body;     // JSON, or empty
  bool upload = false;  // a curl -F "file=@..." upload
};

bool isMethod(std::string_view word) {
  return word == "GET" || word == "POST" || word == "PUT" || word == "PATCH" || word == "DELETE";
}

// The examples of a page in order: inline code spans and curl commands that
// hold the base-address placeholder. Links to other pages are not examples.
std::vector<Example> examplesOf(std::string text) {
  // A curl command continued over lines is one command.
  for (size_t at; (at = text.find("\\\n")) != std::string::npos;) text.replace(at, 2, " ");
  std::vector<Example> out;
  for (size_t at = text.find(kBase); at != std::string::npos; at = text.find(kBase, at + 1)) {
    Example ex;
    size_t start = at + kBase.size();
    size_t end = text.find_first_of("` \")\n", start);
    ex.address = text.substr(start, end - start);
    if (ex.address.starts_with("/llms")) continue;
    size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    const std::string before = text.substr(lineStart, at - lineStart);
    const size_t lineEnd = text.find('\n', at);
    const std::string after = text.substr(end, lineEnd - end);
    if (before.starts_with("curl ")) {
      if (size_t x = before.find("-X "); x != std::string::npos)
        ex.method = before.substr(x + 3, before.find(' ', x + 3) - x - 3);
      if (size_t d = after.find("-d '"); d != std::string::npos)
        ex.body = after.substr(d + 4, after.find('\'', d + 4) - d - 4);
      ex.upload = after.find("-F \"file=@") != std::string::npos;
    } else {
      // `METHOD {{BASE_URL}}/path` with `{...}`
      size_t tick = before.rfind('`');
      std::string code = tick == std::string::npos ? "" : before.substr(tick + 1);
      if (!code.empty() && code.back() == ' ') code.pop_back();
      if (isMethod(code)) ex.method = code;
      if (after.starts_with("` with `{")) ex.body = after.substr(8, after.find('`', 8) - 8);
    }
    out.push_back(std::move(ex));
  }
  return out;
}

// The address's path with every parameter, in braces or a shell variable,
// as "{}": the form in which it is compared to the description's routes.
std::string routeShape(std::string_view address) {
  std::string path(address.substr(0, address.find('?')));
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '{' || path[i] == '$') {
      out += "{}";
      while (i < path.size() && path[i] != '/') ++i;
      continue;
    }
    out += path[i++];
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The routes of the OpenAPI description by shape, with whether they need a
// session ("session"), a key or a session ("key"), or nothing ("none").
std::map<std::string, std::string> credentialsByRoute() {
  std::map<std::string, std::string> out;
  json::Value doc = json::Parse(readFile(kSource + "/generated/openapi.json"));
  for (const auto& [path, ops] : doc.Find("paths")->AsObject()) {
    for (const auto& [method, op] : ops.AsObject()) {
      std::string need = "key";
      if (const json::Value* s = op.Find("x-session-only"); s && s->AsBool()) need = "session";
      if (const json::Value* sec = op.Find("security"); sec && sec->IsArray() && sec->AsArray().size() == 1 &&
                                                        sec->AsArray()[0].IsObject() &&
                                                        sec->AsArray()[0].AsObject().empty()) {
        need = "none";
      }
      std::string upper;
      for (char c : method) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out[upper + " " + routeShape(path)] = need;
    }
  }
  return out;
}

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  }
  return text;
}

std::string form(const std::string& content) {
  return "--recipe-form\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n" +
         content + "\r\n--recipe-form--\r\n";
}

class Recipes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listening()) << server.log();
    owner = server.User("owner", "Owner");
    auto key = server.Do("POST", "/v1/api-key", owner, R"({"name":"recipes"})");
    ASSERT_EQ(key.Status, 201) << key.Body;
    apiKey = json::Parse(key.Body).Find("key")->AsString();
    // The article recipe needs a site with two languages and an author; a
    // new server's site has no language before the first set-up.
    auto setup = server.Do("POST", "/v1/language/setup", owner, R"({"sites":[{"key":"default","lang":"en"}]})");
    ASSERT_EQ(setup.Status, 200) << setup.Body;
    auto langs = server.Do("GET", "/v1/site/default/languages", owner);
    ASSERT_EQ(langs.Status, 200) << langs.Body;
    const std::string revision = json::Parse(langs.Body).Find("revision")->AsString();
    auto put =
        server.Do("PUT", "/v1/site/default/languages", owner,
                  R"({"revision":")" + revision +
                      R"(","default":"en","languages":[{"lang":"en","enabled":true},{"lang":"fr","enabled":true}]})");
    ASSERT_EQ(put.Status, 200) << put.Body;
    auto author = server.Do("POST", "/v1/author", owner, R"({"name":"Ada"})");
    ASSERT_EQ(author.Status, 201) << author.Body;
    authorID = std::to_string(static_cast<int64_t>(json::Parse(author.Body).Find("id")->AsNumber()));
  }

  // Follows one page; the ids its answers hold fill its later addresses.
  void follow(const std::string& page) {
    SCOPED_TRACE(page);
    std::vector<Example> examples = examplesOf(readFile(kSource + "/tools/docgen/pages/" + page));
    ASSERT_FALSE(examples.empty());
    std::map<std::string, std::string> values = {
        {"{key}", "default"}, {"$SITE_KEY", "default"}, {"{author_id}", authorID}, {"$page", "1"}};
    std::set<std::string> done;
    for (const Example& ex : examples) {
      values["$ARTICLE_ID"] = values.count("{id}") ? values["{id}"] : "";
      const std::string target = fill(ex.address, values);
      ASSERT_EQ(target.find('{'), std::string::npos) << "no value for a placeholder of " << ex.address;
      // A command that repeats a step of the text is that step.
      if (!done.insert(ex.method + " " + target).second) continue;
      const std::string shape = ex.method + " " + routeShape(ex.address);
      const auto known = routes.find(shape);
      const std::string need = known == routes.end() ? "none" : known->second;
      std::string headers = need == "session" ? owner.session
                            : need == "key"   ? "Authorization: Bearer " + apiKey + "\r\n"
                                              : "";
      std::string body = fill(ex.body, values);
      if (ex.upload) {
        headers += "Content-Type: multipart/form-data; boundary=recipe-form\r\n";
        body = form(platform::image::EncodeJPEG(platform::image::testing::Solid(800, 600, 200, 120, 40), 90));
      } else if (!body.empty()) {
        headers += "Content-Type: application/json\r\n";
      }
      httptest::Response r = httptest::Do(server.port(), ex.method, target, headers, body);
      ASSERT_GE(r.Status, 200) << ex.method << " " << target << ": " << r.Body;
      ASSERT_LT(r.Status, 300) << ex.method << " " << target << ": " << r.Body;
      if (ex.method != "POST" || !r.Header.Get("Content-Type").starts_with("application/json")) continue;
      json::Value answer = json::Parse(r.Body);
      if (const json::Value* id = answer.Find("id"); id && id->IsNumber()) {
        values[ex.address.ends_with("/translations") ? "{translation_id}" : "{id}"] =
            std::to_string(static_cast<int64_t>(id->AsNumber()));
      }
      if (const json::Value* url = answer.Find("url"); url && url->IsString()) values["{url}"] = url->AsString();
    }
  }

  ContentServer server{platform::sql::Dialect::kSQLite};
  ContentServer::Person owner;
  std::string apiKey;
  std::string authorID;
  const std::map<std::string, std::string> routes = credentialsByRoute();
};

// The page of each recipe, followed word for word on a server of its own.
TEST_F(Recipes, Sites) { follow("recipe-sites.md"); }
TEST_F(Recipes, Articles) { follow("recipe-articles.md"); }
TEST_F(Recipes, Media) { follow("recipe-media.md"); }
TEST_F(Recipes, Pagination) { follow("recipe-pagination.md"); }

// The reader of examples finds what the pages hold, so a page whose examples
// it could not see would not pass by accident.
TEST(RecipeExamples, AreReadWithTheirMethodsAndBodies) {
  auto examples = examplesOf(
      "1. Make it: `POST {{BASE_URL}}/v1/image-variants` with `{\"name\":\"card\"}`. See [x]({{BASE_URL}}/llms/a.md).\n"
      "```sh\ncurl -X PATCH \"{{BASE_URL}}/v1/article/$ARTICLE_ID/publish\" -H \"A: b\"\n"
      "curl -X POST \"{{BASE_URL}}/v1/media\" \\\n  -F \"file=@photo.jpg\"\n```\n"
      "3. Ask for `{{BASE_URL}}{url}?v=card`.\n");
  ASSERT_EQ(examples.size(), 4u);
  EXPECT_EQ(examples[0].method + " " + examples[0].address + " " + examples[0].body,
            "POST /v1/image-variants {\"name\":\"card\"}");
  EXPECT_EQ(examples[1].method + " " + examples[1].address, "PATCH /v1/article/$ARTICLE_ID/publish");
  EXPECT_TRUE(examples[2].upload);
  EXPECT_EQ(examples[3].method + " " + examples[3].address, "GET {url}?v=card");
  EXPECT_EQ(routeShape("/v1/article/$ARTICLE_ID/publish"), "/v1/article/{}/publish");
  EXPECT_EQ(routeShape("/v1/author?page=$page&size=25"), "/v1/author");
}

}  // namespace
}  // namespace kestrune
