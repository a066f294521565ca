/*
 * Allocates the run's packet, or ends the process with the out-of-memory message when allocation
 * fails.
 */
#include "common/ffmpeg_ptr.h"

#include <cerrno>

#include "common/log.h"

namespace stellwick {

packet_ptr packet_alloc_or_die() {
  packet_ptr p(av_packet_alloc());
  if (!p) {
    errno = ENOMEM;
    end_run_out_of_memory(sizeof(AVPacket));
  }
  return p;
}

}  // namespace stellwick
