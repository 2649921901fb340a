#!/usr/bin/env bash
# Fails when the program's code breaks one of the rules DESIGN.md states about names:
#   check_rules.sh SOURCE_DIR private_helpers   no "_" helper called from another folder
#   check_rules.sh SOURCE_DIR setting_keys      no settings key spelled outside its catalogue
#   check_rules.sh SOURCE_DIR working_folder    no working-folder name outside its header
#   check_rules.sh SOURCE_DIR column_names      no sheet column name outside its catalogue
# The program's code is the folders below; tests/, fuzz/ and bench/ reach helpers one by one
# and spell names as they like.
set -eu
cd "$1"
rule="$2"
program=(common certificador facturador sheet pdf sim actions cli app)

# The C++ files of the folders given (all of the program's by default), one a line.
sources() {
    if [ $# -eq 0 ]; then
        set -- "${program[@]}"
    fi
    find "$@" -type f \( -name '*.h' -o -name '*.cpp' \) | sort
}

# The string values of the constants `pattern` matches in `file`, one a line:
#   values FILE 'std::string_view k[A-Za-z]+'  ->  the texts of `... kName = "text"`.
values() {
    grep -oE "^inline constexpr $2 = \"[^\"]+\"" "$1" | sed -E 's/.*"([^"]+)"$/\1/'
}

# The words on standard input as one alternation of an extended regular expression.
alternation() {
    sed -E 's/[][\\.^$*+?(){}|/]/\\&/g' | paste -sd '|'
}

# Prints "file:line: text" for each line of the files (after the first argument) whose code
# matches the extended regular expression; a comment ("// ..." to the end of the line) is
# not code.
code_hits() {
    local re="$1"
    shift
    [ $# -gt 0 ] || return 0
    perl -ne 'BEGIN { $re = shift @ARGV }
        ($code = $_) =~ s{(^|\s)//(\s.*)?$}{}s;
        print "$ARGV:$.: $_" if $code =~ /$re/;
        close ARGV if eof' "$re" "$@"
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
    # A "_" name declared in a folder's headers is called from another folder of the program
    # (one whose own headers do not declare the same name).
    declared() { # the "_" names the headers of a folder declare, one a line
        find "$1" -type f -name '*.h' -exec grep -hoE '(^|[^A-Za-z0-9_])_[a-z][a-z0-9_]*\s*\(' {} + |
            sed -E 's/^[^_]*//; s/\s*\($//' | sort -u
    }
    declare -A helpers
    for folder in "${program[@]}"; do
        helpers[$folder]=$(declared "$folder")
    done
    hits=""
    for other in "${program[@]}"; do
        foreign=$(for folder in "${program[@]}"; do
            [ "$folder" = "$other" ] || echo "${helpers[$folder]}"
        done | grep . | sort -u | comm -23 - <(echo "${helpers[$other]}"))
        [ -n "$foreign" ] || continue
        mapfile -t files < <(sources "$other")
        found=$(code_hits "(^|[^A-Za-z0-9_])($(alternation <<<"$foreign"))\\s*\\(" "${files[@]}")
        [ -z "$found" ] || hits+="$found"
    done
    report "A \"_\" helper of another folder is called; give it a plain name in its header:" \
        "${hits%$'\n'}"
    echo "no \"_\" helper is called from another folder"
    ;;
setting_keys)
    # Every key's name is written once, in common/setting_keys.h, and code names it through
    # `key::k...`. A getenv of the process environment is not a setting. sim/ plays the
    # services and reads no setting (its "CN" is a certificate's field).
    keys=$(perl -0777 -ne 'while (/Key\s+k\w+\s*\{\s*"([^"]+)"/g) { print "$1\n" }' \
        common/setting_keys.h)
    [ -n "$keys" ] || report "no key found in common/setting_keys.h" "(the pattern is stale)"
    mapfile -t files < <(sources common certificador facturador sheet pdf actions cli app |
        grep -vx 'common/setting_keys.h')
    hits=$(code_hits "\"($(alternation <<<"$keys"))\"" "${files[@]}" | grep -vE 'getenv\("' ||
        true)
    report "A settings key is spelled outside common/setting_keys.h; use its key::k... constant:" \
        "$hits"
    echo "every settings key is spelled only in common/setting_keys.h"
    ;;
working_folder)
    # The names common/working_folder.h gives (and the failed result's ending in lower case,
    # as the PDF run compares it), as a whole literal or as the start of a path or name
    # written in one ("/respuestas", "error.txt.tmp-", "temp_from_excel-", "-Error.json"...).
    # The testing root's "pruebas" is also the testing environment's word (in texts, in the
    # journal's column), so only a path that starts with it counts ("pruebas/...").
    header=common/working_folder.h
    names=$(values "$header" 'const char\* k[A-Za-z]+')
    root=$(values "$header" 'const char\* kTestingRoot')
    [ -n "$names" ] && [ -n "$root" ] || report "no name found in $header" "(the pattern is stale)"
    ending=$(values "$header" 'const char\* kFailedResultEnding' | tr 'A-Z' 'a-z')
    words=$( (grep -vx -- "$root" <<<"$names"; echo "$ending") | alternation)
    mapfile -t files < <(sources | grep -vx "$header")
    hits=$(code_hits "\"[-/]?(($words)([-./][^\" ]*)?|$root/[^\" ]*)\"" "${files[@]}")
    report "A working-folder name is spelled outside $header; use its constant:" "$hits"
    echo "every working-folder name is spelled only in $header"
    ;;
column_names)
    # A column name of the catalogue as a whole literal, where the program reads or checks a
    # sheet (sheet/, facturador/), or handed to a column lookup (`last_column("Neto")`,
    # `cell(...)`, `invoice_column_index(...)`) anywhere in the program. Not a column: a
    # member of the service's JSON documents, some of which share a column's name ("Importe",
    # "Concepto"...), set, found or erased by name; the headings of tables that list other
    # things (journal entries, problems) in the actions and the front ends.
    header=common/sheet_columns.h
    names=$(values "$header" 'std::string_view k[A-Za-z]+')
    [ -n "$names" ] || report "no column found in $header" "(the pattern is stale)"
    words=$(alternation <<<"$names")
    mapfile -t readers < <(sources sheet facturador)
    mapfile -t others < <(sources | grep -vE '^(sheet|facturador)/' | grep -vx "$header")
    hits=$(code_hits "\"($words)\"" "${readers[@]}" |
        grep -vE "\.(set|find|erase)\(\"($words)\"" || true)
    hits+=$(code_hits "[A-Za-z_]*(column[A-Za-z_]*|cell)\(\s*\"($words)\"" "${others[@]}")
    report "A sheet column name is spelled outside $header; use its common::columns constant:" \
        "$hits"
    echo "every sheet column name is spelled only in $header"
    ;;
*)
    echo "unknown rule: $rule" >&2
    exit 2
    ;;
esac
