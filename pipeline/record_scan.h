#pragma once
#include <string>

namespace stellwick {

// Reads the input file a second time, packet by packet without decoding, and tells
// whether any packet of its video stream (at video_index) holds a record. A file that
// does not open again counts as one with records.
bool video_has_records(const std::string& path, int video_index);

}  // namespace stellwick
