#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ffmpeg.h"
#include "common/ffmpeg_ptr.h"
#include "metadata/escaping.h"
#include "metadata/record_locate.h"
#include "metadata/record_reader.h"
#include "metadata/record_reinsertion.h"
#include "overlay/bitmap_font.h"
#include "overlay/drawtext_graph.h"
#include "overlay/text_slots.h"
#include "pipeline/picture_steps.h"
#include "pipeline/run_state.h"
#include "tests/pipeline/tool_fixture.h"
#include "tests/support/media_probe.h"
#include "tests/support/row_name.h"

namespace stellwick {
namespace {

using test::clip_audio;
using test::clip_options;
using test::clip_video;
using test::picture_planes;

constexpr int kWidth = 320, kHeight = 240;

// Where the tool draws on a 320x240 picture with the default font size, each region well
// inside what it draws on, and a region nothing is drawn on. The record's status boxes
// stand at 2 * (110, 10): the upper one 20 rows high, the lower one below it, both
// 14 * 4 + 5 columns wide for "0:05".
struct region {
  int x0, y0, x1, y1;  // inclusive, at 320x240
};
constexpr region kTopLeft{12, 12, 60, 44};        // the record's text lines
constexpr region kBottomLeft{12, 214, 56, 228};   // the camera name
constexpr region kBottomRight{214, 194, 308, 228};  // the date over the time
constexpr region kUpperBox{224, 22, 278, 38};
constexpr region kLowerBox{224, 44, 278, 58};
constexpr region kUntouched{96, 80, 192, 176};

test::clip_record status_record(int version, bool ext4 = false) {
  test::clip_record r;
  r.version = version;
  r.ext1 = r.ext2 = true;
  r.ext4 = ext4;
  r.status = "G-REC~Y-0:05";  // green over yellow
  r.status_x = 110;
  r.status_y = 10;
  return r;
}

clip_options overlay_clip(clip_video v, const char* container, int frames, const test::clip_record* rec) {
  clip_options o;
  o.video = v;
  o.container = container;
  o.frames = frames;
  o.width = kWidth;
  o.height = kHeight;
  if (rec) {
    o.record_on = [](int) { return true; };
    o.record = *rec;
  }
  return o;
}

// The region's mean absolute luma difference, the region scaled to the pictures' size.
double region_difference(const picture_planes& a, const picture_planes& b, region r) {
  if (a.width != b.width || a.height != b.height) return 255;
  const double s = static_cast<double>(a.width) / kWidth;
  double sum = 0;
  int n = 0;
  for (int y = static_cast<int>(r.y0 * s); y <= static_cast<int>(r.y1 * s); ++y) {
    for (int x = static_cast<int>(r.x0 * s); x <= static_cast<int>(r.x1 * s); ++x) {
      const size_t at = static_cast<size_t>(y) * a.width + x;
      sum += std::abs(int{a.y[at]} - int{b.y[at]});
      ++n;
    }
  }
  return sum / n;
}

struct chroma {
  double cb, cr;
};
chroma region_chroma(const picture_planes& p, region r) {
  const int cw = (p.width + 1) / 2;
  double cb = 0, cr = 0;
  int n = 0;
  for (int y = r.y0 / 2; y <= r.y1 / 2; ++y) {
    for (int x = r.x0 / 2; x <= r.x1 / 2; ++x) {
      cb += p.u[static_cast<size_t>(y) * cw + x];
      cr += p.v[static_cast<size_t>(y) * cw + x];
      ++n;
    }
  }
  return {cb / n, cr / n};
}

// The boxes' studio-range chroma. A full-range picture (MJPEG) gets the full-range values of
// the same colours, which read back converted to studio range are these.
constexpr chroma kGreen{54, 34}, kYellow{16, 146};

// The record headers in front of a file's video pictures, in file order, and whether each
// one's hash block verifies: read the way the tool reads its input.
struct read_record {
  std::vector<uint8_t> header;
  bool hash_ok = false;
};
std::vector<read_record> records_of(const std::string& path) {
  std::vector<read_record> v;
  test::for_each_packet(path, [&](const AVFormatContext* ic, const AVPacket* in) {
    const AVCodecParameters* par = ic->streams[in->stream_index]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) return;
    packet_ptr pkt(av_packet_alloc());
    av_packet_ref(pkt.get(), in);
    av_packet_make_writable(pkt.get());
    if (par->extradata_size > 0 && par->extradata[0] == 1) length_prefix_to_start_codes(pkt->data, pkt->size);
    sei_unescape_b2(pkt->data, pkt->size);
    read_record r;
    const int32_t at = b2_find(pkt.get());
    int32_t len = 0;
    if (b2_header* h = b2_parse_header(pkt.get(), &len, 0, at)) {
      r.header.assign(reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + len);
      free(h);
      const int32_t pic_at = at + len + b2_hash_block_len;
      r.hash_ok = pic_at <= pkt->size &&
                  b2_verify_hash(pkt->data + at, len, pkt->data + pic_at, pkt->size - pic_at) == 1;
    }
    v.push_back(std::move(r));
  });
  return v;
}

class PictureStepsTest : public test::ToolTest {};

// Every codec and container, records of both versions with every kind of entry: each
// re-encoded picture carries its record header and a verifying hash block, its three texts
// and its status boxes, and nothing else changes against a -x run of the same clip (which
// draws nothing and still puts the records back). The H.264 and HEVC encoders hold
// pictures back, so a boxed picture that left its pixels in a shared buffer would come
// out with a later picture's.
struct record_row {
  const char* name;
  clip_video video;
  const char* container;
  const char* out;  // H.264 and HEVC into containers that keep the packets' start codes,
                    // which the hash covers
  test::clip_record rec;
};
void PrintTo(const record_row& r, std::ostream* os) { *os << r.name; }

std::vector<record_row> record_rows() {
  const test::clip_record v1 = status_record(1), v2 = status_record(2, true), v3 = status_record(3);
  return {
      {"h264.mp4", clip_video::h264, "mp4", "nut", v2},
      {"h264.h264", clip_video::h264, "h264", "h264", v1},
      {"hevc.mkv", clip_video::hevc, "mkv", "nut", v2},
      {"mpeg4.avi", clip_video::mpeg4, "avi", "avi", v1},
      {"mjpeg.avi", clip_video::mjpeg, "avi", "avi", v2},
      // Unreadable: decoded and re-encoded, with nothing drawn and nothing put back.
      {"v3.mkv", clip_video::h264, "mkv", "nut", v3},
  };
}

class RecordTexts : public PictureStepsTest, public ::testing::WithParamInterface<record_row> {};

TEST_P(RecordTexts, PicturesCarryTheirRecordTextsAndStatusBoxes) {
  const int frames = 6;
  const record_row& r = GetParam();
  const bool readable = r.rec.version != 3;
  const std::string ext = r.out;
  const auto t = transcode(r.name, overlay_clip(r.video, r.container, frames, &r.rec), r.out);
  ASSERT_EQ(t.res.status, 0) << t.res.out << t.res.err;
  const std::string& in = t.in;
  const std::string& out = t.out;
  const std::string plain = dir.file(std::string(r.name) + ".x." + ext);
  ASSERT_EQ(run(in, plain, {"-x"}).status, 0);

  const test::media_probe p = test::probe_media(out);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0].frames, frames);
  EXPECT_EQ(p.streams[0].decode_errors, 0);

  // Our encoders reorder nothing and the clips have no B-pictures: file order is picture order.
  const auto want = records_of(in);
  const std::string again = dir.file(std::string(r.name) + ".again." + ext);
  ASSERT_EQ(run(out, again, {"-x"}).status, 0);
  for (const std::string& file : {out, plain, again}) {
    SCOPED_TRACE(file);
    const auto got = records_of(file);
    ASSERT_EQ(got.size(), static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
      EXPECT_EQ(got[i].header, readable ? want[i].header : std::vector<uint8_t>{}) << i;
      EXPECT_EQ(got[i].hash_ok, readable) << i;
    }
  }

  const auto drawn = test::decode_pictures(out), bare = test::decode_pictures(plain);
  ASSERT_EQ(drawn.size(), static_cast<size_t>(frames));
  ASSERT_EQ(bare.size(), drawn.size());
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(region_difference(drawn[i], bare[i], kUntouched), 3);
    for (const region& at : {kTopLeft, kBottomLeft, kBottomRight, kUpperBox, kLowerBox}) {
      const double d = region_difference(drawn[i], bare[i], at);
      if (readable) {
        EXPECT_GT(d, 8) << at.x0 << "," << at.y0;
      } else {
        EXPECT_LT(d, 3) << at.x0 << "," << at.y0;
      }
    }
    if (!readable) continue;
    const chroma upper = region_chroma(drawn[i], kUpperBox), lower = region_chroma(drawn[i], kLowerBox);
    EXPECT_NEAR(upper.cb, kGreen.cb, 6);
    EXPECT_NEAR(upper.cr, kGreen.cr, 6);
    EXPECT_NEAR(lower.cb, kYellow.cb, 6);
    EXPECT_NEAR(lower.cr, kYellow.cr, 6);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordTexts, ::testing::ValuesIn(record_rows()), test::row_names());

