#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# deb.sh OUT_DIR [binary|full]: the Debian package of the tracked files as they are in the
# working tree, built by dpkg-buildpackage in OUT_DIR (made afresh), so that nothing of the
# local build trees goes in and its products land there, not beside the source tree:
#   OUT_DIR/zulan_VERSION.orig.tar.xz   the upstream tarball (the tracked files, no debian/)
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
# The tarball is the same bytes for the same files: sorted, owned by root, dated by the last
# commit.
stamp=$(git -C "$top" log -1 --format=%ct)
(cd "$top" && git ls-files -z -- . ':!:debian' |
  tar --null -T - --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
      --transform="s|^|$name/|" -cJf "$out/zulan_$upstream.orig.tar.xz")
tar -C "$out" -xJf "$out/zulan_$upstream.orig.tar.xz"
(cd "$top" && git ls-files -z -- debian | tar --null -T - -cf - | tar -C "$out/$name" -xf -)
cd "$out/$name"
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=${JOBS:-6}}"
dpkg-buildpackage -us -uc "${flags[@]}"
ls "$out"
