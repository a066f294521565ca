#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pipeline/ffmpeg.h"
#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"
#include "tests/support/run_process.h"

namespace stellwick {
namespace {

using test::clip_options;
using test::clip_video;

// One video packet as read back: its NAL units (whatever their framing) and its times.
struct video_packet {
  std::vector<std::string> nals;
  int64_t pts_ms = 0, dts_ms = 0;  // milliseconds, AV_NOPTS_VALUE kept
  int64_t pts = 0, dts = 0;        // in the stream's time base
  bool key = false;
};

int64_t to_ms(int64_t t, AVRational tb) {
  return t == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(t, tb, AVRational{1, 1000});
}

// NAL units of a packet: four-byte length prefixes when the stream says so (avcC/hvcC),
// else start codes of three or four bytes.
std::vector<std::string> split_nals(const uint8_t* d, int size, bool length_prefixed) {
  std::vector<std::string> out;
  if (length_prefixed) {
    for (int pos = 0; pos + 4 <= size;) {
      const uint32_t len = uint32_t{d[pos]} << 24 | uint32_t{d[pos + 1]} << 16 | uint32_t{d[pos + 2]} << 8 | d[pos + 3];
      const int n = static_cast<int>(std::min<int64_t>(len, size - pos - 4));
      out.emplace_back(reinterpret_cast<const char*>(d + pos + 4), static_cast<size_t>(n));
      pos += 4 + n;
    }
    return out;
  }
  std::vector<std::pair<int, int>> starts;  // payload offset, start-code offset
  for (int i = 0; i + 3 <= size; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.emplace_back(i + 3, i > 0 && d[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const int end = k + 1 < starts.size() ? starts[k + 1].second : size;
    out.emplace_back(reinterpret_cast<const char*>(d + starts[k].first), static_cast<size_t>(end - starts[k].first));
  }
  return out;
}

std::vector<video_packet> video_packets(const std::string& path) {
  std::vector<video_packet> v;
  test::for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    const AVStream* st = ic->streams[pkt->stream_index];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    const bool lp = st->codecpar->extradata_size > 0 && st->codecpar->extradata[0] == 1;
    video_packet p;
    p.nals = split_nals(pkt->data, pkt->size, lp);
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.pts_ms = to_ms(pkt->pts, st->time_base);
    p.dts_ms = to_ms(pkt->dts, st->time_base);
    p.key = pkt->flags & AV_PKT_FLAG_KEY;
    v.push_back(std::move(p));
  });
  return v;
}

// Parameter sets, and the prefix SEI that HEVC extradata may hold beside them.
bool is_header_nal(const std::string& nal, AVCodecID codec) {
  if (nal.empty()) return false;
  const int type = codec == AV_CODEC_ID_HEVC ? (static_cast<uint8_t>(nal[0]) >> 1) & 0x3F : nal[0] & 0x1F;
  return codec == AV_CODEC_ID_HEVC ? (type >= 32 && type <= 34) || type == 39 : type == 7 || type == 8;
}

std::vector<int64_t> sorted_pts(const std::vector<video_packet>& v) {
  std::vector<int64_t> pts;
  for (const auto& p : v) pts.push_back(p.pts_ms);
  std::sort(pts.begin(), pts.end());
  return pts;
}

// The presentation times a re-encode gives: each picture its own packet's pts, or its dts
// where the pts is not positive. A muxer may shift the whole timeline to start at zero.
std::vector<int64_t> picture_times(const std::vector<video_packet>& v) {
  std::vector<int64_t> t;
  for (const auto& p : v) t.push_back(p.pts_ms > 0 ? p.pts_ms : p.dts_ms == AV_NOPTS_VALUE ? 0 : p.dts_ms);
  std::sort(t.begin(), t.end());
  if (!t.empty() && t.front() < 0) {
    const int64_t shift = t.front();
    for (int64_t& x : t) x -= shift;
  }
  return t;
}

// Written stamps a muxer and a player can rely on: dts rising, never after the pts.
void expect_sane_stamps(const std::vector<video_packet>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    ASSERT_NE(v[i].pts, AV_NOPTS_VALUE) << i;
    ASSERT_NE(v[i].dts, AV_NOPTS_VALUE) << i;
    EXPECT_LE(v[i].dts, v[i].pts) << i;
    if (i > 0) {
      EXPECT_GT(v[i].dts, v[i - 1].dts) << i;
    }
  }
}

clip_options clip(clip_video v, const char* container, int frames = 40) {
  clip_options o;
  o.video = v;
  o.container = container;
  o.frames = frames;
  return o;
}

// Raw H.264 whose packets open with three-byte start codes: never length-converted.
clip_options raw_three_byte_h264() {
  clip_options o = clip(clip_video::h264, "h264");
  o.on_video_packet = [](int, AVPacket* pkt) {
    if (pkt->size > 4 && !memcmp(pkt->data, "\0\0\0\1", 4)) {
      memmove(pkt->data, pkt->data + 1, static_cast<size_t>(pkt->size - 1));
      av_shrink_packet(pkt, pkt->size - 1);
    }
  };
  return o;
}

class PacketLoopTest : public ::testing::Test {
 protected:
  test::temp_dir dir;
  int saved_level = av_log_get_level();
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }  // the clip encoders' reports
  void TearDown() override { av_log_set_level(saved_level); }

