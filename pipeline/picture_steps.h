#pragma once
#include <cstdint>
#include <memory>

#include "metadata/record_format.h"
#include "common/ffmpeg_ptr.h"

namespace stellwick {

struct run_state;

// The record header of one picture's input packet, held from the parse before decoding
// to the re-insertion after encoding. Move-only: one picture, one owner.
struct picture_record {
  std::unique_ptr<b2_header, free_deleter> rec_header;  // null: nothing goes back
  int32_t rec_header_len = 0;                           // 48, 46 for version 1, 0 without a header
};

// Debug mode dumps the packet's record (or the reason there is none); then the header at
// rec_pos is parsed quietly. pkt is in start-code form and unescaped; it is not changed.
picture_record record_intake(const AVPacket* pkt, int32_t rec_pos);

// Fills the overlay texts for one decoded picture (of st's decoder, at its size) from the
// record of its input packet in_pkt (start-code form, record at rec_pos; null or -1: no
// record) and from the options, then, unless -x is given, draws them and the record's
// status boxes into it. A planar 4:2:0 picture that gets boxes comes out in a flat buffer
// of st.pic_pool; any other keeps its planes. Size and pixel format stay as they were.
void overlay_picture(run_state& st, const AVPacket* in_pkt, AVFrame* frame, int32_t rec_pos, const picture_record& rec);

// With a header: the hash block over the encoded packet, then the header and block in
// front of it for codec_id; the header is released. Without one nothing happens.
void record_reinsertion(AVPacket* pkt, picture_record& rec, AVCodecID codec_id);

// A JPEG decoder reads every marker it meets, in front of the picture's start as well: a
// record in front of a picture whose bytes hold one (FF and a marker code; its hash block
// is as good as random) leaves the picture undecodable. Such a record goes into a comment
// segment right behind the picture's start instead, which decoders skip and the record
// search still finds among a packet's first bytes.
bool holds_jpeg_marker(const uint8_t* bytes, int32_t len);

// Puts the bytes into a comment segment behind the JPEG picture's start marker. False, with
// the packet as it was, when the packet opens with no start marker, the bytes do not fit
// one segment or the packet cannot grow.
bool put_into_jpeg_comment(AVPacket* pkt, const uint8_t* bytes, int32_t len);

// Releases a header that is still held; nothing when there is none.
void record_release(picture_record& rec);

}  // namespace stellwick
