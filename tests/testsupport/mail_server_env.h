#pragma once
// Test-only: the environment of a production server process on SQLite in
// dir, serving at http://localhost:port, whose mail goes to the test mail
// server's STARTTLS listener, trusting its certificate.
#include <cstdlib>
#include <map>
#include <string>

#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "testsupport/testsupport.h"

namespace kestrune::tests::testsupport {

inline std::map<std::string, std::string> ServerEnv(const infrastructure::mailer::testsupport::MailServer& mail,
                                                    int port, const kestrune::testsupport::TempDir& dir) {
  std::map<std::string, std::string> env = {
      {"PORT", std::to_string(port)},
      {"ENVIRONMENT", "production"},
      {"PUBLIC_URL", "http://localhost:" + std::to_string(port)},
      {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
      {"SMTP_HOST", mail.host},
      {"SMTP_PORT", std::to_string(mail.starttlsPort)},
      {"SMTP_LOGIN", mail.user},
      {"SMTP_PASSWORD", mail.password},
      {"SMTP_SENDER", "Kestrune <cms@example.com>"},
      {"SSL_CERT_FILE", mail.ca},
      {"DB_FILE", dir.File("kestrune.db")},
      {"UPLOAD_DIR", dir.File("uploads")},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
  return env;
}

}  // namespace kestrune::tests::testsupport
