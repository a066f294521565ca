#pragma once
#include <cstdint>

struct AVPacket;

namespace stellwick {

// Rewrites each four-byte big-endian NAL length prefix as the start code 00 00 00 01,
// in place, so every NAL unit keeps its position. Returns 2 (and changes nothing) when
// the data already begins with 00 00 00 01, else 1. Writes only inside [data, data + size).
int length_prefix_to_start_codes(uint8_t* data, int32_t size);

// Offset of the record's start code (00 00 01 B2 or its escaped form AA AA AB B2), or -1.
// A start within the first 100 bytes wins at its lowest offset; otherwise the one
// closest to the end, at offsets up to size - 6. Packets of 99 bytes or less hold none.
int32_t b2_find(const AVPacket* pkt);
int32_t b2_find(const uint8_t* data, int32_t size);

// The three bytes in front of a B2 byte at p, which the caller holds, make a record's
// start code: 00 00 01 or its escaped form AA AA AB.
inline bool b2_start_before(const uint8_t* p) {
  return (p[-3] == 0x00 && p[-2] == 0x00 && p[-1] == 0x01) || (p[-3] == 0xAA && p[-2] == 0xAA && p[-1] == 0xAB);
}

// Whether a start code found at `at` begins a record: MPEG-4 part 2 (mpeg4_part2 true)
// writes its own user data behind the same start code, so there only a record's versions
// count.
bool b2_found_record(const uint8_t* data, int32_t size, int32_t at, bool mpeg4_part2);

}  // namespace stellwick
