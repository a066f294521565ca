#include "pipeline/audio.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "common/log.h"
#include "common/options.h"
#include "pipeline/mux_guard.h"

namespace stellwick {

namespace {

// Room for the resampler's output: 96000 samples of one 16-bit channel; grown when a
// frame would give more.
constexpr int kPcmBufSize = 192000;

[[noreturn]] void out_of_audio_memory() {
  log_msg(1, 0, "%s: Cannot allocate audio buffers", "main");
  end_run();
}

// Bytes of one sample of every channel in the encoder's form.
int sample_bytes(const AVCodecContext* enc) {
  return av_get_bytes_per_sample(enc->sample_fmt) * enc->ch_layout.nb_channels;
}

const char* format_name(int format) {
  const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  return name ? name : "none";
}

// Hands every packet the encoder has ready to the muxer, with the encoder's own stamps on
// the output stream's time base. Returns false when the encoder fails.
bool write_audio_packets(run_state& st) {
  AVCodecContext* enc = st.audio_enc_ctx.get();
  AVPacket* out = st.audio.out_pkt.get();
  for (;;) {
    const int err = avcodec_receive_packet(enc, out);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
    if (err < 0) return false;
    if (opt_debug) log_msg(6, 0, "%s: Encoded frame [%d]", "main", out->size);
    av_packet_rescale_ts(out, enc->time_base, st.out_audio_stream->time_base);
    out->stream_index = st.out_audio_stream->index;
    out->flags |= AV_PKT_FLAG_KEY;
    put_audio(st.output, st.output_ctx.get(), out);
    av_packet_unref(out);
  }
}

// The chunk frame, writable and in the encoder's form, set to n samples. Its buffer is
// reused while it is large enough and the encoder holds no reference to it.
uint8_t* chunk_room(run_state& st, int n) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  AVFrame* f = st.audio.chunk.get();
  const int64_t bytes = int64_t{n} * sample_bytes(enc);
  if (!f->buf[0] || static_cast<int64_t>(f->buf[0]->size) < bytes || !av_frame_is_writable(f)) {
    av_frame_unref(f);
    f->format = enc->sample_fmt;
    f->sample_rate = enc->sample_rate;
    f->nb_samples = std::max(n, enc->frame_size);
    if (av_channel_layout_copy(&f->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) {
      out_of_audio_memory();
    }
  }
  f->nb_samples = n;
  // One channel: a planar format lays out the same bytes as an interleaved one.
  return f->data[0];
}

// Encodes the chunk frame at the next place of the output's timeline and writes what the
// encoder gives back. A failure loses the chunk; the timeline goes on past it.
bool encode_chunk(run_state& st) {
  AVCodecContext* enc = st.audio_enc_ctx.get();
  audio_path_state& a = st.audio;
  AVFrame* f = a.chunk.get();
  const int64_t start = a.start_pts == AV_NOPTS_VALUE ? 0 : a.start_pts;
  f->pts = start + av_rescale_q(a.samples_sent, AVRational{1, enc->sample_rate}, enc->time_base);
  a.samples_sent += f->nb_samples;
  int err = avcodec_send_frame(enc, f);
  if (err == AVERROR(EAGAIN)) {
    write_audio_packets(st);
    err = avcodec_send_frame(enc, f);
  }
  if (err < 0 || !write_audio_packets(st)) {
    log_msg(4, 0, "%s: Audio encoding failed", "main");
    return false;
  }
  return true;
}

// Encodes every whole chunk queued; an encoder without a fixed frame size takes all
// queued samples as one chunk. Stops at an encoding failure.
void drain_chunks(run_state& st) {
  AVFifo* fifo = st.audio_fifo.get();
  const int unit = sample_bytes(st.audio_enc_ctx.get());
  const int chunk_bytes = st.audio.chunk_bytes;
  for (;;) {
    const size_t queued = av_fifo_can_read(fifo);
    size_t bytes = static_cast<size_t>(chunk_bytes);
    if (chunk_bytes == 0) bytes = std::min<size_t>(queued, INT_MAX / 2) / static_cast<size_t>(unit) * static_cast<size_t>(unit);
    if (bytes == 0 || queued < bytes) return;
    uint8_t* dst = chunk_room(st, static_cast<int>(bytes / static_cast<size_t>(unit)));
    av_fifo_read(fifo, dst, bytes);
    if (!encode_chunk(st)) return;
  }
}

// Made once, at the first frame that needs converting, for that frame's form. Returns
// false, with the failure's line, when it cannot be made: the audio is then given up.
bool make_resampler(run_state& st, const AVFrame* f) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  audio_path_state& a = st.audio;
  if (opt_debug) {
    log_msg(6, 1, "%s: resampling from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d", "main", f->sample_rate,
            format_name(f->format), f->ch_layout.nb_channels, enc->sample_rate, format_name(enc->sample_fmt),
            enc->ch_layout.nb_channels);
  }
  a.given_up = true;  // until the set-up below succeeds
  SwrContext* swr = swr_alloc();
  st.resampler_ctx.reset(swr);
  if (!swr || !av_channel_layout_check(&f->ch_layout) || av_opt_set_chlayout(swr, "ichl", &f->ch_layout, 0) < 0) {
    log_msg(4, 1, "%s: Unsupported number of input channels", "main");
  } else if (av_opt_set_chlayout(swr, "ochl", &enc->ch_layout, 0) < 0) {
    log_msg(4, 1, "%s: Unsupported number of output channels", "main");
  } else if (av_opt_set_sample_fmt(swr, "isf", static_cast<AVSampleFormat>(f->format), 0) < 0 ||
             av_opt_set_int(swr, "isr", f->sample_rate, 0) < 0 ||
             av_opt_set_sample_fmt(swr, "osf", enc->sample_fmt, 0) < 0 ||
             av_opt_set_int(swr, "osr", enc->sample_rate, 0) < 0 || swr_init(swr) < 0) {
    log_msg(4, 1, "%s: swr_init() failed", "main");
  } else {
    a.given_up = false;
  }
  if (a.given_up) {
    st.resampler_ctx.reset();
    return false;
  }
  a.resampler_rate = f->sample_rate;
  a.resampler_format = f->format;
  a.resampler_channels = f->ch_layout.nb_channels;
  return true;
}

// Converts a frame (null: what the resampler still holds at the end) into pcm_buf.
// Returns the samples written, or a negative code.
int resample(run_state& st, const AVFrame* f) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  audio_path_state& a = st.audio;
  SwrContext* swr = st.resampler_ctx.get();
  const int unit = sample_bytes(enc);
  const int need = swr_get_out_samples(swr, f ? f->nb_samples : 0);
  if (need < 0) return need;
  if (int64_t{need} * unit > a.pcm_buf_size) {
    if (int64_t{need} * unit > INT_MAX / 2) return AVERROR(ERANGE);
    a.pcm_buf.reset(static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(need) * static_cast<uint64_t>(unit))));
    a.pcm_buf_size = need * unit;
  }
  uint8_t* out[1] = {a.pcm_buf.get()};
  // As much room as this call can fill, not the whole buffer: the resampler sizes (and
  // clears) its own work areas by the room it is offered.
  return swr_convert(swr, out, std::max(need, 1), f ? const_cast<const uint8_t**>(f->extended_data) : nullptr,
                     f ? f->nb_samples : 0);
}

