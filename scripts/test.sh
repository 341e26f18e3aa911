#!/usr/bin/env bash
# Installs what is needed, builds everything, runs a short fuzz smoke, the
# whole suite under ASan+UBSan and under TSan, and last every test of the
# plain build with ctest.
#   SANITIZE=address|thread  only that sanitizer build and its tests
#   SANITIZER_SUITES=0       skip the two sanitizer runs of the full command
#   KEEP_BUILDS=1            keep the fuzz and sanitizer build trees once their
#                            runs passed (by default they are removed then, so
#                            the full command needs room for one tree at a time)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/install-deps.sh

build=${BUILD_DIR:-$root/build}
san_args=()
if [ -n "${SANITIZE:-}" ]; then
  build=$root/build-$SANITIZE
  san_args=(-DSANITIZE="$SANITIZE" -DBUILD_BENCH=OFF)
fi

# The run command's build (tests off, benchmarks on) must configure too.
if [ -z "${SANITIZE:-}" ]; then
  run_tree=$(mktemp -d)
  cmake -S . -B "$run_tree" -G Ninja -DBUILD_TESTING=OFF >/dev/null
  rm -rf "$run_tree"
fi

# Fuzz smoke: every libFuzzer target runs a few seconds on a clang build.
if [ -z "${SANITIZE:-}" ] && [ "${FUZZ_SMOKE:-1}" = 1 ]; then
  fuzz=$root/build-fuzz
  CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DFUZZ=ON -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF >/dev/null
  cmake --build "$fuzz" -j "$jobs"
  while read -r target; do
    [ -n "$target" ] || continue
    corpus=$(mktemp -d)
    echo "fuzz smoke: $(basename "$target")"
    mkdir -p "$fuzz/artifacts"
    "$target" -max_total_time="${FUZZ_SECONDS:-5}" -artifact_prefix="$fuzz/artifacts/" "$corpus" 2>&1 | tail -n 1
    rm -rf "$corpus"
  done < "$fuzz/fuzz-targets.txt"
  [ "${KEEP_BUILDS:-0}" = 1 ] || rm -rf "$fuzz"
fi

if [ -z "${SANITIZE:-}" ] && [ "${SANITIZER_SUITES:-1}" = 1 ]; then
  for kind in address thread; do
    echo "sanitizer suite: $kind"
    cmake -S . -B "$root/build-$kind" -G Ninja -DBUILD_TESTING=ON -DSANITIZE=$kind -DBUILD_BENCH=OFF >/dev/null
    cmake --build "$root/build-$kind" -j "$jobs"
    (cd "$root/build-$kind" && ctest --output-on-failure -j "$jobs" --timeout 600)
    [ "${KEEP_BUILDS:-0}" = 1 ] || rm -rf "$root/build-$kind"
  done
fi

cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON "${san_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
