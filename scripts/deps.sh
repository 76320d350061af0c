#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# deps.sh [--quiet LOG] [run|check|deb|test]: installs the Debian packages of a set when any
# is missing.
#   run    what building and running the programs needs (make run)
#   check  that and GoogleTest: the fast tests (make check)
#   deb    debian/control's Build-Depends and dpkg-buildpackage's own needs (make deb)
#   test   all of them and what every test, the fuzzers, the benchmarks and make
#          package-check need (make test; the default)
# As root it runs apt-get; otherwise it prints the one command to run (the same install,
# with sudo) and fails. With --quiet LOG, apt-get's and dpkg's output goes to the file LOG
# and is shown only when it fails.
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
check_packages=(
  libgtest-dev
)
test_packages=(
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
  python3-yaml
  mosquitto
  python3-paho-mqtt
  openssl
  systemd
  curl
  piuparts
  autopkgtest
)
log=
if [ "${1:-}" = "--quiet" ]; then
  log=${2:?"usage: scripts/deps.sh [--quiet LOG] [run|check|deb|test]"}
  shift 2
fi
set_name=${1:-test}
case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  check) packages=("${run_packages[@]}" "${check_packages[@]}") ;;
  deb) packages=("${deb_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${check_packages[@]}" "${deb_packages[@]}"
                  "${test_packages[@]}") ;;
  *) echo "usage: scripts/deps.sh [--quiet LOG] [run|check|deb|test]" >&2; exit 2 ;;
esac
missing=()
declare -A seen=()
for p in "${packages[@]}"; do
  [ -n "${seen[$p]:-}" ] && continue   # the sets share packages: each named once
  seen[$p]=1
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# Only what is named and what it depends on: recommended packages would double the download.
install_options=(--no-install-recommends)
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run:"
  echo "  sudo apt-get install ${install_options[*]} ${missing[*]}"
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
install() {
  apt-get update -qq
  apt-get install -y -qq "${install_options[@]}" "${missing[@]}"
}
if [ -z "$log" ]; then
  echo "Installing: ${missing[*]}"
  install
  exit 0
fi
mkdir -p "$(dirname "$log")"
echo "Installing the missing Debian packages: ${missing[*]} (log: $log)"
if ! { echo "Installing: ${missing[*]}"; install; } >"$log" 2>&1; then
  cat "$log"
  echo "scripts/deps.sh: the installation failed; its log is $log" >&2
  exit 1
fi
