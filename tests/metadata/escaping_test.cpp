#include "metadata/escaping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/metadata/record_packets.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;

bytes escaped(bytes b) {
  b2_escape(b.data(), static_cast<int32_t>(b.size()));
  return b;
}

TEST(B2Escape, ReplacesStartCodesExceptInTheLastThreeBytes) {
  struct { bytes in, out; } cases[] = {
      {{}, {}},
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x01, 0xB2}, {0xAA, 0xAA, 0xAB, 0xB2}},
      {{0x00, 0x00, 0x01, 0xB2, 0x00, 0x00, 0x01}, {0xAA, 0xAA, 0xAB, 0xB2, 0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x00, 0x01, 0xB2}, {0x00, 0xAA, 0xAA, 0xAB, 0xB2}},
      {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xB2}, {0xAA, 0xAA, 0xAB, 0xAA, 0xAA, 0xAB, 0xB2}},
      // Other emulation patterns stay.
      {{0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x07}, {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x07}},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << "input size " << c.in.size();
}

TEST(B2Escape, StaysInsideTheBuffer) {
  // 00 00 01 straddling the end: only the given length may be examined and written.
  bytes b = {0x00, 0x00, 0x00, 0x01, 0x7F};
  b2_escape(b.data(), 3);
  EXPECT_EQ(b, (bytes{0x00, 0x00, 0x00, 0x01, 0x7F}));
  b2_escape(b.data(), -5);
  b2_escape(nullptr, 10);
  EXPECT_EQ(b, (bytes{0x00, 0x00, 0x00, 0x01, 0x7F}));
}

std::vector<uint8_t> prefix_of(bool hevc, uint32_t len) {
  int32_t n = -1;
  uint8_t* p = hevc ? sei_prefix_hevc(len, &n) : sei_prefix_h264(len, &n);
  std::vector<uint8_t> v(p, p + n);
  free(p);
  return v;
}

