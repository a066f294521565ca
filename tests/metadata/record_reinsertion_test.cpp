/*
 * Tests the writing side of the record: b2_hash, the ten-byte hash block b2_append_hash puts
 * behind a header, b2_verify_hash, and b2_insert, which places the record in front of an encoded
 * picture. For H.264 and HEVC the record is escaped with b2_escape and put into an SEI unit opened
 * by a start code, codec-specific bytes and sei_identifier; other codecs get it raw. The last test
 * chains both sides: hash, insertion and optional length prefixes. Then
 * length_prefix_to_start_codes, sei_unescape_b2, b2_find and b2_parse_header must give back the
 * header and a hash that verifies.
 */
#include "metadata/record_reinsertion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "metadata/escaping.h"
#include "metadata/record_format.h"
#include "metadata/record_locate.h"
#include "metadata/record_reader.h"
#include "tests/metadata/record_packets.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;

using test::concat;

// The 16 identifier bytes that follow the codec-specific bytes in the SEI prefix.
bytes identifier() { return bytes(sei_identifier, sei_identifier + 16); }

// The header of 0x03, 0, "CAM1", 258: version 2 (48 bytes) or, with the version byte set
// to 1, its first 46 bytes as a version-1 header.
bytes header(int version) {
  uint8_t* rec = nullptr;
  b2_build_header(&rec, 0, 0x03, 0, "CAM1", 258);
  bytes h(rec, rec + b2_header_len);
  free(rec);
  if (version == 1) {
    h[4] = 1;
    // b2_header_v1_len is 46, so the last two bytes are dropped.
    h.resize(b2_header_v1_len);
  }
  return h;
}

// A heap copy, as the record buffer the pipeline hands over.
uint8_t* heap_copy(const bytes& b) {
  uint8_t* p = static_cast<uint8_t*>(malloc(b.size()));
  memcpy(p, b.data(), b.size());
  return p;
}

// An encoded picture: two NAL units behind four-byte start codes, no 00 00 01 inside.
const bytes picture = concat({{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21}, bytes(150, 0x5A),
                              {0, 0, 0, 1, 0x41, 0x9A, 0x02}, bytes(40, 0xC3)});

// The expected values fix every constant of the hash, so a change to any of them fails here.
TEST(RecordHash, KnownValuesPinTheConstants) {
  struct Case {
    bytes data;
    uint32_t seed;
    int64_t expected;
  };
  const Case cases[] = {
      {{}, b2_hash_seed, 525604734},                // start + seed, nothing hashed
      {{}, 0x7EE3623A, 1},                          // start + seed = FFFFFFFF, widened without sign
      {{}, 0x7EE3623B, 0},                          // start + seed wraps to 0 at 32 bits
      {{0x00}, b2_hash_seed, 1678960517},
      {{0xFF}, b2_hash_seed, 1678960772},           // bytes count unsigned
      {{0x00, 0x00}, b2_hash_seed, -738878953},     // negative accumulator, negative remainder
      {{'C', 'A', 'M', '1'}, b2_hash_seed, -186588108},
      {{'C', 'A', 'M', '1'}, 0, 138652200},
      {header(2), b2_hash_seed, -126406062},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b2_hash(c.data.data(), static_cast<int32_t>(c.data.size()), c.seed), c.expected)
        << c.data.size() << " bytes, seed " << c.seed;
  }
  bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(b2_hash(all.data(), 256, b2_hash_seed), 1503977918);
  EXPECT_EQ(b2_hash(all.data(), -5, b2_hash_seed), 525604734);  // a negative count hashes nothing
}

