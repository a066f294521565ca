#!/usr/bin/env bash
# The benchmark: stellwick against the ffmpeg command doing the same job, side by side on
# the same generated clips, in one run. A benchmark, not a test: it prints figures and
# asserts nothing about them.
#
#   bench/compare_ffmpeg.sh [--quick] [--runs N] [--seconds S] [--sizes "WxH ..."] [--build DIR]
#
#   --quick    a smoke run: 2-second clips, one repetition, 2 s against 8 s memory lines
#   --runs     repetitions of every command (default 5, four times that for jobs under a
#              second); the medians are printed
#   --seconds  length of the clips (default 30); the memory line compares it with 4 times it
#   --sizes    picture sizes (default "1920x1080 854x480")
#   --build    Release tree to build the tool and the clip generator in (default build-bench)
#
# Inputs, for each size: H.264 in MP4 at 25 fps with MP3 audio, without records ("plain"),
# with a record in every packet ("records") and with one on every third picture from the
# second on ("mixed": groups of 12 start on pictures without one, so each group's key
# packet is copied and the rest re-encoded, and the encoder is drained and opened again
# once per group), with records on the last 4 pictures of groups of 24 ("runs end": 20
# copies and 4 re-encoded pictures a group, each run ends and the encoder is drained and
# opened again), and with a record in every packet whose name and time change on every
# picture ("changing").
# The records are a camera's: one name, and a time that advances once a second; those of
# "changing" are not.
# Jobs:
#   copy        stellwick on plain           | ffmpeg -c:v copy
#   re-encode   stellwick -x on plain        | ffmpeg libx264 with the tool's encoder settings
#   overlays    stellwick on records         | ffmpeg libx264 and three drawtext filters
#   texts change stellwick on changing       | the same ffmpeg command as overlays (its
#               drawtext texts change on every picture too, in one graph)
#   mixed       stellwick on mixed           | the same ffmpeg command as overlays
#   mixed, runs end  stellwick on runs end   | the same ffmpeg command as overlays
# Then, on the first size, HEVC in MP4 without records:
#   HEVC -x     stellwick -x                 | ffmpeg libx265 with the tool's encoder settings
# and, on the last size, H.264 in MP4 without audio or records, 250 packets and 10000
# (1000 with --quick), which gives the copy road's cost per packet (the difference of the
# cpu medians over the difference of the packet counts, and where valgrind is installed of
# the instructions callgrind counts, which other work on the machine does not move):
#   copy, N packets  stellwick               | ffmpeg -c:v copy
# and, where valgrind is installed, the instructions per packet of that copy, of the same
# copy into Matroska, and of HEVC in MP4 at 640x360 copied.
# Both sides also turn the audio into 8 kHz mono MP3 at 64 kbit/s, as the tool always does.
# Ratios are ours / ffmpeg (lower is better); cpu is user + system time (to the
# millisecond, as the shell's times builtin reports it); peak is the maximum resident set
# size. ffmpeg runs with its default threading.
set -euo pipefail

runs=5
seconds=30
sizes="1920x1080 854x480"
build=build-bench
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; runs=1; seconds=2 ;;
    --runs) runs=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --build) build=$2; shift ;;
    -h|--help) sed -n '2,40p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
cd "$(dirname "$0")/.."
for cmd in ffmpeg ffprobe cmake /usr/bin/time; do
  command -v "$cmd" >/dev/null || { echo "$cmd not installed (scripts/install-deps.sh)" >&2; exit 1; }
done

# The tool built with the test font, which the build tree holds whatever the install did.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target stellwick_with_font stellwick_clipgen >/dev/null
tool="$build/tests/stellwick_with_font"
clipgen="$build/tests/stellwick_clipgen"
font="$build/test-font/DejaVuSansMono.ttf"
for f in "$tool" "$clipgen" "$font"; do [ -e "$f" ] || { echo "missing $f after building $build" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fps=25

# output, size, seconds, records (0 none, N[+F] every Nth picture from F), and optionally
# the generator's flags for the records' kind (default: a camera's) and the codec and audio
make_clip() {
  local kind=${5---camera-records}
  # shellcheck disable=SC2086
  "$clipgen" --codec "${6:-h264}" --container mp4 --audio "${7:-mp3}" --size "$2" --frames $(($3 * fps)) \
    --fps "$fps" --records "$4" --record-ext1 $kind "$1" >/dev/null
  [ -s "$1" ] || { echo "clip generator wrote no $1" >&2; exit 1; }
}

# output, size, seconds: records on the last 4 pictures of every group of 24
make_runs_end_clip() {
  "$clipgen" --codec h264 --container mp4 --audio mp3 --size "$2" --frames $(($3 * fps)) --fps "$fps" --gop 24 \
    --records-last 4 --record-ext1 --camera-records "$1" >/dev/null
  [ -s "$1" ] || { echo "clip generator wrote no $1" >&2; exit 1; }
}

# One timed run: prints "wall cpu peak_kib". A failed run stops everything with its output.
# time(1) gives cpu in steps of 10 ms, too coarse for the per-packet figures: a shell
# between it and the command reports the command's own to the millisecond.
timed() {
  local status=0
  # shellcheck disable=SC2016
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    bash -c '"$@" >"$0" 2>&1; s=$?; times >"$0.cpu"; exit $s' "$work/run.log" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAILED with status $status: $*" >&2
    tail -n 20 "$work/run.log" >&2
    exit 1
  fi
  # times: the shell's user and system time, then its children's ("0m1.234s 0m0.056s").
  local cpu
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; ++i) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] } print n }' \
    "$work/run.log.cpu")
  # An abnormal end makes time write a "Command ..." line first; the figures are last.
  tail -n 1 "$work/time" | awk -v c="$cpu" '{ printf "%s %.3f %s\n", $1, c, $4 }'
}

