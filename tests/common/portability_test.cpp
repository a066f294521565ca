/*
 * Tests the portable replacements: strtok_r, a nanosleep built on a millisecond tick counter and
 * sleep, localtime_r, paths_name_one_file and read_unless_stopped. nanosleep is driven by
 * fake_clock through a sleep_clock pair, so each case scripts its two tick readings and records
 * the sleep asked for; one test runs it on the real clock. The path and pipe tests build real
 * temporary files, links and pipes, and use a second thread to deliver a stop byte or a signal
 * while a read waits.
 */
#include "common/portability.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace stellwick {
namespace {

// One call: the delimiter set passed and the token expected. nullopt means the call must return
// nullptr.
struct token_step {
  const char* delim;
  std::optional<std::string> token;  // none: null result
};

struct strtok_case {
  const char* text;
  std::vector<token_step> steps;
};

TEST(StrtokR, SplitsLikeTheTable) {
  // Runs of delimiters are skipped, and the delimiter set may change from call to call. An empty
  // set returns the rest of the text whole. In "x:y,z", ":," gives "x" and then "y", and "," then
  // gives "z".
  const strtok_case cases[] = {
      {"G-0:00~G-0:00", {{"-", "G"}, {"~", "0:00"}, {"-", "G"}, {"-", "0:00"}, {"-", std::nullopt}}},
      {"---", {{"-", std::nullopt}, {"-", std::nullopt}}},
      {"", {{"-", std::nullopt}, {"-", std::nullopt}}},
      {"a--b", {{"-", "a"}, {"-", "b"}, {"-", std::nullopt}, {"-", std::nullopt}}},
      {"--a-", {{"-", "a"}, {"-", std::nullopt}, {"-", std::nullopt}}},
      {" a b ", {{"", " a b "}, {"", std::nullopt}}},
      {"x:y,z", {{":,", "x"}, {":,", "y"}, {",", "z"}, {",", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
    char stale[] = "stale";
    // A first call that read the cursor instead of the new text would return "stale", which no row
    // expects.
    char* cursor = stale;  // left over from an earlier sequence: must never show up
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "call " << i);
      char* got = stellwick::strtok_r(i == 0 ? buf.data() : nullptr, c.steps[i].delim, &cursor);
      if (c.steps[i].token) {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), *c.steps[i].token);
        // Tokens point into the caller's buffer, not into copies.
        EXPECT_GE(got, buf.data());
        EXPECT_LT(got, buf.data() + buf.size());
      } else {
        EXPECT_EQ(got, nullptr);
      }
    }
  }
}

TEST(StrtokR, CursorPointsBehindTheTokenAndStaysPutAtTheEnd) {
  char* cursor = nullptr;
  // A null text with a null cursor returns nullptr instead of reading through it.
  EXPECT_EQ(stellwick::strtok_r(nullptr, "-", &cursor), nullptr);  // continued without a start

  char text[] = "G-0:00~G-0:00";
  ASSERT_STREQ(stellwick::strtok_r(text, "-", &cursor), "G");
  // The cursor sits just past the overwritten delimiter.
  EXPECT_EQ(cursor, text + 2);
  EXPECT_EQ(text[1], '\0');  // the delimiter was overwritten

  char tail[] = "ab--";
  ASSERT_STREQ(stellwick::strtok_r(tail, "-", &cursor), "ab");
  char* const after_token = cursor;
  EXPECT_EQ(after_token, tail + 3);
  // Only delimiters remain after "ab", so the call returns nullptr and leaves the cursor where it
  // was.
  EXPECT_EQ(stellwick::strtok_r(nullptr, "-", &cursor), nullptr);
  EXPECT_EQ(cursor, after_token);

  char last[] = "ab";
  ASSERT_STREQ(stellwick::strtok_r(last, "-", &cursor), "ab");
  EXPECT_EQ(cursor, last + 2);  // the terminating zero
}

