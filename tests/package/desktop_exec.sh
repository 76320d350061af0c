#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# desktop_exec.sh DESKTOP_FILE HOME_DIR: each Exec of the desktop entry run as a launcher
# runs it when there is no terminal (Terminal=true and no terminal emulator): no
# controlling terminal, standard input /dev/null, working directory /, HOME a fresh folder;
# DISPLAY is the caller's (scripts/with-xvfb.sh). The main command has no terminal to ask
# the port question on: it says so in one line and ends with exit code 1. The simulated-
# supply action needs no answer: its window opens, Esc ends it with exit code 0. Both make
# the per-user folder and start in it.
set -euo pipefail
desktop=$1 home=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
limit() { awk -v s="$1" -v f="${ZULAN_TEST_TIME_FACTOR:-1}" 'BEGIN { print s * f }'; }
[ -n "${DISPLAY-}" ] || fail "no DISPLAY (run under scripts/with-xvfb.sh)"
mapfile -t execs < <(sed -n 's/^Exec=//p' "$desktop")
[ ${#execs[@]} -eq 2 ] || fail "expected the entry's Exec and its action's, found ${#execs[@]}"
folder=$home/.local/share/zulan

# Starts Exec $1 as a launcher would, in the background; its pid in $pid.
launch() {
    local -a words
    read -ra words <<<"$1"
    rm -rf "$home" && mkdir -p "$home"
    (cd / && exec setsid env -i HOME="$home" DISPLAY="$DISPLAY" \
        PATH=/usr/local/bin:/usr/bin:/bin "${words[@]}" </dev/null >"$home.out" 2>"$home.err") &
    pid=$!
}
# Waits for $pid to end within $1 seconds; its exit code in $code.
finish() {
    local waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt "$(limit "$1")" ]; do
        sleep 1; waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid"; wait "$pid" || true
        fail "\"$exec\" did not end within $1 s (stderr: $(cat "$home.err"))"
    fi
    code=0; wait "$pid" || code=$?
}

exec=${execs[0]}
[[ $exec == *'zulan --from-desktop' ]] || fail "the entry's Exec is \"$exec\""
launch "$exec"
finish 30
[ "$code" -eq 1 ] || fail "\"$exec\" without a terminal ended with $code, not 1"
[ "$(wc -l <"$home.err")" -eq 1 ] && grep -q '^zulan: no terminal to ask' "$home.err" ||
    fail "\"$exec\" without a terminal: stderr is not our one line: $(cat "$home.err")"
[ -d "$folder" ] || fail "\"$exec\" did not make $folder"
echo "ok: $exec: $(cat "$home.err")"

exec=${execs[1]}
[[ $exec == *--simulate* && $exec == *'--port 1'* && $exec == *--from-desktop* ]] ||
    fail "the action's Exec \"$exec\" does not answer the port question itself"
launch "$exec"
window=$(timeout "$(limit 60)" xdotool search --sync --onlyvisible --name '^ZULAN$' | head -1) ||
    { kill -TERM "$pid"; fail "\"$exec\": no window (stderr: $(cat "$home.err"))"; }
xdotool windowfocus --sync "$window"
# Esc at the main menu is the orderly end; the program looks at the keyboard once it has read
# the supply's state, so Esc is pressed until it ends.
for _ in $(seq 1 "$(limit 20)"); do
    kill -0 "$pid" 2>/dev/null || break
    xdotool key Escape 2>/dev/null || true
    sleep 1
done
finish 30
[ "$code" -eq 0 ] || fail "\"$exec\" ended with $code after Esc (stderr: $(cat "$home.err"))"
[ ! -s "$home.err" ] || fail "\"$exec\" wrote on stderr: $(cat "$home.err")"
[ -d "$folder" ] || fail "\"$exec\" did not make $folder"
grep -q 'Select the COM port? (1,2) - 1' "$home.out" || fail "\"$exec\": the port question was not answered with 1"
echo "ok: $exec: the window opened, Esc ended it with 0"
rm -rf "$home" "$home.out" "$home.err"
