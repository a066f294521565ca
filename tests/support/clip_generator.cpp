/*
 * Builds small synthetic media files through FFmpeg's encoders and muxers, and can copy an
 * existing file while putting records in front of chosen video packets. make_clip opens one
 * encoder per stream into a track, creates the output streams only after every encoder is open,
 * and writes the header. It then repeatedly feeds whichever unflushed track is earliest in
 * presentation time: feed sends one frame, or the flush once a track's frames are all sent, and
 * write_packets drains the encoder, runs the packet hooks and records, and hands the packets to
 * the muxer. add_records remuxes packets without decoding, and the parse functions map codec names
 * to the enums.
 */
#include "tests/support/clip_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "metadata/record_format.h"
#include "metadata/record_reinsertion.h"
#include "common/ffmpeg_ptr.h"

namespace stellwick::test {

namespace {

// Turns a negative FFmpeg return code into a runtime_error carrying the step name and
// av_strerror's text; zero and positive codes pass through untouched.
void check(int err, const char* what) {
  if (err >= 0) return;
  char text[128];
  av_strerror(err, text, sizeof text);
  throw std::runtime_error(std::string("clip generator: ") + what + ": " + text);
}

// For av_find_best_stream, which returns a negative code when no stream matches; a non-negative
// index is passed back unchanged.
int check_index(int index, const char* what) {
  if (index < 0) throw std::runtime_error(std::string("clip generator: ") + what);
  return index;
}

// Lets allocation and lookup results be used inline: a null pointer throws with the step name, and
// any other pointer is returned as given.
template <typename T>
T* check_ptr(T* p, const char* what) {
  if (!p) throw std::runtime_error(std::string("clip generator: ") + what);
  return p;
}

// One encoder feeding one output stream.
struct track {
  // The encoder context, owned by the track, so it lives as long as tracks does in make_clip.
  codec_ctx_ptr enc;
  // Set in make_clip once every encoder is open; it belongs to the output context.
  AVStream* stream = nullptr;
  bool video = false;
  int64_t next_pts = 0;  // in the encoder's time base
  // The first pts that is not sent: the frame count for video, the matching sample count for
  // audio. feed flushes once next_pts reaches it.
  int64_t end_pts = 0;
  // Packets taken from this encoder so far. It is the frame_index given to on_video_packet and
  // record_on, so it counts in encoder output order, not display order.
  int packets = 0;
  // Set once the null frame has gone to the encoder; make_clip's loop skips flushed tracks and
  // ends when every track is flushed.
  bool flushed = false;
};

// none yields null; make_clip never opens a video encoder for it.
const char* encoder_name(clip_video v) {
  switch (v) {
    case clip_video::h264: return "libx264";
    case clip_video::hevc: return "libx265";
    case clip_video::mpeg4: return "mpeg4";
    case clip_video::mjpeg: return "mjpeg";
    case clip_video::none: break;
  }
  return nullptr;
}

const char* encoder_name(clip_audio a) {
  switch (a) {
    case clip_audio::mp3: return "libmp3lame";
    case clip_audio::pcm_s16le: return "pcm_s16le";
    case clip_audio::pcm_u8: return "pcm_u8";
    case clip_audio::aac: return "aac";
    case clip_audio::none: break;
  }
  return nullptr;
}

// An empty container guesses the muxer from the path's extension. Otherwise the name is tried as a
// muxer short name ("matroska"), then as an extension on a made-up file name "clip.<container>",
// so "mkv" also works. Null when nothing matches.
const AVOutputFormat* find_muxer(const std::string& path, const std::string& container) {
  if (container.empty()) return av_guess_format(nullptr, path.c_str(), nullptr);
  if (const AVOutputFormat* f = av_guess_format(container.c_str(), nullptr, nullptr)) return f;
  return av_guess_format(nullptr, ("clip." + container).c_str(), nullptr);
}

codec_ctx_ptr open_video_encoder(const clip_options& o, bool global_header) {
  const AVCodec* codec = check_ptr(avcodec_find_encoder_by_name(encoder_name(o.video)), "no video encoder");
  codec_ctx_ptr enc(check_ptr(avcodec_alloc_context3(codec), "video encoder context"));
  enc->width = o.width;
  enc->height = o.height;
  // The time base is the inverse frame rate, so each picture's pts is its frame index: at 25 fps
  // the time base is 1/25 and frame 3 has pts 3.
  enc->time_base = av_inv_q(o.frame_rate);
  enc->framerate = o.frame_rate;
  // An explicit pix_fmt wins; without one MJPEG gets yuvj420p and every other encoder yuv420p.
  enc->pix_fmt = o.pix_fmt != AV_PIX_FMT_NONE ? o.pix_fmt
                 : o.video == clip_video::mjpeg ? AV_PIX_FMT_YUVJ420P
                                                : AV_PIX_FMT_YUV420P;
  enc->gop_size = o.gop_size;
  enc->max_b_frames = o.max_b_frames;
  enc->chroma_sample_location = o.chroma_location;
  // One thread keeps the encoded bytes the same from run to run.
  enc->thread_count = 1;
  // Bit-exact also keeps the version string out of MPEG-4 user data (00 00 01 B2).
  enc->flags |= AV_CODEC_FLAG_BITEXACT | o.video_flags;
  // Muxers flagged AVFMT_GLOBALHEADER take the codec headers out of band, in extradata, so the
  // encoder is told to put them there.
  if (global_header) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  // Codec-private options go in a dictionary; it is freed before the result is checked, so a
  // failed open does not leave it allocated.
  if (o.video == clip_video::h264) av_dict_set(&opts, "preset", "veryfast", 0);
  if (o.video == clip_video::hevc) {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "x265-params", "log-level=error", 0);
  }
  int err = avcodec_open2(enc.get(), codec, &opts);
  av_dict_free(&opts);
  check(err, "open video encoder");
  return enc;
}

codec_ctx_ptr open_audio_encoder(const clip_options& o, bool global_header) {
  const AVCodec* codec = check_ptr(avcodec_find_encoder_by_name(encoder_name(o.audio)), "no audio encoder");
  codec_ctx_ptr enc(check_ptr(avcodec_alloc_context3(codec), "audio encoder context"));
  enc->sample_rate = o.sample_rate;
  // The default layout for the channel count, e.g. stereo for 2.
  av_channel_layout_default(&enc->ch_layout, o.channels);
  // The first sample format the codec lists, or S16 when it lists none; fill_tone writes whichever
  // format this picks.
  enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  // A time base of one sample, so audio pts count samples.
  enc->time_base = AVRational{1, o.sample_rate};
  // Only the lossy encoders get a bit rate; 0 leaves PCM at its natural rate.
  enc->bit_rate = o.audio == clip_audio::mp3 || o.audio == clip_audio::aac ? 128000 : 0;
  enc->thread_count = 1;
  enc->flags |= AV_CODEC_FLAG_BITEXACT;
  if (global_header) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(enc.get(), codec, nullptr), "open audio encoder");
  return enc;
}

