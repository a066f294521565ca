#include "pipeline/audio.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/options.h"
#include "pipeline/mux_guard.h"

namespace stellwick {

namespace {

// Room for the resampler's output: 96000 samples of one 16-bit channel; grown when a
// frame would give more.
constexpr int kPcmBufSize = 192000;

// Input stamps may stray this far from the sample count (plus one tick of the input's time
// base, to which the container rounds them) without moving the audio: Matroska's
// milliseconds, the decoders' trimmed priming and padding stay well inside it.
constexpr int kJitterPerSecond = 100;  // 10 ms
// A jump beyond this (either way) is taken for a damaged clock, not a pause of the sound:
// the audio goes on by count. An output without its own audio times gets at most this much
// silence more than the input's own audio.
constexpr int64_t kMaxJumpSeconds = 600;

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

// Encodes the samples queued, less than a chunk, as one frame: a short one where allowed,
// else filled up with silence. Its stamp is its first sample's place.
void encode_rest(run_state& st, bool short_ok) {
  AVCodecContext* enc = st.audio_enc_ctx.get();
  AVFifo* fifo = st.audio_fifo.get();
  const int unit = sample_bytes(enc);
  const int left = static_cast<int>(av_fifo_can_read(fifo) / static_cast<size_t>(unit));
  if (left <= 0 || st.audio.chunk_bytes == 0) return;
  const int n = short_ok ? left : enc->frame_size;
  chunk_room(st, n);
  AVFrame* f = st.audio.chunk.get();
  av_fifo_read(fifo, f->data[0], static_cast<size_t>(left) * static_cast<size_t>(unit));
  if (n > left) av_samples_set_silence(f->extended_data, left, n - left, enc->ch_layout.nb_channels, enc->sample_fmt);
  encode_chunk(st);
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

AVRational sample_time_base(const AVCodecContext* enc) { return AVRational{1, enc->sample_rate}; }

// Queues samples taken from the input in the encoder's form, less those still to be
// dropped.
void queue_input_samples(run_state& st, const uint8_t* src, int n) {
  audio_path_state& a = st.audio;
  const int unit = sample_bytes(st.audio_enc_ctx.get());
  const int skip = static_cast<int>(std::min<int64_t>(a.drop, n));
  a.drop -= skip;
  a.real_samples += n - skip;
  if (n > skip) queue_audio_samples(st, src + static_cast<ptrdiff_t>(skip) * unit, (n - skip) * unit);
}

// Queues n samples of silence, a piece at a time.
void queue_silence(run_state& st, int64_t n) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  audio_path_state& a = st.audio;
  const int unit = sample_bytes(enc);
  const int piece = static_cast<int>(std::min<int64_t>(n, a.pcm_buf_size / unit));
  uint8_t* planes[1] = {a.pcm_buf.get()};
  av_samples_set_silence(planes, 0, piece, enc->ch_layout.nb_channels, enc->sample_fmt);
  a.silence_samples += n;
  for (; n > 0; n -= piece) queue_audio_samples(st, a.pcm_buf.get(), static_cast<int>(std::min<int64_t>(n, piece)) * unit);
}

// Where the next input sample lands when the input goes on by count, in output samples on
// the output's timeline: past what is sent, queued and held in the resampler, less what
// is still to be dropped.
int64_t count_place(const run_state& st) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  const audio_path_state& a = st.audio;
  const int64_t queued = static_cast<int64_t>(av_fifo_can_read(st.audio_fifo.get())) / sample_bytes(enc);
  const int64_t in_resampler = st.resampler_ctx ? swr_get_delay(st.resampler_ctx.get(), enc->sample_rate) : 0;
  return av_rescale_q(a.start_pts, enc->time_base, sample_time_base(enc)) + a.samples_sent + queued + in_resampler -
         a.drop;
}

// A frame's stamp in output samples on the output's timeline, less the jumps taken as
// damage; unset without a stamp.
int64_t frame_place(run_state& st, const AVFrame* f) {
  const AVRational tb = st.timeline.audio.time_base;
  if (f->pts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return AV_NOPTS_VALUE;
  const int64_t t = timeline_stamp(st.timeline, st.timeline.audio, f->pts);
  return av_rescale_q(t, tb, sample_time_base(st.audio_enc_ctx.get())) - st.audio.shift;
}

// How far a stamp may stray from the count, in output samples.
int64_t jitter_bound(const run_state& st) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  const AVRational tb = st.timeline.audio.time_base;
  const int64_t tick = tb.num > 0 && tb.den > 0 ? av_rescale_q_rnd(1, tb, sample_time_base(enc), AV_ROUND_UP) : 0;
  return enc->sample_rate / kJitterPerSecond + std::min<int64_t>(tick, enc->sample_rate);
}

// A frame's length in output samples.
int64_t frame_length(const run_state& st, const AVFrame* f) {
  return f->sample_rate > 0 ? av_rescale(f->nb_samples, st.audio_enc_ctx->sample_rate, f->sample_rate) : 0;
}

bool strays(int64_t place, int64_t expected, int64_t bound) {
  return place != AV_NOPTS_VALUE && (place - expected > bound || expected - place > bound);
}

// Converts what the resampler still holds and queues it.
void drain_resampler(run_state& st) {
  for (int n = resample(st, nullptr); n > 0; n = resample(st, nullptr)) queue_input_samples(st, st.audio.pcm_buf.get(), n);
}

// The input's audio jumps to place (output samples, as frame_place gives it). Samples
// already taken keep their places; the next ones go to place: after a hole (silence in an
// output without its own audio times, or where the last frame's padding would cover the
// hole anyway; else a new stretch from place), or over an overlap, whose repeated
// samples are dropped.
void take_jump(run_state& st, int64_t place) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  audio_path_state& a = st.audio;
  const int64_t jump = place - count_place(st);
  const int64_t bound = kMaxJumpSeconds * enc->sample_rate;
  if (jump > bound || jump < -bound || (a.fill_holes && jump > 0 && a.silence_samples + jump > bound + a.real_samples)) {
    a.shift += jump;  // a damaged clock: on by count
    return;
  }
  // What the resampler holds comes before the jump; it starts again empty.
  if (st.resampler_ctx) {
    drain_resampler(st);
    if (swr_init(st.resampler_ctx.get()) < 0) {
      log_msg(4, 1, "%s: swr_init() failed", "main");
      st.resampler_ctx.reset();
      a.given_up = true;
      return;
    }
  }
  a.drop = 0;  // what an earlier overlap still repeats is past: place says where the input is
  const int64_t gap = place - count_place(st);
  if (gap <= 0) {
    a.drop -= gap;
    return;
  }
  const int64_t queued = static_cast<int64_t>(av_fifo_can_read(st.audio_fifo.get())) / sample_bytes(enc);
  if (a.fill_holes || (queued > 0 && a.chunk_bytes > 0 && gap <= enc->frame_size - queued)) {
    queue_silence(st, gap);
    return;
  }
  encode_rest(st, false);  // a short frame may only end a stream
  a.start_pts = av_rescale_q(place, sample_time_base(enc), enc->time_base);
  a.samples_sent = 0;
}

