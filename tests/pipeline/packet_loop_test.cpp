#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "metadata/escaping.h"
#include "metadata/record_locate.h"
#include "metadata/record_reader.h"
#include "metadata/record_reinsertion.h"
#include "common/ffmpeg.h"
#include "pipeline/copy_policy.h"
#include "pipeline/packet_loop.h"
#include "pipeline/video_stamps.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/media_probe.h"
#include "tests/support/row_name.h"

namespace stellwick {
namespace {

using test::clip;
using test::clip_audio;
using test::clip_options;
using test::clip_video;

// One video packet as read back: its NAL units (whatever their framing) and its times.
struct video_packet {
  std::vector<std::string> nals;
  int64_t pts_ms = 0, dts_ms = 0;  // milliseconds, AV_NOPTS_VALUE kept
  int64_t pts = 0, dts = 0;        // in the stream's time base
  bool key = false;
};

int64_t to_ms(int64_t t, AVRational tb) {
  return t == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(t, tb, AVRational{1, 1000});
}

// NAL units of a packet: four-byte length prefixes when the stream says so (avcC/hvcC),
// else start codes of three or four bytes.
std::vector<std::string> split_nals(const uint8_t* d, int size, bool length_prefixed) {
  std::vector<std::string> out;
  if (length_prefixed) {
    for (int pos = 0; pos + 4 <= size;) {
      const uint32_t len = uint32_t{d[pos]} << 24 | uint32_t{d[pos + 1]} << 16 | uint32_t{d[pos + 2]} << 8 | d[pos + 3];
      const int n = static_cast<int>(std::min<int64_t>(len, size - pos - 4));
      out.emplace_back(reinterpret_cast<const char*>(d + pos + 4), static_cast<size_t>(n));
      pos += 4 + n;
    }
    return out;
  }
  std::vector<std::pair<int, int>> starts;  // payload offset, start-code offset
  for (int i = 0; i + 3 <= size; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.emplace_back(i + 3, i > 0 && d[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const int end = k + 1 < starts.size() ? starts[k + 1].second : size;
    out.emplace_back(reinterpret_cast<const char*>(d + starts[k].first), static_cast<size_t>(end - starts[k].first));
  }
  return out;
}

std::vector<video_packet> video_packets(const std::string& path) {
  std::vector<video_packet> v;
  test::for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    const AVStream* st = ic->streams[pkt->stream_index];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    const bool lp = st->codecpar->extradata_size > 0 && st->codecpar->extradata[0] == 1;
    video_packet p;
    p.nals = split_nals(pkt->data, pkt->size, lp);
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.pts_ms = to_ms(pkt->pts, st->time_base);
    p.dts_ms = to_ms(pkt->dts, st->time_base);
    p.key = pkt->flags & AV_PKT_FLAG_KEY;
    v.push_back(std::move(p));
  });
  return v;
}

int unit_type(const std::string& nal, AVCodecID codec) {
  if (nal.empty()) return -1;
  const auto b = static_cast<uint8_t>(nal[0]);
  return codec == AV_CODEC_ID_HEVC ? (b >> 1) & 0x3F : codec == AV_CODEC_ID_H264 ? b & 0x1F : b;
}

// Stream headers: parameter sets and the prefix SEI that HEVC extradata may hold beside
// them; for MPEG-4 part 2 the visual object sequence, object, object layer and user data
// (the object's start code 00 00 01 00 reads as an empty unit in front of a start code).
bool is_header_nal(const std::string& nal, AVCodecID codec) {
  const int type = unit_type(nal, codec);
  if (codec == AV_CODEC_ID_MPEG4) return type == 0xB0 || type == 0xB5 || type == 0xB2 || type <= 0x2F;
  return codec == AV_CODEC_ID_HEVC ? (type >= 32 && type <= 34) || type == 39 : type == 7 || type == 8;
}

// The unit that tells a packet carries its stream headers: an SPS, or a VOL.
bool is_sps(const std::string& nal, AVCodecID codec) {
  const int type = unit_type(nal, codec);
  if (codec == AV_CODEC_ID_MPEG4) return type >= 0x20 && type <= 0x2F;
  return type == (codec == AV_CODEC_ID_HEVC ? 33 : 7);
}

bool is_delimiter(const std::string& nal, AVCodecID codec) {
  return unit_type(nal, codec) == (codec == AV_CODEC_ID_HEVC ? 35 : codec == AV_CODEC_ID_H264 ? 9 : -2);
}

std::vector<int64_t> sorted_pts(const std::vector<video_packet>& v) {
  std::vector<int64_t> pts;
  for (const auto& p : v) pts.push_back(p.pts_ms);
  std::sort(pts.begin(), pts.end());
  return pts;
}

// The presentation times a re-encode gives: each picture its own packet's pts, or its dts
// where the pts is not positive (a pts of 0 ahead of a negative or unset dts stays 0). A
// muxer may shift the whole timeline to start at zero.
std::vector<int64_t> picture_times(const std::vector<video_packet>& v) {
  std::vector<int64_t> t;
  for (const auto& p : v) {
    const bool pts_wins = p.pts_ms > 0 || (p.pts_ms == 0 && (p.dts_ms < 0 || p.dts_ms == AV_NOPTS_VALUE));
    t.push_back(pts_wins ? p.pts_ms : p.dts_ms == AV_NOPTS_VALUE ? 0 : p.dts_ms);
  }
  std::sort(t.begin(), t.end());
  if (!t.empty() && t.front() < 0) {
    const int64_t shift = t.front();
    for (int64_t& x : t) x -= shift;
  }
  return t;
}

// Written stamps a muxer and a player can rely on: dts rising, never after the pts. A
// file without dts (Matroska) has its reader derive them from the declared reordering,
// which leaves the first packets of a reordered stream none.
void expect_sane_stamps(const std::vector<video_packet>& v) {
  size_t last = SIZE_MAX;  // the packet with the last dts
  for (size_t i = 0; i < v.size(); ++i) {
    ASSERT_NE(v[i].pts, AV_NOPTS_VALUE) << i;
    if (last == SIZE_MAX && v[i].dts == AV_NOPTS_VALUE) continue;
    ASSERT_NE(v[i].dts, AV_NOPTS_VALUE) << i;
    EXPECT_LE(v[i].dts, v[i].pts) << i;
    if (last != SIZE_MAX) {
      EXPECT_GT(v[i].dts, v[last].dts) << i;
    }
    last = i;
  }
}

// Raw H.264 whose packets open with three-byte start codes: never length-converted.
clip_options raw_three_byte_h264() {
  clip_options o = clip(clip_video::h264, "h264", 40);
  o.on_video_packet = [](int, AVPacket* pkt) {
    if (pkt->size > 4 && !memcmp(pkt->data, "\0\0\0\1", 4)) {
      memmove(pkt->data, pkt->data + 1, static_cast<size_t>(pkt->size - 1));
      av_shrink_packet(pkt, pkt->size - 1);
    }
  };
  return o;
}

// A record read back from a video packet the way the tool reads its input.
struct packet_record {
  int64_t pts_ms = 0;
  int32_t at = -1;              // the record's offset in start-code form; -1: none
  std::vector<uint8_t> header;  // as parsed (48 or 46 bytes); empty: no readable header
  bool hash_ok = false;         // a hash block behind the header matches it and the bytes after it
};

std::vector<packet_record> packet_records(const std::string& path) {
  std::vector<packet_record> v;
  test::for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* in) {
    const AVStream* st = ic->streams[in->stream_index];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    packet_ptr pkt(av_packet_alloc());
    av_packet_ref(pkt.get(), in);
    av_packet_make_writable(pkt.get());
    if (st->codecpar->extradata_size > 0 && st->codecpar->extradata[0] == 1) {
      length_prefix_to_start_codes(pkt->data, pkt->size);
    }
    sei_unescape_b2(pkt->data, pkt->size);
    packet_record r;
    r.pts_ms = to_ms(in->pts, st->time_base);
    r.at = b2_find(pkt.get());
    int32_t len = 0;
    if (b2_header* h = b2_parse_header(pkt.get(), &len, 0, r.at)) {
      r.header.assign(reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + len);
      free(h);
      const int32_t pic_at = r.at + len + b2_hash_block_len;
      r.hash_ok = pic_at <= pkt->size &&
                  b2_verify_hash(pkt->data + r.at, len, pkt->data + pic_at, pkt->size - pic_at) == 1;
    }
    v.push_back(std::move(r));
  });
  return v;
}