// Queues one decoded frame's samples in the encoder's form and encodes the whole chunks.
void take_frame(run_state& st, const AVFrame* f) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  audio_path_state& a = st.audio;
  const int channels = f->ch_layout.nb_channels;
  if (f->nb_samples <= 0 || channels <= 0 || a.given_up) return;
  if (a.start_pts == AV_NOPTS_VALUE) {
    // The first frame's stamp is where the input's audio starts: it leaves out the samples
    // the decoder skips (an encoder's leading padding), which the packet's stamp counts.
    const int64_t t = timeline_stamp(st.timeline, st.timeline.audio, f->pts != AV_NOPTS_VALUE ? f->pts : a.packet_stamp);
    a.start_pts = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, st.timeline.audio.time_base, enc->time_base);
  }
  // The frame's own form decides: it is what its planes hold.
  if (f->format == enc->sample_fmt && f->sample_rate == enc->sample_rate && channels == enc->ch_layout.nb_channels) {
    const int bytes = av_samples_get_buffer_size(nullptr, channels, f->nb_samples, enc->sample_fmt, 1);
    if (bytes > 0) queue_audio_samples(st, f->data[0], bytes);
    return;
  }
  if (!st.resampler_ctx) {
    if (!make_resampler(st, f)) return;
  } else if (f->format != a.resampler_format || f->sample_rate != a.resampler_rate ||
             channels != a.resampler_channels) {
    return;  // the stream changed form: the resampler would read planes the frame lacks
  }
  const int n = resample(st, f);
  if (n > 0) queue_audio_samples(st, a.pcm_buf.get(), n * sample_bytes(enc));
}

