#pragma once
#include <cstdint>

#include "metadata/record_format.h"

struct AVPacket;

namespace stellwick {

// Every read stays inside the packet's data; bytes outside it read as zero, which is what
// FFmpeg's zero padding holds right after the data.

// A 48-byte heap copy (release with free) of the record header at offset, or null when
// the packet holds no record or its version is neither 1 nor 2 (logged at level 4 when
// verbose). *hdr_len becomes 48, or 46 for version 1, whose name is moved to start at
// its first non-zero byte; it is 0 when null is returned.
b2_header* b2_parse_header(const AVPacket* pkt, int32_t* hdr_len, int verbose, int32_t offset);

// The getters walk at most ten entries from offset (the first entry: record offset plus
// header length). Each returns a heap copy of the wanted entry's fixed part (release with
// free) and sets *ext_len to its size, or returns null with *ext_len 0. Kinds 1 and 4 also
// hand out the text rows in *lines (release with free_line_block); on null *lines is left
// empty. An entry with a negative or oversized line_width/line_count comes with an empty
// line block.
// The n-th kind-1 entry (n from 1).
b2_ext1* b2_get_ext1(const AVPacket* pkt, const b2_header* hdr, int32_t offset, int32_t n, int32_t* ext_len,
                     line_block* lines);
// The first kind-2 entry of version 0 or 1.
b2_ext2* b2_get_ext2(const AVPacket* pkt, const b2_header* hdr, int32_t offset, int32_t* ext_len);
// The n-th kind-4 entry of version 1 (n from 1).
b2_ext4* b2_get_ext4(const AVPacket* pkt, const b2_header* hdr, int32_t offset, int32_t n, int32_t* ext_len,
                     line_block* lines);

// Cuts the record (header and the entries the getters return) out of the packet, wherever
// it stands; the bytes after it move up and the padding after the new end is zeroed.
// A shared buffer is copied first, so other references keep their bytes; when the copy
// cannot be made the packet stays as it was.
void b2_strip(AVPacket* pkt);

}  // namespace stellwick
