#!/usr/bin/env bash
# Sets everything up, builds, and runs the program: the tray program on a
# desktop, or tells how to run the headless kestrod where there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
echo
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  echo "Starting Kestro Pro: its icon is in the notification area; Exit is in its menu."
  echo "Its settings file is build/app/tray/Kestro.cfg, beside the program."
  exec build/app/tray/kestro-pro
else
  echo "No display: the tray program needs a desktop. To map ports without one, run:"
  echo "  build/app/kestrod --config /path/to/Kestro.cfg"
  echo "(without --config it reads build/app/Kestro.cfg, beside kestrod)."
fi
