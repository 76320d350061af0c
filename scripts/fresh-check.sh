#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# fresh-check.sh [WORK_DIR] (make fresh-check): the README followed literally on fresh
# Debian 12 machines. It debootstraps a minbase bookworm root from the Debian mirror of this
# machine's apt sources, with Debian's hosts file (localhost as ::1 and 127.0.0.1, as a
# fresh install writes it), and in a copy of it each (every command in a mount namespace
# whose root the copy is, as on a machine of its own):
#   as root:  the named prerequisites (apt-get install make git), a clone, make test
#   as a user (a login shell: Debian's default PATH, no sbin): root installs make and git
#             and lets the user use sudo; the user clones, make test prints the install
#             line, the user runs it, then make check and make test
# The clone is of this repository's HEAD (committed work only). One line per step on the
# terminal; the whole log is WORK_DIR/fresh-check.log (default /var/tmp/zulan-fresh-check,
# made afresh). Exit code 1 when a step failed, 2 without root or without a Debian mirror.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/zulan-fresh-check}
suite=bookworm

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: needs root (it debootstraps Debian roots and mounts /proc, /sys and /dev in them): sudo make fresh-check" >&2
  exit 2
fi
# The first Debian mirror of the apt sources that carries bookworm itself (not -security).
mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" 'BEGIN { RS = ""; FS = "\n" }
      { uris = ""; suites = ""; deb = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && ($i " ") ~ / deb /) deb = 1
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
          if ($i ~ /^Suites:/) { suites = $i " "; sub(/^Suites:/, "", suites) }
        }
        if (deb && suites ~ (" " s " ")) { split(uris, u, " "); print u[1]; exit } }' "$f"
  done
}
url=$(mirror | head -1)
if [ -z "$url" ]; then
  echo "fresh-check: no Debian mirror for $suite in this machine's apt sources (/etc/apt/sources.list*)" >&2
  exit 2
fi
for p in debootstrap git unshare; do
  command -v "$p" >/dev/null || { echo "fresh-check: needs $p (apt-get install $p)" >&2; exit 2; }
done

rm -rf "$work"
mkdir -p "$work"
log=$work/fresh-check.log
: >"$log"
failed=0
started=$(date +%s)

# step NAME COMMAND...: one line on the terminal, the command's output in the log.
step() {
  local name=$1 t0 rc
  shift
  t0=$(date +%s)
  printf '\n===== %s: %s\n' "$(date -u +%FT%TZ)" "$name" >>"$log"
  "$@" </dev/null >>"$log" 2>&1
  rc=$?
  local took=$(( $(date +%s) - t0 ))
  if [ $rc -eq 0 ]; then
    printf 'ok      %-60s %5d s\n' "$name" "$took" | tee -a "$log"
  else
    printf 'FAILED  %-60s %5d s (exit %d; log: %s)\n' "$name" "$took" "$rc" "$log" | tee -a "$log"
    failed=1
  fi
  return $rc
}

# A Debian 12 machine as a fresh install leaves it: the hosts file with IPv6's localhost.
hosts_file() {
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n\n' "zulan-fresh"
  printf '# The following lines are desirable for IPv6 capable hosts\n'
  printf '::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n'
}

bootstrap() {
  debootstrap --variant=minbase "$suite" "$work/base" "$url" &&
    hosts_file >"$work/base/etc/hosts" &&
    echo zulan-fresh >"$work/base/etc/hostname" &&
    cp /etc/resolv.conf "$work/base/etc/resolv.conf" &&
    git -C "$top" bundle create "$work/base/zulan.bundle" HEAD
}

# in_machine ROOT COMMAND...: COMMAND in ROOT as on a machine of its own: a mount namespace
# whose root is ROOT (pivot_root, not chroot: a chroot may not make user namespaces, which
# Chromium's sandbox and some tests use), with /proc, /sys, /dev and /dev/shm.
in_machine() {
  local r=$1
  shift
  mkdir -p "$r/.old-root"
  unshare -m --propagation private /bin/sh -c '
    r=$1; shift
    mount --rbind "$r" "$r" && mount -t proc proc "$r/proc" && mount --rbind /sys "$r/sys" &&
      mount --rbind /dev "$r/dev" && mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm" &&
      cd "$r" && pivot_root . .old-root && umount -l /.old-root && exec /usr/sbin/chroot . "$@"' sh "$r" "$@"
}

# Anything still running in a root when the check ends is ours: named in the log, then ended.
leave() {
  local pid r
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    for r in "$work/as-root" "$work/as-user"; do
      if [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$r" ]; then
        echo "left running in $r: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >>"$log"
        kill -9 "$pid" 2>/dev/null
      fi
    done
  done
}
trap leave EXIT

# in_root ROOT COMMAND: a root's login shell in the root, at its home.
in_root() { local r=$1; shift; in_machine "$r" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -lc "cd && $*"; }
# as_user ROOT COMMAND: the ordinary user's login shell (su -: Debian's default PATH).
as_user() { local r=$1; shift; in_machine "$r" /bin/su - user -c "$*"; }

echo "fresh-check: Debian $suite from $url; log: $log" | tee -a "$log"
step "debootstrap --variant=minbase $suite" bootstrap || exit 1
for r in as-root as-user; do
  step "a copy of the fresh root: $r" cp -a "$work/base" "$work/$r" || exit 1
done
rm -rf "$work/base"

r=$work/as-root
step "as root: apt-get install make git" in_root "$r" "apt-get update && apt-get install -y make git"
step "as root: git clone" in_root "$r" "git clone -q /zulan.bundle zulan"
step "as root: make test" in_root "$r" "cd zulan && make test"

r=$work/as-user
step "as root: apt-get install make git sudo; a user who may sudo" in_root "$r" \
  "apt-get update && apt-get install -y make git sudo && useradd -m -s /bin/bash user &&
   echo 'user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/user && chmod 440 /etc/sudoers.d/user"
step "as the user: the login shell's PATH has no sbin, localhost is ::1 first" as_user "$r" \
  "echo PATH=\$PATH; case :\$PATH: in *sbin*) exit 1;; esac; getent ahosts localhost | head -1 | grep -q '^::1 '"
step "as the user: git clone" as_user "$r" "git clone -q /zulan.bundle zulan"
printed_line() {
  as_user "$r" "cd zulan && make test" >"$work/printed.txt" 2>&1
  cat "$work/printed.txt"
  grep -E '^  sudo apt-get install ' "$work/printed.txt" | sed 's/^  //' >"$work/line.txt"
  [ -s "$work/line.txt" ]
}
step "as the user: make test prints the install line" printed_line
# The line as printed; -y and a frontend that asks nothing stand for the user's answers.
step "as the user: the printed line ($(wc -w <"$work/line.txt" 2>/dev/null) words)" as_user "$r" \
  "$(sed 's/^sudo apt-get install/sudo DEBIAN_FRONTEND=noninteractive apt-get install -y/' "$work/line.txt" 2>/dev/null)"
step "as the user: make check" as_user "$r" "cd zulan && make check"
step "as the user: make test" as_user "$r" "cd zulan && make test"

total=$(( $(date +%s) - started ))
if [ $failed -eq 0 ]; then
  echo "fresh-check: passed in $((total / 60)) min $((total % 60)) s; log: $log" | tee -a "$log"
else
  echo "fresh-check: FAILED (see the steps above) after $((total / 60)) min $((total % 60)) s; log: $log" | tee -a "$log"
fi
exit $failed