  std::string make(const std::string& name, const clip_options& o) {
    const std::string path = dir.file(name);
    test::make_clip(path, o);
    return path;
  }

  test::process_result run(const std::string& in, const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {STELLWICK_BIN_WITH_FONT, "-i", in, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_process(args);
  }
};

TEST_F(PacketLoopTest, CopyRoadWritesEveryPacketUnchangedOnTheInputTimeline) {
  struct row {
    const char* name;
    clip_options in;
    const char* out;
    bool raw_input;  // no input stamps: 25 fps from zero
  };
  clip_options b_frames = clip(clip_video::h264, "mkv");
  b_frames.max_b_frames = 2;
  const row rows[] = {
      {"h264.mp4", clip(clip_video::h264, "mp4"), "mkv", false},
      {"h264.mkv", b_frames, "mp4", false},
      {"h264.h264", raw_three_byte_h264(), "mkv", true},
      {"hevc.mkv", clip(clip_video::hevc, "mkv"), "mp4", false},
      {"hevc.mp4", clip(clip_video::hevc, "mp4"), "mkv", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string in = make(r.name, r.in), out = dir.file(std::string(r.name) + ".out." + r.out);
    const auto res = run(in, out, {"-q", "4"});  // -q alone leaves the copy road open
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.out, "");

    const auto want = video_packets(in), got = video_packets(out);
    ASSERT_EQ(got.size(), want.size());
    const AVCodecID codec = r.in.video == clip_video::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // A length-prefixed input keeps its parameter sets out of band; they come along in
      // front of each key packet, since the output's own are our encoder's.
      const auto& g = got[i].nals;
      const auto& w = want[i].nals;
      ASSERT_GE(g.size(), w.size());
      const size_t extra = g.size() - w.size();
      EXPECT_TRUE(std::equal(w.begin(), w.end(), g.begin() + static_cast<std::ptrdiff_t>(extra)));
      for (size_t k = 0; k < extra; ++k) EXPECT_TRUE(is_header_nal(g[k], codec)) << k;
      if (!want[i].key || r.raw_input) {
        EXPECT_EQ(extra, 0u);
      }
      EXPECT_EQ(got[i].key, want[i].key);
      if (r.raw_input) {
        EXPECT_EQ(got[i].dts_ms, static_cast<int64_t>(i) * 40);
      } else {
        EXPECT_EQ(got[i].pts_ms, want[i].pts_ms);
      }
    }
    if (!r.raw_input) expect_sane_stamps(got);
    const test::media_probe p = test::probe_media(out);
    EXPECT_EQ(p.streams[0].frames, r.in.frames);
    EXPECT_EQ(p.streams[0].decode_errors, 0);
  }
}

TEST_F(PacketLoopTest, DecodeRoadReencodesEveryPictureWithItsOwnStamps) {
  struct row {
    const char* name;
    clip_options in;
    const char* out;
    std::vector<std::string> args;
    int width, height;
  };
  clip_options b_frames = clip(clip_video::h264, "mp4");
  b_frames.max_b_frames = 2;
  const row rows[] = {
      {"x.mp4", clip(clip_video::h264, "mp4"), "mkv", {"-x"}, 160, 120},
      {"bframes.mp4", b_frames, "mkv", {"-x"}, 160, 120},
      {"scaled.mkv", clip(clip_video::h264, "mkv"), "mp4", {"-H", "240"}, 320, 240},
      {"q.mkv", clip(clip_video::h264, "mkv"), "mp4", {"-x", "-q", "4"}, 160, 120},
      {"hevc.mp4", clip(clip_video::hevc, "mp4"), "mkv", {"-x"}, 160, 120},
      {"mpeg4.avi", clip(clip_video::mpeg4, "avi"), "avi", {"-x"}, 160, 120},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string in = make(r.name, r.in), out = dir.file(std::string(r.name) + ".out." + r.out);
    const auto res = run(in, out, r.args);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.out, "");

    const test::media_probe p = test::probe_media(out);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].width, r.width);
    EXPECT_EQ(p.streams[0].height, r.height);
    EXPECT_EQ(p.streams[0].frames, r.in.frames);  // nothing left in the decoder or encoder
    EXPECT_EQ(p.streams[0].decode_errors, 0);
    // Each picture keeps its own presentation time, whatever the codecs held back.
    const auto got = video_packets(out);
    EXPECT_EQ(sorted_pts(got), picture_times(video_packets(in)));
    expect_sane_stamps(got);
  }
}

