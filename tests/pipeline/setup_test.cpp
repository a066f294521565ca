/*
 * Checks how the tool sets up a run, at three levels. Pure helpers get hand-built decoder contexts
 * and tables: scale_to_height for -H, choose_encoder_settings and apply_encoder_settings for the
 * encoder's codec, form, rate, colour and threads, and keeps_picture_form and encoder_time_base.
 * SetupInProcess sets the process-wide opt_* options, calls setup_input_output and reads the
 * contexts, streams, scaler and buffer pool it leaves in run_state, then resets the options after
 * each test. The remaining tests run the tool through the fixture's run() on clips made in the
 * fixture's directory. They check its exit status, its one line on standard output, its standard
 * error, and the file it writes or must not leave behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// True when the path exists, by access with F_OK; a symbolic link counts only when its target
// exists, because access follows links.
bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Reads at most n leading bytes in binary mode and cuts the string to what was actually read, so a
// file shorter than n gives a shorter string rather than trailing zero bytes.
std::string head_bytes(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

using test::clip;

// Fixture for the tests that make clips or run the tool; it adds nothing to test::ToolTest.
class SetupTest : public test::ToolTest {};

// ---- -H arithmetic --------------------------------------------------------------------

struct scale_case {
  // The decoder's width, height and declared bit rate, then the -H height asked for, and the
  // width, height and rate expected back.
  int dec_w, dec_h;
  int64_t bit_rate;
  int h;
  scaled_size want;
};

// scale_to_height takes the height down to even, derives the width from the decoder's aspect and
// takes it down to even too, and scales the rate by the even height over the decoder's. For
// 1920x1080 at 3000000 with -H 720: width 1920*720/1080 = 1280, rate 3000000*720/1080 = 2000000.
TEST(ScaleToHeight, KeepsAspectMakesEvenAndScalesBitRateByHeight) {
  // Edge rows: -H 3 on 1000x1000 evens to 2, so the width 3 also evens to 2 and the rate is
  // 1000*2/1000 = 2. -H 1 evens to 0 and zeroes everything. A decoder with no height gives width
  // INT_MIN and rate INT64_MIN, a width past int range also lands on INT_MIN, and a rate past
  // int64 gives INT64_MIN.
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
    // The table rows have no names, so the trace prints each case as WxH, rate and -H value.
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
  // The context is allocated with no codec, so only the fields set here and by the caller mean
  // anything; a failed allocation comes back empty and every caller asserts on that.
  codec_ctx_ptr dec(avcodec_alloc_context3(nullptr));
  if (!dec) return dec;
  dec->codec_type = AVMEDIA_TYPE_VIDEO;
  dec->codec_id = codec;
  dec->width = 1920;
  dec->height = 1080;
  return dec;
}

// Each row varies one input of choose_encoder_settings: the decoder's codec and aspect, the input
// stream's aspect, or the options. The codec stays the decoder's, except PPM, which goes out as
// MJPEG in the full-range YUVJ420P form.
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
  // This flag is set on every decoder, so each row's expected flags are this one plus the row's
  // own extras.
  constexpr int kDecFlags = AV_CODEC_FLAG_LOW_DELAY;
  constexpr int kGlobal = AV_CODEC_FLAG_GLOBAL_HEADER;
  // Option rows give the -H height, the -q value and the global-header choice in that order. -q 4
  // adds AV_CODEC_FLAG_QSCALE, pins qmin and qmax to 4 and the lambda fields to 472. Without -q
  // the decoder's qmin 2, qmax 0 and global_quality 7 pass through. A stream aspect of 0/1 lets
  // the decoder's 4/3 through; a set one, 16/11, wins.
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
    // The decoder's 4:2:2 form does not reach the encoder: no encoder formats are named in these
    // rows, so the settings fall back to 4:2:0.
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
    // Three rationals that differ from each other and from the decoder's 25/1, so each output can
    // be traced to its source. 24/1 becomes stream_frame_rate, and 30000/1001 yields the time base
    // 1001/30000.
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
    // The macroblock lambda limits follow the fixed quantiser only under -q; otherwise they stay
    // the decoder's 5 and 6.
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

// Three helpers tested in turn: whether pictures reach the encoder in their own form, which form
// is chosen from the encoder's list, and how the time base is bounded for MPEG-4 part 2.
TEST(EncoderSettings, PictureFormAndTimeBaseTheEncoderCanTake) {
  struct form_row {
    AVPixelFormat input;
    bool kept;
  };
  // Into a 4:2:0 encoder; a full-range format's pictures made limited lose their range.
  const form_row forms[] = {{AV_PIX_FMT_YUV420P, true},       {AV_PIX_FMT_YUVJ420P, false}, {AV_PIX_FMT_NONE, true},
                            {AV_PIX_FMT_YUV420P10LE, false}, {AV_PIX_FMT_YUV422P, false},  {AV_PIX_FMT_GRAY8, false},
                            {AV_PIX_FMT_GBRP, false}};
  // An unknown input form, AV_PIX_FMT_NONE, counts as kept, so it asks for no conversion; the same
  // full-range form on both sides is kept as well.
  for (const form_row& r : forms) {
    SCOPED_TRACE(av_get_pix_fmt_name(r.input) ? av_get_pix_fmt_name(r.input) : "none");
    EXPECT_EQ(keeps_picture_form(r.input, AV_PIX_FMT_YUV420P), r.kept);
  }
  EXPECT_TRUE(keeps_picture_form(AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P));
  // The input's own form where the encoder names it; else 4:2:0 where it names that; else
  // the encoder's form closest to the input's. An encoder that names none takes 4:2:0.
  struct choice_row {
    AVPixelFormat input;
    std::vector<AVPixelFormat> encoder;  // none: the encoder names none
    AVPixelFormat chosen;
  };
  // Traced through the rule: 10-bit 4:2:0 against {10-bit 4:2:2, 4:2:0} is not named, so 4:2:0 is
  // taken over the closer 10-bit form. 8-bit 4:2:0 against {10-bit 4:4:4, 10-bit 4:2:2} names
  // neither, so the closest, 10-bit 4:2:2, is taken.
  const choice_row choices[] = {
      {AV_PIX_FMT_YUV422P10LE, {}, AV_PIX_FMT_YUV420P},
      {AV_PIX_FMT_YUV422P10LE, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10LE}, AV_PIX_FMT_YUV422P10LE},
      {AV_PIX_FMT_YUV420P10LE, {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_YUV420P},
      {AV_PIX_FMT_YUV422P10LE, {AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV422P10LE}, AV_PIX_FMT_YUV422P10LE},
      {AV_PIX_FMT_YUV420P, {AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV422P10LE}, AV_PIX_FMT_YUV422P10LE},
      {AV_PIX_FMT_YUVJ420P, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P}, AV_PIX_FMT_YUVJ420P},
  };
  for (const choice_row& r : choices) {
    SCOPED_TRACE(av_get_pix_fmt_name(r.input));
    codec_ctx_ptr dec(avcodec_alloc_context3(nullptr));
    dec->codec_id = AV_CODEC_ID_H264;
    dec->pix_fmt = r.input;
    // The list handed over must end in AV_PIX_FMT_NONE, as libavcodec's format lists do. A row
    // with no formats passes null instead, for an encoder that names none.
    std::vector<AVPixelFormat> named = r.encoder;
    named.push_back(AV_PIX_FMT_NONE);
    encoder_options opts;
    opts.encoder_formats = r.encoder.empty() ? nullptr : named.data();
    EXPECT_EQ(choose_encoder_settings(dec.get(), input_video{{25, 1}, {25, 1}, {0, 1}}, opts).pix_fmt, r.chosen);
  }
  // MPEG-4 part 2 counts at most an hour from one picture to the next.
  struct tb_row {
    AVCodecID codec;
    AVRational stamps, encoder;
  };
  // 40000000 seconds per tick is beyond an hour, so MPEG-4 gets 1/1; exactly 3600/1 and 1001/30000
  // pass unchanged, and H.264 keeps any time base.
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
// The encoder states what the pictures it gets are: the input's colour description, its
// range where full (limited is every reader's default), the High profile that holds the
// form, and for HEVC the mastering display and light levels in x265's units and order.
TEST(EncoderSettings, ColourDescriptionProfileAndHdrOfTheInput) {
  struct row {
    const char* name;
    AVCodecID codec;
    AVPixelFormat input;
    AVColorRange input_range;
    AVColorSpace input_space;
    bool hdr;
    AVPixelFormat encoder_only;  // none: the real encoder's formats
    AVPixelFormat pix_fmt;
    AVColorRange range;
    AVColorSpace space;
    const char* profile;
    const char* x265_params;
  };
  // The expected x265 parameters. The primaries go in G, B, R order on the 1/50000 scale the
  // metadata uses. The luminances are scaled by 10000, so a maximum of 1000 gives 10000000 and a
  // minimum of 1/10000 gives 1. max-cll carries MaxCLL, then MaxFALL.
  const char* const kHdr10 =
      "log-level=none:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"
      ":max-cll=1000,400";
  // Limited input range comes out unspecified and full range stays JPEG. The H.264 profile follows
  // the form: high, high10, high422 or high444. HEVC has no profile option read here. PPM's RGB24
  // becomes YUVJ420P and its RGB colour space is not carried over.
  const row rows[] = {
      {"HDR10 HEVC", AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, true,
       AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_BT2020_NCL, "", kHdr10},
      {"full-range HEVC", AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, false,
       AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, "", "log-level=none"},
      {"full-range H.264", AV_CODEC_ID_H264, AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED, false,
       AV_PIX_FMT_NONE, AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED, "high", ""},
      {"made limited by the scaler", AV_CODEC_ID_H264, AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, false,
       AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_BT709, "high", ""},
      {"10-bit H.264", AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, false,
       AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_BT709, "high10", ""},
      {"4:2:2 H.264", AV_CODEC_ID_H264, AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED, false,
       AV_PIX_FMT_NONE, AV_PIX_FMT_YUV422P, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, "high422", ""},
      {"4:4:4 H.264", AV_CODEC_ID_H264, AV_PIX_FMT_YUV444P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED, false,
       AV_PIX_FMT_NONE, AV_PIX_FMT_YUV444P10LE, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, "high444", ""},
      {"PPM pictures into JPEG", AV_CODEC_ID_PPM, AV_PIX_FMT_RGB24, AVCOL_RANGE_JPEG, AVCOL_SPC_RGB, false,
       AV_PIX_FMT_NONE, AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    codec_ctx_ptr dec = hd_decoder(r.codec);
    ASSERT_NE(dec, nullptr);
    dec->pix_fmt = r.input;
    dec->color_range = r.input_range;
    dec->colorspace = r.input_space;
    // Primaries and transfer are set to the HDR values on every row and expected on every encoder,
    // full-range and PPM rows included.
    dec->color_primaries = AVCOL_PRI_BT2020;
    dec->color_trc = AVCOL_TRC_SMPTE2084;
    input_video in{{25, 1}, {25, 1}, {0, 1}};
    if (r.hdr) {
      AVMasteringDisplayMetadata& m = in.hdr.display;
      // Each primary is an x, y pair over 50000, stored red, green, blue; the expected string
      // reorders them.
      m.display_primaries[0][0] = {34000, 50000};  // red
      m.display_primaries[0][1] = {16000, 50000};
      m.display_primaries[1][0] = {13250, 50000};  // green
      m.display_primaries[1][1] = {34500, 50000};
      m.display_primaries[2][0] = {7500, 50000};  // blue
      m.display_primaries[2][1] = {3000, 50000};
      m.white_point[0] = {15635, 50000};
      m.white_point[1] = {16450, 50000};
      m.max_luminance = {1000, 1};
      m.min_luminance = {1, 10000};
      in.hdr.has_display = true;
      in.hdr.light.MaxCLL = 1000;
      in.hdr.light.MaxFALL = 400;
      in.hdr.has_light = true;
    }
    // output_codec_id maps the decoder's codec to the one written, so the PPM row finds the MJPEG
    // encoder.
    const AVCodec* codec = avcodec_find_encoder(output_codec_id(r.codec));
    ASSERT_NE(codec, nullptr);
    // With encoder_only set, the list holds that one form, so a full-range input has to be
    // converted to it; otherwise the real encoder's own list is passed.
    const AVPixelFormat only[] = {r.encoder_only, AV_PIX_FMT_NONE};
    encoder_options opts;
    opts.encoder_formats = r.encoder_only != AV_PIX_FMT_NONE ? only : codec->pix_fmts;
    const encoder_settings s = choose_encoder_settings(dec.get(), in, opts);
    codec_ctx_ptr enc(avcodec_alloc_context3(codec));
    // The settings are applied to an unopened context, with null as the third argument in every
    // row, so its fields and private options can be read back without opening the encoder.
    apply_encoder_settings(s, enc.get(), nullptr);
    EXPECT_EQ(enc->pix_fmt, r.pix_fmt);
    EXPECT_EQ(enc->color_range, r.range);
    EXPECT_EQ(enc->colorspace, r.space);
    EXPECT_EQ(enc->color_primaries, AVCOL_PRI_BT2020);
    EXPECT_EQ(enc->color_trc, AVCOL_TRC_SMPTE2084);
    uint8_t* v = nullptr;
    const bool h264 = r.codec == AV_CODEC_ID_H264, hevc = r.codec == AV_CODEC_ID_HEVC;
    if (h264 || hevc) {
      // H.264 is read for its profile option and HEVC for its x265-params string; a null value
      // reads as empty, and the buffer is freed either way.
      ASSERT_GE(av_opt_get(enc->priv_data, h264 ? "profile" : "x265-params", 0, &v), 0);
      EXPECT_STREQ(v ? reinterpret_cast<const char*>(v) : "", h264 ? r.profile : r.x265_params);
      av_free(v);
    }
  }
}

// For H.264 and HEVC, a rate that is below 1000 bit/s, negative, or above INT_MAX kbit becomes 0.
// MPEG-4 and MJPEG keep even 472.
TEST(EncoderSettings, BitRateTheEncoderCannotTakeIsUnknown) {
  // The largest rate whose whole kbit count still fits an int: INT_MAX*1000 bit/s is kept, and
  // 1000 more is not.
  constexpr int64_t kTopKbit = int64_t{INT_MAX} * 1000;
  struct row {
    const char* name;
    AVCodecID codec;
    int64_t dec_bit_rate;
    int scale_height;
    int64_t want;
  };
  // The -H rows scale the rate first. Going from 1080 to 540 halves 1500 to 750, which is under a
  // kbit and so becomes 0, and halves 3000 to 1500, which stays.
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
    // A 1/10 rate for both stream and frame, as in a time-lapse, so only the rate column decides
    // each row.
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
  // copies_between cuts the thread count to one only for MJPEG. The H.264 and MPEG-4 rows with it
  // still get 0, the automatic count. PPM leaves as MJPEG but keeps 0, as its row name says it is
  // never copied.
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
    // Top-left differs from the unspecified default, so the check shows that the encoder takes the
    // decoder's siting.
    dec->chroma_sample_location = AVCHROMA_LOC_TOPLEFT;
    encoder_options opts;
    opts.copies_between = r.copies_between;
    const encoder_settings s =
        choose_encoder_settings(dec.get(), input_video{AVRational{25, 1}, AVRational{25, 1}, AVRational{0, 1}}, opts);
    // The encoder is looked up from the chosen codec, so the PPM row builds an MJPEG context.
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
  // Silences FFmpeg's log for the whole test process, since setup runs inside the test binary
  // here, not in a child process.
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
  // The opt_* values are process-wide. Each is put back to its default after the fixture's own
  // teardown, so a later test starts with none of them set.
  void TearDown() override {
    SetupTest::TearDown();
    opt_input.reset();
    opt_output.reset();
    opt_qscale = 0;
    opt_scale_height = 0;
    opt_debug = 0;
  }
  // Sets the global input and output options, then runs setup_input_output on st. 0 means every
  // stage opened, and st then owns the contexts checked below.
  int setup(run_state& st, const std::string& in, const std::string& out) {
    opt_input = in;
    opt_output = out;
    return setup_input_output(st);
  }
  // Reads an encoder private option as a string. A missing option or a null value gives "", and
  // the returned buffer is freed with av_free.
  static std::string priv_opt(AVCodecContext* enc, const char* name) {
    uint8_t* v = nullptr;
    if (av_opt_get(enc->priv_data, name, 0, &v) < 0 || !v) return "";
    std::string s(reinterpret_cast<char*>(v));
    av_free(v);
    return s;
  }
};

// Each row makes a 160x120 clip and sets up into one container. MP4 and Matroska outputs ask for
// global headers and get extradata, except MJPEG. No row needs a scaler, and no audio is set up.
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
  // MJPEG in 4:2:2 and H.264 in 10-bit 4:2:2 are forms their encoders write, so these rows expect
  // the form kept and no scaler.
  clip_options mjpeg422 = clip(clip_video::mjpeg, "avi");
  mjpeg422.pix_fmt = AV_PIX_FMT_YUVJ422P;
  clip_options h264_422_10 = clip(clip_video::h264, "mkv");
  h264_422_10.pix_fmt = AV_PIX_FMT_YUV422P10LE;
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
      // Forms the encoders write are kept: no scaler.
      {"mjpeg422", mjpeg422, "o.avi", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ422P, false, false, false, {1, 25}},
      {"h264_422_10", h264_422_10, "o.mkv", AV_CODEC_ID_H264, AV_PIX_FMT_YUV422P10LE, true, false, true, {1, 1000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string in = make(std::string(r.name) + ".in", r.in), out = dir.file(std::string(r.name) + r.out);
    run_state st;
    ASSERT_EQ(setup(st, in, out), 0);
    // Borrowed from st, which keeps ownership until the row's iteration ends.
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
    // Expected H.264 private options: the superfast preset, level 4.2, and a profile that follows
    // the form.
    EXPECT_EQ(priv_opt(enc, "preset"), h264 ? "superfast" : "");
    EXPECT_EQ(priv_opt(enc, "profile"), !h264 ? "" : r.pix_fmt == AV_PIX_FMT_YUV422P10LE ? "high422" : "high");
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
    // The picture buffer holds one whole picture packed with alignment 1; for 160x120 4:2:0 that
    // is 160*120*3/2 = 28800 bytes.
    ASSERT_EQ(st.pic_buf_size, av_image_get_buffer_size(r.pix_fmt, 160, 120, 1));
    // A buffer taken from the pool must be exactly that size and zero-filled; it is handed back
    // with av_buffer_unref.
    AVBufferRef* flat = av_buffer_pool_get(st.pic_pool.get());
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->size, static_cast<size_t>(st.pic_buf_size));
    EXPECT_EQ(std::count(flat->data, flat->data + st.pic_buf_size, 0), st.pic_buf_size);
    av_buffer_unref(&flat);
    // The output file already exists when setup returns.
    EXPECT_TRUE(file_exists(out));
  }
}

// -q 4 with -H 61 on a 30000/1001 clip. The quantiser fields are fixed at 4 and the lambda fields
// at 472. Global headers stay on for MP4, and the size change brings a scaler.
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
  // One 4:2:0 picture at 80x60: 80*60 luma bytes plus half that again for the two chroma planes,
  // 7200 in all.
  EXPECT_EQ(st.pic_buf_size, 80 * 60 * 3 / 2);
}

// The input holds audio before video, so the input indices are swapped. The output still puts
// video first as stream 0 and audio second, with id 1.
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
  // The audio is re-encoded to MP3 at 8000 Hz, mono, 64 kbit/s, with 576 samples per frame.
  EXPECT_EQ(aenc->sample_rate, 8000);
  EXPECT_EQ(aenc->ch_layout.nb_channels, 1);
  EXPECT_EQ(aenc->sample_fmt, AV_SAMPLE_FMT_S16P);  // libmp3lame's planar twin
  EXPECT_EQ(aenc->bit_rate, 64000);
  EXPECT_EQ(aenc->frame_size, 576);
  EXPECT_EQ(st.out_audio_stream->codecpar->sample_rate, 8000);
  // The audio FIFO exists after setup and holds nothing yet.
  ASSERT_NE(st.audio_fifo, nullptr);
  EXPECT_EQ(av_fifo_can_read(st.audio_fifo.get()), 0u);
  EXPECT_EQ(st.output_ctx->strict_std_compliance, -1);
}

// ---- the tool end to end ---------------------------------------------------------------

// An MP4 whose first sample size is raised, so the first picture runs into the next ones:
// the decoder then reports no pixel format, on which swscale would assert.
void damage_first_sample(const std::string& path, std::string* damaged) {
  // Works on the whole file in memory; the first "stsz" found is taken as the sample size box.
  std::string bytes = test::read_file(path);
  const size_t at = bytes.find("stsz");
  ASSERT_NE(at, std::string::npos);
  const size_t entry = at + 16;  // after the box type, version/flags, sample size and count
  ASSERT_LE(entry + 4, bytes.size());
  uint32_t size = 0;
  // Reads the first sample's size as a big-endian 32-bit number and adds 0x400. A first sample of
  // 0x1234 bytes becomes 0x1634, so it takes in 1024 bytes of the samples after it.
  for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<uint8_t>(bytes[entry + i]);
  size += 0x400;
  // Written back big-endian, most significant byte first.
  for (int i = 0; i < 4; ++i) bytes[entry + i] = static_cast<char>(size >> (24 - 8 * i));
  *damaged = path + ".damaged.mp4";
  // The damaged copy goes next to the original, which stays whole; the caller's path is switched
  // to the copy through damaged.
  std::ofstream(*damaged, std::ios::binary) << bytes;
}

// One failing run: the input to make, the output name and options, and the exact line expected on
// standard output.
struct failure_row {
  const char* name;
  const char* in;  // the input's file name; null: none is made
  clip_options clip;
  bool damaged;  // the input's first picture runs into the next ones
  const char* out;
  std::vector<std::string> extra;
  const char* line;
  // The one line on standard error that says what the user can change; its parts, in
  // order. None: nothing on standard error.
  std::vector<std::string> hint = {};
  std::vector<std::string> ffmpeg_makes = {};  // the ffmpeg command's arguments making `in`, in place of the clip
};

// Only rows that build their input with the ffmpeg command use this path; without an executable
// there, those rows are skipped.
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// 0.2 seconds of a 160x120, 25 fps test picture and an 8 kHz sine, with the video in libx264 and
// the audio in the given codec.
std::vector<std::string> ffmpeg_clip(const char* audio_codec) {
  return {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=r=8000", "-t", "0.2",
          "-c:v", "libx264", "-c:a", audio_codec};
}
void PrintTo(const failure_row& r, std::ostream* os) { *os << r.name; }

// Each row fails at a different step of setup, from opening the input to writing the header.
std::vector<failure_row> failure_rows() {
  const clip_options h264 = clip(clip_video::h264, "mp4", 10, clip_audio::mp3);
  const clip_options mpeg4_pcm = clip(clip_video::mpeg4, "avi", 10, clip_audio::pcm_s16le);
  const clip_options audio_only = clip(clip_video::none, "mp3", 10, clip_audio::mp3);
  const char* const header = "ERROR: Cannot write output header\n";
  // The missing-input row makes no file, so its run gets the fixture's nothing.mp4 path, which the
  // hint names. -H 1 and -100 give no positive size and 2147483647 an out-of-range one; the
  // encoder open refuses all three, with different hints.
  return {
      {"missing input", nullptr, {}, false, "o1.mkv", {}, "ERROR: Cannot open input file\n",
       {"nothing.mp4: No such file or directory"}},
      {"audio only", "a.mp3", audio_only, false, "o2.mkv", {}, "ERROR: Cannot find input video stream\n"},
      {"missing folder", "in.mp4", h264, false, "no/such/dir/o5.mkv", {}, "ERROR: Cannot open out file\n",
       {"no/such/dir/o5.mkv: No such file or directory"}},
      {"unknown extension", "in.mp4", h264, false, "o6.nosuchformat", {}, "ERROR: Cannot find output format\n",
       {"end it in .mp4, .mkv"}},
      {"no positive height", "in.mp4", h264, false, "o7.mkv", {"-H", "1"}, "ERROR: Cannot open encoder codec -22\n",
       {"-H 1 ", "give a height of 2 or more"}},
      {"negative height", "in.mp4", h264, false, "o8.mkv", {"-H", "-100"}, "ERROR: Cannot open encoder codec -22\n",
       {"-H -100 ", "give a height of 2 or more"}},
      {"absurd height", "in.mp4", h264, false, "o9.mkv", {"-H", "2147483647"},
       "ERROR: Cannot open encoder codec -22\n", {"-H 2147483647 ", "give a smaller height"}},
      {"no pixel format", "d.mp4", clip(clip_video::h264, "mp4"), true, "o11.mkv", {},
       "ERROR: Cannot convert input to output format\n"},
      // The containers below have no tag for the codec: refused before the file is made.
      {"header refused", "in.avi", mpeg4_pcm, false, "o10.mp4", {}, header,
       {"MP4", "cannot hold PCM signed 16-bit little-endian audio", "another container, such as .mkv"}},
      {"mu-law into mp4", "ulaw.mkv", {}, false, "o12.mp4", {}, header,
       {"MP4", "cannot hold PCM mu-law / G.711 mu-law audio", "such as .mkv"}, ffmpeg_clip("pcm_mulaw")},
      {"a-law into mp4", "alaw.avi", {}, false, "o13.mp4", {}, header,
       {"MP4", "cannot hold PCM A-law / G.711 A-law audio", "such as .mkv"}, ffmpeg_clip("pcm_alaw")},
      {"hevc into flv", "h.mp4", clip(clip_video::hevc, "mp4"), false, "o14.flv", {"-x"}, header,
       {"FLV", "cannot hold H.265 / HEVC", "video", "such as .mkv"}},
  };
}

class SetupFailures : public SetupTest, public ::testing::WithParamInterface<failure_row> {};

// Builds the input with the ffmpeg command, with the clip builder, or not at all, and damages it
// if the row asks. It then runs the tool and checks status 1, the exact line, the hint and that no
// output exists.
TEST_P(SetupFailures, PrintTheirLineAndLeaveNoOutputFile) {
  const failure_row& r = GetParam();
  std::string in = dir.file("nothing.mp4");
  if (!r.ffmpeg_makes.empty()) {
    // Skipped rather than failed when the ffmpeg command is not installed.
    if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command at " << kFfmpeg;
    in = dir.file(r.in);
    std::vector<std::string> args = {kFfmpeg, "-v", "error", "-y"};
    args.insert(args.end(), r.ffmpeg_makes.begin(), r.ffmpeg_makes.end());
    args.push_back(in);
    const auto made = test::run_process(args);
    ASSERT_EQ(made.status, 0) << made.err;
  } else if (r.in) {
    in = make(r.in, r.clip);
  }
  if (r.damaged) {
    const std::string whole = in;
    // damage_first_sample asserts inside a void function, so this wrapper stops the test when it
    // fails.
    ASSERT_NO_FATAL_FAILURE(damage_first_sample(whole, &in));
  }
  const std::string out = dir.file(r.out);
  const auto res = run(in, out, r.extra);
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, r.line);
  // FFmpeg's own reports show in debug mode only; the tool's hint is one line.
  if (r.hint.empty()) {
    EXPECT_EQ(res.err, "");
  } else {
    // The hint is exactly one line. Each part is searched for from where the previous one was
    // found, so the parts must appear in the row's order.
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
    size_t at = 0;
    for (const std::string& part : r.hint) {
      at = res.err.find(part, at);
      ASSERT_NE(at, std::string::npos) << "\"" << part << "\" in " << res.err;
    }
  }
  // No failure may leave a partly written output behind, whichever step refused.
  EXPECT_FALSE(file_exists(out));
}

INSTANTIATE_TEST_SUITE_P(Rows, SetupFailures, ::testing::ValuesIn(failure_rows()), test::row_names());

// One successful run: the input, output name and options, the codecs expected in output order, and
// the signature bytes at an offset from the file's start.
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

// Audio that comes first in the input follows the video in the output, and of two input video
// streams only one is written.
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

// Requires silence on both outputs, the container's signature, a 160x120 first stream, and 8 kHz
// mono for any further stream.
TEST_P(SuccessfulSetup, WritesAValidContainer) {
  const container_row& r = GetParam();
  const std::string in = make(std::string(r.name) + ".in", r.in), out = dir.file(std::string(r.name) + r.out);
  const auto res = run(in, out, r.args);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");
  // Reads just enough bytes to cover the signature; MP4's sits at byte 4, after the first box's
  // size field.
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

// Every name of the input as the output, refused before anything is opened for writing:
// the input keeps every byte. An output that does not exist yet names no file.
TEST_F(SetupTest, OutputNamingTheInputIsRefusedAndTheInputKept) {
  // A clip with audio, so the input is a real MP4 that each refusal must leave byte for byte.
  const std::string in = make("same.mp4", clip(clip_video::h264, "mp4", 10, clip_audio::mp3));
  const std::string bytes = test::read_file(in);
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(symlink(in.c_str(), dir.file("link.mp4").c_str()), 0);
  ASSERT_EQ(link(in.c_str(), dir.file("hard.mp4").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  // The same file by its own path, through ./ and sub/.., through a symbolic link and a hard link,
  // and with the file: protocol prefix; each must be recognised as the input.
  const std::string names[] = {in, dir.path + "/./same.mp4", dir.path + "/sub/../same.mp4", dir.file("link.mp4"),
                               dir.file("hard.mp4"), "file:" + in};
  for (const std::string& out : names) {
    SCOPED_TRACE(out);
    const auto res = run(in, out);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "ERROR: Output file is the input file\n");
    EXPECT_EQ(res.err, "");
    // Compared as whole byte strings, so any truncation or rewrite of the input shows.
    EXPECT_TRUE(test::read_file(in) == bytes);
  }
  // The same name through the input's side, and a link the output names before it exists.
  EXPECT_EQ(run(dir.file("link.mp4"), in).out, "ERROR: Output file is the input file\n");
  // A link whose target does not exist yet is a new output: the run succeeds and the file appears
  // at the link's target.
  ASSERT_EQ(symlink(dir.file("later.mp4").c_str(), dir.file("dangling.mp4").c_str()), 0);
  const auto fresh = run(in, dir.file("dangling.mp4"));
  EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_TRUE(file_exists(dir.file("later.mp4")));
  EXPECT_TRUE(test::read_file(in) == bytes);
}

// HEVC in AVI carries the tag readers map to HEVC: copied, re-encoded and mixed pictures
// all decode, each at the input's time. Without it readers take the stream for raw
// pictures and decode none.
TEST_F(SetupTest, HevcIntoAviDecodesAsHevc) {
  constexpr int kFrames = 24;
  const std::string in = make("h.mp4", clip(clip_video::hevc, "mp4", kFrames));
  // A second clip with the predicate true for every third picture from picture 1; run without
  // options, it makes the mixed case.
  const std::string with_records =
      make("r.mp4", clip(clip_video::hevc, "mp4", kFrames, clip_audio::none, [](int i) { return i % 3 == 1; }));
  const std::vector<test::picture_planes> want = test::decode_pictures(in);
  ASSERT_EQ(want.size(), static_cast<size_t>(kFrames));
  const struct {
    const char* name;
    std::string in;
    std::vector<std::string> args;
  } cases[] = {{"copied", in, {}}, {"re-encoded", in, {"-x"}}, {"mixed", with_records, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(std::string(c.name) + ".avi");
    const auto res = run(c.in, out, c.args);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.err, "");
    const test::media_probe p = test::probe_media(out);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].codec_id, AV_CODEC_ID_HEVC);
    EXPECT_EQ(p.streams[0].decode_errors, 0);
    const std::vector<test::picture_planes> got = test::decode_pictures(out);
    ASSERT_EQ(got.size(), want.size());
    // Each picture's time must match the input's decoded picture to within a millisecond.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i].time, want[i].time, 1e-3) << i;
    uint32_t tag = 0;
    // The callback sets the tag on every packet; it reads the stream's tag, so any packet gives
    // the same value.
    test::for_each_packet(out, [&](const AVFormatContext* ic, const AVPacket*) { tag = ic->streams[0]->codecpar->codec_tag; });
    // MKTAG packs the four characters into the fourcc that AVI stores for the stream.
    EXPECT_EQ(tag, MKTAG('H', 'E', 'V', 'C'));
  }
}

TEST_F(SetupTest, DebugModeDumpsInputThenOutputOnStandardError) {
  const std::string in = make("in.avi", clip(clip_video::mpeg4, "avi"));
  const std::string out = dir.file("o.avi");
  // -d 1 makes the tool dump both containers on standard error; standard output stays empty.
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
  // Counts every occurrence by searching again from one byte past the last hit.
  for (size_t at = res.err.find("type:'moov'"); at != std::string::npos; at = res.err.find("type:'moov'", at + 1)) ++moov;
  EXPECT_EQ(moov, 1u) << res.err;
}

// libx265 writes its reports to standard error on its own; they belong to debug mode only.
TEST_F(SetupTest, HevcEncoderReportsOnlyInDebugMode) {
  const std::string in = make("in.mkv", clip(clip_video::hevc, "mkv", 4));
  // Without -d nothing may reach standard error, even though libx265 writes there itself; with -d
  // 1 its info lines must appear.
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
    // The input is checked first, so the siting found in the output can only have come from the
    // input.
    ASSERT_EQ(test::probe_media(in, false).streams.at(0).chroma_location, AVCHROMA_LOC_TOPLEFT);
    const std::string out = dir.file(std::string("x.") + r.name);
    const auto res = run(in, out, {"-x"});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    const test::media_probe p = test::probe_media(out);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].chroma_location, AVCHROMA_LOC_TOPLEFT);
    // All 30 pictures must be there and decode without errors.
    EXPECT_EQ(p.streams[0].frames, 30);
    EXPECT_EQ(p.streams[0].decode_errors, 0);
  }
}

TEST_F(SetupTest, TimeLapseWithARateUnderOneKilobitIsProcessed) {
  // One picture every ten seconds: the MP4 declares a few hundred bit/s.
  clip_options lapse = clip(clip_video::h264, "mp4", 6, clip_audio::none, [](int) { return true; });
  // One picture every ten seconds, six pictures in all.
  lapse.frame_rate = AVRational{1, 10};
  const std::string in = make("lapse.mp4", lapse);
  {
    // Checked before the runs, in its own scope so the reader is closed: the clip must declare a
    // rate above 0 and under 1000 bit/s, the range the H.264 rules above turn into no rate.
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, in.c_str(), nullptr, nullptr), 0);
    input_ctx_ptr ic(raw);
    ASSERT_GE(avformat_find_stream_info(ic.get(), nullptr), 0);
    const int64_t declared = ic->streams[0]->codecpar->bit_rate;
    ASSERT_GT(declared, 0);
    ASSERT_LT(declared, 1000);
  }
  // Copied and re-encoded; both must keep all six pictures as H.264 with no decode errors.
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
