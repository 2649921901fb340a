#!/usr/bin/env bash
# Makes the Debian package from an existing build folder (CPack, stripped binaries) and checks
# it: lintian without errors, desktop-file-validate and appstreamcli validate on the files the
# package installs, bash syntax of the completion, and an install into a throw-away root with
# dpkg -x whose quenfa-cli --version runs.
#   usage: scripts/check_package.sh BUILD_FOLDER
set -euo pipefail
build="$(cd "${1:?usage: check_package.sh BUILD_FOLDER}" && pwd)"

rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/package/quenfa_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "check_package: expected one quenfa_*.deb in $build/package" >&2
    exit 1
fi
deb="${debs[0]}"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

version="$(dpkg-deb -f "$deb" Version)"
out="$("$root/usr/bin/quenfa-cli" --version)"
if [ "$out" != "quenfa-cli $version" ]; then
    echo "check_package: quenfa-cli --version printed '$out', expected 'quenfa-cli $version'" >&2
    exit 1
fi

# The menu's launcher: creates ~/Quenfa with the template and starts the program there; a
# template the user changed is kept.
home="$root/home"
mkdir "$home"
out="$(HOME="$home" "$root/usr/libexec/quenfa/quenfa-desktop" --version)"
if [ "$out" != "quenfa $version" ]; then
    echo "check_package: quenfa-desktop --version printed '$out'" >&2
    exit 1
fi
cmp "$home/Quenfa/.env.example" "$root/usr/share/quenfa/.env.example"
echo "MAIL_FACTURADOR=propio" >"$home/Quenfa/.env.example"
HOME="$home" "$root/usr/libexec/quenfa/quenfa-desktop" --version >/dev/null
if [ "$(cat "$home/Quenfa/.env.example")" != "MAIL_FACTURADOR=propio" ]; then
    echo "check_package: quenfa-desktop replaced the user's template" >&2
    exit 1
fi

desktop-file-validate "$root/usr/share/applications/quenfa.desktop"
appstreamcli validate --no-net --explain "$root"/usr/share/metainfo/*.metainfo.xml
launcher="$(sed -n 's/^Exec=//p' "$root/usr/share/applications/quenfa.desktop")"
test -x "$root$launcher"
for size in 48x48 128x128 256x256 scalable; do
    ls "$root/usr/share/icons/hicolor/$size/apps/"quenfa.* >/dev/null
done
for program in "$root"/usr/bin/*; do
    test -f "$root/usr/share/man/man1/$(basename "$program").1.gz"
done

# Completion: the subcommands come from the installed program's own help, files by extension.
completion="$root/usr/share/bash-completion/completions/quenfa-cli"
complete_words() {
    PATH="$root/usr/bin:$PATH" bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _quenfa_cli
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$@"
}
(
    cd "$root/home"
    touch libro.xlsx ventas.csv notas.txt
    expected_commands="$(printf '%s\n' convertir facturar token)"
    test "$(complete_words quenfa-cli '')" = "$expected_commands"
    test "$(complete_words quenfa-cli facturar --no)" = "--no-testing"
    test "$(complete_words quenfa-cli facturar '')" = "$(printf '%s\n' Quenfa libro.xlsx ventas.csv)"
    test "$(complete_words quenfa-cli convertir '')" = "$(printf '%s\n' Quenfa libro.xlsx)"
    test "$(complete_words quenfa-cli facturar --mail '')" = ""
) || { echo "check_package: bash completion of quenfa-cli is wrong" >&2; exit 1; }

# Errors fail; warnings are printed for the record.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "check_package: $deb"
