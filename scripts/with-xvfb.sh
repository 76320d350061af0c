#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# with-xvfb.sh COMMAND...: runs COMMAND with DISPLAY set to a private Xvfb server of its own,
# which it starts on a free display number and stops afterwards.
set -u
for n in $(seq 90 140); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { num=$n; break; }
done
Xvfb ":$num" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null' EXIT
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$num" ] && break
  sleep 0.05
done
DISPLAY=":$num" "$@"
