#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer; then runs the fuzz targets briefly when clang is there.
# Usage: bash tests/run-all.sh  (from the project root or anywhere)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZNI_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DOZNI_SANITIZE=ON -DOZNI_WERROR=ON
cmake --build build-san -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-san --output-on-failure -j"$jobs"

# The fuzz targets, 15 s each, two at a time (needs clang and libFuzzer's runtime).
if bash fuzz/run --probe; then
  bash fuzz/run 15
elif [ "${OZNI_REQUIRE_TOOLS:-}" = 1 ]; then
  echo "clang++ with libFuzzer not found, and OZNI_REQUIRE_TOOLS=1 requires the fuzz targets" >&2
  exit 1
else
  echo "clang++ with libFuzzer not found: fuzz targets skipped"
fi
