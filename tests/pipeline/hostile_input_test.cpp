// Truncated and corrupted versions of every kind of generated clip, run through the tool
// with and without -x: each run ends with status 0 or 1 (never a signal or a hang), and a
// run keeps every picture that lies whole before the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"
#include "tests/support/run_process.h"
#include "tests/support/shared_clips.h"

namespace stellwick::test {
namespace {

constexpr int kDamagedPacket = 10;  // carries a record: records sit on every second picture
constexpr double kTimeoutSeconds = 60;

struct clip_kind {
  const char* name;
  const char* clip;    // the shared clip; its extension picks the container
  const char* input;   // file name of the damaged copy
  const char* output;  // the output's file name
  // Bytes that open the container's index or the stream's parameters; empty: none.
  std::string index_marker;
};

const clip_kind kKinds[] = {
    {"H264Mp4", "hostile-h264.mp4", "in.mp4", "out.mp4", "stsz"},
    {"HevcMkv", "hostile-hevc.mkv", "in.mkv", "out.mkv", std::string("\x1C\x53\xBB\x6B", 4)},
    {"Mpeg4Avi", "hostile-mpeg4.avi", "in.avi", "out.avi", "idx1"},
    {"MjpegAvi", "hostile-mjpeg.avi", "in.avi", "out.avi", "idx1"},
    {"H264Raw", "hostile-h264.h264", "in.h264", "out.mp4", std::string("\x00\x00\x00\x01\x67", 5)},
};

enum class damage { intact, cut_third, cut_half, cut_late, flip_record, flip_picture, flip_index };

const char* damage_name(damage d) {
  switch (d) {
    case damage::intact: return "Intact";
    case damage::cut_third: return "CutAtThird";
    case damage::cut_half: return "CutAtHalf";
    case damage::cut_late: return "CutAtNineTenths";
    case damage::flip_record: return "FlippedRecord";
    case damage::flip_picture: return "FlippedPicture";
    case damage::flip_index: return "FlippedIndex";
  }
  return "?";
}

struct packet_span {
  int64_t pos, size;
};

// A generated clip and its video packets' places in the file.
struct clip_file {
  std::string bytes;
  std::vector<packet_span> video_packets;
};

// A kind's clip (made once per test run, records on every second picture) and where its
// video packets lie.
clip_file clip(const clip_kind& k) {
  const std::string path = shared_clip_path(k.clip);
  clip_file f;
  f.bytes = read_file(path);
  for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    if (ic->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      f.video_packets.push_back({pkt->pos, pkt->size});
    }
  });
  return f;
}

struct damaged_input {
  std::string bytes;
  int good_pictures = 0;  // video packets lying whole before the damage
};

// Packets wholly before byte offset end.
int packets_before(const std::vector<packet_span>& packets, int64_t end) {
  int n = 0;
  for (const packet_span& p : packets) {
    if (p.pos < 0 || p.pos + p.size > end) break;
    ++n;
  }
  return n;
}

void flip(std::string& b, size_t from, size_t count, uint8_t mask) {
  for (size_t i = from; i < from + count && i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ mask);
}

