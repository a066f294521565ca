/*
 * Tests the tool's command line in two ways. The first runs the built binaries as child processes
 * and compares exit status, stdout and stderr. The second calls parse_options in this process and
 * reads the global option variables it leaves behind. The start-up table is rebuilt for each run
 * with paths inside that run's temporary directory. The ParseOptions fixture resets every global
 * and optind around each parse, because those values carry over from one call to the next.
 */
#include "pipeline/command_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/options.h"
#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"
#include "tests/support/row_name.h"
#include "tests/support/run_process.h"

namespace stellwick {
namespace {

// The help text expected byte for byte on stdout, never on stderr, for every usage request and
// every error; any change to the tool's help must be copied here.
const std::string kUsage =
    "stellwick Version 6.0.2\n"
    "\nusage:\tstellwick [options]\n"
    "\n\n"
    "Possible options:\n\n"
    "-i input\t\tFull path to input file.\n"
    "-o output\t\tFull path to output file.\n"
    "-f date format\t\tDate Format used for strftime\n"
    "-q qscale\t\tEncode quality settings for vbr 1-31.\n"
    "-s fontsize\t\tOverlay font size.\n"
    "-d level\t\tDebug mode.\n"
    "-H scale height\t\tScales height, and scales width preserving aspect ratio\n"
    "-h\t\t\tShow this screen.\n"
    "\n"
    "image overlay options\n"
    "-r\t\t\tread overlay from stdin\n"
    "-n name\t\t\tcamera name to overlay\n"
    "-t dtime\t\tdate/time to overlay\n"
    "-x no overlay\t\tdo not draw overlay\n"
    "\n"
    "\n";

// What the binary built without a font prints on stdout; the rows below show it replaces the usage
// text for every command line except -h.
const std::string kFontMissing = std::string("ERROR: Cannot access font file [") + STELLWICK_MISSING_FONT + "]\n";

// One start-up row: err_part switches the stderr check from equality to a substring search, and
// status is the exit code expected.
struct run_case {
  const char* name;
  const char* binary;
  std::vector<std::string> args;
  std::string out;
  std::string err;  // exact, or a part of it when err_part is set
  bool err_part;
  int status;
};

// The cases, naming an input that does not exist and an output that must not appear.
std::vector<run_case> start_up_cases(const std::string& missing_input, const std::string& output) {
  // Row names must stay distinct, since they become test names. Two rows show that parsing stops
  // at the first operand or at --, so a later -o is never seen and the output is missing. The
  // debug row checks only part of stderr, because FFmpeg may log more around the expected line.
  return {
      {"-h", STELLWICK_BIN_WITH_FONT, {"-h"}, kUsage, "", false, 1},
      {"-? without a diagnostic", STELLWICK_BIN_WITH_FONT, {"-?"}, kUsage, "", false, 1},
      {"-h after valid options", STELLWICK_BIN_WITH_FONT, {"-i", "a", "-o", "b", "-h"}, kUsage, "", false, 1},
      {"unknown letter", STELLWICK_BIN_WITH_FONT, {"-i", "a", "-z", "-o", "b"}, kUsage,
       std::string(STELLWICK_BIN_WITH_FONT) + ": invalid option -- 'z'\n", false, 1},
      {"-i without its path", STELLWICK_BIN_WITH_FONT, {"-o", "b", "-i"}, kUsage,
       std::string(STELLWICK_BIN_WITH_FONT) + ": option requires an argument -- 'i'\n", false, 1},
      {"no options", STELLWICK_BIN_WITH_FONT, {}, kUsage, "", false, 1},
      {"-o missing", STELLWICK_BIN_WITH_FONT, {"-i", "in.mp4"}, kUsage, "", false, 1},
      {"-i missing", STELLWICK_BIN_WITH_FONT, {"-x", "-o", "out.mp4"}, kUsage, "", false, 1},
      {"file name before the options", STELLWICK_BIN_WITH_FONT, {"name.mp4", "-i", "a", "-o", "b"}, kUsage, "", false, 1},
      {"-- ends the options", STELLWICK_BIN_WITH_FONT, {"-i", "a", "--", "-o", "b"}, kUsage, "", false, 1},
      {"font missing, no options", STELLWICK_BIN_WITHOUT_FONT, {}, kFontMissing, "", false, 1},
      {"font missing, -x", STELLWICK_BIN_WITHOUT_FONT, {"-x"}, kFontMissing, "", false, 1},
      {"font missing, -i and -o", STELLWICK_BIN_WITHOUT_FONT, {"-i", missing_input, "-o", output}, kFontMissing, "",
       false, 1},
      {"font missing, -h still shows usage", STELLWICK_BIN_WITHOUT_FONT, {"-h"}, kUsage, "", false, 1},
      {"input does not open", STELLWICK_BIN_WITH_FONT, {"-i", missing_input, "-o", output},
       "ERROR: Cannot open input file\n", missing_input + ": No such file or directory\n", false, 1},
      {"debug mode forwards FFmpeg's messages", STELLWICK_BIN_WITH_FONT,
       {"-d", "1", "-i", missing_input, "-o", output}, "ERROR: Cannot open input file\n",
       "ffmpeg_avcodec_log: avformat_open_input: No such file or directory\n - flag 16\n", true, 1},
  };
}

class StartUp : public ::testing::TestWithParam<size_t> {};

TEST_P(StartUp, ChecksAndUsage) {
  test::temp_dir dir;
  const std::string missing_input = dir.file("no-such-input.mp4");
  const std::string output = dir.file("out.mp4");
  // The table is rebuilt here so that the two paths name files inside this run's directory.
  const run_case c = start_up_cases(missing_input, output).at(GetParam());
  // argv[0] is the binary's path, which getopt puts in front of its diagnostics, as the expected
  // stderr strings show.
  std::vector<std::string> argv{c.binary};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto r = test::run_process(argv);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  if (c.err_part) {
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  // No row may create the output, not even those that get as far as opening the input.
  EXPECT_FALSE(std::filesystem::exists(output));
}

// The table is built with empty paths only to count and name its rows, so the number of rows must
// not depend on the paths.
INSTANTIATE_TEST_SUITE_P(Cases, StartUp, ::testing::Range<size_t>(0, start_up_cases("", "").size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return test::row_name(start_up_cases("", "")[info.param].name);
                         });

// The trailer must be written and the file closed at the end, or the MP4 has no index
// and does not open.
TEST(CommandLine, ShutdownWritesTheTrailerAndEndsWithZero) {
  test::temp_dir dir;
  const std::string input = dir.file("in.mp4");
  const std::string output = dir.file("out.mp4");
  test::clip_options opts;
  // Ten pictures with MP3 audio are enough to run the whole pipeline through to shutdown.
  opts.frames = 10;
  opts.audio = test::clip_audio::mp3;
  test::make_clip(input, opts);

  const auto r = test::run_process({STELLWICK_BIN_WITH_FONT, "-i", input, "-o", output});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // An MP4 opens only when its index, written with the trailer, is there.
  test::media_probe probe;
  ASSERT_NO_THROW(probe = test::probe_media(output, false));
  EXPECT_NE(probe.format.find("mp4"), std::string::npos) << probe.format;
}

// The option values after parsing one command line in this process.
struct parsed {
  // The defaults must equal the ones reset() sets, so that parsed{} describes a command line with
  // no options.
  std::optional<std::string> input, output, date_format, camera_name, dtime;
  int qscale = 0, font_size = 18, debug = 0, scale_height = 0, read_stdin = 0, no_overlay = 0;
  // The defaulted equality compares every field, and operator<< below prints them all when
  // EXPECT_EQ fails.
  bool operator==(const parsed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const parsed& p) {
  // An unset optional prints as none, while an empty string prints as "", so -o "" can be told
  // apart from a missing -o.
  auto s = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  return os << "i=" << s(p.input) << " o=" << s(p.output) << " f=" << s(p.date_format) << " n=" << s(p.camera_name)
            << " t=" << s(p.dtime) << " q=" << p.qscale << " s=" << p.font_size << " d=" << p.debug
            << " H=" << p.scale_height << " r=" << p.read_stdin << " x=" << p.no_overlay;
}

class ParseOptions : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  // parse_options only writes the globals for the options it sees, so anything left over would
  // leak into the next case.
  static void reset() {
    opt_input.reset();
    opt_output.reset();
    opt_date_format.reset();
    opt_camera_name.reset();
    opt_dtime.reset();
    opt_qscale = 0;
    opt_font_size = 18;
    opt_debug = 0;
    opt_scale_height = 0;
    opt_read_stdin = 0;
    opt_no_overlay = 0;
    optind = 0;  // glibc starts over (and rereads the option string) at 0
  }

  // args is taken by value, so the pointers from data() stay valid through the call. The program
  // name is added as argv[0], and argc counts everything except the closing null.
  static int parse(std::vector<std::string> args) {
    reset();
    args.insert(args.begin(), "stellwick");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data());
  }

  // The braced initialiser fills parsed by member order, so this list must follow the order in
  // which parsed declares its fields.
  static parsed values() {
    return {opt_input,  opt_output,    opt_date_format, opt_camera_name,  opt_dtime,      opt_qscale,
            opt_font_size, opt_debug, opt_scale_height, opt_read_stdin, opt_no_overlay};
  }
};

TEST_F(ParseOptions, ConvertsEachOption) {
  struct parse_case {
    std::vector<std::string> args;
    parsed want;
  };
  // Starts from the defaults and applies a single change, so each row states only what differs.
  auto with = [](auto change) {
    parsed p;
    change(p);
    return p;
  };
  // The expected values trace the conversion. -q and -s keep the low 16 bits of the number and
  // then clamp, -q to 1..31 and -s to 1..36. So "-1" gives 65535 and then 31, "65537" gives 1,
  // "65554" gives 18, and "abc" gives 0 and then 1. -d keeps the low 16 bits without clamping
  // (65536 gives 0), while -H keeps the whole int.
  const parse_case cases[] = {
      {{}, parsed{}},
      {{"-q", "0"}, with([](parsed& p) { p.qscale = 1; })},
      {{"-q", "abc"}, with([](parsed& p) { p.qscale = 1; })},
      {{"-q", "4"}, with([](parsed& p) { p.qscale = 4; })},
      {{"-q31"}, with([](parsed& p) { p.qscale = 31; })},
      {{"-q", "32"}, with([](parsed& p) { p.qscale = 31; })},
      {{"-q", "-1"}, with([](parsed& p) { p.qscale = 31; })},
      {{"-q", "65537"}, with([](parsed& p) { p.qscale = 1; })},
      {{"-s", "0"}, with([](parsed& p) { p.font_size = 1; })},
      {{"-s", "36"}, with([](parsed& p) { p.font_size = 36; })},
      {{"-s", "37"}, with([](parsed& p) { p.font_size = 36; })},
      {{"-s", "65554"}, with([](parsed& p) { p.font_size = 18; })},
      {{"-d", "65536"}, with([](parsed& p) { p.debug = 0; })},
      {{"-d", "-1"}, with([](parsed& p) { p.debug = 65535; })},
      {{"-d", "2"}, with([](parsed& p) { p.debug = 2; })},
      {{"-H", "-100"}, with([](parsed& p) { p.scale_height = -100; })},
      {{"-H", "70000"}, with([](parsed& p) { p.scale_height = 70000; })},
      // Numbers beyond int are held at its limits (INT_MAX's low 16 bits are 65535).
      {{"-q", "99999999999"}, with([](parsed& p) { p.qscale = 31; })},
      {{"-H", "99999999999"}, with([](parsed& p) { p.scale_height = 2147483647; })},
      {{"-H", "-99999999999"}, with([](parsed& p) { p.scale_height = -2147483647 - 1; })},
      {{"-i", "first", "-i", "second"}, with([](parsed& p) { p.input = "second"; })},
      {{"-q", "4", "-q", "9", "-s", "20", "-s", "0"}, with([](parsed& p) {
         p.qscale = 9;
         p.font_size = 1;
       })},
      {{"-iin.mp4", "-o", "", "-f", "%Y 100%", "-n", "cam", "-t", "-x", "-r", "-x"}, with([](parsed& p) {
         p.input = "in.mp4";
         p.output = "";
         p.date_format = "%Y 100%";
         p.camera_name = "cam";
         p.dtime = "-x";  // an option's argument even when it looks like an option
         p.read_stdin = 1;
         p.no_overlay = 1;
       })},
      {{"-i", "a", "file.mp4", "-o", "b", "-x"}, with([](parsed& p) { p.input = "a"; })},
      {{"-r", "--", "-x"}, with([](parsed& p) { p.read_stdin = 1; })},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE("args:" + line);
    // Every row here must parse successfully: out-of-range and non-numeric values are converted,
    // not rejected.
    EXPECT_EQ(parse(c.args), 0);
    EXPECT_EQ(values(), c.want);
  }
}

TEST_F(ParseOptions, UsageRequestsAndErrorsReturnOneAfterTheUsage) {
  // {"-q"} and {"-x", "-H"} end with an option whose argument is missing.
  const std::vector<std::vector<std::string>> cases = {{"-h"}, {"-?"}, {"-z"}, {"-q"}, {"-x", "-H"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(args), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsage);
    // Ends the stderr capture started above; getopt's messages are dropped here because the
    // StartUp rows check them exactly.
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace stellwick
