#include "pipeline/copy_side.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/log.h"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace stellwick {

void keep_for_group(copy_side& side, const AVPacket* pkt) {
  if (pkt->flags & AV_PKT_FLAG_KEY) {
    side.group_bytes.clear();
    side.group_sizes.clear();
    side.group_open = true;
  }
  if (!side.group_open || pkt->size <= 0) return;
  if (side.group_bytes.size() + static_cast<size_t>(pkt->size) > kMaxGroupBytes) {
    side.group_open = false;  // too long to replay; wait for the next key packet
    return;
  }
  side.group_bytes.insert(side.group_bytes.end(), pkt->data, pkt->data + pkt->size);
  side.group_sizes.push_back(pkt->size);
}

void drop_group(copy_side& side) {
  side.group_bytes = {};
  side.group_sizes = {};
  side.group_open = false;
}

void load_parameter_sets(copy_side& side, const AVCodecParameters* par) {
  const AVBitStreamFilter* filter =
      av_bsf_get_by_name(par->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
  AVBSFContext* bsf = nullptr;
  if (!filter || av_bsf_alloc(filter, &bsf) < 0) return;
  if (avcodec_parameters_copy(bsf->par_in, par) >= 0 && av_bsf_init(bsf) >= 0 && bsf->par_out->extradata_size > 0) {
    const int size = bsf->par_out->extradata_size;
    side.param_sets.reset(static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(size))));
    memcpy(side.param_sets.get(), bsf->par_out->extradata, static_cast<size_t>(size));
    side.param_sets_size = size;
  }
  av_bsf_free(&bsf);
}

void put_parameter_sets(copy_side& side, AVPacket* pkt) {
  const int64_t need = int64_t{side.param_sets_size} + pkt->size;
  if (need > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return;
  if (!side.key_pool || need > side.key_pool_size) {
    const int64_t size = std::min<int64_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE, std::max(need, 2 * side.key_pool_size));
    side.key_pool.reset(av_buffer_pool_init(static_cast<size_t>(size + AV_INPUT_BUFFER_PADDING_SIZE), nullptr));
    side.key_pool_size = side.key_pool ? size : 0;
    if (!side.key_pool) return;
  }
  AVBufferRef* buf = av_buffer_pool_get(side.key_pool.get());
  if (!buf) return;
  uint8_t* d = buf->data;
  memcpy(d, side.param_sets.get(), static_cast<size_t>(side.param_sets_size));
  if (pkt->size > 0) memcpy(d + side.param_sets_size, pkt->data, static_cast<size_t>(pkt->size));
  memset(d + need, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_buffer_unref(&pkt->buf);
  pkt->buf = buf;
  pkt->data = d;
  pkt->size = static_cast<int>(need);
}

}  // namespace stellwick