// The headers of the packets that have one, in file order.
std::vector<std::vector<uint8_t>> headers_of(const std::vector<packet_record>& v) {
  std::vector<std::vector<uint8_t>> h;
  for (const auto& r : v)
    if (!r.header.empty()) h.push_back(r.header);
  return h;
}

// Copies a file's streams into another container as they are (extradata included),
// letting fn change each packet first.
void remux(const std::string& in, const std::string& out, const std::function<void(int, AVPacket*)>& fn) {
  AVFormatContext* raw = nullptr;
  ASSERT_EQ(avformat_open_input(&raw, in.c_str(), nullptr, nullptr), 0);
  input_ctx_ptr ic(raw);
  ASSERT_GE(avformat_find_stream_info(ic.get(), nullptr), 0);
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, nullptr, out.c_str()), 0);
  output_ctx_ptr owned(oc);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    ASSERT_GE(avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar), 0);
    st->codecpar->codec_tag = 0;
    st->time_base = ic->streams[i]->time_base;
  }
  ASSERT_GE(avio_open2(&oc->pb, out.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  ASSERT_GE(avformat_write_header(oc, nullptr), 0);
  packet_ptr pkt(av_packet_alloc());
  for (int n = 0; av_read_frame(ic.get(), pkt.get()) >= 0; ++n) {
    fn(n, pkt.get());
    av_packet_rescale_ts(pkt.get(), ic->streams[pkt->stream_index]->time_base, oc->streams[pkt->stream_index]->time_base);
    ASSERT_GE(av_interleaved_write_frame(oc, pkt.get()), 0);
  }
  ASSERT_GE(av_write_trailer(oc), 0);
}

// Mean absolute difference of two planes of one size.
double plane_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class PacketLoopTest : public test::ToolTest {};

// Whether got is want written as read: the same units in the same order, except that a
// key packet without its own stream headers gets headers, behind a leading delimiter.
bool is_copy_of(const video_packet& want, const video_packet& got, AVCodecID codec) {
  const auto& g = got.nals;
  const auto& w = want.nals;
  if (got.key != want.key || g.size() < w.size()) return false;
  const bool carried = std::any_of(w.begin(), w.end(), [&](const std::string& n) { return is_sps(n, codec); });
  const size_t extra = g.size() - w.size();
  if (extra > 0 && (!want.key || carried)) return false;
  const size_t at = !w.empty() && is_delimiter(w[0], codec) ? 1 : 0;
  for (size_t k = 0; k < at; ++k)
    if (g[k] != w[k]) return false;
  for (size_t k = at; k < at + extra; ++k)
    if (!is_header_nal(g[k], codec)) return false;
  return std::equal(w.begin() + static_cast<std::ptrdiff_t>(at), w.end(), g.begin() + static_cast<std::ptrdiff_t>(at + extra));
}

// Every packet copied, in order. A length-prefixed input keeps its stream headers out of
// band; they come along with each key packet that lacks its own, since the output's are
// our encoder's.
void expect_copied_packets(const std::vector<video_packet>& want, const std::vector<video_packet>& got,
                           AVCodecID codec) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(is_copy_of(want[i], got[i], codec)) << i;
}

AVCodecID codec_of(clip_video v) {
  switch (v) {
    case clip_video::hevc: return AV_CODEC_ID_HEVC;
    case clip_video::mpeg4: return AV_CODEC_ID_MPEG4;
    case clip_video::mjpeg: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_H264;
  }
}

// FFmpeg's error messages while fn runs (the fixture holds the log at errors).
std::vector<std::string> errors_while(const std::function<void()>& fn) {
  static std::vector<std::string>* sink = nullptr;
  std::vector<std::string> got;
  sink = &got;
  av_log_set_callback([](void*, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_ERROR || !sink) return;
    char line[1024];
    vsnprintf(line, sizeof line, fmt, vl);
    sink->push_back(line);
  });
  fn();
  av_log_set_callback(av_log_default_callback);
  sink = nullptr;
  return got;
}

// Decoder messages other than the h264 decoder's note on the record SEI, which has no stop
// bit.
std::vector<std::string> unexpected(const std::vector<std::string>& messages) {
  std::vector<std::string> v;
  for (const std::string& m : messages)
    if (m.find("SEI type 5 size") == std::string::npos || m.find("truncated") == std::string::npos) v.push_back(m);
  return v;
}

// The same pictures, sample for sample.
void expect_same_pictures(const std::vector<test::picture_planes>& want, const std::vector<test::picture_planes>& got) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].y == want[i].y && got[i].u == want[i].u && got[i].v == want[i].v) << i;
  }
}

// Raw H.264 whose packets each open with an access unit delimiter.
void put_delimiter(int, AVPacket* pkt) {
  static const uint8_t aud[] = {0, 0, 0, 1, 0x09, 0xF0};
  const int size = pkt->size;
  ASSERT_GE(av_grow_packet(pkt, sizeof aud), 0);
  memmove(pkt->data + sizeof aud, pkt->data, static_cast<size_t>(size));
  memcpy(pkt->data, aud, sizeof aud);
}

