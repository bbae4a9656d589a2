#!/usr/bin/env bash
# Asks the bash completion of qbxctl for completions as bash would when Tab
# is pressed, and compares them with what each place should offer.
set -u
script=$1
source /usr/share/bash-completion/bash_completion || exit 2
source "$script" || exit 2

failures=0
# complete LINE EXPECTED: LINE ends where the cursor is.
check() {
    local line=$1 expected=$2
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _qbxctl qbxctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [[ $got != "$expected" ]]; then
        echo "completing '$line': got '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

check "qbxctl st" "status "
check "qbxctl me" "metrics "
check "qbxctl ex" "exporter "
check "qbxctl --ver" "--version "
check "qbxctl reboot --un" "--until-synced "
check "qbxctl get --va" "--value "
check "qbxctl metrics --text" "--textfile "
check "qbxctl exporter --li" "--listen "
check "qbxctl status --format " "csv json text "
check "qbxctl help wa" "watch "
check "qbxctl history p" "plot "
check "qbxctl status -" "$(printf '%s\n' --mac --destination --wait-ms --timeout-ms --device-password-file --quiet --help --format -j | sort | tr '\n' ' ')"
[[ $(complete -p qbxctl) == "complete -F _qbxctl qbxctl" ]] || { echo "not registered with complete -F"; failures=$((failures + 1)); }
echo "$failures failure(s)"
exit $((failures > 0))
