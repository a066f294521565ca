// Packets the decoder fails on, or whose record SEI is damaged: every picture the input's
// decoder gives comes out of the tool too, each at its input picture's time, whatever the
// number of the decoder's threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/pipeline/tool_fixture.h"
#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"
#include "tests/support/run_process.h"

namespace stellwick::test {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// Where each video packet's bytes begin in the file: Matroska and MP4 positions name the
// block or sample, whose payload starts at or behind them.
std::vector<size_t> video_payloads(const std::string& path, const std::string& bytes) {
  std::vector<size_t> at;
  for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    if (ic->streams[pkt->stream_index]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || pkt->size < 8) return;
    const size_t found = bytes.find(std::string(reinterpret_cast<const char*>(pkt->data), 8), static_cast<size_t>(pkt->pos));
    at.push_back(found);
  });
  return at;
}

// The decoder refuses the packet: its first length prefix claims 2 GiB.
void break_packets(std::string& bytes, const std::string& path, const std::vector<int>& which) {
  const std::vector<size_t> at = video_payloads(path, bytes);
  for (int i : which) {
    ASSERT_LT(static_cast<size_t>(i), at.size());
    ASSERT_NE(at[static_cast<size_t>(i)], std::string::npos);
    bytes.replace(at[static_cast<size_t>(i)], 4, std::string("\x7F\xFF\xFF\xFF", 4));
  }
}

// Every record SEI states a payload size that runs past its unit into the next one.
void oversize_record_seis(std::string& bytes, const std::string&) {
  const std::string id = std::string("\xAA\xFF", 2) + "\xAA\xFF\xAA\xFF\xAA\xFF\xAA\xFF\xAA\xFF\xAA\xFF\xAA\xFF";
  int n = 0;
  for (size_t i = bytes.find(id); i != std::string::npos; i = bytes.find(id, i + id.size())) {
    auto& size = reinterpret_cast<uint8_t&>(bytes[i - 1]);
    size = static_cast<uint8_t>(std::min(0xFE, size + 0x60));
    ++n;
  }
  ASSERT_GT(n, 0) << "no record SEI";
}

struct damaged_case {
  const char* name;
  const char* file;
  // Makes the clip at the path: the generator's or the ffmpeg command's.
  std::function<void(const std::string&)> make;
  std::function<void(std::string&, const std::string&)> damage;
  std::vector<std::string> prefix;  // runs the tool under this command (one core)
  std::vector<std::string> options;
};

void generated(const std::string& path, clip_video v) {
  clip_options o = clip(v, "", 40, clip_audio::none, [](int) { return true; });
  o.max_b_frames = 2;
  make_clip(path, o);
}

// A phone's clip: B-frames and AAC, made by the ffmpeg command.
void by_ffmpeg(const std::string& path, const std::vector<std::string>& video_codec) {
  std::vector<std::string> argv = {kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=160x120:rate=25:duration=2.4", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=2.4"};
  argv.insert(argv.end(), video_codec.begin(), video_codec.end());
  for (const std::string& s : {std::string("-g"), std::string("25"), std::string("-c:a"), std::string("aac"), path}) {
    argv.push_back(s);
  }
  const process_result made = run_process(argv);
  ASSERT_EQ(made.status, 0) << made.err;
}

void hevc_by_ffmpeg(const std::string& path) {
  by_ffmpeg(path, {"-c:v", "libx265", "-x265-params", "log-level=none:bframes=3"});
}

const damaged_case kCases[] = {
    // The decoder's error under frame threads is reported by a later send than the one of
    // the packet that caused it.
    {"HevcDecodeErrorsManyThreads", "in.mkv", hevc_by_ffmpeg,
     [](std::string& b, const std::string& p) { break_packets(b, p, {18, 37}); }, {}, {"-x"}},
    {"HevcDecodeErrorsOneCore", "in.mkv", hevc_by_ffmpeg,
     [](std::string& b, const std::string& p) { break_packets(b, p, {18, 37}); }, {"taskset", "-c", "0"}, {"-x"}},
    // A length prefix rewritten to a start code would pass the damage by: the decoder sees
    // the packets as read, as the input's own decoder does.
    {"H264DecodeErrorsManyThreads", "in.mp4",
     [](const std::string& p) { by_ffmpeg(p, {"-c:v", "libx264", "-bf", "3"}); },
     [](std::string& b, const std::string& p) { break_packets(b, p, {18, 37}); }, {}, {"-x"}},
    {"H264Mp4RecordSeiPastItsUnit", "in.mp4", [](const std::string& p) { generated(p, clip_video::h264); },
     oversize_record_seis, {}, {}},
    {"HevcMkvRecordSeiPastItsUnit", "in.mkv", [](const std::string& p) { generated(p, clip_video::hevc); },
     oversize_record_seis, {}, {}},
};

class DamagedPackets : public ToolTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DamagedPackets, EveryPictureTheInputDecodesAtItsOwnTime) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command at " << kFfmpeg;
  const damaged_case& c = kCases[GetParam()];
  const std::string made = dir.file(std::string("made-") + c.file);
  ASSERT_NO_FATAL_FAILURE(c.make(made));
  std::string bytes = read_file(made);
  ASSERT_NO_FATAL_FAILURE(c.damage(bytes, made));
  const std::string in = dir.file(c.file);
  std::ofstream(in, std::ios::binary) << bytes;

  const std::vector<picture_planes> want = decode_pictures(in);
  ASSERT_GT(want.size(), 10u);
  const std::string out = dir.file(std::string("out") + (c.file + 2));
  std::vector<std::string> argv = c.prefix;
  if (!argv.empty() && access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no taskset";
  for (const std::string& s : {std::string(STELLWICK_BIN_WITH_FONT), std::string("-i"), in, std::string("-o"), out}) {
    argv.push_back(s);
  }
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  const process_result p = run_process(argv);
  ASSERT_EQ(p.status, 0) << p.out << p.err;

  const std::vector<picture_planes> got = decode_pictures(out);
  ASSERT_EQ(got.size(), want.size());
  // Times from each file's first picture: the output's timeline may start elsewhere.
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_FALSE(std::isnan(got[i].time) || std::isnan(want[i].time)) << "picture " << i;
    EXPECT_NEAR(got[i].time - got[0].time, want[i].time - want[0].time, 0.002) << "picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Made, DamagedPackets, ::testing::Range(size_t{0}, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kCases[info.param].name; });

}  // namespace
}  // namespace stellwick::test
