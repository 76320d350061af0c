#!/usr/bin/env bash
# deps.sh [run|deb|test]: installs the Debian packages of a set when any is missing.
#   run   what building and running the programs needs (make run)
#   deb   debian/control's Build-Depends and dpkg-buildpackage's own needs (make deb)
#   test  run and deb, and what the tests, the fuzzers, the benchmarks and make
#         package-check need (make test; default)
# As root it runs apt-get; otherwise it prints the one command to run and fails.
# One package a line, so that additions merge.
set -eu
run_packages=(
  g++
  cmake
  make
  pkg-config
  libsdl2-dev
  libpng-dev
  libmicrohttpd-dev
  libmosquitto-dev
  libsystemd-dev
)
# Keep in step with Build-Depends in debian/control.
deb_packages=(
  build-essential
  dpkg-dev
  debhelper
  cmake
  pkg-config
  libsdl2-dev
  libpng-dev
  libmicrohttpd-dev
  libmosquitto-dev
  libsystemd-dev
  libgtest-dev
  libx11-dev
  libxtst-dev
)
test_packages=(
  libgtest-dev
  googletest
  xvfb
  xauth
  xdotool
  x11-apps
  clang
  libclang-rt-14-dev
  dash
  bash
  python3-pyvisa
  python3-pyvisa-py
  chromium
  chromium-driver
  python3-selenium
  firefox-esr
  dpkg-dev
  lintian
  desktop-file-utils
  appstream
  librsvg2-bin
  libxml2-utils
  man-db
  bash-completion
  libx11-dev
  libxtst-dev
  prometheus
  mosquitto
  python3-paho-mqtt
  openssl
  systemd
)
set_name=${1:-test}
case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  deb) packages=("${deb_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${deb_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/deps.sh [run|deb|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run:"
  echo "  sudo apt-get install ${missing[*]}"
  exit 1
fi
