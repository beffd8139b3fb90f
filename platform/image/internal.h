#pragma once
// Helpers shared by the decoders, encoders and the resampler.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image/image.h"

namespace kestrune::platform::image {

// Straight alpha to premultiplied, in place: count RGBA pixels, or a whole
// image.
void premultiply(uint8_t* pixels, size_t count);
void premultiply(RGBA& img);
// A straight-alpha copy of the pixels, for the encoders.
std::vector<uint8_t> unpremultiplied(const RGBA& img);

}  // namespace kestrune::platform::image