// MJPEG at a fixed quantiser codes each block on its own, so a region that received the
// same pixels decodes to the same bytes: the texts drawn from a record can be matched
// exactly against the same texts given as options on a clip without records.
TEST_F(PictureStepsTest, RecordAndOptionTextsDrawTheSameAndOptionsReplaceTheRecord) {
  const int frames = 3;
  const test::clip_record rec = status_record(2);
  const std::string with = make("with.avi", overlay_clip(clip_video::mjpeg, "avi", frames, &rec));
  const std::string without = make("without.avi", overlay_clip(clip_video::mjpeg, "avi", frames, nullptr));
  auto pictures = [&](const std::string& in, const std::string& name, std::vector<std::string> args,
                      const std::string& stdin_text = "") {
    const std::string out = dir.file(name + ".avi");
    args.insert(args.begin(), {STELLWICK_BIN_WITH_FONT, "-i", in, "-o", out, "-q", "2"});
    const auto res = test::run_process(args, stdin_text);
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    auto p = test::decode_pictures(out);
    EXPECT_EQ(p.size(), static_cast<size_t>(frames));
    p.resize(frames);
    return p;
  };
  // The record's texts: lines "line 1" and "line 2", name "CAM-<picture>", its time as the year.
  const auto from_record = pictures(with, "record", {"-f", "%Y"});
  const auto from_options = pictures(without, "options", {"-r", "-n", "CAM-0", "-t", "2023"}, "line 1\nline 2");
  const auto bare = pictures(without, "bare", {"-x"});
  const auto replaced = pictures(with, "replaced", {"-n", "Gate", "-t", "noon"});
  const auto options_only = pictures(without, "options-only", {"-n", "Gate", "-t", "noon"});
  if (HasFailure()) return;

  for (const region& at : {kTopLeft, kBottomLeft, kBottomRight}) {
    EXPECT_EQ(region_difference(from_record[0], from_options[0], at), 0) << at.x0 << "," << at.y0;
  }
  EXPECT_GT(region_difference(from_record[0], from_options[0], kUpperBox), 8);  // boxes from records only
  for (int i = 1; i < frames; ++i) {
    SCOPED_TRACE(i);
    // The record's name is its picture's; standard input is drawn on the first picture only.
    EXPECT_GT(region_difference(from_record[i], from_options[i], kBottomLeft), 1);  // one digit
    EXPECT_EQ(region_difference(from_options[i], bare[i], kTopLeft), 0);
  }
  EXPECT_GT(region_difference(from_options[0], bare[0], kTopLeft), 8);

  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    // -n and -t win over the record's name and time; its lines and boxes stay.
    EXPECT_EQ(region_difference(replaced[i], options_only[i], kBottomLeft), 0);
    EXPECT_EQ(region_difference(replaced[i], options_only[i], kBottomRight), 0);
    EXPECT_GT(region_difference(replaced[i], options_only[i], kTopLeft), 8);
    EXPECT_GT(region_difference(replaced[i], options_only[i], kUpperBox), 8);
    EXPECT_GT(region_difference(options_only[i], bare[i], kBottomLeft), 8);
  }
}

