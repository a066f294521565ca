/*
 * Tests the search for records in packets made of length-prefixed units, in which a four-byte
 * big-endian length stands before each unit. The reference answer always comes from a copy of the
 * packet: length_prefix_to_start_codes rewrites that copy into start codes, and b2_find runs on
 * the result. b2_find_in_length_units must give the same offset, first on hand-made rows and then
 * on 3000 random packets. Other tests check that length_units_regular accepts only packets that
 * keep every byte through that round trip, and that annexb_to_length_units splits start-code
 * streams into units as the rows show.
 */
#include "metadata/length_units.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "metadata/escaping.h"
#include "metadata/record_locate.h"
#include "tests/metadata/record_packets.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;
using test::concat;

// A unit behind its four-byte length.
bytes unit(const bytes& payload) {
  // The length goes out most significant byte first. A 0x1B2-byte payload therefore gets the
  // prefix 00 00 01 B2, which the first row of the next test relies on.
  const auto n = static_cast<uint32_t>(payload.size());
  return concat({{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n)},
                 payload});
}
// 0x42 is none of 00, 01, AA, AB or B2, so filler never forms a start code or a record marker by
// itself. Only the bytes a row places on purpose can be found.
bytes filler(size_t n) { return bytes(n, 0x42); }
const bytes plain_start = {0x00, 0x00, 0x01, 0xB2};
// The same marker after b2_escape, which turns 00 00 01 into AA AA AB, as the escaping tests show.
const bytes escaped_start = {0xAA, 0xAA, 0xAB, 0xB2};

// What the search reads today: the packet rewritten to start codes, searched as such.
int32_t search_of_start_code_form(const bytes& b) {
  // length_prefix_to_start_codes rewrites in place. Working on a copy keeps the caller's packet
  // intact for the direct search.
  bytes converted = b;
  length_prefix_to_start_codes(converted.data(), static_cast<int32_t>(converted.size()));
  return b2_find(converted.data(), static_cast<int32_t>(converted.size()));
}

TEST(LengthUnits, RecordSearchFindsWhatTheStartCodeFormShows) {
  struct row {
    const char* name;
    bytes packet;
    int32_t at;
  };
  // Offsets count each unit's four-byte length. For "unit opening with B2", the first unit takes 4
  // + 150 = 154 bytes. The next prefix becomes 00 00 00 01 at 154, so 00 00 01 B2 begins at 155.
  // For "the later of two", the records sit at 124 and 4 + 120 + 4 + 76 + 4 + 10 = 218. A record
  // inside the first 100 bytes wins, as at 34, and otherwise the later one wins.
  const row rows[] = {
      // 0x1B2 bytes: the prefix reads 00 00 01 B2, which is no record.
      {"length prefix 00 00 01 B2", unit(filler(0x1B2)), -1},
      {"unit opening with B2", concat({unit(filler(150)), unit(concat({{0xB2}, filler(100)}))}), 155},
      {"unit opening with B2 early", concat({unit(filler(20)), unit(concat({{0xB2}, filler(200)}))}), 25},
      {"record in the last unit", concat({unit(filler(300)), unit(concat({filler(50), plain_start, filler(60)}))}), 358},
      {"escaped record", concat({unit(filler(300)), unit(concat({filler(50), escaped_start, filler(60)}))}), 358},
      {"the later of two beyond the window",
       concat({unit(concat({filler(120), plain_start, filler(76)})), unit(concat({filler(10), plain_start, filler(86)}))}),
       218},
      {"the window wins", concat({unit(concat({filler(30), plain_start, filler(300)})), unit(concat({filler(10), plain_start, filler(86)}))}),
       34},
      // Start-code bytes at a unit's end and B2 opening the next: only the prefix's start counts.
      {"AA AA AB at a unit's end", concat({unit(concat({filler(200), {0xAA, 0xAA, 0xAB}})), unit(concat({{0xB2}, filler(40)}))}),
       208},
      {"B2 three bytes from the end", concat({unit(filler(200)), unit(concat({filler(20), plain_start, {0x42, 0x42}}))}), 228},
      {"B2 two bytes from the end", concat({unit(filler(200)), unit(concat({filler(20), plain_start, {0x42}}))}), -1},
      {"B2 opening the last two bytes", concat({unit(filler(200)), unit({0xB2, 0x42})}), -1},
      {"99 bytes", unit(concat({filler(40), plain_start, filler(51)})), -1},
      {"100 bytes", unit(concat({filler(40), plain_start, filler(52)})), 44},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The two searches only have to agree on packets this check accepts. The assert keeps an
    // irregular row from slipping into the table.
    ASSERT_TRUE(length_units_regular(r.packet.data(), static_cast<int32_t>(r.packet.size())));
    test::exact_packet p(r.packet);
    EXPECT_EQ(b2_find_in_length_units(p.data(), p.size()), r.at);
    EXPECT_EQ(search_of_start_code_form(r.packet), r.at);
  }
}

