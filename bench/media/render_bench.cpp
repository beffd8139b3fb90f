// The first render of a 720-pixel-wide WebP (quality 82) of a 3000×2000 JPEG
// photo and of a 2048×1536 RGBA PNG: the variant renderer in this process
// against vipsthumbnail and ImageMagick's convert on the same files. The
// reference tools run as processes, so each is charged its median wall time
// minus the median time of the same tool doing nothing but starting
// ("--version"): what is left is its in-process work.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/infrastructure/imaging/renderer.h"
#include "platform/image/image.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 9;

// Smooth gradients with fine noise: compresses and scales like a photo,
// unlike a flat colour.
platform::image::RGBA photo(int64_t w, int64_t h, bool alpha) {
  platform::image::RGBA img(w, h);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      double fx = static_cast<double>(x) / static_cast<double>(w), fy = static_cast<double>(y) / static_cast<double>(h);
      auto ch = [&](double v) { return static_cast<uint8_t>(std::clamp(v * 255 + noise(rng), 0.0, 255.0)); };
      uint8_t a = alpha ? static_cast<uint8_t>(128 + 127 * std::sin(fx * 9)) : 255;
      p[0] = static_cast<uint8_t>(ch(0.5 + 0.5 * std::sin(fx * 13 + fy * 3)) * a / 255);
      p[1] = static_cast<uint8_t>(ch(fy) * a / 255);
      p[2] = static_cast<uint8_t>(ch(0.5 + 0.5 * std::cos(fy * 17)) * a / 255);
      p[3] = a;
    }
  }
  return img;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double timeCommand(const std::string& cmd) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    runs.push_back(millis(Clock::now() - start));
    if (rc != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      return NAN;
    }
  }
  return median(runs);
}

double timeRenderer(const std::string& data, const domain::image::VariantSettings& settings, size_t* outBytes) {
  infrastructure::imaging::VariantRenderer renderer;
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    std::istringstream in(data);
    auto start = Clock::now();
    auto out = renderer.Render(in, settings);
    runs.push_back(millis(Clock::now() - start));
    *outBytes = out.Content.size();
  }
  return median(runs);
}

void write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

}  // namespace

int main() {
  std::string dir = "/tmp/kestrune-render-bench";
  std::system(("mkdir -p " + dir).c_str());
  std::string jpeg = platform::image::EncodeJPEG(photo(3000, 2000, false), 90);
  std::string png = platform::image::EncodePNG(photo(2048, 1536, true));
  write(dir + "/photo.jpeg", jpeg);
  write(dir + "/alpha.png", png);
  domain::image::VariantSettings settings{720, std::nullopt, "cover", "webp", 82};

  double vipsStart = timeCommand("vipsthumbnail --version");
  double convertStart = timeCommand("convert -version");
  std::printf("tool start-up: vipsthumbnail %.1f ms, convert %.1f ms\n", vipsStart, convertStart);

  struct Source {
    const char* name;
    const std::string& data;
    std::string file;
  } sources[] = {{"3000x2000 JPEG", jpeg, dir + "/photo.jpeg"}, {"2048x1536 RGBA PNG", png, dir + "/alpha.png"}};
  std::printf("%-20s %12s %12s %12s %10s %10s\n", "source", "ours ms", "vips ms", "convert ms", "ours/vips",
              "ours/conv");
  for (const auto& s : sources) {
    size_t bytes = 0;
    double ours = timeRenderer(s.data, settings, &bytes);
    double vips = timeCommand("vipsthumbnail " + s.file + " -s 720x -o " + dir + "/vips.webp[Q=82]") - vipsStart;
    double conv =
        timeCommand("convert " + s.file + " -resize 720x -quality 82 " + dir + "/convert.webp") - convertStart;
    std::printf("%-20s %12.1f %12.1f %12.1f %10.2f %10.2f   (%zu bytes out)\n", s.name, ours, vips, conv, ours / vips,
                ours / conv, bytes);
  }
  return 0;
}
