#!/usr/bin/env bash
# Fetches what the GPIO test machine needs from Debian's arm64 archive of
# one release into DIR and unpacks it there; nothing is installed, and no
# root is needed: apt reads the release's arm64 package lists into DIR.
#
#   fetch.sh [--release CODENAME] [DIR]
#
# The release is this machine's own (VERSION_CODENAME in /etc/os-release)
# unless named; DIR is ${XDG_CACHE_HOME:-~/.cache}/vireluce/vm-gpio-arm64-CODENAME
# unless given. The mirror is the first of this machine's apt sources
# (deb.debian.org when none is found).
#
#   linux-image-arm64   the kernel, with the PL061 driver gpio-pl061 built in
#                       (6.1 on Debian 12, 6.12 on Debian 13)
#   busybox-static      the guest's shell and tools
#   libgpiod-dev        libgpiod's headers and link library, to cross-build
#                       against, and the runtime it depends on (libgpiod2,
#                       1.6, on Debian 12; libgpiod3, 2.2, on Debian 13)
#   gpiod               libgpiod's tools, whose commands the messages give
#
# The guest's C and C++ runtime comes from the cross compiler's own
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu), which builds its programs.
set -euo pipefail
release=""
if [ "${1:-}" = --release ]; then
    release=${2:?fetch.sh: --release needs a codename}
    shift 2
fi
if [ -z "$release" ]; then
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$release" ] || { echo "setup: /etc/os-release names no VERSION_CODENAME: give --release" >&2; exit 1; }
fi
dir=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/vireluce/vm-gpio-arm64-$release}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ -e "$dir/unpacked" ] && exit 0

# The first Debian archive of this machine's sources, one-line or deb822.
mirror=$({ cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } \
    | sed -n -e 's|^deb \(\[[^]]*\] \)\{0,1\}\(https\{0,1\}://[^ ]*/debian\)/\{0,1\} .*|\2|p' \
             -e 's|^URIs: *\(https\{0,1\}://[^ ]*/debian\)/\{0,1\}$|\1|p' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

echo "setup: fetching Debian $release's arm64 kernel, busybox and libgpiod from $mirror into $dir"
rm -rf "$dir/apt" "$dir/debs" "$dir/root"
mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/debs" "$dir/root"
echo "deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $release main" \
    >"$dir/apt/sources.list"
apt=(-o Dir::Etc::SourceList="$dir/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
     -o Dir::State::Lists="$dir/apt/lists" -o Dir::Cache="$dir/apt/cache" -o Dir::State::status=/dev/null
     -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o Debug::NoLocking=1)
# As root, apt's download user may not reach a cache under /root.
[ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
if ! apt-get "${apt[@]}" update -qq; then
    echo "setup: apt could not read Debian $release's arm64 package lists from $mirror" >&2
    exit 1
fi

# The package that a metapackage or a dev package depends on first.
depends() {
    apt-cache "${apt[@]}" depends "$1" | sed -n "s/^ *Depends: \($2[^ :<>]*\).*/\1/p" | head -n 1
}
kernel=$(depends linux-image-arm64 'linux-image-[0-9]')
runtime=$(depends libgpiod-dev 'libgpiod[0-9]')
[ -n "$kernel" ] && [ -n "$runtime" ] || { echo "setup: no arm64 kernel or libgpiod in Debian $release" >&2; exit 1; }
(cd "$dir/debs" && apt-get "${apt[@]}" download -qq "$kernel" busybox-static "$runtime" libgpiod-dev gpiod)
for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
done
# Only the kernel's image is booted: its modules are not needed.
rm -rf "$dir/apt" "$dir/debs" "$dir/root/lib/modules" "$dir/root/usr/lib/modules"
touch "$dir/unpacked"
echo "setup: $kernel, busybox-static, $runtime, libgpiod-dev and gpiod (arm64) of Debian $release unpacked in $dir/root"
