#include "pipeline/picture_steps.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/options.h"
#include "metadata/byte_cursor.h"
#include "metadata/escaping.h"
#include "metadata/record_dump.h"
#include "metadata/record_reader.h"
#include "metadata/record_reinsertion.h"
#include "overlay/drawtext_graph.h"
#include "overlay/status_boxes.h"
#include "overlay/text_slots.h"
#include "overlay/text_sources.h"
#include "pipeline/interruption.h"
#include "pipeline/run_state.h"

namespace stellwick {

namespace {

// The record's texts first, then the options: the last source of a slot wins.
void fill_overlay_slots(const AVPacket* in_pkt, int32_t rec_pos, const picture_record& rec) {
  if (const b2_header* hdr = rec.rec_header.get()) {
    set_pending_text(&name_slot, overlay_name_from_record(hdr));
    set_pending_text(&dtime_slot, overlay_time_from_record(hdr, opt_date_format ? opt_date_format->c_str() : nullptr));
    line_block lines;
    int32_t ext_len = 0;
    if (b2_ext1* ext1 = in_pkt ? b2_get_ext1(in_pkt, hdr, rec_pos + rec.rec_header_len, 1, &ext_len, &lines) : nullptr) {
      set_pending_text(&top_slot, overlay_lines_from_ext1(hdr, ext1, &lines));
      free_line_block(&lines);
      free(ext1);
    }
  }
  // Also the empty text once standard input has been read: the record's lines go.
  if (opt_read_stdin) set_pending_text(&top_slot, overlay_text_from_stdin(interruption_fd()));
  if (opt_camera_name) set_pending_text(&name_slot, overlay_text_copy(opt_camera_name->c_str()));
  if (opt_dtime) set_pending_text(&dtime_slot, overlay_text_copy(opt_dtime->c_str()));
}

bool planar_420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

// The record's first kind-2 entry as two status boxes. They are drawn into a flat copy of
// the picture, which becomes the frame's one buffer: the encoder may keep the frame past
// the next picture, so each boxed picture has a buffer of its own from the pool. Pictures
// without boxes keep their planes; the encoder reads the same pixels either way.
void draw_record_status(run_state& st, const AVPacket* in_pkt, AVFrame* frame, int32_t rec_pos,
                        const picture_record& rec) {
  const b2_header* hdr = rec.rec_header.get();
  if (!hdr || !in_pkt) return;
  // The boxes are drawn as planar 4:2:0, and only into a picture that fits the buffer of the
  // encoder's size (not one that -H makes smaller).
  const int32_t width = frame->width, height = frame->height;
  if (!planar_420(frame->format) || yuv420_flat_size(width, height) > st.pic_buf_size) return;
  int32_t ext_len = 0;
  std::unique_ptr<b2_ext2, free_deleter> ext2(b2_get_ext2(in_pkt, hdr, rec_pos + rec.rec_header_len, &ext_len));
  if (!ext2) return;

  AVBufferRef* flat = av_buffer_pool_get(st.pic_pool.get());
  if (!flat) end_run_out_of_memory(static_cast<uint64_t>(st.pic_buf_size));
  const auto format = static_cast<AVPixelFormat>(frame->format);
  if (av_image_copy_to_buffer(flat->data, st.pic_buf_size, frame->data, frame->linesize, format, width, height, 1) < 0) {
    av_buffer_unref(&flat);
    return;
  }
  char work[32], status_text1[6], status_text2[6], status_colour1[7], status_colour2[7];
  parse_status_string(ext2->timestr, work, status_text1, status_text2, status_colour2, status_colour1);
  const bool full_range = frame->format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
  draw_status_boxes(flat->data, ext2->x_loc, ext2->y_loc, width, height, status_text2, status_text1, status_colour2,
                    status_colour1, full_range);

  // The picture's own buffers are no longer read: the flat copy takes their place.
  for (AVBufferRef*& buf : frame->buf) av_buffer_unref(&buf);
  for (int i = 0; i < frame->nb_extended_buf; ++i) av_buffer_unref(&frame->extended_buf[i]);
  av_freep(&frame->extended_buf);
  frame->nb_extended_buf = 0;
  frame->buf[0] = flat;
  av_image_fill_arrays(frame->data, frame->linesize, flat->data, format, width, height, 1);
}

}  // namespace

picture_record record_intake(const AVPacket* pkt, int32_t rec_pos) {
  if (opt_debug) b2_dump(pkt);
  picture_record rec;
  int32_t len = 0;
  rec.rec_header.reset(b2_parse_header(pkt, &len, 0, rec_pos));
  rec.rec_header_len = rec.rec_header ? len : 0;
  // A record found in escaped form outside the leading SEI stays escaped in the packet;
  // its header goes back (and is hashed) as the record's plain one.
  if (rec.rec_header && !memcmp(rec.rec_header->start_code, b2_escaped_start_code, sizeof b2_escaped_start_code)) {
    b2_unescape(reinterpret_cast<uint8_t*>(rec.rec_header.get()), rec.rec_header_len);
  }
  return rec;
}

bool holds_jpeg_marker(const uint8_t* bytes, int32_t len) {
  const byte_cursor in = byte_cursor::of(bytes, len);
  // Every FF but the last byte, with the byte behind it.
  for (ptrdiff_t i = 0; (i = in.find_byte(0xFF, i, len - 1)) >= 0; ++i) {
    const uint8_t marker = in.peek_at(i + 1);
    if (marker >= 0xC0 && marker <= 0xFE) return true;
  }
  return false;
}

bool put_into_jpeg_comment(AVPacket* pkt, const uint8_t* bytes, int32_t len) {
  static const uint8_t start_of_image[2] = {0xFF, 0xD8};
  const int old = pkt->size;
  const int64_t segment = int64_t{len} + 2;  // the length field counts itself
  if (!byte_cursor::of(pkt->data, old).bytes_at(0, start_of_image, 2) || len <= 0 || segment > 0xFFFF) return false;
  if (segment + 2 > int64_t{INT_MAX} - AV_INPUT_BUFFER_PADDING_SIZE - old) return false;
  if (av_grow_packet(pkt, static_cast<int>(segment + 2)) < 0) return false;
  // The growth may have moved the payload; the image behind its first marker moves on by
  // the segment and its marker, ending at the grown size.
  uint8_t* d = pkt->data;
  memmove(d + 4 + segment, d + 2, static_cast<size_t>(old - 2));
  byte_writer w = byte_writer::of(d, pkt->size);
  w.seek(2);
  const uint8_t head[4] = {0xFF, 0xFE, static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment & 0xFF)};
  w.put_buffer(head, sizeof head);
  w.put_buffer(bytes, static_cast<size_t>(len));
  return true;
}

