#!/usr/bin/env bash
# Runs the package's autopkgtest (debian/tests/control) on the .deb files
# that the package test left in PACKAGE_DIR, in a fresh root of the
# Debian release they were built on (this machine's):
# autopkgtest-virt-unshare over a tarball made by mmdebstrap from the
# machine's own mirror, unpacked anew for the run. The root is a user,
# mount and pid namespace of its own, so the machine's packages are never
# touched and a missing Depends shows; no service or VM is needed. The
# tarball is kept in ${XDG_CACHE_HOME:-~/.cache}/vireluce for a week.
# Where this machine refuses those namespaces, or mmdebstrap could not
# make the root, it says what is missing in one line before any work.
#
# Usage: run_autopkgtest.sh PACKAGE_DIR SOURCE_DIR
# Exits with autopkgtest's status: 0 all passed, 2 one skipped, 4 one
# failed, 8 none ran, 12 and up: the package or the testbed failed; 1
# when it could not start.
set -euo pipefail
say() { echo "autopkgtest run: $*" >&2; }
packages=$(realpath "$1")
source_dir=$(realpath "$2")
for tool in autopkgtest mmdebstrap newuidmap; do
    command -v "$tool" >/dev/null || { say "FAILED: $tool is missing: run scripts/setup package"; exit 1; }
done
. "$(dirname "$0")/machine_needs.sh"
mapfile -t main < <(find "$packages" -maxdepth 1 -name 'vireluce_*.deb')
((${#main[@]} == 1)) || { say "FAILED: no single vireluce_*.deb in $packages (the package test makes it)"; exit 1; }
# The test depends on every binary package of the source (@): vireluce-dmx
# and vireluce-relay beside vireluce, where they were built.
mapfile -t debs < <(find "$packages" -maxdepth 1 -name 'vireluce*.deb' ! -name '*-dbgsym_*' | sort)

# The backend maps ids through unshare --map-auto, which takes the user's
# subordinate ids from /etc/subuid and /etc/subgid. For root, it takes
# those of the first line whose name, read as a number, is 0, as any name
# that is no number is (util-linux 2.38 and 2.41): another user's, which
# Debian 12's newuidmap refuses to root. Root's line comes first.
me=$(id -un)
for file in /etc/subuid /etc/subgid; do
    if ! grep -q "^$me:" "$file" 2>/dev/null; then
        [ "$(id -u)" = 0 ] || { say "FAILED: $me has no subordinate ids in $file"; exit 1; }
        start=$(awk -F: 'BEGIN { m = 100000 } NF == 3 && $2 + $3 > m { m = $2 + $3 } END { print m }' "$file" 2>/dev/null || echo 100000)
        say "giving $me the subordinate ids $start to $((start + 65535)) in $file"
        echo "$me:$start:65536" >>"$file"
    fi
    if [ "$(id -u)" = 0 ] && ! head -n 1 "$file" | grep -q "^$me:"; then
        say "putting $me's subordinate ids first in $file, where unshare --map-auto takes them"
        { grep "^$me:" "$file"; grep -v "^$me:" "$file"; } >"$file.vireluce-new"
        chmod --reference="$file" "$file.vireluce-new"
        mv -f "$file.vireluce-new" "$file"
    fi
done
# The backend's namespaces (autopkgtest-virt-unshare: a user namespace
# with the subordinate ids, then mount, pid, ipc, uts and cgroup ones),
# checked before any work: where user namespaces are refused, the
# backend's unshare --map-auto leaves a helper that holds the backend's
# output open, and autopkgtest, after its first lines, waited for it to
# the end of the test's bound.
refusal=$(unshare_refusal --map-root-user --map-auto --mount --pid --ipc --uts --cgroup --fork)
[ -z "$refusal" ] || { say "FAILED: autopkgtest-virt-unshare cannot run here: $refusal"; exit 1; }

tarball=$(release_tarball "${XDG_CACHE_HOME:-$HOME/.cache}/vireluce")

work=$(mktemp -d "${TMPDIR:-/tmp}/vireluce-autopkgtest.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A copy of the tree marked as built (debian/files), so that autopkgtest
# takes the tests from it as they are instead of building the source again.
tree=$work/tree
mkdir "$tree"
tar -C "$source_dir" --exclude-vcs --exclude='./build' --exclude='./build-*' --exclude='./obj-*' -cf - . |
    tar -C "$tree" -xf -
: >"$tree/debian/files"

status=0
# mmdebstrap leaves the root without apt's package lists.
autopkgtest --setup-commands='apt-get update' --summary-file "$work/summary" "${debs[@]}" "$tree/" \
    -- unshare --tarball "$tarball" --unpack-dir "$work/root" || status=$?
say "autopkgtest exited with $status; its summary:"
cat "$work/summary" >&2 || true
exit "$status"
