#!/usr/bin/env bash
# Builds the two Debian packages from a configured build directory (default:
# build, the default preset) and checks them: their file lists and control
# data, that an unpacked copy of kestrod runs, that the service unit
# verifies, and that lintian finds no error. Prints the unit's exposure
# score. Usage: scripts/package_check.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "package check: $*" >&2; exit 1; }

cmake --build "$build" -j 2 --target kestrod kestro-pro kestro_package_files
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null
kestrod_deb=$(ls "$scratch"/out/kestrod_*.deb)
tray_deb=$(ls "$scratch"/out/kestro-pro_*.deb)

files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
expect_files() {  # deb, expected paths...
  local deb=$1
  shift
  local want
  want=$(printf '%s\n' "$@" | sort)
  [[ $(files "$deb") == "$want" ]] ||
    fail "$(basename "$deb") holds"$'\n'"$(files "$deb")"$'\n'"expected"$'\n'"$want"
}
expect_files "$kestrod_deb" ./usr/bin/kestrod ./usr/share/man/man8/kestrod.8.gz \
  ./lib/systemd/system/kestrod.service ./etc/kestro/Kestro.cfg \
  ./usr/share/doc/kestrod/copyright ./usr/share/doc/kestrod/changelog.gz
expect_files "$tray_deb" ./usr/bin/kestro-pro ./usr/share/man/man1/kestro-pro.1.gz \
  ./usr/share/applications/kestro-pro.desktop \
  ./usr/share/icons/hicolor/scalable/apps/kestro-pro.svg \
  ./usr/share/icons/hicolor/32x32/apps/kestro-pro.png \
  ./usr/share/doc/kestro-pro/copyright ./usr/share/doc/kestro-pro/changelog.gz

[[ $(dpkg-deb -I "$kestrod_deb" conffiles) == /etc/kestro/Kestro.cfg ]] ||
  fail "the settings file is not a conffile"
depends=$(dpkg-deb -f "$kestrod_deb" Depends)
[[ -n $depends && $depends != *libqt* ]] || fail "kestrod depends on: $depends"
[[ $(dpkg-deb -f "$tray_deb" Depends) == *libqt6widgets6* ]] ||
  fail "kestro-pro's dependencies were not computed"
[[ $(dpkg-deb -f "$tray_deb" Depends) != *kestrod* ]] || fail "kestro-pro depends on kestrod"

root=$scratch/root
dpkg-deb -x "$kestrod_deb" "$root"
cmp -s <(printf '0|No|0|\r\n') "$root/etc/kestro/Kestro.cfg" ||
  fail "/etc/kestro/Kestro.cfg does not hold the empty table"
[[ $("$root/usr/bin/kestrod" --version) == "kestrod 1.2" ]] || fail "kestrod --version"
"$root/usr/bin/kestrod" --check --config "$root/etc/kestro/Kestro.cfg" || fail "kestrod --check"

# verify resolves the unit's dependencies (sysinit.target and the like) in
# the root too, so the system's own units go in beside it. A warning (an
# unknown key) leaves its exit code at 0, so any output counts as a fault.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
verify=$(systemd-analyze verify --root="$root" --man=no /lib/systemd/system/kestrod.service 2>&1) &&
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
systemd-analyze security --offline=yes --root="$root" --no-pager \
  /lib/systemd/system/kestrod.service | tail -n 1

lintian --fail-on error --tag-display-limit 0 "$kestrod_deb" "$tray_deb" || fail "lintian"
echo "package check: both packages pass"
