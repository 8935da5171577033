#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs pipegauge's bash completion as bash-completion would and checks what it
# offers against `pipegauge --help`, read at test time: every option, the
# pattern names after --pattern (also as --pattern=), and the modes after the
# three IDs.
#   check_completion.sh PIPEGAUGE COMPLETION_FILE
set -uo pipefail
program=$1
completion=$2
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "bash-completion is not installed ($framework)"; exit 1; }

help=$("$program" --help) || { echo "$program --help failed"; exit 1; }
usage=$(grep '^usage:' <<<"$help")
options=$(grep -oE '(^|[^[:alnum:]-])--[a-z][a-z0-9-]*' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sort -u)
patterns=$(grep -oE -- '--pattern [a-z0-9|]+' <<<"$usage" | cut -d' ' -f2 | tr '|' '\n' | sort)
modes=$(grep -oE '(write|read)(\|[a-z]+)+' <<<"$usage" | head -n 1 | tr '|' '\n' | sort)
[ -n "$options" ] && [ -n "$patterns" ] && [ -n "$modes" ] || {
    echo "could not read options, patterns and modes from the help"
    exit 1
}

# Completes the command line given as words, the last being the word under the
# cursor, as bash splits them (at "=" too); LINE is the line as typed when it is
# not the words joined by blanks. Prints the candidates one a line, sorted.
offered() {
    bash --norc --noprofile -c '
        source "$1" && source "$2" || exit 1
        shift 2
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE=${LINE:-$*}
        COMP_POINT=${#COMP_LINE}
        _pipegauge pipegauge "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' completion "$framework" "$completion" "$@"
}

fail=0
expect() {
    local what=$1 want=$2 got=$3
    if [ "$want" != "$got" ]; then
        echo "$what: expected"; sed 's/^/    /' <<<"$want"
        echo "  offered"; sed 's/^/    /' <<<"$got"
        fail=1
    fi
}
expect "options after --" "$options" "$(offered pipegauge --)"
expect "pattern names" "$patterns" "$(offered pipegauge 0x04b4 --pattern '')"
expect "pattern names after --pattern=" "$patterns" "$(LINE='pipegauge --pattern=' offered pipegauge --pattern = '')"
expect "modes after the IDs" "$modes" "$(offered pipegauge --time 2 0x04b4 0x00f0 0x81 '')"
# check and describe stand where the endpoint goes, when the help has them;
# no mode after either. list stands first.
id_modes=$(grep -oE '0xPPPP (check|describe) ' <<<"$help" | cut -d' ' -f2 | sort -u)
expect "check and describe in the endpoint's place" "$id_modes" "$(offered pipegauge 0x04b4 0x00f0 '')"
expect "no mode after check" "" "$(offered pipegauge 0x04b4 0x00f0 check '')"
expect "no mode after describe" "" "$(offered pipegauge 0x04b4 0x00f0 describe '')"
first_mode=$(grep -oE 'pipegauge list ' <<<"$help" | head -n 1 | cut -d' ' -f2)
expect "list first" "$first_mode" "$(offered pipegauge l)"
expect "nothing offered as a --time value" "" "$(offered pipegauge --time '')"
[ $fail -eq 0 ] && echo "completion offers $(wc -l <<<"$options") options, the patterns and the modes"
exit $fail
