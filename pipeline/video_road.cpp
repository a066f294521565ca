/*
 * Prepares each input video packet for the road and sets up the road from the input stream, the
 * set-up's encoder and the output stream. Packets get their MPEG-4 key flag from their first VOP
 * and the record's position from a search over the start-code form; length-prefixed input is first
 * converted into the scratch buffer. start_code_view and record_usable read that scratch, so for
 * length-prefixed input find_record must have run on the same packet first.
 */
#include "pipeline/video_road.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "metadata/escaping.h"
#include "metadata/length_units.h"
#include "metadata/record_locate.h"
#include "pipeline/copy_policy.h"
#include "pipeline/stream_headers.h"

namespace stellwick {

namespace {

// MPEG-4 part 2: a packet is a key packet when its first VOP is a coded intra picture,
// whatever the container says. Packed B-VOPs leave a placeholder VOP of intra type that
// codes nothing, which containers mark as key: stream headers in front of it, or a
// group starting there, would lose the picture packed in the packet before.
void mark_intra_vop(AVPacket* pkt, video_road& road) {
  if (road.in_codec != AV_CODEC_ID_MPEG4) return;
  const int bits = vop_time_increment_bits(pkt->data, pkt->size);
  // A packet without a readable VOL gives -1 and leaves the last known bits, which init_road takes
  // from the extradata.
  if (bits > 0) road.vop_time_bits = bits;
  const int intra = first_vop_is_coded_intra(pkt->data, pkt->size, road.vop_time_bits);
  // When the packet holds no VOP (-1), the container's flag stays as it was.
  if (intra == 1) pkt->flags |= AV_PKT_FLAG_KEY;
  if (intra == 0) pkt->flags &= ~AV_PKT_FLAG_KEY;
}

}  // namespace

bool length_form_input(const video_road& road) { return road.convert_h264 || road.hevc_length_form; }

bool keeps_length_units(const video_road& road, const AVPacket* pkt) {
  // The record is searched in place only when the output keeps length prefixes, the input has them
  // and the units are regular.
  return road.length_output && length_form_input(road) && length_units_regular(pkt->data, pkt->size);
}

void fill_scratch(video_road& road, const AVPacket* pkt) {
  if (pkt->size > road.scratch_size) {
    // The buffer grows to at least twice its size, capped at INT_MAX. For example, scratch 1000
    // with a packet of 1500 becomes 2000, and with a packet of 3000 it becomes 3000. The old
    // contents are not kept.
    const int size = static_cast<int>(std::min<int64_t>(INT_MAX, std::max<int64_t>(pkt->size, 2 * int64_t{road.scratch_size})));
    road.scratch.reset(static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(size))));
    road.scratch_size = size;
  }
  if (pkt->size > 0) memcpy(road.scratch.get(), pkt->data, static_cast<size_t>(pkt->size));
  // Converted in place; later reads take pkt->size as the converted length.
  length_prefix_to_start_codes(road.scratch.get(), pkt->size);
}

int32_t find_record(AVPacket* pkt, video_road& road) {
  // The search reads the start-code form: a length prefix such as 00 00 01 B2 reads as a
  // record.
  if (keeps_length_units(road, pkt)) return b2_find_in_length_units(pkt->data, pkt->size);
  if (!length_form_input(road)) return b2_find(pkt);
  fill_scratch(road, pkt);
  return b2_find(road.scratch.get(), pkt->size);
}

int32_t prepare_packet(AVPacket* pkt, video_road& road) {
  // Video goes out as stream 0, as encoded packets do.
  pkt->stream_index = 0;
  mark_intra_vop(pkt, road);
  // The search reads escaped records as well: the bytes stay as read.
  return find_record(pkt, road);
}

bool steps_form_differs(const video_road& road, const AVPacket* pkt) {
  return length_form_input(road) || ((road.in_codec == AV_CODEC_ID_H264 || road.in_codec == AV_CODEC_ID_HEVC) &&
                                     opens_with_record_sei(pkt->data, pkt->size));
}

int fill_steps_form(video_road& road, const AVPacket* pkt, AVPacket* out) {
  av_packet_unref(out);
  // A negative size counts as empty.
  const int size = std::max(pkt->size, 0);
  AVBufferRef* buf = pool_buffer(road.steps_pool, road.steps_pool_size, size);
  if (!buf) return AVERROR(ENOMEM);
  if (size > 0) memcpy(buf->data, pkt->data, static_cast<size_t>(size));
  // The padding behind the bytes is zeroed, as FFmpeg's readers of packet data expect.
  memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  if (length_form_input(road)) length_prefix_to_start_codes(buf->data, size);
  if (road.in_codec == AV_CODEC_ID_H264 || road.in_codec == AV_CODEC_ID_HEVC) sei_unescape_b2(buf->data, size);
  out->buf = buf;
  out->data = buf->data;
  out->size = size;
  return 0;
}

