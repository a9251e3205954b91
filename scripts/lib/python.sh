# Finding interpreters and preparing their virtual environments.
# Sourced by the scripts in scripts/; defines functions and the build setting
# that every script shares.

# find_python VERSION: prints the path of a working CPython VERSION (3.9 ...).
# Tries $PYTHON (3.9 only), then pythonVERSION on PATH, then pyenv's install.
# Prints what it tried to stderr and returns 1 when none works.
find_python() {
    local version=$1 candidate prefix dir tried=()
    local -a candidates=()
    if [ "$version" = 3.9 ] && [ -n "${PYTHON:-}" ]; then
        candidates+=("$PYTHON")
    fi
    if command -v "python$version" >/dev/null 2>&1; then
        candidates+=("$(command -v "python$version")")
    fi
    if command -v pyenv >/dev/null 2>&1; then
        prefix=$(pyenv prefix "$version" 2>/dev/null | head -n 1) || prefix=
        [ -n "$prefix" ] && candidates+=("$prefix/bin/python$version")
    fi
    for dir in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*; do
        [ -x "$dir/bin/python$version" ] && candidates+=("$dir/bin/python$version")
    done
    for candidate in "${candidates[@]}"; do
        if "$candidate" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" >/dev/null 2>&1; then
            printf '%s\n' "$candidate"
            return 0
        fi
        tried+=("$candidate")
    done
    {
        printf 'no working CPython %s found; tried:' "$version"
        [ -z "${PYTHON:-}" ] && [ "$version" = 3.9 ] && printf ' $PYTHON (unset),'
        printf ' python%s on PATH, pyenv prefix %s' "$version" "$version"
        for candidate in "${tried[@]}"; do printf ', %s (does not run)' "$candidate"; done
        printf '\n'
    } >&2
    return 1
}

# tools_python: the interpreter of the developer tools' environment
# (.venv/tools): the newest host CPython from 3.13 down to 3.10, which
# sp-repo-review needs, else 3.9 (whose environment has the formatters only).
tools_python() {
    local version
    for version in 3.13 3.12 3.11 3.10 3.9; do
        find_python "$version" 2>/dev/null && return 0
    done
    find_python 3.9
}

# minor_version PYTHON: PYTHON's version as "3.X" (nothing when it does not
# run).
minor_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

# note TEXT...: a progress line on stderr, named after the running script.
note() {
    echo "${0##*/}: $*" >&2
}

# Seconds between the heartbeat lines of a long step (0: none).
: "${PCT_HEARTBEAT:=30}"

# step LABEL LIMIT COMMAND...: runs COMMAND (a program, or a function that
# reads its arguments and exported variables only) as one step of at most LIMIT seconds.  A line says when it
# starts and when it ends (with its duration), and while it runs a heartbeat
# line comes every PCT_HEARTBEAT seconds.  Past its limit the step is stopped
# (TERM to its whole process group, KILL 10 s later) and fails with status
# 124, naming the limit.  Inside a part of scripts/test (PCT_STEP_FILE set)
# the step's label is written there instead of the heartbeat, for the test
# command's own.  An interrupt stops the step's processes too.
step() {
    local label=$1 limit=$2 started=$SECONDS status=0 beat= pid saved
    shift 2
    if declare -F "$1" >/dev/null; then
        # timeout runs programs: a function runs in a bash that is given
        # every function of this one.
        set -- bash -c "set -euo pipefail; $(declare -f); \"\$@\"" step "$@"
    fi
    if [ -n "${PCT_STEP_FILE:-}" ]; then
        printf '%s\n' "$label" >"$PCT_STEP_FILE"
    elif [ "$PCT_HEARTBEAT" -gt 0 ]; then
        (
            # One-second ticks; the sleep holds no output open, so that one
            # that outlives the step keeps no reader of that output waiting.
            ticks=0
            while sleep 1 >/dev/null 2>&1; do
                ticks=$((ticks + 1))
                [ $((ticks % PCT_HEARTBEAT)) -ne 0 ] || note "... $label: $ticks s"
            done
        ) &
        beat=$!
    fi
    note "$label (limit $limit s)"
    # timeout makes a process group of its own, so that the limit stops the
    # step's children too; that group gets no signal from the terminal, so
    # an interrupt is passed on here.
    saved=$(trap -p INT TERM HUP)
    timeout --kill-after=10 "$limit" "$@" &
    pid=$!
    # The heartbeat goes too: nothing of the step outlives the shell.
    # shellcheck disable=SC2064
    trap "kill -TERM -- -$pid 2>/dev/null; ${beat:+kill -KILL $beat 2>/dev/null;} exit 130" INT TERM HUP
    wait "$pid" || status=$?
    trap - INT TERM HUP
    eval "$saved"
    if [ -n "$beat" ]; then
        # KILL: a shell waiting for its sleep would take TERM only after it.
        kill -KILL "$beat" 2>/dev/null || true
        wait "$beat" 2>/dev/null || true
    fi
    case $status in
        0) note "$label: done in $((SECONDS - started)) s" ;;
        124 | 137)
            note "$label: FAILED, stopped at its limit of $limit s"
            status=124
            ;;
        *) note "$label: ended with exit $status after $((SECONDS - started)) s" ;;
    esac
    return "$status"
}

