#pragma once
#include <cstdint>
#include <ctime>

struct AVPacket;

namespace stellwick {

// Logs the packet's record field by field at level -1 (standard error only): the header,
// every kind-1 entry, the first kind-2 entry of version 0 or 1, every kind-4 entry of
// version 1, in that order. The packet is in start-code form and already unescaped. A
// packet without a usable record gives the parse's reason and "Cannot parse B2 Frame" at
// level 4. The packet is not changed.
void b2_dump(const AVPacket* pkt);

// asctime's layout without the line feed ("Thu Jan  1 00:04:18 1970"), in one static
// buffer that each call overwrites. Out-of-range day or month names show as "???".
const char* b2_asctime(const struct tm* tm);

// Each byte as two upper-case hex digits on standard output, then a line feed.
void hex_dump(const void* data, uint64_t count);

}  // namespace stellwick
