#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ffmpeg_ptr.h"

namespace stellwick {

// What the road keeps for packets it copies: their group for a decoder that may need it,
// and the input's parameter sets for key packets.
struct copy_side {
  // The copied packets since the last key packet, as the decoder takes them (bytes back to
  // back, and their sizes): the first decoded packet may refer to them. Cleared, not
  // freed, at each key packet.
  std::vector<uint8_t> group_bytes;
  std::vector<int> group_sizes;
  bool group_open = false;  // a key packet started the group and it fits

  // The input's parameter sets in start-code form, put in front of copied key packets:
  // a length-prefixed input keeps them in its extradata, and the output's are our encoder's.
  std::unique_ptr<uint8_t[], free_deleter> param_sets;
  int param_sets_size = 0;
  // Buffers for those key packets, each as large as the largest one so far needed.
  buffer_pool_ptr key_pool;
  int64_t key_pool_size = 0;  // payload bytes of each pool buffer, padding not counted
};

// Copied bytes kept since the last key packet; a longer group is not kept.
constexpr size_t kMaxGroupBytes = size_t{32} << 20;

// Keeps a copied packet's bytes, in case a later packet of its group is decoded.
void keep_for_group(copy_side& side, const AVPacket* pkt);

// Frees the kept group; from then on nothing is kept.
void drop_group(copy_side& side);

// The parameter sets of avcC / hvcC extradata in start-code form, as FFmpeg's own
// converting filter lays them out; none when the filter cannot give them.
void load_parameter_sets(copy_side& side, const AVCodecParameters* par);

// Puts the loaded parameter sets in front of a key packet's bytes, in a pool buffer that
// the muxer hands back when done: copied key packets cost no allocation once the pool is
// as large as the largest of them. Without a buffer the packet stays as it is.
void put_parameter_sets(copy_side& side, AVPacket* pkt);

}  // namespace stellwick