struct copy_row {
  const char* name;
  clip_options in;
  clip_video codec;
  const char* out;
  int frames;
  // Made raw, then stored length-prefixed in MP4 with the key packets' parameter sets kept.
  bool remuxed = false;
};
void PrintTo(const copy_row& r, std::ostream* os) { *os << r.name; }

std::vector<copy_row> copy_rows() {
  clip_options b_frames = clip(clip_video::h264, "mkv", 40);
  b_frames.max_b_frames = 2;
  clip_options delimited = clip(clip_video::h264, "mp4", 40);
  delimited.on_video_packet = put_delimiter;
  clip_options qpel = clip(clip_video::mpeg4, "mp4", 40);
  qpel.video_flags = AV_CODEC_FLAG_QPEL;
  qpel.max_b_frames = 1;
  // Key packets that carry their parameter sets behind a delimiter, stored length-prefixed.
  clip_options raw_delimited = clip(clip_video::h264, "h264", 40);
  raw_delimited.on_video_packet = put_delimiter;
  return {
      {"h264.mp4", clip(clip_video::h264, "mp4", 40), clip_video::h264, "mkv", 40},
      {"h264.mkv", b_frames, clip_video::h264, "mp4", 40},
      {"hevc.mkv", clip(clip_video::hevc, "mkv", 40), clip_video::hevc, "mp4", 40},
      {"hevc.mp4", clip(clip_video::hevc, "mp4", 40), clip_video::hevc, "mkv", 40},
      // Start codes into length prefixes: the road converts the copies as the muxer would.
      {"h264.ts", clip(clip_video::h264, "ts", 40), clip_video::h264, "mp4", 40},
      {"hevc.ts", clip(clip_video::hevc, "ts", 40), clip_video::hevc, "mkv", 40},
      {"delimited.mp4", delimited, clip_video::h264, "mkv", 40},
      {"carried.mp4", raw_delimited, clip_video::h264, "mkv", 40, true},
      {"qpel.mp4", qpel, clip_video::mpeg4, "mkv", 40},
  };
}

class CopyRoad : public PacketLoopTest, public ::testing::WithParamInterface<copy_row> {};

TEST_P(CopyRoad, WritesEveryPacketUnchangedOnTheInputTimeline) {
  const copy_row& r = GetParam();
  std::string in;
  if (r.remuxed) {
    in = dir.file(r.name);
    ASSERT_NO_FATAL_FAILURE(remux(make("raw.h264", r.in), in, [](int n, AVPacket* pkt) {
      pkt->pts = pkt->dts = int64_t{n} * 48000;  // raw H.264 is timed at 1/1200000
      pkt->duration = 48000;
    }));
  } else {
    in = make(r.name, r.in);
  }
  const std::string out = dir.file(std::string(r.name) + ".out." + r.out);
  const auto res = run(in, out, {"-q", "4"});  // -q alone leaves the copy road open
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");

  const auto want = video_packets(in), got = video_packets(out);
  ASSERT_NO_FATAL_FAILURE(expect_copied_packets(want, got, codec_of(r.codec)));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].pts_ms, want[i].pts_ms) << i;
  expect_sane_stamps(got);
  // The input's own headers reach the decoder: the pictures are the input's.
  std::vector<test::picture_planes> pictures;
  EXPECT_EQ(unexpected(errors_while([&] { pictures = test::decode_pictures(out); })), std::vector<std::string>{});
  ASSERT_EQ(pictures.size(), static_cast<size_t>(r.frames));
  expect_same_pictures(test::decode_pictures(in), pictures);

  if (!r.remuxed) return;
  // Key packets that carry their headers are copied byte for byte.
  const auto carried_out = video_packets(out);
  ASSERT_FALSE(carried_out.empty());
  EXPECT_EQ(carried_out[0].nals, video_packets(in)[0].nals);
  EXPECT_TRUE(is_delimiter(carried_out[0].nals[0], AV_CODEC_ID_H264));
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyRoad, ::testing::ValuesIn(copy_rows()), test::row_names());

TEST_F(PacketLoopTest, CopiedRawStreamGoesOnTheFrameRateTimelineFromZero) {
  const auto [in, out, res] = transcode("h264.h264", raw_three_byte_h264(), "mkv");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");
  const auto want = video_packets(in), got = video_packets(out);
  ASSERT_NO_FATAL_FAILURE(expect_copied_packets(want, got, AV_CODEC_ID_H264));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].nals.size(), want[i].nals.size()) << i;  // its parameter sets are in band
    EXPECT_EQ(got[i].dts_ms, static_cast<int64_t>(i) * 40) << i;  // no input stamps: 25 fps
  }
  const test::media_probe p = test::probe_media(out);
  EXPECT_EQ(p.streams[0].frames, 40);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
}

struct decode_row {
  const char* name;
  clip_options in;
  const char* out;
  std::vector<std::string> args;
  int width, height;
};
void PrintTo(const decode_row& r, std::ostream* os) { *os << r.name; }

std::vector<decode_row> decode_rows() {
  clip_options b_frames = clip(clip_video::h264, "mp4", 40);
  b_frames.max_b_frames = 2;
  clip_options b_frames_25 = b_frames;
  b_frames_25.frames = 25;
  return {
      {"x.mp4", clip(clip_video::h264, "mp4", 40), "mkv", {"-x"}, 160, 120},
      {"bframes.mp4", b_frames, "mkv", {"-x"}, 160, 120},
      // The first key picture: pts 0, dts two pictures earlier. Stamped early, it would
      // land before the edit list and players would drop it.
      {"bframes-to-mp4.mp4", b_frames_25, "mp4", {"-x"}, 160, 120},
      {"scaled.mkv", clip(clip_video::h264, "mkv", 40), "mp4", {"-H", "240"}, 320, 240},
      {"q.mkv", clip(clip_video::h264, "mkv", 40), "mp4", {"-x", "-q", "4"}, 160, 120},
      {"hevc.mp4", clip(clip_video::hevc, "mp4", 40), "mkv", {"-x"}, 160, 120},
      {"mpeg4.avi", clip(clip_video::mpeg4, "avi", 40), "avi", {"-x"}, 160, 120},
  };
}

class DecodeRoad : public PacketLoopTest, public ::testing::WithParamInterface<decode_row> {};

TEST_P(DecodeRoad, ReencodesEveryPictureWithItsOwnStamps) {
  const decode_row& r = GetParam();
  const auto [in, out, res] = transcode(r.name, r.in, r.out, r.args);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");

  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0].width, r.width);
  EXPECT_EQ(p.streams[0].height, r.height);
  EXPECT_EQ(p.streams[0].frames, r.in.frames);  // nothing left in the decoder or encoder
  EXPECT_EQ(p.streams[0].decode_errors, 0);
  // Each picture keeps its own presentation time, whatever the codecs held back.
  const auto got = video_packets(out);
  EXPECT_EQ(sorted_pts(got), picture_times(video_packets(in)));
  expect_sane_stamps(got);
}

