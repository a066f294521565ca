#include "common/ffmpeg_ptr.h"

#include <cerrno>

#include "common/log.h"

namespace stellwick {

packet_ptr packet_alloc_or_die() {
  packet_ptr p(av_packet_alloc());
  if (!p) {
    errno = ENOMEM;
    log_msg(1, 1, "Could not allocate %llu bytes of memory!", static_cast<unsigned long long>(sizeof(AVPacket)));
    end_run();
  }
  return p;
}

}  // namespace stellwick
