#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The installed tree and the Debian package, one case a run:
#   check.sh CASE BUILD_DIR WORK_DIR VERSION HAS_ZULCTL(0|1) [PROGRAM]
# CASE: install (into WORK_DIR/prefix, every file checked), manpage PROGRAM (its page against
# its --help), validators, icon, completion. The Debian package is make package-check's.
# Exit 77 marks a case as skipped (the program prints no option list to compare with).
set -euo pipefail
case_=$1 build=$(cd "$2" && pwd) work=$(cd "$3" && pwd) version=$4 zulctl=$5 program=${6-}
prefix=$work/prefix
app=org.zulan.Zulan

fail() { echo "FAIL: $*" >&2; exit 1; }

# Whether the build makes zulctl (it is installed then, and so are its page and completion).
has_zulctl() { [ "$zulctl" = 1 ]; }

# A time limit of $1 seconds, scaled as in the other tests (tests/support/README.md).
limit() { awk -v s="$1" -v f="${ZULAN_TEST_TIME_FACTOR:-${ZULAN_TEST_CONFIGURED_TIME_FACTOR:-1}}" 'BEGIN { print s * f }'; }

# The program's --help, its input closed and its time bounded.
help_of() { timeout "$(limit 10)" "$prefix/bin/$1" --help </dev/null 2>&1 || true; }
# The --option words as printed ("--sim-NAME" too).
options_of() { help_of "$1" | grep -o -- '--[a-z0-9][a-zA-Z0-9-]*' | sort -u; }

expected_files() {
    local programs=(zulan zulsim) p
    has_zulctl && programs+=(zulctl)
    for p in "${programs[@]}"; do
        echo "bin/$p"
        echo "share/man/man1/$p.1.gz"
        echo "share/bash-completion/completions/$p"
    done
    if has_zulctl; then
        echo lib/systemd/system/zulctl-serve@.service
        echo lib/systemd/system/zulctl-bench.service
        echo share/doc/zulan/examples/bench.conf
        echo share/doc/zulan/lab/README.md
        echo share/doc/zulan/lab/prometheus.yml
        echo share/doc/zulan/lab/grafana-dashboard.json
        for f in index.html bench.html login.html common.js app.js bench.js style.css favicon.svg; do
            echo "share/zulan/web/$f"
        done
    fi
    echo share/applications/$app.desktop
    echo share/icons/hicolor/scalable/apps/$app.svg
    echo share/icons/hicolor/48x48/apps/$app.png
    echo share/metainfo/$app.metainfo.xml
    echo share/doc/zulan/README.md
}