# Limits, in seconds, of the steps that prepare and build.
LIMIT_VENV=900 # a virtual environment with its pinned tools
LIMIT_BUILD=900 # one build and install of the module

# requirements_closure LOCK: LOCK (requirements/NAME.txt) and the lock of
# every set that its input (NAME.in beside it) includes with -r, each once,
# includes first.
requirements_closure() {
    requirements_includes "$1" | awk '!seen[$0]++'
}

# requirements_includes LOCK: the same, before duplicates are left out.
requirements_includes() {
    local lock=$1 input="${1%.txt}.in" line
    if [ -f "$input" ]; then
        while read -r line; do
            case $line in
                "-r "*) line=${line#-r }; requirements_includes "$(dirname "$lock")/${line%.in}.txt" ;;
            esac
        done <"$input"
    fi
    printf '%s\n' "$lock"
}

# prepare_venv PYTHON DIR LOCK: creates DIR as a virtual environment of
# PYTHON (unless it is already one of PYTHON's minor version) and installs the
# lock LOCK (scripts/lock writes requirements/*.txt) when it changed since the
# last time.  Each lock that the environment holds whole has a copy in
# DIR/.pct-requirements/, so scripts that need a smaller set (scripts/run:
# build.txt) find it installed by a larger one (test.in includes build.in, and
# scripts/lock locks it within test.txt) and install nothing.
prepare_venv() {
    local python=$1 dir=$2 requirements=$3 stamps="$2/.pct-requirements" part name
    if [ ! -x "$dir/bin/python" ] || ! "$dir/bin/python" -c "" >/dev/null 2>&1 ||
        [ "$(minor_version "$dir/bin/python")" != "$(minor_version "$python")" ]; then
        rm -rf "$dir"
        step "making the virtual environment ${dir#"$PCT_ROOT"/}" "$LIMIT_VENV" \
            "$python" -m venv "$dir" || return
    fi
    name=${requirements##*/}
    if [ ! -d "$stamps" ] || ! cmp -s "$requirements" "$stamps/$name"; then
        # Installing one lock removes what the others added: no stamp holds
        # until this one is in.
        rm -rf "$stamps"
        step "installing the locked tools of requirements/$name into ${dir#"$PCT_ROOT"/}" \
            "$LIMIT_VENV" install_requirements "$dir" "$requirements" || return
        mkdir -p "$stamps"
        while read -r part; do
            cp "$part" "$stamps/${part##*/}"
        done < <(requirements_closure "$requirements")
    fi
}

# install_requirements VENV LOCK: makes VENV hold exactly what LOCK gives its
# interpreter.  pip comes first, from pip.txt beside LOCK, installed by the
# pip the environment has; then every entry of LOCK, each file checked
# against the lock's hashes, with no dependency beyond the lock (pip check
# then finds any that the lock misses).  What the lock does not hold is
# removed: the setuptools that venv gives 3.9 to 3.11, releases that an
# earlier lock or another set installed.
install_requirements() {
    local python="$1/bin/python" lock=$2 unlocked problems
    local -a pip=("$python" -m pip --disable-pip-version-check)
    "${pip[@]}" install --quiet --require-hashes --no-deps -r "$(dirname "$lock")/pip.txt" || return
    "${pip[@]}" install --quiet --require-hashes --no-deps -r "$lock" || return
    unlocked=$(unlocked_packages "$python" "$lock") || return
    if [ -n "$unlocked" ]; then
        # shellcheck disable=SC2086 # one name a word
        "${pip[@]}" uninstall --quiet --yes $unlocked || return
    fi
    problems=$("${pip[@]}" check) || { printf '%s\n' "$problems" >&2; return 1; }
}

# unlocked_packages PYTHON LOCK: the names of the distributions installed
# for PYTHON that LOCK does not hold for it (the entries whose markers it
# meets), besides the project's own module and pip; fails, naming them, if an
# entry it holds is installed at another version or not at all.  The markers
# are read with the packaging library inside pip, which the lock pins.
unlocked_packages() {
    "$1" -I - "$2" <<'PY'
import sys
from importlib import metadata

from pip._vendor.packaging.requirements import Requirement
from pip._vendor.packaging.utils import canonicalize_name
from pip._vendor.packaging.version import Version

lock = sys.argv[1]
wanted = {}
with open(lock) as lines:
    for line in lines:
        # An entry starts a line; its hashes and comments are indented.
        if line[:1].isalnum():
            req = Requirement(line.rstrip().rstrip("\\").strip())
            if req.marker is None or req.marker.evaluate():
                (pin,) = req.specifier
                wanted[canonicalize_name(req.name)] = Version(pin.version)
installed = {
    canonicalize_name(dist.metadata["Name"]): Version(dist.version)
    for dist in metadata.distributions()
}
wrong = sorted(
    f"{name} {installed.get(name, 'missing')} (locked: {version})"
    for name, version in wanted.items()
    if installed.get(name) != version
)
if wrong:
    sys.exit(f"{lock}: not as locked: " + ", ".join(wrong))
for name in sorted(installed.keys() - wanted.keys() - {"pip", "pre-config-tesra"}):
    print(name)
PY
}

# source_hash: a digest of everything the installed module is built from.
source_hash() {
    (cd "$PCT_ROOT" && find src stubs cmake CMakeLists.txt pyproject.toml -type f -print0 |
        sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
}

# install_module VENV [--if-changed]: builds and installs the module into
# VENV; with --if-changed only when the source changed since the last build
# and install into VENV (by any script: the stamp is VENV/.installed-source).
install_module() {
    local venv=$1 stamp="$1/.installed-source" hash
    hash=$(source_hash)
    if [ "${2:-}" = --if-changed ] && [ "$(cat "$stamp" 2>/dev/null)" = "$hash" ]; then
        return 0
    fi
    # The build requirements are pinned in the venv already; building without
    # isolation keeps each rebuild incremental in build/.
    step "building and installing the module into ${venv#"$PCT_ROOT"/}" "$LIMIT_BUILD" \
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
        --no-build-isolation --force-reinstall --no-deps "$PCT_ROOT"
    printf '%s\n' "$hash" >"$stamp"
}

# The work tree.
PCT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The project's own builds treat compiler warnings as errors: scikit-build-core
# reads this in every pip install and build that the scripts (and the tests
# they run) start. Scripts that run CMake themselves pass the option too.
export SKBUILD_CMAKE_DEFINE="PRE_CONFIG_TESRA_WERROR=ON"
