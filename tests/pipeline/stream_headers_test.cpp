/*
 * Checks the stream-header helpers on hand-built packets: finding parameter sets or a VOL in
 * start-code packets and where a leading delimiter ends, taking parameter sets out of start-code
 * extradata, inserting bytes into a packet and widening start codes, clearing a VOL's low_delay
 * flag, telling a coded intra VOP from other VOPs, and counting how many held packets
 * copyable_prefix lets through. The constants are whole units with their start codes, which cat
 * joins into test packets. Each test walks a table of rows, with SCOPED_TRACE naming the row that
 * fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/copy_side.h"
#include "pipeline/stream_headers.h"
#include "tests/metadata/record_packets.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;

// Joins the parts in order through test::concat.
bytes cat(std::initializer_list<bytes> parts) { return test::concat(parts); }

// Some units use three-byte start codes and others four, so mixed code lengths are exercised.
const bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
const bytes sps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x0A};
const bytes pps = {0, 0, 1, 0x68, 0xEE, 0x3C};
const bytes sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00};
const bytes idr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21};
const bytes hevc_aud = {0, 0, 0, 1, 0x46, 0x01, 0x50};
const bytes hevc_vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C};
const bytes hevc_sps = {0, 0, 0, 1, 0x42, 0x01, 0x01};
const bytes hevc_pps = {0, 0, 0, 1, 0x44, 0x01, 0xC1};
const bytes hevc_sei = {0, 0, 1, 0x4E, 0x01, 0x05, 0x10};
const bytes hevc_idr = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
// MPEG-4 Part 2 units: visual object sequence (0xB0), VOL (0x20), user data (0xB2) and VOP (0xB6).
const bytes vos = {0, 0, 1, 0xB0, 0x01};
const bytes vol = {0, 0, 1, 0x20, 0x00, 0xC4};
const bytes user_data = {0, 0, 1, 0xB2, 'L', 'a', 'v', 'c'};
const bytes vop = {0, 0, 1, 0xB6, 0x10, 0x60};

TEST(StreamHeaders, FoundInPacketsAndPlacedBehindADelimiter) {
  struct row {
    const char* name;
    AVCodecID codec;
    bytes packet;
    bool carries;
    int offset;
  };
  // offset is the end of a leading access unit delimiter, 6 bytes for the H.264 one and 7 for
  // HEVC, or 0 when none leads; an SEI first leaves it at 0. For HEVC a PPS without an SPS does
  // not count as headers, and for MPEG-4 only a VOL does.
  const row rows[] = {
      {"h264 key picture alone", AV_CODEC_ID_H264, cat({sei, idr}), false, 0},
      {"h264 with its sets", AV_CODEC_ID_H264, cat({sps, pps, idr}), true, 0},
      {"h264 delimiter first", AV_CODEC_ID_H264, cat({aud, idr}), false, 6},
      {"h264 delimiter and sets", AV_CODEC_ID_H264, cat({aud, sps, pps, idr}), true, 6},
      {"h264 delimiter alone", AV_CODEC_ID_H264, aud, false, 6},
      {"hevc with its sets", AV_CODEC_ID_HEVC, cat({hevc_aud, hevc_vps, hevc_sps, hevc_pps, hevc_idr}), true, 7},
      {"hevc parameter set but no SPS", AV_CODEC_ID_HEVC, cat({hevc_pps, hevc_idr}), false, 0},
      {"mpeg4 VOL", AV_CODEC_ID_MPEG4, cat({vos, vol, vop}), true, 0},
      {"mpeg4 user data only", AV_CODEC_ID_MPEG4, cat({user_data, vop}), false, 0},
      {"mjpeg", AV_CODEC_ID_MJPEG, {0xFF, 0xD8, 0xFF, 0xDB}, false, 0},
      {"empty", AV_CODEC_ID_H264, {}, false, 0},
      {"start code cut short", AV_CODEC_ID_H264, {0, 0, 1}, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const int size = static_cast<int>(r.packet.size());
    EXPECT_EQ(carries_stream_headers(r.packet.data(), size, r.codec), r.carries);
    EXPECT_EQ(headers_offset(r.packet.data(), size, r.codec), r.offset);
  }
}

TEST(StreamHeaders, EncoderExtradataGivesItsParameterSetsOnly) {
  struct row {
    const char* name;
    AVCodecID codec;
    bytes extradata, want;
  };
  // The PPS constant has a three-byte code, so its wanted form pps4 carries the widened four-byte
  // one.
  const bytes sps4 = sps, pps4 = {0, 0, 0, 1, 0x68, 0xEE, 0x3C};
  // Output is the parameter sets alone, each behind a four-byte code, except MPEG-4, whose
  // extradata comes back whole. An avcC record (opening with 1, not a start code), a codec other
  // than these, or no extradata gives an empty result.
  const row rows[] = {
      {"h264: SEI left out, three-byte codes widened", AV_CODEC_ID_H264, cat({sps, sei, pps}), cat({sps4, pps4})},
      {"hevc: prefix SEI left out", AV_CODEC_ID_HEVC, cat({hevc_vps, hevc_sps, hevc_pps, hevc_sei}),
       cat({hevc_vps, hevc_sps, hevc_pps})},
      {"mpeg4 as it is", AV_CODEC_ID_MPEG4, cat({vos, vol, user_data}), cat({vos, vol, user_data})},
      {"avcC", AV_CODEC_ID_H264, {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x0A}, {}},
      {"other codec", AV_CODEC_ID_MJPEG, cat({sps}), {}},
      {"none", AV_CODEC_ID_H264, {}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(headers_from_start_code_extradata(r.extradata.data(), static_cast<int>(r.extradata.size()), r.codec), r.want);
  }
}

TEST(StreamHeaders, PacketBytesGrowInPlace) {
  packet_ptr pkt = packet_alloc_or_die();
  const bytes body = cat({aud, idr});
  ASSERT_EQ(av_new_packet(pkt.get(), static_cast<int>(body.size())), 0);
  memcpy(pkt->data, body.data(), body.size());
  // Inserts the SPS at byte 6, right after the delimiter, moving the picture behind it and growing
  // the packet by the SPS's 8 bytes.
  ASSERT_TRUE(put_into_packet(pkt.get(), 6, sps.data(), static_cast<int>(sps.size())));
  EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), cat({aud, sps, idr}));
  EXPECT_FALSE(put_into_packet(pkt.get(), pkt->size + 1, sps.data(), 4));  // outside: unchanged
  EXPECT_EQ(pkt->size, static_cast<int>(cat({aud, sps, idr}).size()));

  // Every three-byte start code becomes a four-byte one; four-byte ones stay.
  ASSERT_TRUE(widen_start_codes(pkt.get()));
  // Only the picture unit had a three-byte code, so only it grows, by one byte.
  const bytes idr4 = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21};
  EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), cat({aud, sps, idr4}));
  // Both a three-byte code at byte 0 and one mid-packet widen: 9 bytes become 11.
  const bytes leading = {0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65};
  av_packet_unref(pkt.get());
  ASSERT_EQ(av_new_packet(pkt.get(), static_cast<int>(leading.size())), 0);
  memcpy(pkt->data, leading.data(), leading.size());
  ASSERT_TRUE(widen_start_codes(pkt.get()));
  EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), (bytes{0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65}));
}

// A VOL unit's bytes from its fields, the bits behind the flag set to ones.
struct vol_fields {
  bool layer_id = false;   // is_object_layer_identifier: verid and priority follow
  bool extended_par = false;  // aspect_ratio_info 15: pixel width and height follow
  bool control = true;     // vol_control_parameters: chroma format, low_delay, vbv flag
  // The flag clear_vol_low_delay clears; written only when control is set.
  bool low_delay = true;
};

// Writes the fields most significant bit first in VOL order, then ten 1 bits and 1s up to a byte
// boundary, so the flag's position moves with layer_id and extended_par: with the plain fields it
// follows 1+8+1+4+1+2 = 17 bits.
bytes vol_unit(const vol_fields& f) {
  std::vector<int> bits;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  };
  put(0, 1);     // random_accessible_vol
  put(1, 8);     // simple object type
  put(f.layer_id, 1);
  if (f.layer_id) put(0x09, 7);
  put(f.extended_par ? 15 : 1, 4);
  // Eight bits each of pixel width and height.
  if (f.extended_par) put(0xFFFF, 16);
  put(f.control, 1);
  if (f.control) {
    // chroma_format, then low_delay, then a 0 for the vbv flag.
    put(1, 2);
    put(f.low_delay, 1);
    put(0, 1);
  }
  put(0x3FF, 10);
  while (bits.size() % 8 != 0) bits.push_back(1);
  bytes out = {0, 0, 1, 0x20};
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | bits[i + k]);
    out.push_back(b);
  }
  return out;
}

TEST(StreamHeaders, VolLowDelayFlagIsClearedInFrontOfThePictureOnly) {
  struct row {
    const char* name;
    vol_fields f;
  };
  const row rows[] = {
      {"plain", {}},
      {"layer identifier", {true, false, true, true}},
      {"extended pixel aspect", {false, true, true, true}},
      {"both", {true, true, true, true}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vol_fields cleared = r.f;
    cleared.low_delay = false;
    // The VOL behind the picture is picture data, not a header.
    bytes data = cat({vos, vol_unit(r.f), vop, vol_unit(r.f)});
    // Only the VOL in front of the first VOP changes; the copy after the VOP stays as written.
    clear_vol_low_delay(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(data, cat({vos, vol_unit(cleared), vop, vol_unit(r.f)}));
  }
  // Nothing stated, nothing changed; a VOL cut short is read no further than its end, and
  // its flag cleared only when the cut leaves it in.
  vol_fields unstated;
  // Without control parameters there is no low_delay bit to clear.
  unstated.control = false;
  bytes data = cat({vos, vol_unit(unstated)});
  const bytes before = data;
  clear_vol_low_delay(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(data, before);
  vol_fields cleared;
  cleared.low_delay = false;
  // With 17 bits in front, the flag lies in payload byte 2, unit byte 6; cuts of 4 to 6 bytes end
  // before it and are left alone, while a cut of 7 keeps it and has it cleared.
  const size_t flag_byte = 4 + 17 / 8;  // 17 bits in front of it
  for (size_t cut = 4; cut < vol_unit({}).size(); ++cut) {
    bytes v = vol_unit({});
    v.resize(cut);
    bytes want = cut > flag_byte ? vol_unit(cleared) : v;
    want.resize(cut);
    clear_vol_low_delay(v.data(), static_cast<int>(v.size()));
    EXPECT_EQ(v, want) << cut;
  }
}

// Xvid's VOL (a time resolution of 30: five bits of time increment) and its VOPs: a coded
// intra VOP, a P-VOP, and the placeholder of intra type that codes nothing, which it writes
// where a packed B-VOP stood.
TEST(StreamHeaders, OnlyACodedIntraVopStartsAPicture) {
  const bytes xvid_vol = {0, 0, 1, 0x20, 0x08, 0xBC, 0x04, 0x06, 0x84, 0x00, 0x7B, 0x0C, 0x50, 0x10, 0xB4, 0x51, 0x8F};
  const bytes coded_intra = {0, 0, 1, 0xB6, 0x10, 0x61, 0x0F, 0x85};
  const bytes placeholder = {0, 0, 1, 0xB6, 0x16, 0x4F};
  const bytes p_vop = {0, 0, 1, 0xB6, 0x51, 0xCF};
  // The width comes from the VOL; a packet with no VOL gives -1.
  EXPECT_EQ(vop_time_increment_bits(xvid_vol.data(), static_cast<int>(xvid_vol.size())), 5);
  EXPECT_EQ(vop_time_increment_bits(vos.data(), static_cast<int>(vos.size())), -1);
  struct row {
    const char* name;
    bytes packet;
    int time_bits;
    int want;
  };
  // Only the first VOP decides: 1 for a coded intra, 0 for any other VOP or one whose header is
  // cut, -1 when no VOP is present. Without a known time width, the placeholder counts by its
  // intra type alone.
  const row rows[] = {
      {"coded intra behind its headers", cat({vos, xvid_vol, user_data, coded_intra}), 5, 1},
      {"placeholder", placeholder, 5, 0},
      {"placeholder, no VOL known: its type counts", placeholder, -1, 1},
      {"P behind a packed B", cat({p_vop, coded_intra}), 5, 0},
      {"cut in its header", bytes(placeholder.begin(), placeholder.end() - 1), 5, 0},
      {"headers only", cat({vos, xvid_vol}), 5, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(first_vop_is_coded_intra(r.packet.data(), static_cast<int>(r.packet.size()), r.time_bits), r.want);
  }
}

TEST(CopySide, CopiedPrefixEndsBeforeTheFirstPictureShownAfterTheRun) {
  struct row {
    const char* name;
    // In each row the count runs from the front of the held packets and stops at the first stamp
    // greater than the last one: in the mini-group row the last is 5, so P6 at index 4 stops it at
    // 4.
    std::vector<int64_t> stamps;  // held packets, then the first one that needs its picture
    size_t want;
  };
  const row rows[] = {
      {"in order", {0, 1, 2, 3}, 3},
      {"the key picture alone", {0, 3, 1, 2}, 1},            // I0 P3 B1 | B2
      {"a whole mini-group", {0, 3, 1, 2, 6, 4, 5}, 4},     // I0 P3 B1 B2 | P6 B4 | B5
      {"the key picture shown last", {5, 1, 2}, 0},
      {"only the needing one", {7}, 0},
      {"none", {}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(copyable_prefix(r.stamps), r.want);
  }
}

}  // namespace
}  // namespace stellwick
