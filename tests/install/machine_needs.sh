# What a run in roots and namespaces of its own needs of this machine, for
# scripts/test-release and tests/install/run_autopkgtest.sh and
# run_piuparts.sh (sourced by them): checked before any work, so that a
# run that cannot work here says why in one line instead of failing later
# with a message that does not (mmdebstrap's "unable to pick chroot mode
# automatically"), or waiting for ever; the lock on their cache, waited
# for with a word and a bound; and the fresh root of this machine's release
# that they share, kept in the cache. The refusal functions print that
# line, or nothing when all is there.

# The last line of $1, where unshare and mknod say what failed.
last_line() {
    printf '%s\n' "$1" | tail -n 1
}

# The machine's settings that may refuse namespaces of KIND (user, mnt,
# pid, ...), as far as /proc shows them: "; NAME is VALUE" for each that
# refuses, and for the count limit where unshare's ERROR says it was
# reached.
namespace_settings() {
    local kind=$1 error=$2 setting value refusing
    for setting in "user/max_${kind}_namespaces:0" kernel/unprivileged_userns_clone:0 \
        kernel/apparmor_restrict_unprivileged_userns:1; do
        [[ $kind == user || $setting == user/* ]] || continue
        value=$(cat "/proc/sys/${setting%:*}" 2>/dev/null) || continue
        refusing=${setting##*:}
        if [ "$value" = "$refusing" ] || [[ $setting == user/* && $error == *"No space left on device"* ]]; then
            printf '; %s is %s' "$(tr / . <<<"${setting%:*}")" "$value"
        fi
    done
    return 0
}

# Whether unshare ARG... true can run here for this user, its namespaces
# made as ARG... asks. With --map-root-user, a user namespace alone is
# tried first: where it is refused, unshare --map-auto leaves its helper
# waiting for ever for a word from a parent that has gone (as util-linux
# 2.38's does), holding what it inherited (a pipe's end, a lock). Every
# try is bounded.
unshare_refusal() {
    local me error flag kind tool file user=() proc=() command
    me=$(id -un)
    if [[ " $* " == *" --map-root-user "* ]]; then
        user=(--map-root-user)
        if ! error=$(timeout -k 5 30 unshare --user true 2>&1 </dev/null); then
            echo "this machine refuses user namespaces to $me ($(last_line "$error")$(namespace_settings user "$error"))"
            return
        fi
    fi
    if [[ " $* " == *" --map-auto "* ]]; then
        for tool in newuidmap newgidmap; do
            command -v "$tool" >/dev/null ||
                { echo "$tool is missing (Debian package uidmap): run scripts/setup package"; return; }
        done
        for file in /etc/subuid /etc/subgid; do
            grep -q "^$me:" "$file" 2>/dev/null ||
                { echo "$me has no subordinate ids in $file, which a user namespace maps (see subuid(5))"; return; }
        done
    fi
    for flag in "$@"; do
        case $flag in
        --mount | --pid | --ipc | --uts | --cgroup | --net)
            if ! error=$(timeout -k 5 30 unshare "${user[@]}" "$flag" --fork true 2>&1 </dev/null); then
                kind=${flag#--}
                echo "this machine refuses $kind namespaces to $me ($(last_line "$error")$(namespace_settings "${kind/mount/mnt}" "$error"))"
                return
            fi
            ;;
        esac
    done
    # A pid namespace is of use with a /proc of its own.
    [[ " $* " == *" --pid "* ]] && proc=(--mount-proc)
    command=(unshare "$@" "${proc[@]}")
    if ! error=$(timeout -k 5 60 "${command[@]}" true 2>&1 </dev/null); then
        echo "${command[*]} fails here for $me ($(last_line "$error"))"
    fi
}

# mmdebstrap's mode for this user, as mmdebstrap itself picks it: root's
# as root, unshare for a user.
mmdebstrap_mode() {
    if [ "$(id -u)" -eq 0 ]; then echo root; else echo unshare; fi
}

# Whether mmdebstrap can make a root here in that mode: as root, device
# files (which root mode makes, and which root in a user namespace may
# not) and a mount namespace; for a user, the namespaces and the ids that
# unshare mode maps.
mmdebstrap_refusal() {
    local scratch error
    if [ "$(mmdebstrap_mode)" = root ]; then
        scratch=$(mktemp -d "${TMPDIR:-/tmp}/vireluce-mknod.XXXXXX")
        error=$(mknod "$scratch/null" c 1 3 2>&1) || true
        rm -rf "$scratch"
        if [ -n "$error" ]; then
            echo "root may make no device files here ($(last_line "$error"); root in a user namespace may not)"
            return
        fi
        unshare_refusal --mount
    else
        unshare_refusal --map-root-user --map-auto --mount --pid --ipc --uts --fork
    fi
}

parent_of() {
    awk '/^PPid:/ { print $2 }' "/proc/$1/status" 2>/dev/null
}

# Who holds the lock on FILE: the first process of each tree of those
# whose descriptor on it holds the lock (the run, not the children that
# inherited it; not those that wait for it), other than this script and
# its subshells.
lock_holders() {
    local fd pid parent holders=" " self=" $$ "
    for ((pid = BASHPID; pid > 1 && pid != $$; pid = $(parent_of "$pid"))); do self+="$pid "; done
    for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$1" 2>/dev/null); do
        grep -qs '^lock:' "${fd/\/fd\///fdinfo/}" && holders+="$(cut -d/ -f3 <<<"$fd") "
    done
    for pid in $holders; do
        [[ $self == *" $pid "* ]] && continue
        parent=$(parent_of "$pid") || continue
        [[ $holders == *" $parent "* && $self != *" $parent "* ]] && continue
        printf 'pid %s (%s)\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ *$//' | cut -c1-80)"
    done | paste -sd ';' | sed 's/;/; /g'
}

# Takes the lock FILE on descriptor 9, which the caller has opened on it;
# waits for another run that holds it at most MINUTES, saying for whom,
# and fails saying who holds it still. Says through the caller's say.
take_lock() {
    local file=$1 minutes=$2 holders
    flock -n 9 && return
    holders=$(lock_holders "$file")
    say "waiting at most $minutes min for the lock $file, held by ${holders:-a process this user cannot see}"
    flock -w $((minutes * 60)) 9 && return
    holders=$(lock_holders "$file")
    say "FAILED: the lock $file is still held after $minutes min, by ${holders:-a process this user cannot see}:" \
        "if that is no run of this script, end it"
    exit 1
}

# Runs a command with no open descriptor but stdin, stdout and stderr:
# Debian 13's mmdebstrap fails when it inherits another (ctest hands its
# tests its log's, 3), its apt hook then writing to a descriptor not open.
without_inherited_descriptors() {
    (
        for fd in /proc/$BASHPID/fd/*; do
            fd=${fd##*/}
            ((fd > 2)) && { exec {fd}>&-; } 2>/dev/null
        done
        exec "$@"
    )
}

