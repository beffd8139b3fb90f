// The API description a running server serves is checked by real tools: an
// OpenAPI validator, then a typed client generated from it that must compile
// and, with an API key, create and read a content type and an article
// through the generated types.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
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
using testsupport::ProcessResult;

// The same timeout is given to every tool run and to the server, and the server has to stay up
// while the lint, the generation, the compile and the client run follow one another.
constexpr std::chrono::seconds kLimit{120};

// Request bodies are built as values and marshalled, so quotes or backslashes in a value are
// escaped rather than breaking the JSON.
std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

// Binary mode keeps the bytes exactly as given. The stream closes when the function returns, so
// the file is complete before the next tool opens it.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a program of the pinned npm tools (or node itself) to its end.
ProcessResult RunTool(const std::string& cwd, std::vector<std::string> args) {
  // The first argument names the program: env looks up a bare name such as "node" on the PATH and
  // runs a name with a slash in it as that path.
  ProcessOptions o;
  o.args = std::move(args);
  // Relative names in the arguments, such as openapi.json or out/client.js, resolve against this
  // directory, which is how one tool finds what the previous one wrote.
  o.cwd = cwd;
  o.timeout = kLimit;
  Process p("/usr/bin/env", o);
  return p.Wait();
}

// Uses the generated types only: a renamed member or a body schema that lost
// its fields fails the compile, not just the run.
constexpr std::string_view kClient = R"ts(
import type { paths, components } from "./api";

declare const process: { argv: string[]; exit(code: number): never };

type ContentType = components["schemas"]["ContentType"];
type CreateBody = paths["/v1/content-type"]["post"]["requestBody"]["content"]["application/json"];
type Created = paths["/v1/content-type"]["post"]["responses"]["201"]["content"]["application/json"];
type Read = paths["/v1/content-type/{key}"]["get"]["responses"]["200"]["content"]["application/json"];
type Article = components["schemas"]["Article"];
type ArticleBody = paths["/v1/article"]["post"]["requestBody"]["content"]["application/json"];
type ArticleCreated = paths["/v1/article"]["post"]["responses"]["201"]["content"]["application/json"];
type ArticleRead = paths["/v1/article/{id}"]["get"]["responses"]["200"]["content"]["application/json"];
type ArticlePage = paths["/v1/article"]["get"]["responses"]["200"]["content"]["application/json"];

async function main(): Promise<void> {
  const [base, key] = [process.argv[2], process.argv[3]];
  const headers = { Authorization: `Bearer ${key}`, "Content-Type": "application/json" };
  const body: CreateBody = {
    key: "recipe",
    name: "Recipe",
    fields: [{ key: "title", label: "Title", type: "text", required: true }],
  };
  const post = await fetch(`${base}/v1/content-type`, { method: "POST", headers, body: JSON.stringify(body) });
  if (post.status !== 201) throw new Error(`create answered ${post.status}: ${await post.text()}`);
  const created: Created = await post.json();
  const get = await fetch(`${base}/v1/content-type/${encodeURIComponent(created.key)}`, { headers });
  if (get.status !== 200) throw new Error(`read answered ${get.status}`);
  const read: Read = await get.json();
  const same: ContentType = read;

  const draft: ArticleBody = { title: "Typed hello", body: "<p>Written <b>through</b> the types.</p>", lang: "en" };
  const made = await fetch(`${base}/v1/article`, { method: "POST", headers, body: JSON.stringify(draft) });
  if (made.status !== 201) throw new Error(`article create answered ${made.status}: ${await made.text()}`);
  const article: ArticleCreated = await made.json();
  const opened = await fetch(`${base}/v1/article/${article.id}?format=html`, { headers });
  if (opened.status !== 200) throw new Error(`article read answered ${opened.status}`);
  const back: ArticleRead = await opened.json();
  const version: Article = back;
  const listed = await fetch(`${base}/v1/article?status=draft&size=5`, { headers });
  if (listed.status !== 200) throw new Error(`article list answered ${listed.status}`);
  const page: ArticlePage = await listed.json();
  console.log(
    JSON.stringify({
      id: created.id,
      name: same.name,
      fields: same.fields.map((f) => f.key),
      article: {
        same_id: version.id === article.id,
        title: version.title,
        body: version.body,
        format: version.body_format,
        lang: version.lang,
        online: version.is_online,
        revision: version.revision,
        authors: version.authors.length,
        drafts: page.counts.draft,
        listed: page.items.map((i) => i.id),
      },
    }),
  );
}

main().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
)ts";