case $case_ in
install)
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    diff -u <(expected_files | sort) <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) ||
        fail "installed files differ from the expected ones (- expected, + installed)"
    # One completion file; the other programs' names are relative links to it.
    completions=$prefix/share/bash-completion/completions
    [ -f "$completions/zulan" ] && [ ! -L "$completions/zulan" ] || fail "completions/zulan is not a file"
    for p in $(cd "$prefix/bin" && ls); do
        [ "$p" = zulan ] || [ "$(readlink "$completions/$p")" = zulan ] ||
            fail "completions/$p is not a link to zulan"
    done
    for p in $(cd "$prefix/bin" && ls); do
        [ -x "$prefix/bin/$p" ] || fail "bin/$p is not executable"
        # A program that lists --version prints the project's version with it.
        if options_of "$p" | grep -qx -- --version; then
            out=$(timeout "$(limit 10)" "$prefix/bin/$p" --version </dev/null 2>&1) || fail "$p --version failed"
            [ "$(head -1 <<<"$out")" = "$p $version" ] || fail "$p --version prints \"$out\", not $version"
            grep -q '^License GPL-3.0-or-later' <<<"$out" || fail "$p --version names no licence"
        fi
    done
    desktop=$prefix/share/applications/$app.desktop
    grep -qx 'Categories=Development;Electronics;' "$desktop" || fail "desktop entry: Categories"
    grep -qx 'Terminal=true' "$desktop" || fail "desktop entry: not started in a terminal"
    # Every command of the entry keeps its terminal readable after an error and its files in
    # the per-user folder; the simulated supply's answers the port question itself.
    grep -qx 'Exec=zulan --from-desktop' "$desktop" || fail "desktop entry: Exec is not zulan --from-desktop"
    grep -qx 'Exec=zulan --from-desktop --simulate --port 1' "$desktop" ||
        fail "desktop entry: the simulated supply's action does not answer the port question"
    grep -qx "Icon=$app" "$desktop" || fail "desktop entry: Icon is not $app"
    for exe in $(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop"); do
        [ -x "$prefix/bin/$exe" ] || fail "desktop entry starts $exe, which is not installed"
    done
    meta=$prefix/share/metainfo/$app.metainfo.xml
    grep -q "<launchable type=\"desktop-id\">$app.desktop</launchable>" "$meta" ||
        fail "metainfo does not launch $app.desktop"
    grep -q "<release version=\"$version\"" "$meta" || fail "metainfo's release is not $version"
    for p in $(cd "$prefix/bin" && ls); do
        grep -q "<binary>$p</binary>" "$meta" || fail "metainfo does not provide $p"
    done
    grep -q '<project_license>GPL-3.0-or-later</project_license>' "$meta" ||
        fail "metainfo's project_license is not GPL-3.0-or-later"
    echo "installed: $(expected_files | wc -l) files"
    ;;
manpage)
    if [ "$program" = zulctl ] && ! has_zulctl; then echo "zulctl is not built"; exit 77; fi
    page=$prefix/share/man/man1/$program.1.gz
    [ -f "$page" ] || fail "no page $page"
    # Rendered without a warning from groff or man.
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed on $page"
    [ -z "$warnings" ] || fail "$program.1 renders with warnings:"$'\n'"$warnings"
    # man finds it where it is installed.
    [ "$(MANPATH=$prefix/share/man man -w "$program")" = "$page" ] || fail "man -w $program"
    text=$(MANWIDTH=400 man --nh --nj -l "$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -qx "$section" <<<"$text" || fail "$program.1 has no $section section"
    done
    help=$(help_of "$program")
    if [ -z "$(options_of "$program")" ]; then
        echo "$program --help prints no option list: nothing to compare the page with"
        exit 77
    fi
    missing=()
    for option in $(options_of "$program") $(grep -o '\bZULAN_[A-Z0-9_]*' <<<"$help" | sort -u); do
        grep -qE -- "(^|[^a-zA-Z0-9_-])$option([^a-zA-Z0-9_-]|$)" <<<"$text" || missing+=("$option")
    done
    [ ${#missing[@]} -eq 0 ] || fail "$program --help prints ${missing[*]}, which $program.1 does not name"
    echo "$program.1 names all $(options_of "$program" | wc -l) options of --help"
    ;;
validators)
    desktop-file-validate "$prefix/share/applications/$app.desktop" || fail desktop-file-validate
    appstreamcli validate --no-net "$prefix/share/metainfo/$app.metainfo.xml" ||
        fail "appstreamcli validate"
    ;;
icon)
    png=$prefix/share/icons/hicolor/48x48/apps/$app.png
    svg=$prefix/share/icons/hicolor/scalable/apps/$app.svg
    # The PNG signature, then IHDR's width and height as big-endian 32-bit words.
    [ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is no PNG"
    size=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }')
    [ "$size" = 48x48 ] || fail "$png is $size, not 48x48"
    xmllint --noout "$svg" || fail "$svg is not well-formed XML"
    rsvg-convert -w 48 -h 48 "$svg" -o "$work/icon-rendered.png" || fail "$svg does not render"
    echo "icon: PNG $size, SVG renders"
    ;;
completion)
    export PATH=$prefix/bin:$PATH
    # bash-completion is written for an interactive shell: no -e, -u or pipefail in it.
    set +euo pipefail
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    # shellcheck disable=SC1090
    source "$prefix/share/bash-completion/completions/zulan"
    # The words offered for a command line typed up to its end.
    complete_line() {
        local line=$1
        read -ra COMP_WORDS <<<"$line"
        [[ $line == *' ' ]] && COMP_WORDS+=('')
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
        COMPREPLY=()
        _zulan_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u
    }
    expect() {   # LINE EXPECTED-WORDS...
        local line=$1; shift
        local got; got=$(complete_line "$line" | tr '\n' '|')
        local want; want=$(printf '%s\n' "$@" | sed '/^$/d' | sort -u | tr '\n' '|')
        [ "$got" = "$want" ] || fail "completing \"$line\": offered [$got], expected [$want]"
    }
    cd "$work" && rm -rf comp && mkdir comp && touch comp/run.zul comp/wire.log "comp/wire 2.log" && cd comp
    checked=0
    # The options --help prints; where it prints "--sim-NAME", zulsim's options so named.
    printed() {
        help_of "$1" | grep -o -- '--[a-z0-9][a-zA-Z0-9-]*' | grep -vx -- '--sim-NAME' | sort -u
        if help_of "$1" | grep -q -- '--sim-NAME'; then
            options_of zulsim | grep -vx -- '--help\|--version' | sed 's/^--/--sim-/'
        fi
    }
    for p in zulan zulsim zulctl; do
        [ -x "$prefix/bin/$p" ] || continue
        words=$(printed "$p")
        # Every option word offered is one --help prints, and all of them are offered.
        expect "$p --" $words
        [ -n "$words" ] && checked=$((checked + 1))
    done
    [ $checked -gt 0 ] || fail "no program printed options to complete"
    expect "zulsim --log w" wire.log "wire 2.log"
    expect "zulsim --load " ''
    expect "zulsim --seed 3 --si" --silent --silent-after
    expect "zulsim --silent --li" --link
    if options_of zulan | grep -qx -- --port; then expect "zulan --port " 1 2; fi
    if has_zulctl; then
        help=$(help_of zulctl)
        for w in status set preset program watch log serve local ports plot list recall get put run stop; do
            grep -qw -- "$w" <<<"$help" || fail "completion offers zulctl's \"$w\", which zulctl --help does not name"
        done
        expect "zulctl pre" preset
        expect "zulctl pl" plot
        expect "zulctl preset " list set recall
        expect "zulctl program run r" run.zul
        expect "zulctl --simulate --sim-lo" --sim-load --sim-log
        expect "zulctl --sim-log w" wire.log "wire 2.log"
    fi
    echo "completion: $checked programs' options"
    ;;
*)
    fail "unknown case $case_"
    ;;
esac
