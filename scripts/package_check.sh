#!/usr/bin/env bash
# Builds the two Debian packages from a configured build directory (default:
# build, the default preset) and checks them: their file lists and control
# data, that an unpacked copy of kestrod runs with the packaged options, that
# the service unit verifies and its limits fit those options, that its
# exposure score stays at or below 1.7 (printed), and that lintian finds no
# error or warning. Then, as root, it installs kestrod on this machine with
# dpkg, upgrades it to a higher version, removes and purges it, checking the
# service's enablement and the conffiles at each step the way debhelper's
# scripts leave them. The machine is left as it was found: a kestrod
# installed before is packed up from dpkg's records and put back with its
# /etc files and enablement; one removed but not purged gets its conffiles
# and enablement back, recorded under this build's version.
# Usage: scripts/package_check.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
scratch=$(mktemp -d)
touched=false # whether the check has run dpkg on kestrod
prior=        # kestrod's dpkg state before the check
finish() {
  local code=$?
  set +e
  if $touched && ! restore; then
    echo "package check: kestrod could not be put back as it was; see $scratch" >&2
    exit 1
  fi
  rm -rf "$scratch"
  exit "$code"
}
trap finish EXIT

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
  ./etc/default/kestrod ./etc/kestro/access \
  ./usr/share/doc/kestrod/copyright ./usr/share/doc/kestrod/changelog.gz
expect_files "$tray_deb" ./usr/bin/kestro-pro ./usr/share/man/man1/kestro-pro.1.gz \
  ./usr/share/applications/kestro-pro.desktop \
  ./usr/share/icons/hicolor/scalable/apps/kestro-pro.svg \
  ./usr/share/icons/hicolor/32x32/apps/kestro-pro.png \
  ./usr/share/doc/kestro-pro/copyright ./usr/share/doc/kestro-pro/changelog.gz

conffiles=(/etc/default/kestrod /etc/kestro/Kestro.cfg /etc/kestro/access)
[[ $(dpkg-deb -I "$kestrod_deb" conffiles) == "$(printf '%s\n' "${conffiles[@]}")" ]] ||
  fail "kestrod's conffiles are"$'\n'"$(dpkg-deb -I "$kestrod_deb" conffiles)"
scripts=$(dpkg-deb --ctrl-tarfile "$kestrod_deb" | tar -tvf - | awk '{print $1, $6}' | sort)
[[ $(grep -E ' \./(postinst|postrm|prerm)$' <<<"$scripts") == \
  $'-rwxr-xr-x ./postinst\n-rwxr-xr-x ./postrm\n-rwxr-xr-x ./prerm' ]] ||
  fail "kestrod's maintainer scripts are not all there, executable:"$'\n'"$scripts"
depends=$(dpkg-deb -f "$kestrod_deb" Depends)
[[ -n $depends && $depends != *libqt* ]] || fail "kestrod depends on: $depends"
[[ $(dpkg-deb -f "$tray_deb" Depends) == *libqt6widgets6* ]] ||
  fail "kestro-pro's dependencies were not computed"
[[ $(dpkg-deb -f "$tray_deb" Depends) != *kestrod* ]] || fail "kestro-pro depends on kestrod"
[[ $(dpkg-deb -f "$tray_deb" Suggests) == gnome-shell-extension-appindicator ]] ||
  fail "kestro-pro does not suggest GNOME's notification-area extension"

root=$scratch/root
dpkg-deb -x "$kestrod_deb" "$root"
cmp -s <(printf '0|No|0|\r\n') "$root/etc/kestro/Kestro.cfg" ||
  fail "/etc/kestro/Kestro.cfg does not hold the empty table"
[[ $("$root/usr/bin/kestrod" --version) == "kestrod 1.2" ]] || fail "kestrod --version"
"$root/usr/bin/kestrod" --check --config "$root/etc/kestro/Kestro.cfg" || fail "kestrod --check"

# The options the unit passes, as systemd reads them from /etc/default/kestrod.
# The access file holds comments only, so a fresh install admits everyone,
# and the metrics endpoint stays off.
options=$(. "$root/etc/default/kestrod" && printf '%s' "${KESTROD_OPTS-}")
[[ " $options " == *" --max-connections 16000 "* && " $options " == *" --access /etc/kestro/access "* &&
  " $options " != *" --metrics"* ]] || fail "/etc/default/kestrod sets KESTROD_OPTS=$options"