// A scripted clock: the tick readings come from a queue, the sleep is recorded.
struct fake_clock {
  // Static members let the plain function pointers in kFake reach the script. tick pops from the
  // front, so each case must queue exactly as many readings as nanosleep takes.
  static inline std::deque<uint32_t> ticks;
  static inline std::vector<uint32_t> sleeps;
  static uint32_t tick() {
    uint32_t t = ticks.front();
    ticks.pop_front();
    return t;
  }
  static void sleep(uint32_t ms) { sleeps.push_back(ms); }
};
constexpr sleep_clock kFake{fake_clock::tick, fake_clock::sleep};

// One nanosleep case: the request, the two tick readings, the milliseconds slept, the return value
// and the remainder expected.
struct sleep_case {
  const char* name;
  int64_t sec;
  long nsec;
  uint32_t tick_before, tick_after;
  uint32_t requested_ms;
  int result;
  int64_t rem_sec;
  long rem_nsec;
};

TEST(Nanosleep, MeasuresWithTheTickCounter) {
  // The request is slept in whole milliseconds, with nanoseconds below one millisecond dropped. If
  // fewer ticks pass than were asked for, the call returns -1 with EINTR and writes the rest to
  // rem. Woken early: 100 ms asked, ticks 500 to 540, so 60 ms, or 60000000 ns, remain. Ticks are
  // subtracted as unsigned 32-bit values: 0xFFFFFFFF to 39 is 40 ticks. The request itself wraps
  // too: 4294968000 ms less 2^32 is 704 ms.
  const sleep_case cases[] = {
      {"under a millisecond", 0, 999999, 1000, 1000, 0, 0, 0, 0},
      {"one and a half seconds", 1, 500000000, 0, 1500, 1500, 0, 0, 0},
      {"slept longer", 0, 10000000, 0, 30, 10, 0, 0, 0},
      {"woken early", 0, 100000000, 500, 540, 100, -1, 0, 60000000},
      {"coarse ticks", 0, 20000000, 7, 23, 20, -1, 0, 4000000},
      {"rest over a second", 2, 0, 0, 500, 2000, -1, 1, 500000000},
      {"counter wraps, all slept", 0, 100000000, 0xFFFFFFF0u, 0x54, 100, 0, 0, 0},
      {"counter wraps, woken early", 0, 100000000, 0xFFFFFFFFu, 39, 100, -1, 0, 60000000},
      {"request wraps at 32 bits", 4294968, 0, 0, 704, 704, 0, 0, 0},
      {"part of a millisecond dropped", 0, 1999999, 0, 0, 1, -1, 0, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_clock::ticks = {c.tick_before, c.tick_after};
    fake_clock::sleeps.clear();
    struct timespec req{};
    req.tv_sec = c.sec;
    req.tv_nsec = c.nsec;
    struct timespec rem{};
    // rem is preset to 77 so that any write to it on success shows.
    rem.tv_sec = 77;
    rem.tv_nsec = 77;
    errno = 0;
    EXPECT_EQ(stellwick::nanosleep(&req, &rem, kFake), c.result);
    ASSERT_EQ(fake_clock::sleeps.size(), 1u);
    EXPECT_EQ(fake_clock::sleeps[0], c.requested_ms);
    EXPECT_TRUE(fake_clock::ticks.empty());
    if (c.result == 0) {
      EXPECT_EQ(errno, 0);
      EXPECT_EQ(rem.tv_sec, 77);  // left alone
      EXPECT_EQ(rem.tv_nsec, 77);
    } else {
      EXPECT_EQ(errno, EINTR);
      EXPECT_EQ(rem.tv_sec, c.rem_sec);
      EXPECT_EQ(rem.tv_nsec, c.rem_nsec);
    }
  }
}

TEST(Nanosleep, RefusesNegativeAndHugeCountsWithoutSleeping) {
  // These requests fail with EINVAL before any sleep, and rem is left untouched.
  const struct timespec cases[] = {{-1, 0}, {0, -1000000}, {2147484, 0}, {4294967, 295000000}};
  for (const auto& req : cases) {
    SCOPED_TRACE(testing::Message() << req.tv_sec << " s " << req.tv_nsec << " ns");
    fake_clock::ticks = {0, 0};
    fake_clock::sleeps.clear();
    struct timespec rem{77, 77};
    errno = 0;
    EXPECT_EQ(stellwick::nanosleep(&req, &rem, kFake), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fake_clock::sleeps.empty());
    EXPECT_EQ(rem.tv_sec, 77);
  }
}

TEST(Nanosleep, NullRemainderIsNotWritten) {
  fake_clock::ticks = {0, 40};
  fake_clock::sleeps.clear();
  struct timespec req{0, 100000000};
  errno = 0;
  // Woken early with a null rem, the call still returns -1 with EINTR and writes nothing.
  EXPECT_EQ(stellwick::nanosleep(&req, nullptr, kFake), -1);
  EXPECT_EQ(errno, EINTR);
}

TEST(Nanosleep, RepeatingWithTheRestSleepsTheWholeIntervalOnTheRealClock) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct timespec req{0, 30000000}, rem{};
  int calls = 0;
  while (stellwick::nanosleep(&req, &rem) != 0 && ++calls < 1000) req = rem;
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double elapsed_ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  // 29 ms rather than 30 leaves room for the rounding to whole milliseconds.
  EXPECT_GE(elapsed_ms, 29.0);
  EXPECT_LT(elapsed_ms, 2000.0);
}

