# bash completion for primesearch-bench                   -*- shell-script -*-
# Installed as share/bash-completion/completions/primesearch-bench, where bash-completion loads it
# the first time the command is completed. The options are the program's --help; scripts/package.sh
# checks that the two list the same options and trial-division paths.

_primesearch_bench_paths()
{
    # The paths built for this processor's architecture; --path refuses one that the processor
    # itself does not run, with the reason.
    case $(uname -m) in
        x86_64 | amd64) echo avx512 avx2 portable scalar ;;
        aarch64 | arm64) echo neon portable scalar ;;
        *) echo portable scalar ;;
    esac
}

_primesearch_bench()
{
    local cur prev words cword split
    _init_completion -s || return

    local compare=false
    [[ ${words[1]-} == compare ]] && compare=true

    # An option's choices, or what else its value is.
    local choices=
    case $prev in
        --path) choices=$(_primesearch_bench_paths) ;;
        --progress) choices='auto always never' ;;
        --pin) choices='compact spread' ;;
        --verify) choices='each' ;;
        --format) choices='text markdown csv' ;;
        --sweep-workers) choices='all' ;; # or a list of counts, such as 1,2,4,8
        --json | --plot | --checkpoint | --output | --old-json | --new-json | --run)
            # --run: the old build's program (the new one is the next word)
            _filedir
            return
            ;;
        --baseline | --one-core-rate)
            # a report written by --json (--one-core-rate also takes a number)
            _filedir json
            return
            ;;
        --limit | --workers | --repetitions | --task-limit | --duration | --sample-every | \
            --checkpoint-every | --threshold | --rounds | --help | -h | --version)
            # a number or a time, or nothing more to complete
            return
            ;;
    esac
    if [[ -n $choices ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur")
        return
    fi
    $split && return

    if [[ $cur == -* ]]; then
        local options
        if $compare; then
            options='--threshold --force --format --run --rounds --old-json --new-json --help'
        else
            options='--limit --path --workers --repetitions --quiet --stats --json --task-limit
                --progress --pin --duration --sample-every --verify --stop-on-error
                --sweep-workers --plot --output --checkpoint --checkpoint-every --fresh
                --one-core-rate --baseline --threshold --help --version'
        fi
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi

    if $compare; then
        _filedir json
    elif ((cword == 1)); then
        mapfile -t COMPREPLY < <(compgen -W 'compare' -- "$cur")
    fi
} &&
    complete -F _primesearch_bench primesearch-bench
