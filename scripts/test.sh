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
  mkdir -p "$fuzz/artifacts"
  export FUZZ_ARTIFACTS="$fuzz/artifacts/" FUZZ_SECONDS="${FUZZ_SECONDS:-5}"
  # The targets run side by side, one a core; a target that fails prints its
  # last lines and fails the run.
  grep -v '^$' "$fuzz/fuzz-targets.txt" | xargs -P "$jobs" -I{} bash -c '
    corpus=$(mktemp -d)
    out=$("$1" -max_total_time="$FUZZ_SECONDS" -artifact_prefix="$FUZZ_ARTIFACTS" "$corpus" 2>&1)
    status=$?
    rm -rf "$corpus"
    echo "fuzz smoke: $(basename "$1"): $(printf "%s\n" "$out" | tail -n 1)"
    if [ "$status" -ne 0 ]; then
      printf "%s\n" "$out" | tail -n 40
      exit 1
    fi' _ {}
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