// Packets of random units over bytes that make starts likely, on both sides of the
// 100-byte window: the search agrees with the start-code form's on every one.
TEST(LengthUnits, RecordSearchAgreesOnRandomUnits) {
  // The fixed seed makes every run build the same packets, so the packet number in a failure
  // message points back to one input.
  std::mt19937 rng(23);
  // 0x00 and 0xAA appear twice, so start codes and escaped start codes turn up often.
  const uint8_t alphabet[] = {0x00, 0x00, 0x01, 0xAA, 0xAB, 0xB2, 0x42, 0x00, 0xAA};
  int found = 0;
  for (int n = 0; n < 3000; ++n) {
    bytes packet;
    // Sizes run from 60 to 459 bytes, so packets fall on both sides of the 100-byte window.
    const size_t target = 60 + rng() % 400;
    while (packet.size() < target) {
      bytes payload(1 + rng() % 70);
      for (auto& b : payload) b = alphabet[rng() % sizeof alphabet];
      // A unit opening with a zero is irregular, as the regularity rows show. Replacing that byte
      // keeps most packets usable, and a B2 there tests a record that begins at a length prefix.
      if (payload[0] == 0) payload[0] = rng() % 2 ? 0xB2 : 0x42;
      packet = concat({packet, unit(payload)});
    }
    // Packets that are still irregular are skipped, because only regular ones need to agree.
    if (!length_units_regular(packet.data(), static_cast<int32_t>(packet.size()))) continue;
    test::exact_packet p(packet);
    const int32_t want = search_of_start_code_form(packet);
    ASSERT_EQ(b2_find_in_length_units(p.data(), p.size()), want) << "packet " << n;
    found += want >= 0;
  }
  // If almost every packet were a miss, -1 would agree trivially. Requiring over 100 hits proves
  // records were really compared.
  EXPECT_GT(found, 100);  // the rows held records, not only misses
}

TEST(LengthUnits, RegularOnlyWhenTheRoundTripKeepsEveryByte) {
  // This builds an SEI body: the bytes 06 05, then a size of 40, which is the 16-byte identifier
  // plus 24 filler bytes.
  bytes record_sei = {0x06, 0x05, 40};
  record_sei.insert(record_sei.end(), sei_identifier, sei_identifier + 16);
  record_sei = concat({record_sei, filler(24)});
  bytes other_sei = record_sei;
  // Index 3 is the identifier's first byte, so this SEI no longer carries the record identifier.
  other_sei[3] = 0x11;  // another identifier
  struct row {
    const char* name;
    bytes packet;
    bool regular;
  };
  // In "reads as start codes", unit({0x09}) is 00 00 00 01 09, so its own length prefix is a start
  // code and the round trip cannot tell it apart.
  const row rows[] = {
      {"two units", concat({unit({0x67, 1, 2}), unit({0x65, 3})}), true},
      {"length past the end", concat({unit({0x67, 1, 2}), {0, 0, 0, 9, 0x65, 3}}), false},
      {"length short of the end", concat({unit({0x67, 1, 2}), {0, 0, 0, 1, 0x65, 3}}), false},
      {"zero-length unit", concat({unit({0x67, 1, 2}), unit({}), unit({0x65, 3})}), false},
      {"unit opening with a zero", concat({unit({0x67, 1, 2}), unit({0x00, 0x65})}), false},
      {"reads as start codes", concat({unit({0x09}), unit({0x65, 3})}), false},
      {"three bytes left over", concat({unit({0x67, 1, 2}), {0, 0, 0}}), false},
      {"record SEI first", concat({unit(record_sei), unit({0x65, 3})}), false},
      {"other SEI first", concat({unit(other_sei), unit({0x65, 3})}), true},
      {"four bytes", {0, 0, 0, 0}, false},
      {"empty", {}, false},
  };
  for (const row& r : rows) {
    test::exact_packet p(r.packet);
    EXPECT_EQ(length_units_regular(p.data(), p.size()), r.regular) << r.name;
  }
}

TEST(LengthUnits, StartCodesConvertAsTheMuxersDo) {
  struct row {
    const char* name;
    bytes in, out;
  };
  // In "trailing zero lost", the 00 after 06 05 joins the following 00 00 01 as a four-byte start
  // code. The first unit therefore ends at 05.
  const row rows[] = {
      {"four-byte start codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}, concat({unit({0x67, 0xAA}), unit({0x68, 0xBB})})},
      {"three-byte start codes", {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68}, concat({unit({0x67, 0xAA}), unit({0x68})})},
      // A zero in front of a three-byte start code reads as part of a four-byte one.
      {"trailing zero lost", {0, 0, 0, 1, 0x06, 0x05, 0x00, 0, 0, 1, 0x65}, concat({unit({0x06, 0x05}), unit({0x65})})},
      {"trailing zeros kept", {0, 0, 0, 1, 0x06, 0x00, 0x00, 0, 0, 0, 1, 0x65}, concat({unit({0x06, 0x00, 0x00}), unit({0x65})})},
      {"trailing zeros at the end", {0, 0, 1, 0x65, 0x11, 0x00, 0x00}, unit({0x65, 0x11, 0x00, 0x00})},
      {"bytes before the first start code", {0x42, 0x43, 0, 0, 1, 0x65}, unit({0x65})},
      {"zeros before the first start code", {0, 0, 0, 0, 0, 1, 0x65}, unit({0x65})},
      {"no start code", {0x42, 0x00, 0x00, 0x02, 0x65}, {}},
      // A start code needs a byte behind it.
      {"start code at the end", {0, 0, 0, 1, 0x65, 0x11, 0, 0, 1}, unit({0x65, 0x11, 0, 0, 1})},
      {"empty unit", {0, 0, 1, 0, 0, 1, 0x65}, concat({unit({}), unit({0x65})})},
      {"zeros behind the last start code", {0, 0, 1, 0x65, 0, 0, 1, 0, 0}, concat({unit({0x65}), unit({0, 0})})},
      {"empty", {}, {}},
  };
  for (const row& r : rows) {
    test::exact_packet p(r.in);
    // The buffer is sized to the bound for the input length. The call returns how many bytes it
    // wrote, and the vector is trimmed to that.
    bytes out(static_cast<size_t>(length_units_bound(p.size())));
    out.resize(static_cast<size_t>(annexb_to_length_units(p.data(), p.size(), out.data())));
    EXPECT_EQ(out, r.out) << r.name;
  }
}

}  // namespace
}  // namespace stellwick
