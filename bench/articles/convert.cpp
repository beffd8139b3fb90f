// Converts one ~20 KB stored body to Markdown and to JSON blocks many times
// and prints the median time per conversion of five rounds. The time is the
// converting thread's CPU time: on a shared machine the wall clock mostly
// measures how long the thread waited for a core.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/articles/body.h"
#include "internal/infrastructure/markdown/converter.h"

namespace {

double threadMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace

int main() {
  kestrune::infrastructure::markdown::Converter converter;
  std::string body = kestrune::bench::ArticleBody(20 * 1024);
  for (const char* format : {"markdown", "json"}) {
    std::vector<double> rounds;
    size_t outBytes = 0;
    for (int round = 0; round < 5; ++round) {
      constexpr int kIterations = 500;
      double start = threadMicros();
      for (int i = 0; i < kIterations; ++i) outBytes = converter.Render(body, format).size();
      rounds.push_back((threadMicros() - start) / kIterations);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("| %s | %zu bytes | %zu bytes | %.1f us |\n", format, body.size(), outBytes, rounds[2]);
  }
}
