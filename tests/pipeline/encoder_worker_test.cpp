#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/encoder_worker.h"

namespace stellwick {
namespace {

// An MPEG-4 encoder with B-pictures: it holds pictures back, so some packets only come
// when it is drained.
codec_ctx_ptr delaying_encoder(bool open) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!codec) return nullptr;
  codec_ctx_ptr enc(avcodec_alloc_context3(codec));
  if (!enc) return nullptr;
  enc->width = 64;
  enc->height = 48;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, 25};
  enc->max_b_frames = 2;
  enc->gop_size = 5;
  if (open && avcodec_open2(enc.get(), codec, nullptr) < 0) return nullptr;
  return enc;
}

frame_ptr picture(int64_t pts) {
  frame_ptr f(av_frame_alloc());
  if (!f) return nullptr;
  f->format = AV_PIX_FMT_YUV420P;
  f->width = 64;
  f->height = 48;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane ? 24 : 48;
    memset(f->data[plane], static_cast<int>(16 + pts * 20 + plane * 40) & 0xff, static_cast<size_t>(f->linesize[plane]) * rows);
  }
  f->pts = pts;
  return f;
}

// Every picture comes back as one packet with its own pts, in the encoder's order, the
// held-back ones once the worker is told that no more come; the encoder given with that
// is freed by the worker (a leak checker would name it otherwise).
TEST(EncoderWorker, GivesEveryPacketInOrderAndDrainsAtTheEnd) {
  codec_ctx_ptr enc = delaying_encoder(true);
  ASSERT_NE(enc, nullptr);
  std::unique_ptr<encoder_worker> w = start_encoder_worker(enc.get());
  ASSERT_NE(w, nullptr);
  constexpr int kPictures = 12;
  std::vector<packet_ptr> got;
  for (int64_t i = 0; i < kPictures; ++i) {
    frame_ptr pic = picture(i);
    ASSERT_NE(pic, nullptr);
    ASSERT_TRUE(queue_picture(*w, pic.get()));
    EXPECT_EQ(pic->buf[0], nullptr) << "the queue takes the picture's reference";
    const worker_state ws = take_packets(*w, got, false);
    EXPECT_FALSE(ws.finished);
  }
  finish_pictures(*w, std::move(enc));
  const worker_state ws = take_packets(*w, got, true);
  EXPECT_TRUE(ws.finished);
  EXPECT_EQ(ws.failed_call, nullptr);

  ASSERT_EQ(got.size(), static_cast<size_t>(kPictures));
  std::vector<int64_t> shown;
  for (size_t i = 0; i < got.size(); ++i) {
    shown.push_back(got[i]->pts);
    if (i > 0) {
      EXPECT_GT(got[i]->dts, got[i - 1]->dts);
    }
  }
  std::sort(shown.begin(), shown.end());
  for (int64_t i = 0; i < kPictures; ++i) EXPECT_EQ(shown[static_cast<size_t>(i)], i);
}

// An encoder that refuses a picture stops the worker: the failed call and its code are
// told with the packets, and no picture is queued after.
TEST(EncoderWorker, StopsAtAFailingEncoderAndTakesNoMorePictures) {
  codec_ctx_ptr enc = delaying_encoder(false);  // never opened: every call fails
  ASSERT_NE(enc, nullptr);
  std::unique_ptr<encoder_worker> w = start_encoder_worker(enc.get());
  ASSERT_NE(w, nullptr);
  frame_ptr pic = picture(0);
  ASSERT_NE(pic, nullptr);
  ASSERT_TRUE(queue_picture(*w, pic.get()));
  std::vector<packet_ptr> got;
  const worker_state ws = take_packets(*w, got, true);
  EXPECT_TRUE(ws.finished);
  EXPECT_STREQ(ws.failed_call, "avcodec_send_frame");
  EXPECT_LT(ws.error, 0);
  EXPECT_TRUE(got.empty());
  frame_ptr next = picture(1);
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(queue_picture(*w, next.get()));
}

// A worker dropped before it was told the end (a run stopped on the way) stops without
// draining, with pictures still queued, and leaves the encoder to its owner.
TEST(EncoderWorker, DroppedWorkerStopsWithPicturesQueued) {
  codec_ctx_ptr enc = delaying_encoder(true);
  ASSERT_NE(enc, nullptr);
  std::unique_ptr<encoder_worker> w = start_encoder_worker(enc.get());
  ASSERT_NE(w, nullptr);
  for (int64_t i = 0; i < static_cast<int64_t>(kQueuedPictures); ++i) {
    frame_ptr pic = picture(i);
    ASSERT_NE(pic, nullptr);
    ASSERT_TRUE(queue_picture(*w, pic.get()));
  }
  w.reset();  // returns: the thread is joined
  EXPECT_EQ(avcodec_send_frame(enc.get(), nullptr), 0) << "drained already";
  int packets = 0;
  packet_ptr pkt(av_packet_alloc());
  ASSERT_NE(pkt, nullptr);
  while (avcodec_receive_packet(enc.get(), pkt.get()) == 0) {
    ++packets;
    av_packet_unref(pkt.get());
  }
  EXPECT_LE(packets, static_cast<int>(kQueuedPictures));
}

}  // namespace
}  // namespace stellwick