grep -qvE '^[[:space:]]*(#|$)' "$root/etc/kestro/access" && fail "/etc/kestro/access holds a rule"
read -ra words <<<"${options//\/etc\/kestro\//$root/etc/kestro/}"
"$root/usr/bin/kestrod" --check "${words[@]}" --config "$root/etc/kestro/Kestro.cfg" ||
  fail "kestrod --check with the packaged options"

# The unit's limits fit the connection limit: 6 descriptors and a thread per
# connection, plus what the unit's comment adds up for listeners, followers,
# relay loops and the rest.
unit=$root/lib/systemd/system/kestrod.service
connections=$(sed -n 's/.*--max-connections \([0-9]*\).*/\1/p' <<<"$options")
nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
tasks=$(sed -n 's/^TasksMax=//p' "$unit")
[[ $nofile =~ ^[0-9]+$ ]] && ((nofile >= 6 * connections + 2600)) ||
  fail "LimitNOFILE=$nofile does not fit $connections connections"
[[ $tasks =~ ^[0-9]+$ ]] && ((tasks >= connections + 4900)) ||
  fail "TasksMax=$tasks does not fit $connections connections"

# verify resolves the unit's dependencies (sysinit.target and the like) in
# the root too, so the system's own units go in beside it. A warning (an
# unknown key) leaves its exit code at 0, so any output counts as a fault.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
verify=$(systemd-analyze verify --root="$root" --man=no /lib/systemd/system/kestrod.service 2>&1) &&
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
security=$(systemd-analyze security --offline=yes --root="$root" --no-pager \
  /lib/systemd/system/kestrod.service | tail -n 1)
echo "$security"
score=$(sed -n 's/.*kestrod\.service: \([0-9.]*\).*/\1/p' <<<"$security")
[[ -n $score ]] || fail "no exposure score in: $security"
awk -v score="$score" 'BEGIN { exit !(score <= 1.7) }' ||
  fail "the unit's exposure rose to $score, above 1.7"

lintian --fail-on error,warning --tag-display-limit 0 "$kestrod_deb" "$tray_deb" || fail "lintian"
echo "package check: lintian finds no error or warning"

# The round trip through dpkg, on this machine.
[[ $(id -u) == 0 ]] || fail "installing kestrod needs root"
state() { dpkg-query -W -f='${db:Status-Status}' kestrod 2>/dev/null || echo not-installed; }
installed_version() { dpkg-query -W -f='${Version}' kestrod; }
quiet_dpkg() {  # dpkg, its output shown only when it fails
  dpkg "$@" >"$scratch/dpkg.log" 2>&1 </dev/null ||
    fail "dpkg $*:"$'\n'"$(cat "$scratch/dpkg.log")"
}
service=/lib/systemd/system/kestrod.service
wants=/etc/systemd/system/multi-user.target.wants/kestrod.service
mask=/etc/systemd/system/kestrod.service
enabled=/var/lib/systemd/deb-systemd-helper-enabled
masked=/var/lib/systemd/deb-systemd-helper-masked/kestrod.service
records() {  # the enablement's links and deb-systemd-helper's records of them, as they are now
  local path
  for path in "$mask" /etc/systemd/system/*/kestrod.service "$enabled/kestrod.service.dsh-also" \
    "$enabled"/*/kestrod.service "$masked"; do
    if [[ -e $path || -L $path ]]; then echo "$path"; fi
  done
}