INSTANTIATE_TEST_SUITE_P(Rows, DecodeRoad, ::testing::ValuesIn(decode_rows()), test::row_names());

// Two raw segments back to back; the decoder switches at the second one's parameter sets.
// The set-up plans for the first: 4:4:4 first sends the 4:2:0 pictures behind it to a
// scaler of their own.
struct segment_row {
  const char* name;
  AVPixelFormat first_format;
  int width, height;  // of the second segment
  AVPixelFormat second_format;
  const char* skip_line;
  int frames;
};
void PrintTo(const segment_row& r, std::ostream* os) { *os << r.name; }

std::vector<segment_row> segment_rows() {
  return {
      {"bigger", AV_PIX_FMT_YUV420P, 320, 240, AV_PIX_FMT_YUV420P,
       "DEBUG: Skipping frame with wrong size (Got 320x240, expected 160x120)\n", 10},
      {"444", AV_PIX_FMT_YUV444P, 160, 120, AV_PIX_FMT_YUV420P, nullptr, 20},
  };
}

class SecondSegment : public PacketLoopTest, public ::testing::WithParamInterface<segment_row> {};

TEST_P(SecondSegment, PicturesOfAnotherSizeAreSkippedAndOfAnotherFormatConverted) {
  const segment_row& r = GetParam();
  clip_options first = clip(clip_video::h264, "h264", 10);
  first.pix_fmt = r.first_format;
  clip_options second = clip(clip_video::h264, "h264", 10);
  second.width = r.width;
  second.height = r.height;
  second.pix_fmt = r.second_format;
  const std::string a = make(std::string(r.name) + "-1.h264", first);
  const std::string b = make(std::string(r.name) + "-2.h264", second);
  const std::string in = dir.file(std::string(r.name) + ".h264"), out = dir.file(std::string(r.name) + ".mkv");
  {
    std::ofstream joined(in, std::ios::binary);
    joined << std::ifstream(a, std::ios::binary).rdbuf() << std::ifstream(b, std::ios::binary).rdbuf();
  }
  const auto res = run(in, out, {"-x"});
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  std::string want_out;
  for (int i = 0; r.skip_line && i < 10; ++i) want_out += r.skip_line;
  EXPECT_EQ(res.out, want_out);
  const test::media_probe p = test::probe_media(out);
  EXPECT_EQ(p.streams[0].width, 160);
  EXPECT_EQ(p.streams[0].height, 120);
  EXPECT_EQ(p.streams[0].frames, r.frames);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
  expect_sane_stamps(video_packets(out));

  // Every written picture shows what its input picture showed, colours included.
  const auto want = test::decode_pictures(in), got = test::decode_pictures(out);
  ASSERT_EQ(got.size(), static_cast<size_t>(r.frames));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(plane_difference(got[i].y, want[i].y), 4.0);
    EXPECT_LT(plane_difference(got[i].u, want[i].u), 4.0);
    EXPECT_LT(plane_difference(got[i].v, want[i].v), 4.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SecondSegment, ::testing::ValuesIn(segment_rows()), test::row_names());

struct damaged_row {
  const char* name;
  bool truncated;  // else a slice whose bytes are noise, in the middle of the clip
  bool decoded;    // -x: every picture re-encoded; else copied, and copied damage stays damage
  int min_frames, max_frames;
  bool last_kept;  // the pictures after the damage are written up to the last one
};
void PrintTo(const damaged_row& r, std::ostream* os) { *os << r.name; }

constexpr int kDamagedFrames = 30;

std::vector<damaged_row> damaged_rows() {
  const int frames = kDamagedFrames;
  return {
      {"noisy packet, decoded", false, true, frames - 1, frames, true},
      {"noisy packet, copied", false, false, frames - 1, frames, false},
      {"truncated, decoded", true, true, 5, frames - 5, false},
      {"truncated, copied", true, false, 5, frames - 5, false},
  };
}

class DamagedInput : public PacketLoopTest, public ::testing::WithParamInterface<damaged_row> {};

TEST_P(DamagedInput, NeverCrashesOrHangs) {
  const damaged_row& r = GetParam();
  std::string in;
  if (r.truncated) {
    const std::string whole = make("whole.mkv", clip(clip_video::h264, "mkv", kDamagedFrames));
    in = dir.file("cut.mkv");
    std::filesystem::copy_file(whole, in);
    std::filesystem::resize_file(in, std::filesystem::file_size(whole) * 6 / 10);
  } else {
    clip_options noisy = clip(clip_video::h264, "mkv", kDamagedFrames);
    noisy.on_video_packet = [](int index, AVPacket* pkt) {
      if (index != 15) return;
      std::mt19937 rng(7);
      for (int i = 8; i < pkt->size; ++i) pkt->data[i] = static_cast<uint8_t>(rng());
    };
    in = make("noisy.mkv", noisy);
  }
  const std::string out = dir.file(std::string(r.name) + ".mkv");
  const auto res = run(in, out, r.decoded ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");
  const test::media_probe p = test::probe_media(out);
  EXPECT_GE(p.streams[0].frames, r.min_frames);
  EXPECT_LE(p.streams[0].frames, r.max_frames);
  EXPECT_TRUE(!r.decoded || p.streams[0].decode_errors == 0) << p.streams[0].decode_errors;
  const auto got = video_packets(out);
  ASSERT_FALSE(got.empty());
  if (r.decoded) expect_sane_stamps(got);
  EXPECT_TRUE(!r.last_kept || sorted_pts(got).back() == sorted_pts(video_packets(in)).back());
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedInput, ::testing::ValuesIn(damaged_rows()), test::row_names());

TEST_F(PacketLoopTest, NoiseDoesNotOpen) {
  const std::string noise = dir.file("noise.mp4");
  {
    std::mt19937 rng(11);
    std::ofstream f(noise, std::ios::binary);
    for (int i = 0; i < 20000; ++i) f.put(static_cast<char>(rng()));
  }
  const auto res = run(noise, dir.file("noise.mkv"), {"-x"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, "ERROR: Cannot open input file\n");
}

bool every(int) { return true; }

struct record_row {
  const char* name;
  clip_options in;
  const char* out;  // containers that store the encoder's start-code packets as they are
  int32_t at;       // where the record stands: behind the SEI prefix, or first
  size_t header_len;
};
void PrintTo(const record_row& r, std::ostream* os) { *os << r.name; }

std::vector<record_row> record_rows() {
  test::clip_record all_kinds;
  all_kinds.ext1 = all_kinds.ext2 = all_kinds.ext4 = true;
  test::clip_record v1;
  v1.version = 1;
  v1.ext2 = true;
  return {
      {"h264.mp4", clip(clip_video::h264, "mp4", 16, clip_audio::none, every, all_kinds), "nut", 23, 48},
      {"hevc.mkv", clip(clip_video::hevc, "mkv", 16, clip_audio::none, every, v1), "nut", 24, 46},
      {"mpeg4.avi", clip(clip_video::mpeg4, "avi", 16, clip_audio::none, every, all_kinds), "avi", 0, 48},
  };
}

class ReencodedRecords : public PacketLoopTest, public ::testing::WithParamInterface<record_row> {};

TEST_P(ReencodedRecords, GoBackInFrontOfTheirOwnPictures) {
  const record_row& r = GetParam();
  const auto [in, out, res] = transcode(r.name, r.in, r.out);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");

  // Our encoder reorders nothing: the output's order is the input's presentation order.
  auto want = packet_records(in);
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.pts_ms < b.pts_ms; });
  const auto got = packet_records(out);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(want[i].header.size(), r.header_len);
    EXPECT_EQ(got[i].at, r.at);
    EXPECT_EQ(got[i].header, want[i].header);
    EXPECT_TRUE(got[i].hash_ok);
  }
  const test::media_probe p = test::probe_media(out);
  EXPECT_EQ(p.streams[0].frames, r.in.frames);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReencodedRecords, ::testing::ValuesIn(record_rows()), test::row_names());