// A diagonal gradient drifting with the frame index and a bright box crossing the picture.
void draw_picture(AVFrame* f, int index) {
  // The box is a sixth of the height but at least 4 pixels: 20 at 120 lines. It moves 4 pixels per
  // frame and wraps at w - box: at width 160, frame 36 gives 144 % 140 = 4. Luma outside the box
  // stays between 16 and 215, inside it is 235.
  const int w = f->width, h = f->height;
  const int box = std::max(4, h / 6);
  const int bx = (index * 4) % std::max(1, w - box), by = h / 3;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = f->data[0] + y * f->linesize[0];
    for (int x = 0; x < w; ++x) {
      const bool in_box = x >= bx && x < bx + box && y >= by && y < by + box;
      row[x] = in_box ? 235 : static_cast<uint8_t>(16 + (x + y + 3 * index) % 200);
    }
  }
  // Chroma plane sizes come from the pixel format's subsampling, rounded up: 4:2:0 at 160x120
  // gives 80x60. Cb and Cr move in opposite directions and both stay between 96 and 160.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const int cw = AV_CEIL_RSHIFT(w, d->log2_chroma_w), ch = AV_CEIL_RSHIFT(h, d->log2_chroma_h);
  for (int p = 1; p <= 2; ++p) {
    for (int y = 0; y < ch; ++y) {
      uint8_t* row = f->data[p] + y * f->linesize[p];
      for (int x = 0; x < cw; ++x) row[x] = static_cast<uint8_t>(128 + (p == 1 ? 1 : -1) * ((x + index) % 64 - 32));
    }
  }
}

