/*
 * Checks the SMTP client against a scripted server on the loopback address, along with its text
 * helpers and PLAIN authentication on their own. The client tests start a server from a script,
 * connect with dial, and compare either the lines the server received or the error that caught
 * returns. All of these connections are in clear text, so the TLS paths are not exercised here.
 */
#include "platform/smtp/smtp.h"

#include <gtest/gtest.h>

#include "platform/smtp/testsupport/scripted_server.h"

namespace kestrune::platform::smtp {
namespace {

using testsupport::Script;
using testsupport::ScriptedServer;

// The default limit of five seconds makes a conversation that hangs fail with a timeout instead of
// blocking the run.
std::unique_ptr<Client> dial(const ScriptedServer& s, std::chrono::nanoseconds conversation = std::chrono::seconds(5)) {
  return Client::Dial(JoinHostPort("127.0.0.1", std::to_string(s.Port())), std::chrono::seconds(5), conversation,
                      std::nullopt, "127.0.0.1");
}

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

TEST(DotStuff, NormalisesLineEndsAndDoublesLeadingDots) {
  struct Case {
    std::string in, want;
  };
  // A dot is added only at a line start: "mid.dle" is unchanged and "..two" gains just one. The
  // lone "." becomes "..", then gets its line end and the final dot line.
  std::vector<Case> cases = {
      {"hello\r\n", "hello\r\n.\r\n"},
      {"no final line end", "no final line end\r\n.\r\n"},
      {".starts\r\nmid.dle\r\n..two\r\n", "..starts\r\nmid.dle\r\n...two\r\n.\r\n"},
      {"bare\nfeeds\n.x\n", "bare\r\nfeeds\r\n..x\r\n.\r\n"},
      {"", ".\r\n"},
      {".", "..\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DotStuff(c.in), c.want) << c.in;
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("mail.example.com", "587"), "mail.example.com:587");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "25"), "127.0.0.1:25");
  EXPECT_EQ(JoinHostPort("::1", "25"), "[::1]:25");
}

TEST(PlainAuth, SendsCredentialsOnlyOverTLSOrToThisMachine) {
  struct Case {
    std::string name;
    ServerInfo server;
    errors::Error want;
  };
  // The last case gets past the clear-text check because localhost is local, and then fails on the
  // name, which shows that the two checks are separate.
  std::vector<Case> cases = {
      {"remote over TLS", {"mail.example.com", true, {"PLAIN"}}, {}},
      {"remote in clear text", {"mail.example.com", false, {"PLAIN"}}, ErrUnencryptedConnection},
      {"localhost in clear text", {"localhost", false, {"PLAIN"}}, ErrWrongHostName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = PlainAuth("", "user", "secret", "mail.example.com");
    errors::Error err = caught([&] {
      auto [mech, resp] = a->Start(c.server);
      EXPECT_EQ(mech, "PLAIN");
      // The length is given because the text begins with a NUL byte; built from the bare literal,
      // the string would be empty.
      EXPECT_EQ(resp, std::string("\0user\0secret", 12));
    });
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  auto local = PlainAuth("", "u", "p", "::1");
  EXPECT_FALSE(caught([&] { local->Start(ServerInfo{"::1", false, {}}); }));
}

TEST(Client, ConversationWithExtensions) {
  Script script;
  // One keyword is in lower case on purpose: Mail must still find SMTPUTF8. The lookup of "auth"
  // below tests the opposite direction.
  script.ehlo = {"250-scripted.test", "250-8BITMIME", "250-smtputf8", "250 AUTH PLAIN"};
  ScriptedServer server("127.0.0.1", script);
  auto c = dial(server);
  c->Hello("localhost");
  EXPECT_EQ(c->Extension("auth"), (std::pair<bool, std::string>{true, "PLAIN"}));
  EXPECT_FALSE(c->Extension("STARTTLS").first);
  c->Mail("from@example.com");
  c->Rcpt("to@example.com");
  c->Data("Subject: x\r\n\r\n.dot\r\n");
  c->Quit();
  // A single EHLO is expected, although Extension, Mail and Quit each call hello too.
  EXPECT_EQ(server.Lines(),
            (std::vector<std::string>{"EHLO localhost", "MAIL FROM:<from@example.com> BODY=8BITMIME SMTPUTF8",
                                      "RCPT TO:<to@example.com>", "DATA", "QUIT"}));
  // The server records the data as it was sent, so the doubled dot is still there.
  EXPECT_EQ(server.Data(), "Subject: x\r\n\r\n..dot\r\n");
}

TEST(Client, UnexpectedRepliesFail) {
  struct Case {
    std::string name;
    Script script;
    std::string want;
  };
  // Makes a script that gives this reply to lines starting with verb and leaves the others to the
  // server's usual answers. With "." it matches the line that ends the message, so the refusal
  // comes after the data.
  auto refuse = [](std::string verb, std::string reply) {
    Script s;
    s.answer = [verb, reply](const std::string& line) -> std::optional<std::string> {
      if (line.rfind(verb, 0) == 0) return reply;
      return std::nullopt;
    };
    return s;
  };
  Script badGreeting;
  badGreeting.greeting = "554 5.3.2 not today";
  std::vector<Case> cases = {
      {"greeting", badGreeting, "554 5.3.2 not today"},
      {"sender", refuse("MAIL", "553 5.1.8 sender rejected"), "553 5.1.8 sender rejected"},
      {"recipient", refuse("RCPT", "550 5.1.1 no such user"), "550 5.1.1 no such user"},
      {"data", refuse("DATA", "554 5.5.1 no valid recipients"), "554 5.5.1 no valid recipients"},
      {"message", refuse(".", "552 5.3.4 message too big"), "552 5.3.4 message too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server("127.0.0.1", c.script);
    // Each case runs the whole conversation; the first refused step throws and the rest is
    // skipped. The error must carry the server's code and text unchanged.
    errors::Error err = caught([&] {
      auto cl = dial(server);
      cl->Mail("from@example.com");
      cl->Rcpt("to@example.com");
      cl->Data("hello");
      cl->Quit();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_NE(errors::As<ProtocolError>(err), nullptr);
  }
}

TEST(Client, AStalledServerEndsAtTheDeadline) {
  Script silent;
  silent.greeting = "";
  ScriptedServer server("127.0.0.1", silent);
  // Connecting may take up to 5 s, but the conversation only 200 ms, so it is the wait for the
  // greeting that runs out.
  errors::Error err = caught([&] { dial(server, std::chrono::milliseconds(200)); });
  EXPECT_TRUE(errors::Is(err, ErrTimeout)) << err.Text();
}

TEST(Client, LineBreaksInAddressesAreRefused) {
  ScriptedServer server("127.0.0.1", Script{});
  auto c = dial(server);
  // The address would smuggle in a second command if it were sent as given. Mail throws before
  // writing, so the server must see no RCPT.
  EXPECT_TRUE(caught([&] { c->Mail("a@example.com>\r\nRCPT TO:<victim@example.com"); }));
  EXPECT_FALSE(server.Received("RCPT"));
}

}  // namespace
}  // namespace kestrune::platform::smtp
