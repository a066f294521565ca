/*
 * Tests reading a record back out of a packet. b2_parse_header copies the header at a given
 * offset, and b2_get_ext1, b2_get_ext2 and b2_get_ext4 walk the entries behind it to hand out the
 * n-th entry of one kind, with its text rows in a line_block. b2_strip removes the record from the
 * packet. Entries are written by hand so sizes and ids can be hostile, and test::exact_packet
 * makes any read past the data fail under AddressSanitizer. check_walk holds the checks all getter
 * cases share, and the round-trip tests write records with the b2_append_* functions and read them
 * back.
 */
#include "metadata/record_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "metadata/record_locate.h"
#include "tests/metadata/record_packets.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;

// Builds a header with rec_flag 0, the given ext_flag and name and timestamp 258, copies its
// b2_header_len bytes and frees the buffer b2_build_header allocated.
bytes header(uint8_t ext_flag, const char* name = "CAM1") {
  uint8_t* rec = nullptr;
  b2_build_header(&rec, 0, ext_flag, 0, name, 258);
  bytes out(rec, rec + b2_header_len);
  free(rec);
  return out;
}

// Text bytes of a running pattern, so every row differs.
bytes text(int n, uint8_t seed) {
  bytes t;
  // The cast wraps, so texts longer than 256 bytes repeat.
  for (int i = 0; i < n; ++i) t.push_back(static_cast<uint8_t>(seed + i));
  return t;
}

// Entries written by hand, so that sizes and ids may be anything.
bytes e1(int8_t width, int8_t count, uint8_t id = 1, int text_len = -1) {
  // Twelve fixed bytes with id, width and count at offsets 0, 2 and 3. Then come width * count
  // text bytes, or text_len bytes when given; a non-positive width or count gives no text. The
  // walk steps over this entry by 12 + width * count, taken from the signed values.
  bytes e = {id, 9, static_cast<uint8_t>(width), static_cast<uint8_t>(count), 0xFE, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0};
  bytes t = text(text_len >= 0 ? text_len : width > 0 && count > 0 ? width * count : 0, 0x40);
  e.insert(e.end(), t.begin(), t.end());
  return e;
}
bytes e2(uint8_t version) {
  // b2_ext2_len zero bytes with kind 2 and the version in the first two; this getter hands out no
  // rows.
  bytes e(b2_ext2_len, 0);
  const uint8_t head[] = {2, version, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 'S', 'T', 'A', 'T'};
  std::copy(std::begin(head), std::end(head), e.begin());
  return e;
}
bytes e4(uint8_t version, int8_t width, int8_t count) {
  // b2_ext4_len fixed bytes with kind 4, version, width and count at offsets 0, 1, 3 and 4, then
  // width * count text bytes; e4(2, 8, 1) spans 48 + 8 = 56 bytes.
  bytes e(b2_ext4_len, 0);
  const uint8_t head[] = {4, version, 3, static_cast<uint8_t>(width), static_cast<uint8_t>(count), 0, 0, 0, 5, 0, 0, 0,
                          6, 0, 0, 0, 'b', 'l', 'k'};
  std::copy(std::begin(head), std::end(head), e.begin());
  bytes t = text(width > 0 && count > 0 ? width * count : 0, 0x60);
  e.insert(e.end(), t.begin(), t.end());
  return e;
}
// Ten bytes opening with the id 0x40, the shape b2_append_hash writes; getters stop at it and
// b2_strip leaves it in place.
const bytes hash_block = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// rec_off zero bytes, the header, the entries, then cut or zero-filled to size.
bytes packet_bytes(uint8_t ext_flag, const std::vector<bytes>& entries, size_t size = 200, size_t rec_off = 0) {
  bytes p(rec_off, 0);
  bytes h = header(ext_flag);
  p.insert(p.end(), h.begin(), h.end());
  for (const bytes& e : entries) p.insert(p.end(), e.begin(), e.end());
  // A size smaller than the content cuts the last entry short.
  p.resize(size, 0);
  return p;
}

