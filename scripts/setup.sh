#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Safe to run again.
set -euo pipefail

PACKAGES=(
    cmake ninja-build g++ pkg-config ca-certificates openssl
    qt6-base-dev libgl-dev qt6-translations-l10n
    libcurl4-openssl-dev libssl-dev
    libzip-dev libexpat1-dev libutf8proc-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcpp-httplib-dev libxlsxwriter-dev
    libsqlite3-dev
    libpq-dev postgresql # the shared journal; the tests start a throwaway server
    dpkg-dev file lintian desktop-file-utils appstream bash-completion
    libcairo2-dev libpango1.0-dev fonts-dejavu-core poppler-utils
    fonts-noto-color-emoji
    clang-format ccache lld # lld: the linker of every build (QUENFA_LLD)
    python3 # scripts/crash_campaign.sh
)
# `setup.sh fuzz` also installs what scripts/fuzz.sh needs: clang-16 (clang-14 cannot compile
# a lambda that captures a structured binding) and its sanitizer and libFuzzer runtimes.
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
if [ "${1:-}" = fuzz ]; then
    PACKAGES+=("${FUZZ_PACKAGES[@]}")
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y "${missing[@]}"
fi
