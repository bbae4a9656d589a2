#!/usr/bin/env bash
# Renders the desktop icon qbxdiag.svg (our own drawing of the modem, as
# program_icon.png) at the sizes desktops look for, into icons/<N>/qbxdiag.png;
# the build installs them into the hicolor theme. The PNGs are committed, so
# the build needs no renderer; run this again (it needs rsvg-convert, Debian
# package librsvg2-bin) only after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "icons/$size"
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio qbxdiag.svg \
    --output "icons/$size/qbxdiag.png"
done