TEST(LocaltimeR, RefusedTimeGivesNullAndZeros) {
  for (int64_t t : {INT64_MAX, INT64_MIN}) {
    struct tm out;
    // out is filled with 0x55 first, so fields the call sets to zero can be told apart from fields
    // it leaves alone.
    memset(&out, 0x55, sizeof out);
    EXPECT_EQ(stellwick::localtime_r(&t, &out), nullptr);
    for (int field : {out.tm_sec, out.tm_min, out.tm_hour, out.tm_mday, out.tm_mon, out.tm_year, out.tm_wday,
                      out.tm_yday, out.tm_isdst})
      EXPECT_EQ(field, 0);
  }
}

TEST(LocaltimeR, ConvertedCopyIsTheCallersOwn) {
  const int64_t t = 1700000000;  // 2023-11-14
  struct tm out{};
  ASSERT_EQ(stellwick::localtime_r(&t, &out), &out);
  const time_t tt = t;
  struct tm expected{};
  // The system's own localtime_r gives the fields expected.
  ASSERT_NE(::localtime_r(&tt, &expected), nullptr);
  const struct tm saved = out;
  EXPECT_EQ(out.tm_year, expected.tm_year);
  EXPECT_EQ(out.tm_yday, expected.tm_yday);
  EXPECT_EQ(out.tm_hour, expected.tm_hour);
  EXPECT_EQ(out.tm_min, expected.tm_min);
  EXPECT_EQ(out.tm_sec, 20);  // zones differ by whole minutes

  const int64_t other = 0;
  struct tm second{};
  ASSERT_NE(stellwick::localtime_r(&other, &second), nullptr);
  const time_t other_tt = 12345;
  (void)localtime(&other_tt);  // the runtime's shared buffer changes too
  EXPECT_EQ(memcmp(&out, &saved, sizeof out), 0);
  EXPECT_NE(second.tm_year, out.tm_year);
}

