# Finding interpreters and preparing their virtual environments.
# Sourced by the scripts in scripts/; defines functions and the build setting
# that every script shares.

# find_python VERSION: prints the path of a working CPython VERSION (3.9 ...).
# Tries $PYTHON (3.9 only), then pythonVERSION on PATH, then pyenv's install.
# Prints what it tried to stderr and returns 1 when none works.
find_python() {
    local version=$1 candidate prefix tried=()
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
    for root in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*; do
        [ -x "$root/bin/python$version" ] && candidates+=("$root/bin/python$version")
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

# prepare_venv PYTHON DIR REQUIREMENTS: creates DIR as a virtual environment of
# PYTHON (unless it is already one) and installs the pinned REQUIREMENTS when
# they changed since the last time.
prepare_venv() {
    local python=$1 dir=$2 requirements=$3 stamp
    if [ ! -x "$dir/bin/python" ] || ! "$dir/bin/python" -c "" >/dev/null 2>&1; then
        rm -rf "$dir"
        "$python" -m venv "$dir"
    fi
    stamp="$dir/.requirements"
    if ! cmp -s "$requirements" "$stamp"; then
        # pip stays quiet for a minute or more here; say why.
        echo "preparing the environment $dir: installing the pinned" \
            "tools of ${requirements##*/} (done once, and again when they change)" >&2
        "$dir/bin/python" -m pip install --quiet --disable-pip-version-check \
            --upgrade pip
        "$dir/bin/python" -m pip install --quiet --disable-pip-version-check \
            -r "$requirements"
        cp "$requirements" "$stamp"
    fi
}

# The project's own builds treat compiler warnings as errors: scikit-build-core
# reads this in every pip install and build that the scripts (and the tests
# they run) start. Scripts that run CMake themselves pass the option too.
export SKBUILD_CMAKE_DEFINE="PRE_CONFIG_TESRA_WERROR=ON"
