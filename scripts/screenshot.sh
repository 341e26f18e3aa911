#!/usr/bin/env bash
# Makes the README's picture (docs/grid.png, or OUT): the run command with no
# settings of the user's, on a virtual display of its own, and the program's
# window taken once its first cell plays the camera; cut to the window, 640
# pixels wide in 64 colours.
#   bash scripts/screenshot.sh [OUT]
# The run command's options apply (RUN_BUILD=0, BUILD_DIR=DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-docs/grid.png}")
if [ -z "${SCREENSHOT_INSIDE:-}" ]; then
  # The build first, so that the time limit below is the program's alone.
  if [ "${RUN_BUILD:-1}" != 0 ]; then
    scripts/install-deps.sh
    cmake -S . -B "${BUILD_DIR:-$root/build}" -G Ninja -DBUILD_TESTING=OFF >/dev/null
    cmake --build "${BUILD_DIR:-$root/build}" -j "$(nproc)"
  fi
  SCREENSHOT_INSIDE=1 RUN_BUILD=0 exec scripts/with-xvfb.sh bash "$0" "$out"
fi
. scripts/lib/screen.sh
work=$(mktemp -d)
run=
finish() {
  if [ -n "$run" ]; then
    kill "$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
mkdir -m 700 "$work/config" "$work/runtime"
XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime bash scripts/run.sh >"$work/run.out" 2>"$work/run.err" &
run=$!
deadline=$((SECONDS + 300))
until screen_take "$work/a.png" && sleep 1 && screen_take "$work/b.png" && first_cell_playing "$work/a.png" "$work/b.png"; do
  if ! kill -0 "$run" 2>/dev/null || [ $SECONDS -gt $deadline ]; then
    echo "screenshot: the first cell did not play; the run command said:" >&2
    tail -n 30 "$work/run.err" >&2
    exit 1
  fi
  sleep 0.5
done
mkdir -p "$(dirname "$out")"
convert "$work/b.png" -crop "$(screen_window "$work/b.png")" +repage -resize 640x -dither None -colors 64 \
  -strip "PNG8:$out"
echo "screenshot: $out ($(stat -c %s "$out") bytes)"