// A 440 Hz tone (660 Hz on the other channels) in whatever sample format the encoder takes.
void fill_tone(AVFrame* f, int64_t first_sample) {
  // Amplitude 0.5 leaves headroom in every format, and the absolute sample index (first_sample +
  // i) keeps the phase continuous from one frame to the next.
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const int channels = f->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int bytes = av_get_bytes_per_sample(fmt);
  for (int c = 0; c < channels; ++c) {
    const double freq = c == 0 ? 440.0 : 660.0;
    for (int i = 0; i < f->nb_samples; ++i) {
      const double v = 0.5 * std::sin(2 * M_PI * freq * static_cast<double>(first_sample + i) / f->sample_rate);
      // Planar formats give each channel its own plane; packed formats interleave, so sample i of
      // channel c sits at (i * channels + c) * bytes.
      uint8_t* dst = planar ? f->extended_data[c] + i * bytes : f->extended_data[0] + (i * channels + c) * bytes;
      // av_get_packed_sample_fmt folds the planar variants onto their packed form, so S16P and
      // FLTP share the S16 and FLT cases; other formats throw.
      switch (av_get_packed_sample_fmt(fmt)) {
        // Unsigned 8-bit centres on 128: a value of 0.5 becomes 128 + 64 = 192.
        case AV_SAMPLE_FMT_U8: *dst = static_cast<uint8_t>(128 + std::lrint(v * 127)); break;
        case AV_SAMPLE_FMT_S16: { int16_t s = static_cast<int16_t>(std::lrint(v * 32767)); memcpy(dst, &s, 2); break; }
        case AV_SAMPLE_FMT_S32: { int32_t s = static_cast<int32_t>(std::lrint(v * 2147483647.0)); memcpy(dst, &s, 4); break; }
        case AV_SAMPLE_FMT_FLT: { float s = static_cast<float>(v); memcpy(dst, &s, 4); break; }
        default: throw std::runtime_error("clip generator: unexpected sample format");
      }
    }
  }
}

// Rows of text for a kind-1 or kind-4 entry.
void fill_rows(line_block* lines, int count, int width, const char* what) {
  alloc_line_block(lines, count, width);
  for (int i = 0; i < count; ++i) snprintf(lines->rows[i], static_cast<size_t>(width), "%s %d", what, i + 1);
}

// The record is built for this frame, and the codec id tells b2_insert which form to put in front
// of the picture.
void put_record(AVPacket* pkt, const clip_record& r, int frame_index, AVCodecID codec) {
  std::vector<uint8_t> rec = record_bytes(r, frame_index);
  b2_insert(pkt, rec.data(), static_cast<int32_t>(rec.size()), codec);
}

// Drains every packet the encoder has ready; EAGAIN (it needs more input) and EOF (flushed and
// empty) both end the loop. Timestamps are rescaled from the encoder's time base to the stream's,
// which the muxer may have changed in write_header. The hook runs before the record, then the
// count moves on, and av_interleaved_write_frame takes the packet's data, leaving pkt blank for
// the next receive.
void write_packets(AVFormatContext* oc, track& t, AVPacket* pkt, const clip_options& o) {
  for (;;) {
    int err = avcodec_receive_packet(t.enc.get(), pkt);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
    check(err, "encode");
    pkt->stream_index = t.stream->index;
    av_packet_rescale_ts(pkt, t.enc->time_base, t.stream->time_base);
    if (t.video && o.on_video_packet) o.on_video_packet(t.packets, pkt);
    if (t.video && o.record_on && o.record_on(t.packets)) put_record(pkt, o.record, t.packets, t.enc->codec_id);
    ++t.packets;
    check(av_interleaved_write_frame(oc, pkt), "write packet");
  }
}

