/*
 * Drives Send from rendering to the SMTP conversation and checks the lines a server received, the
 * error thrown and the text logged. The scripted server covers refusals, the choice of
 * authentication, a timeout and an invalid receiver without any outside service. The last two
 * tests need the real mail test server and are skipped when its environment is not set; they check
 * TLS and read back the stored message. Most tests nest caught inside logged, so that a failing
 * Send yields both its error and its log lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/infrastructure/mailer/mailer.h"
#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "platform/encoding/encoding.h"
#include "platform/fsutil/fsutil.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/smtp/testsupport/scripted_server.h"
#include "platform/text/text.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::mailer {
namespace {

using platform::smtp::testsupport::Script;
using platform::smtp::testsupport::ScriptedServer;
using testsupport::MailServer;
namespace enc = platform::encoding;

// Data for the "verification" template. The mail server test copies it and replaces the code, so
// the shared object stays constant.
const json::Object kData = {{"Host", "https://cms.example.com"},
                            {"VerificationCode", "0f8e3a52-5c1d-4b7e-9f61-2a4d8c3b7e10"}};

// Returns an empty error, which tests as false, when fn throws nothing. Exceptions of other types
// pass through and fail the test.
errors::Error caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

// A new address for each call, because captured mail is found by recipient alone and a fixed one
// could match a message from an earlier run.
std::string uniqueAddress() { return "ada-" + platform::random::Hex(6) + "@example.com"; }

// The sender has a display name so that the tests can tell the envelope address from the From
// header.
config::SmtpSettings settings(std::string host, int64_t port, std::string login = "", bool insecure = false) {
  config::SmtpSettings s;
  s.Host = std::move(host);
  s.Port = port;
  s.Login = std::move(login);
  // Tests s.Login, not the parameter, which has been moved from by now.
  s.Password = s.Login.empty() ? "" : "s3cret";
  s.Sender = "Robot <robot@mail.example.com>";
  s.AllowInsecure = insecure;
  return s;
}

// Runs fn with the process log captured.
std::vector<std::string> logged(const std::function<void()>& fn) {
  std::vector<std::string> lines;
  // Drops everything up to the first space at or after index 11. A prefix shaped like "YYYY/MM/DD
  // hh:mm:ss " has its first space at index 10, which is passed over; the next is at 19, so the
  // text starts at 20. Without such a space, npos + 1 wraps to 0 and the line is kept whole.
  auto old = platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l.substr(l.find(' ', 11) + 1)); });
  // The old sink comes back only if fn returns, so callers wrap a throwing call in caught.
  fn();
  platform::log::SetSink(old);
  return lines;
}

// The refusal rows of the connection table and the authentication choices,
// against a scripted server.
TEST(Deliver, ConnectionSecurityAndAuthentication) {
  // The PLAIN response is an empty identity, a zero byte, the user, a zero byte and the password:
  // 1 + 5 + 1 + 6 = 13 bytes. The length is given because the literal starts with a zero byte and
  // would otherwise end there.
  std::string plainCreds = enc::Base64Encode(std::string("\0robot\0s3cret", 13));
  struct Case {
    std::string name;
    std::string ip;    // where the scripted server listens
    std::string host;  // SMTP_HOST
    std::string login;
    bool insecure;
    std::vector<std::string> ehlo;
    // Overrides the server's reply to one line; nullopt, or no function at all, leaves the
    // script's usual reply.
    std::function<std::optional<std::string>(const std::string&)> answer;
    std::string wantError;  // empty: delivered
    // Every command the server must have seen, in order. The mail text after DATA is not among
    // them.
    std::vector<std::string> wantLines;
  };
  // Builds a multi-line EHLO reply, where "250-" announces another line and "250 " marks the last.
  // One extension gives "250-scripted.test" and "250 8BITMIME"; with none, the host line is itself
  // the last and needs the space.
  auto ehloWith = [](std::vector<std::string> ext) {
    std::vector<std::string> lines = {"250-scripted.test"};
    for (size_t i = 0; i < ext.size(); i++) lines.push_back((i + 1 == ext.size() ? "250 " : "250-") + ext[i]);
    if (ext.empty()) lines[0] = "250 scripted.test";
    return lines;
  };
  std::vector<Case> cases = {
      {"remote without STARTTLS is refused before anything is sent",
       "127.0.0.2",
       "127.0.0.2",
       "robot",
       false,
       ehloWith({"AUTH PLAIN LOGIN"}),
       nullptr,
       "smtp server does not offer STARTTLS; set SMTP_ALLOW_INSECURE=true to send without encryption",
       {"EHLO localhost"}},
      {"remote without STARTTLS is refused even without a login",
       "127.0.0.2",
       "127.0.0.2",
       "",
       false,
       ehloWith({}),
       nullptr,
       "smtp server does not offer STARTTLS; set SMTP_ALLOW_INSECURE=true to send without encryption",
       {"EHLO localhost"}},
      {"insecure remote sends mail without a login",
       "127.0.0.2",
       "127.0.0.2",
       "",
       true,
       ehloWith({"8BITMIME"}),
       nullptr,
       "",
       {"EHLO localhost", "MAIL FROM:<robot@mail.example.com> BODY=8BITMIME", "RCPT TO:<ada@example.com>", "DATA",
        "QUIT"}},
      {"insecure remote never gets PLAIN credentials",
       "127.0.0.2",
       "127.0.0.2",
       "robot",
       true,
       ehloWith({"AUTH PLAIN LOGIN"}),
       nullptr,
       "unencrypted connection",
       {"EHLO localhost"}},
      {"insecure remote never gets LOGIN credentials",
       "127.0.0.2",
       "127.0.0.2",
       "robot",
       true,
       ehloWith({"AUTH LOGIN"}),
       nullptr,
       "refusing to send credentials over an unencrypted connection",
       {"EHLO localhost"}},
      {"local server without PLAIN gets LOGIN",
       "127.0.0.1",
       "127.0.0.1",
       "robot",
       false,
       ehloWith({"AUTH LOGIN CRAM-MD5"}),
       nullptr,
       "",
       {"EHLO localhost", "AUTH LOGIN", enc::Base64Encode("robot"), enc::Base64Encode("s3cret"),
        "MAIL FROM:<robot@mail.example.com>", "RCPT TO:<ada@example.com>", "DATA", "QUIT"}},
      {"lower-case mechanisms still choose PLAIN",
       "127.0.0.1",
       "127.0.0.1",
       "robot",
       false,
       ehloWith({"AUTH plain login"}),
       nullptr,
       "",
       {"EHLO localhost", "AUTH PLAIN " + plainCreds, "MAIL FROM:<robot@mail.example.com>", "RCPT TO:<ada@example.com>",
        "DATA", "QUIT"}},
      {"an unknown LOGIN challenge aborts",
       "127.0.0.1",
       "127.0.0.1",
       "robot",
       false,
       ehloWith({"AUTH LOGIN"}),
       [](const std::string& line) -> std::optional<std::string> {
         // "Token:" is neither of the prompts that LOGIN knows, so the client cancels the exchange
         // with "*" and sends no username.
         if (line == "AUTH LOGIN") return "334 " + enc::Base64Encode("Token:");
         return std::nullopt;
       },
       "unexpected server challenge",
       {"EHLO localhost", "AUTH LOGIN", "*"}},
      {"a login needs AUTH",
       "127.0.0.1",
       "127.0.0.1",
       "robot",
       false,
       ehloWith({"8BITMIME"}),
       nullptr,
       "smtp server does not support authentication",
       {"EHLO localhost"}},
      {"IPv6 loopback is local",
       "::1",
       "::1",
       "robot",
       false,
       ehloWith({"AUTH PLAIN"}),
       nullptr,
       "",
       {"EHLO localhost", "AUTH PLAIN " + plainCreds, "MAIL FROM:<robot@mail.example.com>", "RCPT TO:<ada@example.com>",
        "DATA", "QUIT"}},
      {"a refused recipient",
       "127.0.0.1",
       "127.0.0.1",
       "",
       false,
       ehloWith({}),
       [](const std::string& line) -> std::optional<std::string> {
         // Only the recipient is refused. The expected lines end at RCPT, so neither DATA nor QUIT
         // may follow the error.
         if (line.rfind("RCPT", 0) == 0) return "550 5.1.1 no such user";
         return std::nullopt;
       },
       "550 5.1.1 no such user",
       {"EHLO localhost", "MAIL FROM:<robot@mail.example.com>", "RCPT TO:<ada@example.com>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.ehlo = c.ehlo;
    script.answer = c.answer;
    // Has to exist before the settings are made, since they take the port from it.
    ScriptedServer server(c.ip, script);
    auto s = settings(c.host, server.Port(), c.login, c.insecure);
    if (!c.login.empty()) s.Login = "robot";
    auto m = NewMailRepository({}, s);
    errors::Error err;
    // A single Send gives both results: err is set inside the lambda while logged collects the
    // lines.
    auto lines = logged(
        [&] { err = caught([&] { m->Send(context::Background(), "ada@example.com", "verification", kData); }); });
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.Text();
      // A delivered mail must leave nothing in the log.
      EXPECT_TRUE(lines.empty());
      EXPECT_NE(server.Data().find("Subject: Verify your Kestrune account\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(err.Text(), c.wantError);
      // Comparing the whole vector also shows that the failure is logged once, not again at each
      // level.
      EXPECT_EQ(lines, std::vector<std::string>{"error when sending email: " + c.wantError + "\n"});
    }
    // An exact comparison, so the refused rows also prove that nothing followed EHLO, neither
    // credentials nor an address.
    EXPECT_EQ(server.Lines(), c.wantLines);
  }
}

TEST(Deliver, AStalledServerFailsAtTheDeadline) {
  Script silent;
  silent.greeting = "";
  ScriptedServer server("127.0.0.1", silent);
  // The server accepts the connection but sends no greeting, so the 200 ms limit on the
  // conversation has to end the wait. The five seconds for dialing only leave room for a slow
  // connect.
  auto m = NewMailRepository({WithTimeouts(std::chrono::seconds(5), std::chrono::milliseconds(200))},
                             settings("127.0.0.1", server.Port()));
  errors::Error err;
  // The returned lines are not needed; logged just keeps the expected error out of the test
  // output.
  logged([&] { err = caught([&] { m->Send(context::Background(), "ada@example.com", "verification", kData); }); });
  EXPECT_TRUE(errors::Is(err, platform::smtp::ErrTimeout)) << err.Text();
}

TEST(Send, NothingIsSentToAnInvalidReceiver) {
  ScriptedServer server("127.0.0.1", Script{});
  auto m = NewMailRepository({}, settings("127.0.0.1", server.Port()));
  errors::Error err;
  auto lines =
      logged([&] { err = caught([&] { m->Send(context::Background(), "not an address", "verification", kData); }); });
  EXPECT_EQ(err.Text(), "invalid receiver address: mail: no angle-addr");
  EXPECT_EQ(lines,
            std::vector<std::string>{"error when building email: invalid receiver address: mail: no angle-addr\n"});
  // The address is parsed while the message is built, before deliver dials, so the server must not
  // have seen a single command.
  EXPECT_TRUE(server.Lines().empty());
}

TEST(DeliverToMailServer, StartTLSImplicitTLSAndLocalPlainText) {
  auto srv = MailServer::FromEnv();
  if (!srv) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  struct Case {
    std::string name;
    std::string host;
    int64_t port;
    std::string listener;
    bool tls;
  };
  // The first and last rows use the same host and differ in the port. The last one sends its login
  // without TLS, which works only because the host is local.
  std::vector<Case> cases = {
      {"STARTTLS", srv->host, srv->starttlsPort, "starttls", true},
      {"implicit TLS on port 465", srv->implicitHost, 465, "implicit", true},
      {"plain text to this machine", srv->host, srv->plainPort, "plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(c.host, c.port, srv->user);
    s.Password = srv->password;
    // The configuration carries only the trusted root, so the name to verify comes from the host
    // of each row.
    auto m = NewMailRepository({WithTLSConfig(srv->trust())}, s);
    std::string rcpt = uniqueAddress();
    json::Object data = kData;
    // Puts a "+" and an "@" into the code, two characters that the link must escape.
    data["VerificationCode"] = "code+" + rcpt;
    m->Send(context::Background(), "Ada <" + rcpt + ">", "verification", data);
    // Read without waiting, so the record has to be on disk by the time Send returns.
    auto got = srv->For(rcpt);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->record.Find("listener")->AsString(), c.listener);
    EXPECT_EQ(got->record.Find("tls")->AsBool(), c.tls);
    EXPECT_EQ(got->record.Find("auth_user")->AsString(), srv->user);
    EXPECT_EQ(got->record.Find("mail_from")->AsString(), "robot@mail.example.com");
    const std::string& msg = got->message;
    EXPECT_NE(msg.find("From: \"Kestrune\" <robot@mail.example.com>\r\n"), std::string::npos);
    EXPECT_NE(msg.find("To: \"Ada\" <" + rcpt + ">\r\n"), std::string::npos);
    // Quoted-printable writes "=" as =3D and breaks long lines, so the link can be found only in
    // the decoded body.
    std::string body = testsupport::MessageBody(msg);
    // The "+" after "code" has to arrive as %2B and the "@" as %40. An unescaped "+" would be read
    // as a space when the link is opened.
    EXPECT_NE(body.find("href=\"https://cms.example.com/register/validate?c=code%2B" +
                        platform::text::ReplaceAll(rcpt, "@", "%40") + "\""),
              std::string::npos)
        << body;
  }
}

TEST(DeliverToMailServer, AnUntrustedCertificateStopsTheMail) {
  auto srv = MailServer::FromEnv();
  if (!srv) GTEST_SKIP() << "no mail test server (scripts/test-services)";
  auto s = settings(srv->host, srv->starttlsPort, srv->user);
  s.Password = srv->password;
  auto m = NewMailRepository({}, s);  // the system's roots do not hold the test certificate
  std::string rcpt = uniqueAddress();
  errors::Error err;
  logged([&] { err = caught([&] { m->Send(context::Background(), rcpt, "verification", kData); }); });
  // Only the start is compared, as the reason after it comes from the TLS library.
  EXPECT_EQ(err.Text().rfind("tls: failed to verify certificate: ", 0), 0u) << err.Text();
  // The handshake fails before MAIL is sent, so nothing may have been stored for this recipient.
  EXPECT_FALSE(srv->For(rcpt));
}

}  // namespace
}  // namespace kestrune::infrastructure::mailer
