// The encoders and bit rates behind the codec and format indexes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct AVCodec;

namespace ko::audio::detail {

// Codec index i of the lists is wmaEncoders()[i].
std::vector<const AVCodec*> wmaEncoders();
// Format index i is wmaBitRates()[i], 44100 Hz stereo.
std::span<const int32_t> wmaBitRates();

}  // namespace ko::audio::detail
