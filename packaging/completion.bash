# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for zulan, zulsim and zulctl (installed under each name).
# The option words are read from the program's own --help at completion time, so that they
# stay true as options come and go; only zulctl's command words are listed here.

# The program's --help. Its input is closed and its time bounded: a program that does not
# know --help must not hang the shell.
_zulan_help() {
    timeout 5 "$1" --help </dev/null 2>/dev/null
}

# zulsim beside the program, else on PATH: its options stand behind "--sim-NAME".
_zulan_zulsim() {
    local beside=${1%/*}/zulsim
    [[ $1 == */* && -x $beside ]] && echo "$beside" || echo zulsim
}

# The --option words the program's --help prints; a "--sim-NAME" among them stands for
# zulsim's options with that prefix.
_zulan_options() {
    local help; help=$(_zulan_help "$1")
    {
        grep -o -- '--[a-z0-9][a-z0-9-]*' <<<"$help" | grep -v -- '-$'
        if grep -q -- '--sim-NAME' <<<"$help"; then
            _zulan_help "$(_zulan_zulsim "$1")" | grep -o -- '--[a-z0-9][a-z0-9-]*' |
                grep -vx -- '--help\|--version' | sed 's/^--/--sim-/'
        fi
    } | sort -u
}

# The value word --help shows for option $2 ("PATH" in "  --com1 PATH   ..."; "1|2"; "a|b"
# in "  --display=a|b ..."), empty for a flag; a --sim- option's as zulsim shows it.
_zulan_value_word() {
    local word
    word=$(_zulan_help "$1" |
        awk -v opt="$2" '
            { sub(/^ +/, ""); split($0, column, /  +/); n = split(column[1], w, " ") }
            w[1] == opt { print (n > 1 ? w[2] : ""); found = 1; exit }
            index(w[1], opt "=") == 1 { print substr(w[1], length(opt) + 2); found = 1; exit }
            END { if (!found) print "?" }')
    if [[ $word == '?' && $2 == --sim-?* ]]; then
        _zulan_value_word "$(_zulan_zulsim "$1")" "--${2#--sim-}"
    elif [[ $word != '?' ]]; then
        echo "$word"
    fi
}

# File names after COMPREPLY's words, with bash-completion's quoting where it is loaded.
_zulan_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        local IFS=$'\n'
        COMPREPLY+=($(compgen -f -- "$cur"))
    fi
}

_zulan_complete() {
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    fi
    local prog=${words[0]} value=
    if [[ $prev == --* ]]; then
        value=$(_zulan_value_word "$prog" "$prev")
        case $value in
            '') ;;
            *'|'*) COMPREPLY=($(compgen -W "${value//|/ }" -- "$cur")); return ;;
            PATH)
                # serial devices first: the stable by-id names, then the usual adapters
                COMPREPLY=($(compgen -W "$(ls -d /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* 2>/dev/null)" -- "$cur"))
                _zulan_files
                return ;;
            *FILE*) _zulan_files; return ;;
            *) return ;;   # a number or a name: nothing to offer
        esac
    fi
    $split && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_zulan_options "$prog")" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *[-=] ]] && compopt -o nospace 2>/dev/null
        return
    fi
    [[ ${prog##*/} == zulctl ]] || return
    # zulctl: the command, then the sub-command of preset and program, then a file
    local commands="status set preset program watch log serve local ports plot" w command= sub=
    for w in "${words[@]:1:cword-1}"; do
        [[ $w == -* ]] && continue
        if [[ -z $command && " $commands " == *" $w "* ]]; then command=$w
        elif [[ -n $command && -z $sub ]]; then sub=$w
        fi
    done
    case $command in
        '') COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
        preset) [[ -z $sub ]] && COMPREPLY=($(compgen -W "list set recall" -- "$cur")) ;;
        program)
            if [[ -z $sub ]]; then COMPREPLY=($(compgen -W "get put run stop" -- "$cur"))
            else _zulan_files
            fi ;;
        log|plot) _zulan_files ;;
    esac
}
complete -F _zulan_complete zulan zulsim zulctl
