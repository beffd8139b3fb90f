// Passkeys with a real browser: headless Chromium, driven over WebDriver by
// chromedriver, with its virtual authenticator (user verification on), on a
// page the server itself serves at http://localhost:<port>. From the page,
// through the API only, the verified owner signs in with the password,
// registers a passkey, signs out, signs in with the passkey, renames it and
// deletes it. The account is made first over plain HTTP, verified with the
// code from the test mail server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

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
using testsupport::FreePort;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

constexpr std::chrono::seconds kLimit{120};
// Both programs are expected at these fixed paths; the test is skipped when either is missing.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromeDriver = "/usr/bin/chromedriver";

std::string jsonOf(json::Object o) { return json::Marshal(json::Value(std::move(o))); }

// Picks out the few variables chromedriver is given from the test's own environment; one that is
// not set is left out and not passed as empty.
Env childEnv() {
  Env env;
  for (const char* k : {"ASAN_OPTIONS", "PATH", "HOME"}) {
    if (const char* v = std::getenv(k)) env.emplace(k, v);
  }
  return env;
}

// The server on SQLite, mail to the test mail server.
struct Server {
  // Declared before proc, so the directory is removed only after the process object is gone.
  testsupport::TempDir dir;
  // Chosen before the start because the environment built in the constructor already needs it.
  int port = FreePort();
  std::unique_ptr<Process> proc;

  // Only starts the process. The caller has to wait for the "listening on" line before the first
  // Do().
  explicit Server(const MailServer& mail) {
    Env env = tests::testsupport::ServerEnv(mail, port, dir);
    ProcessOptions o;
    o.env = env;
    o.cwd = dir.path();
    o.timeout = kLimit;
    proc = std::make_unique<Process>(KESTRUNE_BINARY, o);
  }

  httptest::Response Do(std::string_view method, std::string_view target, std::string headers = {},
                        std::string_view body = {}) {
    // Appends to the caller's headers, which must therefore be empty or end in CRLF. A request
    // without a body gets no Content-Type.
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(port, method, target, headers, body);
  }
};

