#pragma once
#include <string>

#include "common/ffmpeg_ptr.h"

namespace stellwick {

// The input file opened a second time, its streams probed; null when it does not open or
// has no stream at video_index.
input_ctx_ptr open_input_again(const std::string& path, int video_index);

// Reads the input file a second time, packet by packet without decoding, and tells
// whether any packet of its video stream (at video_index) holds a record. A file that
// does not open again counts as one with records.
bool video_has_records(const std::string& path, int video_index);

}  // namespace stellwick
