/*
 * Scans the input file, opened a second time, for a record in any video packet, without decoding.
 * It stops at the first packet that holds one.
 */
#include "pipeline/record_scan.h"

#include <cstring>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "metadata/record_locate.h"
#include "pipeline/copy_policy.h"

namespace stellwick {

input_ctx_ptr open_input_again(const std::string& path, int video_index) {
  AVFormatContext* raw = nullptr;
  // On failure FFmpeg frees the context and leaves raw null, so there is nothing to wrap.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) return nullptr;
  input_ctx_ptr ic(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0 || video_index < 0 ||
      static_cast<unsigned>(video_index) >= raw->nb_streams) {
    return nullptr;
  }
  return ic;
}

bool video_has_records(const std::string& path, int video_index) {
  const input_ctx_ptr ic = open_input_again(path, video_index);
  // A file that does not open again is reported as holding records.
  if (!ic) return true;
  AVFormatContext* raw = ic.get();
  const AVCodecParameters* par = raw->streams[video_index]->codecpar;
  const bool length_form = stored_with_four_byte_lengths(par);
  packet_ptr pkt(av_packet_alloc());
  // A packet that cannot be allocated counts the same way.
  if (!pkt) return true;
  std::vector<uint8_t> bytes;
  bool found = false;
  while (!found && av_read_frame(raw, pkt.get()) >= 0) {
    if (pkt->stream_index == video_index && pkt->size > 0) {
      // The search must see the start-code form: a length prefix such as 00 00 01 B2
      // reads as a record.
      bytes.assign(pkt->data, pkt->data + pkt->size);
      if (length_form) length_prefix_to_start_codes(bytes.data(), pkt->size);
      const int32_t at = b2_find(bytes.data(), pkt->size);
      // MPEG-4 packets are checked under their own rules.
      found = b2_found_record(bytes.data(), pkt->size, at, par->codec_id == AV_CODEC_ID_MPEG4);
    }
    av_packet_unref(pkt.get());
  }
  return found;
}

}  // namespace stellwick
