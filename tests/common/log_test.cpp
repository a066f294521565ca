/*
 * Tests the logging and failure helpers. log_msg cuts each line and can add the errno text, and
 * its output is also copied to a log file. The FFmpeg log hook and print_av_error forward only in
 * debug mode. The allocation wrappers and the failure printers end or report a run. Output is
 * checked through gtest's stderr and stdout capture; calls that end the process run as death
 * tests. The FfmpegHook fixture installs the hook for each test and restores FFmpeg's callback and
 * opt_debug afterwards, so later tests see the default state.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "common/ffmpeg.h"
#include "common/options.h"
#include "tests/support/run_process.h"

namespace stellwick {
namespace {

void log_with_errno(int err, const std::string& msg, int with_errno) {
  // errno is set right before the call because log_msg reads it as it is on entry, as
  // TakesErrnoAsItWasOnEntry shows.
  errno = err;
  log_msg(4, with_errno, "%s", msg.c_str());
}

// One row: the message length, whether the errno text is asked for, and the output expected.
struct cut_case {
  size_t length;
  int with_errno;
  std::string tail;  // what follows the message's kept characters
  size_t kept;       // how many message characters stay
};

TEST(LogMsg, CutsTheWholeLineAt1023Characters) {
  const std::string eacces = strerror(EACCES);
  // The whole line, including ": " and the system text, is cut at 1023 characters before the
  // newline. With a 1020-character message, 3 characters are left: ": " and the first character of
  // the system text. At 1022 only ":" fits, and from 1023 on no suffix appears at all.
  const cut_case cases[] = {
      {10, 1, ": " + eacces, 10},
      {1020, 1, ": " + eacces.substr(0, 1), 1020},  // the system text takes what room is left
      {1021, 1, ": ", 1021},
      {1022, 1, ":", 1022},
      {1023, 1, "", 1023},
      {1500, 1, "", 1023},
      {1023, 0, "", 1023},
      {4000, 0, "", 1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " with_errno " << c.with_errno);
    std::string msg;
    // Letters cycle a to z, so a cut at the wrong place shows up in the comparison.
    for (size_t i = 0; i < c.length; ++i) msg += static_cast<char>('a' + i % 26);
    testing::internal::CaptureStderr();
    log_with_errno(EACCES, msg, c.with_errno);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), msg.substr(0, c.kept) + c.tail + "\n");
  }
}

TEST(LogMsg, ErrnoZeroAppendsTheRuntimeTextForZero) {
  testing::internal::CaptureStderr();
  // errno 0 still gets the suffix, with whatever strerror(0) returns.
  log_with_errno(0, "reading", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("reading: ") + strerror(0) + "\n");
}

TEST(LogMsg, TakesErrnoAsItWasOnEntry) {
  testing::internal::CaptureStderr();
  errno = ENOENT;
  log_msg(4, 1, "%s %d", "open", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("open 3: ") + strerror(ENOENT) + "\n");
}

TEST(LogMsg, PercentSignsInArgumentsStayAsTheyAre) {
  testing::internal::CaptureStderr();
  // The arguments go in through %s, so their percent signs are printed as they are, not read as
  // conversions.
  log_msg(4, 0, "%s|%s", "50% %d %s %n", "%%");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "50% %d %s %n|%%\n");
}

TEST(LogFile, CopiesEveryLevelButMinusOne) {
  test::temp_dir dir;
  const std::string path = dir.file("log.txt");
  { std::ofstream(path) << "old content that w+ empties\n"; }
  log_file_open(path.c_str());
  testing::internal::CaptureStderr();
  log_msg(1, 0, "level %d", 1);
  log_msg(-1, 0, "dump line");
  log_msg(0, 0, "level %d", 0);
  errno = ENOENT;
  log_msg(6, 1, "level %d", 6);
  // Levels -1 and -5 reach stderr but not the file. The 2000-character line is cut to 1023 in
  // both.
  log_msg(-5, 0, "negative");
  log_msg(4, 0, "%s", std::string(2000, 'x').c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  log_file_close();
  log_msg(4, 0, "after close");  // no file: must not crash or reach the old file

  const std::string copied = "level 1\nlevel 0\nlevel 6: " + std::string(strerror(ENOENT)) + "\n" +
                             std::string(1023, 'x') + "\n";
  EXPECT_EQ(test::read_file(path), copied);
  EXPECT_EQ(err, "level 1\ndump line\nlevel 0\nlevel 6: " + std::string(strerror(ENOENT)) + "\nnegative\n" +
                     std::string(1023, 'x') + "\n");
}

TEST(LogFile, OpenFailureIsReportedAndLoggingGoesOn) {
  test::temp_dir dir;
  const std::string first = dir.file("first.txt");
  log_file_open(first.c_str());
  const std::string bad = dir.file("no/such/dir/log.txt");
  testing::internal::CaptureStderr();
  // The failed open is reported on stderr in the form checked below, and later messages still
  // reach stderr.
  log_file_open(bad.c_str());  // closes the first file, then fails
  log_msg(4, 0, "still logging");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open log file: '" + bad + "'\nstill logging\n");
  log_file_close();
  // The first file stays empty because nothing was logged while it was open.
  EXPECT_EQ(test::read_file(first), "");
}

// Installs the tool's hook for one test and restores FFmpeg's own afterwards.
class FfmpegHook : public testing::Test {
 protected:
  void SetUp() override { av_log_set_callback(ffmpeg_log_callback); }
  void TearDown() override {
    // Without this reset the hook and debug mode would carry over into tests that run later.
    av_log_set_callback(av_log_default_callback);
    opt_debug = 0;
  }
};

TEST_F(FfmpegHook, DropsEverythingOutsideDebugMode) {
  opt_debug = 0;
  testing::internal::CaptureStderr();
  // Outside debug mode even error-level FFmpeg messages are dropped, and print_av_error prints
  // nothing.
  av_log(nullptr, AV_LOG_ERROR, "an error %d\n", 1);
  av_log(nullptr, AV_LOG_WARNING, "a warning\n");
  print_av_error("avio_open2", AVERROR(ENOENT));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FfmpegHook, ForwardsEveryLevelInDebugModeInTheTwoLineForm) {
  opt_debug = 1;
  testing::internal::CaptureStderr();
  av_log(nullptr, AV_LOG_WARNING, "warned %d\n", 7);
  av_log(nullptr, AV_LOG_WARNING, "no line feed");
  av_log(nullptr, AV_LOG_TRACE, "trace 100%%\n");  // the FFmpeg log level filters nothing here
  // Each message is prefixed "ffmpeg_avcodec_log: " and followed by " - flag " and its level
  // (AV_LOG_WARNING is 24, AV_LOG_TRACE is 56). The message's own line feed stays in, so the flag
  // lands on a second line; without one it stays on the same line. av_log turns "%%" into a single
  // %.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ffmpeg_avcodec_log: warned 7\n - flag 24\n"
            "ffmpeg_avcodec_log: no line feed - flag 24\n"
            "ffmpeg_avcodec_log: trace 100%\n - flag 56\n");
}

TEST_F(FfmpegHook, PrintAvErrorFallsBackToTheRuntimeText) {
  opt_debug = 1;
  char described[128];
  // For a code with no FFmpeg text, print_av_error falls back to strerror of the negated code, so
  // -9999 gives strerror(9999).
  ASSERT_LT(av_strerror(-9999, described, sizeof described), 0);  // FFmpeg has no text for it
  testing::internal::CaptureStderr();
  print_av_error("avio_open2", -9999);
  print_av_error("avformat_open_input", AVERROR(ENOENT));
  print_av_error("avcodec_open2 output", AVERROR_EOF);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ffmpeg_avcodec_log: avio_open2: " + std::string(strerror(9999)) + "\n - flag 16\n" +
                "ffmpeg_avcodec_log: avformat_open_input: " + strerror(ENOENT) + "\n - flag 16\n" +
                "ffmpeg_avcodec_log: avcodec_open2 output: End of file\n - flag 16\n");
}

TEST(AllocOrDie, BlocksHoldTheirSizeAndGrowingKeepsTheContents) {
  // Size 0 must still return a non-null block. The pattern i * 7 wraps modulo 256 and is checked
  // after growing.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(alloc_or_die(size));
    ASSERT_NE(block, nullptr);
    for (uint64_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(i * 7);
    auto* grown = static_cast<unsigned char*>(realloc_or_die(block, size + 4096));
    ASSERT_NE(grown, nullptr);
    uint64_t kept = 0;
    for (uint64_t i = 0; i < size; ++i) kept += grown[i] == static_cast<unsigned char>(i * 7);
    EXPECT_EQ(kept, size);
    memset(grown + size, 0xab, 4096);  // the whole new size is ours
    free(grown);
  }
  // Given a null block, realloc_or_die behaves as a fresh allocation.
  auto* fresh = static_cast<unsigned char*>(realloc_or_die(nullptr, 16));  // null: a new block
  ASSERT_NE(fresh, nullptr);
  memset(fresh, 0, 16);
  free(fresh);
}

TEST(PrintFailure, WritesItsLineOnStandardOutputAndReturnsOne) {
  struct row {
    const char* name;
    int (*call)();
    const char* out;
  };
  // print_failure returns 1 whether or not it is given a line. print_failure_code puts the code
  // into the line, and its second argument does not appear on standard output.
  const row rows[] = {
      {"line", [] { return print_failure("ERROR: Cannot find decoder\n"); }, "ERROR: Cannot find decoder\n"},
      {"no line", [] { return print_failure(nullptr); }, ""},
      {"line with the code",
       [] { return print_failure_code("ERROR: Cannot open encoder codec %d\n", "avcodec_open2 output", -22); },
       "ERROR: Cannot open encoder codec -22\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::internal::CaptureStdout();
    const int status = r.call();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
    EXPECT_EQ(status, 1);
  }
}

TEST(EndRunDeathTest, WritesTheLineAndEndsWithStatusOne) {
  // The threadsafe style runs the child as a fresh run of the test binary, so no state from this
  // process leaks into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only standard error is matched: the line goes there through a shared descriptor.
  EXPECT_EXIT(
      {
        fflush(stdout);  // the test runner's own banner stays on standard output
        dup2(2, 1);
        end_run("ERROR: Cannot scale output frame\n");
      },
      testing::ExitedWithCode(1), "^ERROR: Cannot scale output frame\n$");
}

TEST(AllocOrDieDeathTest, EndsTheProcessWithTheSizeAndSystemText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string text = strerror(ENOMEM);
  // A request for 2^62 bytes fails. The message gives the byte count in decimal, then the text for
  // ENOMEM. The pattern allows earlier lines on standard error.
  EXPECT_EXIT(alloc_or_die(uint64_t{1} << 62), testing::ExitedWithCode(1),
              "(^|\n)Could not allocate 4611686018427387904 bytes of memory!: " + text + "\n$");
}

}  // namespace
}  // namespace stellwick
