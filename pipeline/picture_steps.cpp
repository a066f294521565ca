#include "pipeline/picture_steps.h"

#include <cstdlib>

#include "metadata/record_dump.h"
#include "metadata/record_reader.h"
#include "metadata/record_reinsertion.h"
#include "pipeline/options.h"

namespace stellwick {

picture_record record_intake(const AVPacket* pkt, int32_t rec_pos) {
  if (opt_debug) b2_dump(pkt);
  picture_record rec;
  int32_t len = 0;
  rec.rec_header.reset(b2_parse_header(pkt, &len, 0, rec_pos));
  rec.rec_header_len = rec.rec_header ? len : 0;
  return rec;
}

void record_reinsertion(AVPacket* pkt, picture_record& rec, AVCodecID codec_id) {
  if (!rec.rec_header) return;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(rec.rec_header.release());
  const int32_t len = b2_append_hash(&bytes, rec.rec_header_len, pkt);
  b2_insert(pkt, bytes, len, codec_id);
  free(bytes);
  rec.rec_header_len = 0;
}

void record_release(picture_record& rec) {
  rec.rec_header.reset();
  rec.rec_header_len = 0;
}

}  // namespace stellwick
