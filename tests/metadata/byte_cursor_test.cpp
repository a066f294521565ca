/*
 * Tests the bounds rules of byte_cursor, byte_writer and bit_cursor. Each block under test is a
 * heap copy of exactly its bytes, so under AddressSanitizer any access past the range fails the
 * run. Reads outside the range give zeros while the position still moves by the full width.
 * Sub-ranges, block lookups and searches are cut down to the range. Writes outside the range are
 * dropped and leave guard bytes untouched. Bits read past the end count as zeros and are flagged.
 * Exp-Golomb codes that are too long or cut off return -1.
 */
#include "metadata/byte_cursor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/row_name.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;

// The bytes in a heap block of exactly their size: under AddressSanitizer any read or
// write outside them is caught.
struct exact {
  std::unique_ptr<uint8_t[]> block;
  size_t n;
  // For an empty input this still allocates a block of zero bytes, so any access at all is outside
  // it; the copy is skipped because there is nothing to copy.
  explicit exact(const bytes& b) : block(new uint8_t[b.size()]), n(b.size()) {
    if (n) memcpy(block.get(), b.data(), n);
  }
  byte_cursor cursor() const { return byte_cursor(block.get(), n); }
  bytes contents() const { return bytes(block.get(), block.get() + n); }
};

// Each of the five bytes is different, so a value that was read shows which offsets it came from.
const bytes five = {0x11, 0x22, 0x33, 0x44, 0x55};

struct read_row {
  const char* name;
  ptrdiff_t at;  // where the read starts
  std::function<uint32_t(byte_cursor&)> read;
  uint32_t want;
  // The position after a read: a read that runs past the end still advances by its full width,
  // e.g. be32 from 3 ends at 7.
  ptrdiff_t pos_after;
};

// Lets gtest print a row by its name in failure messages instead of as raw bytes.
void PrintTo(const read_row& r, std::ostream* os) { *os << r.name; }

class ByteCursorRead : public testing::TestWithParam<read_row> {};

TEST_P(ByteCursorRead, OutsideTheRangeReadsZeros) {
  const read_row& r = GetParam();
  exact data(five);
  byte_cursor c = data.cursor();
  c.seek(r.at);
  EXPECT_EQ(r.read(c), r.want);
  EXPECT_EQ(c.tell(), r.pos_after);
}

const auto byte_of = [](byte_cursor& c) -> uint32_t { return c.get_byte(); };
const auto peek_of = [](byte_cursor& c) -> uint32_t { return c.peek(); };
const auto be16 = [](byte_cursor& c) { return c.get_be16(); };
const auto be24 = [](byte_cursor& c) { return c.get_be24(); };
const auto be32 = [](byte_cursor& c) { return c.get_be32(); };

// Missing bytes read as zero. For "be16 straddling the end", 0x55 and then a zero give 0x5500 at
// position 6; for "be32 straddling the start", two zeros and then 11 22 give 0x00001122. A seek to
// -1 leaves the cursor at 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteCursorRead,
    testing::Values(read_row{"byte", 1, byte_of, 0x22, 2}, read_row{"last byte", 4, byte_of, 0x55, 5},
                    read_row{"byte at the end", 5, byte_of, 0, 6}, read_row{"byte far past the end", 1000, byte_of, 0, 1001},
                    read_row{"byte before the start", -1, byte_of, 0, 0},
                    read_row{"peek stays", 2, peek_of, 0x33, 2}, read_row{"peek at the end", 5, peek_of, 0, 5},
                    read_row{"be16", 0, be16, 0x1122, 2}, read_row{"be16 straddling the end", 4, be16, 0x5500, 6},
                    read_row{"be24", 2, be24, 0x334455, 5}, read_row{"be24 straddling the end", 3, be24, 0x445500, 6},
                    read_row{"be32", 1, be32, 0x22334455, 5}, read_row{"be32 straddling the end", 3, be32, 0x44550000, 7},
                    read_row{"be32 at the end", 5, be32, 0, 9},
                    read_row{"be32 straddling the start", -2, be32, 0x00001122, 2}),
    [](const testing::TestParamInfo<read_row>& info) { return test::row_name(info.param.name); });

