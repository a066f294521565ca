// Pictures at their input times, as phones and cameras write files (made at test time by
// the ffmpeg command, records put in afterwards): whether a picture is copied or
// re-encoded, and whatever the frame rate says, it is shown when the input shows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/pipeline/tool_fixture.h"
#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"
#include "tests/support/row_name.h"
#include "tests/support/run_process.h"

namespace stellwick::test {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

struct timed_input {
  const char* name;
  const char* file;               // its extension picks the container, the output's as well
  const char* out = nullptr;      // else this extension picks the output's
  std::vector<std::string> make;  // the ffmpeg command's inputs and codecs
  std::vector<std::string> remux;  // when not empty: the made file copied again with these options
  std::function<bool(int)> records;  // video packets, in file order, that get a record
};

// Video from lavfi at a rate, with a tone as long, in these codecs.
std::vector<std::string> with_tone(int rate, int seconds, std::vector<std::string> codecs) {
  const std::string length = ":duration=" + std::to_string(seconds);
  std::vector<std::string> a = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000" + length};
  for (const char* s : {"-f", "lavfi", "-i"}) a.push_back(s);
  a.push_back("testsrc2=size=96x64:rate=" + std::to_string(rate) + length);
  for (const char* s : {"-map", "1:v", "-map", "0:a"}) a.push_back(s);
  a.insert(a.end(), codecs.begin(), codecs.end());
  return a;
}

const std::vector<timed_input>& inputs() {
  static const std::vector<timed_input> rows = {
      // A phone: 15 fps for 8 s, then 30 fps (the stream's rate says 15), H.264 with
      // B-frames on a 90 kHz clock. Records on the last pictures of each group of 30.
      {"vfr.mp4",
       "vfr.mp4",
       nullptr,
       {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=15:duration=8", "-f", "lavfi", "-i",
        "testsrc2=size=96x64:rate=30:duration=1", "-f", "lavfi", "-i", "sine=f=440:r=48000:duration=9",
        "-filter_complex", "[0:v]settb=1/90000[a];[1:v]settb=1/90000[b];[a][b]concat=n=2:v=1:a=0[v]", "-map", "[v]",
        "-map", "2:a", "-fps_mode", "vfr", "-enc_time_base", "1:90000", "-c:v", "libx264", "-bf", "2", "-g", "30",
        "-c:a", "aac", "-video_track_timescale", "90000"},
       {},
       [](int i) { return i % 30 >= 20; }},
      // A 5 fps camera whose video starts 90 ms after its audio.
      {"camera 5 fps.mp4",
       "camera.mp4",
       nullptr,
       with_tone(5, 4, {"-filter:v", "settb=1/90000,setpts=PTS+0.09/TB", "-fps_mode", "passthrough",
                        "-enc_time_base", "1:90000", "-c:v", "libx264", "-g", "5", "-c:a", "aac"}),
       {},
       [](int i) { return i % 5 >= 3; }},
      {"h264.ts", "in.ts", nullptr, with_tone(25, 2, {"-c:v", "libx264", "-g", "12", "-c:a", "aac"}), {}, [](int i) { return i % 12 >= 6; }},
      {"h264 offset.ts",
       "offset.ts",
       nullptr,
       with_tone(25, 2, {"-c:v", "libx264", "-g", "12", "-c:a", "aac"}),
       {"-output_ts_offset", "30000"},
       [](int i) { return i % 12 >= 6; }},
      {"hevc b-frames.mkv",
       "in.mkv",
       nullptr,
       with_tone(25, 2, {"-c:v", "libx265", "-x265-params", "log-level=none:bframes=2:keyint=12:min-keyint=12", "-c:a", "aac"}),
       {},
       [](int i) { return i % 12 >= 6; }},
      // No presentation times on the reordered pictures: the decoder orders them, and times
      // each by the packet that brings it out. (An AVI output puts its first picture first
      // whatever its time.)
      {"h264 b-frames.avi",
       "in.avi",
       ".mkv",
       with_tone(25, 2, {"-c:v", "libx264", "-bf", "2", "-g", "12", "-c:a", "mp3"}),
       {},
       [](int i) { return i % 12 >= 6; }},
  };
  return rows;
}

class InputTimes : public ToolTest, public ::testing::WithParamInterface<size_t> {};

// Copied and re-encoded pictures side by side (records on some), then every picture
// re-encoded: each output picture is its input picture, shown at the input's time on the
// output's timeline, the copied first picture placing that timeline in the output file.
TEST_P(InputTimes, EveryPictureAtItsInputTime) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command at " << kFfmpeg;
  const timed_input& c = inputs()[GetParam()];
  const std::string ext = std::string(c.file).substr(std::string(c.file).rfind('.'));
  const std::string made = dir.file("made" + ext);
  std::vector<std::string> make = {kFfmpeg, "-v", "error", "-y"};
  make.insert(make.end(), c.make.begin(), c.make.end());
  make.push_back(made);
  process_result r = run_process(make);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string plain = made;
  if (!c.remux.empty()) {
    plain = dir.file("remuxed" + ext);
    std::vector<std::string> remux = {kFfmpeg, "-v", "error", "-y", "-i", made, "-c", "copy"};
    remux.insert(remux.end(), c.remux.begin(), c.remux.end());
    remux.push_back(plain);
    r = run_process(remux);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string in = dir.file(c.file);
  add_records(plain, in, c.records);

  std::vector<picture_planes> want = decode_pictures(in);
  ASSERT_GT(want.size(), 10u);
  ASSERT_FALSE(std::isnan(want[0].time) || std::isnan(want[1].time));
  // Pictures drained from the decoder at the end of AVI's reordered stream have no time:
  // each follows the one before by a picture.
  for (size_t i = 2; i < want.size(); ++i) {
    if (std::isnan(want[i].time)) want[i].time = 2 * want[i - 1].time - want[i - 2].time;
  }

  double origin = NAN;  // picture 0's time in the copy's output: the input's first picture, copied
  for (const bool x : {false, true}) {
    SCOPED_TRACE(x ? "-x" : "records");
    const std::string out = dir.file(std::string(x ? "x" : "copy") + (c.out ? c.out : ext));
    const process_result p = run(in, out, x ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(probe_media(out).streams[0].decode_errors, 0);
    const std::vector<picture_planes> got = decode_pictures(out);
    ASSERT_EQ(got.size(), want.size());
    if (!x) origin = got[0].time;
    // Each picture off its time, by number, as "picture: got want" (the first few).
    int off = 0;
    std::string first_off;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_FALSE(std::isnan(got[i].time)) << "picture " << i;
      const double at = got[i].time - origin, input = want[i].time - want[0].time;
      // Every container here has a millisecond or finer, or the input's own picture rate.
      const bool rises = i == 0 || got[i].time > got[i - 1].time;
      if (std::fabs(at - input) <= 1e-3 && rises) continue;
      if (++off <= 4) first_off += " " + std::to_string(i) + ": " + std::to_string(at) + " " + std::to_string(input);
    }
    EXPECT_EQ(off, 0) << "pictures off their input times (picture: output input):" << first_off;
  }
}

INSTANTIATE_TEST_SUITE_P(Made, InputTimes, ::testing::Range(size_t{0}, inputs().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return row_name(inputs()[info.param].name); });

}  // namespace
}  // namespace stellwick::test
