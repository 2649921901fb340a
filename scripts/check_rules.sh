#!/usr/bin/env bash
# Fails when the program's code breaks one of the rules DESIGN.md states about names:
#   check_rules.sh SOURCE_DIR private_helpers   no "_" helper called from another folder
#   check_rules.sh SOURCE_DIR setting_keys      no settings key spelled outside the catalogue
#   check_rules.sh SOURCE_DIR working_folder    no working-folder name outside its header
#   check_rules.sh SOURCE_DIR column_names      no sheet column name outside its catalogue
# The program's code is its folders below; tests/, fuzz/ and bench/ may reach helpers and spell
# names as they like.
set -eu
cd "$1"
rule="$2"
program=(common certificador facturador sheet pdf sim actions cli app)

# The C++ files of the program's folders, or of the folders given.
sources() {
    grep -rlE '' --include='*.h' --include='*.cpp' "${@:-${program[@]}}" | sort
}

# Prints "file:line: text" for each line of the files given (after the first argument) that
# holds a whole string literal equal to one of the words of the first argument (one a line).
# Comment lines are skipped.
literal_hits() {
    local words
    words=$(sed -E 's/[][\\.^$*+?(){}|/]/\\&/g' <<<"$1" | paste -sd '|')
    shift
    [ -n "$words" ] || return 0
    grep -nHE "\"($words)\"" "$@" | grep -vE '^[^:]+:[0-9]+:\s*//' || true
}

report() { # title, hits
    if [ -n "$2" ]; then
        echo "$1"
        echo "$2"
        exit 1
    fi
}

case "$rule" in
private_helpers)
    # A "_" name is declared in a folder's headers; a call from any other folder of the program
    # (one whose own headers do not declare the same name) breaks the rule.
    hits=""
    for folder in "${program[@]}"; do
        headers=$(grep -rl '' --include='*.h' "$folder" || true)
        [ -n "$headers" ] || continue
        names=$(grep -hoE '(^|[^A-Za-z0-9_])_[a-z][a-z0-9_]*\s*\(' $headers |
            sed -E 's/^[^_]*//; s/\s*\($//' | sort -u)
        for other in "${program[@]}"; do
            [ "$other" != "$folder" ] || continue
            for name in $names; do
                if grep -rqwE --include='*.h' -- "$name\s*\(" "$other"; then
                    continue
                fi
                found=$(grep -rnHE --include='*.h' --include='*.cpp' \
                    -- "(^|[^A-Za-z0-9_])$name\s*\(" "$other" || true)
                [ -z "$found" ] || hits+="$found  <- $name is a helper of $folder/"$'\n'
            done
        done
    done
    report "A \"_\" helper is called from another folder; give it a plain name in its header:" \
        "${hits%$'\n'}"
    echo "no \"_\" helper is called from another folder"
    ;;
setting_keys)
    # Every key's name is written once, in common/setting_keys.h; code names it through
    # `key::k...name`. Reading the process environment itself (getenv) is not a setting.
    # sim/ plays the services and reads no setting (its "CN" is a certificate's field).
    keys=$(perl -0777 -ne 'while (/Key\s+k\w+\s*\{\s*"([^"]+)"/g) { print "$1\n" }' \
        common/setting_keys.h)
    [ -n "$keys" ] || report "no key found in common/setting_keys.h" "(the pattern is stale)"
    mapfile -t files < <(sources common certificador facturador sheet pdf actions cli app |
        grep -vx 'common/setting_keys.h')
    hits=$(literal_hits "$keys" "${files[@]}" | grep -vE 'getenv\("' || true)
    report "A settings key is spelled outside common/setting_keys.h; use its key::k... constant:" \
        "$hits"
    echo "every settings key is spelled only in common/setting_keys.h"
    ;;
working_folder)
    # The names common/working_folder.h gives, as a whole literal, or as the start of a path
    # or name written in one ("/respuestas", "error.txt.tmp-", "temp_from_excel-", ...).
    # The testing root's "pruebas" is also the testing environment's word (in texts, in the
    # journal's column), so only a path that starts with it counts ("pruebas/...").
    names=$(grep -oE '^inline constexpr const char\* k[A-Za-z]+ = "[^"]+"' \
        common/working_folder.h | sed -E 's/.*"([^"]+)"/\1/')
    root=$(grep -oE '^inline constexpr const char\* kTestingRoot = "[^"]+"' \
        common/working_folder.h | sed -E 's/.*"([^"]+)"/\1/')
    [ -n "$names" ] && [ -n "$root" ] ||
        report "no name found in common/working_folder.h" "(the pattern is stale)"
    words=$(grep -vx -- "$root" <<<"$names" | sed -E 's/[][\\.^$*+?(){}|/]/\\&/g' |
        paste -sd '|')
    mapfile -t files < <(sources | grep -vx 'common/working_folder.h')
    hits=$(grep -nHE "\"/?(($words)([-./][^\" ]*)?|$root/[^\" ]*)\"" "${files[@]}" |
        grep -vE '^[^:]+:[0-9]+:\s*//' || true)
    report "A working-folder name is spelled outside common/working_folder.h; use its constant:" \
        "$hits"
    echo "every working-folder name is spelled only in common/working_folder.h"
    ;;
*)
    echo "unknown rule: $rule" >&2
    exit 2
    ;;
esac
