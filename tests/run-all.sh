#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer; then runs the fuzz targets briefly when clang is there. Ends with a
# summary: what ran, what was skipped and why, and a last line "N passed, N failed"; the status is
# 1 when anything failed.
# Usage: bash tests/run-all.sh  (from the project root or anywhere)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
summary="$PWD/build/summary"
rm -rf "$summary"
mkdir -p "$summary"

# One build and its tests: the stage's name, its build directory, its cmake options.
run_stage() {
  local stage=$1 dir=$2
  shift 2
  if ! cmake -S . -B "$dir" "$@" || ! cmake --build "$dir" -j"$jobs"; then
    echo "the build in $dir failed" >"$summary/$stage.failed"
    return
  fi
  OZNI_SKIP_LOG="$summary/$stage.skips" \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --output-junit "$summary/$stage.xml"
}

run_stage plain build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZNI_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_stage sanitizers build-san -DCMAKE_BUILD_TYPE=Debug -DOZNI_SANITIZE=ON -DOZNI_WERROR=ON

# The fuzz targets, 15 s each, two at a time (needs clang and libFuzzer's runtime).
if bash fuzz/run --probe; then
  bash fuzz/run 15 2>&1 | tee "$summary/fuzz.log"
elif [ "${OZNI_REQUIRE_TOOLS:-}" = 1 ]; then
  echo "clang++ with libFuzzer not found, and OZNI_REQUIRE_TOOLS=1 requires the fuzz targets" \
    | tee "$summary/fuzz.failed" >&2
else
  echo "clang++ with libFuzzer not found (install clang and libclang-rt-14-dev)" | tee "$summary/fuzz.skipped"
fi

python3 tests/summary.py "$summary"
