#pragma once
#include <cstdint>
#include <vector>

#include "common/ffmpeg_ptr.h"

namespace stellwick {

// H.264 and HEVC in containers that store length-prefixed units (MP4, MOV, Matroska):
// the output's stream header in that form makes the muxer store packets as given, so
// copies from such inputs go out as read and only our own packets need converting.

// The muxer stores the codec's units with length prefixes, converting packets and a
// stream header in start-code form itself.
bool muxer_stores_length_units(const AVOutputFormat* muxer, AVCodecID codec);

// The avcC / hvcC stream header the muxer writes for the stream parameters' start-code
// extradata, read back from a header it writes into memory, so the bytes are its own.
// Empty when that fails or gives no such header.
std::vector<uint8_t> stored_stream_header(const AVOutputFormat* muxer, const AVCodecParameters* par,
                                          AVRational time_base);

// carries_stream_headers and headers_offset (stream_headers.h) for length-prefixed units.
bool length_units_carry_stream_headers(const uint8_t* data, int size, AVCodecID codec);
int length_units_headers_offset(const uint8_t* data, int size, AVCodecID codec);

// A packet in start-code form rewritten as the muxer would store it (annexb_to_length_units)
// into buf, which must hold length_units_bound(pkt->size) bytes and the input padding; the
// packet takes buf over. Without buf the run ends as out of memory: the packet cannot go
// out in another form than the header states.
void take_length_units(AVPacket* pkt, AVBufferRef* buf);

// The same with a buffer of its own.
void to_length_units(AVPacket* pkt);

}  // namespace stellwick
