#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# deb.sh OUT_DIR [binary|full]: the Debian package of the committed files (HEAD; the
# tracked files as they are in the working tree when they differ from it, with a warning),
# built by dpkg-buildpackage in OUT_DIR (made afresh), so that nothing of the local build
# trees goes in and its products land there, not beside the source tree:
#   OUT_DIR/zulan_VERSION.orig.tar.xz   the upstream tarball: HEAD's files but debian/, by the
#                                       one command of debian/README.source, so a release's
#                                       tarball is the same bytes whichever way it is made
#   OUT_DIR/zulan-VERSION/              the unpacked source with debian/
#   binary (default): -b, zulan_VERSION-REV_ARCH.deb and its dbgsym package
#   full: the source package too (.dsc, .debian.tar.xz), one .changes for everything
# Needs the Build-Depends of debian/control (scripts/deps.sh deb).
set -euo pipefail
out=$1 mode=${2:-binary}
top=$(cd "$(dirname "$0")/.." && pwd)
case $mode in
  binary) flags=(-b) ;;
  full) flags=() ;;
  *) echo "usage: scripts/deb.sh OUT_DIR [binary|full]" >&2; exit 2 ;;
esac
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%-*}
name=zulan-$upstream
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
# What is archived: HEAD, or, when tracked files differ from it, a commit of the working tree
# made aside (git stash create: nothing of the checkout changes; its date is now, so its
# tarball is not a release's).
tree=HEAD
if ! git -C "$top" diff --quiet HEAD --; then
  tree=$(git -C "$top" stash create)
  echo "deb.sh: tracked files differ from HEAD: the package holds them as they are; its orig tarball is not HEAD's" >&2
fi
# debian/README.source's command.
git -C "$top" archive --format=tar --prefix="$name/" "$tree" -- . ':!debian' | xz -6 -T1 >"$out/zulan_$upstream.orig.tar.xz"
tar -C "$out" -xJf "$out/zulan_$upstream.orig.tar.xz"
git -C "$top" archive --format=tar "$tree" -- debian | tar -C "$out/$name" -xf -
cd "$out/$name"
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=${JOBS:-6}}"
dpkg-buildpackage -us -uc "${flags[@]}"
ls "$out"