bool opens(const std::string& bytes) {
  temp_dir dir;
  const std::string path = dir.file("probe");
  std::ofstream(path, std::ios::binary) << bytes;
  try {
    probe_media(path, false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

damaged_input make_damage(const clip_kind& k, damage d) {
  const clip_file made = clip(k);
  const std::string& original = made.bytes;
  const std::vector<packet_span>& packets = made.video_packets;
  damaged_input in{original, 0};
  auto cut = [&](double fraction) {
    const auto end = static_cast<int64_t>(static_cast<double>(original.size()) * fraction);
    in.bytes.resize(static_cast<size_t>(end));
    // An MP4 file's index sits at its end: cut off, nothing in the file can be found.
    in.good_pictures = opens(in.bytes) ? packets_before(packets, end) : 0;
  };
  switch (d) {
    case damage::intact:
      in.good_pictures = static_cast<int>(packets.size());
      break;
    case damage::cut_third: cut(1.0 / 3); break;
    case damage::cut_half: cut(0.5); break;
    case damage::cut_late: cut(0.9); break;
    case damage::flip_record: {
      // The record's flags ask for entries that are not there; the bytes behind its name
      // (the kind-1 entry's sizes) are inverted.
      const std::string name = "CAM-" + std::to_string(kDamagedPacket);
      const size_t at = original.find(name);
      EXPECT_NE(at, std::string::npos) << "no record " << name;
      if (at == std::string::npos) break;
      const size_t record = at - 12;
      flip(in.bytes, record + 6, 1, 0x07);
      flip(in.bytes, at + 36, 16, 0xFF);
      in.good_pictures = packets_before(packets, static_cast<int64_t>(record));
      break;
    }
    case damage::flip_picture: {
      const packet_span p = packets.at(kDamagedPacket);
      flip(in.bytes, static_cast<size_t>(p.pos + p.size / 2), 16, 0x5A);
      in.good_pictures = kDamagedPacket;
      break;
    }
    case damage::flip_index: {
      // Sizes and offsets of the index, or the raw stream's sequence parameters: what
      // follows may be read from anywhere, so no picture counts as good.
      const size_t at = original.find(k.index_marker);
      EXPECT_NE(at, std::string::npos) << "no index in " << k.name;
      if (at != std::string::npos) flip(in.bytes, at + k.index_marker.size() + 4, 24, 0xA5);
      break;
    }
  }
  return in;
}

struct hostile_case {
  size_t kind;
  damage d;
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << kKinds[c.kind].name << " " << damage_name(c.d); }

constexpr damage kDamages[] = {damage::intact,      damage::cut_third,    damage::cut_half,  damage::cut_late,
                               damage::flip_record, damage::flip_picture, damage::flip_index};

// One damaged input through the tool, and the output's decoded pictures counted.
void run_damaged(const clip_kind& k, damage d, bool no_overlay) {
  const damaged_input in = make_damage(k, d);
  temp_dir dir;
  const std::string in_path = dir.file(k.input), out_path = dir.file(k.output);
  std::ofstream(in_path, std::ios::binary) << in.bytes;

  std::vector<std::string> argv = {STELLWICK_BIN_WITH_FONT, "-i", in_path, "-o", out_path};
  if (no_overlay) argv.push_back("-x");
  const process_result r = run_process(argv, "", kTimeoutSeconds);
  ASSERT_FALSE(r.timed_out) << "hung";
  ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out << r.err;
  if (in.good_pictures == 0) return;

  ASSERT_EQ(r.status, 0) << in.good_pictures << " good pictures\n" << r.out << r.err;
  const media_probe out = probe_media(out_path);
  ASSERT_FALSE(out.streams.empty());
  EXPECT_EQ(out.streams[0].type, AVMEDIA_TYPE_VIDEO);
  EXPECT_GE(out.streams[0].packets, in.good_pictures) << r.out << r.err;
  EXPECT_GE(out.streams[0].frames, in.good_pictures) << r.out << r.err;
}

class HostileInput : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileInput, EndsCleanlyAndKeepsThePicturesBeforeTheDamage) {
  for (const bool no_overlay : {false, true}) {
    SCOPED_TRACE(no_overlay ? "-x" : "with overlay");
    run_damaged(kKinds[GetParam().kind], GetParam().d, no_overlay);
  }
}

std::vector<hostile_case> all_cases() {
  std::vector<hostile_case> cases;
  for (size_t kind = 0; kind < std::size(kKinds); ++kind) {
    for (damage d : kDamages) cases.push_back({kind, d});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SharedClips, HostileInput, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<hostile_case>& info) {
                           return std::string(kKinds[info.param.kind].name) + damage_name(info.param.d);
                         });

}  // namespace
}  // namespace stellwick::test