# Median of each column over the runs: prints "wall cpu peak_kib".
median_of() {
  sort -n -k"$1" "$2" | awk -v c="$1" '{ v[NR] = $c } END {
    printf "%s", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
medians() {
  echo "$(median_of 1 "$1") $(median_of 2 "$1") $(median_of 3 "$1")"
}

# Runs both commands alternately, $runs times each (four times as often for a job under a
# second, whose medians would otherwise move with every other process on the machine),
# and prints one row of medians.
#   compare NAME -- OURS... -- THEIRS...
compare() {
  local name=$1; shift 2
  local ours=() theirs=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  theirs=("$@")
  : >"$work/ours"; : >"$work/theirs"
  local n=$runs i=0
  while [ "$i" -lt "$n" ]; do
    timed "${ours[@]}" >>"$work/ours"
    timed "${theirs[@]}" >>"$work/theirs"
    if [ "$i" -eq 0 ] && awk '{ exit !($1 < 1.0) }' "$work/ours"; then n=$((runs * 4)); fi
    i=$((i + 1))
  done
  awk -v n="$name" -v o="$(medians "$work/ours")" -v t="$(medians "$work/theirs")" 'BEGIN {
    split(o, a, " "); split(t, b, " ");
    printf "%-22s %7.2f %7.3f %6.0f | %7.2f %7.3f %6.0f | %5.2f %5.2f %5.2f\n", n,
      a[1], a[2], a[3] / 1024, b[1], b[2], b[3] / 1024,
      (b[1] > 0 ? a[1] / b[1] : 0), (b[2] > 0 ? a[2] / b[2] : 0), (b[3] > 0 ? a[3] / b[3] : 0) }'
}

audio=(-c:a libmp3lame -ar 8000 -ac 1 -b:a 64k)
ff=(ffmpeg -y -nostdin -v error)

