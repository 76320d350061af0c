# bash completion for zulan, zulsim and zulctl (installed under each name).
# The option words are read from the program's own --help at completion time, so that they
# stay true as options come and go; only zulctl's command words are listed here.

# The --option words the program's --help prints. Its input is closed and its time bounded:
# a program that does not know --help must not hang the shell.
_zulan_options() {
    timeout 2 "$1" --help </dev/null 2>/dev/null | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u
}

# The value word --help shows for option $2 ("PATH" in "  --com1 PATH   ..."; "1|2"; "a|b"
# in "  --display=a|b ..."), empty for a flag.
_zulan_value_word() {
    timeout 2 "$1" --help </dev/null 2>/dev/null |
        awk -v opt="$2" '$1 == opt { print $2; exit }
                         index($1, opt "=") == 1 { print substr($1, length(opt) + 2); exit }'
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
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    [[ ${prog##*/} == zulctl ]] || return
    # zulctl: the command, then the sub-command of preset and program, then a file
    local commands="status set preset program watch log serve local ports" w command= sub=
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
        log) _zulan_files ;;
    esac
}
complete -F _zulan_complete zulan zulsim zulctl