// Takes every frame the decoder has ready; returns the code that stopped it.
int decode_frames(run_state& st) {
  AVFrame* f = st.audio.decoded.get();
  for (;;) {
    const int err = avcodec_receive_frame(st.audio_dec_ctx.get(), f);
    if (err < 0) return err;
    take_frame(st, f);
    av_frame_unref(f);
  }
}

}  // namespace

AVSampleFormat encoder_sample_format(const AVCodec* encoder) {
  const AVSampleFormat* f = encoder->sample_fmts;
  if (!f) return AV_SAMPLE_FMT_S16;
  for (const AVSampleFormat* i = f; *i != AV_SAMPLE_FMT_NONE; ++i) {
    // Planar-only encoders turn S16 into S16P at the open: the same bytes for one channel.
    if (*i == AV_SAMPLE_FMT_S16 || *i == AV_SAMPLE_FMT_S16P) return AV_SAMPLE_FMT_S16;
  }
  return *f != AV_SAMPLE_FMT_NONE ? *f : AV_SAMPLE_FMT_S16;
}

int encoder_sample_rate(const AVCodec* encoder) {
  const int* rates = encoder->supported_samplerates;
  if (!rates || *rates == 0) return 8000;
  int above = 0, below = 0;
  for (const int* r = rates; *r != 0; ++r) {
    if (*r == 8000) return 8000;
    if (*r > 8000 && (above == 0 || *r < above)) above = *r;
    if (*r < 8000 && *r > below) below = *r;
  }
  return above != 0 ? above : below;
}

const AVCodec* find_audio_decoder(const AVCodecParameters* par) {
  if (par->codec_id == AV_CODEC_ID_MP3 && par->sample_rate == 8000 && par->ch_layout.nb_channels == 1) {
    if (const AVCodec* fixed = avcodec_find_decoder_by_name("mp3")) return fixed;
  }
  return avcodec_find_decoder(par->codec_id);
}

int setup_audio_output(run_state& st) {
  const AVCodec* encoder = avcodec_find_encoder(st.audio_dec_ctx->codec_id);
  if (!encoder) return print_failure("ERROR: Cannot find audio encoder\n");

  st.out_audio_stream = avformat_new_stream(st.output_ctx.get(), nullptr);
  if (!st.out_audio_stream) return print_failure("ERROR: Cannot create output audio stream\n");
  st.out_audio_stream->id = 1;

  // 64000 bit/s, unless the encoder refuses it at this rate and channel count (Vorbis takes
  // at most about 32000 at 8000 Hz mono): then the encoder's own default.
  int err = 0;
  for (const int64_t bit_rate : {int64_t{64000}, int64_t{0}}) {
    st.audio_enc_ctx.reset(avcodec_alloc_context3(encoder));
    AVCodecContext* enc = st.audio_enc_ctx.get();
    if (!enc) return print_failure("ERROR: Cannot allocate audio encoder\n");
    enc->bit_rate = bit_rate;
    av_channel_layout_uninit(&enc->ch_layout);
    av_channel_layout_default(&enc->ch_layout, 1);
    enc->sample_rate = encoder_sample_rate(encoder);
    enc->sample_fmt = encoder_sample_format(encoder);

    AVDictionary* opts = nullptr;
    if (av_dict_set(&opts, "strict", "-1", 0) < 0) return print_failure("ERROR: Cannot set audio encoder options\n");
    const int tried = avcodec_open2(enc, encoder, &opts);
    av_dict_free(&opts);
    if (tried >= 0) {
      err = 0;
      break;
    }
    if (err == 0) err = tried;  // the error of the usual settings is the one to report
  }
  if (err < 0) return print_failure("ERROR: Cannot open audio encoder codec\n", "avcodec_open2 audio output", err);
  AVCodecContext* enc = st.audio_enc_ctx.get();
  err = avcodec_parameters_from_context(st.out_audio_stream->codecpar, enc);
  if (err < 0) {
    return print_failure("ERROR: Cannot set output audio stream parameters\n", "avcodec_parameters_from_context audio",
                         err);
  }
  st.out_audio_stream->time_base = enc->time_base;

  st.audio_fifo.reset(av_fifo_alloc2(1024, 1, 0));
  if (!st.audio_fifo) return print_failure("ERROR: Cannot allocate audio fifo\n");

  // Stamps the decoded frames on the stream's time base, past the samples it skips.
  st.audio_dec_ctx->pkt_timebase = st.input_ctx->streams[st.audio_index]->time_base;
  audio_path_state& a = st.audio;
  a.decoded.reset(av_frame_alloc());
  a.chunk.reset(av_frame_alloc());
  a.out_pkt.reset(av_packet_alloc());
  if (!a.decoded || !a.chunk || !a.out_pkt) return print_failure("ERROR: Cannot allocate audio buffers\n");
  a.pcm_buf.reset(static_cast<uint8_t*>(alloc_or_die(kPcmBufSize)));
  a.pcm_buf_size = kPcmBufSize;
  a.chunk_bytes = enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE ? 0 : enc->frame_size * sample_bytes(enc);

  // Lets the MP4 muxer take MP3 at 8000 Hz, which it refuses as non-standard otherwise.
  st.output_ctx->strict_std_compliance = -1;
  return 0;
}

