#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ffmpeg.h"

namespace stellwick::test {

enum class clip_video { none, h264, hevc, mpeg4, mjpeg };
enum class clip_audio { none, mp3, pcm_s16le, pcm_u8, aac };

// A record as a camera puts it in front of a picture: raw (start code 00 00 01 B2) for
// MPEG-4 and MJPEG, escaped inside a leading user-data SEI for H.264 and HEVC.
struct clip_record {
  int version = 2;                  // 1: the 46-byte header; other than 1 or 2: written, unreadable
  std::string name = "CAM";         // "-<frame index>" is appended unless camera_like
  uint32_t timestamp = 1700000000;  // plus the frame index, or with camera_like its second
  // As a camera writes them: the name stays, the time advances once every this many
  // pictures (one second of video). 0: the name and the time change on every picture.
  int camera_like = 0;
  bool ext1 = false, ext2 = false, ext4 = false;  // a kind-1, kind-2, kind-4 entry behind the header
  const char* status = "REC|OK|ff0000|00ff00";  // the kind-2 entry's status string
  int32_t status_x = 40, status_y = 60;          // and its position
};

// A synthetic clip: a moving gradient with a bright box and, optionally, a sine tone.
// Every encoder runs on one thread, so the same options give the same bytes.
struct clip_options {
  std::string container;  // muxer name or file extension ("mp4", "matroska", "mkv", "avi", "h264"); empty: from the path
  clip_video video = clip_video::h264;  // none: an audio-only file
  int video_streams = 1;                // 2: a second, identical video stream behind the first
  int width = 160;
  int height = 120;
  int frames = 25;
  AVRational frame_rate{25, 1};
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;  // none: yuv420p, yuvj420p for MJPEG
  int gop_size = 12;
  int max_b_frames = 0;
  int video_flags = 0;  // further AV_CODEC_FLAG_* for the video encoder (AV_CODEC_FLAG_QPEL, ...)
  AVChromaLocation chroma_location = AVCHROMA_LOC_UNSPECIFIED;  // as the video encoder declares it
  clip_audio audio = clip_audio::none;  // lasts as long as the video (frames / frame_rate)
  int sample_rate = 44100;
  int channels = 2;
  bool audio_first = false;  // audio as stream 0, the video streams behind it
  // Called on each encoded video packet, in the encoder's output order, before it is
  // written; frame_index counts that stream's packets from 0. The packet may be changed
  // (grown, rewritten) as long as it stays a valid packet.
  std::function<void(int frame_index, AVPacket* pkt)> on_video_packet;
  // Video packets (frame_index as above) that get a record, after on_video_packet ran.
  std::function<bool(int frame_index)> record_on;
  clip_record record;
};

// The record the generator puts in front of frame frame_index: header and entries, plain.
std::vector<uint8_t> record_bytes(const clip_record& r, int frame_index);

// Writes the clip to path. Throws std::runtime_error naming the failed step.
void make_clip(const std::string& path, const clip_options& opts = {});

// A copy of the file at in (every stream, as read) in a new file of the container out's
// name picks, with the record a camera writes in front of the video packets `on` selects
// (frame_index counting the first video stream's packets in file order). H.264 and HEVC
// stored with four-byte length prefixes get the record's SEI in that form. Throws
// std::runtime_error naming the failed step.
void add_records(const std::string& in, const std::string& out, const std::function<bool(int frame_index)>& on,
                 const clip_record& record = {});

// "h264", "hevc", "mpeg4", "mjpeg" / "none", "mp3", "pcm", "pcm_u8", "aac"; throws on other names.
clip_video parse_clip_video(const std::string& name);
clip_audio parse_clip_audio(const std::string& name);

}  // namespace stellwick::test