// Only some packets carry a record. In a stream whose pictures refer to others, a group
// (a key packet up to the next) is copied up to its first packet with a record and
// re-encoded from there to its end, starting on a key picture, and a copied picture shown
// after a re-encoded one of its group is re-encoded too. A group whose key picture has
// leading pictures (after it in decode order, shown before it) is re-encoded whole when
// the group before was: those pictures refer to it; so is one whose first record comes
// within a few packets of its key packet, where ending the run would cost more than it
// saves. The output holds every picture once, at its own time, and decodes cleanly.
struct mixed_row {
  const char* name;
  clip_options in;
  const char* out;
};
void PrintTo(const mixed_row& r, std::ostream* os) { *os << r.name; }

std::vector<mixed_row> mixed_rows() {
  auto every_third_not_key = [](int i) { return i % 3 == 1 && i % 25 != 0; };
  auto groups_one_and_three = [](int i) { return i == 0 || i == 50; };
  auto now_and_then = [](int i) { return i == 7 || i == 30; };
  auto twelfth = [](int i) { return i % 12 == 5; };
  // Runs that end: records on the last three pictures of every group of twenty.
  auto group_tails = [](int i) { return i % 20 >= 17; };
  auto gop = [](clip_options o, int gop_size, int b_frames = 0) {
    o.gop_size = gop_size;
    o.max_b_frames = b_frames;
    return o;
  };
  // Pictures of 32x32 make packets of 99 bytes or less around the records.
  clip_options small = gop(clip(clip_video::h264, "mkv", 30, clip_audio::none, [](int i) { return i == 4 || i == 11; }), 10);
  small.width = small.height = 32;
  return {
      {"h264.mp4 every third", gop(clip(clip_video::h264, "mp4", 75, clip_audio::none, every_third_not_key), 25), "mp4"},
      {"h264.mkv key pictures", gop(clip(clip_video::h264, "mkv", 75, clip_audio::none, groups_one_and_three), 25), "mkv"},
      {"h264 raw", gop(clip(clip_video::h264, "h264", 75, clip_audio::none, now_and_then), 25), "h264"},
      {"hevc.mp4 into mkv", clip(clip_video::hevc, "mp4", 40, clip_audio::none, twelfth), "mkv"},
      {"hevc.mkv", clip(clip_video::hevc, "mkv", 40, clip_audio::none, twelfth), "mkv"},
      {"hevc.mkv key pictures", clip(clip_video::hevc, "mkv", 40, clip_audio::none, [](int i) { return i == 12; }), "mkv"},
      {"mpeg4.avi", clip(clip_video::mpeg4, "avi", 40, clip_audio::none, twelfth), "avi"},
      {"h264.mp4 b-frames", gop(clip(clip_video::h264, "mp4", 50, clip_audio::none, [](int i) { return i == 3 || i == 30; }), 25, 2), "mp4"},
      {"h264.mkv small packets", small, "mkv"},
      // The run ends sixteen packets into the second group; its record comes later.
      {"h264.mp4 long groups", gop(clip(clip_video::h264, "mp4", 100, clip_audio::none, [](int i) { return i == 5 || i == 80; }), 50), "mp4"},
      // x265 with B-frames starts groups on CRA pictures with leading pictures. Matroska
      // keeps no dts: readers derive them from the reordering the stream header declares.
      {"hevc.mkv b-frames", gop(clip(clip_video::hevc, "mkv", 40, clip_audio::none, [](int i) { return i > 10 && i % 4 == 0; }), 12, 2), "mp4"},
      {"hevc.mkv b-frames into mkv", gop(clip(clip_video::hevc, "mkv", 40, clip_audio::none, [](int i) { return i > 10 && i % 4 == 0; }), 12, 2), "mkv"},
      {"hevc.mkv b-frames key picture", gop(clip(clip_video::hevc, "mkv", 40, clip_audio::none, [](int i) { return i == 22; }), 12, 2), "mkv"},
      {"hevc.mkv b-frames leading picture", gop(clip(clip_video::hevc, "mkv", 40, clip_audio::none, [](int i) { return i == 23; }), 12, 2), "mp4"},
      {"hevc.mkv b-frames leading picture into mkv", gop(clip(clip_video::hevc, "mkv", 40, clip_audio::none, [](int i) { return i == 23; }), 12, 2), "mkv"},
      // MPEG-4 part 2 B-VOPs behind an I-VOP refer to the group before.
      {"mpeg4.mp4 b-frames", gop(clip(clip_video::mpeg4, "mp4", 50, clip_audio::none, [](int i) { return i == 25; }), 25, 2), "mp4"},
      {"mpeg4.mkv b-frames", gop(clip(clip_video::mpeg4, "mkv", 40, clip_audio::none, [](int i) { return i == 17; }), 12, 2), "mkv"},
      // Many runs in a row that end, each encoder drained and the next opened while the
      // copies behind it are read.
      {"h264.mp4 runs that end", gop(clip(clip_video::h264, "mp4", 120, clip_audio::none, group_tails), 20), "mp4"},
      {"mpeg4.avi runs that end", gop(clip(clip_video::mpeg4, "avi", 120, clip_audio::none, group_tails), 20), "avi"},
  };
}

class MixedStreams : public PacketLoopTest, public ::testing::WithParamInterface<mixed_row> {};