// Boxes are drawn into the 4:2:0 picture before scaling, only when it fits the buffer of
// the encoder's size: not for 4:2:2 pictures nor when -H makes the output smaller; with -H
// above the input's height they are drawn and scaled with the picture. Texts always are.
struct box_row {
  const char* name;
  clip_video video;
  AVPixelFormat pix_fmt;
  std::vector<std::string> args;
  bool boxes;
};
void PrintTo(const box_row& r, std::ostream* os) { *os << r.name; }

std::vector<box_row> box_rows() {
  return {
      {"422.avi", clip_video::mjpeg, AV_PIX_FMT_YUVJ422P, {}, false},
      {"smaller.mkv", clip_video::h264, AV_PIX_FMT_NONE, {"-H", "120"}, false},
      {"larger.mkv", clip_video::h264, AV_PIX_FMT_NONE, {"-H", "480"}, true},
  };
}

class PictureBoxes : public PictureStepsTest, public ::testing::WithParamInterface<box_row> {};

TEST_P(PictureBoxes, OnlyOnPlanarPicturesThatFit) {
  const int frames = 3;
  const test::clip_record rec = status_record(2);
  const box_row& r = GetParam();
  clip_options o = overlay_clip(r.video, "", frames, &rec);
  o.pix_fmt = r.pix_fmt;
  const std::string in = make(r.name, o), out = dir.file(std::string("out.") + r.name),
                    plain = dir.file(std::string("x.") + r.name);
  auto res = run(in, out, r.args);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  std::vector<std::string> x_args = r.args;
  x_args.push_back("-x");
  ASSERT_EQ(run(in, plain, x_args).status, 0);
  EXPECT_EQ(test::probe_media(out).streams[0].decode_errors, 0);
  const auto drawn = test::decode_pictures(out), bare = test::decode_pictures(plain);
  ASSERT_EQ(drawn.size(), static_cast<size_t>(frames));
  ASSERT_EQ(bare.size(), drawn.size());
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(region_difference(drawn[i], bare[i], kBottomLeft), 8);
    const double box = region_difference(drawn[i], bare[i], kUpperBox);
    if (r.boxes) {
      EXPECT_GT(box, 8);
    } else {
      EXPECT_LT(box, 3);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PictureBoxes, ::testing::ValuesIn(box_rows()), test::row_names());

// In process, without the font (no texts): what the encoder is handed. An encoder may hold
// a reference to a picture after taking the next one, so a boxed picture must carry its
// pixels in a buffer of its own; a picture without boxes keeps its planes untouched.
// A record in front of a JPEG picture must hold no marker: the decoder would read it.
TEST(RecordReinsertion, RecordThatReadsAsAJpegMarkerGoesIntoAComment) {
  using bytes = std::vector<uint8_t>;
  struct row {
    const char* name;
    bytes record;
    bool marker;
  };
  const row rows[] = {
      {"quantisation table", {0, 0, 1, 0xB2, 0x40, 0x01, 0xFF, 0xDB, 0xD9, 0xED}, true},
      {"picture start", {0, 0, 1, 0xB2, 0xFF, 0xD8}, true},
      {"fill byte, no marker", {0, 0, 1, 0xB2, 0xFF, 0xFF, 0x00, 0xFF, 0x01}, false},
      {"FF at the end", {0, 0, 1, 0xB2, 0x12, 0xFF}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(holds_jpeg_marker(r.record.data(), static_cast<int32_t>(r.record.size())), r.marker);
  }

  bytes picture = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43};
  picture.resize(120, 0x11);  // the record search reads packets over 99 bytes
  picture.insert(picture.end(), {0xFF, 0xD9});
  const bytes& record = rows[0].record;
  packet_ptr pkt(av_packet_alloc());
  ASSERT_EQ(av_new_packet(pkt.get(), static_cast<int>(picture.size())), 0);
  memcpy(pkt->data, picture.data(), picture.size());
  ASSERT_TRUE(put_into_jpeg_comment(pkt.get(), record.data(), static_cast<int32_t>(record.size())));
  bytes want = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, static_cast<uint8_t>(record.size() + 2)};
  want.insert(want.end(), record.begin(), record.end());
  want.insert(want.end(), picture.begin() + 2, picture.end());
  EXPECT_EQ(bytes(pkt->data, pkt->data + pkt->size), want);
  EXPECT_EQ(b2_find(pkt->data, pkt->size), 6);

  // Without a picture start the packet stays as it was.
  const int size = pkt->size;
  pkt->data[0] = 0;
  EXPECT_FALSE(put_into_jpeg_comment(pkt.get(), record.data(), static_cast<int32_t>(record.size())));
  EXPECT_EQ(pkt->size, size);
}

