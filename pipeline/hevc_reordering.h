#pragma once
#include <cstdint>
#include <vector>

#include "common/ffmpeg.h"

namespace stellwick {

// Our HEVC encoder reorders nothing, and its VPS and SPS say so. Beside copied camera
// pictures that are shown in another order than decoded, the stream's header must declare
// their reordering: a container without decode times (Matroska) has readers derive them
// from it, and with none declared those of the copied pictures fall.

// The HEVC extradata (start-code form) with every VPS and SPS declaring at least
// `reorder` pictures of reordering (and a picture buffer to hold them) in each sub-layer
// they describe. Empty when nothing needs changing or a unit cannot be read: the
// extradata then stays as it is.
std::vector<uint8_t> hevc_headers_declaring_reordering(const uint8_t* data, int size, int reorder);

// The same for an opened encoder's extradata, replaced in place. False when it could not
// be replaced (it is then unchanged).
bool declare_reordering(AVCodecContext* enc, int reorder);

}  // namespace stellwick
