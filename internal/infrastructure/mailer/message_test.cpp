/*
 * Checks the address reader, the header and body encoders and the assembled message against exact
 * expected text, mostly through tables of cases. Failures are compared by their message, so
 * rewording an error in the parser breaks these tests. Time zones and random ids are the two
 * inputs that vary between runs: the message test matches them by pattern, and the date test sets
 * its own zone.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/mailer/mailer.h"
#include "platform/text/text.h"
#include "re2/re2.h"

namespace kestrune::infrastructure::mailer {
namespace {

// Returns a default Error when fn does not throw. Exceptions of other types pass through and fail
// the test.
errors::Error caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

TEST(ParseAddress, ReadsBareAndNamedAddresses) {
  struct Case {
    std::string in;
    Address want;
  };
  // The expected values are the decoded forms: quotes vanish from names and local parts, and outer
  // blanks are skipped. The comma in "Lovelace, Ada" is accepted because it stands inside quotes.
  std::vector<Case> cases = {
      {"ada@example.com", {"", "ada@example.com"}},
      {"  ada@example.com ", {"", "ada@example.com"}},
      {"Ada Lovelace <ada@example.com>", {"Ada Lovelace", "ada@example.com"}},
      {"\"Lovelace, Ada\" <ada@example.com>", {"Lovelace, Ada", "ada@example.com"}},
      {"<ada@example.com>", {"", "ada@example.com"}},
      {"first.last+tag@sub.example.org", {"", "first.last+tag@sub.example.org"}},
      {"\"odd local\"@example.com", {"", "odd local@example.com"}},
      {"Zoë <zoe@example.com>", {"Zoë", "zoe@example.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddress(c.in), c.want) << c.in;
}

TEST(ParseAddress, RefusesWhatIsNotOneAddress) {
  struct Case {
    std::string in, want;
  };
  // The expected text shows how far the reader got. A second address or a line break after a
  // complete address is left over and quoted in the error. In the last case the CR ends the phrase
  // after "Ada", and since that is a plain word, the error speaks of a missing '@' although one
  // follows later.
  std::vector<Case> cases = {
      {"", "mail: no address"},
      {"not an address", "mail: no angle-addr"},
      {"nobody", "mail: missing @ in addr-spec"},
      {"Ada <ada@example.com", "mail: unclosed angle-addr"},
      {"ada@example.com, bob@example.com", "mail: expected single address, got \", bob@example.com\""},
      {"ada@example.com\r\nBcc: eve@example.com", "mail: expected single address, got \"\\r\\nBcc: eve@example.com\""},
      {"Ada\r\n <ada@example.com>", "mail: missing @ in addr-spec"},
  };
  for (const auto& c : cases) {
    errors::Error err = caught([&] { ParseAddress(c.in); });
    EXPECT_EQ(err.Text(), c.want) << c.in;
  }
}

TEST(FormatAddress, QuotesOrEncodesTheName) {
  struct Case {
    Address in;
    std::string want;
  };
  // One case for each form of the name: absent, quoted, quoted with escapes, Q and base64. The
  // last two differ in the comma and the dot, which make FormatAddress leave the Q form.
  std::vector<Case> cases = {
      {{"", "ada@example.com"}, "<ada@example.com>"},
      {{"Kestrune", "noreply@example.com"}, "\"Kestrune\" <noreply@example.com>"},
      {{"Ada \"the\" Countess", "ada@example.com"}, "\"Ada \\\"the\\\" Countess\" <ada@example.com>"},
      {{"Zoë", "zoe@example.com"}, "=?utf-8?q?Zo=C3=AB?= <zoe@example.com>"},
      {{"Zoë, R.", "zoe@example.com"}, "=?utf-8?b?Wm/DqywgUi4=?= <zoe@example.com>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAddress(c.in), c.want);
}

TEST(EncodeHeaderWord, EncodesOnlyWhatNeedsIt) {
  EXPECT_EQ(EncodeHeaderWord("Verify your Kestrune account"), "Verify your Kestrune account");
  EXPECT_EQ(EncodeHeaderWord("Zoë invited you to Kestrune"), "=?utf-8?q?Zo=C3=AB_invited_you_to_Kestrune?=");
  // Thirty "é" at 6 characters each: ten fit the 63 available, so three words of 12 + 60 = 72
  // characters come out.
  std::string longSubject;
  for (int i = 0; i < 30; i++) longSubject += "é";
  std::string encoded = EncodeHeaderWord(longSubject);
  // Words of at most 75 characters, never splitting a character.
  auto words = platform::text::Split(encoded, " ");
  EXPECT_EQ(words.size(), 3u);
  for (const auto& word : words) {
    EXPECT_LE(word.size(), 75u);
    // The pattern accepts only whole C3 A9 pairs, so a word that begins or ends in the middle of a
    // character fails.
    EXPECT_TRUE(RE2::FullMatch(word, R"(=\?utf-8\?q\?(=C3=A9)+\?=)")) << word;
  }
}

TEST(QuotedPrintable, EncodesWithSoftBreaks) {
  struct Case {
    std::string name, in, want;
  };
  // The last two cases sit at the limit. Of 80 characters 75 stay on the first line before the
  // '='. After 74 characters one place is left, too few for the three of =C3, so the break comes
  // before the escape.
  std::vector<Case> cases = {
      {"plain", "<p>Hello</p>", "<p>Hello</p>"},
      {"equals and non-ASCII", "a=b é", "a=3Db =C3=A9"},
      {"line ends become CR LF", "one\ntwo\r\nthree", "one\r\ntwo\r\nthree"},
      {"space before a line end", "end \nnext", "end=20\r\nnext"},
      {"tab at the very end", "end\t", "end=09"},
      {"long line", std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      {"escape not split", std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintable(c.in), c.want) << c.name;
  // The 300 '=' become escapes of three characters, 25 to a line, so with the closing '=' those
  // lines reach exactly 76.
  for (const auto& line :
       platform::text::Split(QuotedPrintable(std::string(500, 'y') + "é\n" + std::string(300, '=')), "\r\n")) {
    EXPECT_LE(line.size(), 76u);
  }
}

TEST(NewMessage, TakesTheProductNameAndChecksAddresses) {
  timeutil::Time t = timeutil::Time::FromCivil(2024, 3, 1, 12, 0, 0);
  // Both addresses carry a display name, to show that the sender's is replaced and the receiver's
  // kept.
  Message m = newMessage("Site Robot <robot@mail.example.com>", "Ada <ada@example.com>", "Hi", "<p>x</p>", t);
  EXPECT_EQ(m.From, (Address{"Kestrune", "robot@mail.example.com"}));
  EXPECT_EQ(m.To, (Address{"Ada", "ada@example.com"}));

  struct Case {
    std::string name, sender, receiver, subject, want;
  };
  // Each case spoils one argument and leaves the others valid, so the order of the checks is not
  // covered here.
  std::vector<Case> cases = {
      {"receiver", "robot@example.com", "not an address", "Hi", "invalid receiver address: mail: no angle-addr"},
      {"sender", "robot", "ada@example.com", "Hi", "invalid sender address: mail: missing @ in addr-spec"},
      {"subject", "robot@example.com", "ada@example.com", "Hi\nBcc: eve@example.com", "subject contains a line break"},
  };
  for (const auto& c : cases) {
    errors::Error err = caught([&] { newMessage(c.sender, c.receiver, c.subject, "", t); });
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

TEST(Message, HeadersInOrder) {
  Message m = newMessage("robot@mail.example.com", "ada@example.com", "Zoë says hi", "<p>a=b</p>",
                         timeutil::Time::FromCivil(2024, 3, 1, 12, 0, 0));
  std::string b = m.bytes();
  // The first empty line ends the headers; the body starts four characters further on.
  std::string headers = b.substr(0, b.find("\r\n\r\n"));
  auto lines = platform::text::Split(headers, "\r\n");
  ASSERT_EQ(lines.size(), 8u) << headers;
  EXPECT_EQ(lines[0], "From: \"Kestrune\" <robot@mail.example.com>");
  EXPECT_EQ(lines[1], "To: <ada@example.com>");
  EXPECT_EQ(lines[2], "Subject: =?utf-8?q?Zo=C3=AB_says_hi?=");
  // The date is printed in the zone of the machine running the test, so weekday, day, hour and
  // offset are left open.
  EXPECT_TRUE(
      RE2::FullMatch(lines[3], R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Feb|Mar) 2024 \d\d:\d\d:00 [+-]\d{4})"))
      << lines[3];
  EXPECT_TRUE(RE2::FullMatch(lines[4], R"(Message-ID: <[0-9a-f]{32}@mail\.example\.com>)")) << lines[4];
  EXPECT_EQ(lines[5], "MIME-Version: 1.0");
  EXPECT_EQ(lines[6], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(lines[7], "Content-Transfer-Encoding: quoted-printable");
  EXPECT_EQ(b.substr(b.find("\r\n\r\n") + 4), "<p>a=3Db</p>");
  // The first 200 bytes are enough to include the whole id: the four headers before it take 144,
  // and its 32 digits end at 189.
  EXPECT_NE(m.bytes().substr(0, 200), b.substr(0, 200));  // a fresh Message-ID each time
}

TEST(FormatDate, UsesTheLocalZone) {
  // localtime_r need not look at TZ again by itself, so tzset has to follow each change of the
  // variable.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // FromCivil takes UTC: 10:04:05 becomes 12:04:05 in summer and 11:04:05 in winter, so both
  // offsets of the zone are covered.
  EXPECT_EQ(FormatDate(timeutil::Time::FromCivil(2024, 7, 1, 10, 4, 5)), "Mon, 01 Jul 2024 12:04:05 +0200");
  EXPECT_EQ(FormatDate(timeutil::Time::FromCivil(2024, 1, 9, 10, 4, 5)), "Tue, 09 Jan 2024 11:04:05 +0100");
  // TZ belongs to the whole process; left set, it would carry over into later tests.
  unsetenv("TZ");
  tzset();
}

TEST(SubjectFor, ByTemplateUnlessTheDataChooses) {
  struct Case {
    std::string name;
    json::Object data;
    std::string want;
  };
  // "invitation" has no entry in the table and gets the general subject unless the data brings
  // one. The last case shows that the data also beats an existing entry.
  std::vector<Case> cases = {
      {"verification", {}, "Verify your Kestrune account"},
      {"password-reset", {}, "Reset your Kestrune password"},
      {"verify-new-email", {}, "Confirm your new Kestrune email address"},
      {"email-change-notice", {}, "Your Kestrune email address change was requested"},
      {"passkey-added", {}, "A passkey was added to your account"},
      {"passkey-removed", {}, "A passkey was removed from your account"},
      {"account-deleted", {}, "Your Kestrune account has been deleted"},
      {"invitation", {}, "Kestrune | Action required"},
      {"invitation", {{"Subject", "Ada invited you to Kestrune"}}, "Ada invited you to Kestrune"},
      {"verification", {{"Subject", "Chosen"}}, "Chosen"},
  };
  for (const auto& c : cases) EXPECT_EQ(subjectFor(c.name, c.data), c.want) << c.name;
}

}  // namespace
}  // namespace kestrune::infrastructure::mailer
