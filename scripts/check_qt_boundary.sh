#!/usr/bin/env bash
# Fails when a Qt header is included outside app/.
set -eu
cd "$1"
hits=$(grep -rnE '^\s*#\s*include\s*[<"]Q[A-Za-z]*(/|>|")' --include='*.h' --include='*.cpp' \
    common certificador facturador sheet pdf actions cli 2>/dev/null || true)
if [ -n "$hits" ]; then
    echo "Qt included outside app/:"
    echo "$hits"
    exit 1
fi
echo "no Qt outside app/"
