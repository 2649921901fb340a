#!/usr/bin/env bash
# Installs what is needed, builds, and starts Quenfa in the current folder.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$src/scripts/setup.sh"
"$src/scripts/build.sh"
exec "$src/build/app/quenfa"