TEST(ByteCursor, EmptyAndNullRangesReadNothing) {
  // A null pointer gives size 0 whatever size is passed, so the reads and searches below find
  // nothing.
  byte_cursor none(nullptr, 100);  // a null pointer with a size is empty
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.get_be32(), 0u);
  EXPECT_EQ(none.find_byte(0, 0, 100), -1);
  EXPECT_EQ(byte_cursor::of(five.data(), -3).size(), 0u);
  EXPECT_EQ(byte_cursor::of(five.data(), 5).bytes_left(), 5u);
  byte_cursor c = byte_cursor::of(five.data(), 5);
  c.seek(-1);
  EXPECT_EQ(c.bytes_left(), 0u);
  c.seek(3);
  EXPECT_EQ(c.bytes_left(), 2u);
  // 3 + 4 goes past the five bytes, and bytes_left is clamped to 0 instead of wrapping.
  c.skip(4);
  EXPECT_EQ(c.bytes_left(), 0u);
}

TEST(ByteCursor, BlocksAndPartsStayInside) {
  exact data(five);
  const byte_cursor c = data.cursor();
  EXPECT_EQ(c.block_at(1, 4), data.block.get() + 1);
  EXPECT_EQ(c.block_at(0, 0), data.block.get());
  // A block is returned only if all of it fits: 2 + 4 = 6 is more than 5.
  EXPECT_EQ(c.block_at(2, 4), nullptr);
  EXPECT_EQ(c.block_at(-1, 2), nullptr);
  EXPECT_EQ(c.block_at(1, SIZE_MAX), nullptr);  // would wrap
  static const uint8_t pattern[] = {0x44, 0x55};
  EXPECT_TRUE(c.bytes_at(3, pattern, 2));
  EXPECT_FALSE(c.bytes_at(4, pattern, 2));
  // From 2 the bytes are 33 44, which does not match the pattern; from 4 only one byte remains.
  EXPECT_FALSE(c.bytes_at(2, pattern, 2));

  // sub keeps only the part that lies inside the range: -2+4 covers offsets 0 and 1, and -9+4 ends
  // before the start, so it is empty.
  struct { ptrdiff_t at; size_t n; bytes want; } parts[] = {
      {1, 3, {0x22, 0x33, 0x44}}, {3, 100, {0x44, 0x55}}, {-2, 4, {0x11, 0x22}}, {-9, 4, {}},
      {5, 1, {}}, {7, 1, {}}, {0, SIZE_MAX, five},
  };
  for (const auto& p : parts) {
    const byte_cursor s = c.sub(p.at, p.n);
    EXPECT_EQ(bytes(s.start, s.end), p.want) << p.at << "+" << p.n;
  }
}

