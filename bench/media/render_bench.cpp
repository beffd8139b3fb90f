// The first render of a 720-pixel-wide WebP (quality 82) of a 3000×2000 JPEG
// photo and of a 2048×1536 RGBA PNG: the variant renderer in this process
// against vipsthumbnail and ImageMagick's convert on the same files.
//
// The reference tools run as processes. Each is charged its wall time minus
// the wall time of the same command converting a 16×16 image of the same
// format: what is left is its in-process work on the large image, with the
// loading of its libraries and its own start-up taken out (subtracting a bare
// "--version" would leave the library start-up in and flatter us). The
// geometry "720x>" only ever shrinks, as the renderer does, so the small
// image is converted at its own size.
//
// Every round runs each contender once, in turn, so that all of them see the
// same machine; the figures are medians over the rounds. Run it under
// taskset to keep this process and the tools on the same cores.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/infrastructure/imaging/renderer.h"
#include "platform/image/image.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;
constexpr int kDefaultRounds = 11;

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

// One run of a shell command, in milliseconds of wall time; NAN if it fails.
double runCommand(const std::string& cmd) {
  auto start = Clock::now();
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  double ms = millis(Clock::now() - start);
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return NAN;
  }
  return ms;
}

void write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The command lines of the two tools, from input file to output file.
std::string vipsCommand(const std::string& in, const std::string& out) {
  return "vipsthumbnail " + in + " -s '720x>' -o " + out + "[Q=82]";
}
std::string convertCommand(const std::string& in, const std::string& out) {
  return "convert " + in + " -resize '720x>' -quality 82 " + out;
}

struct Source {
  const char* name;
  std::string data;
  std::string file;       // the large image
  std::string smallFile;  // 16×16 of the same format
};

// Milliseconds per round, and what the renderer made.
struct Series {
  std::vector<double> ours, vips, vipsSmall, convert, convertSmall;
  size_t outBytes = 0;
  int64_t outWidth = 0, outHeight = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  std::string dir = "/tmp/kestrune-render-bench";
  std::system(("mkdir -p " + dir).c_str());
  Source sources[] = {
      {"3000x2000 JPEG", platform::image::EncodeJPEG(photo(3000, 2000, false), 90), dir + "/photo.jpeg",
       dir + "/small.jpeg"},
      {"2048x1536 RGBA PNG", platform::image::EncodePNG(photo(2048, 1536, true)), dir + "/alpha.png",
       dir + "/small.png"},
  };
  write(sources[0].file, sources[0].data);
  write(sources[0].smallFile, platform::image::EncodeJPEG(photo(16, 16, false), 90));
  write(sources[1].file, sources[1].data);
  write(sources[1].smallFile, platform::image::EncodePNG(photo(16, 16, true)));
  domain::image::VariantSettings settings{720, std::nullopt, "cover", "webp", 82};
  infrastructure::imaging::VariantRenderer renderer;

  std::printf("load average before: %s; %d rounds\n", loadAverage().c_str(), rounds);
  std::string out = dir + "/out.webp";
  Series series[std::size(sources)];
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < std::size(sources); ++i) {
      const Source& s = sources[i];
      Series& t = series[i];
      std::istringstream in(s.data);
      auto start = Clock::now();
      auto rendered = renderer.Render(in, settings);
      t.ours.push_back(millis(Clock::now() - start));
      t.outBytes = rendered.Content.size();
      platform::image::Size size = platform::image::DeclaredSize(rendered.Content);
      t.outWidth = size.Width, t.outHeight = size.Height;
      t.vips.push_back(runCommand(vipsCommand(s.file, out)));
      t.vipsSmall.push_back(runCommand(vipsCommand(s.smallFile, out)));
      t.convert.push_back(runCommand(convertCommand(s.file, out)));
      t.convertSmall.push_back(runCommand(convertCommand(s.smallFile, out)));
    }
  }
  std::printf("load average after: %s\n\n", loadAverage().c_str());

  std::printf("%-20s %9s %17s %17s %10s %10s\n", "source", "ours ms", "vips ms (16x16)", "convert ms (16x16)",
              "ours/vips", "ours/conv");
  for (size_t i = 0; i < std::size(sources); ++i) {
    const Series& t = series[i];
    double ours = median(t.ours);
    double vipsSmall = median(t.vipsSmall), convertSmall = median(t.convertSmall);
    double vips = median(t.vips) - vipsSmall, conv = median(t.convert) - convertSmall;
    std::printf("%-20s %9.1f %8.1f (%6.1f) %9.1f (%6.1f) %10.2f %10.2f   (%lldx%lld, %zu bytes)\n", sources[i].name,
                ours, vips, vipsSmall, conv, convertSmall, ours / vips, ours / conv, static_cast<long long>(t.outWidth),
                static_cast<long long>(t.outHeight), t.outBytes);
  }
  return 0;
}
