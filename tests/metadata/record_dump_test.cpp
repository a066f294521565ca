/*
 * Tests b2_dump, which finds a record in a packet and prints its fields to stderr, one per line.
 * Those lines sit between "==> B2 Frame Start" and "==> B2 Frame End", or are replaced by two
 * lines giving why the packet cannot be parsed. dump_lines captures stderr and splits it, so each
 * test compares whole line lists. full_record builds a valid record with the header and entry
 * writers, while other tests lay bytes by hand to reach forms the writers never make. The last
 * tests cover b2_asctime's fixed text layout and hex_dump's output.
 */
#include "metadata/record_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metadata/record_format.h"
#include "common/log.h"
#include "common/portability.h"
#include "tests/metadata/record_packets.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;
using lines_t = std::vector<std::string>;

lines_t dump_lines(const AVPacket* pkt) {
  // gtest's stderr capture collects b2_dump's output. getline then drops each trailing newline, so
  // the expected lines carry none.
  testing::internal::CaptureStderr();
  b2_dump(pkt);
  std::istringstream in(testing::internal::GetCapturedStderr());
  lines_t out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The C library's own rendering of the local time, for comparison.
std::string local_time_text(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buf[64];
  ::localtime_r(&t, &tm);
  // strftime with this layout gives the reference text in the machine's own time zone; %e pads a
  // one-digit day with a space. Expected timestamps then match b2_dump wherever the test runs.
  strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

line_block rows(int8_t width, std::initializer_list<const char*> texts) {
  line_block lb;
  alloc_line_block(&lb, static_cast<int32_t>(texts.size()), width);
  int k = 0;
  // strnlen caps the copy at width bytes. A text exactly width long fills its row with no NUL, and
  // shorter texts leave the block's zeros after them.
  for (const char* t : texts) memcpy(lb.rows[k++], t, strnlen(t, static_cast<size_t>(width)));
  return lb;
}

// The array holds 32 letters plus the literal's NUL. Only the 32 letters fill the record's name
// field, so that field carries no terminator.
const char name32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // fills the field, no NUL

// A version-2 record with every kind, the kinds out of order: kind 4, kind 1 (two rows,
// the first filling its row), kind 2, kind 1 without rows, a second kind 2.
bytes full_record(uint32_t timestamp) {
  uint8_t* rec = nullptr;
  // Each writer takes &rec and the current length and returns the new length, which must be passed
  // to the next call. rec_flag 0x80 appears later as ffffff80, widened with its sign.
  int32_t len = b2_build_header(&rec, 0x80, 0x07, 0, "CAM1", timestamp);
  line_block four = rows(4, {"abcd"});
  len = b2_append_ext4(&rec, len, 3, 4, 1, 5, 6, name32, &four);
  line_block one = rows(8, {"line one", "two"});
  len = b2_append_ext1(&rec, len, 8, 2, -1, 20, &one);
  len = b2_append_ext2(&rec, len, 10, -20, "STATUS");
  // A block with no rows still yields a kind 1 entry: its fields print, followed by no row lines.
  line_block none = rows(0, {});
  len = b2_append_ext1(&rec, len, 0, 0, 7, 8, &none);
  len = b2_append_ext2(&rec, len, 1, 2, "SECOND");
  free_line_block(&four);
  free_line_block(&one);
  free_line_block(&none);
  bytes out(rec, rec + len);
  free(rec);
  return out;
}

TEST(RecordDump, EveryKindGroupedInOrder) {
  const uint32_t ts = 1700000000;
  bytes p = full_record(ts);
  p.resize(p.size() + 40, 0);
  auto pkt = test::padded_packet(p);

  // mkstemp creates a unique empty file. Its descriptor is closed at once, since only
  // log_file_open writes to the file afterwards.
  char log_path[] = "/tmp/stellwick_dump_log_XXXXXX";
  int fd = mkstemp(log_path);
  ASSERT_GE(fd, 0);
  close(fd);
  log_file_open(log_path);
  const lines_t got = dump_lines(pkt.get());
  log_file_close();

  // Entries print grouped by kind (both kind 1, then both kind 2, then kind 4) and keep their
  // record order within each kind.
  const lines_t want = {
      "==> B2 Frame Start",
      "version    [02]",
      "rec_flag   [ffffff80]",
      "ext_flag   [07]",
      "timestamp  [" + local_time_text(ts) + "]",
      "name       [CAM1]",
      "ext_id     [01]",
      "pos_id     [00]",
      "line_width [8]",
      "line_count [2]",
      "x_loc      [-1]",
      "y_loc      [20]",
      "line-01 [line one]",
      "line-02 [two]",
      "ext_id     [01]",
      "pos_id     [00]",
      "line_width [0]",
      "line_count [0]",
      "x_loc      [7]",
      "y_loc      [8]",
      "ext_id     [02]",
      "version    [1]",
      "x_loc      [10]",
      "y_loc      [-20]",
      "timestr    [STATUS]",
      "ext_id     [04]",
      "version    [01]",
      "pos_id     [03]",
      "line_width [4]",
      "line_count [1]",
      "x_loc      [5]",
      "y_loc      [6]",
      std::string("name       [") + name32 + "]",
      "line-01 [abcd]",
      "==> B2 Frame End",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), p);  // the packet is not changed

  std::ifstream log(log_path);
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged, "");  // dump lines stay off the log file
  unlink(log_path);
}

