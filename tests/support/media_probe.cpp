/*
 * Opens media files with FFmpeg and reports on them: each stream's declared parameters with
 * packet, frame and error counts (probe_media), every decoded picture of the main video stream as
 * 4:2:0 planes (decode_pictures), or each raw packet handed to a callback (for_each_packet). All
 * three open through open_media, which throws when the file does not open or yields no stream
 * info. Decoders run on one thread and are drained with a null packet after the last read, so
 * pictures they hold back, e.g. for B-frame reordering, are still counted or returned.
 */
#include "tests/support/media_probe.h"

#include <stdexcept>

#include "common/ffmpeg_ptr.h"

namespace stellwick::test {

namespace {

// The context is wrapped before stream info is read, so it has an owner when that step throws.
input_ctx_ptr open_media(const std::string& path) {
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) != 0) throw std::runtime_error("cannot open " + path);
  input_ctx_ptr owned(ic);
  if (avformat_find_stream_info(ic, nullptr) < 0) throw std::runtime_error("no stream info in " + path);
  return owned;
}

// Sends one packet (null: the drain) and counts what comes out.
void decode(AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, stream_probe& s) {
  // A refused packet counts one error and nothing is received for it.
  if (avcodec_send_packet(dec, pkt) < 0) {
    ++s.decode_errors;
    return;
  }
  for (;;) {
    // Takes every frame the packet released; EAGAIN and EOF end the loop, and any other error
    // counts one and stops for this packet.
    int err = avcodec_receive_frame(dec, frame);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
    if (err < 0) {
      ++s.decode_errors;
      return;
    }
    // Only the first video picture sets decoded_pix_fmt.
    if (s.frames++ == 0 && s.type == AVMEDIA_TYPE_VIDEO) s.decoded_pix_fmt = static_cast<AVPixelFormat>(frame->format);
    av_frame_unref(frame);
  }
}

picture_planes to_planes(const AVFrame* f) {
  picture_planes p;
  p.width = f->width;
  p.height = f->height;
  // Chroma sizes round up: 161x121 gives 81x61.
  const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
  p.y.resize(static_cast<size_t>(f->width) * f->height);
  p.u.resize(static_cast<size_t>(cw) * ch);
  p.v.resize(p.u.size());
  // At the same size, point sampling only converts the format; a context is made and freed for
  // each picture.
  SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                   AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) throw std::runtime_error("no converter for a decoded picture");
  uint8_t* dst[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
  // Line sizes equal plane widths, so the planes are packed without padding.
  const int lines[4] = {f->width, cw, cw, 0};
  sws_scale(sws, f->data, f->linesize, 0, f->height, dst, lines);
  sws_freeContext(sws);
  return p;
}

}  // namespace

std::vector<picture_planes> decode_pictures(const std::string& path) {
  input_ctx_ptr ic = open_media(path);
  // Only the best video stream is decoded; packets of other streams are dropped unread.
  const int index = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw std::runtime_error("no video stream in " + path);
  const AVCodecParameters* par = ic->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) throw std::runtime_error("no decoder for " + path);
  codec_ctx_ptr dec(avcodec_alloc_context3(codec));
  dec->thread_count = 1;
  if (avcodec_parameters_to_context(dec.get(), par) < 0 || avcodec_open2(dec.get(), codec, nullptr) < 0) {
    throw std::runtime_error("cannot open the decoder for " + path);
  }
  std::vector<picture_planes> out;
  packet_ptr pkt(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
  auto drain = [&](const AVPacket* p) {
    // A refused packet is skipped here without counting anything.
    if (avcodec_send_packet(dec.get(), p) < 0) return;
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      out.push_back(to_planes(frame.get()));
      const int64_t ts = frame->best_effort_timestamp;
      // Seconds from the best-effort timestamp and the stream time base: 40 at 1/1000 gives 0.04;
      // without a timestamp time stays NAN.
      if (ts != AV_NOPTS_VALUE) out.back().time = static_cast<double>(ts) * av_q2d(ic->streams[index]->time_base);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(ic.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) drain(pkt.get());
    av_packet_unref(pkt.get());
  }
  drain(nullptr);
  return out;
}

void for_each_packet(const std::string& path, const std::function<void(const AVFormatContext*, const AVPacket*)>& fn) {
  input_ctx_ptr ic = open_media(path);
  packet_ptr pkt(av_packet_alloc());
  while (av_read_frame(ic.get(), pkt.get()) >= 0) {
    // The packet is valid only during the call; it is unreferenced straight after.
    fn(ic.get(), pkt.get());
    av_packet_unref(pkt.get());
  }
}

media_probe probe_media(const std::string& path, bool with_decoding) {
  input_ctx_ptr ic = open_media(path);
  media_probe m;
  m.format = ic->iformat->name;
  std::vector<codec_ctx_ptr> decoders(ic->nb_streams);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    const AVCodecParameters* par = st->codecpar;
    stream_probe s;
    s.type = par->codec_type;
    s.codec_id = par->codec_id;
    s.width = par->width;
    s.height = par->height;
    if (s.type == AVMEDIA_TYPE_VIDEO) s.pix_fmt = static_cast<AVPixelFormat>(par->format);
    s.sample_aspect_ratio = st->sample_aspect_ratio;
    s.chroma_location = par->chroma_location;
    s.sample_rate = par->sample_rate;
    s.channels = par->ch_layout.nb_channels;
    s.time_base = st->time_base;
    m.streams.push_back(s);
    // Declared fields are kept for every stream, but decoders are opened only for video and audio,
    // and only with decoding on.
    if (!with_decoding || (s.type != AVMEDIA_TYPE_VIDEO && s.type != AVMEDIA_TYPE_AUDIO)) continue;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    // No decoder leaves the stream with zero frames and no error.
    if (!codec) continue;
    codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    dec->thread_count = 1;
    if (avcodec_parameters_to_context(dec.get(), par) < 0 || avcodec_open2(dec.get(), codec, nullptr) < 0) {
      ++m.streams.back().decode_errors;
      continue;
    }
    // decoders is indexed like ic->streams; empty entries are streams that are counted but not
    // decoded.
    decoders[i] = std::move(dec);
  }

  packet_ptr pkt(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
  while (av_read_frame(ic.get(), pkt.get()) >= 0) {
    const unsigned i = static_cast<unsigned>(pkt->stream_index);
    if (i >= m.streams.size()) {  // a stream that showed up after the header
      av_packet_unref(pkt.get());
      continue;
    }
    // Packets are counted for every stream, decoded or not.
    ++m.streams[i].packets;
    if (decoders[i]) decode(decoders[i].get(), pkt.get(), frame.get(), m.streams[i]);
    av_packet_unref(pkt.get());
  }
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    // Drains each decoder after the last packet so its remaining frames are counted.
    if (decoders[i]) decode(decoders[i].get(), nullptr, frame.get(), m.streams[i]);
  }
  return m;
}

}  // namespace stellwick::test
