/*
 * Checks the synthetic clip generator from both sides: make_clip called in-process with
 * clip_options, and the stellwick_clipgen command run as a child process through run_process. Each
 * clip is written into a temp_dir and read back with probe_media or for_each_packet, which confirm
 * the codecs, sizes, picture counts, byte-for-byte determinism, hook edits and record placement
 * that the options asked for.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metadata/record_locate.h"
#include "metadata/record_reader.h"
#include "tests/support/clip_generator.h"
#include "tests/support/media_probe.h"
#include "tests/support/run_process.h"

namespace stellwick::test {
namespace {

TEST(ClipGenerator, EveryCodecAndContainerDecodesCleanly) {
  struct row {
    clip_video video;
    const char* container;
    clip_audio audio;
    AVCodecID video_id, audio_id;
  };
  // Each row pairs the generator's codec and audio choice with the codec ids the probe must
  // report; a row with no audio expects a single stream.
  const row rows[] = {
      {clip_video::h264, "mp4", clip_audio::mp3, AV_CODEC_ID_H264, AV_CODEC_ID_MP3},
      {clip_video::h264, "h264", clip_audio::none, AV_CODEC_ID_H264, AV_CODEC_ID_NONE},
      {clip_video::hevc, "mkv", clip_audio::aac, AV_CODEC_ID_HEVC, AV_CODEC_ID_AAC},
      {clip_video::hevc, "mp4", clip_audio::none, AV_CODEC_ID_HEVC, AV_CODEC_ID_NONE},
      {clip_video::mpeg4, "avi", clip_audio::pcm_s16le, AV_CODEC_ID_MPEG4, AV_CODEC_ID_PCM_S16LE},
      {clip_video::mjpeg, "avi", clip_audio::pcm_u8, AV_CODEC_ID_MJPEG, AV_CODEC_ID_PCM_U8},
  };
  temp_dir dir;
  int n = 0;
  for (const row& r : rows) {
    // The container and the row number label any failure, since mp4 and avi each appear in two
    // rows.
    SCOPED_TRACE(r.container + std::to_string(n));
    clip_options o;
    o.video = r.video;
    o.container = r.container;
    o.audio = r.audio;
    o.frames = 12;
    o.width = 96;
    o.height = 64;
    int hooked = 0;
    // The hook must be called once per video packet, with indices counting up from 0 and never an
    // empty packet, so after make_clip the count must be 12, one per frame.
    o.on_video_packet = [&](int index, AVPacket* pkt) {
      EXPECT_EQ(index, hooked++);
      EXPECT_GT(pkt->size, 0);
    };
    const std::string path = dir.file("clip" + std::to_string(n++));
    make_clip(path, o);
    EXPECT_EQ(hooked, 12);
    const media_probe p = probe_media(path);
    // ASSERT ends the test here, so the indexed checks below never read past the stream list.
    ASSERT_EQ(p.streams.size(), r.audio == clip_audio::none ? 1u : 2u);
    EXPECT_EQ(p.streams[0].codec_id, r.video_id);
    EXPECT_EQ(p.streams[0].width, 96);
    EXPECT_EQ(p.streams[0].frames, 12);
    EXPECT_EQ(p.streams[0].decode_errors, 0);
    if (p.streams.size() > 1) {
      EXPECT_EQ(p.streams[1].codec_id, r.audio_id);
      EXPECT_EQ(p.streams[1].sample_rate, 44100);
      EXPECT_EQ(p.streams[1].channels, 2);
      EXPECT_GT(p.streams[1].frames, 0);
      EXPECT_EQ(p.streams[1].decode_errors, 0);
    }
  }
}

TEST(ClipGenerator, HookChangesReachTheFileAndOutputIsDeterministic) {
  temp_dir dir;
  clip_options o;
  o.container = "mkv";
  o.audio = clip_audio::mp3;
  // With audio_first the audio stream takes index 0, so the two video streams are 1 and 2, and
  // later the only video stream is index 1.
  o.audio_first = true;
  o.video_streams = 2;
  o.frames = 8;
  make_clip(dir.file("a.mkv"), o);
  make_clip(dir.file("b.mkv"), o);
  const std::string a = read_file(dir.file("a.mkv"));
  EXPECT_GT(a.size(), 1000u);
  // Two runs with the same options must give byte-identical files.
  EXPECT_TRUE(a == read_file(dir.file("b.mkv")));

  const media_probe p = probe_media(dir.file("a.mkv"));
  ASSERT_EQ(p.streams.size(), 3u);
  EXPECT_EQ(p.streams[0].type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(p.streams[1].frames, 8);
  EXPECT_EQ(p.streams[2].frames, 8);

  // A grown packet is written as grown: the appended marker is read back.
  o.video_streams = 1;
  // The hook grows every video packet by 4 bytes and writes the marker into the new tail; all 8
  // pictures must carry it in the written file.
  o.on_video_packet = [](int, AVPacket* pkt) {
    ASSERT_EQ(av_grow_packet(pkt, 4), 0);
    memcpy(pkt->data + pkt->size - 4, "B2B2", 4);
  };
  make_clip(dir.file("c.mkv"), o);
  int marked = 0;
  for_each_packet(dir.file("c.mkv"), [&](const AVFormatContext*, const AVPacket* pkt) {
    // Only stream 1 is checked because audio_first still puts the audio at index 0.
    if (pkt->stream_index == 1 && pkt->size >= 4 && memcmp(pkt->data + pkt->size - 4, "B2B2", 4) == 0) ++marked;
  });
  EXPECT_EQ(marked, 8);
}

TEST(ClipGenerator, CommandWritesTheRequestedClip) {
  temp_dir dir;
  const std::string out = dir.file("sample.mp4");
  // The output name ends in .mp4 but --container avi is given, so the probe reporting avi shows
  // that the option, not the extension, picks the format.
  const auto res = run_process({STELLWICK_CLIPGEN, "--codec", "mpeg4", "--container", "avi", "--audio", "pcm",
                                "--frames", "5", "--size", "64x48", out});
  ASSERT_EQ(res.status, 0) << res.err;
  const media_probe p = probe_media(out, false);
  EXPECT_EQ(p.format, "avi");
  ASSERT_EQ(p.streams.size(), 2u);
  EXPECT_EQ(p.streams[0].width, 64);
  EXPECT_EQ(p.streams[0].packets, 5);
  // An unsupported codec name makes the command exit nonzero.
  EXPECT_NE(run_process({STELLWICK_CLIPGEN, "--codec", "vp9", out}).status, 0);
}

TEST(ClipGenerator, CommandPutsRecordsOnEveryNthPicture) {
  temp_dir dir;
  const std::string out = dir.file("rec.avi");
  const auto res = run_process({STELLWICK_CLIPGEN, "--codec", "mpeg4", "--container", "avi", "--frames", "10",
                                "--records", "3", "--record-ext1", out});
  ASSERT_EQ(res.status, 0) << res.err;
  std::string with_record;
  for_each_packet(out, [&](const AVFormatContext*, const AVPacket* pkt) { with_record += b2_find(pkt) >= 0 ? 'R' : '.'; });
  // --records 3 means every third video packet counting from 0, so of 10 packets 0, 3, 6 and 9
  // carry a record.
  EXPECT_EQ(with_record, "R..R..R..R");
  // The --records count is parsed with a minimum of 0, so -1 is refused and the command fails.
  EXPECT_NE(run_process({STELLWICK_CLIPGEN, "--records", "-1", out}).status, 0);
}

// Camera records keep their name and change their time once a second; the default ones
// change both on every picture.
TEST(ClipGenerator, CameraRecordsChangeTheirTimeOnceASecond) {
  temp_dir dir;
  const std::string out = dir.file("cam.avi");
  // Writes the same 7-picture, 3-per-second clip with a record on every packet and returns each
  // record's name and time offset in file order; the parsed header is released with free.
  auto records = [&](bool camera) {
    std::vector<std::string> args = {STELLWICK_CLIPGEN, "--codec", "mpeg4", "--container", "avi", "--frames", "7",
                                     "--fps", "3", "--records", "1"};
    if (camera) args.push_back("--camera-records");
    args.push_back(out);
    const auto res = run_process(args);
    EXPECT_EQ(res.status, 0) << res.err;
    std::string seen;
    for_each_packet(out, [&](const AVFormatContext*, const AVPacket* pkt) {
      int32_t len = 0;
      b2_header* h = b2_parse_header(pkt, &len, 0, b2_find(pkt));
      if (!h) return;
      seen += std::string(h->name) + "@" + std::to_string(h->timestamp - 1700000000u) + " ";
      free(h);
    });
    return seen;
  };
  // At 3 pictures a second, camera records keep the name CAM and their time goes up by 1 after
  // every 3 pictures, while default records number both name and time by picture.
  EXPECT_EQ(records(true), "CAM@0 CAM@0 CAM@0 CAM@1 CAM@1 CAM@1 CAM@2 ");
  EXPECT_EQ(records(false), "CAM-0@0 CAM-1@1 CAM-2@2 CAM-3@3 CAM-4@4 CAM-5@5 CAM-6@6 ");
}

}  // namespace
}  // namespace stellwick::test
