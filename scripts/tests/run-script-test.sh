#!/usr/bin/env bash
# The run command from a built tree (RUN_BUILD=0), read back from the screen
# of the virtual display it runs on (scripts/with-xvfb.sh):
#   - with no settings of the user's, the example pages play the camera the
#     command starts (rtsp-test-host); stopped, the command leaves neither
#     the camera nor its folder nor a settings file of the user's behind;
#   - with an address, they play that camera (the rig's GStreamer server
#     replaying the same kind of clip) and no camera is started;
#   - a settings file of the user's wins over both.
#   run-script-test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(realpath "$1")
. scripts/lib/screen.sh
work=$(mktemp -d)
run=
server=
finish() {
  for pid in $run $server; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT
passed=0
failed=0

fail() {
  echo "FAILED: $*" >&2
  for file in "$work"/case/run.err "$work"/case/tmp/tarvelle-run.*/camera.log; do
    [ -f "$file" ] && { echo "--- $file" >&2; tail -n 30 "$file" >&2; }
  done
  failed=$((failed + 1))
}

# Starts the run command with a user of its own: an empty configuration
# folder (or the one given), a runtime folder (the single-instance socket)
# and a temporary folder whose leftovers can be seen.
start() {
  rm -rf "$work/case"
  mkdir -p -m 700 "$work/case/config" "$work/case/runtime" "$work/case/tmp"
  XDG_CONFIG_HOME=$work/case/config XDG_RUNTIME_DIR=$work/case/runtime TMPDIR=$work/case/tmp \
    RUN_BUILD=0 BUILD_DIR=$build bash scripts/run.sh "$@" >"$work/case/run.out" 2>"$work/case/run.err" &
  run=$!
}

# Waits (four minutes at most, for a loaded machine) until the first cell
# plays; false when it does not, or the command ended.
wait_playing() {
  local deadline=$((SECONDS + 240))
  while [ $SECONDS -le $deadline ] && kill -0 "$run" 2>/dev/null; do
    if screen_take "$work/a.png" && sleep 1 && screen_take "$work/b.png" &&
      first_cell_playing "$work/a.png" "$work/b.png"; then
      return 0
    fi
    sleep 0.5
  done
  return 1
}

# Stops the run command as a terminal's hang-up or a kill does; true when it
# ended within a minute.
stop_run() {
  kill -TERM "$run" 2>/dev/null || true
  local deadline=$((SECONDS + 60))
  while kill -0 "$run" 2>/dev/null; do
    [ $SECONDS -le $deadline ] || return 1
    sleep 0.2
  done
  wait "$run" 2>/dev/null || true
  run=
}

gone() {
  local deadline=$((SECONDS + 30))
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -le $deadline ] || return 1
    sleep 0.2
  done
}

# 1. No settings: the camera of the command's own.
start
if ! wait_playing; then
  fail "no settings: the first cell does not play the command's camera"
else
  camera=$(sed -n 's/^run.sh: camera .*(rtsp-test-host, process \([0-9]*\))$/\1/p' "$work/case/run.err")
  settings=$(ls "$work/case/tmp"/tarvelle-run.*/config/tarvelle/LocalSetting.json 2>/dev/null || true)
  mode=$([ -n "$settings" ] && stat -c %a "$settings" || true)
  if [ -z "$camera" ]; then
    fail "no settings: the command does not name its camera"
  elif [ "$mode" != 600 ]; then
    fail "no settings: the example's settings file is not the user's alone (mode ${mode:-none})"
  elif ! stop_run; then
    fail "no settings: the command does not end on SIGTERM"
  elif ! gone "$camera"; then
    fail "no settings: the camera (process $camera) outlives the command"
  elif [ -n "$(ls -A "$work/case/tmp")" ]; then
    fail "no settings: the command leaves $(ls -A "$work/case/tmp") behind"
  elif [ -n "$(ls -A "$work/case/config")" ]; then
    fail "no settings: the command writes into the user's configuration: $(ls -A "$work/case/config")"
  else
    passed=$((passed + 1))
  fi
fi
stop_run || true

# 2. An address: a standard RTSP server on 127.0.0.1, the same kind of clip.
ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 -c:v libx264 -preset veryfast -g 25 \
  -bf 0 -pix_fmt yuv420p "$work/clip.mp4"
/usr/bin/python3 streamsvr/tests/rig/rtsp_server.py --port 20554 --other-ports --clip "$work/clip.mp4" --audio none \
  --transports tcp >"$work/server.out" 2>"$work/server.err" &
server=$!
deadline=$((SECONDS + 60))
until grep -qs '^ready' "$work/server.out" || [ $SECONDS -gt $deadline ] || ! kill -0 "$server" 2>/dev/null; do
  sleep 0.1
done
port=$(sed -n 's/^ready \([0-9]*\).*/\1/p' "$work/server.out")
if [ -z "$port" ]; then
  fail "an address: the GStreamer server did not start: $(cat "$work/server.err")"
else
  start "rtsp://127.0.0.1:$port/live"
  if ! wait_playing; then
    fail "an address: the first cell does not play rtsp://127.0.0.1:$port/live"
  elif grep -q '^run.sh: camera' "$work/case/run.err" || [ -d "$(ls -d "$work/case/tmp"/tarvelle-run.*/camera 2>/dev/null)" ]; then
    fail "an address: the command starts a camera of its own beside it"
  else
    passed=$((passed + 1))
  fi
  stop_run || true
fi

# 3. The user's settings file wins: the program reads it (its login page, a
# missing file, is named on standard error), and no camera starts.
mkdir -p -m 700 "$work/user/tarvelle"
printf '{"url": {"login": "file://%s/missing-login.html"}}\n' "$work/user" >"$work/user/tarvelle/LocalSetting.json"
rm -rf "$work/case"
mkdir -p -m 700 "$work/case/runtime" "$work/case/tmp"
XDG_CONFIG_HOME=$work/user XDG_RUNTIME_DIR=$work/case/runtime TMPDIR=$work/case/tmp RUN_BUILD=0 BUILD_DIR=$build \
  bash scripts/run.sh "rtsp://127.0.0.1:9/live" >"$work/case/run.out" 2>"$work/case/run.err" &
run=$!
deadline=$((SECONDS + 240))
until grep -q "the page file $work/user/missing-login.html does not exist" "$work/case/run.err" ||
  [ $SECONDS -gt $deadline ] || ! kill -0 "$run" 2>/dev/null; do
  sleep 0.2
done
if ! grep -q "the page file $work/user/missing-login.html does not exist" "$work/case/run.err"; then
  fail "the user's settings: the program does not read them"
elif ! grep -q "rtsp://127.0.0.1:9/live is not played" "$work/case/run.err"; then
  fail "the user's settings: the command does not say that the address is not played"
elif grep -q '^run.sh: camera' "$work/case/run.err" || [ -n "$(ls -A "$work/case/tmp")" ]; then
  fail "the user's settings: the command starts a camera or leaves files"
else
  passed=$((passed + 1))
fi
stop_run || true

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
