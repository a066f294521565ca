/*
 * Decides whether an MP4, MOV or Matroska muxer stores H.264 or HEVC as length-prefixed units, and
 * learns the stream header that muxer would store. stored_stream_header has header_bytes write a
 * one-stream header into a memory buffer, then has read_back_extradata demux those bytes through
 * memory_file callbacks and return the first stream's extradata. The remaining functions inspect
 * length-prefixed packets for headers and a leading delimiter, and rewrite start-code packets into
 * length units.
 */
#include "pipeline/stored_form.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "metadata/byte_cursor.h"
#include "metadata/length_units.h"
#include "pipeline/stream_headers.h"

namespace stellwick {

namespace {

// mp4 and mov share the fragmented header option when writing and the mp4 demuxer when reading
// back.
bool is_mov_family(const AVOutputFormat* muxer) {
  return !strcmp(muxer->name, "mp4") || !strcmp(muxer->name, "mov");
}

// Reads a block of memory as a file.
struct memory_file {
  const uint8_t* data;
  // pos stays within 0 to size; seek_memory refuses anything outside that range.
  int64_t size, pos;
};

int read_memory(void* opaque, uint8_t* buf, int n) {
  auto* f = static_cast<memory_file*>(opaque);
  // Example: size 10, pos 8, n 4096 gives take 2; the next call gives take 0 and returns
  // AVERROR_EOF.
  const int64_t take = std::min<int64_t>(n, f->size - f->pos);
  if (take <= 0) return AVERROR_EOF;
  memcpy(buf, f->data + f->pos, static_cast<size_t>(take));
  f->pos += take;
  return static_cast<int>(take);
}

int64_t seek_memory(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<memory_file*>(opaque);
  if (whence == AVSEEK_SIZE) return f->size;
  // The AVSEEK_FORCE bit is masked off before comparing; SEEK_SET, or any other whence, counts
  // from 0.
  const int64_t base = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? f->pos : (whence & ~AVSEEK_FORCE) == SEEK_END ? f->size : 0;
  const int64_t to = base + offset;
  if (to < 0 || to > f->size) return AVERROR(EINVAL);
  f->pos = to;
  return to;
}

// The header the muxer writes for one stream with these parameters, in memory.
std::vector<uint8_t> header_bytes(const AVOutputFormat* muxer, const AVCodecParameters* par, AVRational time_base) {
  std::vector<uint8_t> out;
  AVFormatContext* oc = avformat_alloc_context();
  if (!oc) return out;
  oc->oformat = muxer;
  AVStream* st = avformat_new_stream(oc, nullptr);
  AVDictionary* opts = nullptr;
  // A fragmented MP4 writes its stream headers with the header, no seeking needed.
  if (is_mov_family(muxer)) av_dict_set(&opts, "movflags", "empty_moov+frag_keyframe", 0);
  if (st && avcodec_parameters_copy(st->codecpar, par) >= 0 && avio_open_dyn_buf(&oc->pb) >= 0) {
    // Cleared so the muxer picks the tag for its own format rather than keeping the source's.
    st->codecpar->codec_tag = 0;
    st->time_base = time_base;
    // The Matroska reader wants a cluster behind the header: one access unit delimiter.
    if (avformat_write_header(oc, &opts) >= 0) {
      static const uint8_t delimiter[6] = {0, 0, 0, 1, 0x09, 0xF0};
      // The zeroed tail gives the packet the input padding that packet readers expect past its
      // end.
      uint8_t unit[sizeof delimiter + AV_INPUT_BUFFER_PADDING_SIZE] = {};
      memcpy(unit, delimiter, sizeof delimiter);
      AVPacket* pkt = av_packet_alloc();
      if (pkt) {
        pkt->data = unit;
        pkt->size = sizeof delimiter;
        pkt->pts = pkt->dts = 0;
        pkt->flags = AV_PKT_FLAG_KEY;
        // Write and trailer results are not checked: whatever the buffer holds is read back, and
        // unusable bytes give an empty header later.
        av_write_frame(oc, pkt);
        av_packet_free(&pkt);
      }
      av_write_trailer(oc);
    }
    uint8_t* bytes = nullptr;
    const int n = avio_close_dyn_buf(oc->pb, &bytes);
    // avio_close_dyn_buf has already freed the context, so pb is cleared before
    // avformat_free_context runs.
    oc->pb = nullptr;
    if (bytes && n > 0) out.assign(bytes, bytes + n);
    av_free(bytes);
  }
  av_dict_free(&opts);
  avformat_free_context(oc);
  return out;
}

// The first stream's extradata of a file in memory.
std::vector<uint8_t> read_back_extradata(const std::vector<uint8_t>& file, const AVOutputFormat* muxer) {
  std::vector<uint8_t> out;
  memory_file f{file.data(), static_cast<int64_t>(file.size()), 0};
  constexpr int kBlock = 4096;
  auto* block = static_cast<uint8_t*>(av_malloc(kBlock));
  // The block becomes the context's read buffer; there is no write callback, only read and seek.
  AVIOContext* io = block ? avio_alloc_context(block, kBlock, 0, &f, read_memory, nullptr, seek_memory) : nullptr;
  if (!io) {
    av_free(block);
    return out;
  }
  AVFormatContext* ic = avformat_alloc_context();
  if (ic) {
    ic->pb = io;
    // With custom I/O, closing the input leaves io alone; it is freed below on every path.
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVInputFormat* demuxer = av_find_input_format(is_mov_family(muxer) ? "mp4" : "matroska");
    if (avformat_open_input(&ic, nullptr, demuxer, nullptr) >= 0) {
      if (ic->nb_streams > 0) {
        const AVCodecParameters* par = ic->streams[0]->codecpar;
        if (par->extradata && par->extradata_size > 0) out.assign(par->extradata, par->extradata + par->extradata_size);
      }
      avformat_close_input(&ic);
    } else {
      avformat_free_context(ic);  // avformat_open_input frees it on failure; null then
    }
  }
  // io->buffer is freed rather than block, because the context may have replaced its buffer while
  // reading.
  av_freep(&io->buffer);
  avio_context_free(&io);
  return out;
}

}  // namespace

bool muxer_stores_length_units(const AVOutputFormat* muxer, AVCodecID codec) {
  if (!muxer || (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC)) return false;
  return is_mov_family(muxer) || !strcmp(muxer->name, "matroska");
}

std::vector<uint8_t> stored_stream_header(const AVOutputFormat* muxer, const AVCodecParameters* par,
                                          AVRational time_base) {
  // Other muxers or codecs, and parameters without extradata, give an empty result.
  if (!muxer_stores_length_units(muxer, par->codec_id) || !par->extradata || par->extradata_size <= 0) return {};
  const ffmpeg_log_muted quiet;
  std::vector<uint8_t> x = read_back_extradata(header_bytes(muxer, par, time_base), muxer);
  // An avcC or hvcC record begins with configuration version 1; any other first byte means the
  // muxer stored something else, and it is dropped.
  if (x.empty() || x[0] != 1) x.clear();
  return x;
}

bool length_units_carry_stream_headers(const uint8_t* data, int size, AVCodecID codec) {
  if (!data || (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC)) return false;
  byte_cursor c(data, static_cast<size_t>(std::max(size, 0)));
  // Headers come before the picture: the walk ends at its first unit.
  while (c.bytes_left() > 4) {
    const uint32_t n = c.get_be32();
    if (n == 0) continue;
    const int type = unit_type_of(c.peek_at(c.tell()), codec);
    if (opens_stream_headers(type, codec)) return true;
    if (is_picture_unit(type, codec)) return false;
    c.skip(n);
  }
  return false;
}

int length_units_headers_offset(const uint8_t* data, int size, AVCodecID codec) {
  if (!data || size < 5) return 0;
  byte_cursor c(data, static_cast<size_t>(size));
  const uint32_t n = c.get_be32();
  // The first unit must fit in the packet. A delimiter of length 2 gives offset 6, where the next
  // unit's length begins.
  if (n == 0 || n > c.bytes_left()) return 0;
  return is_delimiter(unit_type_of(c.peek_at(c.tell()), codec), codec) ? static_cast<int>(4 + n) : 0;
}

void take_length_units(AVPacket* pkt, AVBufferRef* buf) {
  // In start-code form under a length-prefixed header the packet would be lost to readers.
  if (!buf) end_run_out_of_memory(static_cast<uint64_t>(length_units_bound(pkt->size)));
  const int64_t n = annexb_to_length_units(pkt->data, pkt->size, buf->data);
  // Only n bytes are written, so the padding after them is zeroed explicitly.
  memset(buf->data + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_buffer_unref(&pkt->buf);
  // The old buffer is released and the packet now owns buf; the caller must not unref buf.
  pkt->buf = buf;
  pkt->data = buf->data;
  pkt->size = static_cast<int>(n);
}

void to_length_units(AVPacket* pkt) {
  const int64_t bound = length_units_bound(pkt->size);
  // A bound that cannot fit in an int together with the padding passes null, which ends the run as
  // out of memory.
  take_length_units(pkt, bound > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE
                             ? nullptr
                             : av_buffer_alloc(static_cast<size_t>(bound + AV_INPUT_BUFFER_PADDING_SIZE)));
}

}  // namespace stellwick