TEST(PathsNameOneFile, EveryPathToTheSameFileAndNoOther) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/stellwick-paths-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string d = tmpl;
  { std::ofstream(d + "/a") << "same bytes"; }
  { std::ofstream(d + "/copy") << "same bytes"; }
  ASSERT_EQ(symlink((d + "/a").c_str(), (d + "/link").c_str()), 0);
  // A relative link resolves against the link's own directory, so it names d/a.
  ASSERT_EQ(symlink("a", (d + "/relative").c_str()), 0);
  ASSERT_EQ(link((d + "/a").c_str(), (d + "/hard").c_str()), 0);
  // The target is never created, so this link dangles.
  ASSERT_EQ(symlink((d + "/later").c_str(), (d + "/dangling").c_str()), 0);
  const struct {
    std::string a, b;
    bool one;
  } cases[] = {
      {d + "/a", d + "/a", true},         {d + "/a", d + "/./a", true},      {d + "/a", d + "//a", true},
      {d + "/link", d + "/a", true},      {d + "/a", d + "/relative", true}, {d + "/hard", d + "/a", true},
      {d + "/a", d + "/copy", false},     {d + "/a", d + "/missing", false}, {d + "/missing", d + "/missing", false},
      {d + "/a", d + "/dangling", false}, {d + "/a", d, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(paths_name_one_file(c.a.c_str(), c.b.c_str()), c.one);
  }
  fs::remove_all(d);
}

// Owns one pipe and closes whichever ends are still open. put reports whether the whole text was
// written.
struct pipe_pair {
  int fd[2] = {-1, -1};
  pipe_pair() { EXPECT_EQ(pipe(fd), 0); }
  ~pipe_pair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  bool put(const char* text) { return write(fd[1], text, strlen(text)) == static_cast<ssize_t>(strlen(text)); }
};

// Data already there is read before a stop; once the writer, still open, has nothing
// more, the stop ends the wait instead of the read blocking for good.
TEST(ReadUnlessStopped, DataComesFirstThenTheStopEndsTheWait) {
  pipe_pair in, stop;
  ASSERT_TRUE(in.put("Gate"));
  ASSERT_TRUE(stop.put("!"));
  char buf[16] = {};
  // Data already in the pipe is returned even though a stop byte is waiting too.
  EXPECT_EQ(read_unless_stopped(in.fd[0], buf, sizeof buf, stop.fd[0]), 4);
  EXPECT_STREQ(buf, "Gate");
  errno = 0;
  // The pipe is now empty with its writer still open, so the stop ends the wait with -1 and
  // ECANCELED.
  EXPECT_EQ(read_unless_stopped(in.fd[0], buf, sizeof buf, stop.fd[0]), -1);
  EXPECT_EQ(errno, ECANCELED);

  // A stop that comes while the read waits.
  pipe_pair in2, stop2;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(stop2.put("!"));
  });
  errno = 0;
  EXPECT_EQ(read_unless_stopped(in2.fd[0], buf, sizeof buf, stop2.fd[0]), -1);
  EXPECT_EQ(errno, ECANCELED);
  later.join();

  // Without a stop descriptor: a plain read, here of a pipe whose writer is gone.
  close(in2.fd[1]);
  in2.fd[1] = -1;
  // With stop descriptor -1 this is a plain read; the writer is closed, so the read returns 0 at
  // end of file.
  EXPECT_EQ(read_unless_stopped(in2.fd[0], buf, sizeof buf, -1), 0);
}

// Atomic because the signal handler writes it.
std::atomic<int> signals_seen{0};

// A signal that interrupts the wait does not end it: the read goes on to the data.
TEST(ReadUnlessStopped, SignalDuringTheWaitDoesNotEndIt) {
  struct sigaction sa = {}, old = {};
  // sa_flags is zero, so no SA_RESTART: the signal interrupts the wait, and read_unless_stopped
  // has to go back to waiting on its own.
  sa.sa_handler = [](int) { ++signals_seen; };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  pipe_pair in, stop;
  const pthread_t reader = pthread_self();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The signal goes to the reading thread itself, while it waits.
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(in.put("late"));
  });
  char buf[16] = {};
  EXPECT_EQ(read_unless_stopped(in.fd[0], buf, sizeof buf, stop.fd[0]), 4);
  EXPECT_STREQ(buf, "late");
  later.join();
  EXPECT_EQ(signals_seen, 1);
  // Puts back the earlier handler so other tests do not inherit this one.
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace stellwick
