#!/usr/bin/env bash
# Fetches what the GPIO test machine needs from Debian's arm64 archive into
# DIR (default ${XDG_CACHE_HOME:-~/.cache}/vireluce/vm-gpio-arm64) and
# unpacks it there; nothing is installed (scripts/setup vm runs it).
# Enabling the arm64 architecture and refreshing apt's lists needs root, and
# is done only when apt knows no arm64 package yet.
#
#   linux-image-arm64   the kernel, with the PL061 driver gpio-pl061 built in
#   busybox-static      the guest's shell and tools
#   libgpiod2           the guest's libgpiod
#   libgpiod-dev        its headers and link library, to cross-build against
#
# The guest's C and C++ runtime comes from the cross compiler's own
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu), which builds its programs.
set -euo pipefail
dir=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/vireluce/vm-gpio-arm64}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ -e "$dir/unpacked" ] && exit 0

# "" while apt knows no arm64 package.
kernel_package() {
    { apt-cache depends linux-image-arm64:arm64 2>/dev/null || true; } \
        | sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*/\1/p' | head -n 1
}
name=$(kernel_package)
echo "setup: fetching Debian's arm64 kernel, busybox and libgpiod into $dir"
if [ -z "$name" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: apt knows no arm64 packages: as root, run" >&2
        echo "  dpkg --add-architecture arm64 && apt-get update" >&2
        exit 1
    fi
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    name=$(kernel_package)
    [ -n "$name" ] || { echo "setup: no arm64 kernel package found" >&2; exit 1; }
fi

rm -rf "$dir/debs" "$dir/root"
mkdir -p "$dir/debs" "$dir/root"
# As root, apt's download user may not reach a cache under /root.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
(cd "$dir/debs" && apt-get download -qq "${sandbox[@]}" "$name:arm64" busybox-static:arm64 libgpiod2:arm64 libgpiod-dev:arm64)
for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
done
# Only the kernel's image is booted: its modules are not needed.
rm -rf "$dir/debs" "$dir/root/lib/modules"
touch "$dir/unpacked"
echo "setup: $name, busybox-static, libgpiod2 and libgpiod-dev (arm64) unpacked in $dir/root"
