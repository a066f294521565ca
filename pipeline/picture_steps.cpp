#include "pipeline/picture_steps.h"

#include <cstdlib>
#include <cstring>

#include "metadata/escaping.h"
#include "metadata/record_dump.h"
#include "metadata/record_reader.h"
#include "metadata/record_reinsertion.h"
#include "common/options.h"

namespace stellwick {

picture_record record_intake(const AVPacket* pkt, int32_t rec_pos) {
  if (opt_debug) b2_dump(pkt);
  picture_record rec;
  int32_t len = 0;
  rec.rec_header.reset(b2_parse_header(pkt, &len, 0, rec_pos));
  rec.rec_header_len = rec.rec_header ? len : 0;
  // A record found in escaped form outside the leading SEI stays escaped in the packet;
  // its header goes back (and is hashed) as the record's plain one.
  if (rec.rec_header && !memcmp(rec.rec_header->start_code, b2_escaped_start_code, sizeof b2_escaped_start_code)) {
    b2_unescape(reinterpret_cast<uint8_t*>(rec.rec_header.get()), rec.rec_header_len);
  }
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