// Sends the track's next frame, or the flush once its frames are all sent.
void feed(AVFormatContext* oc, track& t, AVFrame* frame, AVPacket* pkt, const clip_options& o) {
  // Reaching end_pts sends the null frame once; the track is then flushed and never picked again.
  if (t.next_pts >= t.end_pts) {
    check(avcodec_send_frame(t.enc.get(), nullptr), "flush");
    t.flushed = true;
  } else {
    // The encoder may still hold a reference to the previous contents, so the buffer is made
    // writable before it is drawn on.
    check(av_frame_make_writable(frame), "frame buffer");
    if (t.video) {
      draw_picture(frame, static_cast<int>(t.next_pts));
    } else {
      // The last audio frame is cut to the samples that remain: 10 frames at 25 fps and 44100 Hz
      // give end_pts 17640, and with 1152-sample frames the sixteenth frame starts at 17280 and
      // carries 360. The next call then flushes.
      frame->nb_samples = static_cast<int>(std::min<int64_t>(frame->nb_samples, t.end_pts - t.next_pts));
      fill_tone(frame, t.next_pts);
    }
    frame->pts = t.next_pts;
    // Video moves one tick per picture, audio by the samples just sent.
    t.next_pts += t.video ? 1 : frame->nb_samples;
    check(avcodec_send_frame(t.enc.get(), frame), "send frame");
  }
  write_packets(oc, t, pkt, o);
}

// One reusable frame per track, shaped like the encoder's input. An audio frame takes the
// encoder's frame_size, or 1024 samples when it reports none.
frame_ptr make_frame(const track& t) {
  frame_ptr f(check_ptr(av_frame_alloc(), "frame"));
  const AVCodecContext* enc = t.enc.get();
  if (t.video) {
    f->format = enc->pix_fmt;
    f->width = enc->width;
    f->height = enc->height;
  } else {
    f->format = enc->sample_fmt;
    f->sample_rate = enc->sample_rate;
    check(av_channel_layout_copy(&f->ch_layout, &enc->ch_layout), "channel layout");
    f->nb_samples = enc->frame_size > 0 ? enc->frame_size : 1024;
  }
  check(av_frame_get_buffer(f.get(), 0), "frame buffer");
  return f;
}

}  // namespace

// Without camera_like each picture gets its own name and time: frame 7 gives "CAM-7" and timestamp
// + 7. With camera_like 25 the name stays "CAM" and frame 60 gives 60 / 25 = 2, so timestamp + 2.
std::vector<uint8_t> record_bytes(const clip_record& r, int frame_index) {
  const uint8_t ext_flag = (r.ext1 ? b2_flag_ext1 : 0) | (r.ext2 ? b2_flag_ext2 : 0) | (r.ext4 ? b2_flag_ext4 : 0);
  const std::string name = r.camera_like > 0 ? r.name : r.name + "-" + std::to_string(frame_index);
  const int ticks = r.camera_like > 0 ? frame_index / r.camera_like : frame_index;
  uint8_t* rec = nullptr;
  // The header is built into a buffer the caller frees, and its length is returned. For version 1
  // the length is cut to b2_header_v1_len. The version byte is written over afterwards, so any
  // version number, readable or not, goes out as given.
  int32_t len = b2_build_header(&rec, 0x01, ext_flag, 0, name.c_str(), r.timestamp + static_cast<uint32_t>(ticks));
  if (r.version == 1) len = b2_header_v1_len;  // the same fields, two reserved bytes fewer
  rec[4] = static_cast<uint8_t>(r.version);
  line_block lines;
  // Entries follow the header in kind order 1, 2, 4. Each append returns the new length and may
  // move rec, which is why its address is passed; each line block is freed right after its append.
  if (r.ext1) {
    fill_rows(&lines, 2, 16, "line");
    len = b2_append_ext1(&rec, len, 16, 2, 8, 16, &lines);
    free_line_block(&lines);
  }
  if (r.ext2) len = b2_append_ext2(&rec, len, r.status_x, r.status_y, r.status);
  if (r.ext4) {
    fill_rows(&lines, 1, 20, "block");
    len = b2_append_ext4(&rec, len, 2, 20, 1, 4, 90, "block", &lines);
    free_line_block(&lines);
  }
  // Copied into a vector and the buffer freed, so callers never handle the malloc'd record.
  std::vector<uint8_t> bytes(rec, rec + len);
  free(rec);
  return bytes;
}

