#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libfuzzer-14-dev clang-format-14
  qtbase5-dev qtbase5-dev-tools
  libmpv-dev
  libsdl2-dev libsdl2-mixer-dev
  libssl-dev
  libcurl4-openssl-dev
  libxml2-dev
  libuchardet-dev
  nlohmann-json3-dev
  libsimdjson-dev
  libspeechd-dev
  libgtest-dev libgmock-dev
  libcpp-httplib-dev
  libbenchmark-dev
  g++-mingw-w64-x86-64-posix googletest wine64
  ffmpeg
  espeak-ng speech-dispatcher speech-dispatcher-espeak-ng
  xvfb xdotool xauth
  python3
  iproute2
  wget
  unzip
  openssl
  nginx
  icecast2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
