/*
 * Raises the reordering that HEVC parameter sets declare. The extradata is cut into units at its
 * start codes. Each VPS and SPS loses its emulation-prevention bytes and is read field by field up
 * to its sub-layer ordering loop. It is then rebuilt bit by bit with the loop's counts raised, the
 * bits after the loop copied unchanged, and gets its emulation-prevention bytes back. The kept
 * units go out behind four-byte start codes, and declare_reordering puts the result in the
 * encoder's extradata.
 */
#include "pipeline/hevc_reordering.h"

#include <algorithm>
#include <cstring>

#include "metadata/byte_cursor.h"

namespace stellwick {

namespace {

constexpr int kVps = 32, kSps = 33;

// A unit's bytes without the emulation-prevention bytes, and back.
std::vector<uint8_t> to_rbsp(byte_cursor in) {
  std::vector<uint8_t> out;
  out.reserve(in.size());
  int zeros = 0;
  while (in.bytes_left() > 0) {
    const uint8_t b = in.get_byte();
    // A 3 after two zero bytes was put in by the writer and is dropped; the count starts over, so
    // 00 00 03 00 00 03 loses both 3s.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::vector<uint8_t> from_rbsp(const std::vector<uint8_t>& r) {
  std::vector<uint8_t> out;
  out.reserve(r.size() + r.size() / 64 + 4);
  int zeros = 0;
  for (const uint8_t b : r) {
    // A byte up to 3 after two zeros would read as a start code or as a dropped 3, so a 3 goes in
    // before it: 00 00 01 becomes 00 00 03 01.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Fields of an RBSP; ok turns false for good once a read leaves it or a code is too
// long, and then no value read counts.
struct bit_reader {
  bit_cursor bits;
  bool bad_code = false;
  explicit bit_reader(const std::vector<uint8_t>& b) : bits(byte_cursor(b.data(), b.size())) {}
  bool ok() const { return !bad_code && !bits.overread(); }
  size_t pos() const { return static_cast<size_t>(bits.tell()); }
  uint32_t bit() { return bits.get_bit(); }
  uint32_t u(int n) { return bits.get_bits(n); }
  void skip(size_t n) { bits.skip_bits(static_cast<int64_t>(n)); }
  // A code too long for the cursor gives a negative value: 0 is returned and ok() stays false.
  uint32_t ue() {
    const int64_t v = bits.get_ue();
    if (v < 0) bad_code = true;
    return v < 0 ? 0 : static_cast<uint32_t>(v);
  }
};

struct bit_writer {
  std::vector<uint8_t> b;
  size_t pos = 0;
  void bit(uint32_t v) {
    if (pos % 8 == 0) b.push_back(0);
    if (v) b.back() |= static_cast<uint8_t>(0x80 >> (pos % 8));
    ++pos;
  }
  void u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  // Exp-Golomb: v+1 has len bits below its top one, so len zeros go first, then v+1 in len+1 bits;
  // 3 gives 4 = 100, written 00100.
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    for (int i = 0; i < len; ++i) bit(0);
    for (int i = len; i >= 0; --i) bit(static_cast<uint32_t>((x >> i) & 1));
  }
};

// Skips profile_tier_level: a present-flag pair per lower sub-layer, the pairs padded to eight,
// then each present sub-layer profile (88 bits) and level (8 bits).
void skip_profile_tier_level(bit_reader& r, uint32_t max_sub_layers_minus1) {
  r.skip(88 + 8);  // the general profile and level
  bool profile[8] = {}, level[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile[i] = r.bit();
    level[i] = r.bit();
  }
  if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) r.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
}

// The unit (NAL header included) with its sub-layer ordering loop declaring at least
// `reorder` pictures; empty when it declares as much already or cannot be read.
std::vector<uint8_t> rewrite_unit(const byte_cursor& unit, int type, uint32_t reorder) {
  const std::vector<uint8_t> rbsp = to_rbsp(unit);
  bit_reader r(rbsp);
  r.skip(16);  // NAL unit header
  uint32_t max_sub_layers_minus1 = 0;
  if (type == kVps) {
    r.skip(4 + 1 + 1 + 6);
    max_sub_layers_minus1 = r.u(3);
    r.skip(1 + 16);
    skip_profile_tier_level(r, max_sub_layers_minus1);
  } else {
    r.skip(4);
    max_sub_layers_minus1 = r.u(3);
    r.skip(1);
    skip_profile_tier_level(r, max_sub_layers_minus1);
    r.ue();  // sps_seq_parameter_set_id
    if (r.ue() == 3) r.skip(1);  // chroma_format_idc, separate_colour_plane_flag
    r.ue();
    r.ue();  // picture size
    if (r.bit()) {
      for (int i = 0; i < 4; ++i) r.ue();  // conformance window
    }
    r.ue();
    r.ue();  // bit depths
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  }
  // More than 7 sub-layers is outside the syntax, and after a failed read the loop's place is
  // unknown.
  if (!r.ok() || max_sub_layers_minus1 > 6) return {};
  const bool all_layers = r.bit();
  const size_t loop_start = r.pos();
  struct ordering {
    uint32_t buffering_minus1, reorder, latency_plus1;
  };
  std::vector<ordering> loop;
  // With the present flag clear, only the highest sub-layer's entry is coded.
  for (uint32_t i = all_layers ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    ordering o{};
    o.buffering_minus1 = r.ue();
    o.reorder = r.ue();
    o.latency_plus1 = r.ue();
    loop.push_back(o);
  }
  const size_t loop_end = r.pos();
  // The rest up to the stop bit, which must be there.
  size_t stop = rbsp.size() * 8;
  while (stop > loop_end && !r.bits.peek_bit_at(static_cast<int64_t>(stop) - 1)) --stop;
  // Without a one bit after the loop, there is no stop bit to copy up to.
  if (!r.ok() || stop <= loop_end) return {};
  // Every entry declares enough already: the unit is kept byte for byte.
  if (std::all_of(loop.begin(), loop.end(), [&](const ordering& o) { return o.reorder >= reorder; })) return {};

  bit_writer w;
  bit_reader copy(rbsp);
  for (size_t i = 0; i < loop_start; ++i) w.bit(copy.bit());
  for (const ordering& o : loop) {
    // The buffer must hold the pictures it reorders, so buffering_minus1 rises with them: entry
    // {1, 0, 0} with reorder 2 becomes {2, 2, 0}.
    const uint32_t re = std::max(o.reorder, reorder);
    w.ue(std::max(o.buffering_minus1, re));
    w.ue(re);
    w.ue(o.latency_plus1);
  }
  copy.bits.seek(static_cast<int64_t>(loop_end));
  for (size_t i = loop_end; i < stop; ++i) w.bit(copy.bit());  // the stop bit included
  while (w.pos % 8) w.bit(0);
  // Zero bits fill out the last byte, and the RBSP then gets its emulation-prevention bytes back.
  return from_rbsp(w.b);
}

}  // namespace

std::vector<uint8_t> hevc_headers_declaring_reordering(const uint8_t* data, int size, int reorder) {
  const byte_cursor in = byte_cursor::of(data, size);
  if (in.size() == 0 || reorder <= 0) return {};
  // Units by their start codes; each goes out behind a four-byte one.
  std::vector<std::pair<size_t, size_t>> units;  // payload begin, end
  const size_t n = in.size();
  size_t begin = SIZE_MAX;
  // Each start code's three bytes are passed over; a unit runs from behind one start code to the
  // next, and the last runs to the end.
  for (ptrdiff_t i = 0; (i = in.find_start_code(i)) >= 0; i += 3) {
    if (begin != SIZE_MAX) units.emplace_back(begin, static_cast<size_t>(i));
    begin = static_cast<size_t>(i) + 3;
  }
  if (begin == SIZE_MAX) return {};
  units.emplace_back(begin, n);

  std::vector<uint8_t> out;
  bool changed = false;
  for (auto [b, e] : units) {
    while (e > b && in.peek_at(static_cast<ptrdiff_t>(e) - 1) == 0) --e;  // the next start code's leading zero
    // Two bytes or fewer hold no more than a NAL header, and such a unit is dropped.
    if (e <= b + 2) continue;
    const byte_cursor nal = in.sub(static_cast<ptrdiff_t>(b), e - b);
    const int type = (nal.peek_at(0) >> 1) & 0x3F;
    std::vector<uint8_t> unit;
    if (type == kVps || type == kSps) unit = rewrite_unit(nal, type, static_cast<uint32_t>(reorder));
    changed |= !unit.empty();
    if (unit.empty()) unit.assign(nal.start, nal.end);
    const uint8_t start[] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), unit.begin(), unit.end());
  }
  if (!changed) return {};
  return out;
}

bool declare_reordering(AVCodecContext* enc, int reorder) {
  const std::vector<uint8_t> x = hevc_headers_declaring_reordering(enc->extradata, enc->extradata_size, reorder);
  if (x.empty()) return false;
  // The new block is zeroed, with the padding FFmpeg asks of extradata; the old one is freed only
  // once the copy is in place, so a failed allocation changes nothing.
  auto* block = static_cast<uint8_t*>(av_mallocz(x.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!block) return false;
  memcpy(block, x.data(), x.size());
  av_free(enc->extradata);
  enc->extradata = block;
  enc->extradata_size = static_cast<int>(x.size());
  return true;
}

}  // namespace stellwick
