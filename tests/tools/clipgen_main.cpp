// stellwick_clipgen: writes a synthetic clip for scripts and manual runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "tests/support/clip_generator.h"

namespace {

// Prints the option summary to standard error; main returns 2 after it for help, an unknown
// option, a second output or none at all.
void usage() {
  fputs("usage: stellwick_clipgen [--codec h264|hevc|mpeg4|mjpeg|none] [--container NAME]\n"
        "         [--audio none|mp3|pcm|pcm_u8|aac] [--audio-first] [--frames N] [--size WxH]\n"
        "         [--fps N[/D]] [--video-streams N] [--rate HZ] [--channels N] [--gop N]\n"
        "         [--b-frames N] [--records EVERY[+FIRST]] [--record-ext1]\n"
        "         [--records-last N] [--record-entries 1,2,4] [--status TEXT] [--camera-records]\n"
        "         [--into FILE] OUTPUT\n"
        "  --records EVERY[+FIRST]: a camera record on every EVERY-th video packet, counting\n"
        "                           from packet FIRST (0 unless given); EVERY 0: none\n"
        "  --records-last N: a camera record on the last N video packets of every group of\n"
        "                    --gop packets (in place of --records)\n"
        "  --record-ext1: the records carry a kind-1 entry (rows of text)\n"
        "  --record-entries: the records carry entries of these kinds: 1 rows of text,\n"
        "                    2 a status string (--status, drawn as boxes), 4 a text block\n"
        "  --camera-records: the records keep one name and their time advances once a second\n"
        "                    of video, as a camera writes them (else both change every picture)\n"
        "  --into FILE: no clip is made: FILE (another tool's) is copied with the records put\n"
        "               into its video packets; --records-last counts groups of --gop packets\n",
        stderr);
}

// Parses a whole decimal string and throws on empty text, trailing characters, values below min (1
// by default) or above 1000000, so "12x" and "0" fail for --frames while --b-frames and --records
// pass a minimum of 0.
int to_int(const std::string& s, long min = 1) {
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < min || v > 1000000) throw std::runtime_error("bad number: " + s);
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace stellwick::test;
  clip_options o;
  std::string output;
  std::string into;  // a file to copy with records in place of a new clip
  std::string status;  // the record's status string, when given
  bool camera_records = false;
  int records_last = 0;  // records on the last this many packets of every group
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Consumes the next argument as this option's value, advancing i past it, and throws when
      // the option is the last argument.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--codec") {
        o.video = parse_clip_video(value());
      } else if (a == "--container") {
        o.container = value();
      } else if (a == "--audio") {
        o.audio = parse_clip_audio(value());
      } else if (a == "--audio-first") {
        o.audio_first = true;
      } else if (a == "--frames") {
        o.frames = to_int(value());
      } else if (a == "--size") {
        const std::string v = value();
        const size_t x = v.find('x');
        if (x == std::string::npos) throw std::runtime_error("bad size: " + v);
        o.width = to_int(v.substr(0, x));
        o.height = to_int(v.substr(x + 1));
      } else if (a == "--fps") {
        const std::string v = value();
        const size_t slash = v.find('/');
        // "30000/1001" gives 30000/1001 and "25" gives 25/1; to_int keeps both parts at least 1,
        // so the denominator is never 0.
        o.frame_rate = slash == std::string::npos ? AVRational{to_int(v), 1}
                                                  : AVRational{to_int(v.substr(0, slash)), to_int(v.substr(slash + 1))};
      } else if (a == "--video-streams") {
        o.video_streams = to_int(value());
      } else if (a == "--rate") {
        o.sample_rate = to_int(value());
      } else if (a == "--channels") {
        o.channels = to_int(value());
      } else if (a == "--gop") {
        o.gop_size = to_int(value());
      } else if (a == "--b-frames") {
        o.max_b_frames = to_int(value(), 0);
      } else if (a == "--records") {
        const std::string v = value();
        const size_t plus = v.find('+');
        // With no '+', substr(0, npos) takes the whole value and first stays 0.
        const int every = to_int(v.substr(0, plus), 0);
        const int first = plus == std::string::npos ? 0 : to_int(v.substr(plus + 1), 0);
        if (every == 0) {
          o.record_on = nullptr;
        } else {
          // "3+1" puts records on packets 1, 4, 7 and so on; packets before first never get one.
          o.record_on = [every, first](int i) { return i >= first && (i - first) % every == 0; };
        }
      } else if (a == "--records-last") {
        records_last = to_int(value());
      } else if (a == "--record-ext1") {
        o.record.ext1 = true;
      } else if (a == "--record-entries") {
        // The record's entries: any of the kinds 1 (text lines), 2 (status), 4 (text block).
        const std::string v = value();
        // Commas are skipped and any character other than 1, 2 or 4 rejects the value; the flags
        // are only ever set, so an earlier --record-ext1 stays in force.
        for (const char c : v) {
          if (c == '1') o.record.ext1 = true;
          else if (c == '2') o.record.ext2 = true;
          else if (c == '4') o.record.ext4 = true;
          else if (c != ',') throw std::runtime_error("bad record entries: " + v);
        }
      } else if (a == "--camera-records") {
        camera_records = true;
      } else if (a == "--into") {
        into = value();
      } else if (a == "--status") {
        status = value();
      } else if (a == "-h" || a == "--help" || (a.size() > 1 && a[0] == '-') || !output.empty()) {
        usage();
        return 2;
      } else {
        output = a;
      }
    }
    if (output.empty()) {
      usage();
      return 2;
    }
    // Applied after the loop, so --records-last replaces any --records predicate whatever their
    // order. With --gop 10 and --records-last 3, i % 10 >= 7 marks packets 7, 8, 9, 17, 18, 19;
    // max(1, ...) keeps the modulus from being 0, and a count of at least gop marks every packet.
    if (records_last > 0) {
      const int gop = std::max(1, o.gop_size);
      o.record_on = [gop, records_last](int i) { return i % gop >= gop - records_last; };
    }
    // The record keeps a pointer into status, which lives until main returns and so outlasts the
    // writing below.
    if (!status.empty()) o.record.status = status.c_str();
    // One second of video, at least one picture.
    if (camera_records) o.record.camera_like = std::max(1, (o.frame_rate.num + o.frame_rate.den / 2) / o.frame_rate.den);
    // Only errors from the FFmpeg libraries reach the log while writing.
    av_log_set_level(AV_LOG_ERROR);
    if (!into.empty()) {
      // When no records were asked for, add_records gets a predicate that is always false, so the
      // copy carries none.
      add_records(into, output, o.record_on ? o.record_on : [](int) { return false; }, o.record);
    } else {
      make_clip(output, o);
    }
  } catch (const std::exception& e) {
    // Any parse or writing error ends here with status 1.
    fprintf(stderr, "stellwick_clipgen: %s\n", e.what());
    return 1;
  }
  // On success the output path is printed on standard output.
  printf("%s\n", output.c_str());
  return 0;
}
