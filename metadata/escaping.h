#pragma once
#include <cstdint>

namespace stellwick {

// The 16-byte UUID of the user-data SEI that carries a record: AA FF eight times.
extern const uint8_t sei_identifier[16];

// Replaces every 00 00 01 that starts at offsets 0 to len - 4 with AA AA AB, in place.
// Buffers shorter than 4 bytes stay as they are.
void b2_escape(uint8_t* buf, int32_t len);

// The escaped record start code, which the record search also recognises.
extern const uint8_t b2_escaped_start_code[4];

// Puts every AA AA AB in buf[0, len) back to 00 00 01, in place: the inverse of b2_escape.
void b2_unescape(uint8_t* buf, int32_t len);

// When the packet opens with a record SEI (H.264 or HEVC prefix SEI, payload type 5,
// our identifier), puts every AA AA AB inside its record bytes back to 00 00 01 and
// returns 1. Otherwise returns 0 and leaves the packet alone. Touches nothing outside
// [data, data + size).
int sei_unescape_b2(uint8_t* data, int32_t size);

// Whether the packet opens with a record SEI, as sei_unescape_b2 finds one.
bool opens_with_record_sei(const uint8_t* data, int32_t size);

// Start code, NAL header, payload type, payload size and identifier to put in front of
// an escaped record of len bytes. The buffer is malloc'ed (owned and freed by the
// caller) and exactly *prefix_len bytes long.
uint8_t* sei_prefix_h264(uint32_t len, int32_t* prefix_len);
uint8_t* sei_prefix_hevc(uint32_t len, int32_t* prefix_len);

}  // namespace stellwick
