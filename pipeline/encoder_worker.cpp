#include "pipeline/encoder_worker.h"

#include <system_error>
#include <utility>

namespace stellwick {

namespace {

// Every packet the encoder has ready, appended; returns 0 or the failed call's code.
int receive_into(AVCodecContext* enc, std::vector<packet_ptr>& got) {
  for (;;) {
    packet_ptr pkt(av_packet_alloc());
    const int err = pkt ? avcodec_receive_packet(enc, pkt.get()) : AVERROR(ENOMEM);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
    if (err < 0) return err;
    got.push_back(std::move(pkt));
  }
}

// Sends one picture, or with null the end; returns 0 or the failed call with its code.
int send_one(AVCodecContext* enc, const AVFrame* pic, std::vector<packet_ptr>& got, const char** failed) {
  int err = avcodec_send_frame(enc, pic);
  // An encoder that wants its packets taken first gets that once; a picture it still
  // refuses is passed over.
  if (err == AVERROR(EAGAIN) && pic) {
    err = receive_into(enc, got);
    if (err < 0) {
      *failed = "avcodec_receive_packet";
      return err;
    }
    err = avcodec_send_frame(enc, pic);
    if (err == AVERROR(EAGAIN)) return 0;
  }
  if (err == AVERROR_EOF && !pic) return 0;
  if (err < 0) {
    *failed = "avcodec_send_frame";
    return err;
  }
  err = receive_into(enc, got);
  if (err < 0) *failed = "avcodec_receive_packet";
  return err;
}

void run_worker(encoder_worker* w) {
  std::vector<packet_ptr> got;
  codec_ctx_ptr spent;
  for (bool done = false; !done;) {
    frame_ptr pic;
    {
      std::unique_lock<std::mutex> hold(w->lock);
      w->changed.wait(hold, [w] { return w->quit || w->last || !w->pictures.empty(); });
      if (w->quit) return;
      if (!w->pictures.empty()) {
        pic = std::move(w->pictures.front());
        w->pictures.pop_front();
        w->changed.notify_all();  // room for the next picture
      }
    }
    const bool end = !pic;  // woken by `last` with nothing queued
    const char* failed = nullptr;
    const int err = send_one(w->enc, pic.get(), got, &failed);
    pic.reset();
    std::lock_guard<std::mutex> hold(w->lock);
    for (packet_ptr& p : got) w->packets.push_back(std::move(p));
    got.clear();
    if (failed) {
      w->failed_call = failed;
      w->error = err;
    }
    // Nothing more is touched of the worker once it says finished: its owner may free it.
    done = failed || end;
    if (done) {
      w->finished = true;
      spent = std::move(w->owned);
    }
    w->changed.notify_all();
  }
  spent.reset();  // freeing an encoder takes a while: after the road's thread has its packets
}

}  // namespace

encoder_worker::~encoder_worker() {
  {
    std::lock_guard<std::mutex> hold(lock);
    quit = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
}

std::unique_ptr<encoder_worker> start_encoder_worker(AVCodecContext* enc) {
  auto w = std::make_unique<encoder_worker>();
  w->enc = enc;
  try {
    w->thread = std::jthread(run_worker, w.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  return w;
}

bool queue_picture(encoder_worker& w, AVFrame* pic) {
  frame_ptr ref(av_frame_alloc());
  if (!ref) return false;
  // The worker's is then the last reference: a buffer goes back to its pool from there,
  // never behind a read of the encoder's.
  av_frame_move_ref(ref.get(), pic);
  std::unique_lock<std::mutex> hold(w.lock);
  w.changed.wait(hold, [&w] { return w.finished || w.pictures.size() < kQueuedPictures; });
  if (w.finished) return false;
  w.pictures.push_back(std::move(ref));
  w.changed.notify_all();
  return true;
}

void finish_pictures(encoder_worker& w, codec_ctx_ptr owned) {
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.last = true;
    if (w.finished) return;  // stopped at a failure: `owned` goes with this call
    w.owned = std::move(owned);
  }
  w.changed.notify_all();
}

worker_state take_packets(encoder_worker& w, std::vector<packet_ptr>& out, bool wait) {
  std::unique_lock<std::mutex> hold(w.lock);
  if (wait) w.changed.wait(hold, [&w] { return w.finished; });
  for (packet_ptr& p : w.packets) out.push_back(std::move(p));
  w.packets.clear();
  return {w.finished, w.failed_call, w.error};
}

}  // namespace stellwick
