#pragma once
#include <cstdint>
#include <vector>

#include "common/ffmpeg.h"

namespace stellwick {

// The stream headers a decoder needs before a key picture, when they travel inside the
// packets: H.264 SPS/PPS, HEVC VPS/SPS/PPS, MPEG-4 part 2 VOS/VOL. Bytes are in
// start-code form throughout.

// Codecs whose headers can go in front of a key picture in band.
bool headers_go_in_band(AVCodecID codec);

// A unit's type from its first byte: the NAL unit type for H.264 and HEVC, the start
// code's value for MPEG-4 part 2.
int unit_type_of(uint8_t first, AVCodecID codec);
// An access unit delimiter (H.264, HEVC).
bool is_delimiter(int type, AVCodecID codec);
// A unit that holds picture data: H.264 slices (1-5), HEVC VCL units (0-31), an MPEG-4
// part 2 VOP.
bool is_picture_unit(int type, AVCodecID codec);
// The unit that makes a packet carry its stream headers: an SPS (H.264, HEVC), a VOS or
// a VOL (MPEG-4 part 2).
bool opens_stream_headers(int type, AVCodecID codec);

// The packet already carries its stream headers: an SPS (H.264, HEVC), or a VOS or VOL
// (MPEG-4 part 2).
bool carries_stream_headers(const uint8_t* data, int size, AVCodecID codec);

// Where headers go in the packet: behind a leading access unit delimiter, else at 0.
int headers_offset(const uint8_t* data, int size, AVCodecID codec);

// The headers of an extradata block in start-code form: for H.264 and HEVC its parameter
// sets alone, each behind a four-byte start code; for MPEG-4 part 2 the block as it is.
// Empty for any other form (length-prefixed avcC/hvcC among them) or codec.
std::vector<uint8_t> headers_from_start_code_extradata(const uint8_t* data, int size, AVCodecID codec);

// MPEG-4 part 2: clears the low_delay flag of every VOL in the bytes that states one.
// Our encoder's VOL states no decoder delay, since it writes no B-VOPs; in a stream that
// also holds reordered camera pictures that switches a decoder coming from them to no
// delay, and the reference picture it still holds is never shown (or, the other way, our
// last picture is shown twice). A VOL with the flag clear allows B-VOPs without needing any.
void clear_vol_low_delay(uint8_t* data, int size);

// MPEG-4 part 2: bits of the VOP time increment as the last VOL in front of the bytes'
// first VOP states them; -1 when they hold no VOL that can be read.
int vop_time_increment_bits(const uint8_t* data, int size);

// MPEG-4 part 2: 1 when the first VOP of the bytes is a coded intra picture, 0 for any
// other VOP, -1 when they hold none. Encoders that pack a B-VOP behind the P-VOP it refers
// to write a VOP that codes nothing where the packed picture stood, with the type of the
// picture shown there: intra, but no picture to start decoding at. time_bits: from the
// stream's VOL; below 1 the VOP's coded flag cannot be found and its type alone counts.
int first_vop_is_coded_intra(const uint8_t* data, int size, int time_bits);

// Widens every three-byte start code of the packet to four bytes. Muxers that store length
// prefixes write a unit behind a three-byte one with a different byte count (and drop a
// trailing zero in front of it), so a hash over the packet would no longer hold in the
// file. False, with the packet as it was, when it cannot grow.
bool widen_start_codes(AVPacket* pkt);

// Puts n bytes into the packet at offset at (0 to its size). False, with the packet as it
// was, when it cannot grow.
bool put_into_packet(AVPacket* pkt, int at, const uint8_t* bytes, int n);

}  // namespace stellwick