void make_clip(const std::string& path, const clip_options& o) {
  const AVOutputFormat* muxer = find_muxer(path, o.container);
  if (!muxer) throw std::runtime_error("clip generator: no muxer for " + path);
  // Both checks run before any FFmpeg context exists, so these failures allocate nothing.
  if (o.video == clip_video::none && o.audio == clip_audio::none) throw std::runtime_error("clip generator: no streams");
  AVFormatContext* raw = nullptr;
  check(avformat_alloc_output_context2(&raw, muxer, nullptr, path.c_str()), "output context");
  output_ctx_ptr oc(raw);
  // Bit-exact muxing keeps the container bytes repeatable as well.
  oc->flags |= AVFMT_FLAG_BITEXACT;  // no random container ids
  const bool global_header = muxer->flags & AVFMT_GLOBALHEADER;

  // The order of tracks is the order of stream indices: audio_first puts audio at 0 before every
  // video stream. Each video stream gets an identical encoder of its own.
  std::vector<track> tracks;
  auto add_video = [&] {
    for (int i = 0; i < o.video_streams; ++i) {
      track t;
      t.video = true;
      t.enc = open_video_encoder(o, global_header);
      t.end_pts = o.frames;
      tracks.push_back(std::move(t));
    }
  };
  auto add_audio = [&] {
    track t;
    t.enc = open_audio_encoder(o, global_header);
    // Audio lasts as long as the video, counted in samples: 25 frames at 25 fps and 44100 Hz give
    // 44100.
    t.end_pts = av_rescale_q(o.frames, av_inv_q(o.frame_rate), AVRational{1, o.sample_rate});
    tracks.push_back(std::move(t));
  };
  if (o.audio != clip_audio::none && o.audio_first) add_audio();
  if (o.video != clip_video::none) add_video();
  if (o.audio != clip_audio::none && !o.audio_first) add_audio();

  // Streams are created only after every encoder is open, because opening produces the extradata
  // that avcodec_parameters_from_context copies. The stream time base set here is a request the
  // muxer may change in write_header.
  for (track& t : tracks) {
    t.stream = check_ptr(avformat_new_stream(oc.get(), nullptr), "stream");
    check(avcodec_parameters_from_context(t.stream->codecpar, t.enc.get()), "stream parameters");
    t.stream->time_base = t.enc->time_base;
    if (t.video) t.stream->avg_frame_rate = o.frame_rate;
  }
  // Muxers flagged AVFMT_NOFILE do their own I/O; every other muxer needs the file opened before
  // the header is written.
  if (!(muxer->flags & AVFMT_NOFILE)) check(avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), "open file");
  check(avformat_write_header(oc.get(), nullptr), "write header");

  // One packet is shared by all tracks, since each is written before the next receive; each track
  // has its own frame.
  packet_ptr pkt(check_ptr(av_packet_alloc(), "packet"));
  std::vector<frame_ptr> frames;
  for (const track& t : tracks) frames.push_back(make_frame(t));
  // Feed the tracks in presentation order so the muxer interleaves them evenly.
  for (;;) {
    // Picks the unflushed track with the smallest next_pts, compared across time bases: video pts
    // 3 at 1/25 (0.12 s) goes before audio pts 6000 at 1/44100 (about 0.136 s). Ties keep the
    // earlier track. A track at end_pts is still picked once more so it can send its flush.
    int next = -1;
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (tracks[i].flushed) continue;
      if (next < 0 || av_compare_ts(tracks[i].next_pts, tracks[i].enc->time_base, tracks[next].next_pts,
                                    tracks[next].enc->time_base) < 0) {
        next = static_cast<int>(i);
      }
    }
    if (next < 0) break;
    feed(oc.get(), tracks[next], frames[next].get(), pkt.get(), o);
  }
  // The trailer follows the last flush, so every packet is muxed before it.
  check(av_write_trailer(oc.get()), "write trailer");
}