TEST(SeiPrefix, LayoutAndPayloadSizeCoding) {
  struct { uint32_t n; bytes size_bytes; } cases[] = {
      {72, {0x48}}, {74, {0x4A}}, {16, {0x10}}, {254, {0xFE}}, {255, {0xFF, 0x00}},
      {256, {0xFF, 0x01}}, {509, {0xFF, 0xFE}}, {510, {0xFF, 0xFF, 0x00}}, {764, {0xFF, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    for (bool hevc : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n=" << c.n << (hevc ? " hevc" : " h264"));
      bytes p = prefix_of(hevc, c.n - 16);
      bytes head = hevc ? bytes{0, 0, 0, 1, 0x4E, 0x01, 0x05} : bytes{0, 0, 0, 1, 0x06, 0x05};
      bytes want = head;
      want.insert(want.end(), c.size_bytes.begin(), c.size_bytes.end());
      want.insert(want.end(), sei_identifier, sei_identifier + 16);
      EXPECT_EQ(p, want);
      EXPECT_EQ(p.size(), c.n / 255 + (hevc ? 24u : 23u));
    }
  }
}

TEST(SeiPrefix, HugeRecordLengthDoesNotWrapThePayloadSize) {
  // n = 2^32 would wrap to 0 in 32 bits and announce an empty payload.
  int32_t n = 0;
  uint8_t* p = sei_prefix_h264(0xFFFFFFF0u, &n);
  const uint64_t ff = (uint64_t{1} << 32) / 255;
  ASSERT_EQ(static_cast<uint64_t>(n), ff + 23);
  EXPECT_EQ(p[6], 0xFF);
  EXPECT_EQ(p[6 + ff - 1], 0xFF);
  EXPECT_EQ(p[6 + ff], (uint64_t{1} << 32) % 255);
  EXPECT_EQ(memcmp(p + 7 + ff, sei_identifier, 16), 0);
  free(p);
}

// A record SEI as the inserter lays it out, followed by a picture NAL.
bytes wrapped(bool hevc, const bytes& record, const bytes& picture) {
  bytes pkt = prefix_of(hevc, static_cast<uint32_t>(record.size()));
  bytes esc = escaped(record);
  pkt.insert(pkt.end(), esc.begin(), esc.end());
  pkt.insert(pkt.end(), picture.begin(), picture.end());
  return pkt;
}

bytes sample_record(size_t len) {
  bytes r(len, 0x11);
  r[0] = 0x00; r[1] = 0x00; r[2] = 0x01; r[3] = 0xB2;
  r[20] = 0x00; r[21] = 0x00; r[22] = 0x01;  // an inner start code
  r[30] = 0x00; r[31] = 0x00; r[32] = 0x00; r[33] = 0x01;
  r[len - 3] = 0x00; r[len - 2] = 0x00; r[len - 1] = 0x01;  // never escaped
  return r;
}

TEST(SeiUnescape, RoundTripRestoresRecordAndLeavesPictureAlone) {
  const bytes picture = {0x00, 0x00, 0x00, 0x01, 0xAA, 0xAA, 0xAB, 0x65, 0xAA, 0xAA, 0xAB};
  for (bool hevc : {false, true}) {
    for (size_t len : {56u, 58u, 300u}) {
      SCOPED_TRACE(testing::Message() << (hevc ? "hevc " : "h264 ") << len);
      bytes rec = sample_record(len);
      bytes pkt = wrapped(hevc, rec, picture);
      size_t at = pkt.size() - picture.size() - len;
      if (len < 100) {
        EXPECT_EQ(at, hevc ? 24u : 23u);
      }
      ASSERT_EQ(sei_unescape_b2(pkt.data(), static_cast<int32_t>(pkt.size())), 1);
      EXPECT_EQ(bytes(pkt.begin() + at, pkt.begin() + at + len), rec);
      EXPECT_EQ(bytes(pkt.end() - picture.size(), pkt.end()), picture);
    }
  }
}

TEST(SeiUnescape, PlainAaAaAbInARecordReadsAsStartCode) {
  bytes rec = sample_record(58);
  rec[40] = 0xAA; rec[41] = 0xAA; rec[42] = 0xAB;
  bytes pkt = wrapped(false, rec, {});
  ASSERT_EQ(sei_unescape_b2(pkt.data(), static_cast<int32_t>(pkt.size())), 1);
  EXPECT_EQ(pkt[23 + 40], 0x00);
  EXPECT_EQ(pkt[23 + 41], 0x00);
  EXPECT_EQ(pkt[23 + 42], 0x01);
}

TEST(SeiUnescape, UnrecognisedPacketsStayUnchanged) {
  const bytes good = wrapped(false, sample_record(58), {0x00, 0x00, 0x00, 0x01, 0x65});
  auto mutate = [&](auto f) { bytes b = good; f(b); return b; };
  std::vector<bytes> cases = {
      bytes(good.begin() + 1, good.end()),         // three-byte start code
      mutate([](bytes& b) { b[4] = 0x26; }),                  // nal_ref_idc set
      mutate([](bytes& b) { b[5] = 0x04; }),                  // another payload type
      mutate([](bytes& b) { b[7 + 9] ^= 0x01; }),             // identifier byte changed
      mutate([](bytes& b) { b.resize(22); }),                 // ends before the identifier's last byte
      bytes{0, 0, 0, 1, 0x06, 0x05},                          // no size byte
      bytes{0, 0, 0, 1, 0x06, 0x05, 0xFF, 0xFF, 0xFF},        // FF size bytes up to the end
      bytes{0, 0, 0, 1, 0x4E, 0x01},                          // HEVC header cut short
      bytes{0, 0, 0},
      bytes{},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    bytes b = cases[i];
    EXPECT_EQ(sei_unescape_b2(b.data(), static_cast<int32_t>(b.size())), 0) << "case " << i;
    EXPECT_EQ(b, cases[i]) << "case " << i;
  }
}

TEST(SeiUnescape, LengthPrefixInPlaceOfStartCodeIsRecognised) {
  bytes rec = sample_record(58);
  bytes pkt = wrapped(true, rec, {});
  pkt[0] = 0x00; pkt[1] = 0x00; pkt[2] = 0x00; pkt[3] = 0x4E;
  ASSERT_EQ(sei_unescape_b2(pkt.data(), static_cast<int32_t>(pkt.size())), 1);
  EXPECT_EQ(bytes(pkt.begin() + 24, pkt.end()), rec);
}

TEST(SeiUnescape, PayloadSizeDecidesTheRestoredRange) {
  // Record bytes: AA AA AB at 0 and at 5; bytes after the record: AA AA AB.
  const bytes body = {0xAA, 0xAA, 0xAB, 0x01, 0x02, 0xAA, 0xAA, 0xAB, 0xAA, 0xAA, 0xAB};
  struct { uint8_t size_byte; bytes out; } cases[] = {
      // 16 + 8 record bytes: the trailing AA AA AB is the picture's.
      {24, {0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00, 0x01, 0xAA, 0xAA, 0xAB}},
      // 16 + 7: the second window does not lie wholly inside the record.
      {23, {0x00, 0x00, 0x01, 0x01, 0x02, 0xAA, 0xAA, 0xAB, 0xAA, 0xAA, 0xAB}},
      // Fewer than three record bytes, or a size below the identifier's: nothing to do.
      {18, body},
      {3, body},
      // Past the packet's end: everything inside is restored.
      {200, {0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    bytes pkt = {0, 0, 0, 1, 0x06, 0x05, c.size_byte};
    pkt.insert(pkt.end(), sei_identifier, sei_identifier + 16);
    pkt.insert(pkt.end(), body.begin(), body.end());
    test::exact_packet exact(pkt);
    EXPECT_EQ(sei_unescape_b2(exact.data(), exact.size()), 1) << int(c.size_byte);
    EXPECT_EQ(bytes(exact.data() + 23, exact.data() + exact.size()), c.out) << int(c.size_byte);
  }
}

}  // namespace
}  // namespace stellwick
