/*
 * Pins down two locating routines. length_prefix_to_start_codes overwrites, in place, each
 * four-byte big-endian length prefix in a packet with 00 00 00 01. b2_find returns the offset of a
 * record start in its plain form 00 00 01 B2 or its escaped form AA AA AB B2, or -1. Every case
 * runs on test::exact_packet, which has no padding, so an out-of-bounds read fails under
 * AddressSanitizer. The tables fix the return codes, the size threshold, the last offsets searched
 * and which start wins when there are several.
 */
#include "metadata/record_locate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/ffmpeg.h"
#include "tests/metadata/record_packets.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;
using test::concat;

TEST(LengthPrefixToStartCodes, ConversionTable) {
  const bytes five = {0x11, 0x22, 0x33, 0x44, 0x55}, three = {0x66, 0x77, 0x88};
  const bytes ten(10, 0x5A);
  // The input opens with a three-byte start code, which is not recognised: its four bytes are read
  // as the length 0x165, so only bytes 2 and 3 change to give 00 00 00 01.
  bytes three_byte_sc = concat({{0x00, 0x00, 0x01, 0x65}, bytes(400, 0x33)});
  bytes three_byte_sc_out = three_byte_sc;
  three_byte_sc_out[2] = 0x00;
  three_byte_sc_out[3] = 0x01;
  // 0x165 = 357 bytes on: the next prefix is read at 361.
  three_byte_sc_out[361] = 0x00; three_byte_sc_out[362] = 0x00; three_byte_sc_out[363] = 0x00; three_byte_sc_out[364] = 0x01;
  three_byte_sc[361] = 0x00; three_byte_sc[362] = 0x00; three_byte_sc[363] = 0x00; three_byte_sc[364] = 0x27;  // 39 bytes: the walk ends at the packet's end

  // Each case gives the input, the expected return and the bytes after the in-place rewrite. The
  // return is 2 only when the data already opens with 00 00 00 01, and 1 otherwise. A zero length
  // puts the next prefix directly behind the current one.
  struct { const char* name; bytes in; int result; bytes out; } cases[] = {
      {"already start codes", {0x00, 0x00, 0x00, 0x01, 0x67, 0x42}, 2, {0x00, 0x00, 0x00, 0x01, 0x67, 0x42}},
      {"two units", concat({{0, 0, 0, 5}, five, {0, 0, 0, 3}, three}), 1, concat({{0, 0, 0, 1}, five, {0, 0, 0, 1}, three})},
      {"length past the end", concat({{0, 0, 0, 0x20}, ten}), 1, concat({{0, 0, 0, 1}, ten})},
      {"zero length", concat({{0, 0, 0, 0}, {0, 0, 0, 2}, {9, 9}}), 1, concat({{0, 0, 0, 1}, {0, 0, 0, 1}, {9, 9}})},
      {"three-byte start code", three_byte_sc, 1, three_byte_sc_out},
      {"empty", {}, 1, {}},
      {"short start code", {0x00, 0x00, 0x01}, 1, {0x00, 0x00, 0x00}},
      // A walk that lands in the last three bytes zeroes them and writes nothing further.
      {"tail of 2", concat({{0, 0, 0, 3}, {7, 7, 7}, {0xAB, 0xCD}}), 1, concat({{0, 0, 0, 1}, {7, 7, 7}, {0x00, 0x00}})},
      {"tail of 3", concat({{0, 0, 0, 2}, {7, 7}, {0xAB, 0xCD, 0xEF}}), 1, concat({{0, 0, 0, 1}, {7, 7}, {0, 0, 0}})},
      // 0xFFFFFFFF + 4 must not wrap back into the packet.
      {"huge length", concat({{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}}), 1, concat({{0, 0, 0, 1}, {0xFF, 0xFF, 0xFF, 0xFF}})},
  };
  for (const auto& c : cases) {
    test::exact_packet b(c.in);
    EXPECT_EQ(length_prefix_to_start_codes(b.data(), b.size()), c.result) << c.name;
    EXPECT_EQ(b.contents(), c.out) << c.name;
  }
  // A negative size returns 1 without touching the bytes.
  bytes neg = {1, 2, 3, 4};
  EXPECT_EQ(length_prefix_to_start_codes(neg.data(), -4), 1);
  EXPECT_EQ(neg, (bytes{1, 2, 3, 4}));
}

// Fills size bytes with 0x42, then writes each pattern at its offset, dropping any part past the
// end.
bytes with_starts(size_t size, std::initializer_list<std::pair<size_t, bytes>> at) {
  bytes b(size, 0x42);
  for (const auto& [off, pat] : at)
    for (size_t i = 0; i < pat.size() && off + i < size; ++i) b[off + i] = pat[i];
  return b;
}

