#!/usr/bin/env bash
# The installed completion scripts, loaded the way the shells load them and driven as a shell
# drives them on Tab: the candidates and descriptions are the binary's own.
source "$(dirname "$0")/lib.sh"

prefix=$scratch/prefix
install_tree "$prefix"
mkdir "$scratch/cwd" && touch "$scratch/cwd/site.yaml" "$scratch/cwd/serve.log"

# bash: bash-completion's loader finds the script by the command's name in XDG_DATA_DIRS.
# The line as typed, then the words bash makes of it (it splits at '=' too); the cursor is at the
# end of the line, in the last word.
bash_complete() {  # COMP_TYPE, line, words...
    (cd "$scratch/cwd" && PATH=$prefix/bin:$PATH XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        __load_completion lumaris || exit 3
        [ "$1" = spec ] && { complete -p lumaris; exit; }
        COMP_TYPE=$1
        COMP_LINE=$2
        COMP_POINT=${#COMP_LINE}
        shift 2
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _lumaris lumaris "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' bash "$@")
}
expect_eq "complete -p" "complete -F _lumaris lumaris" "$(bash_complete spec)"
tab=9 list=63
expect_eq "bash: no word" "$(printf 'serve\nversion')" "$(bash_complete $tab "lumaris " lumaris '')"
expect_eq "bash: command prefix" "version" "$(bash_complete $tab "lumaris ver" lumaris ver)"
expect_eq "bash: long option prefix" "--config" "$(bash_complete $tab "lumaris --c" lumaris --c)"
expect_eq "bash: options on Tab" "$(printf -- '--config\n--help')" "$(bash_complete $tab "lumaris -" lumaris -)"
expect_eq "bash: options listed with descriptions" \
    "$(printf -- '--config  # Path to the configuration file\n--help    # Show this help message')" \
    "$(bash_complete $list "lumaris -" lumaris -)"
# The value of --config is a file name, in each of its spellings; readline splits at '='.
expect_eq "bash: -l value" "site.yaml" "$(bash_complete $tab "lumaris -l si" lumaris -l si)"
expect_eq "bash: --config value" "site.yaml" "$(bash_complete $tab "lumaris --config si" lumaris --config si)"
expect_eq "bash: --config=value" "site.yaml" "$(bash_complete $tab "lumaris --config=si" lumaris --config = si)"
# A value that looks like a command is still a value.
expect_eq "bash: value named like a command" "serve.log" "$(bash_complete $tab "lumaris --config=serve" lumaris --config = serve)"

# zsh: compinit finds the script in Debian's vendor directory; the completion system's own
# functions are stood in for, so that what the script hands them is seen.
zsh_complete() {  # the words; the last is the one being completed
    (cd "$scratch/cwd" && PATH=$prefix/bin:$PATH zsh -f -c '
        fpath=("$1" $fpath)
        shift
        autoload -Uz compinit && compinit -u -D
        [ "$1" = spec ] && { print -r -- $_comps[lumaris]; exit; }
        _describe() { print -rl -- "${(@P)${@[-1]}}"; }
        _files() { print -r -- "files"; }
        compset() { print -r -- "compset $*"; }
        words=("$@")
        CURRENT=$#words
        autoload -Uz _lumaris && _lumaris' zsh "$prefix/share/zsh/vendor-completions" "$@")
}
expect_eq "zsh: compdef" "_lumaris" "$(zsh_complete spec)"
expect_eq "zsh: no word" "$(printf 'serve\nversion')" "$(zsh_complete lumaris '')"
expect_eq "zsh: options with descriptions" \
    "$(printf -- '--config:Path to the configuration file\n--help:Show this help message')" \
    "$(zsh_complete lumaris -)"
expect_eq "zsh: --config=value" "$(printf 'compset -P *=\nfiles')" "$(zsh_complete lumaris --config=ser)"
expect_eq "zsh: -l value" "$(printf 'compset -P *=\nfiles')" "$(zsh_complete lumaris -l ser)"

finish
