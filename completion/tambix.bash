# bash completion for tambix: its options, the modes P and U, the files and folders the options
# take, and the members of the host in the current folder (or in the folder of -C DIR), word by
# word, as `tambix --report` names them.

# The member names of the host, one a line: the report's first column, without its comment
# lines, nor names the report shows with a byte escaped (\xNN: no code page is set), which
# could not be typed as shown. It tries the lock once, so a busy host completes no names
# rather than waiting.
_tambix_members() {
    local -a run=("$1" --no-wait --report)
    [[ -n $2 ]] && run=("$1" -C "$2" --no-wait --report)
    TAMBIX_NO_CLEAR=1 "${run[@]}" 2>/dev/null </dev/null | while IFS=$'\t' read -r name _; do
        [[ $name == '#'* || -z $name || $name == *\\* ]] || printf '%s\n' "$name"
    done
}

_tambix() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    case $prev in
        -o | --output | --restore | --from)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -C | --data-path)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
    esac

    # Where the mode (P, U) or --list stands, and the folder of -C: the words after the mode
    # are the member's name.
    local i mode_at=0 folder=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -C)
                folder=${words[i + 1]}
                ((i++))
                ;;
            -o | --output | --restore | --from | --data-path) ((i++)) ;;
            --) ;;
            -l | --list | [PpUu])
                mode_at=$i
                [[ ${words[i]} == -* ]] || break
                ;;
        esac
    done

    if [[ $cur == -* && $mode_at -eq 0 ]]; then
        COMPREPLY=($(compgen -W '-n --dry-run -l --list -o --output --restore --report --from
            --all --yes --json -v --verbose -q --quiet --no-wait --no-clear --data-path -C -h
            --help -V --version --' -- "$cur"))
        return
    fi
    if ((mode_at == 0)); then
        COMPREPLY=($(compgen -W 'P U' -- "$cur"))
        return
    fi

    # The words of the name typed so far, then each member whose name begins with them (as the
    # host compares names, in upper case) offers its next word.
    local -a typed=("${words[@]:mode_at+1:cword-mode_at-1}")
    local prefix="" name
    ((${#typed[@]})) && prefix="${typed[*]} "
    prefix=${prefix^^}
    local -a offered=()
    while IFS= read -r name; do
        local upper=${name^^}
        [[ $upper == "$prefix"* ]] || continue
        local -a rest=(${name:${#prefix}})
        ((${#rest[@]})) || continue
        [[ ${rest[0]^^} == "${cur^^}"* ]] && offered+=("${rest[0]}")
    done < <(_tambix_members "${words[0]}" "$folder")
    COMPREPLY=($(printf '%s\n' "${offered[@]}" | sort -u))
}

complete -F _tambix tambix
