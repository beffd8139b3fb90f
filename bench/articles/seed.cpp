// Fills a prepared database with published articles on the default site:
// half with ~2 KB bodies, half with ~20 KB, or all of about BODY_BYTES. All in
// one transaction, so that tens of thousands go in within seconds rather than
// one commit each.
//
//   bench_articles_seed DB_FILE COUNT [BODY_BYTES]            (SQLite)
//   bench_articles_seed DRIVER CONNECTION COUNT [BODY_BYTES]  (sqlite, mysql or
//                                                            postgres, the
//                                                            string start-up
//                                                            builds)
#include "bench/articles/seed.h"

#include <cstdio>
#include <string>
#include <vector>

#include "internal/infrastructure/persistence/database/database.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string driver = "sqlite";
  if (!args.empty() && (args[0] == "sqlite" || args[0] == "mysql" || args[0] == "postgres")) {
    driver = args[0];
    args.erase(args.begin());
  }
  if (args.size() != 2 && args.size() != 3) {
    std::fprintf(stderr, "usage: %s DB_FILE COUNT [BODY_BYTES]\n       %s DRIVER CONNECTION COUNT [BODY_BYTES]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const int count = std::stoi(args[1]);
  const size_t bodyBytes = args.size() == 3 ? std::stoul(args[2]) : 0;
  auto conn = kestrune::infrastructure::persistence::database::Connect(driver, args[0], std::nullopt);
  conn.DB.Transaction(
      [&](const kestrune::platform::sql::DB& tx) { kestrune::bench::SeedArticles(tx, count, bodyBytes); });
  conn.DB.Close();
  std::printf("%d articles\n", count);
}
