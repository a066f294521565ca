#include "overlay/text_sources.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace stellwick {
namespace {

std::string take(char* text) {
  std::string s(text);
  free(text);
  return s;
}

b2_header header_with(uint8_t ext_flag, uint32_t timestamp = 0) {
  b2_header h{};
  h.ext_flag = ext_flag;
  h.timestamp = timestamp;
  return h;
}

TEST(OverlayNameFromRecord, BoundedByTheField) {
  b2_header h = header_with(0);
  memset(h.name, 'N', sizeof h.name);  // no terminator
  h.reserved[0] = 'X';
  EXPECT_EQ(take(overlay_name_from_record(&h)), std::string(32, 'N'));
  memset(h.name, 0, sizeof h.name);
  EXPECT_EQ(take(overlay_name_from_record(&h)), "");
  strcpy(h.name, "it's Cam:1");
  EXPECT_EQ(take(overlay_name_from_record(&h)), "it\\'\\''s Cam\\:1");
}

TEST(OverlayTimeFromRecord, DefaultAndGivenFormats) {
  struct tm t {};
  t.tm_year = 2021 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 3;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  const b2_header h = header_with(0, static_cast<uint32_t>(mktime(&t)));

  EXPECT_EQ(take(overlay_time_from_record(&h, nullptr)), "03-03-2021\n14\\:05\\:09");
  EXPECT_EQ(take(overlay_time_from_record(&h, "%Y")), "2021");
  EXPECT_EQ(take(overlay_time_from_record(&h, "%H\\n")), "14\\\n");
  EXPECT_EQ(take(overlay_time_from_record(&h, std::string(260, 'x').c_str())), "");  // does not fit
  EXPECT_EQ(take(overlay_time_from_record(&h, std::string(259, 'x').c_str())), std::string(259, 'x'));

  const b2_header late = header_with(0, 0xFFFFFFFFu);  // unsigned: 2106, not 1969
  EXPECT_EQ(take(overlay_time_from_record(&late, "%Y")), "2106");
}

// Rows are filled into a block of width bytes each; texts longer than width fill the row.
struct lines_fixture {
  line_block rows;
  b2_ext1 ext1{};
  lines_fixture(int8_t width, const std::vector<std::string>& texts) {
    alloc_line_block(&rows, static_cast<int32_t>(texts.size()), width);
    for (size_t k = 0; k < texts.size(); ++k)
      memcpy(rows.rows[k], texts[k].data(), std::min(texts[k].size(), static_cast<size_t>(width)));
    ext1.ext_id = 1;
    ext1.line_width = width;
    ext1.line_count = static_cast<int8_t>(texts.size());
  }
  ~lines_fixture() { free_line_block(&rows); }
  std::string text(uint8_t ext_flag = b2_flag_ext1) {
    const b2_header h = header_with(ext_flag);
    return take(overlay_lines_from_ext1(&h, &ext1, &rows));
  }
};

TEST(OverlayLinesFromExt1, JoinsRowsLikeTheRecordShowsThem) {
  lines_fixture gaps(8, {"", "first", "", "second", ""});
  EXPECT_EQ(gaps.text(), "first\n\nsecond\\\n");  // the final line feed escaped: it is the last character
  EXPECT_EQ(gaps.text(0), "");
  EXPECT_EQ(gaps.text(b2_flag_ext2), "");

  lines_fixture full(5, {"abcde", "fghij"});  // rows without terminator
  EXPECT_EQ(full.text(), "abcde\nfghij");

  full.ext1.line_count = 0;
  EXPECT_EQ(full.text(), "");
  full.ext1.line_count = -3;
  EXPECT_EQ(full.text(), "");
  full.ext1.line_width = 3;  // fewer bytes than the rows hold
  full.ext1.line_count = 2;
  EXPECT_EQ(full.text(), "abc\nfgh");
}

TEST(OverlayLinesFromExt1, ReadsOnlyWhatTheLineBlockHolds) {
  lines_fixture f(4, {"ab", "cd"});
  f.ext1.line_count = 100;  // larger than the block: rows past it must never be read
  f.ext1.line_width = 120;
  EXPECT_EQ(f.text(), "ab\ncd");

  line_block empty;
  b2_header h = header_with(b2_flag_ext1);
  EXPECT_EQ(take(overlay_lines_from_ext1(&h, &f.ext1, &empty)), "");
}

TEST(OverlayLinesFromExt1, LargestEntryIsCutWithinItsArea) {
  std::vector<std::string> rows(127, std::string(127, 'r'));
  lines_fixture f(127, rows);
  const std::string row(127, 'r');
  EXPECT_EQ(f.text(), row + "\n" + row + "\n" + "rrrr");  // the first 260 bytes
}

TEST(OverlayTextCopy, EscapesACopy) {
  const char arg[] = "it's 10:30";
  EXPECT_EQ(take(overlay_text_copy(arg)), "it\\'\\''s 10\\:30");
  EXPECT_STREQ(arg, "it's 10:30");
}

TEST(ReplaceChar, EveryOccurrence) {
  char text[] = "'a''b'";
  replace_char(text, '\'', '`');
  EXPECT_STREQ(text, "`a``b`");
  char none[] = "";
  replace_char(none, 'x', 'y');
  EXPECT_STREQ(none, "");
}

// Standard input is read once per process, so every case runs in a child of its own
// with a pipe on descriptor 0; the child writes its findings back through a pipe.
std::string in_child(const std::string& input, bool close_stdin_first,
                     const std::function<std::string(int rest_fd)>& body) {
  int result[2];
  if (pipe(result) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    int in[2];
    if (pipe(in) != 0) _exit(2);
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) _exit(2);
    close(in[1]);
    dup2(in[0], STDIN_FILENO);
    const int rest_fd = in[0];  // a second handle on the same pipe, to see what was left
    if (close_stdin_first) close(STDIN_FILENO);
    const std::string out = body(rest_fd);
    if (write(result[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(2);
    _exit(0);
  }
  close(result[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(result[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(result[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

std::string rest_of(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(OverlayTextFromStdin, ReadsOnceAtMost1280BytesThenCloses) {
  const std::string out = in_child(std::string(2000, 'x'), false, [](int rest_fd) {
    std::string s = take(overlay_text_from_stdin()) + "|";
    s += fcntl(STDIN_FILENO, F_GETFD) == -1 ? "closed|" : "open|";
    s += std::to_string(rest_of(rest_fd).size()) + "|";
    // A new standard input is never read: the source has had its turn.
    int again[2];
    if (pipe(again) != 0 || write(again[1], "abc", 3) != 3) return std::string("pipe failed");
    close(again[1]);
    dup2(again[0], STDIN_FILENO);
    s += take(overlay_text_from_stdin()) + "|" + rest_of(again[0]);
    return s;
  });
  EXPECT_EQ(out, std::string(260, 'x') + "|closed|720||abc");
}

TEST(OverlayTextFromStdin, TextEndsAtZeroByteAndApostrophesBecomeGraveAccents) {
  const struct {
    std::string input;
    bool closed;
    std::string text;
  } cases[] = {
      {"it's: 'x'\n", false, "it`s\\: `x`\\\n"},
      {std::string("ab\0cd", 5), false, "ab"},
      {"", false, ""},
      {"unread", true, ""},  // standard input closed at start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(in_child(c.input, c.closed, [](int) { return take(overlay_text_from_stdin()); }), c.text);
  }
}

// A standard input that stays open (a terminal, a pipe whose writer goes on) gives what it
// has; a byte on the stop descriptor then ends the wait for more, and the input is closed.
TEST(OverlayTextFromStdin, StopEndsTheWaitKeepingWhatCame) {
  const std::string out = in_child("", false, [](int) {
    int open_in[2], stop[2];
    if (pipe(open_in) != 0 || pipe(stop) != 0) return std::string("pipe failed");
    if (write(open_in[1], "Gate 2", 6) != 6 || write(stop[1], "!", 1) != 1) return std::string("write failed");
    dup2(open_in[0], STDIN_FILENO);
    std::string s = take(overlay_text_from_stdin(stop[0])) + "|";
    s += fcntl(STDIN_FILENO, F_GETFD) == -1 ? "closed" : "open";
    return s;
  });
  EXPECT_EQ(out, "Gate 2|closed");
}

}  // namespace
}  // namespace stellwick
