#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ffmpeg_ptr.h"

namespace stellwick {

// What the road keeps for packets it copies: the current group's copied packets while it
// is open which of them stay copies, and the input's stream headers for key packets.
struct copy_side {
  // The copied packets since the last key packet, prepared, not yet written: until the
  // group ends, a later packet of it may need its picture, and with it the pictures shown
  // after it. The first group_count slots are in use; the slots stay for the next group.
  std::vector<packet_ptr> group;
  int group_count = 0;
  size_t group_bytes = 0;
  bool group_open = false;  // a key packet started the group

  // The group written last, whole, as copies, kept as the decoder read it (first
  // previous_count slots): the leading pictures of the next key picture may refer to it.
  std::vector<packet_ptr> previous;
  int previous_count = 0;

  // The input's stream headers in start-code form, put into copied key packets that lack
  // them: an input may keep them in its extradata only, and the output's are our encoder's.
  std::unique_ptr<uint8_t[], free_deleter> param_sets;
  int param_sets_size = 0;
  // The same headers as length-prefixed units, for outputs that store that form.
  std::vector<uint8_t> param_units;
  // Buffers for those key packets, each as large as the largest one so far needed.
  buffer_pool_ptr key_pool;
  int64_t key_pool_size = 0;  // payload bytes of each pool buffer, padding not counted
  // Buffers for copies converted to length-prefixed units, likewise.
  buffer_pool_ptr form_pool;
  int64_t form_pool_size = 0;
};

// Payload bytes a group may hold back; a longer one is written as it comes.
constexpr size_t kMaxGroupBytes = size_t{32} << 20;

// Holds a copied packet back with its group (it is moved out of pkt); a key packet opens a
// new group, which must be empty. False, with pkt as it was, when there is no open group
// or the group would grow too long.
bool keep_for_group(copy_side& side, AVPacket* pkt);

// Whether keep_for_group would hold the packet now, a key packet once the group before it
// is written.
bool group_takes(const copy_side& side, const AVPacket* pkt);

// Forgets the kept group.
void clear_previous(copy_side& side);

// Keeps a reference to a packet of the group being written as the next of the kept group.
// When that fails the kept group is forgotten and false returned.
bool keep_previous(copy_side& side, const AVPacket* pkt);

// How many of the held packets stay copies when the packet after them needs its picture:
// the longest run from the front whose pictures are all shown before the rest of the group
// from there on, the needing one included. stamps: presentation stamps in decode order,
// the held packets then the needing one.
size_t copyable_prefix(const std::vector<int64_t>& stamps);

// The input's stream headers: the parameter sets of avcC / hvcC extradata in start-code
// form, as FFmpeg's own converting filter lays them out (when length_form is set), else
// those of extradata in start-code form; none when neither gives them.
void load_parameter_sets(copy_side& side, const AVCodecParameters* par, bool length_form);

// A buffer of the pool holding at least need payload bytes and the input padding; the pool
// is made anew, twice as large, when its buffers are too small. Null when none can be had.
AVBufferRef* pool_buffer(buffer_pool_ptr& pool, int64_t& pool_size, int64_t need);

// Puts the loaded headers into a key packet's bytes at offset at, in a pool buffer that
// the muxer hands back when done: copied key packets cost no allocation once the pool is
// as large as the largest of them. Without a buffer the packet stays as it is.
void put_parameter_sets(copy_side& side, AVPacket* pkt, int at);

// The same with the headers as length-prefixed units.
void put_parameter_units(copy_side& side, AVPacket* pkt, int at);

// A copy in start-code form rewritten as the muxer would store it with length prefixes,
// in a pool buffer (take_length_units: without one the run ends as out of memory).
void store_as_length_units(copy_side& side, AVPacket* pkt);

}  // namespace stellwick
