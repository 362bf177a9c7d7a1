# bash completion for lumaris.
# The candidates and their descriptions come from the program itself: with LUMARIS_COMPLETION set
# it prints the candidates for the last word of the command line it is given. Where it offers
# none, as for the file that --config names, file names are completed.

_lumaris()
{
    local cur words cword
    # The program sees --config=FILE as one word, as it parses it; readline replaces only the
    # part after the '='.
    _get_comp_words_by_ref -n = words cword
    _get_comp_words_by_ref cur

    # A listing (a second Tab, or show-all-if-ambiguous) shows the descriptions too.
    local mode=1
    [[ $COMP_TYPE == 63 || $COMP_TYPE == 33 ]] && mode=verbose

    local IFS=$'\n'
    COMPREPLY=($(LUMARIS_COMPLETION=$mode "${words[0]}" "${words[@]:1:cword}" 2>/dev/null))
    if ((${#COMPREPLY[@]} == 0)); then
        _filedir
        return
    fi
    local typed=${words[cword]}
    COMPREPLY=("${COMPREPLY[@]#"${typed%"$cur"}"}")
} &&
    complete -F _lumaris lumaris

# ex: filetype=sh