# A fresh root of this machine's Debian release (minbase, with apt-utils,
# which autopkgtest needs), made by mmdebstrap from the machine's own mirror
# with its apt's Acquire::Check-Valid-Until (a test root's setting, for a
# snapshot whose Release files have expired), as a tarball in CACHE, made
# again when a week old; prints its name. Runs make it one at a time,
# under the lock autopkgtest.lock on descriptor 9. Says through the
# caller's say.
release_tarball() {
    local cache=$1 release mirror=() options=() tarball mode refusal
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$release" ] || { say "FAILED: /etc/os-release names no release (VERSION_CODENAME)"; exit 1; }
    [ -f /etc/apt/sources.list.d/debian.sources ] && mirror=(/etc/apt/sources.list.d/debian.sources)
    if apt-config dump Acquire::Check-Valid-Until | grep -qi '"false"'; then
        options=(--aptopt='Acquire::Check-Valid-Until "false"')
    fi
    tarball=$cache/autopkgtest-$release-$(dpkg --print-architecture).tar
    mkdir -p "$cache"
    exec 9>"$cache/autopkgtest.lock"
    # Another run making the root takes a few minutes.
    take_lock "$cache/autopkgtest.lock" 20
    if [ ! -s "$tarball" ] || [ -n "$(find "$tarball" -mtime +7)" ]; then
        mode=$(mmdebstrap_mode)
        refusal=$(mmdebstrap_refusal)
        [ -z "$refusal" ] || { say "FAILED: mmdebstrap's $mode mode cannot make the root here: $refusal"; exit 1; }
        say "making the $release root $tarball (mmdebstrap's $mode mode)"
        without_inherited_descriptors mmdebstrap --quiet --mode="$mode" --variant=minbase --include=apt-utils \
            "${options[@]}" --format=tar "$release" "$tarball.new" "${mirror[@]}" </dev/null >&2
        mv -f "$tarball.new" "$tarball"
    fi
    flock -u 9
    echo "$tarball"
}
