#!/usr/bin/env bash
# Installs everything the build and the tests use. Safe to run again.
set -euo pipefail

packages=(
  build-essential binutils cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  python3 tzdata coreutils
  ffmpeg faad curl mkvtoolnix
  libavcodec-dev libswscale-dev libavutil-dev libswresample-dev imagemagick
  libpulse-dev pulseaudio pulseaudio-utils
  qtbase5-dev qttools5-dev qttools5-dev-tools qtdeclarative5-dev libqt5webkit5-dev qtmultimedia5-dev
  xvfb xdotool xcompmgr desktop-file-utils
  libcurl4-openssl-dev
  libjsoncpp-dev libssl-dev openssl libpugixml-dev libtinyxml-dev
  libloki-dev
  fonts-wqy-microhei fonts-liberation2
  libevent-dev libudt-dev libenet-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libavformat-dev
  inetutils-telnet
  python3-gi gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
  libjpeg-turbo-progs
  vlc-bin vlc-plugin-base
  tshark
  iproute2
  coturn
  wsdd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # The loopback captures of the tests run as root; no setuid capture helper.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -qq
  # Packages with a service (coturn) are installed for the tests, which start
  # the programs themselves: no service starts during the install.
  guard=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    guard=/usr/sbin/policy-rc.d
    trap 'rm -f "$guard"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests start turnserver themselves, on loopback inside their own network
# namespace; the packaged STUN/TURN service stays off.
if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled coturn >/dev/null 2>&1; then
  systemctl disable --now coturn >/dev/null 2>&1 || true
fi