TEST_P(MixedStreams, ReencodeTheRestOfEachGroupWithARecord) {
  const mixed_row& r = GetParam();
  const auto [in, out, res] = transcode(r.name, r.in, r.out);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");
  const AVCodecID codec = codec_of(r.in.video);
  const bool raw = std::string(r.out) == "h264";

  const auto want = video_packets(in), got = video_packets(out);
  const auto want_rec = packet_records(in), got_rec = packet_records(out);
  ASSERT_EQ(got.size(), want.size());

  // In file order: the copies are the input's packets as read, in order, and none carries
  // a record; a re-encoded stretch starts on a key picture and copying resumes at a key
  // packet.
  std::vector<bool> copied(want.size(), false);
  size_t w = 0;  // the input packet behind the last copy
  bool last_copy = false;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    size_t match = w;
    while (match < want.size() &&
           !(is_copy_of(want[match], got[i], codec) && (raw || got[i].pts_ms == want[match].pts_ms)))
      ++match;
    const bool copy = match < want.size();
    if (copy) {
      EXPECT_TRUE(last_copy || i == 0 || got[i].key);
      EXPECT_LT(want_rec[match].at, 0) << "a copied record";
      copied[match] = true;
      w = match + 1;
    } else {
      EXPECT_TRUE((!last_copy && i > 0) || got[i].key);
    }
    last_copy = copy;
  }
  EXPECT_NE(std::count(copied.begin(), copied.end(), true), 0) << "nothing copied";
  EXPECT_NE(std::count(copied.begin(), copied.end(), false), 0) << "nothing re-encoded";
  // The groups before the first one with a record are copied whole.
  size_t first_run = 0;  // the key packet of the first group with a record
  for (size_t i = 0; i < want.size() && want_rec[i].at < 0; ++i)
    if (i + 1 < want.size() && want[i + 1].key) first_run = i + 1;
  for (size_t i = 0; i < first_run; ++i) EXPECT_TRUE(copied[i]) << "packet " << i << " not copied";

  // Each record on its own picture, with a hash that holds.
  auto by_time = [](const std::vector<packet_record>& v) {
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> m;
    for (const auto& p : v)
      if (!p.header.empty()) m.emplace_back(p.pts_ms, p.header);
    std::sort(m.begin(), m.end());
    return m;
  };
  if (!raw) {
    EXPECT_EQ(by_time(got_rec), by_time(want_rec));
  }
  EXPECT_EQ(headers_of(got_rec).size(), headers_of(want_rec).size());
  for (const auto& g : got_rec) EXPECT_TRUE(g.header.empty() || g.hash_ok);

  // Every picture once, at its own time, in order; the copied ones as the input shows them.
  if (!raw) {
    EXPECT_EQ(sorted_pts(got), picture_times(want));
    expect_sane_stamps(got);
  }
  std::vector<test::picture_planes> pictures;
  const auto messages = errors_while([&] { pictures = test::decode_pictures(out); });
  EXPECT_EQ(unexpected(messages), std::vector<std::string>{});
  const auto in_pictures = test::decode_pictures(in);
  ASSERT_EQ(pictures.size(), in_pictures.size());
  ASSERT_EQ(pictures.size(), static_cast<size_t>(r.in.frames));
  std::vector<int64_t> copied_times;
  for (size_t i = 0; i < want.size(); ++i)
    if (copied[i]) copied_times.push_back(want[i].pts_ms);
  const auto times = raw ? std::vector<int64_t>{} : picture_times(want);
  for (size_t i = 0; i < times.size(); ++i) {
    if (std::find(copied_times.begin(), copied_times.end(), times[i]) == copied_times.end()) continue;
    EXPECT_TRUE(pictures[i].y == in_pictures[i].y && pictures[i].u == in_pictures[i].u) << "picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MixedStreams, ::testing::ValuesIn(mixed_rows()), test::row_names());

// While a run's end is drained beside the road, the packets read behind it wait for the
// drained ones: every picture keeps its own time (a drained packet written behind the
// next copies would have its dts moved up), and no audio packet is lost or reordered.
class RunEnds : public PacketLoopTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RunEnds, KeepEveryPictureAndTheAudioInOrder) {
  clip_options o = clip(clip_video::h264, "mp4", 150, clip_audio::mp3, [](int i) { return i % 20 >= 16; });
  o.gop_size = 20;
  const auto [in, out, res] = transcode("runs.mp4", o, GetParam());
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "");

  const auto got = video_packets(out);
  std::vector<int64_t> times = sorted_pts(got);  // Matroska starts the video behind the MP3's delay
  ASSERT_FALSE(times.empty());
  const int64_t first = times.front();
  for (int64_t& t : times) t -= first;
  EXPECT_EQ(times, picture_times(video_packets(in)));
  expect_sane_stamps(got);

  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 2u);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
  EXPECT_EQ(p.streams[0].frames, o.frames);
  EXPECT_EQ(p.streams[1].decode_errors, 0);
  // Every audio packet, each where the one before ended, in file order, up to the video's end.
  int64_t audio_end = AV_NOPTS_VALUE;
  double audio_end_s = 0, video_end_s = 0;
  test::for_each_packet(out, [&](const AVFormatContext* ic, const AVPacket* pkt) {
    const AVStream* s = ic->streams[pkt->stream_index];
    const double end = av_q2d(s->time_base) * static_cast<double>(pkt->pts + pkt->duration);
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      video_end_s = std::max(video_end_s, end);
      return;
    }
    if (audio_end != AV_NOPTS_VALUE) {
      EXPECT_EQ(pkt->pts, audio_end);
    }
    audio_end = pkt->pts + pkt->duration;
    audio_end_s = end;
  });
  EXPECT_NEAR(audio_end_s, video_end_s, 0.15);
}

INSTANTIATE_TEST_SUITE_P(Outputs, RunEnds, ::testing::Values("mp4", "mkv"));

// Pictures shown in another order than decoded, from packets without a pts (B-VOPs in AVI,
// raw H.264): a copy would be shown at its dts, out of order, so every picture is decoded
// and timed by the decoder, records or not.
struct unstamped_row {
  const char* name;
  clip_options in;
};
void PrintTo(const unstamped_row& r, std::ostream* os) { *os << r.name; }

std::vector<unstamped_row> unstamped_rows() {
  auto b_frames = [](clip_options o) {
    o.max_b_frames = 2;
    return o;
  };
  return {
      {"mpeg4.avi", b_frames(clip(clip_video::mpeg4, "avi", 40, clip_audio::none, [](int i) { return i % 5 == 0; }))},
      {"h264 raw", b_frames(clip(clip_video::h264, "h264", 40))},
  };
}

class ReorderedWithoutPts : public PacketLoopTest, public ::testing::WithParamInterface<unstamped_row> {};