TEST(RecordHashBlock, AppendedBehindTheHeaderWithBothHashes) {
  struct Case {
    int version;
    bytes h_rec;  // little-endian
  };
  // h_frame of the nine bytes below: 2D03591A.
  const bytes payload = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21};
  const bytes h_frame = {0x1A, 0x59, 0x03, 0x2D};
  // h_rec changes with the header, which is 48 bytes for version 2 and 46 for version 1.
  for (const Case& c : {Case{2, {0x52, 0x32, 0x77, 0xF8}}, Case{1, {0x42, 0x02, 0x42, 0x0C}}}) {
    SCOPED_TRACE(c.version);
    const bytes hdr = header(c.version);
    auto pkt = test::padded_packet(payload);
    uint8_t* rec = heap_copy(hdr);
    int32_t len = b2_append_hash(&rec, static_cast<int32_t>(hdr.size()), pkt.get());
    // The block adds 10 bytes: 48 + 10 = 58 and 46 + 10 = 56.
    ASSERT_EQ(len, c.version == 2 ? 58 : 56);
    // Header, the bytes 40 01, the picture hash, then the record hash, both little-endian.
    EXPECT_EQ(bytes(rec, rec + len), concat({hdr, {0x40, 0x01}, h_frame, c.h_rec}));
    // The payload is only read.
    EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), payload);
    EXPECT_EQ(b2_verify_hash(rec, static_cast<int32_t>(hdr.size()), payload.data(), 9), 1);
    free(rec);
  }
}

TEST(RecordHashBlock, VerificationFailsOnAnyChange) {
  const bytes hdr = header(2);
  auto pkt = test::padded_packet(picture);
  uint8_t* rec = heap_copy(hdr);
  int32_t len = b2_append_hash(&rec, 48, pkt.get());
  const bytes good(rec, rec + len);
  free(rec);
  ASSERT_EQ(b2_verify_hash(good.data(), 48, picture.data(), static_cast<int32_t>(picture.size())), 1);

  // Offsets 5 and 47 lie in the header, 48 and 49 are the bytes 40 01, 50 starts the picture hash
  // and 57 ends the record hash; every single-bit flip must fail.
  for (size_t at : {size_t{5}, size_t{47}, size_t{48}, size_t{49}, size_t{50}, size_t{57}}) {
    bytes r = good;
    r[at] ^= 0x01;
    EXPECT_EQ(b2_verify_hash(r.data(), 48, picture.data(), static_cast<int32_t>(picture.size())), 0) << at;
  }
  bytes p = picture;
  p.back() ^= 0x80;
  // A changed last picture byte, or one byte fewer, fails as well.
  EXPECT_EQ(b2_verify_hash(good.data(), 48, p.data(), static_cast<int32_t>(p.size())), 0);
  EXPECT_EQ(b2_verify_hash(good.data(), 48, picture.data(), static_cast<int32_t>(picture.size()) - 1), 0);
}

TEST(RecordHashBlock, EmptyPayloadHashesTheStartValue) {
  packet_ptr pkt(av_packet_alloc());
  uint8_t* rec = heap_copy(header(2));
  // With no payload, the picture hash at rec + 50 is the start value, as nothing is hashed.
  ASSERT_EQ(b2_append_hash(&rec, 48, pkt.get()), 58);
  const uint32_t start = 525604734;  // (start + seed) % modulus
  const bytes le = {uint8_t(start), uint8_t(start >> 8), uint8_t(start >> 16), uint8_t(start >> 24)};
  EXPECT_EQ(bytes(rec + 50, rec + 54), le);
  free(rec);
}

// The record buffer of a header with its block, for the encoded picture.
bytes record_for(int version, const bytes& pic) {
  const bytes hdr = header(version);
  auto pkt = test::padded_packet(pic);
  uint8_t* rec = heap_copy(hdr);
  int32_t len = b2_append_hash(&rec, static_cast<int32_t>(hdr.size()), pkt.get());
  bytes out(rec, rec + len);
  free(rec);
  return out;
}

packet_ptr encoded_packet(const bytes& pic) {
  packet_ptr pkt = test::padded_packet(pic);
  // Timestamps, flags, stream index and ten bytes of side data are set so the insertion tests can
  // check they survive.
  pkt->pts = 3003;
  pkt->dts = 1001;
  pkt->flags = AV_PKT_FLAG_KEY;
  pkt->stream_index = 0;
  uint8_t* side = av_packet_new_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, 10);
  memset(side, 7, 10);
  return pkt;
}

