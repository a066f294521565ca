#include "pipeline/video_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "common/options.h"
#include "pipeline/record_scan.h"

namespace stellwick {

namespace {

// The decoder shares the machine with the video encoder, whose own threads take every core:
// half of them keep the decoder ahead of the encoder, start sooner than one per core (each
// frame thread sets up its own copy of the decoder on its first picture) and hold fewer
// pictures.
int decoder_frame_threads() { return std::clamp(av_cpu_count() / 2, 2, 8); }

// The side data of a picture or a stream into the HDR description, where it is whole.
void take_display(hdr_metadata& hdr, const uint8_t* data, size_t size) {
  if (!data || size < sizeof(AVMasteringDisplayMetadata)) return;
  memcpy(&hdr.display, data, sizeof hdr.display);
  hdr.has_display = hdr.display.has_primaries && hdr.display.has_luminance;
}

void take_light(hdr_metadata& hdr, const uint8_t* data, size_t size) {
  if (!data || size < sizeof(AVContentLightMetadata)) return;
  memcpy(&hdr.light, data, sizeof hdr.light);
  hdr.has_light = hdr.light.MaxCLL > 0 || hdr.light.MaxFALL > 0;
}

bool may_hold_hdr_metadata(const AVCodecParameters* par) {
  return par->color_trc == AVCOL_TRC_SMPTE2084 || par->color_trc == AVCOL_TRC_ARIB_STD_B67 ||
         par->color_primaries == AVCOL_PRI_BT2020;
}

hdr_metadata first_picture_hdr_metadata(const std::string& path, int video_index) {
  hdr_metadata hdr;
  const input_ctx_ptr ic = open_input_again(path, video_index);
  if (!ic) return hdr;
  AVFormatContext* raw = ic.get();
  const AVStream* stream = raw->streams[video_index];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  codec_ctx_ptr dec;
  packet_ptr pkt(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
  if (!decoder || !pkt || !frame || open_decoder(decoder, stream, dec, false) < 0) return hdr;
  // A stream with reordered pictures gives its first after a few packets.
  constexpr int kMaxPackets = 64;
  bool got = false;
  for (int n = 0; !got && n < kMaxPackets && av_read_frame(raw, pkt.get()) >= 0;) {
    if (pkt->stream_index == video_index) {
      ++n;
      if (avcodec_send_packet(dec.get(), pkt.get()) >= 0) got = avcodec_receive_frame(dec.get(), frame.get()) >= 0;
    }
    av_packet_unref(pkt.get());
  }
  if (!got) return hdr;
  if (const AVFrameSideData* sd = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
    take_display(hdr, sd->data, sd->size);
  }
  if (const AVFrameSideData* sd = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
    take_light(hdr, sd->data, sd->size);
  }
  return hdr;
}

}  // namespace

hdr_metadata input_hdr_metadata(const AVStream* stream, const std::string& path, int video_index) {
  hdr_metadata hdr;
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
  take_display(hdr, data, size);
  data = av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
  take_light(hdr, data, size);
  if (hdr.has_display || hdr.has_light || !may_hold_hdr_metadata(stream->codecpar)) return hdr;
  return first_picture_hdr_metadata(path, video_index);
}

int open_decoder(const AVCodec* decoder, const AVStream* stream, codec_ctx_ptr& ctx, bool frame_threads) {
  ctx.reset(avcodec_alloc_context3(decoder));
  if (!ctx) return AVERROR(ENOMEM);
  int err = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
  if (err < 0) return err;
  if (frame_threads) {
    ctx->thread_count = decoder_frame_threads();
    ctx->thread_type = FF_THREAD_FRAME;
  }
  return avcodec_open2(ctx.get(), decoder, nullptr);
}

int open_video_decoder(run_state& st) {
  const AVCodec* decoder = avcodec_find_decoder(st.in_video_stream->codecpar->codec_id);
  if (!decoder) return print_failure("ERROR: Cannot find decoder\n");
  // One thread until the decoder gets its first packet: a run that copies every packet
  // never starts the decoder's threads.
  const int err = open_decoder(decoder, st.in_video_stream, st.video_dec_ctx, false);
  if (err < 0) return print_failure("ERROR: Cannot open decoder codec\n", "avcodec_open2 input", err);
  // Stream parameters carry no frame rate, and the encoder's is taken from the decoder.
  st.video_dec_ctx->framerate = st.in_video_stream->avg_frame_rate;
  return 0;
}

void thread_video_decoder(run_state& st) {
  // In debug mode the decoder's messages come from the loop's own thread, each in its
  // place between the record dumps.
  if (opt_debug) return;
  codec_ctx_ptr threaded;
  if (open_decoder(st.video_dec_ctx->codec, st.in_video_stream, threaded, true) < 0) return;
  threaded->framerate = st.video_dec_ctx->framerate;
  st.video_dec_ctx = std::move(threaded);
}

}  // namespace stellwick
