// stellwick_font_sheet: renders the bitmap font at both scales, with status boxes, into a
// PNG enlarged by nearest neighbour, for checking the glyph designs by eye.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/ffmpeg.h"
#include "common/ffmpeg_ptr.h"
#include "overlay/bitmap_font.h"
#include "overlay/status_boxes.h"

namespace {

using namespace stellwick;

constexpr int width = 400, height = 240;

// Scales the 400x240 planar YUV 4:2:0 buffer by zoom to RGB24 with point sampling, so each source
// pixel becomes a zoom-by-zoom block, then encodes that one frame as a PNG and writes it to path;
// returns 0 on success and 1 on any failure.
int write_png(const std::vector<uint8_t>& yuv, int zoom, const char* path) {
  const int out_w = width * zoom, out_h = height * zoom;
  sws_ptr sws(sws_getContext(width, height, AV_PIX_FMT_YUV420P, out_w, out_h, AV_PIX_FMT_RGB24, SWS_POINT,
                             nullptr, nullptr, nullptr));
  frame_ptr rgb(av_frame_alloc());
  if (!sws || !rgb) return 1;
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = out_w;
  rgb->height = out_h;
  if (av_frame_get_buffer(rgb.get(), 0) < 0) return 1;
  // The planes lie back to back: at 400x240 luma takes 96000 bytes, U starts at 96000 and V at
  // 120000, each chroma row 200 bytes wide.
  const uint8_t* planes[4] = {yuv.data(), yuv.data() + width * height, yuv.data() + width * height * 5 / 4};
  const int strides[4] = {width, width / 2, width / 2};
  sws_scale(sws.get(), planes, strides, 0, height, rgb->data, rgb->linesize);

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  codec_ctx_ptr enc(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!enc) return 1;
  enc->width = out_w;
  enc->height = out_h;
  enc->pix_fmt = AV_PIX_FMT_RGB24;
  enc->time_base = {1, 1};
  if (avcodec_open2(enc.get(), codec, nullptr) < 0) return 1;
  packet_ptr pkt(av_packet_alloc());
  // One frame sent gives its PNG packet straight away, so no flush is needed.
  if (!pkt || avcodec_send_frame(enc.get(), rgb.get()) < 0 || avcodec_receive_packet(enc.get(), pkt.get()) < 0)
    return 1;
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  const bool ok = fwrite(pkt->data, 1, pkt->size, f) == static_cast<size_t>(pkt->size);
  return fclose(f) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: stellwick_font_sheet OUTPUT.png [ZOOM]\n", stderr);
    return 2;
  }
  const int zoom = argc > 2 ? atoi(argv[2]) : 4;
  // A zoom outside 1 to 16, including a non-numeric argument that atoi reads as 0, exits with 2.
  if (zoom < 1 || zoom > 16) return 2;
  font_init();

  // Every plane starts at 128, a neutral mid grey.
  std::vector<uint8_t> yuv(yuv420_flat_size(width, height), 128);
  const char* set = "0123456789 \"/()@~#<>|,.:-+_'\\nabcdefghijklmnopqrstuvwxyz\\nABCDEFGHIJKLMNOPQRSTUVWXYZ";
  font_draw_text(yuv.data(), 4, 4, width, height, set, 0, 0);
  font_draw_text(yuv.data(), 4, 36, width, height, set, 1, 0);
  font_draw_text(yuv.data(), 4, 96, width, height, "The quick brown fox jumps over\\nthe lazy dog: 12:34, (a+b)/c", 1, 0);

  // The empty last status is parsed and drawn like the others; each one goes through
  // parse_status_string into the work buffers before its boxes are drawn 45 pixels right of the
  // previous set.
  const char* statuses[] = {"G-0:00~G-0:00", "Y-AB~R-ERROR", "G-OK~Y-1", ""};
  for (int i = 0; i < 4; ++i) {
    char work[32], t1[6], t2[6], c2[7], c1[7];
    parse_status_string(statuses[i], work, t1, t2, c2, c1);
    draw_status_boxes(yuv.data(), 2 + 45 * i, 75, width, height, t2, t1, c2, c1);
  }
  return write_png(yuv, zoom, argv[1]);
}