TEST(RecordInsert, PacketLayoutPerCodecAndVersion) {
  struct Case {
    AVCodecID codec;
    int version;
    bytes prefix;  // empty: raw placement
  };
  // An empty prefix means the record is placed raw in front of the picture; the prefix bytes
  // differ by codec and by record version.
  const Case cases[] = {
      {AV_CODEC_ID_H264, 2, concat({{0, 0, 0, 1, 0x06, 0x05, 0x4A}, identifier()})},
      {AV_CODEC_ID_H264, 1, concat({{0, 0, 0, 1, 0x06, 0x05, 0x48}, identifier()})},
      {AV_CODEC_ID_HEVC, 2, concat({{0, 0, 0, 1, 0x4E, 0x01, 0x05, 0x4A}, identifier()})},
      {AV_CODEC_ID_HEVC, 1, concat({{0, 0, 0, 1, 0x4E, 0x01, 0x05, 0x48}, identifier()})},
      {AV_CODEC_ID_MPEG4, 2, {}},
      {AV_CODEC_ID_MPEG4, 1, {}},
      {AV_CODEC_ID_MJPEG, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << avcodec_get_name(c.codec) << " v" << c.version);
    const bytes record = record_for(c.version, picture);
    packet_ptr pkt = encoded_packet(picture);
    uint8_t* rec = heap_copy(record);
    b2_insert(pkt.get(), rec, static_cast<int32_t>(record.size()), c.codec);

    bytes escaped = record;
    // Escaping happens in place and only for codecs with a prefix.
    if (!c.prefix.empty()) b2_escape(escaped.data(), static_cast<int32_t>(escaped.size()));
    const bytes expected = concat({c.prefix, escaped, picture});
    ASSERT_EQ(pkt->size, static_cast<int>(expected.size()));
    // The packet grows by the prefix plus the 58- or 56-byte record.
    EXPECT_EQ(expected.size() - picture.size(),
              c.prefix.empty() ? (c.version == 2 ? 58u : 56u) : c.prefix.size() + (c.version == 2 ? 58u : 56u));
    EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), expected);
    EXPECT_EQ(bytes(pkt->data + c.prefix.size(), pkt->data + c.prefix.size() + 4),
              c.prefix.empty() ? (bytes{0, 0, 1, 0xB2}) : (bytes{0xAA, 0xAA, 0xAB, 0xB2}));
    // b2_insert escapes the caller's buffer in place, so afterwards rec holds the escaped record.
    EXPECT_EQ(bytes(rec, rec + record.size()), escaped);  // the caller's buffer holds what went in
    // The picture stands behind the record, as hashed, and the padding is zero.
    const size_t pic_at = c.prefix.size() + record.size();
    // Verification uses the unescaped record; its size minus the 10-byte block is the header
    // length.
    EXPECT_EQ(b2_verify_hash(record.data(), static_cast<int32_t>(record.size()) - 10, pkt->data + pic_at,
                             pkt->size - static_cast<int>(pic_at)),
              1);
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(pkt->data[pkt->size + i], 0);
    EXPECT_EQ(pkt->pts, 3003);
    EXPECT_EQ(pkt->dts, 1001);
    EXPECT_EQ(pkt->flags, AV_PKT_FLAG_KEY);
    EXPECT_EQ(pkt->stream_index, 0);
    size_t side_size = 0;
    // Side data must be carried over unchanged.
    const uint8_t* side = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, &side_size);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(bytes(side, side + side_size), bytes(10, 7));
    free(rec);
  }
}

