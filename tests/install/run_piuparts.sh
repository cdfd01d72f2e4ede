#!/usr/bin/env bash
# Runs this release's piuparts on the packages that the package test left
# in PACKAGE_DIR (vireluce, vireluce-dmx and vireluce-relay, as Debian's
# package QA runs it): installed together in a fresh root of the release
# they were built on (the autopkgtest root's tarball, unpacked anew), then
# removed and purged, with nothing left behind of them, no process left
# running and no file of another package changed. The packages are in no
# archive, so there is no upgrade from an earlier version to test: the
# release upgrade is scripts/test-debian13's. piuparts makes its chroot
# with mounts and device files that only root may make: for another user
# it says so and is skipped (status 77).
#
# Usage: run_piuparts.sh PACKAGE_DIR
set -euo pipefail
say() { echo "piuparts run: $*" >&2; }
packages=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
    say "skipped: piuparts needs root (its chroot's mounts and device files); the stage runs it as root"
    exit 77
fi
for tool in piuparts mmdebstrap; do
    command -v "$tool" >/dev/null || { say "FAILED: $tool is missing: run scripts/setup package"; exit 1; }
done
. "$(dirname "$0")/machine_needs.sh"
mapfile -t debs < <(find "$packages" -maxdepth 1 -name 'vireluce*.deb' ! -name '*-dbgsym_*' | sort)
((${#debs[@]})) || { say "FAILED: no vireluce*.deb in $packages (the package test makes them)"; exit 1; }
tarball=$(release_tarball "${XDG_CACHE_HOME:-$HOME/.cache}/vireluce")

work=$(mktemp -d "${TMPDIR:-/tmp}/vireluce-piuparts.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
# apt-utils, which the root holds for autopkgtest, has debconf make its
# folder tmp.ci at the first install: it belongs to no package of ours.
status=0
piuparts --existing-chroot "$work/root" --hard-link --tmpdir "$work" --keep-sources-list --no-upgrade-test \
    --distribution "$release" --ignore=/var/cache/debconf/tmp.ci/ "${debs[@]}" >"$work/piuparts.log" 2>&1 ||
    status=$?
if ((status != 0)); then
    grep -v ' DEBUG: ' "$work/piuparts.log" | tail -n 60 >&2
    say "FAILED: $release's piuparts on ${debs[*]##*/} (status $status; the end of its log is above)"
    exit 1
fi
grep -E 'PASS:' "$work/piuparts.log" | sed 's/^[0-9ms.]* //' >&2
say "passed: $release's piuparts $(piuparts --version 2>/dev/null | awk '{ print $NF; exit }') on ${debs[*]##*/}"