// Queues one decoded frame's samples in the encoder's form and encodes the whole chunks.
void place_frame(run_state& st, const AVFrame* f) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  audio_path_state& a = st.audio;
  const int channels = f->ch_layout.nb_channels;
  if (a.given_up) return;
  // The frame's own form decides: it is what its planes hold.
  if (f->format == enc->sample_fmt && f->sample_rate == enc->sample_rate && channels == enc->ch_layout.nb_channels) {
    const int bytes = av_samples_get_buffer_size(nullptr, channels, f->nb_samples, enc->sample_fmt, 1);
    if (bytes > 0) queue_input_samples(st, f->data[0], bytes / sample_bytes(enc));
    return;
  }
  if (!st.resampler_ctx) {
    if (!make_resampler(st, f)) return;
  } else if (f->format != a.resampler_format || f->sample_rate != a.resampler_rate ||
             channels != a.resampler_channels) {
    return;  // the stream changed form: the resampler would read planes the frame lacks
  }
  const int n = resample(st, f);
  if (n > 0) queue_input_samples(st, a.pcm_buf.get(), n);
}

// Places the held frames: from the stamp of the first when the input went on from it,
// else by count.
void release_held(run_state& st, bool confirmed) {
  audio_path_state& a = st.audio;
  if (confirmed) take_jump(st, a.held_stamp);
  for (int i = 0; i < a.held_count; ++i) {
    place_frame(st, a.held[static_cast<size_t>(i)].get());
    av_frame_unref(a.held[static_cast<size_t>(i)].get());
  }
  a.held_count = 0;
  a.held_length = 0;
}

