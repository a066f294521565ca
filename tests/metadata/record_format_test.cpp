/*
 * Tests the record writers. b2_build_header writes the fixed 48-byte header, and each
 * b2_append_ext call adds one entry and returns the record's new length, taking its rows from a
 * line block. Multi-byte fields are compared byte for byte in little-endian order. The test also
 * checks the ext_flag helper, the plain start-code check on packets, line-block allocation and
 * release, and that impossible sizes end the process with exit code 1 and an allocation message.
 */
#include "metadata/record_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/metadata/record_packets.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;

bytes take(const uint8_t* p, int32_t from, int32_t to) { return bytes(p + from, p + to); }

// A line block of count rows of width bytes, filled with a running pattern from seed.
line_block patterned_lines(int32_t count, int32_t width, uint8_t seed) {
  line_block lines;
  alloc_line_block(&lines, count, width);
  // The char pattern wraps modulo 256. Each byte differs from its neighbours, so a row copied to
  // the wrong place shows up.
  for (int32_t i = 0; i < count * width; ++i) lines.block[i] = static_cast<char>(seed + i);
  return lines;
}

TEST(RecordHeaderBuilder, WritesTheCam1HeaderByteForByte) {
  uint8_t* rec = nullptr;
  ASSERT_EQ(b2_build_header(&rec, 0, 0x03, 0, "CAM1", 258), 48);
  // 258 is 0x0102, stored little-endian as 02 01 00 00 at bytes 8 to 11. The name CAM1 (43 41 4D
  // 31) follows at 12.
  bytes want = {0x00, 0x00, 0x01, 0xB2, 0x02, 0x00, 0x03, 0x00, 0x02, 0x01, 0x00, 0x00, 0x43, 0x41, 0x4D, 0x31};
  want.resize(48, 0);
  EXPECT_EQ(take(rec, 0, 48), want);
  free(rec);
}