void overlay_picture(run_state& st, const AVPacket* in_pkt, AVFrame* frame, int32_t rec_pos, const picture_record& rec) {
  fill_overlay_slots(in_pkt, rec_pos, rec);
  // Under -x the texts wait in their slots: the next picture's sources replace them.
  if (opt_no_overlay) return;
  apply_drawtext_overlay(st.video_dec_ctx.get(), frame, st.in_video_stream->time_base);
  draw_record_status(st, in_pkt, frame, rec_pos, rec);
}

void record_reinsertion(AVPacket* pkt, picture_record& rec, AVCodecID codec_id) {
  if (!rec.rec_header) return;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(rec.rec_header.release());
  const int32_t len = b2_append_hash(&bytes, rec.rec_header_len, pkt);
  if (codec_id == AV_CODEC_ID_MJPEG && holds_jpeg_marker(bytes, len) && put_into_jpeg_comment(pkt, bytes, len)) {
    if (opt_debug) log_msg(6, 0, "%s: Record put into a JPEG comment: its bytes read as a marker", "main");
  } else {
    b2_insert(pkt, bytes, len, codec_id);
  }
  free(bytes);
  rec.rec_header_len = 0;
}

void record_release(picture_record& rec) {
  rec.rec_header.reset();
  rec.rec_header_len = 0;
}

}  // namespace stellwick
