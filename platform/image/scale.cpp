// Catmull-Rom scaling in two separable passes over premultiplied pixels,
// one output row at a time: first down the columns, summing the source rows
// that output row reads into one floating-point line, then along that line
// into the destination row. The column pass is the heavy one (every source
// column times every vertical tap) and runs over contiguous bytes, so the
// compiler turns it into vector code; the row pass only touches the already
// shrunk line. The weights of each output column and row are computed once.
#include <algorithm>
#include <cmath>

#include "platform/image/image.h"

namespace kestrune::platform::image {

namespace {

double catmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// For each output position, the first source index and its normalised
// weights (all taps of one output stored contiguously).
struct taps {
  std::vector<int64_t> first;
  std::vector<int32_t> count;
  std::vector<int64_t> offset;
  std::vector<float> weights;
  // The source indices any output reads: [lo, hi).
  int64_t lo = 0, hi = 0;
};

taps tapsFor(int64_t sourceLength, int64_t targetLength) {
  taps t;
  t.first.resize(targetLength);
  t.count.resize(targetLength);
  t.offset.resize(targetLength);
  double scale = static_cast<double>(sourceLength) / static_cast<double>(targetLength);
  // Shrinking widens the kernel so every source pixel contributes.
  double widen = std::max(1.0, scale);
  double support = 2 * widen;
  std::vector<double> w;
  t.lo = sourceLength, t.hi = 0;
  for (int64_t i = 0; i < targetLength; ++i) {
    double center = (static_cast<double>(i) + 0.5) * scale;
    int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - support)));
    int64_t hi = std::min<int64_t>(sourceLength - 1, static_cast<int64_t>(std::ceil(center + support)));
    w.clear();
    double total = 0;
    for (int64_t k = lo; k <= hi; ++k) {
      double v = catmullRom((static_cast<double>(k) + 0.5 - center) / widen);
      w.push_back(v);
      total += v;
    }
    // Trim zero weights at both ends so the inner loops stay short.
    size_t begin = 0, end = w.size();
    while (begin < end && w[begin] == 0) ++begin;
    while (end > begin && w[end - 1] == 0) --end;
    t.first[i] = lo + static_cast<int64_t>(begin);
    t.count[i] = static_cast<int32_t>(end - begin);
    t.offset[i] = static_cast<int64_t>(t.weights.size());
    for (size_t k = begin; k < end; ++k) t.weights.push_back(static_cast<float>(total != 0 ? w[k] / total : 0));
    if (t.count[i] > 0) {
      t.lo = std::min(t.lo, t.first[i]);
      t.hi = std::max(t.hi, t.first[i] + t.count[i]);
    }
  }
  if (t.hi < t.lo) t.lo = t.hi = 0;
  return t;
}

// On x86-64 the column pass is also built for AVX2, twice as wide as the
// SSE2 every such processor has; the loader picks the version the machine
// runs. Neither contracts into fused multiply-adds, so both give the same
// bytes.
#if defined(__x86_64__) && defined(__GNUC__)
#define KESTRUNE_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define KESTRUNE_WIDE_VECTORS
#endif

// line[i] += the weighted sum of rows[k][i] over the taps, four taps per
// sweep so the line is loaded and stored a quarter as often.
KESTRUNE_WIDE_VECTORS void accumulateRows(float* __restrict line, const uint8_t* const* rows, const float* weights,
                                          int32_t count, int64_t n) {
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const uint8_t* __restrict r0 = rows[k];
    const uint8_t* __restrict r1 = rows[k + 1];
    const uint8_t* __restrict r2 = rows[k + 2];
    const uint8_t* __restrict r3 = rows[k + 3];
    float w0 = weights[k], w1 = weights[k + 1], w2 = weights[k + 2], w3 = weights[k + 3];
    for (int64_t i = 0; i < n; ++i) {
      line[i] += w0 * static_cast<float>(r0[i]) + w1 * static_cast<float>(r1[i]) + w2 * static_cast<float>(r2[i]) +
                 w3 * static_cast<float>(r3[i]);
    }
  }
  for (; k < count; ++k) {
    const uint8_t* __restrict r = rows[k];
    float w = weights[k];
    for (int64_t i = 0; i < n; ++i) line[i] += w * static_cast<float>(r[i]);
  }
}

uint8_t clampByte(float v, float hi) {
  v = std::clamp(v, 0.0f, hi);
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

void ScaleCatmullRom(const RGBA& src, Rect sr, RGBA& dst, Rect dr) {
  int64_t sw = sr.Width(), sh = sr.Height(), dw = dr.Width(), dh = dr.Height();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  taps h = tapsFor(sw, dw);
  taps v = tapsFor(sh, dh);
  // Only the source columns some output column reads are summed.
  int64_t n = (h.hi - h.lo) * 4;
  std::vector<float> line(static_cast<size_t>(n));
  std::vector<const uint8_t*> rows;
  for (int64_t y = 0; y < dh; ++y) {
    std::fill(line.begin(), line.end(), 0.0f);
    rows.clear();
    for (int32_t k = 0; k < v.count[y]; ++k) rows.push_back(src.At(sr.MinX + h.lo, sr.MinY + v.first[y] + k));
    accumulateRows(line.data(), rows.data(), v.weights.data() + v.offset[y], v.count[y], n);
    uint8_t* d = dst.At(dr.MinX, dr.MinY + y);
    for (int64_t x = 0; x < dw; ++x, d += 4) {
      const float* w = h.weights.data() + h.offset[x];
      const float* p = line.data() + (h.first[x] - h.lo) * 4;
      // Even and odd taps in two sums, so that each addition need not wait
      // for the one before it.
      float acc[4] = {0, 0, 0, 0}, odd[4] = {0, 0, 0, 0};
      int32_t k = 0;
      for (; k + 2 <= h.count[x]; k += 2, p += 8) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
        for (int c = 0; c < 4; ++c) odd[c] += w[k + 1] * p[4 + c];
      }
      if (k < h.count[x]) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) acc[c] += odd[c];
      // The kernel's negative lobes can overshoot: keep alpha in range and
      // each premultiplied colour at most its alpha.
      uint8_t a = clampByte(acc[3], 255.0f);
      uint8_t s[4] = {clampByte(acc[0], a), clampByte(acc[1], a), clampByte(acc[2], a), a};
      unsigned inverse = 255u - a;
      if (inverse == 0) {
        std::copy(s, s + 4, d);
        continue;
      }
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + (d[c] * inverse + 127) / 255);
    }
  }
}

}  // namespace kestrune::platform::image
