#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/ffmpeg.h"
#include "tests/support/clip_generator.h"
#include "tests/support/run_process.h"

namespace stellwick::test {

// A clip of the given kind; records on the frames `on` selects, when given.
inline clip_options clip(clip_video v, const char* container, int frames = 10, clip_audio a = clip_audio::none,
                         std::function<bool(int)> on = nullptr, clip_record rec = {}) {
  clip_options o;
  o.video = v;
  o.container = container;
  o.frames = frames;
  o.audio = a;
  o.record_on = std::move(on);
  o.record = std::move(rec);
  return o;
}

// Runs the tool (with its test font) on clips it makes in a folder of its own. FFmpeg's
// log is held at errors, so the clip encoders' reports stay out of the output.
class ToolTest : public ::testing::Test {
 protected:
  temp_dir dir;
  int saved_level = av_log_get_level();
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
  void TearDown() override { av_log_set_level(saved_level); }

  std::string make(const std::string& name, const clip_options& o) {
    const std::string path = dir.file(name);
    make_clip(path, o);
    return path;
  }

  process_result run(const std::string& in, const std::string& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {STELLWICK_BIN_WITH_FONT, "-i", in, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process(args);
  }

  struct transcoded {
    std::string in, out;
    process_result res;
  };
  // Makes the clip, then runs the tool from it into an output beside it of the given kind.
  transcoded transcode(const std::string& name, const clip_options& o, const char* out_ext,
                       const std::vector<std::string>& extra = {}) {
    transcoded t{make(name, o), dir.file(name + ".out." + out_ext), {}};
    t.res = run(t.in, t.out, extra);
    return t;
  }
};

}  // namespace stellwick::test
