// Whole runs of the tool, in process, on H.264 clips in MP4 (640x360, groups of 25):
// without records (the copy road), with records on every third picture (none on key
// pictures), and with records on every picture. Counters: pictures copied and encoded, and
// how often the encoder was opened again per group of the input.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/options.h"
#include "pipeline/packet_loop.h"
#include "pipeline/run_state.h"
#include "pipeline/setup.h"
#include "pipeline/shutdown.h"
#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"

using namespace stellwick;

namespace {

constexpr int kFrames = 150;
constexpr int kGop = 25;

std::string clip_path(const char* name, const std::function<bool(int)>& records) {
  const std::string path = (std::filesystem::temp_directory_path() / (std::string("stellwick-bench-") + name + ".mp4")).string();
  if (!std::filesystem::exists(path)) {
    test::clip_options o;
    o.container = "mp4";
    o.width = 640;
    o.height = 360;
    o.frames = kFrames;
    o.gop_size = kGop;
    o.record_on = records;
    test::make_clip(path, o);
  }
  return path;
}

int key_packets(const std::string& path) {
  int keys = 0;
  test::for_each_packet(path, [&](const AVFormatContext*, const AVPacket* pkt) { keys += (pkt->flags & AV_PKT_FLAG_KEY) != 0; });
  return keys;
}

void BM_run(benchmark::State& state, const char* name, std::function<bool(int)> records) {
  av_log_set_level(AV_LOG_QUIET);
  const std::string in = clip_path(name, records);
  const std::string out = (std::filesystem::temp_directory_path() / "stellwick-bench-out.mp4").string();
  const int groups = key_packets(in);
  video_road_counts counts;
  for (auto _ : state) {
    opt_input = in;
    opt_output = out;
    run_state st;
    st.pkt = packet_alloc_or_die();
    if (setup_input_output(st) != 0) {
      state.SkipWithError("set-up failed");
      break;
    }
    packet_loop(st);
    counts = st.video_counts;
    shutdown_run(st);
  }
  std::filesystem::remove(out);
  state.counters["copied"] = static_cast<double>(counts.copied);
  state.counters["encoded"] = static_cast<double>(counts.encoded);
  state.counters["runs"] = counts.reencoded_runs;
  state.counters["reopens/group"] = groups > 0 ? static_cast<double>(counts.encoder_reopens) / groups : 0;
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK_CAPTURE(BM_run, no_records, "none", nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_run, records_every_third, "third", [](int i) { return i % 3 == 1 && i % kGop != 0; })
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_run, records_on_every_picture, "every", [](int) { return true; })->Unit(benchmark::kMillisecond);
