#pragma once
// Test-only: the mail test server of scripts/test-services (its listeners,
// credentials and certificate, from the environment the script writes) and
// the messages it captured, found by recipient.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsutil/fsutil.h"
#include "platform/json/json.h"
#include "platform/smtp/smtp.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::mailer::testsupport {

namespace json = platform::json;

struct MailServer {
  std::string host, implicitHost, user, password, ca, maildir;
  int starttlsPort = 0, plainPort = 0;

  // Nothing when the test services are not running.
  static std::optional<MailServer> FromEnv() {
    namespace ts = kestrune::testsupport;
    auto host = ts::Env("KESTRUNE_TEST_SMTP_HOST");
    if (!host) return std::nullopt;
    MailServer s;
    s.host = *host;
    s.implicitHost = *ts::Env("KESTRUNE_TEST_SMTP_IMPLICIT_HOST");
    s.user = *ts::Env("KESTRUNE_TEST_SMTP_USER");
    s.password = *ts::Env("KESTRUNE_TEST_SMTP_PASSWORD");
    s.ca = *ts::Env("KESTRUNE_TEST_SMTP_CA");
    s.maildir = *ts::Env("KESTRUNE_TEST_SMTP_MAILDIR");
    s.starttlsPort = std::stoi(*ts::Env("KESTRUNE_TEST_SMTP_STARTTLS_PORT"));
    s.plainPort = std::stoi(*ts::Env("KESTRUNE_TEST_SMTP_PLAIN_PORT"));
    return s;
  }

  // Trust in the server's self-signed certificate.
  platform::smtp::TLSConfig trust() const {
    platform::smtp::TLSConfig t;
    t.RootCAsPEM = platform::fsutil::ReadFile(ca);
    return t;
  }

  struct Captured {
    // listener, mail_from, rcpt_tos, tls, auth_user.
    json::Value record;
    // The message as received.
    std::string message;
  };
  // The message the server accepted for the recipient, if any.
  std::optional<Captured> For(const std::string& rcpt) const {
    std::vector<Captured> all = AllFor(rcpt, 1);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // Every message the server accepted for the recipient (up to limit), in
  // no particular order.
  std::vector<Captured> AllFor(const std::string& rcpt, size_t limit = SIZE_MAX) const {
    std::vector<Captured> out;
    for (const auto& entry : std::filesystem::directory_iterator(maildir)) {
      if (out.size() >= limit) break;
      if (entry.path().extension() != ".json") continue;
      json::Value rec = json::Parse(platform::fsutil::ReadFile(entry.path().string()));
      for (const auto& r : rec.Find("rcpt_tos")->AsArray()) {
        if (r.AsString() == rcpt) {
          auto eml = entry.path();
          eml.replace_extension(".eml");
          out.push_back(Captured{rec, platform::fsutil::ReadFile(eml.string())});
          break;
        }
      }
    }
    return out;
  }
};

// A quoted-printable body decoded (soft line breaks removed).
inline std::string DecodeQuotedPrintable(std::string_view qp) {
  std::string out;
  for (size_t i = 0; i < qp.size(); i++) {
    if (qp[i] == '=' && i + 2 < qp.size() && qp[i + 1] == '\r' && qp[i + 2] == '\n') {
      i += 2;
    } else if (qp[i] == '=' && i + 2 < qp.size()) {
      out += static_cast<char>(std::stoi(std::string(qp.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += qp[i];
    }
  }
  return out;
}

// The decoded body of a captured message.
inline std::string MessageBody(const std::string& message) {
  return DecodeQuotedPrintable(message.substr(message.find("\r\n\r\n") + 4));
}

}  // namespace kestrune::infrastructure::mailer::testsupport
