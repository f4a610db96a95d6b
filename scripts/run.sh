#!/usr/bin/env bash
# Sets everything up, builds, and runs the program: the tray program on a
# desktop, or the headless kestrod in the foreground where there is none.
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
  # No desktop: the headless kestrod, in the foreground, on the settings
  # file beside it. An empty table (range off, no rows) is made if none is
  # there; the file uses CR LF line ends.
  config=$PWD/build/app/Kestro.cfg
  [[ -e $config ]] || printf '0|No|0|\r\n' > "$config"
  echo "No display: running the headless kestrod instead of the tray program."
  echo "Its settings file is $config"
  echo "Add one line per mapping (local port|local host|remote port|remote host), for example"
  echo "  8080||80|127.0.0.1"
  echo "then reload it with: kill -HUP $$"
  echo "Ctrl+C ends it."
  exec build/app/kestrod --config "$config"
fi
