#!/usr/bin/env bash
# Runs stellwick and the ffmpeg command side by side on the same generated clip and prints
# time ratios (ours / ffmpeg, lower is better). A benchmark, not a test.
#   bench/compare_ffmpeg.sh [BUILD_DIR] [FRAMES] [SIZE]
# BUILD_DIR (default build-bench) is configured as a Release build and built when it lacks
# the tool or the clip generator. Any run that fails ends the script with its output.
set -euo pipefail
build=${1:-build-bench}
frames=${2:-300}
size=${3:-1280x720}
runs=${RUNS:-3}
cd "$(dirname "$0")/.."
for cmd in ffmpeg ffprobe cmake; do
  command -v "$cmd" >/dev/null || { echo "$cmd not installed" >&2; exit 1; }
done
tool="$build/tests/stellwick_with_font"
clipgen="$build/tests/stellwick_clipgen"
if [ ! -x "$tool" ] || [ ! -x "$clipgen" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target stellwick_with_font stellwick_clipgen >/dev/null
fi
for f in "$tool" "$clipgen"; do [ -x "$f" ] || { echo "missing $f after building $build" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in="$work/in.mp4"
"$clipgen" --codec h264 --container mp4 --size "$size" --frames "$frames" "$in" >/dev/null
[ -s "$in" ] || { echo "clip generator wrote no $in" >&2; exit 1; }
# The decode road keeps the input's bit rate and these encoder settings.
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 "$in")

# Best of $runs: "wall user+sys" in seconds. A failed run stops everything.
measure() {
  local best_wall="" best_cpu="" status
  for _ in $(seq "$runs"); do
    status=0
    { TIMEFORMAT='%R %U %S'; time "$@" >"$work/run.log" 2>&1; } 2>"$work/time" || status=$?
    if [ "$status" -ne 0 ]; then
      echo "FAILED with status $status: $*" >&2
      tail -n 20 "$work/run.log" >&2
      exit 1
    fi
    local t wall cpu
    t=$(tail -1 "$work/time")
    wall=$(awk '{print $1}' <<<"$t")
    cpu=$(awk '{print $2 + $3}' <<<"$t")
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN{exit !(a<b)}'; then best_wall=$wall; fi
    if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN{exit !(a<b)}'; then best_cpu=$cpu; fi
  done
  echo "$best_wall $best_cpu"
}

row() {  # name, ours "wall cpu", theirs "wall cpu"
  awk -v n="$1" -v o="$2" -v t="$3" 'BEGIN{
    split(o, a, " "); split(t, b, " ");
    printf "%-34s ours %7.3fs wall %7.3fs cpu | ffmpeg %7.3fs wall %7.3fs cpu | ratio wall %5.2f cpu %5.2f\n",
      n, a[1], a[2], b[1], b[2], a[1] / b[1], a[2] / b[2] }'
}

x264=(-c:v libx264 -preset superfast -profile:v high -level 4.2 -b:v "$rate" -g 12 -bf 0 -qmin 2)
echo "input: $size, $frames frames, H.264 in MP4, $rate bit/s; best of $runs runs"

ours=$(measure "$tool" -i "$in" -o "$work/copy.mkv")
theirs=$(measure ffmpeg -y -nostdin -i "$in" -map 0:v -c copy "$work/copy-ff.mkv")
row "copy road (-c copy)" "$ours" "$theirs"

ours=$(measure "$tool" -i "$in" -o "$work/x.mkv" -x)
theirs=$(measure ffmpeg -y -nostdin -i "$in" -map 0:v "${x264[@]}" "$work/x-ff.mkv")
row "decode road -x, default threads" "$ours" "$theirs"

# Our decoder runs on one thread (the set-up keeps FFmpeg's default of 1); so does ffmpeg's here.
theirs=$(measure ffmpeg -y -nostdin -threads 1 -i "$in" -map 0:v "${x264[@]}" "$work/x-ff1.mkv")
row "decode road -x, ffmpeg decoder 1 thr" "$ours" "$theirs"

# Both pinned to one CPU: codec threads then take turns on it, so wall time is the work.
ours=$(measure taskset -c 0 "$tool" -i "$in" -o "$work/x1.mkv" -x)
theirs=$(measure taskset -c 0 ffmpeg -y -nostdin -i "$in" -map 0:v "${x264[@]}" "$work/x1-ff.mkv")
row "decode road -x, one CPU" "$ours" "$theirs"

ours=$(measure "$tool" -i "$in" -o "$work/h.mkv" -H 360)
theirs=$(measure ffmpeg -y -nostdin -i "$in" -map 0:v -vf scale=640:360:flags=bicubic "${x264[@]}" -b:v $((rate / 2)) "$work/h-ff.mkv")
row "decode road -H 360, default threads" "$ours" "$theirs"