// Searches only look at [from, to) cut to the range: the block is exactly its bytes, so a
// search that ran on past them would be caught.
TEST(ByteCursor, SearchesTable) {
  struct row {
    const char* name;
    bytes data;
    std::function<ptrdiff_t(const byte_cursor&)> search;
    ptrdiff_t want;
  };
  // The bytes hold a three-byte code at 0 and a four-byte code at 4 to 7, followed by two bare
  // zeros.
  const bytes codes = {0x00, 0x00, 0x01, 0x42, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  // From 6 the bytes are 00 01 00 00: only one zero comes before the 01, and the trailing zeros
  // have no 01 after them, so no code is found.
  const row rows[] = {
      {"first byte", five, [](const byte_cursor& c) { return c.find_byte(0x33, -5, 100); }, 2},
      {"byte behind to", five, [](const byte_cursor& c) { return c.find_byte(0x33, 0, 2); }, -1},
      {"byte in front of from", five, [](const byte_cursor& c) { return c.find_byte(0x11, 1); }, -1},
      {"no byte", five, [](const byte_cursor& c) { return c.find_byte(0x66, 0); }, -1},
      {"last byte", {7, 1, 7, 1, 7}, [](const byte_cursor& c) { return c.rfind_byte(7, -1, 99); }, 4},
      {"last byte before to", {7, 1, 7, 1, 7}, [](const byte_cursor& c) { return c.rfind_byte(7, 0, 4); }, 2},
      {"last byte at from", {7, 1, 7, 1, 7}, [](const byte_cursor& c) { return c.rfind_byte(7, 2, 4); }, 2},
      {"start code at 0", codes, [](const byte_cursor& c) { return c.find_start_code(0); }, 0},
      {"four-byte code: its last three", codes, [](const byte_cursor& c) { return c.find_start_code(1); }, 5},
      {"code from a negative offset", codes, [](const byte_cursor& c) { return c.find_start_code(-7); }, 0},
      {"code cut by to", codes, [](const byte_cursor& c) { return c.find_start_code(1, 7); }, -1},
      {"code ending at to", codes, [](const byte_cursor& c) { return c.find_start_code(1, 8); }, 5},
      {"zeros at the end are no code", codes, [](const byte_cursor& c) { return c.find_start_code(6); }, -1},
      {"01 behind one zero", {0x42, 0x00, 0x01, 0x00, 0x01}, [](const byte_cursor& c) { return c.find_start_code(0); }, -1},
      {"from past the end", codes, [](const byte_cursor& c) { return c.find_start_code(50); }, -1},
  };
  for (const row& r : rows) {
    exact data(r.data);
    EXPECT_EQ(r.search(data.cursor()), r.want) << r.name;
  }
}

TEST(ByteCursor, BackwardHopsKeepTheBytesBehindInside) {
  exact data({0xB2, 0x01, 0xB2, 0x02, 0x03, 0xB2, 0x04});
  const byte_cursor c = data.cursor();
  // Hops give the offsets of 0xB2 in [from, to) from last to first, leaving out any match with
  // fewer than `behind` bytes in front of it. Offset 5 is excluded when to is 5, and a from past
  // to gives nothing.
  struct { ptrdiff_t from, to; size_t behind; std::vector<ptrdiff_t> want; } rows[] = {
      {-5, 100, 0, {5, 2, 0}},
      {-5, 100, 2, {5, 2}},  // the B2 at 0 has no two bytes in front of it
      {0, 5, 0, {2, 0}},
      {3, 5, 0, {}},
      {6, 2, 0, {}},
      {0, 7, 9, {}},
  };
  for (const auto& r : rows) {
    std::vector<ptrdiff_t> got;
    byte_cursor::reverse_hops hops = c.hops_back(0xB2, r.from, r.to, r.behind);
    while (const uint8_t* p = hops.next()) got.push_back(p - c.start);
    EXPECT_EQ(got, r.want) << r.from << ".." << r.to << " behind " << r.behind;
  }
}

// Writes land only inside the range: the range is the middle of a block whose guard bytes
// must stay as they are.
TEST(ByteWriter, WritesOutsideTheRangeAreDropped) {
  struct row {
    const char* name;
    std::function<void(byte_writer&)> write;
    bytes want;  // the four bytes of the range
  };
  static const uint8_t abc[] = {0xA1, 0xB2, 0xC3};
  // Only the parts inside the range land: a fill from -1 over 9 bytes covers -1 to 7 but writes
  // just offsets 0 to 3, and a buffer placed at -2 keeps only its third byte.
  const row rows[] = {
      {"bytes in order", [](byte_writer& w) { for (uint8_t v : {1, 2, 3, 4, 5, 6}) w.put_byte(v); }, {1, 2, 3, 4}},
      {"put at either side", [](byte_writer& w) { w.put_at(-1, 9); w.put_at(4, 9); w.put_at(3, 8); }, {0, 0, 0, 8}},
      {"buffer straddling the end", [](byte_writer& w) { w.seek(2); w.put_buffer(abc, 3); }, {0, 0, 0xA1, 0xB2}},
      {"buffer straddling the start", [](byte_writer& w) { w.seek(-2); w.put_buffer(abc, 3); }, {0xC3, 0, 0, 0}},
      {"buffer past the end", [](byte_writer& w) { w.seek(4); w.put_buffer(abc, 3); }, {0, 0, 0, 0}},
      {"fill over all of it", [](byte_writer& w) { w.seek(-1); w.fill(0xEE, 9); }, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"fill behind the start", [](byte_writer& w) { w.seek(-5); w.fill(0xEE, 5); }, {0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    // The 0x5A bytes on each side are guards; only offsets 2 to 5 of the block make up the
    // writer's range.
    bytes block = {0x5A, 0x5A, 0, 0, 0, 0, 0x5A, 0x5A};
    byte_writer w(block.data() + 2, 4);
    r.write(w);
    EXPECT_EQ(block, (bytes{0x5A, 0x5A, r.want[0], r.want[1], r.want[2], r.want[3], 0x5A, 0x5A})) << r.name;
  }
  byte_writer w = byte_writer::of(nullptr, 4);
  w.put_buffer(abc, 3);
  EXPECT_EQ(w.size(), 0u);
}

TEST(BitCursor, BitsPastTheEndReadAsZerosAndAreCounted) {
  // The bits are 1010 0101 0000 1111: four bits give A, the next eight give 0x50, and four bits
  // remain.
  exact data({0xA5, 0x0F});
  bit_cursor b(data.cursor());
  EXPECT_EQ(b.get_bits(4), 0xAu);
  EXPECT_EQ(b.get_bits(8), 0x50u);
  EXPECT_EQ(b.bits_left(), 4);
  EXPECT_FALSE(b.overread());
  EXPECT_EQ(b.get_bits(4), 0xFu);
  EXPECT_FALSE(b.overread());  // the last bit read, none past it
  b.seek(14);
  // Offsets 14 and 15 are the last two ones, and the read moves on to bit 18, so bits_left is 16 -
  // 18 = -2.
  EXPECT_EQ(b.get_bits(4), 0xCu);  // 1 1, then two zeros past the end
  EXPECT_TRUE(b.overread());
  EXPECT_EQ(b.bits_left(), -2);
  EXPECT_EQ(b.get_bits(32), 0u);
  EXPECT_EQ(b.peek_bit_at(-1), 0u);
  EXPECT_EQ(b.peek_bit_at(0), 1u);
  EXPECT_EQ(b.peek_bit_at(16), 0u);
  b.seek(0);
  b.skip_bits(17);
  EXPECT_TRUE(b.overread());
}

// A code is k leading zeros, then k+1 value bits, minus 1: 00111 has two zeros and value 111 = 7,
// giving 6 at position 5.
TEST(BitCursor, ExpGolombTable) {
  struct row {
    bytes data;
    int64_t want;
    int64_t pos_after;  // when the code is read whole
  };
  // With 31 zeros, the value bits are the 1 at bit 31 followed by 31 ones, which is 2^32 - 1;
  // subtracting 1 gives 4294967294, and the position is 31 + 32 = 63.
  const row rows[] = {
      {{0x80}, 0, 1},
      {{0x40}, 1, 3},
      {{0x60}, 2, 3},
      {{0x38}, 6, 5},                                     // 00111
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, 4294967294, 63},  // 31 leading zeros
      {{0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, -1},    // 32: too long
      {{0x00}, -1, -1},                                   // zeros up to the end
      {{0x01}, -1, -1},                                   // its value bits past the end
      {{}, -1, -1},
  };
  for (const row& r : rows) {
    exact data(r.data);
    bit_cursor b(data.cursor());
    EXPECT_EQ(b.get_ue(), r.want) << testing::PrintToString(r.data);
    // A pos_after of -1 marks rows where the code fails, so their position is not checked.
    if (r.pos_after >= 0) {
      EXPECT_EQ(b.tell(), r.pos_after) << testing::PrintToString(r.data);
    }
  }
}

}  // namespace
}  // namespace stellwick