# What a kestrod here before the check leaves to put back: its files in /etc
# and the records of its enablement, and, while installed, a package made
# again from dpkg's records (with the conffiles as they are now).
save_prior() {
  local path
  for path in /etc/kestro /etc/default/kestrod; do
    if [[ -e $path ]]; then echo "$path"; fi
  done | cat - <(records) | tar -cpPf "$scratch/prior-etc.tar" -T -
  [[ $prior == installed ]] || return 0
  local tree=$scratch/prior script
  mkdir -p "$tree/DEBIAN"
  while IFS= read -r path; do
    [[ $path == /* ]] || continue
    if [[ -d $path ]]; then
      mkdir -p "$tree$path"
    elif [[ -e $path || -L $path ]]; then
      mkdir -p "$(dirname "$tree$path")"
      cp -a "$path" "$tree$path"
    fi
  done < <(dpkg-query -L kestrod)
  dpkg-query -s kestrod |
    awk '/^[^ ]/ { keep = $1 !~ /^(Status|Conffiles|Config-Version):$/ } keep' >"$tree/DEBIAN/control"
  for script in preinst postinst prerm postrm; do
    if [[ -e /var/lib/dpkg/info/kestrod.$script ]]; then
      cp "/var/lib/dpkg/info/kestrod.$script" "$tree/DEBIAN/$script"
    fi
  done
  # A conffile goes in as first shipped where this build ships the same, so
  # that dpkg still tells an edit from it; else as it is now.
  local sum
  dpkg-query -W -f='${Conffiles}\n' kestrod | while read -r path sum _; do
    [[ -e $tree$path ]] || continue
    if [[ -f $root$path && $(md5sum <"$root$path") == "$sum  -" ]]; then
      cp "$root$path" "$tree$path"
    fi
    echo "$path"
  done >"$tree/DEBIAN/conffiles"
  dpkg-deb --root-owner-group -b "$tree" "$scratch/prior.deb" >/dev/null
}
restore() {
  {
    if [[ $(state) != not-installed ]]; then
      dpkg --purge kestrod || dpkg --purge --force-remove-reinstreq kestrod || return 1
    fi
    case $prior in
    installed) dpkg -i "$scratch/prior.deb" || return 1 ;;
    config-files) dpkg -i "$kestrod_deb" && dpkg -r kestrod || return 1 ;;
    esac
    if [[ $prior != not-installed ]]; then
      records | xargs -r rm -f
      tar -xpPf "$scratch/prior-etc.tar"
    fi
  } >>"$scratch/restore.log" 2>&1 </dev/null
}

prior=$(state)
case $prior in
not-installed) ;;
installed | config-files)
  echo "package check: kestrod was $prior here ($(installed_version)); it is put back afterwards"
  save_prior
  touched=true
  quiet_dpkg --purge kestrod
  ;;
*) fail "kestrod is $prior here: settle it with dpkg first" ;;
esac
touched=true

expect_state() {  # state, version
  [[ $(state) == "$1" ]] || fail "kestrod is $(state), not $1"
  [[ -z ${2-} || $(installed_version) == "$2" ]] ||
    fail "kestrod $(installed_version) is installed, not $2"
}
expect_enabled() {
  [[ -L $wants && $(readlink "$wants") == "$service" ]] || fail "$wants does not lead to $service"
}
expect_conffiles() {  # as packaged
  local path
  for path in "${conffiles[@]}"; do
    cmp -s "$root$path" "$path" || fail "$path is not the packaged one"
  done
}
expect_gone() {
  local path
  for path in "$@"; do
    [[ ! -e $path && ! -L $path ]] || fail "$path is still there"
  done
}

version=$(dpkg-deb -f "$kestrod_deb" Version)
quiet_dpkg -i "$kestrod_deb"
expect_state installed "$version"
expect_enabled
expect_conffiles
expect_gone "$mask"
echo "package check: install $version: enabled, conffiles in place"

next=$version+1
dpkg --compare-versions "$next" gt "$version" || fail "$next does not follow $version"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/next" \
  -D CPACK_DEBIAN_PACKAGE_VERSION="$next" -D CPACK_COMPONENTS_ALL=kestrod >/dev/null
next_deb=$(ls "$scratch"/next/kestrod_*.deb)
quiet_dpkg -i "$next_deb"
expect_state installed "$next"
expect_enabled
expect_conffiles
echo "package check: upgrade to $next: still enabled"

# Removed, not purged: the unit is masked, its enablement and the conffiles
# stay for a reinstall.
quiet_dpkg -r kestrod
expect_state config-files
expect_gone "$service" /usr/bin/kestrod
[[ -L $wants ]] || fail "the removal took $wants"
[[ $(readlink "$mask") == /dev/null ]] || fail "the removal did not mask kestrod.service"
expect_conffiles
echo "package check: remove: unit gone, masked, still enabled, conffiles kept"

quiet_dpkg -i "$next_deb"
expect_state installed "$next"
expect_gone "$mask"
expect_enabled
# The administrator's disable outlives an upgrade.
systemctl disable --quiet kestrod.service
expect_gone "$wants"
quiet_dpkg -i "$next_deb"
expect_gone "$wants"
echo "package check: reinstall: unmasked, enabled; a disable outlives an upgrade"

quiet_dpkg -P kestrod
expect_state not-installed
expect_gone "${conffiles[@]}" "$service" "$wants"
[[ -z $(records) ]] || fail "the purge left"$'\n'"$(records)"
echo "package check: purge: conffiles, enablement and mask gone"
echo "package check: both packages pass"
