// Converts one ~20 KB stored body to Markdown and to JSON blocks many times
// and prints the median time per conversion of five rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/articles/body.h"
#include "internal/infrastructure/markdown/converter.h"

int main() {
  using clock = std::chrono::steady_clock;
  kestrune::infrastructure::markdown::Converter converter;
  std::string body = kestrune::bench::ArticleBody(20 * 1024);
  for (const char* format : {"markdown", "json"}) {
    std::vector<double> rounds;
    size_t outBytes = 0;
    for (int round = 0; round < 5; ++round) {
      constexpr int kIterations = 500;
      auto start = clock::now();
      for (int i = 0; i < kIterations; ++i) outBytes = converter.Render(body, format).size();
      rounds.push_back(std::chrono::duration<double, std::micro>(clock::now() - start).count() / kIterations);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("| %s | %zu bytes | %zu bytes | %.1f us |\n", format, body.size(), outBytes, rounds[2]);
  }
}