echo "stellwick against ffmpeg: H.264 in MP4, ${seconds} s at $fps fps, MP3 audio; medians of $runs runs ($((runs * 4)) for jobs under a second)"
echo "$(nproc) CPUs; $(ffmpeg -version | head -n 1)"
printf '%-22s %23s | %23s | %17s\n' "" "stellwick" "ffmpeg" "ratio ours/ffmpeg"
printf '%-22s %7s %7s %6s | %7s %7s %6s | %5s %5s %5s\n' job "wall s" "cpu s" "MiB" "wall s" "cpu s" "MiB" wall cpu peak
for size in $sizes; do
  w=${size%x*}
  h=${size#*x}
  plain="$work/plain-$size.mp4" records="$work/records-$size.mp4" mixed="$work/mixed-$size.mp4"
  changing="$work/changing-$size.mp4" runs_end="$work/runs-end-$size.mp4"
  make_clip "$plain" "$size" "$seconds" 0
  make_clip "$records" "$size" "$seconds" 1
  make_clip "$mixed" "$size" "$seconds" 3+1
  make_clip "$changing" "$size" "$seconds" 1 ""
  make_runs_end_clip "$runs_end" "$size" "$seconds"

  # The decode road keeps the input's bit rate and these encoder settings: libx264's
  # superfast preset, high profile, level 4.2, groups of 12, no B-pictures, qmin 2.
  rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 "$plain")
  x264=(-c:v libx264 -preset superfast -profile:v high -level 4.2 -b:v "$rate" -g 12 -bf 0 -qmin 2)
  # The three texts drawn as the tool draws them: top left, bottom left, bottom right.
  fs=18
  [ "$h" -gt 700 ] && fs=32
  style="fontcolor=white:fontfile=$font:shadowx=2:shadowy=2:fix_bounds=1:fontsize=$fs"
  draw="drawtext=$style:x=10:y=10:text='line 1',"
  draw+="drawtext=$style:x=10:y=$((h - 10))-text_h:text='CAM-%{frame_num}',"
  draw+="drawtext=$style:x=$((w - 10))-text_w:y=$((h - 10))-text_h:text='14-11-2023'"

  echo "-- $size, $rate bit/s"
  compare "copy" -- "$tool" -i "$plain" -o "$work/o.mp4" \
    -- "${ff[@]}" -i "$plain" -map 0:v:0 -map 0:a:0 -c:v copy "${audio[@]}" -strict -1 "$work/f.mp4"
  compare "re-encode (-x)" -- "$tool" -i "$plain" -o "$work/o.mp4" -x \
    -- "${ff[@]}" -i "$plain" -map 0:v:0 -map 0:a:0 "${x264[@]}" "${audio[@]}" -strict -1 "$work/f.mp4"
  compare "overlays" -- "$tool" -i "$records" -o "$work/o.mp4" \
    -- "${ff[@]}" -i "$records" -map 0:v:0 -map 0:a:0 -vf "$draw" "${x264[@]}" "${audio[@]}" -strict -1 "$work/f.mp4"
  compare "texts change" -- "$tool" -i "$changing" -o "$work/o.mp4" \
    -- "${ff[@]}" -i "$changing" -map 0:v:0 -map 0:a:0 -vf "$draw" "${x264[@]}" "${audio[@]}" -strict -1 "$work/f.mp4"
  compare "mixed (every 3rd)" -- "$tool" -i "$mixed" -o "$work/o.mp4" \
    -- "${ff[@]}" -i "$mixed" -map 0:v:0 -map 0:a:0 -vf "$draw" "${x264[@]}" "${audio[@]}" -strict -1 "$work/f.mp4"
  compare "mixed, runs end" -- "$tool" -i "$runs_end" -o "$work/o.mp4" \
    -- "${ff[@]}" -i "$runs_end" -map 0:v:0 -map 0:a:0 -vf "$draw" "${x264[@]}" "${audio[@]}" -strict -1 "$work/f.mp4"
  rm -f "$plain" "$mixed" "$changing"
  if [ -n "${first_size:-}" ]; then rm -f "$runs_end"; fi  # the first size's is measured again below
  last_size=$size last_records=$records
  first_size=${first_size:-$size}
done

# HEVC: the tool's settings for it are the input's bit rate, groups of 12, no B-pictures,
# qmin 2, and libx265 kept quiet.
hevc="$work/hevc-$first_size.mp4"
make_clip "$hevc" "$first_size" "$seconds" 0 --camera-records hevc
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 "$hevc")
x265=(-c:v libx265 -b:v "$rate" -g 12 -bf 0 -qmin 2 -x265-params log-level=none)
echo "-- HEVC $first_size, $rate bit/s"
compare "HEVC re-encode (-x)" -- "$tool" -i "$hevc" -o "$work/o.mp4" -x \
  -- "${ff[@]}" -i "$hevc" -map 0:v:0 -map 0:a:0 "${x265[@]}" "${audio[@]}" -strict -1 "$work/f.mp4"
rm -f "$hevc"

# The copy road's cost per packet: a long copy without audio against a short one.
long_packets=10000
[ "$quick" -eq 1 ] && long_packets=1000
short_copy="$work/copy-short.mp4" long_copy="$work/copy-long.mp4"
"$clipgen" --codec h264 --container mp4 --audio none --size "$last_size" --frames 250 --fps "$fps" "$short_copy" >/dev/null
"$clipgen" --codec h264 --container mp4 --audio none --size "$last_size" --frames "$long_packets" --fps "$fps" \
  "$long_copy" >/dev/null
echo "-- copy without audio, $last_size"
compare "copy, 250 packets" -- "$tool" -i "$short_copy" -o "$work/o.mp4" \
  -- "${ff[@]}" -i "$short_copy" -map 0:v:0 -c:v copy "$work/f.mp4"
short_ours=$(median_of 2 "$work/ours") short_theirs=$(median_of 2 "$work/theirs")
compare "copy, $long_packets packets" -- "$tool" -i "$long_copy" -o "$work/o.mp4" \
  -- "${ff[@]}" -i "$long_copy" -map 0:v:0 -c:v copy "$work/f.mp4"
awk -v so="$short_ours" -v st="$short_theirs" -v lo="$(median_of 2 "$work/ours")" -v lt="$(median_of 2 "$work/theirs")" \
  -v n=$((long_packets - 250)) 'BEGIN {
  o = (lo - so) / n * 1e6; t = (lt - st) / n * 1e6;
  printf "copy, cpu per packet: stellwick %.1f us, ffmpeg %.1f us, ratio %.2f\n", o, t, (t > 0 ? o / t : 0) }'