TEST(RecordHeaderBuilder, FieldsAndNameWidth) {
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  struct Case {
    const char* name;
    std::string field;  // the expected 32-byte name field
  } cases[] = {
      {forty.c_str(), forty.substr(0, 32)},           // cut to the field, no NUL
      {"", std::string(32, '\0')},                    // all zero
      {"cam", "cam" + std::string(29, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* rec = nullptr;
    // 0xFFFFFFFE checks that all 32 timestamp bits survive. Bytes 44 to 47 after the 32-byte name
    // field stay zero.
    ASSERT_EQ(b2_build_header(&rec, 0x80, 0x47, 0x5A, c.name, 0xFFFFFFFEu), 48);
    const b2_header* h = reinterpret_cast<const b2_header*>(rec);
    EXPECT_EQ(take(rec, 0, 8), (bytes{0x00, 0x00, 0x01, 0xB2, 0x02, 0x80, 0x47, 0x5A}));
    EXPECT_EQ(h->timestamp, 0xFFFFFFFEu);
    EXPECT_EQ(std::string(h->name, 32), c.field);
    EXPECT_EQ(take(rec, 44, 48), bytes(4, 0));
    free(rec);
  }
}

TEST(RecordEntryBuilders, AppendEntriesAtTheirLengths) {
  uint8_t* rec = nullptr;
  int32_t len = b2_build_header(&rec, 0, 0x07, 0, "CAM1", 258);
  line_block rows1 = patterned_lines(2, 16, 0x30);
  // 92 = 48 header bytes + a 12-byte entry head + 2 rows of 16. Here -1 is stored as FF FF FF FF
  // and 20 as 14 00 00 00.
  ASSERT_EQ(len = b2_append_ext1(&rec, len, 16, 2, -1, 20, &rows1), 92);
  EXPECT_EQ(take(rec, 48, 60), (bytes{0x01, 0x00, 0x10, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x00, 0x00, 0x00}));
  EXPECT_EQ(take(rec, 60, 92), bytes(rows1.block, rows1.block + 32));

  // A kind 2 entry is a fixed 44 bytes (136 - 92). In it, 300 = 0x012C is stored as 2C 01 00 00,
  // -2 as FE FF FF FF, and the text follows from byte 12, padded with zeros.
  ASSERT_EQ(len = b2_append_ext2(&rec, len, 300, -2, "GOOD 12"), 136);
  bytes ext2 = {0x02, 0x01, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 'G', 'O', 'O', 'D', ' ', '1', '2'};
  ext2.resize(44, 0);
  EXPECT_EQ(take(rec, 92, 136), ext2);

  line_block rows4 = patterned_lines(3, 8, 0x61);
  // A kind 4 entry is a 48-byte head with the name from byte 16, plus 3 rows of 8 bytes: 72 bytes
  // in all.
  ASSERT_EQ(len = b2_append_ext4(&rec, len, 7, 8, 3, 5, 6, "blk", &rows4), 136 + 72);
  bytes ext4 = {0x04, 0x01, 0x07, 0x08, 0x03, 0x00, 0x00, 0x00, 5, 0, 0, 0, 6, 0, 0, 0, 'b', 'l', 'k'};
  ext4.resize(48, 0);
  ext4.insert(ext4.end(), rows4.block, rows4.block + 24);
  EXPECT_EQ(take(rec, 136, 208), ext4);

  line_block none;
  alloc_line_block(&none, 0, 16);
  ASSERT_EQ(b2_append_ext1(&rec, len, 16, 0, 0, 0, &none), 208 + 12);
  EXPECT_EQ(take(rec, 208, 220), (bytes{0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));

  free_line_block(&rows1);
  free_line_block(&rows4);
  free_line_block(&none);
  free(rec);
}

TEST(RecordEntryBuilders, RowsTheLineBlockLacksAreWrittenAsZeros) {
  uint8_t* rec = nullptr;
  int32_t len = b2_build_header(&rec, 0, 0x01, 0, "c", 0);
  line_block short_rows = patterned_lines(1, 4, 0x41);  // 4 bytes for a 2 x 4 entry
  // The entry claims 2 rows of 4 bytes, 12 + 8 bytes, but the block holds one row. The missing row
  // is written as zeros.
  ASSERT_EQ(b2_append_ext1(&rec, len, 4, 2, 0, 0, &short_rows), 48 + 12 + 8);
  EXPECT_EQ(take(rec, 60, 68), (bytes{0x41, 0x42, 0x43, 0x44, 0, 0, 0, 0}));
  free_line_block(&short_rows);
  free(rec);
}

TEST(RecordFlags, ExtFlagWithHash) {
  int ext2 = 0;
  struct Case {
    uint8_t flag;
    const void* ext2;
    uint8_t want;
  } cases[] = {{0x01, nullptr, 0x41}, {0x01, &ext2, 0x43}, {0x07, nullptr, 0x47}, {0x07, &ext2, 0x47},
               {0x40, nullptr, 0x40}, {0x88, nullptr, 0xC8}};
  // The cases fit flag | 0x40, plus 0x02 when ext2 is non-null. For example, 0x01 with ext2 gives
  // 0x43, and 0x88 gives 0xC8.
  for (const Case& c : cases) EXPECT_EQ(b2_ext_flag_with_hash(c.flag, c.ext2), c.want) << int(c.flag);
}

TEST(RecordFlags, StartsPacketOnlyWithThePlainStartCode) {
  struct Case {
    bytes data;
    int want;
  } cases[] = {{{0x00, 0x00, 0x01}, 0},
               {{0x00, 0x00, 0x01, 0xB2}, 1},
               {{0x00, 0x00, 0x01, 0xB2, 0x02}, 1},
               {{0xAA, 0xAA, 0xAB, 0xB2}, 0},
               {{0x00, 0x00, 0x00, 0x01, 0xB2}, 0},
               {{}, 0}};
  for (const Case& c : cases) {
    test::exact_packet pkt(c.data);
    // Only 00 00 01 B2 at offset 0 counts. The escaped form, a four-byte start code and a cut-off
    // three-byte start code all give 0.
    EXPECT_EQ(b2_starts_packet(pkt.get()), c.want) << c.data.size() << " bytes";
  }
}

TEST(LineBlock, RowsLieBackToBackInOneZeroedBlock) {
  line_block lines;
  ASSERT_EQ(alloc_line_block(&lines, 3, 10), 1);
  EXPECT_EQ(lines.row_count, 3);
  EXPECT_EQ(lines.row_width, 10);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(lines.rows[k], lines.block + 10 * k);
  EXPECT_EQ(bytes(lines.block, lines.block + 30), bytes(30, 0));
  free_line_block(&lines);
  // Release nulls the block and zeroes the count, which makes the second release at the end
  // harmless.
  EXPECT_EQ(lines.block, nullptr);
  EXPECT_EQ(lines.row_count, 0);

  ASSERT_EQ(alloc_line_block(&lines, 1, 0), 1);
  EXPECT_EQ(lines.rows[0], lines.block);
  free_line_block(&lines);

  ASSERT_EQ(alloc_line_block(&lines, 0, 7), 1);  // no rows, still one unit to release
  EXPECT_EQ(lines.row_count, 0);
  free_line_block(&lines);
  free_line_block(&lines);  // an emptied block may be released again
}

TEST(LineBlockDeathTest, NegativeSizesEndTheRun) {
  line_block lines;
  EXPECT_EXIT(alloc_line_block(&lines, -1, 10), ::testing::ExitedWithCode(1), "Could not allocate");
  // 2 rows times -5 bytes is -10, which as a size becomes 2^64 - 10 = 18446744073709551606.
  EXPECT_EXIT(alloc_line_block(&lines, 2, -5), ::testing::ExitedWithCode(1), "Could not allocate 18446744073709551606 bytes");
}

TEST(RecordEntryBuildersDeathTest, LengthsBeyondAnIntEndTheRun) {
  uint8_t* rec = nullptr;
  b2_build_header(&rec, 0, 0, 0, "CAM1", 0);
  // A length of -1 and one near INT32_MAX both report a request of 2^64 - 1 bytes.
  EXPECT_EXIT(b2_append_ext2(&rec, -1, 0, 0, "x"), ::testing::ExitedWithCode(1),
              "Could not allocate 18446744073709551615 bytes");
  EXPECT_EXIT(b2_append_ext2(&rec, INT32_MAX - 10, 0, 0, "x"), ::testing::ExitedWithCode(1),
              "Could not allocate 18446744073709551615 bytes");
  free(rec);
}

}  // namespace
}  // namespace stellwick
