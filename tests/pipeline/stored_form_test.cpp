/*
 * Checks that packets converted from start codes to length-prefixed units by to_length_units,
 * muxed under the header from stored_stream_header, give a file byte-identical to the one the
 * muxer writes when it converts the encoder's own packets itself. encode makes real H.264 or HEVC
 * packets from twelve synthetic frames, tricky_packets adds hand-built edge cases, and mux writes
 * each packet list to a temporary file and reads the bytes back. Two further tests check which
 * muxer and codec pairs count as storing length-prefixed units, and that header detection on
 * length-prefixed units agrees with detection on the same units in start-code form.
 */
#include "pipeline/stored_form.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "metadata/escaping.h"
#include "metadata/record_locate.h"
#include "pipeline/stream_headers.h"
#include "tests/metadata/record_packets.h"
#include "tests/support/run_process.h"

namespace stellwick {
namespace {

using bytes = std::vector<uint8_t>;

// Joins the parts in order through test::concat.
bytes cat(std::initializer_list<bytes> parts) { return test::concat(parts); }

// An encoder's stream parameters (its start-code extradata among them) and packets.
struct encoded {
  // Owned by this struct and freed in its destructor; encode fills it from the opened encoder.
  AVCodecParameters* par = avcodec_parameters_alloc();
  std::vector<bytes> packets;
  ~encoded() { avcodec_parameters_free(&par); }
};

// ASSERT macros return early from this void function on failure, so the caller wraps it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void encode(AVCodecID codec, encoded& out) {
  const AVCodec* c = avcodec_find_encoder(codec);
  ASSERT_NE(c, nullptr);
  codec_ctx_ptr enc(avcodec_alloc_context3(c));
  enc->width = enc->height = 64;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  enc->gop_size = 6;
  // The global-header flag makes the encoder put its parameter sets in extradata, which the test
  // later replaces with the stored header.
  enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // x265 logs through its own output, so it is quieted through its parameter string.
  if (codec == AV_CODEC_ID_HEVC) av_opt_set(enc->priv_data, "x265-params", "log-level=none", 0);
  ASSERT_GE(avcodec_open2(enc.get(), c, nullptr), 0);
  ASSERT_GE(avcodec_parameters_from_context(out.par, enc.get()), 0);
  frame_ptr f(av_frame_alloc());
  f->width = f->height = 64;
  f->format = AV_PIX_FMT_YUV420P;
  ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
  packet_ptr pkt(av_packet_alloc());
  // Takes every packet the encoder has ready; avcodec_receive_packet returns a negative code when
  // it needs more input or has ended after the flush, which ends the loop.
  auto drain = [&] {
    while (avcodec_receive_packet(enc.get(), pkt.get()) >= 0) {
      out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt.get());
    }
  };
  for (int i = 0; i < 12; ++i) {
    ASSERT_GE(av_frame_make_writable(f.get()), 0);
    // Luma is 64x64 and each chroma plane 32x32 in 4:2:0; the value mixes x, y, the frame index i
    // and the plane p, so consecutive frames differ and the encoder codes real changes.
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < (p ? 32 : 64); ++y)
        for (int x = 0; x < (p ? 32 : 64); ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(x * 3 + y * i + p * 50);
    f->pts = i;
    ASSERT_GE(avcodec_send_frame(enc.get(), f.get()), 0);
    drain();
  }
  // A null frame flushes the encoder, so the final drain collects the delayed packets.
  avcodec_send_frame(enc.get(), nullptr);
  drain();
}

// The packets muxed one after another under the stream parameters, as a file's bytes.
bytes mux(const std::string& path, const char* format, const AVCodecParameters* par, const std::vector<bytes>& packets) {
  // Returns an empty vector when no output context can be made for the format.
  AVFormatContext* oc = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, format, path.c_str()), 0);
  if (!oc) return {};
  // Bit-exact mode keeps the muxer from writing varying fields, so two muxes of equal input can
  // give equal files.
  oc->flags |= AVFMT_FLAG_BITEXACT;
  AVStream* st = avformat_new_stream(oc, nullptr);
  avcodec_parameters_copy(st->codecpar, par);
  // Clearing the tag lets the muxer choose its own for the codec, so both files get the same one.
  st->codecpar->codec_tag = 0;
  st->time_base = {1, 25};
  EXPECT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(avformat_write_header(oc, nullptr), 0);
  for (size_t i = 0; i < packets.size(); ++i) {
    packet_ptr pkt(av_packet_alloc());
    av_new_packet(pkt.get(), static_cast<int>(packets[i].size()));
    memcpy(pkt->data, packets[i].data(), packets[i].size());
    // pts equals dts and rises by 512 per packet, so both calls hand the muxer identical timing.
    pkt->pts = pkt->dts = static_cast<int64_t>(i) * 512;
    pkt->duration = 512;
    // Every sixth packet is flagged key, matching gop_size 6; the same flags go to both files, the
    // appended edge-case packets included.
    pkt->flags = i % 6 == 0 ? AV_PKT_FLAG_KEY : 0;
    pkt->stream_index = 0;
    EXPECT_GE(av_write_frame(oc, pkt.get()), 0) << i;
  }
  EXPECT_GE(av_write_trailer(oc), 0);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Packets in start-code form that test the conversion's rules: three-byte start codes,