// A WebDriver session on chromedriver; chromedriver picks its own port.
class Browser {
 public:
  // Starts chromedriver, learns its port from its output, then opens a session in it. Every step
  // depends on the one before, and a failure throws, so a constructed Browser has a session ready
  // to use.
  Browser() {
    ProcessOptions o;
    o.args = {"--port=0"};
    o.env = childEnv();
    o.timeout = kLimit;
    driver_ = std::make_unique<Process>(kChromeDriver, o);
    const std::string mark = "started successfully on port ";
    std::optional<std::string> line = driver_->WaitForStdoutLine(mark);
    if (!line) throw std::runtime_error("chromedriver did not start: " + driver_->Stdout() + driver_->Stderr());
    // Reads the digits right after the mark: "started successfully on port 4567." gives 4567, as
    // atoi stops at the full stop. It gives 0 when no digit follows, which the next line turns
    // into an error.
    port_ = std::atoi(line->c_str() + line->find(mark) + mark.size());
    if (port_ <= 0) throw std::runtime_error("no chromedriver port in: " + *line);

    // The profile lives in a temporary directory of its own, so no cookies or settings carry over
    // from an earlier run.
    json::Array args = {"--headless",
                        "--disable-gpu",
                        "--no-first-run",
                        "--disable-background-networking",
                        "--disable-component-update",
                        "--disable-sync",
                        "--user-data-dir=" + profile_.path()};
    // The sandbox cannot start for root; anyone else keeps it.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    json::Value caps = json::Object{
        {"capabilities",
         json::Object{{"alwaysMatch",
                       json::Object{{"browserName", "chrome"},
                                    {"goog:chromeOptions", json::Object{{"binary", kChromium}, {"args", args}}}}}}}};
    json::Value created = Call("POST", "/session", caps);
    // Path() is of use only from here on, since it builds every session URL from this id.
    session_ = created.Find("sessionId")->AsString();
    // Both limits are in milliseconds: one minute, half of what the processes are given, so a
    // hanging script is reported as an error before the process runs out of time.
    Call("POST", Path("/timeouts"), json::Object{{"script", 60000}, {"pageLoad", 60000}});
  }

  ~Browser() {
    // The session is closed first, while chromedriver still runs, so that it can shut Chromium
    // down. Errors are swallowed because a destructor must not throw.
    if (!session_.empty()) {
      try {
        Call("DELETE", Path(""), std::nullopt);
      } catch (...) {
      }
    }
    driver_->Signal(SIGTERM);
    driver_->Wait();
  }

  // The "value" of a WebDriver answer; throws on an error answer.
  json::Value Call(std::string_view method, const std::string& path, const std::optional<json::Value>& body) {
    // With nullopt the request has neither body nor Content-Type, as for the DELETE that ends the
    // session.
    std::string payload = body ? json::Marshal(*body) : "";
    std::string headers = body ? "Content-Type: application/json\r\n" : "";
    httptest::Response resp = httptest::Do(port_, method, path, headers, payload);
    if (resp.Status != 200) throw std::runtime_error(std::string(method) + " " + path + ": " + resp.Body);
    json::Value doc = json::Parse(resp.Body);
    const json::Value* v = doc.Find("value");
    // Returns a copy, because doc ends with this function; an answer without "value" becomes a
    // JSON null.
    return v ? *v : json::Value();
  }

  // An empty rest gives the address of the session itself.
  std::string Path(std::string_view rest) const { return "/session/" + session_ + std::string(rest); }

  // Runs an async script (its last argument is the callback) and gives what
  // it passed to the callback.
  json::Value Run(const std::string& script, json::Array args = {}) {
    // The answer arrives only when the script calls its callback or the script timeout passes, so
    // a whole sequence of fetches counts as one call.
    return Call("POST", Path("/execute/async"), json::Object{{"script", script}, {"args", std::move(args)}});
  }

 private:
  testsupport::TempDir profile_;
  std::unique_ptr<Process> driver_;
  int port_ = 0;
  std::string session_;
};

// In the page: fetch through the API with the browser's own cookies, then
// the steps of the flow. Every step answers {status, body, code}.
constexpr std::string_view kPageHelpers = R"JS(
window.kt = {
  async api(method, path, body) {
    const init = {method, credentials: 'same-origin', headers: {}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const r = await fetch(path, init);
    return {status: r.status, body: await r.text(), code: r.headers.get('X-Error-Code')};
  },
  async register(password, name) {
    const begun = await kt.api('POST', '/v1/auth/passkeys/register/begin', {current_password: password});
    if (begun.status !== 200) return begun;
    const b = JSON.parse(begun.body);
    const options = PublicKeyCredential.parseCreationOptionsFromJSON(b.options.publicKey);
    const cred = await navigator.credentials.create({publicKey: options});
    return kt.api('POST', '/v1/auth/passkeys/register/finish',
                  {challenge_id: b.challenge_id, name, credential: cred.toJSON()});
  },
  async signIn() {
    const begun = await kt.api('POST', '/v1/auth/passkey/login/begin');
    if (begun.status !== 200) return begun;
    const b = JSON.parse(begun.body);
    const options = PublicKeyCredential.parseRequestOptionsFromJSON(b.options.publicKey);
    const cred = await navigator.credentials.get({publicKey: options});
    return kt.api('POST', '/v1/auth/passkey/login/finish', {challenge_id: b.challenge_id, credential: cred.toJSON()});
  },
};
)JS";

// Wraps a body of statements that may await and returns a value.
std::string asyncScript(std::string_view body) {
  // The driver appends the callback as the last argument. The body runs in an arrow function,
  // which has no "arguments" of its own, so arguments[0] inside it is still the first value passed
  // in. A rejected promise is also reported through done, with status -1 and the error as text.
  return "const done = arguments[arguments.length - 1];\n(async () => {\n" + std::string(body) +
         "\n})().then(done, (e) => done({status: -1, body: String(e), code: null}));";
}