TEST(OverlayPicture, BoxedPicturesOwnTheirPixelsAndOthersKeepTheirPlanes) {
  constexpr int w = 160, h = 120;
  const char* saved_font = overlay_font_path;
  overlay_font_path = "/nonexistent/font.ttf";
  font_init();  // as the tool runs: the boxes' texts are drawn too
  run_state st;
  st.video_dec_ctx.reset(avcodec_alloc_context3(nullptr));
  st.video_dec_ctx->width = w;
  st.video_dec_ctx->height = h;
  st.video_dec_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  AVFormatContext* holder = avformat_alloc_context();
  st.in_video_stream = avformat_new_stream(holder, nullptr);
  st.pic_buf_size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1);
  st.pic_pool.reset(av_buffer_pool_init(static_cast<size_t>(st.pic_buf_size), av_buffer_allocz));

  // A grey picture and a packet whose record puts the boxes at (2 * x_loc, 4), 61 columns wide.
  auto picture = [&](AVPixelFormat format) {
    frame_ptr f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (int p = 0; p < 3; ++p) {
      const int rows = p == 0 ? h : AV_CEIL_RSHIFT(h, format == AV_PIX_FMT_YUV420P ? 1 : 0);
      memset(f->data[p], 128, static_cast<size_t>(f->linesize[p]) * rows);
    }
    return f;
  };
  auto record_packet = [&](int32_t x_loc, bool ext2) {
    test::clip_record r = status_record(2);
    r.ext2 = ext2;
    r.status_x = x_loc;
    r.status_y = 2;
    std::vector<uint8_t> bytes = test::record_bytes(r, 0);
    bytes.insert(bytes.end(), 16, 0x55);  // the picture's own bytes
    packet_ptr pkt(av_packet_alloc());
    EXPECT_EQ(av_new_packet(pkt.get(), static_cast<int>(bytes.size())), 0);
    memcpy(pkt->data, bytes.data(), bytes.size());
    return pkt;
  };
  auto luma = [](const AVFrame* f, int x, int y) { return int{f->data[0][y * f->linesize[0] + x]}; };
  auto overlay = [&](AVFrame* f, const AVPacket* pkt) {
    picture_record rec = record_intake(pkt, 0);
    ASSERT_NE(rec.rec_header, nullptr);
    overlay_picture(st, pkt, f, 0, rec);
  };

  frame_ptr first = picture(AV_PIX_FMT_YUV420P), second = picture(AV_PIX_FMT_YUV420P);
  overlay(first.get(), record_packet(2, true).get());
  frame_ptr held(av_frame_clone(first.get()));  // what an encoder with delay keeps
  first.reset();
  overlay(second.get(), record_packet(45, true).get());
  // Each picture has its own upper box (green, Y 145) and not the other's; row 22 is below
  // the texts (a box right of the middle has its text on its left).
  EXPECT_EQ(luma(held.get(), 60, 22), 145);
  EXPECT_EQ(luma(held.get(), 146, 22), 128);
  EXPECT_EQ(luma(second.get(), 146, 22), 145);
  EXPECT_EQ(luma(second.get(), 60, 22), 128);
  for (const AVFrame* f : {held.get(), second.get()}) {
    ASSERT_NE(f->buf[0], nullptr);
    EXPECT_EQ(f->buf[1], nullptr);
    EXPECT_EQ(f->data[0], f->buf[0]->data);
    EXPECT_LE(f->data[2] + f->linesize[2] * (h / 2), f->buf[0]->data + f->buf[0]->size);
  }

  // No kind-2 entry, or a 4:2:2 picture: no boxes, and the planes stay where they were.
  for (const auto& [format, ext2] : {std::pair{AV_PIX_FMT_YUV420P, false}, std::pair{AV_PIX_FMT_YUV422P, true}}) {
    frame_ptr f = picture(format);
    const uint8_t* planes = f->data[0];
    overlay(f.get(), record_packet(2, ext2).get());
    EXPECT_EQ(f->data[0], planes);
    EXPECT_EQ(luma(f.get(), 60, 12), 128);
  }

  held.reset();
  second.reset();
  release_overlay_slots();
  avformat_free_context(holder);
  overlay_font_path = saved_font;
}

}  // namespace
}  // namespace stellwick