TEST(RecordInsert, EscapesAllButTheLastThreeBytesForSeiCodecsOnly) {
  // 00 00 01 at the start, inside, and as the last three bytes of the record buffer.
  const bytes record = {0, 0, 1, 0xB2, 2, 0, 0, 1, 7, 0x40, 1, 0, 0, 1, 9, 0, 0, 1};
  // Each 00 00 01 becomes AA AA AB, except the one in the final three bytes.
  const bytes escaped = {0xAA, 0xAA, 0xAB, 0xB2, 2, 0xAA, 0xAA, 0xAB, 7, 0x40, 1, 0xAA, 0xAA, 0xAB, 9, 0, 0, 1};
  for (AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MPEG4}) {
    SCOPED_TRACE(avcodec_get_name(codec));
    const bool sei = codec != AV_CODEC_ID_MPEG4;
    // Prefix sizes are 4 + 3 + 16 = 23 for H.264 and 4 + 4 + 16 = 24 for HEVC; MPEG-4 has none.
    const size_t n = codec == AV_CODEC_ID_H264 ? 23 : codec == AV_CODEC_ID_HEVC ? 24 : 0;
    packet_ptr pkt = encoded_packet(picture);
    uint8_t* rec = heap_copy(record);
    b2_insert(pkt.get(), rec, static_cast<int32_t>(record.size()), codec);
    const bytes& want = sei ? escaped : record;
    ASSERT_EQ(pkt->size, static_cast<int>(n + record.size() + picture.size()));
    EXPECT_EQ(bytes(pkt->data + n, pkt->data + n + record.size()), want);
    EXPECT_EQ(bytes(rec, rec + record.size()), want);
    free(rec);
  }
}

TEST(RecordInsert, EmptyPictureGetsTheRecordAlone) {
  packet_ptr pkt(av_packet_alloc());
  const bytes record = record_for(2, {});
  uint8_t* rec = heap_copy(record);
  // With MPEG-4 and no picture, the packet becomes the 58 record bytes alone.
  b2_insert(pkt.get(), rec, 58, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), record);
  free(rec);
}

// A packet that cannot grow keeps its payload, and the record buffer is not escaped.
TEST(RecordInsert, FailedGrowthLeavesPacketAndRecordAsTheyWere) {
  const bytes record = record_for(2, picture);
  for (AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MJPEG}) {
    SCOPED_TRACE(avcodec_get_name(codec));
    // FFmpeg refuses the allocation.
    packet_ptr pkt = encoded_packet(picture);
    const uint8_t* data = pkt->data;
    uint8_t* rec = heap_copy(record);
    // The cap leaves room for the picture and padding plus 8 bytes, fewer than the 58 the record
    // needs, so growth fails; it is lifted again before the checks.
    av_max_alloc(picture.size() + AV_INPUT_BUFFER_PADDING_SIZE + 8);
    b2_insert(pkt.get(), rec, 58, codec);
    av_max_alloc(INT_MAX);
    EXPECT_EQ(pkt->data, data);
    EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), picture);
    EXPECT_EQ(bytes(rec, rec + 58), record);
    EXPECT_EQ(pkt->pts, 3003);

    // A payload whose size leaves no room in an int for the record and the padding; its
    // bytes are never touched.
    uint8_t small[4] = {1, 2, 3, 4};
    packet_ptr big(av_packet_alloc());
    big->data = small;
    // size + 58 + padding comes to INT_MAX + 1, so the new size does not fit in an int and the
    // packet must stay as it was.
    big->size = INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE - 57;
    b2_insert(big.get(), rec, 58, codec);
    EXPECT_EQ(big->data, small);
    EXPECT_EQ(big->size, INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE - 57);
    // The failed call attaches no buffer to the packet.
    EXPECT_EQ(big->buf, nullptr);
    EXPECT_EQ(bytes(rec, rec + 58), record);
    big->data = nullptr;
    big->size = 0;
    free(rec);
  }
}