void hold(run_state& st, AVFrame* f) {
  audio_path_state& a = st.audio;
  a.held_length += frame_length(st, f);
  av_frame_move_ref(a.held[static_cast<size_t>(a.held_count++)].get(), f);
}

// Takes one decoded frame. Its samples follow the count of those before it while its
// stamp agrees with the count; from a frame whose stamp jumps away, the frames wait until
// the input tells a real jump (it goes on from there for a second, or jumps further) from
// damaged stamps (it comes back to the count).
void take_frame(run_state& st, AVFrame* f) {
  const AVCodecContext* enc = st.audio_enc_ctx.get();
  audio_path_state& a = st.audio;
  if (f->nb_samples <= 0 || f->ch_layout.nb_channels <= 0 || a.given_up) return;
  if (a.start_pts == AV_NOPTS_VALUE) {
    // The first frame's stamp is where the input's audio starts: it leaves out the samples
    // the decoder skips (an encoder's leading padding), which the packet's stamp counts.
    const int64_t t = timeline_stamp(st.timeline, st.timeline.audio, f->pts != AV_NOPTS_VALUE ? f->pts : a.packet_stamp);
    a.start_pts = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, st.timeline.audio.time_base, enc->time_base);
    place_frame(st, f);
    return;
  }
  const int64_t place = frame_place(st, f);
  const int64_t bound = jitter_bound(st);
  if (a.held_count > 0) {
    if (!strays(place, a.held_stamp + a.held_length, bound)) {
      hold(st, f);
      if (a.held_length >= enc->sample_rate || a.held_count == kHeldAudioFrames) release_held(st, true);
      return;
    }
    // Back on the count: the held stamps were damaged. Elsewhere: a further jump, after
    // which this frame waits in its turn.
    release_held(st, strays(place, count_place(st) + a.held_length, bound));
    if (a.given_up) return;
  }
  if (strays(place, count_place(st), bound)) {
    a.held_stamp = place;
    hold(st, f);
    return;
  }
  place_frame(st, f);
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
  a.held.resize(kHeldAudioFrames);
  bool held_made = true;
  for (frame_ptr& h : a.held) {
    h.reset(av_frame_alloc());
    held_made = held_made && h;
  }
  if (!a.decoded || !a.chunk || !held_made || !a.out_pkt) return print_failure("ERROR: Cannot allocate audio buffers\n");
  a.pcm_buf.reset(static_cast<uint8_t*>(alloc_or_die(kPcmBufSize)));
  a.pcm_buf_size = kPcmBufSize;
  a.chunk_bytes = enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE ? 0 : enc->frame_size * sample_bytes(enc);

  // AVI stores a stream's audio back to back, without times of its own, and the MP4 family
  // so stores samples of a codec without frames (PCM): a hole there is kept as silence.
  const AVOutputFormat* of = st.output_ctx->oformat;
  bool mp4_family = false;
  for (const char* name : {"mov", "mp4", "3gp", "3g2", "psp", "ipod", "ismv", "f4v"}) {
    mp4_family = mp4_family || strcmp(of->name, name) == 0;
  }
  a.fill_holes = (of->flags & AVFMT_NOTIMESTAMPS) || strcmp(of->name, "avi") == 0 || (mp4_family && a.chunk_bytes == 0);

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
    // The input ended without coming back to the count: the held frames' jump stands.
    release_held(st, true);
    if (st.resampler_ctx && !a.given_up) drain_resampler(st);
  }
  for (frame_ptr& h : a.held) av_frame_unref(h.get());
  a.held_count = 0;

  // The last samples, less than a chunk: as a short frame where the encoder takes one,
  // else filled up with silence.
  encode_rest(st, enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
  av_fifo_reset2(st.audio_fifo.get());

  if (avcodec_send_frame(enc, nullptr) >= 0) write_audio_packets(st);
}

}  // namespace stellwick