// zeros in front of them, records ending in zero, empty units, bytes before the first
// start code, a start code at the end.
std::vector<bytes> tricky_packets(AVCodecID codec) {
  const bool h264 = codec == AV_CODEC_ID_H264;
  const bytes slice = h264 ? bytes{0x41, 0x9A, 0x21, 0x6C} : bytes{0x02, 0x01, 0xD0, 0x11};
  const bytes sei = h264 ? bytes{0x06, 0x05} : bytes{0x4E, 0x01, 0x05};
  // The payload size 40 covers the 16 identifier bytes, the 23 filler bytes and the final 0x00;
  // that trailing zero followed by 0,0,1 reads like a four-byte start code.
  bytes record_sei = cat({{0, 0, 0, 1}, sei, {40}, bytes(sei_identifier, sei_identifier + 16), bytes(23, 0x5A), {0x00}});
  // In order: four- and three-byte codes mixed; the record before a three-byte code; the record
  // before a four-byte code; zeros between units and at the end; two stray bytes before the first
  // code; an empty unit between back-to-back codes; a start code with nothing after it; extra
  // leading zeros and a code followed only by zeros.
  return {
      cat({{0, 0, 0, 1}, slice, {0, 0, 1}, slice}),
      cat({record_sei, {0, 0, 1}, slice}),   // the record's last zero goes with the start code
      cat({record_sei, {0, 0, 0, 1}, slice}),
      cat({{0, 0, 1}, slice, {0, 0, 0}, {0, 0, 1}, slice, {0, 0}}),
      cat({{0x42, 0x43}, {0, 0, 1}, slice}),
      cat({{0, 0, 1}, {0, 0, 1}, slice}),
      cat({{0, 0, 0, 1}, slice, {0, 0, 1}}),
      cat({{0, 0, 0, 0, 0, 1}, slice, {0, 0, 1, 0, 0}}),
  };
}

struct form_row {
  const char* name;
  AVCodecID codec;
  const char* format;  // muxer name
};
// gtest prints a parameter through PrintTo, so failure messages show the row's name.
void PrintTo(const form_row& r, std::ostream* os) { *os << r.name; }

class StoredForm : public ::testing::TestWithParam<form_row> {};

// The same packets give the same file whether the muxer converts them from start codes
// under the encoder's extradata, or takes them converted by us under the stored header.
TEST_P(StoredForm, OurConversionGivesTheMuxersFile) {
  const form_row& r = GetParam();
  // The encoder's chatter is muted while encoding and the old level restored afterwards.
  const int saved = av_log_get_level();
  av_log_set_level(AV_LOG_ERROR);
  encoded e;
  ASSERT_NO_FATAL_FAILURE(encode(r.codec, e));
  av_log_set_level(saved);
  const AVOutputFormat* muxer = av_guess_format(r.format, nullptr, nullptr);
  ASSERT_NE(muxer, nullptr);
  // Only a muxer that stores length-prefixed units makes the comparison exercise the conversion.
  ASSERT_TRUE(muxer_stores_length_units(muxer, r.codec));

  // header[0] is 1, the version byte that opens an avcC or hvcC record; start-code data would
  // begin with 0.
  const bytes header = stored_stream_header(muxer, e.par, {1, 25});
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(header[0], 1);
  AVCodecParameters* stored = avcodec_parameters_alloc();
  avcodec_parameters_copy(stored, e.par);
  // The encoder's start-code extradata is swapped for our header, followed by zeroed padding as
  // FFmpeg expects of extradata buffers.
  av_freep(&stored->extradata);
  stored->extradata = static_cast<uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(stored->extradata, header.data(), header.size());
  stored->extradata_size = static_cast<int>(header.size());

  // The encoder's packets come first and the edge cases after; the same list feeds both muxes.
  std::vector<bytes> packets = e.packets;
  for (const bytes& p : tricky_packets(r.codec)) packets.push_back(p);
  std::vector<bytes> converted;
  for (const bytes& p : packets) {
    packet_ptr pkt(av_packet_alloc());
    av_new_packet(pkt.get(), static_cast<int>(p.size()));
    memcpy(pkt->data, p.data(), p.size());
    // to_length_units rewrites the packet in place; its bytes are copied out before the packet is
    // freed.
    to_length_units(pkt.get());
    converted.emplace_back(pkt->data, pkt->data + pkt->size);
  }

  test::temp_dir dir;
  const bytes theirs = mux(dir.file("theirs"), r.format, e.par, packets);
  const bytes ours = mux(dir.file("ours"), r.format, stored, converted);
  avcodec_parameters_free(&stored);
  // Two empty or truncated files would compare equal, so the muxer's own file must be of real
  // size.
  ASSERT_GT(theirs.size(), 1000u);
  EXPECT_TRUE(theirs == ours) << "files of " << theirs.size() << " and " << ours.size() << " bytes differ";
}