// Remuxes without decoding: every stream of in is copied to out in the same index order, so s
// indexes the input and output streams alike. Only video stream v gets records.
void add_records(const std::string& in, const std::string& out, const std::function<bool(int)>& on,
                 const clip_record& record) {
  AVFormatContext* raw = nullptr;
  check(avformat_open_input(&raw, in.c_str(), nullptr, nullptr), "open input");
  input_ctx_ptr ic(raw);
  check(avformat_find_stream_info(raw, nullptr), "stream info");
  const int v = check_index(av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0), "no video stream");
  const AVCodecParameters* vpar = raw->streams[v]->codecpar;
  // avcC and hvcC headers open with version 1; start-code headers with 0.
  const bool length_form = (vpar->codec_id == AV_CODEC_ID_H264 || vpar->codec_id == AV_CODEC_ID_HEVC) &&
                           vpar->extradata_size > 0 && vpar->extradata[0] == 1;
  AVFormatContext* oc_raw = nullptr;
  // The output muxer is picked from out's name alone.
  check(avformat_alloc_output_context2(&oc_raw, nullptr, nullptr, out.c_str()), "output format");
  output_ctx_ptr oc(oc_raw);
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    AVStream* os = check_ptr(avformat_new_stream(oc_raw, nullptr), "new stream");
    check(avcodec_parameters_copy(os->codecpar, raw->streams[i]->codecpar), "stream parameters");
    os->time_base = raw->streams[i]->time_base;
  }
  check(avio_open(&oc_raw->pb, out.c_str(), AVIO_FLAG_WRITE), "open output");
  check(avformat_write_header(oc_raw, nullptr), "write header");
  packet_ptr pkt(av_packet_alloc());
  packet_ptr sei(av_packet_alloc());
  // frame_index counts only packets of stream v, in file order, whether or not they get a record.
  for (int frame_index = 0; av_read_frame(raw, pkt.get()) >= 0;) {
    const int s = pkt->stream_index;
    if (s == v && on(frame_index++)) {
      std::vector<uint8_t> rec = record_bytes(record, frame_index - 1);
      // In start-code form the record goes straight into the packet; the demuxed packet may share
      // its buffer, so it is made writable first.
      if (!length_form) {
        check(av_packet_make_writable(pkt.get()), "writable packet");
        b2_insert(pkt.get(), rec.data(), static_cast<int32_t>(rec.size()), vpar->codec_id);
      } else {
        // The SEI unit alone, its start code turned into its length, in front of the packet.
        av_packet_unref(sei.get());
        check(av_new_packet(sei.get(), 0), "record unit");
        b2_insert(sei.get(), rec.data(), static_cast<int32_t>(rec.size()), vpar->codec_id);
        const int unit = sei->size - 4;
        const uint8_t length[4] = {static_cast<uint8_t>(unit >> 24), static_cast<uint8_t>(unit >> 16),
                                   static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit)};
        memcpy(sei->data, length, 4);
        // The packet is grown and its old bytes shifted up by the unit's size with memmove, since
        // source and destination overlap; the unit is then copied into the gap at the front.
        const int old = pkt->size;
        check(av_packet_make_writable(pkt.get()), "writable packet");
        check(av_grow_packet(pkt.get(), sei->size), "grow packet");
        memmove(pkt->data + sei->size, pkt->data, static_cast<size_t>(old));
        memcpy(pkt->data, sei->data, static_cast<size_t>(sei->size));
      }
    }
    // The output muxer may have changed stream time bases in write_header, so each packet is
    // rescaled from its input stream's time base.
    av_packet_rescale_ts(pkt.get(), raw->streams[s]->time_base, oc_raw->streams[s]->time_base);
    check(av_interleaved_write_frame(oc_raw, pkt.get()), "write packet");
  }
  check(av_write_trailer(oc_raw), "write trailer");
  avio_closep(&oc_raw->pb);
}

clip_video parse_clip_video(const std::string& name) {
  if (name == "h264") return clip_video::h264;
  if (name == "hevc") return clip_video::hevc;
  if (name == "mpeg4") return clip_video::mpeg4;
  if (name == "mjpeg") return clip_video::mjpeg;
  if (name == "none") return clip_video::none;
  throw std::runtime_error("unknown video codec " + name);
}

clip_audio parse_clip_audio(const std::string& name) {
  if (name == "none") return clip_audio::none;
  if (name == "mp3") return clip_audio::mp3;
  // "pcm" stands for signed 16-bit little-endian.
  if (name == "pcm") return clip_audio::pcm_s16le;
  if (name == "pcm_u8") return clip_audio::pcm_u8;
  if (name == "aac") return clip_audio::aac;
  throw std::runtime_error("unknown audio codec " + name);
}

}  // namespace stellwick::test
