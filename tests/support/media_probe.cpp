#include "tests/support/media_probe.h"

#include <stdexcept>

#include "pipeline/ffmpeg_ptr.h"

namespace stellwick::test {

namespace {

input_ctx_ptr open_media(const std::string& path) {
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) != 0) throw std::runtime_error("cannot open " + path);
  input_ctx_ptr owned(ic);
  if (avformat_find_stream_info(ic, nullptr) < 0) throw std::runtime_error("no stream info in " + path);
  return owned;
}

// Sends one packet (null: the drain) and counts what comes out.
void decode(AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, stream_probe& s) {
  if (avcodec_send_packet(dec, pkt) < 0) {
    ++s.decode_errors;
    return;
  }
  for (;;) {
    int err = avcodec_receive_frame(dec, frame);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
    if (err < 0) {
      ++s.decode_errors;
      return;
    }
    ++s.frames;
    av_frame_unref(frame);
  }
}

}  // namespace

void for_each_packet(const std::string& path, const std::function<void(const AVFormatContext*, const AVPacket*)>& fn) {
  input_ctx_ptr ic = open_media(path);
  packet_ptr pkt(av_packet_alloc());
  while (av_read_frame(ic.get(), pkt.get()) >= 0) {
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
    s.sample_rate = par->sample_rate;
    s.channels = par->ch_layout.nb_channels;
    s.time_base = st->time_base;
    m.streams.push_back(s);
    if (!with_decoding || (s.type != AVMEDIA_TYPE_VIDEO && s.type != AVMEDIA_TYPE_AUDIO)) continue;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) continue;
    codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    dec->thread_count = 1;
    if (avcodec_parameters_to_context(dec.get(), par) < 0 || avcodec_open2(dec.get(), codec, nullptr) < 0) {
      ++m.streams.back().decode_errors;
      continue;
    }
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
    ++m.streams[i].packets;
    if (decoders[i]) decode(decoders[i].get(), pkt.get(), frame.get(), m.streams[i]);
    av_packet_unref(pkt.get());
  }
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    if (decoders[i]) decode(decoders[i].get(), nullptr, frame.get(), m.streams[i]);
  }
  return m;
}

}  // namespace stellwick::test
