// Catmull-Rom scaling in two separable passes over premultiplied pixels:
// first along rows into a floating-point strip, then along columns into the
// destination. The weights of each output column and row are computed once.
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
  }
  return t;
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
  // Only the source rows some output row reads are filtered horizontally.
  int64_t rowLo = v.first.front();
  int64_t rowHi = v.first.back() + v.count.back();
  std::vector<float> strip(static_cast<size_t>(rowHi - rowLo) * static_cast<size_t>(dw) * 4);
  for (int64_t y = rowLo; y < rowHi; ++y) {
    const uint8_t* row = src.At(sr.MinX, sr.MinY + y);
    float* out = strip.data() + static_cast<size_t>(y - rowLo) * static_cast<size_t>(dw) * 4;
    for (int64_t x = 0; x < dw; ++x) {
      const float* w = h.weights.data() + h.offset[x];
      const uint8_t* p = row + (h.first[x] - 0) * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (int32_t k = 0; k < h.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      out[x * 4] = r, out[x * 4 + 1] = g, out[x * 4 + 2] = b, out[x * 4 + 3] = a;
    }
  }
  std::vector<float> acc(static_cast<size_t>(dw) * 4);
  for (int64_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = v.weights.data() + v.offset[y];
    for (int32_t k = 0; k < v.count[y]; ++k) {
      const float* in = strip.data() + static_cast<size_t>(v.first[y] + k - rowLo) * static_cast<size_t>(dw) * 4;
      float weight = w[k];
      for (int64_t i = 0; i < dw * 4; ++i) acc[i] += weight * in[i];
    }
    uint8_t* d = dst.At(dr.MinX, dr.MinY + y);
    for (int64_t x = 0; x < dw; ++x, d += 4) {
      // The kernel's negative lobes can overshoot: keep alpha in range and
      // each premultiplied colour at most its alpha.
      uint8_t a = clampByte(acc[x * 4 + 3], 255.0f);
      uint8_t s[4] = {clampByte(acc[x * 4], a), clampByte(acc[x * 4 + 1], a), clampByte(acc[x * 4 + 2], a), a};
      unsigned inverse = 255u - a;
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + (d[c] * inverse + 127) / 255);
    }
  }
}

}  // namespace kestrune::platform::image
