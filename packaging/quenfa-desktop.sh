#!/bin/sh
# Starts Quenfa from the desktop menu. The program keeps its settings, credentials and
# results in the folder it starts in, so the menu entry gives it one of its own: ~/Quenfa,
# created on first start with the settings template the package ships. A template the user
# already has is never replaced. Paths are relative to this script (<prefix>/libexec/quenfa),
# so an unpacked package works where it lies.
set -eu
prefix="$(cd -- "$(dirname -- "$0")/../.." && pwd)"
folder="${HOME:?}/Quenfa"
mkdir -p -- "$folder"
if [ ! -e "$folder/.env.example" ]; then
    cp -- "$prefix/share/quenfa/.env.example" "$folder/.env.example"
fi
cd -- "$folder"
exec "$prefix/bin/quenfa" "$@"
