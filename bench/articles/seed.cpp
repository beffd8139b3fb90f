// Fills a prepared SQLite database with published articles on the default
// site: half with ~2 KB bodies, half with ~20 KB.
#include "bench/articles/seed.h"

#include <cstdio>
#include <string>

#include "internal/infrastructure/persistence/database/database.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DB_FILE COUNT\n", argv[0]);
    return 2;
  }
  auto conn = kestrune::infrastructure::persistence::database::Connect("sqlite", argv[1], std::nullopt);
  int count = std::stoi(argv[2]);
  kestrune::bench::SeedArticles(conn.DB, count);
  conn.DB.Close();
  std::printf("%d articles\n", count);
}
