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
build/tests/stellwick_clipgen --codec h264 --container mp4 --audio mp3 --frames 50 out/sample.mp4 >/dev/null
build/stellwick -i out/sample.mp4 -o out/sample-out.mkv -x
echo "output: $(pwd)/out/sample-out.mkv"
