#!/usr/bin/env bash
# Fresh machine to a working tool: dependencies, release build, the font at its fixed
# path, and one run on a generated sample clip.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

font=$(sed -n 's/^STELLWICK_FONT_PATH:FILEPATH=//p' build/CMakeCache.txt)
if [ ! -r "$font" ]; then
  mkdir -p "$(dirname "$font")"
  cp /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf "$font"
fi

mkdir -p out
# Records on every picture, with text lines and a status string: the run draws the texts
# and the status boxes; one re-encoded picture refreshes the README's docs/sample-frame.jpg.
build/tests/stellwick_clipgen --codec h264 --container mp4 --audio mp3 --frames 50 --size 640x360 \
  --records 1 --record-entries 1,2 --status "G-REC~Y-0:42" out/sample.mp4 >/dev/null
build/stellwick -i out/sample.mp4 -o out/sample-out.mkv
ffmpeg -loglevel fatal -y -i out/sample-out.mkv -vf "select=eq(n\\,10)" -frames:v 1 -q:v 3 docs/sample-frame.jpg
echo "output: $(pwd)/out/sample-out.mkv, one picture of it: $(pwd)/docs/sample-frame.jpg"
