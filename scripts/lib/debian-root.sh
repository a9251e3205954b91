# shellcheck shell=bash
# What scripts/sid-root and scripts/arm64-root share: their messages, their
# package lists and stamps, the lock under which a root is made or used, the
# Debian mirror and debootstrap's first run.
#
# The script that sources this file sets first:
#   root_kind     "sid" or "arm64": messages say "sid root not available: ..."
#                 and "sid-root: ...", and so on
#   package_list  its package list: one name a line (sid-root), or
#                 "SUITE: NAME..." lines (arm64-root); "#" starts a comment
#   root_user_for what of making a root needs the root user, for the message
#                 where the script runs as another user
# and defines make_root, which ensure_root calls with the same SUITE argument
# (none for sid-root) when a root has to be made.
# shellcheck disable=SC2154  # those variables are the sourcing script's

# unavailable TEXT...: ends the script with status 3, the status that says
# "cannot be made on this machine" (scripts/test and scripts/wheels leave the
# root's parts out on it, and print the last "not available" line).  It
# cannot end the script from inside a command substitution, so nothing that
# such a substitution runs calls it.
unavailable() {
    echo "$root_kind root not available: $*" >&2
    exit 3
}

# note TEXT...: a line on stderr, named after the script.
note() {
    echo "$root_kind-root: $*" >&2
}

# fail LOG [TEXT...]: ends the script with status 1, after the end of LOG and
# TEXT.
fail() {
    local log=$1
    shift
    tail -n 20 "$log" >&2
    [ $# -eq 0 ] || note "$*"
    exit 1
}

# packages [SUITE]: the package names of the list, one a line; with SUITE,
# those of its "SUITE:" lines only.  This is also what a root's stamp holds.
packages() {
    sed -e 's/#.*//' "$package_list" | awk -v suite="${1:-}" '
        suite == "" { for (i = 1; i <= NF; i++) print $i; next }
        $1 == suite ":" { for (i = 2; i <= NF; i++) print $i }'
}

# up_to_date DIR [SUITE]: whether the root DIR was made from the list as it
# is now.
up_to_date() {
    local dir=$1
    shift
    [ -f "$dir/.pct-packages" ] && cmp -s <(packages "$@") "$dir/.pct-packages"
}

# install_root NEW DIR [SUITE]: the finished root NEW, stamped with its
# packages, replaces DIR.
install_root() {
    local new=$1 dir=$2
    shift 2
    packages "$@" >"$new/.pct-packages"
    remove_root "$dir"
    mv "$new" "$dir"
}

# ensure_root LOCK DIR [SUITE]: DIR up to date, made by make_root [SUITE]
# when it is not.  The lock file LOCK is held for the rest of the script:
# shared, so that no other run replaces the root while this one uses it, and
# exclusive only while the root is made.  A script holds one such lock at a
# time: the next call lets the previous one go.
ensure_root() {
    local lock=$1 dir=$2
    shift 2
    mkdir -p "${lock%/*}" || unavailable "cannot create ${lock%/*}"
    [ -z "${lock_fd:-}" ] || exec {lock_fd}>&-
    exec {lock_fd}>"$lock"
    flock -s "$lock_fd"
    if ! up_to_date "$dir" "$@"; then
        flock -u "$lock_fd"
        flock -x "$lock_fd"
        up_to_date "$dir" "$@" || make_root "$@"
        flock -s "$lock_fd"
    fi
}

# mounts_under DIR: the mount points inside DIR, deepest first.
mounts_under() {
    local dir
    dir=$(readlink -f "$1")
    awk -v dir="$dir" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

unmount_all() {
    local point
    while read -r point; do
        [ -z "$point" ] || umount -l "$point" 2>/dev/null || true
    done < <(mounts_under "$1")
}

# remove_root DIR: DIR removed, with whatever is mounted in it unmounted
# first; a root that keeps a mount is left in place (status 1).
remove_root() {
    local dir=$1
    [ -e "$dir" ] || return 0
    unmount_all "$dir"
    if [ -n "$(mounts_under "$dir")" ]; then
        note "$dir still has mounts, not removing it"
        return 1
    fi
    rm -rf --one-file-system "$dir"
}

# apt_install PACKAGE...: installs the packages on this machine, or ends the
# script with status 3.
apt_install() {
    [ "$(id -u)" = 0 ] || unavailable "installing $* needs the root user"
    command -v apt-get >/dev/null || unavailable "this machine has no apt-get (not a Debian system)"
    note "installing $*"
    apt-get update -qq >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
        >/dev/null || unavailable "cannot install $* with apt-get"
}

# debian_archives: the archive of each index of Debian itself among this
# machine's apt sources (other origins left out).
debian_archives() {
    # shellcheck disable=SC2016  # apt's own format, not the shell's
    apt-get indextargets --format '$(REPO_URI)' 'Origin: Debian' 'Label: Debian' 2>/dev/null
}

# debian_mirror: the first Debian archive among this machine's apt sources,
# without its final slash; an empty line where there is none.  apt knows the
# archives of the lists it has fetched only: where it has none yet (a fresh
# machine, or lists cleaned away), apt-get update fetches them first.
debian_mirror() {
    local uri=
    if command -v apt-get >/dev/null; then
        uri=$(debian_archives | sed -n 1p) || uri=
        if [ -z "$uri" ]; then
            apt-get update -qq >/dev/null 2>&1 || true
            uri=$(debian_archives | sed -n 1p) || uri=
        fi
    fi
    printf '%s\n' "${uri%/}"
}

# debootstrap_root NEW SUITE LOG OPTION...: the first step of making a root:
# NEW made anew by `debootstrap OPTION... SUITE NEW` from this machine's
# Debian mirror (left in $mirror), its output in LOG.  Ends the script with
# status 3 where that cannot be done here (not the root user, no apt-get,
# no debootstrap to be had, no Debian mirror), and with status 1 when
# debootstrap fails.
debootstrap_root() {
    local new=$1 suite=$2 log=$3 option shown=()
    shift 3
    [ "$(id -u)" = 0 ] || unavailable "making it needs the root user ($root_user_for)"
    command -v apt-get >/dev/null || unavailable "this machine has no apt-get (not a Debian system)"
    if ! command -v debootstrap >/dev/null; then
        apt_install debootstrap
        command -v debootstrap >/dev/null || unavailable "debootstrap is still missing"
    fi
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || unavailable "this machine's apt sources name no Debian archive"
    remove_root "$new"
    mkdir -p "${log%/*}"
    : >"$log"
    # The line leaves out the long list of packages (--include=...).
    for option; do
        case $option in --include=*) ;; *) shown+=("$option") ;; esac
    done
    note "debootstrap ${shown[*]} $suite from $mirror (log: $log)"
    debootstrap "$@" "$suite" "$new" "$mirror" >>"$log" 2>&1 || fail "$log" "debootstrap failed"
}