// What an MP4 or MKV muxer stores: every four-byte start code replaced by the big-endian
// length of the NAL unit behind it.
bytes to_length_prefixed(bytes b) {
  std::vector<size_t> starts;
  // Only four-byte start codes are replaced; each length runs to the next start code or to the
  // end.
  for (size_t i = 0; i + 4 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) starts.push_back(i);
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
    uint32_t len = static_cast<uint32_t>(end - starts[k] - 4);
    b[starts[k]] = uint8_t(len >> 24), b[starts[k] + 1] = uint8_t(len >> 16);
    b[starts[k] + 2] = uint8_t(len >> 8), b[starts[k] + 3] = uint8_t(len);
  }
  return b;
}

// The header copy as the pipeline holds it: parsed from an input packet. The version-1
// input's name stands behind two NUL bytes, which the parse removes.
bytes parsed_input_header(int version) {
  bytes in = header(version);
  // The version-1 input carries two NULs ahead of the name; cutting back to 46 bytes drops its
  // last two.
  if (version == 1) in.insert(in.begin() + 12, {0, 0}), in.resize(b2_header_v1_len);
  // Filling to 120 bytes meets the parse's 100-byte minimum.
  in.resize(120, 0x11);
  auto pkt = test::padded_packet(in);
  int32_t len = 0;
  b2_header* h = b2_parse_header(pkt.get(), &len, 0, 0);
  EXPECT_NE(h, nullptr);
  bytes out(reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + len);
  free(h);
  return out;
}

TEST(ReinsertedRecordRoundTrip, ReadBackFromStartCodeAndLengthPrefixedPackets) {
  for (AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
    for (int version : {1, 2}) {
      for (bool length_prefixed : {false, true}) {
        SCOPED_TRACE(testing::Message() << avcodec_get_name(codec) << " v" << version
                                        << (length_prefixed ? " length-prefixed" : " start codes"));
        const bytes hdr = parsed_input_header(version);
        ASSERT_EQ(hdr.size(), version == 2 ? 48u : 46u);
        // The parsed copy has the name at offset 12 with the NULs removed.
        ASSERT_EQ(hdr[12], 'C');

        // Writing side: hash block, then insertion.
        packet_ptr out = encoded_packet(picture);
        uint8_t* rec = heap_copy(hdr);
        int32_t len = b2_append_hash(&rec, static_cast<int32_t>(hdr.size()), out.get());
        b2_insert(out.get(), rec, len, codec);
        free(rec);
        bytes stored(out->data, out->data + out->size);
        // The start codes already in the packet are converted, including the one opening the SEI
        // unit.
        if (length_prefixed) stored = to_length_prefixed(stored);

        // Reading side: the preparation of an input packet, then the search and the parse.
        packet_ptr in = test::padded_packet(stored);
        // The return is 2 when the data still opens with 00 00 00 01, and 1 after the lengths have
        // been rewritten.
        EXPECT_EQ(length_prefix_to_start_codes(in->data, in->size), length_prefixed ? 1 : 2);
        // This undoes b2_escape in place. Each three-byte form replaces the other, so offsets keep
        // their values.
        EXPECT_EQ(sei_unescape_b2(in->data, in->size), 1);
        const int32_t at = b2_find(in.get());
        // The record starts behind the 23- or 24-byte SEI prefix.
        ASSERT_EQ(at, codec == AV_CODEC_ID_H264 ? 23 : 24);
        int32_t hdr_len = 0;
        b2_header* back = b2_parse_header(in.get(), &hdr_len, 0, at);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(hdr_len, static_cast<int32_t>(hdr.size()));
        EXPECT_EQ(bytes(reinterpret_cast<uint8_t*>(back), reinterpret_cast<uint8_t*>(back) + hdr_len), hdr);
        free(back);

        // The picture follows the header and the 10-byte hash block and must come back unchanged.
        const int32_t pic_at = at + hdr_len + b2_hash_block_len;
        EXPECT_EQ(bytes(in->data + pic_at, in->data + in->size), picture);
        EXPECT_EQ(b2_verify_hash(in->data + at, hdr_len, in->data + pic_at, in->size - pic_at), 1);
      }
    }
  }
}

}  // namespace
}  // namespace stellwick