void queue_audio_samples(run_state& st, const uint8_t* src, int bytes) {
  AVFifo* fifo = st.audio_fifo.get();
  if (bytes > 0) {
    const size_t room = av_fifo_can_write(fifo);
    if (room < static_cast<size_t>(bytes) && av_fifo_grow2(fifo, static_cast<size_t>(bytes) - room) < 0) {
      log_msg(4, 0, "Cannot resize fifo");
      end_run();
    }
    av_fifo_write(fifo, src, static_cast<size_t>(bytes));
  }
  drain_chunks(st);
}

void handle_audio_packet(run_state& st, const AVPacket* pkt) {
  audio_path_state& a = st.audio;
  if (!st.audio_enc_ctx || a.given_up || pkt->size <= 0) return;  // an empty packet would start the decoder's drain
  a.packet_stamp = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  AVCodecContext* dec = st.audio_dec_ctx.get();
  int err = avcodec_send_packet(dec, pkt);
  if (err == AVERROR(EAGAIN)) {  // frames of an earlier packet still wait
    err = decode_frames(st);
    if (err == AVERROR(EAGAIN)) err = avcodec_send_packet(dec, pkt);
  }
  if (err >= 0) err = decode_frames(st);
  // A failed frame drops the rest of its packet; what came before it stays queued.
  if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_EOF) fputs("ERROR: while decoding audio frame\n", stdout);
}

void flush_audio(run_state& st) {
  if (!st.audio_enc_ctx) return;
  audio_path_state& a = st.audio;
  AVCodecContext* enc = st.audio_enc_ctx.get();
  if (!a.given_up) {
    if (avcodec_send_packet(st.audio_dec_ctx.get(), nullptr) >= 0) decode_frames(st);
    if (st.resampler_ctx && !a.given_up) {
      for (int n = resample(st, nullptr); n > 0; n = resample(st, nullptr)) {
        queue_audio_samples(st, a.pcm_buf.get(), n * sample_bytes(enc));
      }
    }
  }

  // The last samples, less than a chunk: as a short frame where the encoder takes one,
  // else filled up with silence.
  AVFifo* fifo = st.audio_fifo.get();
  const int unit = sample_bytes(enc);
  const int left = static_cast<int>(av_fifo_can_read(fifo) / static_cast<size_t>(unit));
  if (left > 0 && a.chunk_bytes > 0) {
    const bool short_ok = enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    const int n = short_ok ? left : enc->frame_size;
    chunk_room(st, n);
    AVFrame* f = a.chunk.get();
    av_fifo_read(fifo, f->data[0], static_cast<size_t>(left) * static_cast<size_t>(unit));
    if (n > left) av_samples_set_silence(f->extended_data, left, n - left, enc->ch_layout.nb_channels, enc->sample_fmt);
    encode_chunk(st);
  }
  av_fifo_reset2(fifo);

  if (avcodec_send_frame(enc, nullptr) >= 0) write_audio_packets(st);
}

}  // namespace stellwick
