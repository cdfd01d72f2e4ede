#!/usr/bin/env bash
# The release upgrade as a user does it, run as root in a fresh Debian 12
# root: the Debian 12 build installed, a user's file made, the system
# upgraded to Debian 13 (trixie), then the Debian 13 build installed from
# its files with apt, while the Debian 12 build is in an apt source of its
# own. Each step is checked: the Debian 13 build is an upgrade and no
# downgrade, the program runs (offscreen) and says its version, the user's
# file is kept, apt-get -s upgrade offers nothing of ours, and a purge
# leaves nothing of the packages.
#
# Usage: release_upgrade.sh DEBIAN12_DIR DEBIAN13_DIR (each with the
# release's vireluce, vireluce-dmx and vireluce-relay .deb files; a build
# without OLA has no vireluce-dmx)
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
failures=0
step() { echo "release upgrade: $*"; }
check() {
    if eval "$1"; then
        echo "release upgrade: ok   $2"
    else
        echo "release upgrade: FAIL $2"
        failures=$((failures + 1))
    fi
}
export DEBIAN_FRONTEND=noninteractive
apt_get() {
    apt-get -q -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@"
}
# The packages' versions as dpkg has them, "name version" a line.
installed() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' "${packages[@]}" 2>/dev/null |
        awk '$1 == "ii" { print $2, $3 }'
}
debs_of() {
    find "$1" -maxdepth 1 -name 'vireluce*.deb' ! -name '*-dbgsym_*' | sort
}
version_of() {
    dpkg-deb -f "$(find "$1" -maxdepth 1 -name 'vireluce_*.deb' | head -n 1)" Version
}
names_of() {
    local deb
    for deb in "$@"; do dpkg-deb -f "$deb" Package; done
}
old_version=$(version_of "$old")
new_version=$(version_of "$new")
mapfile -t old_debs < <(debs_of "$old")
mapfile -t new_debs < <(debs_of "$new")
mapfile -t packages < <(names_of "${old_debs[@]}" "${new_debs[@]}" | sort -u)
# The packages of DEB... at VERSION, as installed() says them.
wanted() {
    local version=$1 package
    shift
    for package in $(names_of "$@"); do echo "$package $version"; done | sort
}

step "Debian $(cat /etc/debian_version): installing the Debian 12 build $old_version"
apt_get update >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
apt_get install --no-install-recommends "${old_debs[@]}" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
check '[ "$(installed | sort)" = "$(wanted "$old_version" "${old_debs[@]}")" ]' "the Debian 12 build is installed: $(installed | paste -sd ' ')"
mkdir -p /root/.config/vireluce
echo 'port = 0x378' >/root/.config/vireluce/parport.conf

step "upgrading the system to trixie"
sed -i -E 's/\bbookworm(-updates|-security)?\b/trixie\1/g' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true
apt_get update >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
apt_get full-upgrade --no-install-recommends >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
step "Debian $(cat /etc/debian_version), with $(installed | paste -sd ' ' | sed 's/^$/none of ours/')"

# The Debian 12 build in an apt source of its own, as a user who kept it
# in a local repository would have it.
mkdir -p /srv/debian12
cp "${old_debs[@]}" /srv/debian12/
(cd /srv/debian12 && apt-ftparchive packages . >Packages)
echo 'deb [trusted=yes] file:/srv/debian12 ./' >/etc/apt/sources.list.d/vireluce-debian12.list
apt_get update >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }

step "installing the Debian 13 build $new_version from its files"
status=0
apt_get install --no-install-recommends "${new_debs[@]}" >/tmp/install.log 2>&1 || status=$?
check '((status == 0))' "apt installs the Debian 13 build from its files (status $status)"
((status == 0)) || cat /tmp/install.log
check '! grep -qi downgrad /tmp/install.log' "apt downgrades nothing: $(grep -i downgrad /tmp/install.log | head -n 2 | paste -sd ' ')"
check '[ "$(installed | sort)" = "$(wanted "$new_version" "${new_debs[@]}")" ]' "the Debian 13 build is installed: $(installed | paste -sd ' ')"
offered=$(apt-get -s upgrade 2>&1 | grep -E '^(Inst|Remv|Conf) vireluce' || true)
check '[ -z "$offered" ]' "apt-get -s upgrade offers nothing of ours: ${offered:-nothing}"
check '[ "$(cat /root/.config/vireluce/parport.conf)" = "port = 0x378" ]' "the user's file is kept"

answer=$(vireluce-simulated --version)
check '[ "$answer" = "vireluce-simulated $new_version" ]' "vireluce-simulated --version: $answer"
export XDG_RUNTIME_DIR=/tmp/runtime
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
rm -f /tmp/writes
VB32IO_RECORD=/tmp/writes timeout 20 vireluce-simulated -platform offscreen >/tmp/run.log 2>&1 &
program=$!
for _ in $(seq 100); do
    [ -s /tmp/writes ] && break
    sleep 0.2
done
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
check '[ "$(head -n 1 /tmp/writes 2>/dev/null | cut -d " " -f 1,2,4)" = "888 0 ok" ]' \
    "the program runs on the simulated port, whose first write was: $(head -n 1 /tmp/writes 2>/dev/null || cat /tmp/run.log)"

step "purging the packages"
mapfile -t files < <(dpkg -L "${packages[@]}" | sort -u)
apt_get purge "${packages[@]}" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
known=$(dpkg-query -W -f='${Package}\n' 'vireluce*' 2>/dev/null || true)
check '[ -z "$known" ]' "dpkg knows none of the packages any more: ${known:-none}"
left=()
for file in "${files[@]}"; do
    # The folders that other packages share (/usr/bin, say) stay.
    if [ -e "$file" ] && ! [ -d "$file" ]; then left+=("$file"); fi
done
for folder in /usr/lib/vireluce /usr/share/doc/vireluce /usr/share/doc/vireluce-dmx /usr/share/doc/vireluce-relay; do
    [ -e "$folder" ] && left+=("$folder")
done
check '((${#left[@]} == 0))' "the purge leaves none of their ${#files[@]} files and folders: ${left[*]:-none}"

if ((failures)); then
    echo "release upgrade: FAILED: $failures check(s)"
    exit 1
fi
echo "release upgrade: passed"
