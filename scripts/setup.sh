#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine (as root).
# Packages already present are not fetched again.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev clang-format-14
  libgtest-dev googletest
  iproute2 procps util-linux curl
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core python3
  xvfb trayer xdotool x11-utils imagemagick desktop-file-utils libxcb1-dev twm
  dbus-daemon libglib2.0-bin haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  pkg-config libsystemd-dev
  dpkg-dev file lintian systemd
  prometheus nginx-light haproxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