// Bytes of the packet from pos, zeros outside it.
bytes packet_at(const bytes& p, int64_t pos, int64_t n) {
  bytes out;
  for (int64_t i = pos; i < pos + n; ++i) out.push_back(i >= 0 && i < static_cast<int64_t>(p.size()) ? p[i] : 0);
  return out;
}

TEST(RecordHeaderParse, Version2CopiesTheFirst48Bytes) {
  bytes p = packet_bytes(0x03, {e1(16, 2)});
  test::exact_packet pkt(p);
  int32_t len = -1;
  b2_header* h = b2_parse_header(pkt.get(), &len, 1, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(len, 48);
  EXPECT_EQ(bytes(reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + 48), packet_at(p, 0, 48));
  free(h);
}

TEST(RecordHeaderParse, HeaderNearThePacketEndIsCompletedWithZeros) {
  bytes p(200, 0);
  bytes h = header(0x01);
  std::copy(h.begin(), h.begin() + 10, p.begin() + 190);  // start at size - 10
  test::exact_packet pkt(p);
  int32_t len = 0;
  // Only 10 of the 48 header bytes lie inside the packet, yet the copy still has 48 bytes and len
  // is 48, with the missing 38 reading as zeros.
  b2_header* copy = b2_parse_header(pkt.get(), &len, 0, 190);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(len, 48);
  EXPECT_EQ(bytes(reinterpret_cast<uint8_t*>(copy), reinterpret_cast<uint8_t*>(copy) + 48), packet_at(p, 190, 48));
  free(copy);
}

TEST(RecordHeaderParse, Version1NameStartsAtItsFirstNonZeroByte) {
  const std::string tail = "\xE1\xE2\xE3\xE4";  // copy offsets 44..47: reserved, then the first entry
  struct Case {
    std::string field;  // the 32-byte name field in the packet
    std::string want;   // the field in the copy
  } cases[] = {
      {"CAMERA" + std::string(26, '\0'), "CAMERA" + std::string(26, '\0')},
      {std::string(2, '\0') + "CAM" + std::string(27, '\0'), "CAM" + std::string(27, '\0') + "\xE1\xE2"},
      {std::string(4, '\0') + "CAM" + std::string(25, '\0'), "CAM" + std::string(25, '\0') + tail},
      // Past four bytes the field runs beyond the copy: zeros fill its end.
      {std::string(6, '\0') + "CAM" + std::string(23, '\0'), "CAM" + std::string(23, '\0') + tail + std::string(2, '\0')},
      {std::string(31, '\0') + "Z", "Z" + tail + std::string(27, '\0')},
      {std::string(32, '\0'), std::string(32, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.field));
    bytes p = header(0x01);
    p[4] = 1;
    std::copy(c.field.begin(), c.field.end(), p.begin() + 12);
    std::copy(tail.begin(), tail.end(), p.begin() + 44);
    p.resize(200, 0);
    test::exact_packet pkt(p);
    int32_t len = 0;
    b2_header* h = b2_parse_header(pkt.get(), &len, 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(len, 46);
    EXPECT_EQ(std::string(h->name, 32), c.want);
    EXPECT_EQ(packet_at(p, 0, 12), bytes(reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + 12));
    // The first 12 bytes and the reserved bytes keep their packet values, whatever the shift of
    // the name.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h->reserved), 4), tail);
    free(h);
  }
}

// A version byte such as 0, 3 or 'L' is refused as unsupported, and a packet without a start or
// under 100 bytes as not found. Both verbosity levels return null and set len to 0; only verbose 1
// writes the message to stderr.
TEST(RecordHeaderParse, RejectsMissingRecordsAndOtherVersions) {
  struct Case {
    const char* what;
    bytes packet;
    const char* message;
  } cases[] = {
      {"version 0", [] { bytes p = packet_bytes(0, {}); p[4] = 0; return p; }(), "B2 Frame Unsupported Version"},
      {"version 3", [] { bytes p = packet_bytes(0, {}); p[4] = 3; return p; }(), "B2 Frame Unsupported Version"},
      {"encoder name", [] { bytes p = packet_bytes(0, {}); p[4] = 'L'; return p; }(), "B2 Frame Unsupported Version"},
      {"no record", bytes(200, 0x11), "B2 Frame Not Found"},
      {"too short", packet_bytes(0, {}, 99), "B2 Frame Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::exact_packet pkt(c.packet);
    for (int verbose : {0, 1}) {
      int32_t len = -1;
      testing::internal::CaptureStderr();
      b2_header* h = b2_parse_header(pkt.get(), &len, verbose, 0);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(len, 0);
      if (verbose) {
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
      } else {
        EXPECT_EQ(err, "");
      }
      free(h);
    }
  }
}

// The walk, through whichever getter a case names. The packet has no padding, so any
// read past its data is caught by AddressSanitizer.
struct WalkCase {
  const char* what;
  bytes packet;
  int32_t first;  // offset of the first entry
  // 1, 2 or 4: which getter runs.
  int kind;
  // 1-based rank among entries of that kind; the kind-2 getter takes none.
  int32_t n;
  int64_t want_pos;  // -1: nothing handed out
  // Expected row count and width; both stay 0 when no rows are handed out.
  int32_t rows = 0, width = 0;
};

void check_walk(const WalkCase& c) {
  SCOPED_TRACE(c.what);
  test::exact_packet pkt(c.packet);
  int32_t hdr_len = 0;
  // Parses the header at b2_find's offset, so the rec_off bytes in front of the record are
  // skipped.
  b2_header* h = b2_parse_header(pkt.get(), &hdr_len, 0, b2_find(pkt.get()));
  ASSERT_NE(h, nullptr);
  int32_t len = -1;
  line_block lines;
  void* copy = nullptr;
  int32_t fixed = 0;
  // fixed is the getter's fixed part length, which len must equal on success.
  if (c.kind == 1) copy = b2_get_ext1(pkt.get(), h, c.first, c.n, &len, &lines), fixed = b2_ext1_len;
  if (c.kind == 2) copy = b2_get_ext2(pkt.get(), h, c.first, &len), fixed = b2_ext2_len;
  if (c.kind == 4) copy = b2_get_ext4(pkt.get(), h, c.first, c.n, &len, &lines), fixed = b2_ext4_len;
  if (c.want_pos < 0) {
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(lines.block, nullptr);  // nothing handed out
  } else {
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(len, fixed);
    // The fixed part exactly as the packet has it, also when its sizes were refused.
    EXPECT_EQ(bytes(static_cast<uint8_t*>(copy), static_cast<uint8_t*>(copy) + fixed), packet_at(c.packet, c.want_pos, fixed));
    EXPECT_EQ(lines.row_count, c.rows);
    EXPECT_EQ(lines.row_width, c.width);
    // Row k is expected at want_pos + fixed + k * width, with zeros for bytes past the packet's
    // end.
    for (int32_t k = 0; k < lines.row_count; ++k)
      EXPECT_EQ(bytes(lines.rows[k], lines.rows[k] + lines.row_width),
                packet_at(c.packet, c.want_pos + fixed + int64_t{k} * c.width, c.width))
          << "row " << k;
  }
  free_line_block(&lines);
  free(copy);
  free(h);
}

TEST(RecordEntryWalk, FindsTheWantedEntry) {
  // Eleven 13-byte entries back to back; the tenth sits at 48 + 9 * 13 = 165.
  bytes eleven;
  for (int i = 0; i < 11; ++i) {
    bytes e = e1(1, 1);
    eleven.insert(eleven.end(), e.begin(), e.end());
  }
  // Columns: name, packet, first entry offset, kind, n, expected entry offset, rows, width. The
  // ext_flag bits 0x01, 0x02 and 0x04 announce kinds 1, 2 and 4, and 0x40 the hash block. A walk
  // stops at an unannounced kind, an unknown kind or the hash block. Kind-2 entries of version 2
  // and kind-4 entries other than version 1 are passed but not counted. At most ten entries are
  // examined.
  const WalkCase cases[] = {
      {"kind 1 at the first entry", packet_bytes(0x01, {e1(16, 2)}), 48, 1, 1, 48, 2, 16},
      {"no second kind 1", packet_bytes(0x01, {e1(16, 2)}), 48, 1, 2, -1},
      {"n of 0", packet_bytes(0x01, {e1(16, 2)}), 48, 1, 0, -1},
      {"kind bit missing in ext_flag", packet_bytes(0x02, {e1(16, 2)}), 48, 1, 1, -1},
      {"unannounced kind 2 ends the walk", packet_bytes(0x01, {e2(1), e1(16, 2)}), 48, 1, 1, -1},
      {"announced kind 2 is passed", packet_bytes(0x03, {e2(1), e1(16, 2)}), 48, 1, 1, 92, 2, 16},
      {"ext_id 3 counts as kind 1", packet_bytes(0x03, {e1(4, 1, 3)}), 48, 1, 1, 48, 1, 4},
      {"ext_id 3 is no kind 2", packet_bytes(0x03, {e1(4, 1, 3)}), 48, 2, 1, -1},
      {"unknown kind ends the walk", packet_bytes(0x09, {e1(0, 0, 8), e1(16, 2)}), 48, 1, 1, -1},
      {"hash block ends the kind 1 walk", packet_bytes(0x43, {hash_block}), 48, 1, 1, -1},
      {"hash block ends the kind 2 walk", packet_bytes(0x43, {hash_block}), 48, 2, 1, -1},
      {"kind 2 of version 2 is passed", packet_bytes(0x02, {e2(2), e2(1)}), 48, 2, 1, 92},
      {"kind 2 of version 0 is taken", packet_bytes(0x02, {e2(0)}), 48, 2, 1, 48},
      {"kind 4 of version 2 is passed", packet_bytes(0x04, {e4(2, 8, 1), e4(1, 8, 3)}), 48, 4, 1, 104, 3, 8},
      {"kind 4 counts version 1 only", packet_bytes(0x04, {e4(1, 0, 0), e4(2, 0, 0), e4(1, 2, 2)}), 48, 4, 2, 144, 2, 2},
      {"tenth of eleven", packet_bytes(0x01, {eleven}), 48, 1, 10, 48 + 9 * 13, 1, 1},
      {"eleventh is beyond the bound", packet_bytes(0x01, {eleven}), 48, 1, 11, -1},
      {"version 1 header, entry at 46", [] { bytes p = packet_bytes(0x01, {e1(2, 2)}); p[4] = 1; p.erase(p.begin() + 46, p.begin() + 48); return p; }(), 46, 1, 1, 46, 2, 2},
  };
  for (const WalkCase& c : cases) check_walk(c);
}

TEST(RecordEntryWalk, HostileSizesStayInsideThePacket) {
  // A refused entry is still handed out, with 0 rows of width 0, when it is the one asked for.
  const WalkCase cases[] = {
      // A step of 0 examines the same entry again, up to the bound.
      {"zero step, first", packet_bytes(0x01, {e1(-1, 12)}), 48, 1, 1, 48, 0, 0},
      {"zero step, tenth", packet_bytes(0x01, {e1(-1, 12)}), 48, 1, 10, 48, 0, 0},
      {"zero step, eleventh", packet_bytes(0x01, {e1(-1, 12)}), 48, 1, 11, -1},
      // 12 - 25 steps back onto the entry before: 48, 61, 48, 61, ...
      {"step back, third", packet_bytes(0x01, {e1(1, 1), e1(-1, 25)}), 48, 1, 3, 48, 1, 1},
      {"step back, tenth", packet_bytes(0x01, {e1(1, 1), e1(-1, 25)}), 48, 1, 10, 61, 0, 0},
      {"step back, eleventh", packet_bytes(0x01, {e1(1, 1), e1(-1, 25)}), 48, 1, 11, -1},
      // 12 - 16256 lands far before the packet: zeros there end the walk.
      {"step before the packet", packet_bytes(0x01, {e1(-128, 127)}), 48, 1, 1, 48, 0, 0},
      {"nothing before the packet", packet_bytes(0x01, {e1(-128, 127)}), 48, 1, 2, -1},
      {"negative count in kind 4", packet_bytes(0x04, {e4(1, 5, -3)}), 48, 4, 1, 48, 0, 0},
      // Two negative sizes multiply to a positive step; the rows are still refused.
      {"both negative", packet_bytes(0x01, {e1(-2, -3, 1, 6), e1(2, 2)}), 48, 1, 1, 48, 0, 0},
      {"behind both negative", packet_bytes(0x01, {e1(-2, -3, 1, 6), e1(2, 2)}), 48, 1, 2, 66, 2, 2},
      // 127 x 127 bytes of text cannot lie in a 200-byte packet: no rows, no big allocation.
      {"oversized text", packet_bytes(0x01, {e1(127, 127, 1, 20)}), 48, 1, 1, 48, 0, 0},
      {"oversized kind 4", packet_bytes(0x04, {e4(1, 127, 127)}, 300), 48, 4, 1, 48, 0, 0},
      // An entry cut by the packet's end: the rest of its fixed part and its rows read as zeros.
      {"entry cut by the end", packet_bytes(0x01, {e1(16, 2)}, 120, 67), 115, 1, 1, 115, 2, 16},
      {"rows cut by the end", packet_bytes(0x01, {e1(16, 2)}, 200, 128), 176, 1, 1, 176, 2, 16},
      {"walk off the end", packet_bytes(0x01, {e1(16, 2)}, 120, 67), 115, 1, 2, -1},
  };
  // In "rows cut by the end" the header sits at 128 and the entry at 176, so the rows begin at 188
  // of 200: row 0 holds 12 packet bytes and 4 zeros, row 1 only zeros.
  for (const WalkCase& c : cases) check_walk(c);
}

// Writes a header with rec_flag 0x11 and ext_flag 0x07, then a kind-1, a kind-2, a kind-4 and a
// second kind-1 entry. Each b2_append_* call takes rec by address and returns the new length.
// Every field is then read back.
TEST(RecordRoundTrip, BuiltRecordsReadBack) {
  uint8_t* rec = nullptr;
  int32_t len = b2_build_header(&rec, 0x11, 0x07, 0, "CAM1", 258);
  line_block rows1, rows4, rows1b;
  alloc_line_block(&rows1, 2, 16);
  memcpy(rows1.rows[0], "first row", 9);
  memcpy(rows1.rows[1], "second row 16 ch", 16);
  len = b2_append_ext1(&rec, len, 16, 2, -1, 20, &rows1);
  len = b2_append_ext2(&rec, len, 10, -20, "G 1 2");
  alloc_line_block(&rows4, 3, 8);
  memcpy(rows4.rows[2], "third", 5);
  len = b2_append_ext4(&rec, len, 3, 8, 3, 5, 6, "block", &rows4);
  alloc_line_block(&rows1b, 1, 4);
  memcpy(rows1b.rows[0], "abcd", 4);
  len = b2_append_ext1(&rec, len, 4, 1, 7, 8, &rows1b);
  // Header 48, kind 1 12 + 2 * 16 = 44, kind 2 44, kind 4 48 + 3 * 8 = 72, kind 1 12 + 1 * 4 = 16.
  ASSERT_EQ(len, 48 + 44 + 44 + 72 + 16);
  bytes p(rec, rec + len);
  free(rec);
  // Padding to 300 keeps the packet above the 100 bytes the parse requires.
  p.resize(300, 0);
  packet_ptr pkt = test::padded_packet(p);

  int32_t hdr_len = 0, ext_len = 0;
  b2_header* h = b2_parse_header(pkt.get(), &hdr_len, 0, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hdr_len, 48);
  EXPECT_EQ(h->rec_flag, 0x11);
  EXPECT_EQ(h->ext_flag, 0x07);
  EXPECT_EQ(h->timestamp, 258u);
  EXPECT_STREQ(h->name, "CAM1");

  line_block lines;
  b2_ext1* x1 = b2_get_ext1(pkt.get(), h, hdr_len, 1, &ext_len, &lines);
  ASSERT_NE(x1, nullptr);
  EXPECT_EQ(ext_len, 12);
  EXPECT_EQ(x1->line_width, 16);
  EXPECT_EQ(x1->line_count, 2);
  EXPECT_EQ(x1->x_loc, -1);
  EXPECT_EQ(x1->y_loc, 20);
  ASSERT_EQ(lines.row_count, 2);
  // The 7 bytes of the first row left unwritten come back as zeros.
  EXPECT_EQ(std::string(lines.rows[0], 16), std::string("first row") + std::string(7, '\0'));
  EXPECT_EQ(std::string(lines.rows[1], 16), "second row 16 ch");
  free_line_block(&lines);
  free(x1);

  // n counts kind-1 entries only; the kind-2 and kind-4 entries in between are passed because
  // ext_flag 0x07 announces them.
  x1 = b2_get_ext1(pkt.get(), h, hdr_len, 2, &ext_len, &lines);
  ASSERT_NE(x1, nullptr);
  EXPECT_EQ(x1->x_loc, 7);
  ASSERT_EQ(lines.row_count, 1);
  EXPECT_EQ(std::string(lines.rows[0], 4), "abcd");
  free_line_block(&lines);
  free(x1);
  EXPECT_EQ(b2_get_ext1(pkt.get(), h, hdr_len, 3, &ext_len, &lines), nullptr);

  // The kind-2 getter takes no n and returns the first kind-2 entry.
  b2_ext2* x2 = b2_get_ext2(pkt.get(), h, hdr_len, &ext_len);
  ASSERT_NE(x2, nullptr);
  EXPECT_EQ(ext_len, 44);
  EXPECT_EQ(x2->version, 1);
  EXPECT_EQ(x2->x_loc, 10);
  EXPECT_EQ(x2->y_loc, -20);
  EXPECT_STREQ(x2->timestr, "G 1 2");
  free(x2);

  b2_ext4* x4 = b2_get_ext4(pkt.get(), h, hdr_len, 1, &ext_len, &lines);
  ASSERT_NE(x4, nullptr);
  EXPECT_EQ(ext_len, 48);
  EXPECT_EQ(x4->pos_id, 3);
  EXPECT_EQ(x4->x_loc, 5);
  EXPECT_EQ(x4->y_loc, 6);
  EXPECT_STREQ(x4->name, "block");
  ASSERT_EQ(lines.row_count, 3);
  ASSERT_EQ(lines.row_width, 8);
  EXPECT_EQ(std::string(lines.rows[2], 8), std::string("third") + std::string(3, '\0'));
  free_line_block(&lines);
  free(x4);
  EXPECT_EQ(b2_get_ext4(pkt.get(), h, hdr_len, 2, &ext_len, &lines), nullptr);
  free(h);

  free_line_block(&rows1);
  free_line_block(&rows4);
  free_line_block(&rows1b);
}

TEST(RecordRoundTrip, Version1HeaderReadsBackAndStrips) {
  // The record has 12 + 34 + 20 + 132 = 198 bytes, where the entry is 12 + 4 * 2 = 20.
  bytes built = packet_bytes(0x01, {e1(4, 2)}, 48 + 20);
  // Version 1: the name behind two NUL bytes, and two reserved bytes instead of four.
  bytes p(built.begin(), built.begin() + 12);
  p[4] = 1;
  bytes name = {0, 0, 'C', 'A', 'M', '1'};
  name.resize(32 + 2, 0);
  p.insert(p.end(), name.begin(), name.end());
  p.insert(p.end(), built.begin() + 48, built.end());
  const bytes rest = text(132, 0x80);
  p.insert(p.end(), rest.begin(), rest.end());
  packet_ptr pkt = test::padded_packet(p);

  int32_t hdr_len = 0, ext_len = 0;
  b2_header* h = b2_parse_header(pkt.get(), &hdr_len, 0, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hdr_len, 46);
  // The two leading NULs are skipped, so the name reads CAM1 followed by zeros.
  EXPECT_EQ(std::string(h->name, 32), "CAM1" + std::string(28, '\0'));
  line_block lines;
  b2_ext1* x1 = b2_get_ext1(pkt.get(), h, hdr_len, 1, &ext_len, &lines);
  ASSERT_NE(x1, nullptr);
  EXPECT_EQ(x1->line_count, 2);
  EXPECT_EQ(bytes(lines.block, lines.block + 8), packet_at(p, 46 + 12, 8));
  free_line_block(&lines);
  free(x1);
  free(h);

  // Strip removes the 46-byte header and its one counted entry and leaves exactly the trailing
  // text.
  b2_strip(pkt.get());
  EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), rest);
}

// The removed range runs from the record start over the header and the counted entries: 48 + 12 +
// 2 * 16 = 92 for one kind-1 entry. It stops at the packet's end, so with the record at 60 of 120
// only 60 bytes go.
TEST(RecordStrip, RemovesTheRecordAlone) {
  bytes with_pos = packet_bytes(0x01, {e1(16, 2)}, 200, 20);
  bytes v3 = packet_bytes(0x01, {e1(16, 2)});
  v3[4] = 3;
  struct Case {
    const char* what;
    bytes packet;
    size_t keep_front;  // bytes before the removed range
    size_t removed;
  } cases[] = {
      {"record and entry at the start", packet_bytes(0x01, {e1(16, 2)}), 0, 92},
      {"record behind other data", with_pos, 20, 92},
      {"count beyond the end", packet_bytes(0x01, {e1(16, 2)}, 120, 60), 60, 60},
      {"no record", bytes(200, 0x11), 0, 0},
      {"unsupported version", v3, 0, 0},
      // Kind 2 after the first, kind 4 of version 2 and the hash block are not counted.
      {"uncounted entries stay", packet_bytes(0x47, {e2(1), e2(1), e4(2, 1, 1), hash_block}), 0, 92},
      // An entry counts at least its fixed part: the start code always goes.
      {"negative sizes", packet_bytes(0x01, {e1(16, -1)}), 0, 60},
  };
  // Alone in its buffer, and sharing it with a second reference that must keep its bytes.
  for (bool shared : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (shared ? ", shared buffer" : ""));
      packet_ptr pkt = test::padded_packet(c.packet);
      packet_ptr other(av_packet_alloc());
      if (shared) {
        ASSERT_EQ(av_packet_ref(other.get(), pkt.get()), 0);
      }
      b2_strip(pkt.get());
      bytes want(c.packet.begin(), c.packet.begin() + c.keep_front);
      want.insert(want.end(), c.packet.begin() + c.keep_front + c.removed, c.packet.end());
      ASSERT_EQ(static_cast<size_t>(pkt->size), want.size());
      EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), want);
      // The AV_INPUT_BUFFER_PADDING_SIZE bytes behind the shortened data must be zero, as in a
      // packet from av_new_packet.
      EXPECT_EQ(bytes(pkt->data + pkt->size, pkt->data + pkt->size + AV_INPUT_BUFFER_PADDING_SIZE),
                bytes(AV_INPUT_BUFFER_PADDING_SIZE, 0));
      if (shared) {
        EXPECT_EQ(bytes(other->data, other->data + other->size), c.packet);
      }
    }
  }
}

}  // namespace
}  // namespace stellwick