const bytes plain = {0x00, 0x00, 0x01, 0xB2};
const bytes esc = {0xAA, 0xAA, 0xAB, 0xB2};

// Packets under 100 bytes are never searched. For 00 00 00 01 B2 the result is 1, the offset of 00
// 00 01 B2. In a 200-byte packet the last start found is at 194 = size - 6, while in a 100-byte
// packet one at 96 is still found.
TEST(B2Find, SearchTable) {
  struct { const char* name; bytes data; int32_t want; } cases[] = {
      {"99 bytes", with_starts(99, {{0, plain}}), -1},
      {"100 bytes", with_starts(100, {{0, plain}}), 0},
      {"offset 99", with_starts(200, {{99, plain}}), 99},
      {"forward wins lowest", with_starts(200, {{50, plain}, {150, plain}}), 50},
      {"backward wins highest", with_starts(300, {{120, plain}, {180, esc}}), 180},
      {"escaped", with_starts(200, {{10, esc}}), 10},
      {"four-byte start code", with_starts(200, {{0, {0x00, 0x00, 0x00, 0x01, 0xB2}}}), 1},
      {"AA AA AA AB B2", with_starts(200, {{0, {0xAA, 0xAA, 0xAA, 0xAB, 0xB2}}}), 1},
      {"mixed forms are no start", with_starts(200, {{10, {0x00, 0xAA, 0xAB, 0xB2}}, {150, {0xAA, 0x00, 0x01, 0xB2}}}), -1},
      {"size - 5 not found", with_starts(200, {{195, plain}}), -1},
      {"size - 4 not found", with_starts(200, {{196, esc}}), -1},
      {"size - 6 found", with_starts(200, {{194, plain}}), 194},
      {"start cut by the end of 100", with_starts(100, {{97, plain}}), -1},
      {"start at 96 of 100", with_starts(100, {{96, esc}}), 96},
      {"no record", with_starts(5000, {}), -1},
      {"SEI prefix bytes never match", concat({{0, 0, 0, 1, 0x06, 0x05, 0x4A}, bytes(16, 0xAA), bytes(200, 0xFF)}), -1},
  };
  for (const auto& c : cases) {
    test::exact_packet b(c.data);
    EXPECT_EQ(b2_find(b.data(), b.size()), c.want) << c.name;
  }
  EXPECT_EQ(b2_find(nullptr, 0), -1);
  EXPECT_EQ(b2_find(static_cast<const AVPacket*>(nullptr)), -1);
}

TEST(B2Find, DenseCandidateBytes) {
  // Bytes that are mostly B2 (and near-starts) take the block-wise scan.
  for (const bytes* form : {&plain, &esc}) {
    for (size_t at : {100u, 101u, 115u, 116u, 117u, 500u, 993u, 994u, 995u}) {
      bytes b(1000, 0xB2);
      // The filler bytes are B2, AB, 01 and 42 but never 00 or AA, so no filler can complete a
      // start on its own.
      for (size_t i = 1; i < b.size(); i += 7) b[i] = (i % 2) ? 0xAB : 0x01;
      b[at - 1] = 0x42;
      for (size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = (*form)[i];
      // A lower start in the same block of sixteen must not win.
      if (at > 200) memcpy(&b[at - 10], form == &plain ? esc.data() : plain.data(), 4);
      test::exact_packet e(b);
      // Starts up to 994 = 1000 - 6 are returned, also where the other form sits ten bytes lower.
      // At 995 the start lies past the last offset searched, so the one at 985 is returned.
      EXPECT_EQ(b2_find(e.data(), e.size()), at <= 994 ? static_cast<int32_t>(at) : at > 200 ? static_cast<int32_t>(at) - 10 : -1) << at;
    }
  }
}

// The AVPacket overload, on a padded packet from av_new_packet: with an escaped start at 600 and a
// plain one at 800, 800 is returned.
TEST(B2Find, ReadsAnAvPacket) {
  AVPacket* pkt = av_packet_alloc();
  ASSERT_NE(pkt, nullptr);
  ASSERT_EQ(av_new_packet(pkt, 1000), 0);
  memset(pkt->data, 0x42, 1000);
  memcpy(pkt->data + 600, esc.data(), 4);
  memcpy(pkt->data + 800, plain.data(), 4);
  EXPECT_EQ(b2_find(pkt), 800);
  av_packet_free(&pkt);
}

}  // namespace
}  // namespace stellwick