const AVPacket* start_code_view(video_road& road, const AVPacket* pkt) {
  if (!length_form_input(road)) return pkt;
  AVPacket* view = road.scratch_view.get();
  // An empty packet gives a view with null data and size 0.
  view->data = pkt->size > 0 ? road.scratch.get() : nullptr;
  view->size = std::max(pkt->size, 0);
  return view;
}

bool record_usable(video_road& road, const AVPacket* pkt, int32_t rec_pos) {
  // A negative position means no record was found.
  if (rec_pos < 0) return false;
  const AVPacket* view = start_code_view(road, pkt);
  return b2_found_record(view->data, view->size, rec_pos, road.in_codec == AV_CODEC_ID_MPEG4);
}


void init_road(run_state& st, video_road& road) {
  const AVCodecParameters* par = st.in_video_stream->codecpar;
  const AVCodecContext* enc = st.video_enc_ctx.get();
  // The H.264 conversion depends on the encoder's codec, while the HEVC form depends on the
  // input's codec.
  road.convert_h264 = enc->codec_id == AV_CODEC_ID_H264 && stored_with_four_byte_lengths(par);
  road.hevc_length_form = par->codec_id == AV_CODEC_ID_HEVC && stored_with_four_byte_lengths(par);
  const bool length_form = road.convert_h264 || road.hevc_length_form;
  const AVCodecParameters* out = st.out_video_stream->codecpar;
  // The output holds length prefixes when its extradata is a configuration record, whose first
  // byte is the version 1.
  road.length_output = (enc->codec_id == AV_CODEC_ID_H264 || enc->codec_id == AV_CODEC_ID_HEVC) &&
                       out->extradata_size > 0 && out->extradata[0] == 1;
  road.copy_allowed =
      copy_road_open() && packets_can_be_copied(par, enc->codec_id, length_form) && !st.decode_whole_stream;
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
  // A codec without a descriptor counts as not intra-only.
  road.intra_only = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
  road.reorders = par->video_delay > 0;
  road.in_time_base = st.in_video_stream->time_base;
  // An audio stream takes part only when the run has one.
  start_timeline(st.timeline, st.in_video_stream, st.audio_index >= 0 ? st.input_ctx->streams[st.audio_index] : nullptr);
  road.enc_time_base = st.video_enc_settings.time_base;  // the stamps', not always the encoder's
  road.out_time_base = st.out_video_stream->time_base;
  road.in_codec = par->codec_id;
  road.enc_codec = enc->codec_id;
  road.encoder = enc->codec;
  init_converter(road.converter, st.scaler_ctx.get(), st.video_dec_ctx.get(), enc);
  if (headers_go_in_band(par->codec_id)) load_parameter_sets(road.copy, par, length_form);
  if (par->codec_id == AV_CODEC_ID_MPEG4) road.vop_time_bits = vop_time_increment_bits(par->extradata, par->extradata_size);
  road.enc_headers = headers_from_start_code_extradata(enc->extradata, enc->extradata_size, enc->codec_id);
  road.vol_delay_open = vol_delay_left_open(par, enc->codec_id);
  road.widen_start_codes = (enc->codec_id == AV_CODEC_ID_H264 || enc->codec_id == AV_CODEC_ID_HEVC) &&
                           (enc->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  const AVRational rate = st.in_video_stream->r_frame_rate;
  // One frame's duration in input ticks, at least 1. For example, 30000/1001 at 1/90000 gives
  // 3003. A rate that is not set leaves the value as it was.
  if (rate.num > 0 && rate.den > 0) road.frame_ticks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), road.in_time_base));
  // The same duration in output ticks. For example, 3003 at 1/90000 becomes 1001 at 1/30000.
  road.mux.frame_ticks = std::max<int64_t>(1, av_rescale_q(road.frame_ticks, road.in_time_base, road.out_time_base));
  road.scratch_view = packet_alloc_or_die();
  road.steps_pkt = packet_alloc_or_die();
  road.enc_pkt = packet_alloc_or_die();
}

}  // namespace stellwick
