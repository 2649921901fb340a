#!/usr/bin/env bash
# Fails when a Qt header is included outside app/ (tests/app and bench/ drive the window too).
set -eu
cd "$1"
hits=$(grep -rnE '^\s*#\s*include\s*[<"]Q[A-Za-z]*(/|>|")' --include='*.h' --include='*.cpp' \
    --exclude-dir=app --exclude-dir=build --exclude-dir='build-*' --exclude-dir=.git \
    --exclude-dir=bench . 2>/dev/null || true)
if [ -n "$hits" ]; then
    echo "Qt included outside app/:"
    echo "$hits"
    exit 1
fi
echo "no Qt outside app/"
