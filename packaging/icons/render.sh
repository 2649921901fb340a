#!/usr/bin/env bash
# Renders the PNG sizes of the icon from quenfa.svg (run by hand after changing the SVG; needs
# rsvg-convert from librsvg2-bin). The PNGs are kept in the repository so a build needs no
# SVG renderer.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for size in 48 128 256; do
    rsvg-convert -w "$size" -h "$size" quenfa.svg -o "quenfa-$size.png"
done