# The same as instructions, which the machine's other work does not move: callgrind counts
# them, where valgrind is installed.
if command -v valgrind >/dev/null; then
  vg_env=()
  # Where valgrind cannot start FFmpeg's libraries (SIGILL in libhwy's start-up on a
  # processor without RDTSCP), a stand-in for libhwy is loaded, as valgrind_check.sh does.
  if ! { valgrind --quiet "$tool" -h >/dev/null; } 2>"$work/probe.log" && grep -q SIGILL "$work/probe.log"; then
    mkdir -p "$work/lib"
    echo 'HWY_0 { global: *; };' >"$work/hwy.map"
    c++ -shared -fPIC -O1 -o "$work/lib/libhwy.so.1" tests/valgrind/hwy_stub.cpp \
      -Wl,--version-script="$work/hwy.map" -Wl,-soname,libhwy.so.1
    vg_env=(env "LD_LIBRARY_PATH=$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
  fi
  instructions() {  # command...: prints the instructions it ran
    "${vg_env[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" >/dev/null 2>"$work/vg.log" ||
      { echo "FAILED under callgrind: $*" >&2; tail -n 20 "$work/vg.log" >&2; exit 1; }
    grep -o 'refs: *[0-9,]*' "$work/vg.log" | tail -n 1 | tr -d ', ' | cut -d: -f2
  }
  per_packet() {  # label short long ext: instructions per copied packet, ours and ffmpeg's
    local label=$1 short=$2 long=$3 ext=$4
    ours_short=$(instructions "$tool" -i "$short" -o "$work/o.$ext")
    ours_long=$(instructions "$tool" -i "$long" -o "$work/o.$ext")
    theirs_short=$(instructions "${ff[@]}" -i "$short" -map 0:v:0 -c:v copy "$work/f.$ext")
    theirs_long=$(instructions "${ff[@]}" -i "$long" -map 0:v:0 -c:v copy "$work/f.$ext")
    awk -v os="$ours_short" -v ol="$ours_long" -v ts="$theirs_short" -v tl="$theirs_long" -v n=$((long_packets - 250)) \
      -v label="$label" 'BEGIN {
      o = (ol - os) / n; t = (tl - ts) / n;
      printf "%s, instructions per packet: stellwick %.0f, ffmpeg %.0f, ratio %.2f\n", label, o, t, (t > 0 ? o / t : 0) }'
  }
  per_packet "copy" "$short_copy" "$long_copy" mp4
  per_packet "copy into Matroska" "$short_copy" "$long_copy" mkv
  # HEVC in MP4 copied, at 640x360.
  short_hevc="$work/hevc-short.mp4" long_hevc="$work/hevc-long.mp4"
  "$clipgen" --codec hevc --container mp4 --audio none --size 640x360 --frames 250 --fps "$fps" "$short_hevc" >/dev/null
  "$clipgen" --codec hevc --container mp4 --audio none --size 640x360 --frames "$long_packets" --fps "$fps" \
    "$long_hevc" >/dev/null
  per_packet "HEVC copy, 640x360" "$short_hevc" "$long_hevc" mp4
  rm -f "$short_hevc" "$long_hevc"
fi
rm -f "$short_copy" "$long_copy"

# Peak memory must not grow with the clip's length: the overlay job on the last size, and
# the runs-end job on the first, each on a clip four times as long.
long="$work/records-long.mp4"
make_clip "$long" "$last_size" $((seconds * 4)) 1
short_kib=$(timed "$tool" -i "$last_records" -o "$work/o.mp4" | awk '{ print $3 }')
long_kib=$(timed "$tool" -i "$long" -o "$work/o.mp4" | awk '{ print $3 }')
memory_line() {  # job, short KiB, long KiB
  awk -v j="$1" -v s="$2" -v l="$3" -v a="$seconds" -v b=$((seconds * 4)) 'BEGIN {
    r = l / s; printf "memory, %s: %d s %.1f MiB, %d s %.1f MiB, ratio %.3f (%s)\n",
      j, a, s / 1024, b, l / 1024, r, (r <= 1.10 && r >= 0.90) ? "flat within 10%" : "NOT flat" }'
}
memory_line "overlays $last_size" "$short_kib" "$long_kib"
rm -f "$long"
# Every run's end opens an encoder again: four times as many of them.
long="$work/runs-end-long.mp4"
make_runs_end_clip "$long" "$first_size" $((seconds * 4))
short_kib=$(timed "$tool" -i "$work/runs-end-$first_size.mp4" -o "$work/o.mp4" | awk '{ print $3 }')
long_kib=$(timed "$tool" -i "$long" -o "$work/o.mp4" | awk '{ print $3 }')
memory_line "runs end $first_size" "$short_kib" "$long_kib"
