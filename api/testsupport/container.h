#pragma once
// Test-only: the server's real wiring (repositories, use cases, shared
// middleware) on a fresh SQLite database in a directory of its own, closed
// at the end of the test.
#include <functional>

#include "api/container.h"
#include "internal/infrastructure/config/settings.h"
#include "testsupport/testsupport.h"

namespace kestrune::api::testsupport {

// Settings of a server that keeps everything in dir: SQLite in
// dir/data/kestrune.db, images in dir/uploads.
inline infrastructure::config::Settings TestSettings(const kestrune::testsupport::TempDir& dir) {
  infrastructure::config::Settings s;
  s.Environment = "test";
  s.PublicURL = "http://localhost:8080";
  s.JWTSecret = "k3stRune-test-secret-0123456789abcdefXYZ";
  s.DBFile = dir.File("data/kestrune.db");
  s.UploadDir = dir.File("uploads");
  s.Database.Driver = "sqlite";
  s.Storage.Driver = "local";
  s.Port = "0";
  s.Version = "v1.2.3";
  s.Smtp = {"mailer", "cms@example.com", "mail-password", "localhost", 2525, false};
  s.AuthRateLimit = {5, std::chrono::seconds(60)};
  s.WebAuthn = {"localhost", "Kestrune", {"http://localhost:8080"}};
  return s;
}

class TestContainer {
 public:
  // adjust may change the settings before anything is opened.
  explicit TestContainer(const std::function<void(infrastructure::config::Settings&)>& adjust = nullptr)
      : settings(TestSettings(dir)) {
    if (adjust) adjust(settings);
    container = InitContainer(settings);
  }
  ~TestContainer() {
    if (container.close) container.close();
  }
  TestContainer(const TestContainer&) = delete;
  TestContainer& operator=(const TestContainer&) = delete;

  UseCases& useCases() const { return *container.useCases; }

  kestrune::testsupport::TempDir dir;
  infrastructure::config::Settings settings;
  Container container;
};

}  // namespace kestrune::api::testsupport
