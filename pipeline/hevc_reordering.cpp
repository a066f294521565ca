#include "pipeline/hevc_reordering.h"

#include <algorithm>
#include <cstring>

namespace stellwick {

namespace {

constexpr int kVps = 32, kSps = 33;

// A unit's bytes without the emulation-prevention bytes, and back.
std::vector<uint8_t> to_rbsp(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = d[i] == 0 ? zeros + 1 : 0;
    out.push_back(d[i]);
  }
  return out;
}

std::vector<uint8_t> from_rbsp(const std::vector<uint8_t>& r) {
  std::vector<uint8_t> out;
  out.reserve(r.size() + r.size() / 64 + 4);
  int zeros = 0;
  for (const uint8_t b : r) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

struct bit_reader {
  const std::vector<uint8_t>& b;
  size_t pos = 0;  // in bits
  bool ok = true;
  uint32_t bit() {
    if (pos >= b.size() * 8) {
      ok = false;
      return 0;
    }
    const uint32_t v = (b[pos / 8] >> (7 - pos % 8)) & 1;
    ++pos;
    return v;
  }
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  void skip(size_t n) {
    pos += n;
    if (pos > b.size() * 8) ok = false;
  }
  uint32_t ue() {
    int zeros = 0;
    while (ok && bit() == 0) {
      if (++zeros > 31) ok = false;
    }
    if (!ok) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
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
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    for (int i = 0; i < len; ++i) bit(0);
    for (int i = len; i >= 0; --i) bit(static_cast<uint32_t>((x >> i) & 1));
  }
};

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
std::vector<uint8_t> rewrite_unit(const uint8_t* d, size_t n, int type, uint32_t reorder) {
  const std::vector<uint8_t> rbsp = to_rbsp(d, n);
  bit_reader r{rbsp};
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
  if (!r.ok || max_sub_layers_minus1 > 6) return {};
  const bool all_layers = r.bit();
  const size_t loop_start = r.pos;
  struct ordering {
    uint32_t buffering_minus1, reorder, latency_plus1;
  };
  std::vector<ordering> loop;
  for (uint32_t i = all_layers ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    ordering o{};
    o.buffering_minus1 = r.ue();
    o.reorder = r.ue();
    o.latency_plus1 = r.ue();
    loop.push_back(o);
  }
  const size_t loop_end = r.pos;
  // The rest up to the stop bit, which must be there.
  size_t stop = rbsp.size() * 8;
  while (stop > loop_end && !((rbsp[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1)) --stop;
  if (!r.ok || stop <= loop_end) return {};
  if (std::all_of(loop.begin(), loop.end(), [&](const ordering& o) { return o.reorder >= reorder; })) return {};

  bit_writer w;
  bit_reader copy{rbsp};
  for (size_t i = 0; i < loop_start; ++i) w.bit(copy.bit());
  for (const ordering& o : loop) {
    const uint32_t re = std::max(o.reorder, reorder);
    w.ue(std::max(o.buffering_minus1, re));
    w.ue(re);
    w.ue(o.latency_plus1);
  }
  copy.pos = loop_end;
  for (size_t i = loop_end; i < stop; ++i) w.bit(copy.bit());  // the stop bit included
  while (w.pos % 8) w.bit(0);
  return from_rbsp(w.b);
}

}  // namespace

std::vector<uint8_t> hevc_headers_declaring_reordering(const uint8_t* data, int size, int reorder) {
  if (!data || size <= 0 || reorder <= 0) return {};
  // Units by their start codes; each goes out behind a four-byte one.
  std::vector<std::pair<size_t, size_t>> units;  // payload begin, end
  const size_t n = static_cast<size_t>(size);
  size_t begin = SIZE_MAX;
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (begin != SIZE_MAX) units.emplace_back(begin, i);
    begin = i + 3;
    i += 2;
  }
  if (begin == SIZE_MAX) return {};
  units.emplace_back(begin, n);

  std::vector<uint8_t> out;
  bool changed = false;
  for (auto [b, e] : units) {
    while (e > b && data[e - 1] == 0) --e;  // the next start code's leading zero
    if (e <= b + 2) continue;
    const int type = (data[b] >> 1) & 0x3F;
    std::vector<uint8_t> unit;
    if (type == kVps || type == kSps) unit = rewrite_unit(data + b, e - b, type, static_cast<uint32_t>(reorder));
    changed |= !unit.empty();
    if (unit.empty()) unit.assign(data + b, data + e);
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
  auto* block = static_cast<uint8_t*>(av_mallocz(x.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!block) return false;
  memcpy(block, x.data(), x.size());
  av_free(enc->extradata);
  enc->extradata = block;
  enc->extradata_size = static_cast<int>(x.size());
  return true;
}

}  // namespace stellwick
