// The development server's first words: on a database without an owner it
// says where to register; restarted on the same database once the owner
// exists, it does not.
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "testsupport/http_client.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace repos = infrastructure::persistence::repositories;
using testsupport::Process;
using testsupport::ProcessOptions;

constexpr std::chrono::seconds kLimit{60};
constexpr std::string_view kHint =
    "Open http://localhost:8080/ in a browser and register: the first account becomes the owner";

// Serves once on the database in dir, answers one request and stops; the
// whole log, read after the exit, so nothing logged before serving is
// still on its way.
std::string serveOnce(const testsupport::TempDir& dir) {
  ProcessOptions o;
  o.env = testsupport::ServerEnv(dir.path(), "development");
  o.cwd = dir.path();
  o.timeout = kLimit;
  Process proc(KESTRUNE_BINARY, o);
  const int port = testsupport::ListeningPort(proc);
  EXPECT_NE(port, 0) << proc.Stderr();
  // The hint, when there is one, is logged before the first request is
  // served.
  if (port != 0) {
    EXPECT_EQ(platform::http::testing::Do(port, "GET", "/healthz").Status, 200);
  }
  proc.Signal(SIGTERM);
  auto result = proc.Wait();
  EXPECT_EQ(result.status, 0) << result.err;
  return result.err;
}

void addOwner(const testsupport::TempDir& dir) {
  const auto ctx = platform::context::Background();
  auto conn = infrastructure::persistence::database::Connect("sqlite", dir.File("kestrune.db"), std::nullopt);
  domain::user::User u;
  u.Username = "ada";
  u.Email = "ada@example.com";
  u.Password = "unused";
  u.IsVerified = true;
  u.RoleID = repos::RoleRepository(conn.DB).GetByName(ctx, "Owner").ID;
  repos::UserRepository(conn.DB).Create(ctx, u);
  conn.DB.Close();
}

TEST(DevelopmentWelcome, SaysWhereToRegisterOnlyWhileThereIsNoOwner) {
  testsupport::TempDir dir;
  const std::string fresh = serveOnce(dir);
  EXPECT_NE(fresh.find(kHint), std::string::npos) << fresh;

  addOwner(dir);
  const std::string owned = serveOnce(dir);
  EXPECT_NE(owned.find(" (development) listening on "), std::string::npos) << owned;
  EXPECT_EQ(owned.find("register"), std::string::npos) << owned;
}

}  // namespace
}  // namespace kestrune