TEST(RecordDump, HeaderOnlyGivesSevenLines) {
  uint8_t* rec = nullptr;
  // The timestamp 0xFFFFFFFF is 4294967295 seconds, about 136 years after 1970. A 2106 date
  // therefore shows the field was read as unsigned.
  b2_build_header(&rec, 0, 0x47, 0, name32, 0xFFFFFFFF);
  bytes p(rec, rec + b2_header_len);
  free(rec);
  p.insert(p.end(), {0x40, 0x01, 1, 2, 3, 4, 5, 6, 7, 8});  // a hash block ends the walks
  p.resize(120, 0);
  auto pkt = test::padded_packet(p);
  const lines_t got = dump_lines(pkt.get());
  // Seven lines: the start line, five header fields (version, rec_flag, ext_flag, timestamp, name)
  // and the end line.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[3], "ext_flag   [47]");
  EXPECT_EQ(got[4], "timestamp  [" + local_time_text(0xFFFFFFFFll) + "]");
  EXPECT_NE(got[4].find(" 2106]"), std::string::npos) << got[4];
  EXPECT_EQ(got[5], std::string("name       [") + name32 + "]");
  EXPECT_EQ(got[6], "==> B2 Frame End");
}

// Hand-written entries: sign-widened and signed bytes, and sizes the writers never make.
TEST(RecordDump, ValueFormsOfOddBytes) {
  bytes p(160, 0);
  // The header is start code, version 2, rec_flag 7f, printed without sign widening because its
  // top bit is clear, and ext_flag 05.
  const uint8_t head[] = {0, 0, 1, 0xB2, 2, 0x7F, 0x05, 0};
  memcpy(p.data(), head, sizeof head);
  memcpy(&p[12], "CAM", 3);
  // Kind 1: pos_id F0, line_width C8 (-56), one row: a step back that ends the walk.
  const uint8_t e1[] = {0x01, 0xF0, 0xC8, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
  memcpy(&p[48], e1, sizeof e1);
  // ext_flag also announces kind 4, but every walk ends at the version byte it steps back to.
  auto pkt = test::padded_packet(p);
  const lines_t got = dump_lines(pkt.get());
  const lines_t want = {
      "==> B2 Frame Start", "version    [02]",     "rec_flag   [7f]",       "ext_flag   [05]",
      "timestamp  [" + local_time_text(0) + "]",   "name       [CAM]",      "ext_id     [01]",
      "pos_id     [fffffff0]", "line_width [-56]", "line_count [1]",        "x_loc      [-2]",
      "y_loc      [-2147483648]",                  "==> B2 Frame End",
  };
  EXPECT_EQ(got, want);
}

TEST(RecordDump, Version1NameMovedAndEntriesFrom46) {
  bytes p(46, 0);
  // In version 1 the name starts at 14 rather than 12, and the first entry at 46 rather than the
  // version-2 header length. Its row "xyz" follows the 12-byte entry head at 58.
  const uint8_t head[] = {0, 0, 1, 0xB2, 1, 0, 0x01, 0};
  memcpy(p.data(), head, sizeof head);
  memcpy(&p[14], "CAM9", 4);  // two NUL bytes before the name
  const uint8_t e1[] = {0x01, 0x02, 0x03, 0x01, 1, 0, 0, 0, 2, 0, 0, 0, 'x', 'y', 'z'};
  p.insert(p.end(), e1, e1 + sizeof e1);
  p.resize(100, 0);
  auto pkt = test::padded_packet(p);
  const lines_t got = dump_lines(pkt.get());
  // Fourteen lines: start, five header fields, six entry fields, one row line, end.
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got[1], "version    [01]");
  EXPECT_EQ(got[5], "name       [CAM9]");
  EXPECT_EQ(got[6], "ext_id     [01]");
  EXPECT_EQ(got[7], "pos_id     [02]");
  EXPECT_EQ(got[12], "line-01 [xyz]");
}

