#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need, when any is missing.
# As root it runs apt-get; otherwise it prints the one command to run and fails.
set -eu
packages=(g++ cmake make pkg-config libsdl2-dev libpng-dev libgtest-dev googletest
          xvfb xauth xdotool x11-apps clang libclang-rt-14-dev libx11-dev libxtst-dev)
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