TEST_P(ReorderedWithoutPts, PicturesAreTimedByTheDecoder) {
  const unstamped_row& r = GetParam();
  const auto [in, out, res] = transcode(r.name, r.in, "mkv");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  const auto want = video_packets(in), got = video_packets(out);
  for (const auto& g : got) {
    for (const auto& w : want) EXPECT_FALSE(is_copy_of(w, g, codec_of(r.in.video))) << "a copied packet";
  }
  std::vector<test::picture_planes> pictures;
  EXPECT_EQ(unexpected(errors_while([&] { pictures = test::decode_pictures(out); })), std::vector<std::string>{});
  ASSERT_EQ(pictures.size(), static_cast<size_t>(r.in.frames));
  for (size_t i = 1; i < pictures.size(); ++i) EXPECT_NEAR(pictures[i].time - pictures[i - 1].time, 0.04, 1e-6) << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReorderedWithoutPts, ::testing::ValuesIn(unstamped_rows()), test::row_names());

// 00 00 01 B2 is MPEG-4 part 2's own user-data start code, which encoders fill with their
// names on key pictures: such a packet is no record and is copied like any other.
TEST_F(PacketLoopTest, MpegFourUserDataIsNoRecord) {
  clip_options o = clip(clip_video::mpeg4, "avi", 30);
  o.max_b_frames = 1;
  o.on_video_packet = [](int, AVPacket* pkt) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY)) return;
    static const char user_data[] = "\0\0\1\xB2Lavc59.37.100";
    const int n = sizeof user_data - 1, size = pkt->size;
    ASSERT_GE(av_grow_packet(pkt, n), 0);
    memmove(pkt->data + n, pkt->data, static_cast<size_t>(size));
    memcpy(pkt->data, user_data, static_cast<size_t>(n));
  };
  const auto [in, out, res] = transcode("userdata.avi", o, "avi");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  const auto want = video_packets(in), got = video_packets(out);
  size_t keys = 0;
  for (const auto& p : want) keys += p.key;
  ASSERT_GT(keys, 1u);
  ASSERT_EQ(packet_records(in).front().at, 0);
  ASSERT_NO_FATAL_FAILURE(expect_copied_packets(want, got, AV_CODEC_ID_MPEG4));
  expect_same_pictures(test::decode_pictures(in), test::decode_pictures(out));

  // On the decode road the dump still tells what it found.
  const auto decoded = run(in, dir.file("userdata-x.avi"), {"-x", "-d", "1"});
  ASSERT_EQ(decoded.status, 0) << decoded.out << decoded.err;
  EXPECT_EQ(count_of(decoded.err, "B2 Frame Unsupported Version\n"), keys);
}

// PPM pictures go out as MJPEG: none can be copied.
TEST_F(PacketLoopTest, PpmInputIsDecodedWhole) {
  const std::string in = dir.file("pictures.ppm"), out = dir.file("pictures.avi");
  {
    std::ofstream f(in, std::ios::binary);
    for (int i = 0; i < 8; ++i) {
      f << "P6\n64 48\n255\n";
      for (int p = 0; p < 64 * 48; ++p) f << static_cast<char>(p + i) << static_cast<char>(p / 64 * 5) << static_cast<char>(200);
    }
  }
  const auto res = run(in, out);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0].codec_id, AV_CODEC_ID_MJPEG);
  EXPECT_EQ(p.streams[0].frames, 8);
  EXPECT_EQ(p.streams[0].decode_errors, 0);
}

// A record standing in escaped form in front of the picture, outside any SEI: the search
// finds it by its escaped start code, and what goes back must be the record's plain header.
TEST_F(PacketLoopTest, EscapedRecordOutsideAnSeiGoesBackPlain) {
  const int frames = 12;
  // Timestamps 01 00 00 xx (little-endian xx 00 00 01) put a second 00 00 01 run in the header.
  test::clip_record plain;
  plain.timestamp = 0x01000000u;
  auto plain_header = [&](int index) { return test::record_bytes(plain, index); };
  clip_options o = clip(clip_video::h264, "h264", frames);
  // Behind an access unit delimiter, which the raw stream's parser keeps with the picture
  // it opens and the decoder reads no further than its first byte.
  o.on_video_packet = [&](int index, AVPacket* pkt) {
    std::vector<uint8_t> rec = plain_header(index);
    b2_escape(rec.data(), static_cast<int32_t>(rec.size()));
    rec.insert(rec.begin(), {0, 0, 0, 1, 0x09});
    const int size = pkt->size;
    ASSERT_GE(av_grow_packet(pkt, static_cast<int>(rec.size())), 0);
    memmove(pkt->data + rec.size(), pkt->data, static_cast<size_t>(size));
    memcpy(pkt->data, rec.data(), rec.size());
  };
  const std::string in = make("escaped.h264", o);
  ASSERT_EQ(packet_records(in).front().header.size(), 48u);
  EXPECT_NE(packet_records(in).front().header, plain_header(0));  // still escaped as read

  for (const char* container : {"h264", "nut"}) {
    SCOPED_TRACE(container);
    const std::string out = dir.file(std::string("escaped.out.") + container);
    const auto res = run(in, out);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    const auto got = packet_records(out);
    ASSERT_EQ(got.size(), static_cast<size_t>(frames));
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].header, plain_header(static_cast<int>(i)));
      EXPECT_TRUE(got[i].hash_ok);
    }
  }
}

struct unreadable_row {
  const char* name;
  clip_options in;
  std::vector<std::string> args;
  std::vector<std::string> err_lines;  // each expected once per packet
  std::string err_once;                 // expected at least once
  bool header;                          // a record header goes back in front of each picture
};
void PrintTo(const unreadable_row& r, std::ostream* os) { *os << r.name; }

std::vector<unreadable_row> unreadable_rows() {
  const int frames = 10;
  test::clip_record v3;
  v3.version = 3;
  test::clip_record all_kinds;
  all_kinds.ext1 = all_kinds.ext2 = all_kinds.ext4 = true;
  return {
      {"v3", clip(clip_video::h264, "mkv", frames, clip_audio::none, every, v3), {}, {}, "", false},
      {"v3 debug", clip(clip_video::h264, "mkv", frames, clip_audio::none, every, v3), {"-d", "1"},
       {"B2 Frame Unsupported Version\nCannot parse B2 Frame\n"}, "", false},
      {"no record, -x debug", clip(clip_video::h264, "mkv", frames), {"-x", "-d", "1"},
       {"B2 Frame Not Found\nCannot parse B2 Frame\n"}, "", false},
      {"dump", clip(clip_video::h264, "mkv", frames, clip_audio::none, every, all_kinds), {"-d", "1"},
       {"==> B2 Frame Start\nversion    [02]\nrec_flag   [01]\next_flag   [07]\n",
        "ext_id     [02]\nversion    [1]\nx_loc      [40]\ny_loc      [60]\ntimestr    [REC|OK|ff0000|00ff00]\n",
        "line-02 [line 2]\n", "==> B2 Frame End\n"},
       "name       [CAM-7]\n", true},
  };
}

