#!/usr/bin/env bash
# Makes the Debian package from an existing build folder (CPack, stripped binaries) and checks
# it: lintian without errors, desktop-file-validate and appstreamcli validate on the files the
# package installs, bash syntax of the completion, and an install into a throw-away root with
# dpkg -x whose quenfa-cli --version runs and whose installed sample folder
# (/usr/share/quenfa/examples) runs against the installed quenfa-sim.
#   usage: scripts/check_package.sh BUILD_FOLDER
set -euo pipefail
build="$(cd "${1:?usage: check_package.sh BUILD_FOLDER}" && pwd)"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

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

sim_out="$("$root/usr/bin/quenfa-sim" --version)"
if [ "$sim_out" != "quenfa-sim $version" ]; then
    echo "check_package: quenfa-sim --version printed '$sim_out', expected 'quenfa-sim $version'" >&2
    exit 1
fi

# The sample folder is installed as it stands in the tree, and the installed programs run it:
# a made-up certificate, the installed simulator on a free port, credentials, every invoice
# of the sample workbook and its PDF.
examples="$root/usr/share/quenfa/examples"
for name in .env.example README.md facturas_ejemplo.csv facturas_ejemplo.xlsx logo_ejemplo.png; do
    cmp "$src/examples/$name" "$examples/$name"
done
demo="$root/demo"
mkdir "$demo"
cp "$examples"/.env.example "$examples"/facturas_ejemplo.xlsx "$examples"/logo_ejemplo.png "$demo/"
(
    cd "$demo" || exit 1
    "$root/usr/bin/quenfa-sim" --generar-certificado certificado_ejemplo.pem llave_ejemplo.key \
        >/dev/null || exit 1
    timeout 120 "$root/usr/bin/quenfa-sim" --port 0 --estado estado.json >sim.log 2>&1 &
    sim_pid=$!
    trap 'kill -TERM "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true' EXIT
    url=""
    for _ in $(seq 1 100); do
        first="$(head -n 1 sim.log)"
        if [[ "$first" == "Escuchando en "* ]]; then
            url="${first#Escuchando en }"
            break
        fi
        sleep 0.1
    done
    test -n "$url" || { cat sim.log >&2; exit 1; }
    # Only the template: the first command makes .env from it, as the window does.
    sed -i "s#http://127\.0\.0\.1:8787#$url#g" .env.example || exit 1
    # Neither the settings nor the proxies of the machine running the check reach the program.
    cli=(env -i PATH="$PATH" HOME="$demo" "$root/usr/bin/quenfa-cli")
    "${cli[@]}" token >>cli.log 2>&1 || exit 1
    "${cli[@]}" facturar --yes facturas_ejemplo.xlsx >>cli.log 2>&1 || exit 1
    "${cli[@]}" pdfs >>cli.log 2>&1 || exit 1
    pdfs=(salida-PDF/*/PDF/*.pdf)
    test "${#pdfs[@]}" -eq 12
) || {
    echo "check_package: the installed sample folder does not run against quenfa-sim" >&2
    cat "$demo/cli.log" "$demo/sim.log" >&2 || true
    exit 1
}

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
# The user guide, as it stands in the tree (the manual page and the README point at it).
cmp "$src/docs/guia.md" "$root/usr/share/doc/quenfa/guia.md"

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
    cd "$root/home" || exit 1
    touch libro.xlsx ventas.csv notas.txt
    # set -e does not hold inside a subshell followed by ||: every check exits by itself.
    expected_commands="$(printf '%s\n' convertir emitidas facturar pdfs resumen token validar)"
    test "$(complete_words quenfa-cli '')" = "$expected_commands" || exit 1
    test "$(complete_words quenfa-cli facturar --no)" = "--no-testing" || exit 1
    test "$(complete_words quenfa-cli facturar '')" = "$(printf '%s\n' Quenfa libro.xlsx ventas.csv)" || exit 1
    test "$(complete_words quenfa-cli convertir '')" = "$(printf '%s\n' Quenfa libro.xlsx)" || exit 1
    test "$(complete_words quenfa-cli facturar --mail '')" = "" || exit 1
    test "$(complete_words quenfa-cli emitidas --ambiente p)" = "$(printf '%s\n' produccion pruebas)" || exit 1
    test "$(complete_words quenfa-cli emitidas --amb)" = "--ambiente" || exit 1
) || { echo "check_package: bash completion of quenfa-cli is wrong" >&2; exit 1; }

# Errors fail; warnings are printed for the record.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "check_package: $deb"
