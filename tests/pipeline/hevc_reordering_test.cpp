#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/hevc_reordering.h"

namespace stellwick {
namespace {

// Our HEVC encoder's own stream headers, in start-code form.
std::vector<uint8_t> encoder_headers() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_HEVC);
  if (!codec) return {};
  codec_ctx_ptr enc(avcodec_alloc_context3(codec));
  enc->width = 64;
  enc->height = 64;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, 25};
  enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  enc->max_b_frames = 0;  // as the tool opens it: no reordering
  av_opt_set(enc->priv_data, "x265-params", "log-level=none", 0);
  av_log_set_level(AV_LOG_QUIET);
  if (avcodec_open2(enc.get(), codec, nullptr) < 0 || !enc->extradata) return {};
  return std::vector<uint8_t>(enc->extradata, enc->extradata + enc->extradata_size);
}

// Rewritten, the headers read back as declaring the reordering asked for: asking again
// for as much changes nothing, asking for more changes them again.
TEST(HevcReordering, HeadersDeclareTheReorderingAskedFor) {
  const std::vector<uint8_t> ours = encoder_headers();
  ASSERT_FALSE(ours.empty());
  EXPECT_TRUE(hevc_headers_declaring_reordering(ours.data(), static_cast<int>(ours.size()), 0).empty());
  const auto two = hevc_headers_declaring_reordering(ours.data(), static_cast<int>(ours.size()), 2);
  ASSERT_FALSE(two.empty());
  EXPECT_TRUE(hevc_headers_declaring_reordering(two.data(), static_cast<int>(two.size()), 2).empty());
  EXPECT_TRUE(hevc_headers_declaring_reordering(two.data(), static_cast<int>(two.size()), 1).empty());
  EXPECT_FALSE(hevc_headers_declaring_reordering(two.data(), static_cast<int>(two.size()), 3).empty());

  // A decoder takes the rewritten headers and delays its pictures by as many.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  codec_ctx_ptr dec(avcodec_alloc_context3(codec));
  dec->extradata = static_cast<uint8_t*>(av_mallocz(two.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(dec->extradata, two.data(), two.size());
  dec->extradata_size = static_cast<int>(two.size());
  ASSERT_EQ(avcodec_open2(dec.get(), codec, nullptr), 0);
  EXPECT_EQ(dec->has_b_frames, 2);
}

// Headers that cannot be read are left as they are, never read past their end.
TEST(HevcReordering, UnreadableHeadersAreLeftAlone) {
  const std::vector<uint8_t> ours = encoder_headers();
  ASSERT_FALSE(ours.empty());
  struct row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<row> broken = {
      {"empty", {}},
      {"no start code", {0x42, 0x01, 0x01}},
      {"a bare start code", {0, 0, 0, 1}},
      {"an SPS header alone", {0, 0, 0, 1, 0x42, 0x01}},
      {"an SPS of ones", {0, 0, 1, 0x42, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const row& r : broken) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(hevc_headers_declaring_reordering(r.bytes.data(), static_cast<int>(r.bytes.size()), 2).empty());
  }
  // Every cut of our own headers: what comes back, when anything does, reads back whole.
  for (size_t n = 1; n < ours.size(); ++n) {
    SCOPED_TRACE(n);
    const auto got = hevc_headers_declaring_reordering(ours.data(), static_cast<int>(n), 2);
    if (!got.empty()) {
      EXPECT_TRUE(hevc_headers_declaring_reordering(got.data(), static_cast<int>(got.size()), 2).empty());
    }
  }
}

}  // namespace
}  // namespace stellwick
