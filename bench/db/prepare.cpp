// Prepares a migrated database for the read-and-write benchmark: COUNT
// published articles on the default site (half with ~2 KB, half with ~20 KB
// bodies), English as its one language, and a verified user of the Owner
// role; prints the value of that user's session cookie, signed with SECRET.
//
//   bench_db_prepare DRIVER DSN COUNT SECRET
//
// DRIVER and DSN as the server takes them ("sqlite" and the file's path, or
// "postgres" or "mysql" and a connection string).
#include <cstdio>
#include <string>

#include "api/pkg/authtoken/authtoken.h"
#include "bench/articles/seed.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"

namespace repos = kestrune::infrastructure::persistence::repositories;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DRIVER DSN COUNT SECRET\n", argv[0]);
    return 2;
  }
  auto conn = kestrune::infrastructure::persistence::database::Connect(argv[1], argv[2], std::nullopt);
  auto ctx = kestrune::platform::context::Background();
  kestrune::bench::SeedArticles(conn.DB, std::stoi(argv[3]));

  repos::UserRepository users(conn.DB);
  kestrune::domain::user::User u;
  u.Username = "bench-owner";
  u.Email = "bench-owner@example.com";
  u.Password = "unused";
  u.IsVerified = true;
  u.RoleID = repos::RoleRepository(conn.DB).GetByName(ctx, "Owner").ID;
  u = users.Create(ctx, u);
  conn.Close();

  kestrune::api::pkg::authtoken::Auth token{std::string(argv[4])};
  std::printf("%s\n",
              token
                  .Encode(kestrune::api::pkg::authtoken::Claims{{"user_id", static_cast<double>(u.ID)},
                                                                {"token_version", static_cast<double>(u.TokenVersion)}})
                  .c_str());
}
