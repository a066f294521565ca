#!/usr/bin/env bash
# The whole suite: dependencies, a sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer), every test, and a bounded fuzzing run when clang is there.
# Quiet on success but for one summary line per stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTELLWICK_SANITIZE=ON >/dev/null
cmake --build build-test -j"$(nproc)" >/dev/null
ctest --test-dir build-test -j"$(nproc)" --output-on-failure --timeout 300 >build-test/ctest.log 2>&1 \
  || { cat build-test/ctest.log; exit 1; }
echo "tests: $(grep -E '^[0-9]+% tests passed' build-test/ctest.log)"

if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTELLWICK_FUZZ=ON -DSTELLWICK_TESTS=ON >/dev/null
  cmake --build build-fuzz -j"$(nproc)" --target stellwick_fuzz_targets >/dev/null
  ctest --test-dir build-fuzz -L fuzz -j"$(nproc)" --output-on-failure >build-fuzz/fuzz.log 2>&1 \
    || { cat build-fuzz/fuzz.log; exit 1; }
  echo "fuzz: $(grep -E '^[0-9]+% tests passed' build-fuzz/fuzz.log)"
fi
