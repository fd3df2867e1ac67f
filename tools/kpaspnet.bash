# bash completion for kpaspnet
_kpaspnet()
{
    local cur prev words cword
    _init_completion 2>/dev/null || { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
    local cmds="list tree du size get validate stat stream-url parse help"
    local opts="--user --date-order --id --cacert --insecure --timeout -R --recursive --max-depth --jobs
        --format --fields --sort --reverse --dirs-first --include --exclude --utc --bytes --time-style
        --table --head-sizes -o --output --continue --force -q --quiet --full --pretty -h --help --version"
    case $prev in
        --format) COMPREPLY=($(compgen -W "json ndjson csv table" -- "$cur")); return ;;
        --sort) COMPREPLY=($(compgen -W "name size time" -- "$cur")); return ;;
        --time-style) COMPREPLY=($(compgen -W "iso full local" -- "$cur")); return ;;
        --date-order) COMPREPLY=($(compgen -W "dmy mdy" -- "$cur")); return ;;
        --fields) COMPREPLY=($(compgen -W "name path type size mtime url depth" -- "${cur##*,}")); return ;;
        --cacert|-o|--output) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --user|--id|--timeout|--max-depth|--jobs|--include|--exclude) return ;;
        help) COMPREPLY=($(compgen -W "$cmds" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    local i have_cmd=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) have_cmd=1; break ;;
        esac
    done
    if [[ -z $have_cmd ]]; then
        COMPREPLY=($(compgen -W "$cmds" -- "$cur"))
    elif [[ ${COMP_WORDS[i]} == parse ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _kpaspnet kpaspnet
