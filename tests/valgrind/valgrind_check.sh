#!/usr/bin/env bash
# Runs the tool under valgrind's memcheck on full runs of generated clips (records,
# overlays, -x, scaling, audio, every input codec) and fails when any run shows a leak
# (definite or indirect) or an invalid access. Not part of the test command: valgrind
# makes each run some twenty times slower.
#   tests/valgrind/valgrind_check.sh [BUILD_DIR]   (default build-valgrind, no sanitizers)
set -euo pipefail
build=${1:-build-valgrind}
cd "$(dirname "$0")/../.."
command -v valgrind >/dev/null || { echo "valgrind not installed (scripts/install-deps.sh)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTELLWICK_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target stellwick_with_font stellwick_clipgen >/dev/null
tool="$build/tests/stellwick_with_font"
clipgen="$build/tests/stellwick_clipgen"
supp="$PWD/tests/valgrind/valgrind.supp"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Where valgrind cannot start FFmpeg's libraries (SIGILL in libhwy's start-up on a
# processor without RDTSCP), the runs load a stand-in for libhwy; see hwy_stub.cpp.
if ! { valgrind --quiet "$tool" -h >/dev/null; } 2>"$work/probe.log" && grep -q SIGILL "$work/probe.log"; then
  mkdir -p "$work/lib"
  echo 'HWY_0 { global: *; };' >"$work/hwy.map"
  c++ -shared -fPIC -O1 -o "$work/lib/libhwy.so.1" tests/valgrind/hwy_stub.cpp \
    -Wl,--version-script="$work/hwy.map" -Wl,-soname,libhwy.so.1
  export LD_LIBRARY_PATH="$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  echo "note: libhwy replaced by a stand-in (valgrind cannot run its start-up on this processor)"
fi
clip() {  # name, clip generator arguments...
  local name=$1; shift
  "$clipgen" --size 320x240 --frames 25 --gop 12 "$@" "$work/$name" >/dev/null
}
clip records.mp4 --codec h264 --container mp4 --audio mp3 --records 1 --record-ext1
clip mixed.mp4 --codec h264 --container mp4 --audio mp3 --records 3 --record-ext1
clip hevc.mkv --codec hevc --container mkv --audio mp3 --records 2
clip mpeg4.avi --codec mpeg4 --container avi --audio pcm --records 2 --record-ext1
clip mjpeg.avi --codec mjpeg --container avi --audio pcm --records 1
clip raw.h264 --codec h264 --container h264 --records 2
# Open groups: pictures after a key picture in decode order that are shown before it.
clip mpeg4b.mp4 --codec mpeg4 --container mp4 --audio mp3 --b-frames 2 --records 100+12
clip hevcb.mkv --codec hevc --container mkv --b-frames 2 --records 100+11
# Runs that end: every run's end drains the encoder and opens the next on threads of their own.
clip runs-end.mp4 --codec h264 --container mp4 --audio mp3 --frames 100 --gop 24 --records-last 4 --record-ext1

failed=0
check() {  # label, [valgrind options...] --, tool arguments...
  local label=$1; shift
  local extra=()
  while [ "$1" != "--" ]; do extra+=("$1"); shift; done
  shift
  local log="$work/valgrind.log" status=0
  valgrind --quiet "${extra[@]}" --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --suppressions="$supp" --error-exitcode=99 --log-file="$log" "$tool" "$@" >"$work/out.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ] && [ ! -s "$log" ]; then
    echo "ok      $label"
  else
    failed=1
    echo "FAILED  $label (status $status)"
    cat "$work/out.log" "$log" | head -n 60
  fi
}
check "H.264 MP4, records in every picture, MP3" -- -i "$work/records.mp4" -o "$work/o1.mp4"
check "H.264 MP4, records in every picture, -x" -- -i "$work/records.mp4" -o "$work/o2.mp4" -x
check "H.264 MP4, records on every third picture" -- -i "$work/mixed.mp4" -o "$work/o3.mp4"
check "H.264 MP4, -H 120 with a camera name and time" -- -i "$work/records.mp4" -o "$work/o4.mp4" -H 120 -n CAM -t now
# libx265's sample-adaptive-offset analysis reads stack bytes it never set, and they reach
# its bitstream, the record's hash block over it and the muxer: definedness is not
# tracked on this run, addressing and leaks are.
check "HEVC MKV, MP3" --undef-value-errors=no -- -i "$work/hevc.mkv" -o "$work/o5.mkv"
check "MPEG-4 AVI, PCM" -- -i "$work/mpeg4.avi" -o "$work/o6.avi"
check "MJPEG AVI, PCM" -- -i "$work/mjpeg.avi" -o "$work/o7.avi"
check "raw H.264 into MP4" -- -i "$work/raw.h264" -o "$work/o8.mp4"
check "MPEG-4 MP4 with B-frames, a record on the second key picture" -- -i "$work/mpeg4b.mp4" -o "$work/o9.mp4"
check "HEVC MKV with B-frames, a record on a leading picture" --undef-value-errors=no -- -i "$work/hevcb.mkv" -o "$work/o10.mkv"
check "H.264 MP4, records on the last 4 of every 24 pictures" -- -i "$work/runs-end.mp4" -o "$work/o11.mkv"
exit "$failed"
