#include "tests/support/shared_clips.h"

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/support/run_process.h"

namespace stellwick::test {
namespace {

// Damaged in many ways by the hostile-input tests: records on every second picture, so the
// tenth one carries a record with a kind-1 entry.
clip_options hostile(clip_video v, clip_audio a) {
  clip_options o;
  o.video = v;
  o.audio = a;
  o.frames = 30;
  o.record_on = [](int i) { return i % 2 == 0; };
  o.record.ext1 = true;
  return o;
}

// Pictures shown in another order than decoded, read by the picture-time tests both copied
// and re-encoded.
clip_options reordered(clip_video v, int b_frames) {
  clip_options o;
  o.video = v;
  o.frames = 36;
  o.max_b_frames = b_frames;
  return o;
}

}  // namespace

const std::vector<shared_clip>& shared_clips() {
  static const std::vector<shared_clip> clips = {
      {"hostile-h264.mp4", hostile(clip_video::h264, clip_audio::mp3)},
      {"hostile-hevc.mkv", hostile(clip_video::hevc, clip_audio::none)},
      {"hostile-mpeg4.avi", hostile(clip_video::mpeg4, clip_audio::pcm_s16le)},
      {"hostile-mjpeg.avi", hostile(clip_video::mjpeg, clip_audio::none)},
      {"hostile-h264.h264", hostile(clip_video::h264, clip_audio::none)},
      {"reordered-h264.h264", reordered(clip_video::h264, 3)},
      {"reordered-hevc.hevc", reordered(clip_video::hevc, 3)},
      {"reordered-mpeg4.avi", reordered(clip_video::mpeg4, 2)},
      {"reordered-h264.mp4", reordered(clip_video::h264, 2)},
      {"reordered-h264.mkv", reordered(clip_video::h264, 3)},
      {"reordered-hevc.mkv", reordered(clip_video::hevc, 3)},
  };
  return clips;
}

// Written beside its final name and renamed, so a reader never sees half a clip.
static void make_one(const shared_clip& c, const std::string& folder) {
  const std::string path = folder + "/" + c.name;
  const std::string part = folder + "/part-" + c.name;
  make_clip(part, c.options);
  std::filesystem::rename(part, path);
}

// Side by side: the tests that need them wait for the slowest one only.
void make_shared_clips(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::vector<std::future<void>> made;
  for (const shared_clip& c : shared_clips()) made.push_back(std::async(std::launch::async, make_one, std::cref(c), folder));
  for (auto& m : made) m.get();
}

std::string shared_clip_path(const std::string& name) {
  const shared_clip* found = nullptr;
  for (const shared_clip& c : shared_clips())
    if (c.name == name) found = &c;
  if (!found) throw std::runtime_error("no shared clip " + name);
  std::error_code ec;
  const std::string made = std::string(STELLWICK_SHARED_CLIPS_DIR) + "/" + name;
  const auto made_at = std::filesystem::last_write_time(made, ec);
  if (!ec) {
    const auto built_at = std::filesystem::last_write_time("/proc/self/exe", ec);
    if (!ec && made_at >= built_at) return made;
  }
  static std::mutex lock;
  static std::unique_ptr<temp_dir> own;
  const std::lock_guard<std::mutex> hold(lock);
  if (!own) own = std::make_unique<temp_dir>();
  const std::string path = own->file(name);
  if (!std::filesystem::exists(path)) make_one(*found, own->path);
  return path;
}

}  // namespace stellwick::test
