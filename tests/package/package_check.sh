#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# make package-check: the Debian packages scripts/deb.sh made, checked on this machine.
#   package_check.sh DEB_DIR
# lintian (pedantic, info tags too) on the source and binary packages, every override with
# its reason; reproducible (built again elsewhere, the same bytes, no build path); the orig
# tarball README.source's; debian/rules build alone; piuparts; the programs hardened and stripped, their debug symbols in the dbgsym
# package; the desktop entry and the metadata validated; then the package installed with
# apt, tried from PATH (the desktop entry's commands without a terminal under Xvfb),
# removed and purged with apt, which must leave none of its files behind; autopkgtest.
# It changes the machine (root, and no zulan installed before): CI runs it, `make test` not.
set -euo pipefail
dir=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%-*}
arch=$(dpkg --print-architecture)
deb=$dir/zulan_${version}_$arch.deb
dbgsym=$dir/zulan-dbgsym_${version}_$arch.deb
changes=$dir/zulan_${version}_$arch.changes
app=org.zulan.Zulan
checked=0

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { checked=$((checked + 1)); echo "ok: $*"; }
installed() { [[ $(dpkg-query -W -f='${db:Status-Abbrev}' zulan 2>/dev/null) == ii* ]]; }
# A time limit of $1 seconds, scaled as in the tests (tests/support/README.md).
limit() { awk -v s="$1" -v f="${ZULAN_TEST_TIME_FACTOR:-1}" 'BEGIN { print s * f }'; }
# A login-like environment: only the system's PATH, no build tree.
run() { env -i HOME="$HOME" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

[ "$(id -u)" -eq 0 ] || fail "run as root (sudo make package-check): it installs and removes the package"
command -v piuparts >/dev/null || fail "piuparts is not installed (scripts/deps.sh test installs it)"
for f in "$deb" "$dbgsym" "$changes" "$dir/zulan_$version.dsc" "$dir/zulan_$upstream.orig.tar.xz"; do
    [ -f "$f" ] || fail "no $f (scripts/deb.sh $dir full)"
done
installed && fail "zulan is installed already; remove it first (apt remove zulan)"

# lintian: nothing left but what an override explains.
for o in "$top/debian/zulan.lintian-overrides" "$top/debian/source/lintian-overrides"; do
    [ -f "$o" ] || continue
    awk -v f="$o" '/^#/ { why = 1; next } /^[[:space:]]*$/ { why = 0; next }
                   !why { print f ":" NR ": an override without a reason above it: " $0; bad = 1 }
                   END { exit bad }' "$o" || fail "lintian overrides must say why"
done
lintian --pedantic -I --fail-on error,warning,info,pedantic "$changes" || fail "lintian reports tags"
ok "lintian --pedantic -I: no tag but the overridden ones, each with its reason"

x=$(mktemp -d)
trap 'rm -rf "$x"; installed && apt-get remove -y -qq zulan >/dev/null 2>&1' EXIT

# Reproducible: the same source built again in another folder, later, gives the same bytes,
# and no file of the packages holds the path of either build.
JOBS=${JOBS:-4} "$top/scripts/deb.sh" "$x/again" binary >"$x/again.log" 2>&1 || { tail -40 "$x/again.log"; fail "the second build"; }
for f in "$deb" "$dbgsym"; do
    cmp "$f" "$x/again/$(basename "$f")" || fail "$(basename "$f") built in $x/again differs from the one in $dir"
done
for f in "$deb" "$dbgsym"; do
    dpkg-deb -x "$f" "$x/contents"
done
held=$(grep -rlaF -e "$dir" -e "$x/again" "$x/contents" || true)
[ -z "$held" ] || fail "files of the package hold a build path: $held"
rm -rf "$x/contents"
ok "reproducible: built again in $x/again, the same bytes; no build path in the packages' files"

# The orig tarball is debian/README.source's command's, on this commit: a release's tarball
# is the same bytes whichever way it is made.
if git -C "$top" diff --quiet HEAD --; then
    git -C "$top" archive --format=tar --prefix="zulan-$upstream/" HEAD -- . ':!debian' | xz -6 -T1 |
        cmp - "$dir/zulan_$upstream.orig.tar.xz" || fail "the orig tarball is not README.source's command's"
    grep -qF "git archive --format=tar --prefix=zulan-$upstream/ v$upstream -- . ':!debian' | xz -6 -T1 >../zulan_$upstream.orig.tar.xz" \
        "$top/debian/README.source" || fail "debian/README.source does not give the command for $upstream"
    ok "the orig tarball: the bytes of debian/README.source's command"
else
    echo "skipped: the orig tarball's bytes (tracked files differ from HEAD)"
fi
# From the source package alone: unpacked by dpkg-source, debian/rules build on its own.
dpkg-source -x "$dir/zulan_$version.dsc" "$x/src" >/dev/null || fail "dpkg-source -x"
(cd "$x/src" && DEB_BUILD_OPTIONS=parallel=${JOBS:-4} debian/rules build) >"$x/rules.log" 2>&1 ||
    { tail -40 "$x/rules.log"; fail "debian/rules build on its own"; }
rm -rf "$x/src"
ok "dpkg-source -x and debian/rules build on its own"

# piuparts: installed, upgraded from nothing, removed and purged in a fresh root.
piuparts -d bookworm "$deb" >"$x/piuparts.log" 2>&1 || { tail -60 "$x/piuparts.log"; fail "piuparts $(basename "$deb")"; }
ok "piuparts $(basename "$deb")"

# The programs as dpkg-buildflags made them: PIE, bind now, fortified, stripped; their
# debug symbols in the dbgsym package, found by build ID.
dpkg-deb -x "$deb" "$x/root"
dpkg-deb -x "$dbgsym" "$x/dbg"
for p in zulan zulsim zulctl; do
    b=$x/root/usr/bin/$p
    [ -x "$b" ] || fail "the package has no /usr/bin/$p"
    # Whole outputs first: grep -q ending a pipe early would fail it under pipefail.
    header=$(readelf -h "$b") dynamic=$(readelf -d "$b") segments=$(readelf -lW "$b")
    symbols=$(readelf -W --dyn-syms "$b") sections=$(readelf -SW "$b") notes=$(readelf -n "$b")
    grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "$p is not a position-independent executable"
    grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$p is not linked with -z now"
    grep -q GNU_RELRO <<<"$segments" || fail "$p has no RELRO segment"
    grep -Eq '__[a-z]+_chk@' <<<"$symbols" || fail "$p calls no fortified function"
    grep -Eq '\.symtab|\.debug_' <<<"$sections" && fail "$p is not stripped"
    id=$(sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p' <<<"$notes")
    [ -f "$x/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
        fail "the dbgsym package has no debug file for $p (build ID $id)"
done
ok "zulan, zulsim, zulctl: PIE, bind now, RELRO, fortified, stripped; debug symbols in $(basename "$dbgsym")"

recommends=$(dpkg-deb -f "$deb" Recommends) depends=$(dpkg-deb -f "$deb" Depends)
[[ $recommends == *"xterm | x-terminal-emulator"* ]] || fail "Recommends \"$recommends\" lacks xterm | x-terminal-emulator"
# Only zulctl serve loads the front ends' libraries, each for its front end: recommended.
for lib in libmicrohttpd12 libmosquitto1 libsystemd0; do
    [[ $recommends == *"$lib"* ]] || fail "Recommends \"$recommends\" lacks $lib"
    [[ $depends != *"$lib"* ]] || fail "Depends \"$depends\" has $lib, which only zulctl serve loads"
done
description=$(dpkg-deb -f "$deb" Description)
for w in zulan zulctl SCPI zulsim; do
    grep -qw "$w" <<<"$description" || fail "the description does not name $w"
done
ok "Recommends: $recommends; the description names zulan, zulctl, SCPI and zulsim"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$x/apt.log" 2>&1 || { cat "$x/apt.log"; fail "apt install $deb"; }
installed || fail "apt install $deb"
ok "apt install ./$(basename "$deb")"

for p in zulan zulsim zulctl; do
    [ "$(run sh -c "command -v $p")" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p on PATH"
    out=$(run timeout "$(limit 10)" $p --version </dev/null 2>&1) || fail "$p --version"
    [ "$(head -1 <<<"$out")" = "$p $upstream" ] || fail "$p --version's first line is not \"$p $upstream\": $out"
    grep -q '^License GPL-3.0-or-later' <<<"$out" || fail "$p --version names no licence: $out"
    [ "$(run man -w $p)" = /usr/share/man/man1/$p.1.gz ] || fail "man -w $p"
    w=$(run env MANWIDTH=80 man --warnings $p 2>&1 >/dev/null) || fail "man $p"
    [ -z "$w" ] || fail "man $p warns: $w"
    c=/usr/share/bash-completion/completions/$p
    if [ $p = zulan ]; then
        [ -f $c ] && [ ! -L $c ] || fail "$c is not the completion file"
    else
        [ "$(readlink $c)" = zulan ] || fail "$c is not a link to zulan's completion"
    fi
done
ok "zulan, zulsim, zulctl from PATH: --version with the licence, man pages without warnings, one completion file with links"
page=$(run env MANWIDTH=80 man zulan 2>/dev/null)
grep -q '1280.960' <<<"$page" || fail "man zulan does not give the window's real size"
grep -q 'local/share/zulan' <<<"$page" || fail "man zulan does not name the per-user folder"
ok "man zulan: the window's size and the per-user folder"

[ -f /usr/share/doc/zulan/README.md.gz ] && [ ! -e /usr/share/doc/zulan/README.md ] ||
    fail "README.md is not shipped compressed"
grep -q '^License: GPL-3.0-or-later' /usr/share/doc/zulan/copyright || fail "copyright names no GPL-3.0-or-later"
[[ $(zcat /usr/share/doc/zulan/changelog.Debian.gz) == "zulan ($version) "* ]] ||
    fail "changelog.Debian's last entry is not $version"
ok "docs: README.md.gz, copyright (GPL-3.0-or-later), changelog.Debian.gz"

out=$(run timeout "$(limit 60)" zulctl --simulate status </dev/null 2>&1) || fail "zulctl --simulate status: $out"
ok "zulctl --simulate status"
# serve's front ends load libmicrohttpd and libmosquitto when they start (dlopen): the
# package's Depends must have brought them (port 9 has no broker: the client's own words).
out=$(run timeout -s INT "$(limit 3)" zulctl --simulate serve --listen 127.0.0.1:0 --metrics 127.0.0.1:0 \
      --mqtt mqtt://127.0.0.1:9 </dev/null 2>&1) || true
grep -q 'serving metrics on http://' <<<"$out" && grep -q 'MQTT 127.0.0.1:9: Connection refused' <<<"$out" ||
    fail "zulctl serve --metrics --mqtt did not load its libraries: $out"
ok "zulctl serve --metrics --mqtt: libmicrohttpd and libmosquitto loaded"
# Without them (each library's file hidden in a mount namespace of its own, as on a machine
# that did not install the Recommends): serve names the package to install.
for c in "libmicrohttpd.so.12 libmicrohttpd12 --metrics 127.0.0.1:0" "libmosquitto.so.1 libmosquitto1 --mqtt mqtt://127.0.0.1:9" \
         "libmicrohttpd.so.12 libmicrohttpd12 --http 127.0.0.1:0"; do
    read -r soname package option value <<<"$c"
    file=$(readlink -f "$(ldconfig -p | awk -v n="$soname" '$1 == n { print $NF; exit }')")
    [ -f "$file" ] || fail "ldconfig does not know $soname"
    out=$(run unshare -m sh -c 'mount --bind /dev/null "$0" && exec "$@"' "$file" timeout -s INT "$(limit 3)" \
          zulctl --simulate serve --listen 127.0.0.1:0 "$option" "$value" </dev/null 2>&1) || true
    grep -q "$soname.*(install the package $package: apt install $package)" <<<"$out" ||
        fail "zulctl serve $option without $soname does not name $package: $out"
done
ok "zulctl serve --metrics, --mqtt, --http without their libraries: the package to install named"
# The service as installed: an instance of the template, as systemd would load it.
ln -s /lib/systemd/system/zulctl-serve@.service "$x/zulctl-serve@bench1.service"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$x/zulctl-serve@bench1.service" 2>&1) && [ -z "$out" ] ||
    fail "systemd-analyze verify zulctl-serve@bench1.service: $out"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify /lib/systemd/system/zulctl-bench.service 2>&1) && [ -z "$out" ] ||
    fail "systemd-analyze verify zulctl-bench.service: $out"
# The bench's configuration is an example: a bench nobody configured is never started.
[ -f /usr/share/doc/zulan/examples/bench.conf ] && [ ! -e /etc/zulan/bench.conf ] ||
    fail "the bench's example is not in /usr/share/doc/zulan/examples, or /etc/zulan/bench.conf was installed"
ok "systemd-analyze verify: the installed zulctl-serve@.service and zulctl-bench.service; bench.conf an example only"
desktop-file-validate /usr/share/applications/$app.desktop || fail desktop-file-validate
appstreamcli validate --no-net /usr/share/metainfo/$app.metainfo.xml >/dev/null || fail appstreamcli
grep -q '<project_license>GPL-3.0-or-later</project_license>' /usr/share/metainfo/$app.metainfo.xml ||
    fail "metainfo's project_license is not GPL-3.0-or-later"
ok "desktop entry and AppStream metadata valid where installed; project_license GPL-3.0-or-later"

# The desktop entry's commands as a launcher runs them: no terminal, the working directory
# /, a fresh home.
"$top/scripts/with-xvfb.sh" "$top/tests/package/desktop_exec.sh" /usr/share/applications/$app.desktop "$x/home" ||
    fail "the desktop entry's commands"
ok "the desktop entry's commands without a terminal under Xvfb"

mapfile -t files < <(dpkg -L zulan)
left_of() {   # the package's paths that are still there (a directory only if no package has it)
    local f
    for f in "${files[@]}"; do
        [ "$f" = /. ] && continue
        if [ -d "$f" ] && [ ! -L "$f" ]; then
            dpkg -S "$f" >/dev/null 2>&1 || echo "$f"
        elif [ -e "$f" ] || [ -L "$f" ]; then
            echo "$f"
        fi
    done
}
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq zulan >"$x/apt.log" 2>&1 || { cat "$x/apt.log"; fail "apt remove"; }
status=$(dpkg-query -W -f='${db:Status-Abbrev}' zulan 2>/dev/null || true)
[[ -z $status || $status == un* || $status == rc* ]] || fail "after apt remove, zulan's status is \"$status\""
left=$(left_of)
[ -z "$left" ] || fail "apt remove left behind: $left"
ok "apt remove zulan: none of its ${#files[@]} paths left"
# Purged from an installed state too: installed again, then apt purge.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$x/apt.log" 2>&1 || { cat "$x/apt.log"; fail "apt install again"; }
installed || fail "apt install $deb again"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq zulan >"$x/apt.log" 2>&1 || { cat "$x/apt.log"; fail "apt purge"; }
status=$(dpkg-query -W -f='${db:Status-Abbrev}' zulan 2>/dev/null || true)
[[ -z $status || $status == un* ]] || fail "after apt purge, zulan's status is \"$status\""
left=$(left_of)
[ -z "$left" ] && [ ! -e /usr/share/doc/zulan ] && [ ! -e /var/lib/dpkg/info/zulan.list ] ||
    fail "apt purge left behind: $left"
ok "apt purge zulan: nothing left, dpkg knows no zulan"

# The package's own tests (debian/tests) as autopkgtest runs them, on this machine (it
# installs the package and the tests' Depends), then the package purged again.
dpkg-source -x "$dir/zulan_$version.dsc" "$x/src" >/dev/null || fail "dpkg-source -x"
autopkgtest "$deb" "$x/src/" -- null >"$x/autopkgtest.log" 2>&1 || { tail -60 "$x/autopkgtest.log"; fail "autopkgtest"; }
grep -E '^(zulctl-zulsim|zulan-headless|serve-metrics) +PASS' "$x/autopkgtest.log" | sort -u | wc -l | grep -qx 3 ||
    { tail -30 "$x/autopkgtest.log"; fail "autopkgtest: not every test passed"; }
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq zulan >"$x/apt.log" 2>&1 || { cat "$x/apt.log"; fail "apt purge after autopkgtest"; }
ok "autopkgtest: zulctl-zulsim, zulan-headless, serve-metrics pass"
echo "package-check: $checked passed, 0 failed"
