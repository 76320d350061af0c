#!/usr/bin/env bash
# make package-check: the Debian package made by `make deb`, checked on this machine.
#   package_check.sh BUILD_DIR
# lintian on the package; then installed with apt, its programs, pages and desktop files
# tried from PATH, and removed with apt, which must leave none of its files behind.
# It changes the machine (root, and no zulan installed before): CI runs it, `make test` not.
set -euo pipefail
build=$1
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$(cd "$build" && pwd)/zulan_${version}_$(dpkg --print-architecture).deb
app=org.zulan.Zulan
skipped=0 checked=0

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { checked=$((checked + 1)); echo "ok: $*"; }
skip() { skipped=$((skipped + 1)); echo "SKIPPED: $*"; }
installed() { dpkg-query -W -f='${db:Status-Abbrev}' zulan 2>/dev/null | grep -q '^ii'; }
# A login-like environment: only the system's PATH, no build tree.
# A time limit of $1 seconds, scaled as in the tests (tests/support/README.md).
limit() { awk -v s="$1" -v f="${ZULAN_TEST_TIME_FACTOR:-1}" 'BEGIN { print s * f }'; }
run() { env -i HOME="$HOME" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

[ "$(id -u)" -eq 0 ] || fail "run as root (sudo make package-check): it installs and removes the package"
[ -f "$deb" ] || fail "no $deb (make deb)"
installed && fail "zulan is installed already; remove it first (apt remove zulan)"

lintian --fail-on error "$deb" || fail "lintian reports errors"
ok "lintian: no error"

trap 'installed && apt-get remove -y -qq zulan >/dev/null 2>&1' EXIT
DEBIAN_FRONTEND=noninteractive apt install -y -qq "$deb" 2>&1 | grep -v 'stable CLI' || true
installed || fail "apt install $deb"
ok "apt install ./$(basename "$deb")"

for p in zulan zulsim zulctl; do
    if ! run sh -c "command -v $p" >/dev/null; then
        [ $p = zulctl ] && { skip "zulctl is not in this package"; continue; }
        fail "$p is not on PATH"
    fi
    [ "$(run sh -c "command -v $p")" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p"
    help=$(run timeout "$(limit 10)" $p --help </dev/null 2>&1 || true)
    if grep -q -- '--version' <<<"$help"; then
        out=$(run timeout "$(limit 10)" $p --version </dev/null 2>&1) || fail "$p --version"
        [[ $out == *"$version"* ]] || fail "$p --version prints \"$out\", not $version"
        ok "$p --version: $out"
    else
        skip "$p --help lists no --version"
    fi
    [ "$(run man -w $p)" = /usr/share/man/man1/$p.1.gz ] || fail "man -w $p"
    w=$(run env MANWIDTH=80 man --warnings $p 2>&1 >/dev/null) || fail "man $p"
    [ -z "$w" ] || fail "man $p warns: $w"
    ok "man $p: /usr/share/man/man1/$p.1.gz, no warning"
done
if run sh -c 'command -v zulctl' >/dev/null; then
    out=$(run timeout "$(limit 60)" zulctl --simulate status </dev/null 2>&1) || fail "zulctl --simulate status: $out"
    ok "zulctl --simulate status"
fi
desktop-file-validate /usr/share/applications/$app.desktop || fail desktop-file-validate
appstreamcli validate --no-net /usr/share/metainfo/$app.metainfo.xml >/dev/null || fail appstreamcli
ok "desktop entry and AppStream metadata valid where installed"

mapfile -t files < <(dpkg -L zulan)
DEBIAN_FRONTEND=noninteractive apt remove -y -qq zulan 2>&1 | grep -v 'stable CLI' || true
status=$(dpkg-query -W -f='${db:Status-Abbrev}' zulan 2>/dev/null || true)
[[ -z $status || $status == un* ]] || fail "after apt remove, zulan's status is \"$status\""
left=()
for f in "${files[@]}"; do
    [ "$f" = /. ] && continue
    if [ -d "$f" ] && [ ! -L "$f" ]; then
        # A directory may stay only while another package has it too.
        [ -e "$f" ] && ! dpkg -S "$f" >/dev/null 2>&1 && left+=("$f")
    elif [ -e "$f" ] || [ -L "$f" ]; then
        left+=("$f")
    fi
done
[ ${#left[@]} -eq 0 ] || fail "apt remove left behind: ${left[*]}"
ok "apt remove zulan: none of its ${#files[@]} paths left"
echo "package-check: $checked passed, 0 failed, $skipped skipped"
