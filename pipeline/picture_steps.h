#pragma once
#include <cstdint>
#include <memory>

#include "metadata/record_format.h"
#include "common/ffmpeg_ptr.h"

namespace stellwick {

// The record header of one picture's input packet, held from the parse before decoding
// to the re-insertion after encoding. Move-only: one picture, one owner.
struct picture_record {
  std::unique_ptr<b2_header, free_deleter> rec_header;  // null: nothing goes back
  int32_t rec_header_len = 0;                           // 48, 46 for version 1, 0 without a header
};

// Debug mode dumps the packet's record (or the reason there is none); then the header at
// rec_pos is parsed quietly. pkt is in start-code form and unescaped; it is not changed.
picture_record record_intake(const AVPacket* pkt, int32_t rec_pos);

// With a header: the hash block over the encoded packet, then the header and block in
// front of it for codec_id; the header is released. Without one nothing happens.
void record_reinsertion(AVPacket* pkt, picture_record& rec, AVCodecID codec_id);

// Releases a header that is still held; nothing when there is none.
void record_release(picture_record& rec);

}  // namespace stellwick