TEST(APIDocsClient, TheServedDescriptionValidatesAndItsGeneratedClientWorksWithAnAPIKey) {
  // The account is verified with a code that is read from the mail, so without a mail server the
  // test cannot get as far as an API key and is skipped.
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  // The tools run with the temporary directory as their working directory, where a path relative
  // to the source tree would no longer resolve. The closing slash lets a tool's name be appended
  // directly.
  const std::string tools =
      std::filesystem::absolute(testsupport::SourceDir() + "/tools/apidocs/node_modules/.bin/").string();

  // Declared before the server, so it is destroyed after it: the directory outlives the process
  // object that works in it.
  testsupport::TempDir dir;
  ProcessOptions o;
  // The client is given the server's address and signs in with a key, so
  // the public URL need not name the port the server binds.
  auto env = tests::testsupport::ServerEnv(*mail, 0, dir);
  env["PUBLIC_URL"] = "http://localhost:8080";
  o.env = env;
  o.cwd = dir.path();
  o.timeout = kLimit;
  Process server(KESTRUNE_BINARY, o);
  // The settings ask for port 0, which lets the system pick a free one, so the real number is
  // known only once the server is listening. A result of 0 means there is none to talk to.
  int port = testsupport::ListeningPort(server);
  ASSERT_NE(port, 0) << server.Stderr();

  // An owner signed in with a session, and a key made through it.
  std::string address = "owner-" + platform::random::Hex(6) + "@example.com";
  // The random part of the address keeps this run's message apart from others on the same mail
  // server, as the lookup below goes by recipient.
  auto reg = httptest::Do(port, "POST", "/v1/auth/register", "Content-Type: application/json\r\n",
                          jsonOf({{"username", "ada"}, {"password", "correct horse battery"}, {"email", address}}));
  ASSERT_EQ(reg.Status, 200) << reg.Body;
  std::string session;
  for (const auto& line : reg.Header.Values("Set-Cookie")) {
    // Only the name and value go back to the server, without the cookie's attributes: "jwt=abc;
    // Path=/" becomes "Cookie: jwt=abc" and a line end, so further header lines can be appended.
    // With no such cookie the session stays empty.
    if (line.starts_with("jwt=")) session = "Cookie: " + line.substr(0, line.find(';')) + "\r\n";
  }
  auto got = mail->For(address);
  ASSERT_TRUE(got);
  std::string body = infrastructure::mailer::testsupport::MessageBody(got->message);
  // The position must be checked before it is used: npos plus the 21 characters of the link text
  // would wrap round to 20 and cut a code out of unrelated text.
  size_t at = body.find("/register/validate?c=");
  ASSERT_NE(at, std::string::npos) << body;
  std::string code = body.substr(at + std::string_view("/register/validate?c=").size(), 36);
  ASSERT_EQ(httptest::Do(port, "POST", "/v1/auth/verify", session + "Content-Type: application/json\r\n",
                         jsonOf({{"code", code}}))
                .Status,
            200);
  // A fresh server's default site has no language yet; articles need one.
  auto setup = httptest::Do(port, "POST", "/v1/language/setup", session + "Content-Type: application/json\r\n",
                            R"({"sites":[{"key":"default","lang":"en"}]})");
  ASSERT_EQ(setup.Status, 200) << setup.Body;
  auto made = httptest::Do(port, "POST", "/v1/api-key/", session + "Content-Type: application/json\r\n",
                           jsonOf({{"name", "client"}}));
  ASSERT_EQ(made.Status, 201) << made.Body;
  // From here on the key is the client's only credential: it sends it as a bearer token and never
  // sees the session cookie.
  std::string key = json::Parse(made.Body).Find("key")->AsString();

  // Fetched without a session or key, so the description has to be public.
  auto described = httptest::Do(port, "GET", "/openapi.json");
  ASSERT_EQ(described.Status, 200);
  WriteText(dir.File("openapi.json"), described.Body);

  // A lint failure is only recorded, so the generation and the compile still run and show whether
  // the description is usable.
  auto lint = RunTool(dir.path(), {tools + "redocly", "lint", "--format", "stylish", "openapi.json"});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;

  // The output name has to stay api.ts, because the client imports its types from "./api".
  auto types = RunTool(dir.path(), {tools + "openapi-typescript", "openapi.json", "-o", "api.ts"});
  ASSERT_EQ(types.status, 0) << types.out << types.err;
  WriteText(dir.File("client.ts"), kClient);
  // The DOM library supplies the types of fetch and console, while the client declares process
  // itself. The import is types only and disappears from the output, so node needs nothing but
  // out/client.js.
  auto compiled = RunTool(dir.path(), {tools + "tsc", "--strict", "--target", "ES2022", "--module", "commonjs", "--lib",
                                       "ES2022,DOM", "--outDir", "out", "client.ts"});
  ASSERT_EQ(compiled.status, 0) << compiled.out << compiled.err;

  // Node puts itself and the script in the first two places of argv, so the address and the key
  // arrive as argv[2] and argv[3], where the client reads them. An error in the client goes to
  // stderr and exits with 1.
  auto ran = RunTool(dir.path(), {"node", "out/client.js", "http://localhost:" + std::to_string(port), key});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // The whole of stdout is parsed, so the client must print its one JSON object and nothing else
  // there.
  auto result = json::Parse(ran.out);
  EXPECT_EQ(result.Find("name")->AsString(), "Recipe");
  EXPECT_EQ(result.Find("fields")->AsArray().size(), 1u);
  EXPECT_GT(result.Find("id")->AsNumber(), 0);
  // The article went in and came back through the generated types: a
  // draft in the default language, its HTML body as stored, listed once.
  const json::Value& article = *result.Find("article");
  EXPECT_TRUE(article.Find("same_id")->AsBool());
  EXPECT_EQ(article.Find("title")->AsString(), "Typed hello");
  EXPECT_EQ(article.Find("body")->AsString(), "<p>Written <b>through</b> the types.</p>");
  EXPECT_EQ(article.Find("format")->AsString(), "html");
  EXPECT_EQ(article.Find("lang")->AsString(), "en");
  EXPECT_FALSE(article.Find("online")->AsBool());
  EXPECT_EQ(article.Find("revision")->AsNumber(), 1);
  // The client reports the length of the author list here, not the list itself.
  EXPECT_EQ(article.Find("authors")->AsNumber(), 0);
  // The count is exactly 1 because the server started fresh and this draft is the only article
  // made on it.
  EXPECT_EQ(article.Find("drafts")->AsNumber(), 1);
  EXPECT_EQ(article.Find("listed")->AsArray().size(), 1u);

  // The server has to end by itself with status 0 on SIGTERM, so an unclean shutdown also fails
  // the test.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().status, 0);
}

}  // namespace
}  // namespace kestrune
