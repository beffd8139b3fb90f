#pragma once
// Test-only: the environment of a server process that keeps everything in
// dir (SQLite in dir/kestrune.db, images in dir/uploads) and serves at
// http://localhost:port; the plain form sends no mail anywhere that listens,
// the mail form sends it to the test mail server's STARTTLS listener,
// trusting its certificate, and runs in production.
#include <cstdlib>
#include <map>
#include <string>

#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "platform/sql/testsupport/scratch.h"
#include "testsupport/testsupport.h"

namespace kestrune::tests::testsupport {

using Env = std::map<std::string, std::string>;

inline Env ServerEnv(const kestrune::testsupport::TempDir& dir, const std::string& port,
                     const std::string& environment) {
  Env env = {
      {"PORT", port},
      {"ENVIRONMENT", environment},
      {"PUBLIC_URL", "http://localhost:" + port},
      {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
      {"SMTP_LOGIN", "mailer"},
      {"SMTP_SENDER", "cms@example.com"},
      {"SMTP_PASSWORD", "mail-password"},
      {"SMTP_HOST", "localhost"},
      {"SMTP_PORT", "2525"},
      {"DB_FILE", dir.File("kestrune.db")},
      {"UPLOAD_DIR", dir.File("uploads")},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
  return env;
}

inline Env ServerEnv(const infrastructure::mailer::testsupport::MailServer& mail, int port,
                     const kestrune::testsupport::TempDir& dir) {
  Env env = ServerEnv(dir, std::to_string(port), "production");
  env["SMTP_HOST"] = mail.host;
  env["SMTP_PORT"] = std::to_string(mail.starttlsPort);
  env["SMTP_LOGIN"] = mail.user;
  env["SMTP_PASSWORD"] = mail.password;
  env["SMTP_SENDER"] = "Kestrune <cms@example.com>";
  env["SSL_CERT_FILE"] = mail.ca;
  return env;
}

// Points the server at the scratch database: its SQLite file, or the
// address and account of its MariaDB or PostgreSQL database.
inline void UseDatabase(Env& env, const platform::sql::testsupport::ScratchDatabase& db) {
  using platform::sql::Dialect;
  if (db.dialect() == Dialect::kSQLite) {
    env["DB_FILE"] = db.name();
    return;
  }
  env.erase("DB_FILE");
  auto s = db.server();
  env["DB_DRIVER"] = db.dialect() == Dialect::kMySQL ? "mysql" : "postgres";
  env["DB_HOST"] = s.host;
  env["DB_PORT"] = s.port;
  env["DB_USER"] = s.user;
  env["DB_PASSWORD"] = s.password;
  env["DB_NAME"] = s.name;
}

}  // namespace kestrune::tests::testsupport