class UnreadableRecords : public PacketLoopTest, public ::testing::WithParamInterface<unreadable_row> {};

TEST_P(UnreadableRecords, AreReencodedWithoutAndDebugModeDumps) {
  const int frames = 10;
  const unreadable_row& r = GetParam();
  const std::string in = make(std::string(r.name) + ".mkv", r.in), out = dir.file(std::string(r.name) + ".out.mkv");
  const auto res = run(in, out, r.args);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  for (const std::string& line : r.err_lines) EXPECT_EQ(count_of(res.err, line), static_cast<size_t>(frames)) << line;
  EXPECT_NE(res.err.find(r.err_once), std::string::npos) << r.err_once;

  // An unreadable record is re-encoded, not copied, and nothing is put in front.
  const auto got = packet_records(out);
  ASSERT_EQ(got.size(), static_cast<size_t>(frames));
  for (const auto& g : got) {
    EXPECT_EQ(g.header.empty(), !r.header);
    EXPECT_EQ(g.at >= 0, r.header);
  }
  EXPECT_EQ(test::probe_media(out).streams[0].decode_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnreadableRecords, ::testing::ValuesIn(unreadable_rows()), test::row_names());

// Hostile input: an empty packet in HEVC stored with length prefixes, as the first one.
TEST_F(PacketLoopTest, EmptyLengthPrefixedPacketIsHandled) {
  const std::string mkv = make("hevc.mkv", clip(clip_video::hevc, "mkv", 10));
  const std::string in = dir.file("empty.nut");
  ASSERT_NO_FATAL_FAILURE(remux(mkv, in, [](int n, AVPacket* pkt) {
    if (n == 0) av_shrink_packet(pkt, 0);
  }));
  ASSERT_EQ(video_packets(in).front().nals.size(), 0u);
  struct row {
    const char* name;
    std::vector<std::string> args;
    size_t not_found;  // "B2 Frame Not Found" lines: every packet, the empty one included
  };
  const row rows[] = {{"copied", {}, 0}, {"decoded", {"-x", "-d", "1"}, 10}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = run(in, dir.file(std::string(r.name) + ".mkv"), r.args);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(count_of(res.err, "B2 Frame Not Found\nCannot parse B2 Frame\n"), r.not_found);
  }
}

TEST(VideoStamps, CutToThirtyTwoBitsAndUnwrappedAcrossTheBoundary) {
  constexpr int64_t two31 = int64_t{1} << 31, two32 = int64_t{1} << 32;
  EXPECT_EQ(cut_stamp(two32 + 5), 5);
  EXPECT_EQ(cut_stamp(INT64_MIN), 0);
  EXPECT_EQ(cut_stamp(two31 - 1), two31 - 1);
  EXPECT_EQ(cut_stamp(two31), -two31);
  EXPECT_EQ(cut_stamp(-1), -1);

  struct row {
    const char* name;
    std::vector<int64_t> in, want;
  };
  const row rows[] = {
      {"no crossing keeps the cut values", {two32 + 5, two32 + 10, two32 + 7}, {5, 10, 7}},
      {"unset", {INT64_MIN, INT64_MIN}, {0, 0}},
      {"rising across 2^31 and 2^32", {two31 - 10, two31 + 10, two31 + 3000000, two32 + 5, two32 + two31 - 5, two32 + two31 + 5},
       {two31 - 10, two31 + 10, two31 + 3000000, two32 + 5, two32 + two31 - 5, two32 + two31 + 5}},
      {"falling back across it", {two31 + 10, two31 - 10}, {-two31 + 10, -two31 - 10}},
      {"rising across 2^32", {two32 - 1, two32 + 1}, {-1, 1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stamp_unwrapper u;
    std::vector<int64_t> got;
    for (int64_t v : r.in) got.push_back(u(v));
    EXPECT_EQ(got, r.want);
  }
}

TEST(VideoStamps, PictureStampsFromTheInputPacket) {
  const AVRational ms{1, 1000}, frame{1, 25};
  struct row {
    int64_t pts, dts;
    int64_t frame_stamp, decode_stamp;
  };
  const row rows[] = {
      {400, 320, 10, 8},
      {0, 3000, 75, 75},                     // pts 0: timed by the dts
      {0, -80, 0, -2},                       // pts 0 before a negative dts: presents at 0
      {0, AV_NOPTS_VALUE, 0, 0},
      {-80, 40, 1, 1},                       // negative pts as well
      {AV_NOPTS_VALUE, 120, 3, 3},           // unset pts
      {AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.pts << " " << r.dts);
    stamp_cuts cuts;
    const picture_stamps s = input_picture_stamps(r.pts, r.dts, ms, frame, cuts);
    EXPECT_EQ(s.frame_stamp, r.frame_stamp);
    EXPECT_EQ(s.decode_stamp, r.decode_stamp);
  }
}

TEST(VideoRoad, OnlyFourByteLengthPrefixesAreConverted) {
  struct row {
    const char* name;
    AVCodecID codec;
    std::vector<uint8_t> extradata;
    bool want;
  };
  std::vector<uint8_t> hvcc(23, 0);
  hvcc[0] = 1;
  hvcc[21] = 0x0F;
  std::vector<uint8_t> hvcc2 = hvcc;
  hvcc2[21] = 0x0D;
  const row rows[] = {
      {"avcC, four bytes", AV_CODEC_ID_H264, {1, 0x64, 0, 0x1F, 0xFF, 0xE1}, true},
      {"avcC, two bytes", AV_CODEC_ID_H264, {1, 0x64, 0, 0x1F, 0xFD, 0xE1}, false},
      {"avcC, one byte", AV_CODEC_ID_H264, {1, 0x64, 0, 0x1F, 0xFC, 0xE1}, false},
      {"avcC cut short", AV_CODEC_ID_H264, {1, 0x64, 0, 0x1F}, false},
      {"start codes", AV_CODEC_ID_H264, {0, 0, 0, 1, 0x67, 0x64}, false},
      {"hvcC, four bytes", AV_CODEC_ID_HEVC, hvcc, true},
      {"hvcC, two bytes", AV_CODEC_ID_HEVC, hvcc2, false},
      {"hvcC cut short", AV_CODEC_ID_HEVC, std::vector<uint8_t>(hvcc.begin(), hvcc.begin() + 22), false},
      {"none", AV_CODEC_ID_H264, {}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_id = r.codec;
    if (!r.extradata.empty()) {
      par->extradata = static_cast<uint8_t*>(av_mallocz(r.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      memcpy(par->extradata, r.extradata.data(), r.extradata.size());
      par->extradata_size = static_cast<int>(r.extradata.size());
    }
    EXPECT_EQ(stored_with_four_byte_lengths(par), r.want);
    avcodec_parameters_free(&par);
  }
}

}  // namespace
}  // namespace stellwick
