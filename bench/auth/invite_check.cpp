// What checking an invitation code costs (the anonymous GET /v1/auth/invite),
// with no invite pending and with 50: a code is found by one indexed lookup
// of its digest, so a wrong guess costs the same in both. For comparison,
// the same 50 invites stored without digests, as older builds kept them,
// which are checked against their bcrypt hashes one by one. Real bcrypt
// (cost 12) hashes the stored codes, as the server does; SQLite on a file
// in /tmp.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/repositories/invite_repository.h"
#include "internal/infrastructure/useCases/inviteUseCases.h"
#include "platform/crypto/crypto.h"
#include "platform/random/random.h"

namespace {

using namespace kestrune;
namespace useCases = infrastructure::useCases;
using Clock = std::chrono::steady_clock;

// The median time of one check of a code that matches no invite.
double medianCheckMicros(useCases::GetInviteUseCase& get, int rounds) {
  const platform::context::Context ctx = platform::context::Background();
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const std::string guess = platform::random::UUIDv4();
    const auto start = Clock::now();
    try {
      get.GetInvite(ctx, guess);
    } catch (...) {
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const std::string path = "/tmp/kestrune-invite-bench-" + std::to_string(getpid()) + ".db";
  platform::sql::DB db = platform::sql::OpenSQLite({.path = path});
  infrastructure::persistence::database::Migrate(db, "http://localhost:8080");
  auto invites = std::make_shared<infrastructure::persistence::repositories::InviteRepository>(db);
  auto hasher = std::make_shared<infrastructure::hashing::BcryptHasher>();
  useCases::GetInviteUseCase get(invites, hasher);
  const platform::context::Context ctx = platform::context::Background();

  const double none = medianCheckMicros(get, 2000);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string code = platform::random::UUIDv4();
    domain::invite::Invite inv;
    inv.Email = "invitee" + std::to_string(i);
    inv.Email += "@example.com";
    inv.HashedCode = hasher->Hash(ctx, code);
    inv.CodeDigest = platform::crypto::Sha256Hex(code);
    inv.CreatedAt = platform::timeutil::Now();
    inv.ExpiresAt = inv.CreatedAt.Add(useCases::kInviteLifetime);
    inv.InvitedBy = 1;
    ids.push_back(invites->Create(ctx, inv).ID);
  }
  const double fifty = medianCheckMicros(get, 2000);
  db.Exec("UPDATE invites SET code_digest = NULL");
  const double undigested = medianCheckMicros(get, 3);

  std::printf("pending invites | check of a wrong code (median)\n");
  std::printf("0               | %.1f us\n", none);
  std::printf("50              | %.1f us (%.2f x none)\n", fifty, fifty / none);
  std::printf("50, no digests  | %.0f us (checked the old way)\n", undigested);
  db.Close();
  unlink(path.c_str());
  return 0;
}
