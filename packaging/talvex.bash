# Bash completion for talvex: the command word (decompress and help among them), each command's
# options, the depth's values, and file names by extension, in any case (.bmp for compress and
# compare, .kvz for restore, decompress, info and test), with folders always offered, and "-"
# (standard output) after -o. Installed as
# share/bash-completion/completions/talvex, where bash-completion loads it on first use; it needs
# none of bash-completion's helpers, so it can also be sourced alone. Safe under `set -u`.

# _talvex_files EXT CUR: appends to COMPREPLY the names starting with CUR that are folders or end
# in .EXT, whatever the case.
_talvex_files() {
    local ext=$1 cur=$2 name path
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null || :
    for name in $(compgen -f -- "$cur"); do
        path=$name
        [[ $path == '~'* ]] && path=${HOME-}${path:1}
        if [[ -d $path || ${name,,} == *."$ext" ]]; then
            COMPREPLY+=("$name")
        fi
    done
}

_talvex() {
    local cur=${COMP_WORDS[COMP_CWORD]-}
    local prev=''
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W 'compress restore decompress compare info test help' \
                -- "$cur")
        fi
        return 0
    fi

    local command=${COMP_WORDS[1]} options='--help' ext
    case $command in
        compress)
            options='-d --depth -o --output -c --stdout -f --force -k --keep -q --quiet'
            options+=' -v --verbose -T --threads -j --jobs -r --recursive --rm --verify'
            options+=' --no-checksum --help'
            ext=bmp
            ;;
        restore | decompress)
            options='-o --output -c --stdout -f --force -k --keep -q --quiet -v --verbose'
            options+=' -T --threads -j --jobs -r --recursive --rm --strip --no-check --help'
            ext=kvz
            ;;
        test)
            options='-q --quiet -T --threads -j --jobs -r --recursive --no-check --help'
            ext=kvz
            ;;
        compare)
            options='-q --quiet --help'
            ext=bmp
            ;;
        info) ext=kvz ;;
        *) return 0 ;;
    esac

    # Past "--" every word is a file name.
    local i
    for ((i = 2; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _talvex_files "$ext" "$cur"
            return 0
        fi
    done

    # An option's value: after "--depth 2", "-d 2" or a bundle ending in one ("-qd 2"), and after
    # "--depth=", which bash splits into "--depth" "=" (the cursor on "=" or past it) unless '='
    # was taken out of COMP_WORDBREAKS, when the word stays whole.
    local option='' value=$cur prefix=''
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        value=${cur#*=}
        prefix=$option=
    elif [[ $cur == = ]]; then
        option=$prev
        value=''
    elif [[ $prev == = ]] && ((COMP_CWORD > 2)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $prev == --* ]]; then
        option=$prev
    elif [[ $prev == -?* ]]; then
        # In a bundle the first option that takes a value takes the rest of the word.
        for ((i = 1; i < ${#prev}; i++)); do
            case ${prev:i:1} in
                d | o | T | j)
                    ((i == ${#prev} - 1)) && option=-${prev:i:1}
                    break
                    ;;
            esac
        done
    fi
    if [[ -n $option && " $options " != *" $option "* ]]; then
        option=''
    fi
    case $option in
        -d | --depth)
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -W '0 1 2 3 auto best' -- "$value")
            return 0
            ;;
        -o | --output)
            [[ -z $prefix ]] || return 0
            [[ $command == compress ]] && ext=kvz || ext=bmp
            _talvex_files "$ext" "$value"
            # "-" is standard output.
            [[ $value == - ]] && COMPREPLY+=(-)
            return 0
            ;;
        -T | --threads | -j | --jobs)
            return 0
            ;;
    esac
    [[ $cur == *=* || $prev == = ]] && return 0

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return 0
    fi
    _talvex_files "$ext" "$cur"
}

complete -F _talvex talvex
