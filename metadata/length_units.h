#pragma once
#include <cstdint>

namespace stellwick {

// H.264 and HEVC packets whose NAL units carry four-byte big-endian length prefixes, the
// form MP4 and Matroska store.

// Bytes annexb_to_length_units may write for size bytes in start-code form.
int64_t length_units_bound(int32_t size);

// Start-code form to length prefixes, byte for byte as the muxers that store length
// prefixes convert a packet: bytes in front of the first start code are dropped; a unit
// ends where the next start code begins, one zero byte in front of that start code
// counting to it (so a unit in front of a three-byte start code loses a trailing zero);
// a start code needs a byte behind it. dst holds length_units_bound(size) bytes; returns
// the bytes written.
int64_t annexb_to_length_units(const uint8_t* src, int32_t size, uint8_t* dst);

// Length-prefixed units that stay as they are through the muxers' round trip (prefixes
// rewritten to 00 00 00 01, then the conversion above), given units free of start codes
// as emulation prevention keeps them: they fill the packet exactly, each at least one
// byte long and not opening with a zero byte, the packet does not begin 00 00 00 01 (it
// would read as start-code form), and it does not open with a record SEI (its record is
// restored in place, start codes and all).
bool length_units_regular(const uint8_t* data, int32_t size);

// b2_find over the packet's start-code form (length_prefix_to_start_codes), read in
// place from the length-prefixed units of a regular packet: a record found at a unit's
// first byte lies one byte into its prefix, where the start code's 00 00 01 would begin.
int32_t b2_find_in_length_units(const uint8_t* data, int32_t size);

}  // namespace stellwick
