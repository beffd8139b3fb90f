/*
 * Renders mail templates and checks the HTML that comes out, then covers two ways rendering can
 * fail. The first three tests go through Render and the embedded templates, so a change to a
 * heading, link or footer there shows up here. The last one calls renderTemplate directly with a
 * small in-memory file set, which lets it include partials that do not exist. Both failure tests
 * swap the process log sink, catch the error and put the old sink back before they compare the
 * error with the logged line.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/mailer/mailer.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::mailer {
namespace {

// Nothing connects to this host: the constructor only stores the settings, and dialing happens in
// deliver, which Render does not reach.
std::unique_ptr<MailRepository> repo() {
  config::SmtpSettings s;
  s.Host = "localhost";
  s.Port = 25;
  s.Sender = "robot@example.com";
  return NewMailRepository({}, s);
}

// Holds no character that HTML escaping changes here, so the same text can be searched for in the
// footer, the links and the plain copy.
const std::string kHost = "https://cms.example.com";

TEST(Render, EveryTemplateHasItsHeadingLinkAndFooter) {
  struct Case {
    std::string name;
    json::Object data;
    std::string heading;
    std::string link;  // as written in the HTML; empty for none
  };
  // Links are spelled as in the HTML source: "+" and "@" inside a query value are %2B and %40, and
  // the "&" between two parameters is "&amp;".
  std::vector<Case> cases = {
      {"verification",
       {{"Host", kHost}, {"VerificationCode", "11111111-2222-4333-8444-555555555555"}},
       "Verify your account",
       kHost + "/register/validate?c=11111111-2222-4333-8444-555555555555"},
      {"password-reset",
       {{"Host", kHost}, {"VerificationCode", "c-1"}, {"Email", "ada+cms@example.com"}},
       "Reset your password",
       kHost + "/register/reset/validate?c=c-1&amp;email=ada%2Bcms%40example.com"},
      {"invitation",
       {{"Host", kHost}, {"VerificationCode", "c-2"}, {"Email", "bob@example.com"}, {"InvitedBy", "Ada"}},
       "You&#39;re invited to Kestrune",
       kHost + "/invite/accept?c=c-2"},
      {"verify-new-email",
       {{"Host", kHost}, {"Username", "ada"}, {"VerificationCode", "c-3"}},
       "Confirm your new email address",
       kHost + "/account/email/confirm?c=c-3"},
      {"email-change-notice",
       {{"Host", kHost}, {"Username", "ada"}, {"NewEmail", "new@example.com"}},
       "Your email address change was requested",
       kHost + "/profile"},
      {"passkey-added",
       {{"Host", kHost}, {"Username", "ada"}, {"PasskeyName", "Laptop"}, {"AddedAt", "2024-03-01 12:00 UTC"}},
       "A passkey was added to your account",
       kHost + "/profile"},
      {"passkey-removed",
       {{"Host", kHost}, {"Username", "ada"}, {"PasskeyName", "Laptop"}, {"RemovedAt", "2024-03-01 12:00 UTC"}},
       "A passkey was removed from your account",
       kHost + "/profile"},
      {"account-deleted", {{"Host", kHost}}, "Your account has been deleted", ""},
  };
  auto r = repo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = r->Render(c.name, c.data);
    const std::string& html = out.HTML;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("color-scheme"), std::string::npos);
    // Headings may hold an apostrophe, which mustache leaves alone in
    // template text.
    std::string heading = c.heading;
    // The table spells the apostrophe as a five-character entity, which becomes one plain
    // character before the search. Only the first is replaced, enough for headings with a single
    // apostrophe.
    if (auto p = heading.find("&#39;"); p != std::string::npos) heading.replace(p, 5, "'");
    EXPECT_NE(html.find("<h1>" + heading + "</h1>"), std::string::npos);
    EXPECT_NE(html.find("Kestrune &middot; " + kHost), std::string::npos);
    if (c.link.empty()) {
      // A mail without a link may hold no href at all, so the host in its footer has to be plain
      // text.
      EXPECT_EQ(html.find("href="), std::string::npos);
    } else {
      EXPECT_NE(html.find("href=\"" + c.link + "\""), std::string::npos) << html;
      // The plain copy of the address for readers whose button fails.
      EXPECT_NE(html.find("<p class=\"link\">" + c.link + "</p>"), std::string::npos);
    }
    // Each value passed in must show up in the mail. One with a "+" is left out, because the link
    // carries it as %2B and the raw form need not occur.
    for (const auto& [k, v] : c.data) {
      if (v.AsString().find('+') == std::string::npos) {
        EXPECT_NE(html.find(v.AsString()), std::string::npos) << k;
      }
    }
  }
}

TEST(Render, EscapesInsertedValues) {
  auto out = repo()->Render("invitation", {{"Host", kHost},
                                           {"VerificationCode", "a\"b&c d"},
                                           {"Email", "bob@example.com"},
                                           {"InvitedBy", "<script>alert(1)</script>"}});
  EXPECT_EQ(out.HTML.find("<script>"), std::string::npos);
  // The fragment stops at the second "&lt;", so the check does not depend on how the slash after
  // it is written.
  EXPECT_NE(out.HTML.find("&lt;script&gt;alert(1)&lt;"), std::string::npos);
  // Query escaping turns the quote into %22, the ampersand into %26 and the space into "+". The
  // closing quote in the pattern shows that the attribute ends right after the code.
  EXPECT_NE(out.HTML.find("/invite/accept?c=a%22b%26c+d\""), std::string::npos) << out.HTML;
}

TEST(Render, AMissingTemplateIsLoggedAndReturned) {
  // A layout piece sits among the templates but is no mail of its own.
  for (std::string name : {"no-such-mail", "partials/card-end"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> lines;
    auto old = platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    errors::Error err;
    try {
      // The second name exists as a file, but renderTemplate does not read a name that holds a
      // slash, so it fails with the same message as a missing one.
      repo()->Render(name, {});
    } catch (const errors::Error& e) {
      err = e;
    }
    // Restored before the assertions: ASSERT_EQ leaves the test on failure, and the sink would
    // then still refer to the destroyed vector.
    platform::log::SetSink(old);
    std::string want = "open templates/" + name + ".html: file does not exist";
    EXPECT_EQ(err.Text(), want);
    ASSERT_EQ(lines.size(), 1u);
    // Searched for instead of compared, as the log puts its own prefix before the message.
    EXPECT_NE(lines[0].find("error when template.ParseFS: " + want), std::string::npos);
  }
}

TEST(Render, AMissingPartialIsAnErrorNotAnEmptyPiece) {
  const platform::embedfs::File files[] = {
      {"greeting.html", "{{> top}}<p>Hello {{Name}}</p>\n{{> bottom}}"},
      {"nested.html", "{{> frame}}"},
      {"partials/frame.html", "<div>{{>  inner }}</div>"},
      {"partials/top.html", "<h1>{{Name}}</h1>\n"},
  };
  platform::embedfs::FS fs(files, std::size(files));
  struct Case {
    std::string name;
    std::string error;
  };
  // The file set has two missing partials, and each case reports a different one. The template's
  // own text is checked before the partials, so "greeting" stops at "bottom" although frame.html
  // is broken too. "nested" includes only a known partial, so its error comes from inside
  // frame.html and names that file. The extra spaces around "inner" are trimmed off.
  std::vector<Case> cases = {
      {"greeting", "template: greeting.html: partial \"bottom\" is not defined"},
      {"nested", "template: nested.html: partials/frame.html: partial \"inner\" is not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    auto old = platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    errors::Error err;
    try {
      renderTemplate(fs, c.name, {{"Name", "Ada"}});
    } catch (const errors::Error& e) {
      err = e;
    }
    platform::log::SetSink(old);
    EXPECT_EQ(err.Text(), c.error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error when tmpl.Execute: " + c.error), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::mailer
