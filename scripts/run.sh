#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the client program on
# the caller's display.
#
#   bash scripts/run.sh        with no settings file of the user's: the
#                              example pages, playing a camera on this
#                              machine (rtsp-test-host replaying a clip made
#                              now, stopped when the program ends)
#   bash scripts/run.sh URL    the example pages, playing the camera at URL
#
# A settings file of the user's ($XDG_CONFIG_HOME/tarvelle/LocalSetting.json,
# else ~/.config/tarvelle/) or beside the program wins over both: the program
# then starts as it stands. The example's settings go to a folder of this
# run's own, given to the program as XDG_CONFIG_HOME, and are gone with it.
#   BUILD_DIR=DIR  the build tree (default build/)
#   RUN_BUILD=0    start from the tree as it is: no install, no build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build}
url=${1:-}
if [ $# -gt 1 ]; then
  echo "usage: bash scripts/run.sh [rtsp://camera-address]" >&2
  exit 2
fi

if [ "${RUN_BUILD:-1}" != 0 ]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "tarvelle is a desktop program: run this from a graphical session with an X display (DISPLAY;" >&2
  echo "a Wayland desktop gives one through XWayland)," >&2
  echo "or set QT_QPA_PLATFORM (for example offscreen)." >&2
  exit 1
fi
program=$build/client/tarvelle
host=$build/streamapp/testhost/rtsp-test-host
user_settings=${XDG_CONFIG_HOME:-${HOME:-/nonexistent}/.config}/tarvelle/LocalSetting.json
if [ -e "$user_settings" ] || [ -e "$build/client/LocalSetting.json" ]; then
  if [ -n "$url" ]; then
    echo "run.sh: a settings file is there ($user_settings or $build/client/LocalSetting.json):" >&2
    echo "run.sh: the program starts with it, and $url is not played" >&2
  fi
  exec "$program"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvelle-run.XXXXXX")
camera=
client=
stop() {
  trap - EXIT INT TERM HUP
  for pid in $client $camera; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $client $camera; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A port nobody listens on now, on the wildcard address the test host's
# listener takes; taken by someone else before the host binds it, the host
# says "rtsp port 0" and another port is tried.
free_port() {
  python3 -c 'import socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0))
print(s.getsockname()[1])' 2>/dev/null || python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

if [ -z "$url" ]; then
  # The camera: ten seconds of test pattern in H.264, a key frame every
  # second, replayed in a loop. Its RTSP listener takes every address of the
  # machine, so it asks for a password made here.
  mkdir -p "$work/camera/config"
  ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 \
    -c:v libx264 -preset veryfast -g 25 -bf 0 -pix_fmt yuv420p "$work/camera/clip.mp4"
  password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
  printf '[{"user": "viewer", "password": "%s", "rights": ["Monitor_01"]}]\n' "$password" >"$work/camera/users.json"
  chmod 600 "$work/camera/users.json"
  cat >"$work/camera/device.json" <<'EOF'
{"SerialNo": "RUN0001", "DeviceClass": "IPC", "VideoInputs": 1, "AudioInputs": 0,
 "Channels": [{"Streams": {"Main": {"Clip": "clip.mp4", "AnnexB": true}}}]}
EOF
  echo '[{"MainFormat": [{"VideoEnable": true, "AudioEnable": false}]}]' >"$work/camera/config/Encode.json"
  port=0
  for _ in 1 2 3 4 5; do
    candidate=$(free_port)
    echo "{\"Enable\": true, \"Port\": $candidate}" >"$work/camera/config/RTSP.json"
    : >"$work/camera.out"
    "$host" --root "$work/camera" --auth 2 >"$work/camera.out" 2>"$work/camera.log" &
    camera=$!
    for _ in $(seq 1 300); do
      grep -q "rtsp-test-host ready" "$work/camera.out" && break
      kill -0 "$camera" 2>/dev/null || break
      sleep 0.1
    done
    port=$(sed -n 's/.*rtsp port \([0-9]*\).*/\1/p' "$work/camera.out")
    [ "${port:-0}" = "$candidate" ] && break
    kill "$camera" 2>/dev/null || true
    wait "$camera" 2>/dev/null || true
    camera=
    port=0
  done
  if [ "${port:-0}" = 0 ]; then
    echo "run.sh: the camera (rtsp-test-host) did not start; its log:" >&2
    tail -n 20 "$work/camera.log" >&2
    exit 1
  fi
  url="rtsp://viewer:$password@127.0.0.1:$port/cam/realmonitor?channel=1&subtype=0"
  echo "run.sh: camera rtsp://127.0.0.1:$port/cam/realmonitor?channel=1&subtype=0 (rtsp-test-host, process $camera)" >&2
else
  case "$url" in
    rtsp://127.0.0.1[:/]* | rtsp://*@127.0.0.1[:/]*) ;;
    *)
      echo "run.sh: only an address on 127.0.0.1 is played as a standard RTSP camera; any other address" >&2
      echo "run.sh: asks for this system's own transport (see \"Trying it with a camera\" in README.md)" >&2
      ;;
  esac
fi

mkdir -m 700 "$work/config" "$work/config/tarvelle"
python3 - "$root/plugin/tests/pages" "$url" "$work/config/tarvelle/LocalSetting.json" <<'EOF'
import json, os, pathlib, sys, urllib.parse
pages, url, path = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
settings = {"url": {"login": (pages / "login.html").as_uri(),
                    "main": (pages / "camera.html").as_uri() + "?rtsp=" + urllib.parse.quote(url, safe="")}}
with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as out:
    json.dump(settings, out, indent=3)
EOF
XDG_CONFIG_HOME=$work/config "$program" &
client=$!
status=0
wait "$client" || status=$?
client=
exit "$status"