TEST_F(PacketLoopTest, PicturesOfAnotherSizeAreSkippedAndOfAnotherFormatConverted) {
  // Two raw segments back to back; the decoder switches at the second one's parameter sets.
  struct row {
    const char* name;
    int width, height;
    AVPixelFormat pix_fmt;
    const char* skip_line;
    int frames;
  };
  const row rows[] = {
      {"bigger", 320, 240, AV_PIX_FMT_YUV420P, "DEBUG: Skipping frame with wrong size (Got 320x240, expected 160x120)\n",
       10},
      {"444", 160, 120, AV_PIX_FMT_YUV444P, nullptr, 20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clip_options second = clip(clip_video::h264, "h264", 10);
    second.width = r.width;
    second.height = r.height;
    second.pix_fmt = r.pix_fmt;
    const std::string a = make(std::string(r.name) + "-1.h264", clip(clip_video::h264, "h264", 10));
    const std::string b = make(std::string(r.name) + "-2.h264", second);
    const std::string in = dir.file(std::string(r.name) + ".h264"), out = dir.file(std::string(r.name) + ".mkv");
    {
      std::ofstream joined(in, std::ios::binary);
      joined << std::ifstream(a, std::ios::binary).rdbuf() << std::ifstream(b, std::ios::binary).rdbuf();
    }
    const auto res = run(in, out, {"-x"});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    std::string want_out;
    for (int i = 0; r.skip_line && i < 10; ++i) want_out += r.skip_line;
    EXPECT_EQ(res.out, want_out);
    const test::media_probe p = test::probe_media(out);
    EXPECT_EQ(p.streams[0].width, 160);
    EXPECT_EQ(p.streams[0].height, 120);
    EXPECT_EQ(p.streams[0].frames, r.frames);
    EXPECT_EQ(p.streams[0].decode_errors, 0);
    expect_sane_stamps(video_packets(out));
  }
}

TEST_F(PacketLoopTest, DamagedInputNeverCrashesOrHangs) {
  const int frames = 30;
  // A slice whose bytes are noise, in the middle of the clip.
  clip_options noisy = clip(clip_video::h264, "mkv", frames);
  noisy.on_video_packet = [](int index, AVPacket* pkt) {
    if (index != 15) return;
    std::mt19937 rng(7);
    for (int i = 8; i < pkt->size; ++i) pkt->data[i] = static_cast<uint8_t>(rng());
  };
  const std::string noisy_in = make("noisy.mkv", noisy);
  const std::string whole = make("whole.mkv", clip(clip_video::h264, "mkv", frames));
  const std::string cut = dir.file("cut.mkv");
  std::filesystem::copy_file(whole, cut);
  std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 6 / 10);
  const std::string noise = dir.file("noise.mp4");
  {
    std::mt19937 rng(11);
    std::ofstream f(noise, std::ios::binary);
    for (int i = 0; i < 20000; ++i) f.put(static_cast<char>(rng()));
  }

  struct row {
    const char* name;
    std::string in;
    std::vector<std::string> args;
    int status;
    const char* line;
    int min_frames, max_frames;
  };
  const row rows[] = {
      {"noisy packet, decoded", noisy_in, {"-x"}, 0, "", frames - 1, frames},
      {"noisy packet, copied", noisy_in, {}, 0, "", frames - 1, frames},
      {"truncated, decoded", cut, {"-x"}, 0, "", 5, frames - 5},
      {"truncated, copied", cut, {}, 0, "", 5, frames - 5},
      {"noise", noise, {"-x"}, 1, "ERROR: Cannot open input file\n", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = dir.file(std::string(r.name) + ".mkv");
    const auto res = run(r.in, out, r.args);
    ASSERT_EQ(res.status, r.status) << res.out << res.err;
    EXPECT_EQ(res.out, r.line);
    if (r.status != 0) continue;
    const test::media_probe p = test::probe_media(out);
    EXPECT_GE(p.streams[0].frames, r.min_frames);
    EXPECT_LE(p.streams[0].frames, r.max_frames);
    const auto got = video_packets(out);
    if (r.args.empty()) continue;  // copied damage stays damage
    EXPECT_EQ(p.streams[0].decode_errors, 0);
    expect_sane_stamps(got);
    if (r.in == noisy_in) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(sorted_pts(got).back(), sorted_pts(video_packets(r.in)).back());  // the pictures after it
    }
  }
}

}  // namespace
}  // namespace stellwick
