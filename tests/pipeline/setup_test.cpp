#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "common/ffmpeg.h"
#include "common/options.h"
#include "pipeline/encoder_settings.h"
#include "pipeline/run_state.h"
#include "pipeline/setup.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/media_probe.h"
#include "tests/support/row_name.h"

namespace stellwick {
namespace {

using test::clip_audio;
using test::clip_options;
using test::clip_video;

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string head_bytes(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

using test::clip;

class SetupTest : public test::ToolTest {};

// ---- -H arithmetic --------------------------------------------------------------------

struct scale_case {
  int dec_w, dec_h;
  int64_t bit_rate;
  int h;
  scaled_size want;
};

TEST(ScaleToHeight, KeepsAspectMakesEvenAndScalesBitRateByHeight) {
  const scale_case cases[] = {
      {1920, 1080, 3000000, 720, {1280, 720, 2000000}},
      {1920, 1080, 3000000, 481, {854, 480, 1333333}},  // 855.1 -> 855 -> 854; ratio from 480
      {1920, 1080, 3000000, 1080, {1920, 1080, 3000000}},
      {1920, 1080, 0, 720, {1280, 720, 0}},
      {1000, 1000, 1000, 3, {2, 2, 2}},
      {1000, 1000, 1000, 1, {0, 0, 0}},
      // Negative values keep C's remainder sign: -855 - (-1), -481 - (-1).
      {1920, 1080, 3000000, -481, {-854, -480, -1333333}},
      // Out of int range: the most negative value, so the encoder open refuses it.
      {1920, 1080, 3000000, INT_MAX, {INT_MIN, INT_MAX - 1, 5965232350000}},
      {1920, 1080, 3000000, INT_MIN, {INT_MIN, INT_MIN, -5965232355555}},
      {1920, 0, 3000000, 720, {INT_MIN, 720, INT64_MIN}},  // decoder height 0
      {0, 0, 0, 720, {INT_MIN, 720, INT64_MIN}},
      {1920, 1080, INT64_MAX, INT_MAX, {INT_MIN, INT_MAX - 1, INT64_MIN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dec_w << "x" << c.dec_h << " " << c.bit_rate << " -H " << c.h);
    const scaled_size s = scale_to_height(c.dec_w, c.dec_h, c.bit_rate, c.h);
    EXPECT_EQ(s.width, c.want.width);
    EXPECT_EQ(s.height, c.want.height);
    EXPECT_EQ(s.bit_rate, c.want.bit_rate);
  }
}

// ---- the encoder's settings -------------------------------------------------------------

// A 1920x1080 video decoder context as the stream parameters leave it, for the settings tables.
codec_ctx_ptr hd_decoder(AVCodecID codec) {
  codec_ctx_ptr dec(avcodec_alloc_context3(nullptr));
  if (!dec) return dec;
  dec->codec_type = AVMEDIA_TYPE_VIDEO;
  dec->codec_id = codec;
  dec->width = 1920;
  dec->height = 1080;
  return dec;
}

TEST(EncoderSettings, FollowTheDecoderTheInputStreamAndTheOptions) {
  struct row {
    const char* name;
    AVCodecID dec_codec;
    AVRational stream_sar, dec_sar;
    encoder_options opts;
    AVCodecID codec;
    AVPixelFormat pix_fmt;
    int width, height;
    int64_t bit_rate;
    AVRational sar;
    int flags;  // beyond the decoder's own
    int qmin, qmax, lambda;
    bool h264_options;
  };
  constexpr int kDecFlags = AV_CODEC_FLAG_LOW_DELAY;
  constexpr int kGlobal = AV_CODEC_FLAG_GLOBAL_HEADER;
  const row rows[] = {
      {"h264 as it is", AV_CODEC_ID_H264, {0, 1}, {0, 1}, {}, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1920, 1080,
       3000000, {0, 1}, 0, 2, 0, 7, true},
      {"global header", AV_CODEC_ID_H264, {0, 1}, {0, 1}, {0, 0, true}, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1920,
       1080, 3000000, {0, 1}, kGlobal, 2, 0, 7, true},
      {"-H 720", AV_CODEC_ID_HEVC, {0, 1}, {0, 1}, {720, 0, false}, AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P, 1280, 720,
       2000000, {0, 1}, 0, 2, 0, 7, false},
      {"-q 4 keeps the global header", AV_CODEC_ID_MPEG4, {0, 1}, {0, 1}, {0, 4, true}, AV_CODEC_ID_MPEG4,
       AV_PIX_FMT_YUV420P, 1920, 1080, 3000000, {0, 1}, kGlobal | AV_CODEC_FLAG_QSCALE, 4, 4, 472, false},
      {"PPM goes out as MJPEG", AV_CODEC_ID_PPM, {0, 1}, {0, 1}, {}, AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, 1920,
       1080, 3000000, {0, 1}, 0, 2, 0, 7, false},
      {"MJPEG", AV_CODEC_ID_MJPEG, {0, 1}, {0, 1}, {}, AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, 1920, 1080, 3000000,
       {0, 1}, 0, 2, 0, 7, false},
      {"decoder's aspect", AV_CODEC_ID_H264, {0, 1}, {4, 3}, {}, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1920, 1080,
       3000000, {4, 3}, 0, 2, 0, 7, true},
      {"stream's aspect first", AV_CODEC_ID_H264, {16, 11}, {4, 3}, {1080, 0, false}, AV_CODEC_ID_H264,
       AV_PIX_FMT_YUV420P, 1920, 1080, 3000000, {16, 11}, 0, 2, 0, 7, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    codec_ctx_ptr dec = hd_decoder(r.dec_codec);
    ASSERT_NE(dec, nullptr);
    dec->pix_fmt = AV_PIX_FMT_YUV422P;  // never taken over
    dec->bit_rate = 3000000;
    dec->framerate = AVRational{25, 1};
    dec->sample_aspect_ratio = r.dec_sar;
    dec->gop_size = 33;
    dec->qmin = 2;
    dec->mb_lmin = 5;
    dec->mb_lmax = 6;
    dec->global_quality = 7;
    dec->flags = kDecFlags;
    const input_video in{AVRational{24, 1}, AVRational{30000, 1001}, r.stream_sar};
    const encoder_settings s = choose_encoder_settings(dec.get(), in, r.opts);
    EXPECT_EQ(s.codec_id, r.codec);
    EXPECT_EQ(s.codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(s.pix_fmt, r.pix_fmt);
    EXPECT_EQ(s.width, r.width);
    EXPECT_EQ(s.height, r.height);
    EXPECT_EQ(s.bit_rate, r.bit_rate);
    EXPECT_EQ(av_cmp_q(s.sample_aspect_ratio, r.sar), 0);
    EXPECT_EQ(s.sample_aspect_ratio.den, r.sar.den);  // 0/1, not 0/0
    EXPECT_EQ(s.flags, kDecFlags | r.flags);
    EXPECT_EQ(s.qmin, r.qmin);
    EXPECT_EQ(s.qmax, r.qmax);
    EXPECT_EQ(s.global_quality, r.lambda);
    EXPECT_EQ(s.mb_lmin, r.opts.qscale ? r.lambda : 5);
    EXPECT_EQ(s.mb_lmax, r.opts.qscale ? r.lambda : 6);
    EXPECT_EQ(s.h264_options, r.h264_options);
    // Taken over whatever the options.
    EXPECT_EQ(s.time_base.num, 1001);
    EXPECT_EQ(s.time_base.den, 30000);
    EXPECT_EQ(av_cmp_q(s.framerate, AVRational{25, 1}), 0);
    EXPECT_EQ(av_cmp_q(s.stream_frame_rate, AVRational{24, 1}), 0);
    EXPECT_EQ(s.gop_size, 33);
    EXPECT_EQ(s.max_b_frames, 0);
  }
}

TEST(EncoderSettings, PictureFormAndTimeBaseTheEncoderCanTake) {
  struct form_row {
    AVPixelFormat input;
    bool kept;
  };
  const form_row forms[] = {{AV_PIX_FMT_YUV420P, true},    {AV_PIX_FMT_YUVJ420P, true}, {AV_PIX_FMT_NONE, true},
                            {AV_PIX_FMT_YUV420P10LE, false}, {AV_PIX_FMT_YUV422P, false}, {AV_PIX_FMT_GRAY8, false},
                            {AV_PIX_FMT_GBRP, false}};
  for (const form_row& r : forms) {
    SCOPED_TRACE(av_get_pix_fmt_name(r.input) ? av_get_pix_fmt_name(r.input) : "none");
    EXPECT_EQ(keeps_picture_form(r.input, AV_PIX_FMT_YUV420P), r.kept);
  }
  // 4:2:0 where the encoder names it; else the encoder's form closest to the input's.
  {
    codec_ctx_ptr dec(avcodec_alloc_context3(nullptr));
    dec->codec_id = AV_CODEC_ID_PRORES;
    dec->pix_fmt = AV_PIX_FMT_YUV422P10LE;
    const AVPixelFormat prores[] = {AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_NONE};
    const AVPixelFormat with_420[] = {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    const input_video in{{25, 1}, {25, 1}, {0, 1}};
    encoder_options opts;
    EXPECT_EQ(choose_encoder_settings(dec.get(), in, opts).pix_fmt, AV_PIX_FMT_YUV420P);
    opts.encoder_formats = with_420;
    EXPECT_EQ(choose_encoder_settings(dec.get(), in, opts).pix_fmt, AV_PIX_FMT_YUV420P);
    opts.encoder_formats = prores;
    EXPECT_EQ(choose_encoder_settings(dec.get(), in, opts).pix_fmt, AV_PIX_FMT_YUV422P10LE);
  }
  // MPEG-4 part 2 counts at most an hour from one picture to the next.
  struct tb_row {
    AVCodecID codec;
    AVRational stamps, encoder;
  };
  const tb_row tbs[] = {{AV_CODEC_ID_MPEG4, {40000000, 1}, {1, 1}},
                        {AV_CODEC_ID_MPEG4, {3600, 1}, {3600, 1}},
                        {AV_CODEC_ID_MPEG4, {1001, 30000}, {1001, 30000}},
                        {AV_CODEC_ID_H264, {40000000, 1}, {40000000, 1}}};
  for (const tb_row& r : tbs) {
    SCOPED_TRACE(::testing::Message() << avcodec_get_name(r.codec) << " " << r.stamps.num << "/" << r.stamps.den);
    const AVRational got = encoder_time_base(r.codec, r.stamps);
    EXPECT_EQ(got.num, r.encoder.num);
    EXPECT_EQ(got.den, r.encoder.den);
  }
}

// The H.264 and HEVC encoders take the rate in whole kbit/s in an int: what they cannot
// hold goes to them as no rate at all (libx264 refuses the run otherwise).
TEST(EncoderSettings, BitRateTheEncoderCannotTakeIsUnknown) {
  constexpr int64_t kTopKbit = int64_t{INT_MAX} * 1000;
  struct row {
    const char* name;
    AVCodecID codec;
    int64_t dec_bit_rate;
    int scale_height;
    int64_t want;
  };
  const row rows[] = {
      {"time-lapse rate", AV_CODEC_ID_H264, 472, 0, 0},
      {"one below a kbit", AV_CODEC_ID_H264, 999, 0, 0},
      {"one kbit", AV_CODEC_ID_H264, 1000, 0, 1000},
      {"none declared", AV_CODEC_ID_H264, 0, 0, 0},
      {"negative", AV_CODEC_ID_H264, -5, 0, 0},
      {"top of the kbit range", AV_CODEC_ID_H264, kTopKbit, 0, kTopKbit},
      {"beyond the kbit range", AV_CODEC_ID_H264, kTopKbit + 1000, 0, 0},
      {"HEVC counts in kbit too", AV_CODEC_ID_HEVC, 999, 0, 0},
      {"HEVC beyond the range", AV_CODEC_ID_HEVC, kTopKbit + 1000, 0, 0},
      {"-H halves 1500 below a kbit", AV_CODEC_ID_H264, 1500, 540, 0},
      {"-H halves 3000 to 1500", AV_CODEC_ID_H264, 3000, 540, 1500},
      {"MPEG-4 takes any rate", AV_CODEC_ID_MPEG4, 472, 0, 472},
      {"MJPEG takes any rate", AV_CODEC_ID_MJPEG, 472, 0, 472},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    codec_ctx_ptr dec = hd_decoder(r.codec);
    ASSERT_NE(dec, nullptr);
    dec->bit_rate = r.dec_bit_rate;
    const input_video in{AVRational{1, 10}, AVRational{1, 10}, AVRational{0, 1}};
    encoder_options opts;
    opts.scale_height = r.scale_height;
    EXPECT_EQ(choose_encoder_settings(dec.get(), in, opts).bit_rate, r.want);
  }
}

// Every encoder works on whole pictures on as many threads as the machine suggests, as
// the ffmpeg command's do, which changes no picture; pictures that stand alone and go out
// between copies may not be held back, so their encoder keeps one thread. The chroma
// siting is the decoder's.
TEST(EncoderSettings, AutomaticThreadsAndTheDecodersChromaLocation) {
  struct row {
    const char* name;
    AVCodecID dec_codec;
    bool copies_between;
    int thread_count;
  };
  const row rows[] = {
      {"H.264", AV_CODEC_ID_H264, true, 0},
      {"HEVC", AV_CODEC_ID_HEVC, false, 0},
      {"MPEG-4", AV_CODEC_ID_MPEG4, true, 0},
      {"MJPEG re-encoded whole", AV_CODEC_ID_MJPEG, false, 0},
      {"MJPEG between copies", AV_CODEC_ID_MJPEG, true, 1},
      {"PPM, never copied", AV_CODEC_ID_PPM, true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    codec_ctx_ptr dec = hd_decoder(r.dec_codec);
    ASSERT_NE(dec, nullptr);
    dec->chroma_sample_location = AVCHROMA_LOC_TOPLEFT;
    encoder_options opts;
    opts.copies_between = r.copies_between;
    const encoder_settings s =
        choose_encoder_settings(dec.get(), input_video{AVRational{25, 1}, AVRational{25, 1}, AVRational{0, 1}}, opts);
    const AVCodec* codec = avcodec_find_encoder(s.codec_id);
    ASSERT_NE(codec, nullptr);
    codec_ctx_ptr enc(avcodec_alloc_context3(codec));
    apply_encoder_settings(s, enc.get(), nullptr);
    EXPECT_EQ(enc->thread_count, r.thread_count);
    EXPECT_EQ(enc->thread_type, FF_THREAD_FRAME);
    EXPECT_EQ(enc->chroma_sample_location, AVCHROMA_LOC_TOPLEFT);
  }
}

// ---- encoder configuration, in process ---------------------------------------------------

class SetupInProcess : public SetupTest {
 protected:
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
  void TearDown() override {
    SetupTest::TearDown();
    opt_input.reset();
    opt_output.reset();
    opt_qscale = 0;
    opt_scale_height = 0;
    opt_debug = 0;
  }
  int setup(run_state& st, const std::string& in, const std::string& out) {
    opt_input = in;
    opt_output = out;
    return setup_input_output(st);
  }
  static std::string priv_opt(AVCodecContext* enc, const char* name) {
    uint8_t* v = nullptr;
    if (av_opt_get(enc->priv_data, name, 0, &v) < 0 || !v) return "";
    std::string s(reinterpret_cast<char*>(v));
    av_free(v);
    return s;
  }
};

TEST_F(SetupInProcess, ConfiguresEncoderPerCodecAndContainer) {
  struct row {
    const char* name;
    clip_options in;
    const char* out;
    AVCodecID codec;
    AVPixelFormat pix_fmt;
    bool global_header;
    bool scaler;
    bool extradata;  // the muxer wants the encoder's parameter sets in the header
    // The input stream's time base, the encoder's; an AVI output's is a picture's.
    AVRational time_base;
  };
  clip_options mjpeg422 = clip(clip_video::mjpeg, "avi");
  mjpeg422.pix_fmt = AV_PIX_FMT_YUVJ422P;
  const row rows[] = {
      {"h264_mp4", clip(clip_video::h264, "mp4"), "o.mp4", AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, true, false, true,
       {1, 12800}},
      {"h264_raw", clip(clip_video::h264, "h264"), "o.avi", AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, false, false, false,
       {1, 25}},
      {"hevc_mkv", clip(clip_video::hevc, "mkv"), "o.mkv", AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P, true, false, true,
       {1, 1000}},
      {"mpeg4_avi", clip(clip_video::mpeg4, "avi"), "o.avi", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, false, false, false,
       {1, 25}},
      {"mjpeg_avi", clip(clip_video::mjpeg, "avi"), "o.mp4", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, true, false, false,
       {1, 25}},
      {"mjpeg422", mjpeg422, "o.avi", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, false, true, false, {1, 25}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string in = make(std::string(r.name) + ".in", r.in), out = dir.file(std::string(r.name) + r.out);
    run_state st;
    ASSERT_EQ(setup(st, in, out), 0);
    AVCodecContext* enc = st.video_enc_ctx.get();
    EXPECT_EQ(enc->codec_id, r.codec);
    EXPECT_EQ(enc->pix_fmt, r.pix_fmt);
    EXPECT_EQ(enc->width, 160);
    EXPECT_EQ(enc->height, 120);
    EXPECT_EQ(enc->time_base.num, r.time_base.num);
    EXPECT_EQ(enc->time_base.den, r.time_base.den);
    EXPECT_EQ(enc->max_b_frames, 0);
    EXPECT_EQ(!!(enc->flags & AV_CODEC_FLAG_GLOBAL_HEADER), r.global_header);
    EXPECT_EQ(st.scaler_ctx != nullptr, r.scaler);
    // Private options for H.264 alone; the other encoders keep theirs unset.
    const bool h264 = r.codec == AV_CODEC_ID_H264;
    EXPECT_EQ(priv_opt(enc, "preset"), h264 ? "superfast" : "");
    EXPECT_EQ(priv_opt(enc, "profile"), h264 ? "high" : "");
    EXPECT_EQ(priv_opt(enc, "level"), h264 ? "4.2" : "");
    // The stream parameters come from the opened encoder: with global headers they
    // carry its extradata, which the muxer needs (MJPEG has none).
    ASSERT_EQ(st.output_ctx->nb_streams, 1u);
    const AVCodecParameters* par = st.out_video_stream->codecpar;
    EXPECT_EQ(st.out_video_stream->index, 0);
    EXPECT_EQ(par->codec_id, r.codec);
    EXPECT_EQ(par->width, 160);
    EXPECT_EQ(par->extradata_size > 0, r.extradata);
    EXPECT_EQ(st.audio_index, -1);
    EXPECT_EQ(st.audio_enc_ctx, nullptr);
    ASSERT_EQ(st.pic_buf_size, 160 * 120 * 3 / 2);
    AVBufferRef* flat = av_buffer_pool_get(st.pic_pool.get());
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->size, static_cast<size_t>(st.pic_buf_size));
    EXPECT_EQ(std::count(flat->data, flat->data + st.pic_buf_size, 0), st.pic_buf_size);
    av_buffer_unref(&flat);
    EXPECT_TRUE(file_exists(out));
  }
}

TEST_F(SetupInProcess, FixedQuantiserKeepsGlobalHeaderAndScalingAddsScaler) {
  clip_options o = clip(clip_video::h264, "mp4");
  o.frame_rate = AVRational{30000, 1001};
  const std::string in = make("q.mp4", o);
  opt_qscale = 4;
  opt_scale_height = 61;
  run_state st;
  ASSERT_EQ(setup(st, in, dir.file("q-out.mp4")), 0);
  const AVCodecContext* enc = st.video_enc_ctx.get();
  EXPECT_EQ(enc->qmin, 4);
  EXPECT_EQ(enc->qmax, 4);
  EXPECT_EQ(enc->mb_lmin, 472);
  EXPECT_EQ(enc->mb_lmax, 472);
  EXPECT_EQ(enc->global_quality, 472);
  EXPECT_TRUE(enc->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_TRUE(enc->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  EXPECT_EQ(enc->time_base.num, 1);  // the input's
  EXPECT_EQ(enc->time_base.den, 30000);
  EXPECT_EQ(enc->width, 80);  // 160/120*61 = 81.3 -> 81 -> 80
  EXPECT_EQ(enc->height, 60);
  EXPECT_NE(st.scaler_ctx, nullptr);
  EXPECT_EQ(st.pic_buf_size, 80 * 60 * 3 / 2);
}

TEST_F(SetupInProcess, AudioEncoderIsMonoEightKilohertzBehindTheVideo) {
  clip_options o = clip(clip_video::h264, "mkv", 10, clip_audio::mp3);
  o.audio_first = true;
  const std::string in = make("a.mkv", o);
  run_state st;
  ASSERT_EQ(setup(st, in, dir.file("a-out.mp4")), 0);
  EXPECT_EQ(st.video_index, 1);
  EXPECT_EQ(st.audio_index, 0);
  ASSERT_NE(st.audio_dec_ctx, nullptr);
  ASSERT_EQ(st.output_ctx->nb_streams, 2u);
  EXPECT_EQ(st.output_ctx->streams[0], st.out_video_stream);
  EXPECT_EQ(st.output_ctx->streams[1], st.out_audio_stream);
  EXPECT_EQ(st.out_audio_stream->id, 1);
  const AVCodecContext* aenc = st.audio_enc_ctx.get();
  EXPECT_EQ(aenc->codec_id, AV_CODEC_ID_MP3);
  EXPECT_EQ(aenc->sample_rate, 8000);
  EXPECT_EQ(aenc->ch_layout.nb_channels, 1);
  EXPECT_EQ(aenc->sample_fmt, AV_SAMPLE_FMT_S16P);  // libmp3lame's planar twin
  EXPECT_EQ(aenc->bit_rate, 64000);
  EXPECT_EQ(aenc->frame_size, 576);
  EXPECT_EQ(st.out_audio_stream->codecpar->sample_rate, 8000);
  ASSERT_NE(st.audio_fifo, nullptr);
  EXPECT_EQ(av_fifo_can_read(st.audio_fifo.get()), 0u);
  EXPECT_EQ(st.output_ctx->strict_std_compliance, -1);
}

// ---- the tool end to end ---------------------------------------------------------------

// An MP4 whose first sample size is raised, so the first picture runs into the next ones:
// the decoder then reports no pixel format, on which swscale would assert.
void damage_first_sample(const std::string& path, std::string* damaged) {
  std::string bytes = test::read_file(path);
  const size_t at = bytes.find("stsz");
  ASSERT_NE(at, std::string::npos);
  const size_t entry = at + 16;  // after the box type, version/flags, sample size and count
  ASSERT_LE(entry + 4, bytes.size());
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<uint8_t>(bytes[entry + i]);
  size += 0x400;
  for (int i = 0; i < 4; ++i) bytes[entry + i] = static_cast<char>(size >> (24 - 8 * i));
  *damaged = path + ".damaged.mp4";
  std::ofstream(*damaged, std::ios::binary) << bytes;
}

struct failure_row {
  const char* name;
  const char* in;  // the input's file name; null: none is made
  clip_options clip;
  bool damaged;  // the input's first picture runs into the next ones
  const char* out;
  std::vector<std::string> extra;
  const char* line;
};
void PrintTo(const failure_row& r, std::ostream* os) { *os << r.name; }

std::vector<failure_row> failure_rows() {
  const clip_options h264 = clip(clip_video::h264, "mp4", 10, clip_audio::mp3);
  const clip_options mpeg4_pcm = clip(clip_video::mpeg4, "avi", 10, clip_audio::pcm_s16le);
  const clip_options audio_only = clip(clip_video::none, "mp3", 10, clip_audio::mp3);
  return {
      {"missing input", nullptr, {}, false, "o1.mkv", {}, "ERROR: Cannot open input file\n"},
      {"audio only", "a.mp3", audio_only, false, "o2.mkv", {}, "ERROR: Cannot find input video stream\n"},
      {"missing folder", "in.mp4", h264, false, "no/such/dir/o5.mkv", {}, "ERROR: Cannot open out file\n"},
      {"unknown extension", "in.mp4", h264, false, "o6.nosuchformat", {}, "ERROR: Cannot find output format\n"},
      {"no positive height", "in.mp4", h264, false, "o7.mkv", {"-H", "1"}, "ERROR: Cannot open encoder codec -22\n"},
      {"negative height", "in.mp4", h264, false, "o8.mkv", {"-H", "-100"}, "ERROR: Cannot open encoder codec -22\n"},
      {"absurd height", "in.mp4", h264, false, "o9.mkv", {"-H", "2147483647"},
       "ERROR: Cannot open encoder codec -22\n"},
      {"no pixel format", "d.mp4", clip(clip_video::h264, "mp4"), true, "o11.mkv", {},
       "ERROR: Cannot convert input to output format\n"},
      // MP4 takes no PCM: the header fails after the file was opened, which is then removed.
      {"header refused", "in.avi", mpeg4_pcm, false, "o10.mp4", {}, "ERROR: Cannot write output header\n"},
  };
}

class SetupFailures : public SetupTest, public ::testing::WithParamInterface<failure_row> {};

TEST_P(SetupFailures, PrintTheirLineAndLeaveNoOutputFile) {
  const failure_row& r = GetParam();
  std::string in = dir.file("nothing.mp4");
  if (r.in) in = make(r.in, r.clip);
  if (r.damaged) {
    const std::string whole = in;
    ASSERT_NO_FATAL_FAILURE(damage_first_sample(whole, &in));
  }
  const std::string out = dir.file(r.out);
  const auto res = run(in, out, r.extra);
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, r.line);
  EXPECT_EQ(res.err, "");  // FFmpeg's own reports show in debug mode only
  EXPECT_FALSE(file_exists(out));
}

INSTANTIATE_TEST_SUITE_P(Rows, SetupFailures, ::testing::ValuesIn(failure_rows()), test::row_names());

struct container_row {
  const char* name;
  clip_options in;
  const char* out;
  std::vector<std::string> args;
  std::vector<AVCodecID> streams;  // expected output streams, in order
  size_t magic_at;
  std::string magic;  // the container's signature
};
void PrintTo(const container_row& r, std::ostream* os) { *os << r.name; }

std::vector<container_row> container_rows() {
  clip_options audio_first = clip(clip_video::h264, "mkv", 10, clip_audio::mp3);
  audio_first.audio_first = true;
  clip_options two_videos = clip(clip_video::h264, "mkv");
  two_videos.video_streams = 2;
  const clip_options h264 = clip(clip_video::h264, "mp4");
  const std::string riff = "RIFF";
  return {
      {"mpeg4 pcm", clip(clip_video::mpeg4, "avi", 10, clip_audio::pcm_s16le), "o.avi", {"-x"},
       {AV_CODEC_ID_MPEG4, AV_CODEC_ID_PCM_S16LE}, 0, riff},
      {"mpeg4 mp3", clip(clip_video::mpeg4, "avi", 10, clip_audio::mp3), "o.avi", {"-x"},
       {AV_CODEC_ID_MPEG4, AV_CODEC_ID_MP3}, 0, riff},
      {"mjpeg", clip(clip_video::mjpeg, "avi"), "o.avi", {"-x"}, {AV_CODEC_ID_MJPEG}, 0, riff},
      {"audio first", audio_first, "o.avi", {"-x"}, {AV_CODEC_ID_H264, AV_CODEC_ID_MP3}, 0, riff},
      {"two videos", two_videos, "o.avi", {"-x"}, {AV_CODEC_ID_H264}, 0, riff},
      // Both want global headers, so the header needs the opened encoder's extradata.
      {"matroska", h264, "o.mkv", {}, {AV_CODEC_ID_H264}, 0, "\x1a\x45\xdf\xa3"},
      {"mp4", h264, "o.mp4", {}, {AV_CODEC_ID_H264}, 4, "ftyp"},
  };
}

class SuccessfulSetup : public SetupTest, public ::testing::WithParamInterface<container_row> {};

TEST_P(SuccessfulSetup, WritesAValidContainer) {
  const container_row& r = GetParam();
  const std::string in = make(std::string(r.name) + ".in", r.in), out = dir.file(std::string(r.name) + r.out);
  const auto res = run(in, out, r.args);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(head_bytes(out, r.magic_at + r.magic.size()).substr(r.magic_at), r.magic);
  const test::media_probe p = test::probe_media(out, false);
  ASSERT_EQ(p.streams.size(), r.streams.size());
  for (size_t i = 0; i < r.streams.size(); ++i) EXPECT_EQ(p.streams[i].codec_id, r.streams[i]) << i;
  EXPECT_EQ(p.streams[0].width, 160);
  EXPECT_EQ(p.streams[0].height, 120);
  for (size_t i = 1; i < p.streams.size(); ++i) {
    EXPECT_EQ(p.streams[i].sample_rate, 8000);
    EXPECT_EQ(p.streams[i].channels, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SuccessfulSetup, ::testing::ValuesIn(container_rows()), test::row_names());

TEST_F(SetupTest, DebugModeDumpsInputThenOutputOnStandardError) {
  const std::string in = make("in.avi", clip(clip_video::mpeg4, "avi"));
  const std::string out = dir.file("o.avi");
  const auto res = run(in, out, {"-d", "1"});
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  const size_t input = res.err.find("Input #0, avi, from '" + in + "'");
  const size_t output = res.err.find("Output #0, avi, to '" + out + "'");
  ASSERT_NE(input, std::string::npos) << res.err;
  ASSERT_NE(output, std::string::npos) << res.err;
  EXPECT_LT(input, output);
  EXPECT_EQ(res.out, "");
}

// The stream header the tool writes into memory for itself, to read back the form the
// muxer stores, tells the user nothing: the log reads one MP4 header, the input's.
TEST_F(SetupTest, DebugModeLogsNoHeaderTheToolWritesForItself) {
  const std::string in = make("in.mp4", clip(clip_video::h264, "mp4"));
  const auto res = run(in, dir.file("o.mp4"), {"-d", "1", "-x"});
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  size_t moov = 0;
  for (size_t at = res.err.find("type:'moov'"); at != std::string::npos; at = res.err.find("type:'moov'", at + 1)) ++moov;
  EXPECT_EQ(moov, 1u) << res.err;
}

// libx265 writes its reports to standard error on its own; they belong to debug mode only.
TEST_F(SetupTest, HevcEncoderReportsOnlyInDebugMode) {
  const std::string in = make("in.mkv", clip(clip_video::hevc, "mkv", 4));
  const auto quiet = run(in, dir.file("quiet.mkv"), {"-x"});
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const auto debug = run(in, dir.file("debug.mkv"), {"-x", "-d", "1"});
  ASSERT_EQ(debug.status, 0) << debug.out << debug.err;
  EXPECT_NE(debug.err.find("x265 [info]"), std::string::npos);
}

// Re-encoded streams keep the input's chroma siting (x265 would write its own default)
// and decode whole.
TEST_F(SetupTest, ReencodedStreamKeepsTheChromaLocation) {
  const struct {
    const char* name;
    clip_video video;
    const char* container;
  } rows[] = {{"h264.mp4", clip_video::h264, "mp4"}, {"hevc.mkv", clip_video::hevc, "mkv"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clip_options o = clip(r.video, r.container, 30);
    o.chroma_location = AVCHROMA_LOC_TOPLEFT;
    const std::string in = make(r.name, o);
    ASSERT_EQ(test::probe_media(in, false).streams.at(0).chroma_location, AVCHROMA_LOC_TOPLEFT);
    const std::string out = dir.file(std::string("x.") + r.name);
    const auto res = run(in, out, {"-x"});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    const test::media_probe p = test::probe_media(out);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].chroma_location, AVCHROMA_LOC_TOPLEFT);
    EXPECT_EQ(p.streams[0].frames, 30);
    EXPECT_EQ(p.streams[0].decode_errors, 0);
  }
}

TEST_F(SetupTest, TimeLapseWithARateUnderOneKilobitIsProcessed) {
  // One picture every ten seconds: the MP4 declares a few hundred bit/s.
  clip_options lapse = clip(clip_video::h264, "mp4", 6, clip_audio::none, [](int) { return true; });
  lapse.frame_rate = AVRational{1, 10};
  const std::string in = make("lapse.mp4", lapse);
  {
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, in.c_str(), nullptr, nullptr), 0);
    input_ctx_ptr ic(raw);
    ASSERT_GE(avformat_find_stream_info(ic.get(), nullptr), 0);
    const int64_t declared = ic->streams[0]->codecpar->bit_rate;
    ASSERT_GT(declared, 0);
    ASSERT_LT(declared, 1000);
  }
  const std::vector<std::vector<std::string>> option_sets = {{}, {"-x"}};
  for (const auto& extra : option_sets) {
    SCOPED_TRACE(extra.empty() ? "no options" : extra[0]);
    const std::string out = dir.file(extra.empty() ? "lapse.out.mp4" : "lapse.x.mp4");
    const auto res = run(in, out, extra);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.out, "");
    const test::media_probe p = test::probe_media(out);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(p.streams[0].frames, 6);
    EXPECT_EQ(p.streams[0].decode_errors, 0);
  }
}

}  // namespace
}  // namespace stellwick
