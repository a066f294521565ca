// Copies of files whose key pictures lie far apart (made at test time by the ffmpeg command,
// as a camera writes them): a group is held back until it is settled, and the output must
// still keep its streams side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "common/ffmpeg.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/media_probe.h"
#include "tests/support/run_process.h"

namespace stellwick::test {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The largest lead of one stream over another in the file's packet order, in seconds: at
// each packet, how far the latest decode time of one stream lies beyond that of another
// (a stream not seen yet stands at its first packet's time).
double largest_lead(const std::string& path) {
  std::map<int, double> first, latest;
  auto time_of = [](const AVFormatContext* ic, const AVPacket* pkt) {
    const int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    return t == AV_NOPTS_VALUE ? NAN : static_cast<double>(t) * av_q2d(ic->streams[pkt->stream_index]->time_base);
  };
  for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    const double t = time_of(ic, pkt);
    if (!std::isnan(t)) first.emplace(pkt->stream_index, t);
  });
  latest = first;
  double lead = 0;
  for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    const double t = time_of(ic, pkt);
    if (std::isnan(t)) return;
    double& mine = latest[pkt->stream_index];
    mine = std::max(mine, t);
    for (const auto& [stream, other] : latest) lead = std::max(lead, mine - other);
  });
  return lead;
}

struct long_group_output {
  const char* name;
  const char* ext;
};

const long_group_output kOutputs[] = {{"Ts", "ts"}, {"Mp4", "mp4"}, {"Mkv", "mkv"}};

class LongGroups : public ToolTest, public ::testing::WithParamInterface<long_group_output> {};

// H.264 in TS with key pictures 24 s apart and AAC audio, copied: no stream runs more than
// a second ahead of the other, and every packet is there.
TEST_P(LongGroups, CopiedOutputKeepsItsStreamsWithinASecond) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command at " << kFfmpeg;
  const std::string in = dir.file("in.ts");
  const process_result made = run_process(
      {kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=30", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=30", "-c:v", "libx264", "-g", "240", "-keyint_min", "100",
       "-sc_threshold", "0", "-bf", "0", "-c:a", "aac", in});
  ASSERT_EQ(made.status, 0) << made.err;

  const std::string out = dir.file(std::string("out.") + GetParam().ext);
  const process_result p = run(in, out);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  const media_probe in_probe = probe_media(in, false);
  const media_probe m = probe_media(out);
  ASSERT_EQ(m.streams.size(), 2u);
  EXPECT_EQ(m.streams[0].packets, in_probe.streams[0].packets);
  EXPECT_EQ(m.streams[0].decode_errors, 0);
  EXPECT_GT(m.streams[1].frames, 0);
  EXPECT_LE(largest_lead(out), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, LongGroups, ::testing::ValuesIn(kOutputs),
                         [](const ::testing::TestParamInfo<long_group_output>& info) { return info.param.name; });

}  // namespace
}  // namespace stellwick::test