// A record at the last place the search looks, in a packet without padding: nothing
// past the data is read, and what the record lacks reads as zeros.
TEST(RecordDump, RecordCutByThePacketEnd) {
  bytes p(200, 0x20);
  const uint8_t head[] = {0, 0, 1, 0xB2, 2, 0x41};
  // Only six record bytes fit before the 200-byte end. The timestamp and name it lacks read as
  // zeros, giving time 0 and an empty name.
  memcpy(&p[194], head, sizeof head);
  test::exact_packet pkt(p);
  const lines_t got = dump_lines(pkt.get());
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2], "rec_flag   [41]");
  EXPECT_EQ(got[4], "timestamp  [" + local_time_text(0) + "]");
  EXPECT_EQ(got[5], "name       []");
}

TEST(RecordDump, PacketsWithoutAUsableRecordGiveTwoLines) {
  struct Case {
    bytes data;
    const char* reason;
  };
  // v3 carries an unsupported version and letters has text where the version byte belongs. small
  // has a record start at offset 0 and is still reported as not found, one byte short of the
  // 100-byte packets the length-unit search needs.
  bytes v3(200, 0), letters(200, 0), small(99, 0);
  memcpy(v3.data(), "\x00\x00\x01\xB2\x03", 5);
  memcpy(letters.data() + 30, "\x00\x00\x01\xB2Lavc59", 10);
  memcpy(small.data(), "\x00\x00\x01\xB2\x02", 5);
  const Case cases[] = {
      {bytes(200, 0), "B2 Frame Not Found"},
      {small, "B2 Frame Not Found"},
      {v3, "B2 Frame Unsupported Version"},
      {letters, "B2 Frame Unsupported Version"},
  };
  for (const Case& c : cases) {
    test::exact_packet pkt(c.data);
    EXPECT_EQ(dump_lines(pkt.get()), (lines_t{c.reason, "Cannot parse B2 Frame"}));
  }
}

TEST(RecordDump, AsctimeLayout) {
  struct Case {
    struct tm tm;
    const char* text;
  };
  auto tm_of = [](int wday, int mon, int mday, int h, int m, int s, int year) {
    struct tm t {};
    t.tm_wday = wday, t.tm_mon = mon, t.tm_mday = mday, t.tm_hour = h, t.tm_min = m, t.tm_sec = s;
    // tm_year counts years since 1900, so each case passes the calendar year and the helper
    // subtracts.
    t.tm_year = year - 1900;
    return t;
  };
  const Case cases[] = {
      {tm_of(4, 0, 1, 0, 4, 18, 1970), "Thu Jan  1 00:04:18 1970"},
      {tm_of(6, 11, 31, 23, 59, 59, 9999), "Sat Dec 31 23:59:59 9999"},
      {tm_of(0, 0, 0, 0, 0, 0, 1900), "Sun Jan  0 00:00:00 1900"},  // a zeroed struct
      {tm_of(7, 12, 5, 1, 2, 3, 2000), "??? ???  5 01:02:03 2000"},
      {tm_of(-1, -1, INT_MIN, INT_MIN, INT_MAX, -5, INT_MAX),
       "??? ??" "?-2147483648 -2147483648:2147483647:-05 2147483647"},  // split: no trigraph
  };
  for (const Case& c : cases) EXPECT_STREQ(b2_asctime(&c.tm), c.text);

  // A time the C library cannot convert leaves the zeroed struct behind.
  struct tm failed;
  const int64_t huge = INT64_MAX;
  EXPECT_EQ(stellwick::localtime_r(&huge, &failed), nullptr);
  // A zeroed struct has weekday 0, month 0, day 0 and tm_year 0, which prints as Sun Jan  0 of
  // 1900.
  EXPECT_STREQ(b2_asctime(&failed), "Sun Jan  0 00:00:00 1900");
}

TEST(RecordDump, HexDump) {
  const uint8_t b[] = {0x00, 0x0A, 0xFF};
  testing::internal::CaptureStdout();
  hex_dump(b, 3);
  hex_dump(b, 0);
  // Each byte prints as two upper-case hex digits and each call ends with a newline, so zero bytes
  // give a bare newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "000AFF\n\n");
}

}  // namespace
}  // namespace stellwick