// The result of one script: an HTTP status with its body, or -1 with the text of an error thrown
// in the page.
struct Step {
  int status = 0;
  std::string body;
  std::string code;
};

Step step(const json::Value& v) {
  Step s;
  s.status = static_cast<int>(v.Find("status")->AsNumber());
  s.body = v.Find("body")->AsString();
  const json::Value* code = v.Find("code");
  // The page sends null when the answer had no X-Error-Code header; code then stays empty.
  if (code && code->IsString()) s.code = code->AsString();
  return s;
}

// The steps build on each other: every one relies on the account, the cookies and the passkey left
// by those before it, so their order matters.
TEST(PasskeyBrowser, RegisterSignOutSignInRenameDelete) {
  auto mail = MailServer::FromEnv();
  if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  if (!std::filesystem::exists(kChromium) || !std::filesystem::exists(kChromeDriver)) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/install-deps)";
  }
  Server s(*mail);
  // Nothing may be sent before this line appears, as the constructor does not wait for it.
  ASSERT_TRUE(s.proc->WaitForStderr("listening on")) << s.proc->Stderr();

  // The owner account, verified with the mailed code.
  std::string address = "passkeys-" + platform::random::Hex(6) + "@example.com";
  const std::string password = "correct horse battery";
  auto reg =
      s.Do("POST", "/v1/auth/register", "", jsonOf({{"username", "ada"}, {"password", password}, {"email", address}}));
  ASSERT_EQ(reg.Status, 200) << reg.Body << s.proc->Stderr();
  std::string cookie;
  for (const auto& line : reg.Header.Values("Set-Cookie")) {
    if (line.starts_with("jwt=")) cookie = "Cookie: " + line.substr(0, line.find(';')) + "\r\n";
  }
  // The address has a random part, so mail from other runs on the same mail server does not match.
  auto got = mail->For(address);
  ASSERT_TRUE(got) << "no mail for " << address;
  std::string body = infrastructure::mailer::testsupport::MessageBody(got->message);
  std::string link = "/register/validate?c=";
  size_t at = body.find(link);
  ASSERT_NE(at, std::string::npos) << body;
  // The code is the 36 characters that follow the link text.
  std::string code = body.substr(at + link.size(), 36);
  // The verification uses the cookie from the registration. That cookie is held here and not by
  // the browser, which has to sign in for itself later.
  ASSERT_EQ(s.Do("POST", "/v1/auth/verify", cookie, jsonOf({{"code", code}})).Status, 200);

  // Created after the server and so destroyed before it: the browser is closed while the object
  // behind its page still exists.
  Browser b;
  // The virtual authenticator: a platform authenticator that keeps
  // discoverable credentials and verifies its user.
  b.Call("POST", b.Path("/webauthn/authenticator"),
         json::Object{{"protocol", "ctap2"},
                      {"transport", "internal"},
                      {"hasResidentKey", true},
                      {"hasUserVerification", true},
                      {"isUserConsenting", true},
                      {"isUserVerified", true}});
  std::string origin = "http://localhost:" + std::to_string(s.port);
  // The page has to be loaded first: the scripts fetch relative paths, and a passkey is bound to
  // the origin of the page. Browsers allow WebAuthn over plain HTTP on localhost.
  b.Call("POST", b.Path("/url"), json::Object{{"url", origin + "/"}});
  auto run = [&](std::string_view statements, json::Array args = {}) {
    // Each script carries the helpers with it, so none relies on what an earlier script left in
    // the page.
    return step(b.Run(asyncScript(std::string(kPageHelpers) + std::string(statements)), std::move(args)));
  };

  // The values travel as script arguments and are not pasted into the source, so they need no
  // quoting.
  Step signedIn = run("return kt.api('POST', '/v1/auth/login', {identifier: arguments[0], password: arguments[1]});",
                      {address, password});
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;

  Step wrong = run("return kt.register('not the password', 'Laptop');");
  // The wrong password is refused at the begin step, so the helper returns before the
  // authenticator is asked to create anything.
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.code, "wrong_password");

  Step registered = run("return kt.register(arguments[0], 'Laptop');", {password});
  ASSERT_EQ(registered.status, 201) << registered.body << s.proc->Stderr();
  json::Value created = json::Parse(registered.body);
  EXPECT_EQ(created.Find("name")->AsString(), "Laptop");
  // Null until the passkey is first used to sign in; the list fetched after that sign-in has a
  // string here.
  EXPECT_TRUE(created.Find("last_used_at")->IsNull());
  // Cast to an integer first, since std::to_string on a double would give "1.000000" for 1.
  std::string id = std::to_string(static_cast<uint32_t>(created.Find("id")->AsNumber()));

  // The authenticator already holds a credential for this account.
  Step twice = run("return kt.register(arguments[0], 'Again');", {password});
  // The -1 shows that the browser itself rejected the request: create() threw InvalidStateError,
  // so the finish step was never sent.
  EXPECT_EQ(twice.status, -1) << twice.body;
  EXPECT_NE(twice.body.find("InvalidStateError"), std::string::npos) << twice.body;

  EXPECT_EQ(run("return kt.api('POST', '/v1/auth/logout');").status, 200);
  // Makes sure the session has really ended, so that the sign-in that follows can rest on the
  // passkey alone.
  EXPECT_EQ(run("return kt.api('GET', '/v1/auth/me');").status, 401);

  // No user name is sent: the authenticator finds the credential by itself, which is why it was
  // set up with resident keys.
  Step viaPasskey = run("return kt.signIn();");
  ASSERT_EQ(viaPasskey.status, 200) << viaPasskey.body << s.proc->Stderr();
  EXPECT_EQ(viaPasskey.body, R"({"message":"User logged in! HTTPonly jwt cookie created"})");
  Step me = run("return kt.api('GET', '/v1/auth/me');");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json::Parse(me.body).Find("username")->AsString(), "ada");

  Step listed = run("return kt.api('GET', '/v1/auth/passkeys');");
  ASSERT_EQ(listed.status, 200);
  json::Value list = json::Parse(listed.body);
  // Exactly one entry also shows that the rejected second registration left nothing behind.
  ASSERT_EQ(list.AsArray().size(), 1u);
  EXPECT_TRUE(list.AsArray()[0].Find("last_used_at")->IsString()) << listed.body;

  // The new name is sent with spaces around it and is expected back trimmed.
  Step renamed = run("return kt.api('PATCH', '/v1/auth/passkeys/' + arguments[0], {name: '  Work laptop '});", {id});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json::Parse(renamed.body).Find("name")->AsString(), "Work laptop");

  // Deleting asks for the current password again, just as registering did, although the user is
  // signed in.
  Step deleted = run("return kt.api('DELETE', '/v1/auth/passkeys/' + arguments[0], {current_password: arguments[1]});",
                     {id, password});
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(run("return kt.api('GET', '/v1/auth/passkeys');").body, "[]");

  // The browser still offers the credential, but the server no longer knows it.
  EXPECT_EQ(run("return kt.api('POST', '/v1/auth/logout');").status, 200);
  Step refused = run("return kt.signIn();");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.code, "invalid_passkey");

  // The notices go out in the background; a stopping server waits for them.
  s.proc->Signal(SIGTERM);
  // The mail is read only after the process has ended; earlier, a notice could still be on its
  // way.
  EXPECT_EQ(s.proc->Wait().status, 0);
  std::vector<std::string> subjects;
  for (const auto& m : mail->AllFor(address)) {
    for (const char* subject : {"A passkey was added to your account", "A passkey was removed from your account"}) {
      // Any other mail to the address, such as the one with the verification code, matches neither
      // subject and is passed over.
      if (m.message.find(std::string("Subject: ") + subject) != std::string::npos) subjects.push_back(subject);
    }
  }
  // The notices may arrive in either order, so they are sorted before the comparison. Comparing
  // the full list also catches a notice that was sent twice.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"A passkey was added to your account",
                                                "A passkey was removed from your account"}));
}

}  // namespace
}  // namespace kestrune
