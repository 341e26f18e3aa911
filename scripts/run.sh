#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the client program on
# the caller's display.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "tarvelle is a desktop program: run this from a graphical session (DISPLAY or WAYLAND_DISPLAY)," >&2
  echo "or set QT_QPA_PLATFORM (for example offscreen)." >&2
  exit 1
fi
exec "$root/build/client/tarvelle" "$@"
