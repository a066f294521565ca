/*
 * Holds copied packets back and reshapes them before they are written. A key packet opens a group
 * of at most kMaxGroupBytes, and keep_previous keeps references to the group written last.
 * copyable_prefix picks how many held packets stay copies. load_parameter_sets fills the stored
 * headers once; put_parameter_sets and put_parameter_units then splice them into key packets,
 * using buffers from pool_buffer.
 */
#include "pipeline/copy_side.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>

#include "common/log.h"
#include "metadata/length_units.h"
#include "pipeline/stored_form.h"
#include "pipeline/stream_headers.h"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace stellwick {

bool keep_for_group(copy_side& side, AVPacket* pkt) {
  if (pkt->flags & AV_PKT_FLAG_KEY) side.group_open = true;
  // The key flag opens the group before the size test, so a refused key packet still leaves it
  // open. For example, with 30 MiB held a 3 MiB packet would make 33 MiB, over 32 MiB, and is
  // refused untouched.
  if (!side.group_open || side.group_bytes + static_cast<size_t>(std::max(pkt->size, 0)) > kMaxGroupBytes) return false;
  // Slots are only added when all are in use; emptied ones are reused by the next group.
  if (static_cast<size_t>(side.group_count) == side.group.size()) side.group.push_back(packet_alloc_or_die());
  side.group_bytes += static_cast<size_t>(std::max(pkt->size, 0));
  av_packet_move_ref(side.group[static_cast<size_t>(side.group_count++)].get(), pkt);
  return true;
}

bool group_takes(const copy_side& side, const AVPacket* pkt) {
  const bool key = pkt->flags & AV_PKT_FLAG_KEY;
  // A key packet is judged as the first of an empty group, because the group before it is written
  // first.
  const size_t held = key ? 0 : side.group_bytes;
  return (key || side.group_open) && held + static_cast<size_t>(std::max(pkt->size, 0)) <= kMaxGroupBytes;
}

void clear_previous(copy_side& side) {
  for (int i = 0; i < side.previous_count; ++i) av_packet_unref(side.previous[static_cast<size_t>(i)].get());
  side.previous_count = 0;
}

bool keep_previous(copy_side& side, const AVPacket* pkt) {
  if (static_cast<size_t>(side.previous_count) == side.previous.size()) side.previous.push_back(packet_alloc_or_die());
  if (av_packet_ref(side.previous[static_cast<size_t>(side.previous_count)].get(), pkt) < 0) {
    clear_previous(side);
    return false;
  }
  ++side.previous_count;
  return true;
}

// A cut at j works when every stamp before j is below every stamp from j on. For example,
// {0,3,1,2,4} gives suffix minima {0,1,1,2,4}; j=1 (0<1) and j=4 (3<4) pass, so 4 is returned. j
// stops before n, so the needing packet always stays after the cut.
size_t copyable_prefix(const std::vector<int64_t>& stamps) {
  const size_t n = stamps.size();
  if (n == 0) return 0;
  std::vector<int64_t> suffix_min(n);
  suffix_min[n - 1] = stamps[n - 1];
  for (size_t i = n - 1; i-- > 0;) suffix_min[i] = std::min(stamps[i], suffix_min[i + 1]);
  size_t best = 0;
  int64_t prefix_max = INT64_MIN;
  for (size_t j = 1; j < n; ++j) {
    prefix_max = std::max(prefix_max, stamps[j - 1]);
    if (prefix_max < suffix_min[j]) best = j;
  }
  return best;
}

namespace {

void keep_parameter_sets(copy_side& side, const uint8_t* data, int size) {
  if (size <= 0) return;
  // A size of zero or less keeps the sets already loaded.
  side.param_sets.reset(static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(size))));
  memcpy(side.param_sets.get(), data, static_cast<size_t>(size));
  side.param_sets_size = size;
  side.param_units.resize(static_cast<size_t>(length_units_bound(size)));
  // The vector is sized to the bound first, then cut to the bytes the conversion wrote.
  side.param_units.resize(static_cast<size_t>(annexb_to_length_units(data, size, side.param_units.data())));
}

}  // namespace

void load_parameter_sets(copy_side& side, const AVCodecParameters* par, bool length_form) {
  if (!length_form) {
    const std::vector<uint8_t> h = headers_from_start_code_extradata(par->extradata, par->extradata_size, par->codec_id);
    keep_parameter_sets(side, h.data(), static_cast<int>(h.size()));
    return;
  }
  const AVBitStreamFilter* filter =
      av_bsf_get_by_name(par->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
  AVBSFContext* bsf = nullptr;
  // When the filter is missing or fails, the stored headers stay as they were.
  if (!filter || av_bsf_alloc(filter, &bsf) < 0) return;
  if (avcodec_parameters_copy(bsf->par_in, par) >= 0 && av_bsf_init(bsf) >= 0) {
    keep_parameter_sets(side, bsf->par_out->extradata, bsf->par_out->extradata_size);
  }
  av_bsf_free(&bsf);
}

AVBufferRef* pool_buffer(buffer_pool_ptr& pool, int64_t& pool_size, int64_t need) {
  // The cap keeps the size plus padding within an int.
  if (need > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return nullptr;
  if (!pool || need > pool_size) {
    // For example, a pool of 100 bytes and a need of 150 gives max(150, 200) = 200.
    const int64_t size = std::min<int64_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE, std::max(need, 2 * pool_size));
    pool.reset(av_buffer_pool_init(static_cast<size_t>(size + AV_INPUT_BUFFER_PADDING_SIZE), nullptr));
    pool_size = pool ? size : 0;
    if (!pool) return nullptr;
  }
  return av_buffer_pool_get(pool.get());
}

namespace {

void put_headers(copy_side& side, AVPacket* pkt, int at, const uint8_t* headers, int n) {
  if (at < 0 || at > pkt->size) return;
  const int64_t need = int64_t{n} + pkt->size;
  AVBufferRef* buf = pool_buffer(side.key_pool, side.key_pool_size, need);
  if (!buf) return;
  uint8_t* d = buf->data;
  if (at > 0) memcpy(d, pkt->data, static_cast<size_t>(at));
  memcpy(d + at, headers, static_cast<size_t>(n));
  // For example, with size 10, at 4 and n 20: bytes 0–3 are the old ones, 4–23 the headers, 24–29
  // the old rest, and need is 30.
  if (pkt->size > at) memcpy(d + at + n, pkt->data + at, static_cast<size_t>(pkt->size - at));
  // The padding is zeroed, as FFmpeg asks of input buffers.
  memset(d + need, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_buffer_unref(&pkt->buf);
  pkt->buf = buf;
  pkt->data = d;
  pkt->size = static_cast<int>(need);
}

}  // namespace

void put_parameter_sets(copy_side& side, AVPacket* pkt, int at) {
  put_headers(side, pkt, at, side.param_sets.get(), side.param_sets_size);
}

void put_parameter_units(copy_side& side, AVPacket* pkt, int at) {
  put_headers(side, pkt, at, side.param_units.data(), static_cast<int>(side.param_units.size()));
}

void store_as_length_units(copy_side& side, AVPacket* pkt) {
  take_length_units(pkt, pool_buffer(side.form_pool, side.form_pool_size, length_units_bound(pkt->size)));
}

}  // namespace stellwick