// The lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Rows, StoredForm,
                         ::testing::Values(form_row{"h264_mp4", AV_CODEC_ID_H264, "mp4"},
                                           form_row{"h264_mkv", AV_CODEC_ID_H264, "matroska"},
                                           form_row{"h264_mov", AV_CODEC_ID_H264, "mov"},
                                           form_row{"hevc_mp4", AV_CODEC_ID_HEVC, "mp4"},
                                           form_row{"hevc_mkv", AV_CODEC_ID_HEVC, "matroska"}),
                         [](const auto& info) { return std::string(info.param.name); });

// MPEG-TS and the raw H.264 muxer keep start codes, and MPEG-4 Part 2 in mp4 is not a codec this
// covers.
TEST(StoredForm, OtherMuxersAndCodecsKeepStartCodes) {
  EXPECT_FALSE(muxer_stores_length_units(av_guess_format("mpegts", nullptr, nullptr), AV_CODEC_ID_H264));
  EXPECT_FALSE(muxer_stores_length_units(av_guess_format("h264", nullptr, nullptr), AV_CODEC_ID_H264));
  EXPECT_FALSE(muxer_stores_length_units(av_guess_format("mp4", nullptr, nullptr), AV_CODEC_ID_MPEG4));
}

// The headers' place and presence read from length-prefixed units agree with the
// start-code form's.
TEST(StoredForm, HeadersFoundInUnitsAsInStartCodes) {
  // Only the low byte of the four-byte big-endian length is set, so payloads must stay under 256
  // bytes, as all here do.
  auto unit = [](bytes payload) {
    const auto n = static_cast<uint8_t>(payload.size());
    return cat({{0, 0, 0, n}, payload});
  };
  const bytes aud = {0x09, 0xF0}, sps = {0x67, 0x64, 0x00, 0x0A}, idr = {0x65, 0x88, 0x84}, sei = {0x06, 0x05, 0x01};
  const bytes haud = {0x46, 0x01, 0x50}, hsps = {0x42, 0x01, 0x01}, hidr = {0x26, 0x01, 0xAF};
  struct row {
    AVCodecID codec;
    bytes packet;
    bool carries;
    int offset;
  };
  // offset is the byte just past a leading delimiter unit: 4 length bytes plus the 2-byte H.264
  // delimiter give 6, plus the 3-byte HEVC one give 7. Parameter sets behind the picture do not
  // count, and an SEI in front of them does not stop them counting.
  const row rows[] = {
      {AV_CODEC_ID_H264, cat({unit(aud), unit(sps), unit(idr)}), true, 6},
      {AV_CODEC_ID_H264, cat({unit(aud), unit(sei), unit(idr)}), false, 6},
      {AV_CODEC_ID_H264, cat({unit(idr), unit(sps)}), false, 0},
      {AV_CODEC_ID_H264, cat({unit(sei), unit(sps), unit(idr)}), true, 0},
      {AV_CODEC_ID_HEVC, cat({unit(haud), unit(hsps), unit(hidr)}), true, 7},
      {AV_CODEC_ID_HEVC, cat({unit(haud), unit(hidr)}), false, 7},
  };
  for (const row& r : rows) {
    const int size = static_cast<int>(r.packet.size());
    EXPECT_EQ(length_units_carry_stream_headers(r.packet.data(), size, r.codec), r.carries);
    EXPECT_EQ(length_units_headers_offset(r.packet.data(), size, r.codec), r.offset);
    bytes start_codes = r.packet;
    // Each four-byte length becomes 0,0,0,1, keeping the size, so the same offsets hold in both
    // forms.
    length_prefix_to_start_codes(start_codes.data(), size);
    EXPECT_EQ(carries_stream_headers(start_codes.data(), size, r.codec), r.carries);
    EXPECT_EQ(headers_offset(start_codes.data(), size, r.codec), r.offset);
  }
}

}  // namespace
}  // namespace stellwick
