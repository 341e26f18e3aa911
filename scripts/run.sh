#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the client program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/client/tarvelle ]; then
  exec build/client/tarvelle "$@"
fi
echo "Built the libraries; the client program tarvelle is not part of the tree yet."
