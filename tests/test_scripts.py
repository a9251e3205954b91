"""The interface of the project's scripts: the test command's options, the
limits and requirement stamps of the shared shell helpers, and what the
Debian roots' scripts share (their mirror, package stamps and status 3)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import ROOT

SCRIPTS = ROOT / "scripts"
pytestmark = pytest.mark.skipif(
    not SCRIPTS.is_dir(), reason="the unpacked sdist has no scripts"
)


def run(command, timeout=60, **kwargs):
    return subprocess.run(
        command, capture_output=True, text=True, timeout=timeout, **kwargs
    )


def the_test_command(*args):
    return run([str(SCRIPTS / "test"), *args])


@pytest.mark.parametrize(
    "args, status, error",
    [
        (["--help"], 0, None),
        (["-h"], 0, None),
        (["--quik"], 2, "unknown option or argument: --quik"),
        (["-k", "import"], 2, "unknown option or argument: -k"),
        (["--jobs"], 2, "--jobs needs a value"),
        (["--jobs", "0"], 2, "not a positive whole number: 0"),
        (["--only", "3.8"], 2, "no part is named 3.8"),
    ],
)
def test_test_command_refuses_what_it_does_not_know(args, status, error):
    # Nothing is built or run: the usage comes at once.
    started = time.monotonic()
    proc = the_test_command(*args)
    assert proc.returncode == status, proc.stdout + proc.stderr
    usage = proc.stdout if status == 0 else proc.stderr
    assert "scripts/test --quick" in usage and "scripts/test --list" in usage
    if error:
        assert proc.stderr.startswith(f"scripts/test: {error}")
        assert proc.stdout == ""
    assert time.monotonic() - started < 10


@pytest.mark.slow
def test_test_command_lists_its_parts_and_the_long_checks():
    proc = the_test_command("--list", "--no-root", "--limit", "7")
    assert proc.returncode == 0, proc.stderr
    parts = dict(re.findall(r"^  (\S+) +limit +(\d+) min ", proc.stdout, re.M))
    names = list(parts)
    # Longest first, the style check last; the host's versions where this
    # machine has them (not in the sid root); no version of the sid root.
    assert names[-1] == "format"
    assert not any(name.startswith(("3.14", "3.15")) for name in names)
    if "3.9" in names:
        assert names[:1] == ["3.9"] and "3.9-sanitizers" in names
    else:
        assert "3.9: CPython 3.9 is not installed here" in proc.stdout
    assert set(parts.values()) == {"7"}
    assert "allocation-failure sweeps" in proc.stdout
    assert "instruction counts" in proc.stdout
    assert "src/runtime/compat.h" in proc.stdout


def shell(code, timeout=60):
    """Runs bash ``code`` after sourcing the scripts' shared helpers."""
    return run(
        [
            "bash",
            "-c",
            f'set -euo pipefail; . "$0"; {code}',
            str(SCRIPTS / "lib" / "python.sh"),
        ],
        timeout=timeout,
        # Outside any part of the test command that runs this test.
        env={
            **{k: v for k, v in os.environ.items() if k != "PCT_STEP_FILE"},
            "PCT_HEARTBEAT": "1",
        },
    )


@pytest.mark.slow
def test_step_stops_at_its_limit_with_its_children(tmp_path):
    marker = tmp_path / "survived"
    started = time.monotonic()
    proc = shell(
        f"step 'a slow step' 2 bash -c 'sleep 30; touch {marker}' || echo status=$?"
    )
    took = time.monotonic() - started
    assert proc.stdout.strip() == "status=124"
    assert "a slow step: FAILED, stopped at its limit of 2 s" in proc.stderr
    assert "... a slow step: 1 s" in proc.stderr  # the heartbeat
    assert took < 15
    # The child's own child (the sleep) was stopped too.
    time.sleep(1)
    assert not marker.exists()


def test_step_runs_a_function_and_passes_its_status():
    proc = shell(
        "f() { echo \"in f: $1\"; return 3; }; step 'a function' 10 f one || echo status=$?"
    )
    assert proc.stdout.splitlines() == ["in f: one", "status=3"]
    assert "a function: ended with exit 3" in proc.stderr


def test_requirement_sets_include_what_scripts_run_needs():
    # scripts/run installs build.txt; an environment prepared with test.txt
    # holds it whole, so it finds it stamped and installs nothing.
    proc = shell('requirements_closure "$PCT_ROOT/requirements/test.txt"')
    names = [os.path.basename(line) for line in proc.stdout.split()]
    assert names == ["build.txt", "release.txt", "test.txt"]
    proc = shell(
        'diff <(requirements_text "$PCT_ROOT/requirements/build.txt") '
        '<(requirements_text "$PCT_ROOT/requirements/test.txt" | grep -Fx -f "$PCT_ROOT/requirements/build.txt")'
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_every_mutant_still_finds_the_code_it_changes():
    # A source change that moves a mutant's original text would leave the
    # mutant planting nothing; the listing checks every mutant, whichever
    # versions compile it.
    proc = run([sys.executable, str(SCRIPTS / "lib" / "mutants.py"), "--list"])
    assert proc.returncode == 0, proc.stderr
    assert "drop-recursion-guard" in proc.stdout


def test_workers_follow_the_core_budget_and_leave_the_last_tests_to_a_second_run(
    tmp_path,
):
    # scripts/test --quick: workers by the core budget (-n auto) with
    # --defer-last, then, if that passes and anything was deferred, the
    # deferred tests without workers (--only-last).
    pytest.importorskip("xdist")
    chosen = ["-m", "", "tests/test_distribution.py", "tests/test_example.py"]
    deferred = tmp_path / "deferred"
    proc = run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-n", "auto"]
        + [f"--defer-last={deferred}", *chosen],
        cwd=ROOT,
        env={**os.environ, "PCT_CORES": "2"},
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # At most PCT_CORES workers; on one core none.
    cores = min(2, len(os.sched_getaffinity(0)))
    if cores > 1:
        assert f"{cores} workers" in proc.stdout
    else:
        assert "workers" not in proc.stdout
    assert re.search(r"^=* ?8 passed", proc.stdout, re.M), proc.stdout
    ids = deferred.read_text().splitlines()
    assert len(ids) >= 5
    assert {i.split("::")[0] for i in ids} == {"tests/test_distribution.py"}
    proc = run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q"]
        + ["--collect-only", "--only-last", *chosen],
        cwd=ROOT,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert [line for line in proc.stdout.splitlines() if "::" in line] == ids


def root_shell(code, cwd=None):
    """Runs bash ``code`` after sourcing the Debian roots' shared helpers."""
    return run(
        [
            "bash",
            "-c",
            f'set -euo pipefail; root_kind=arm64; package_list=list; . "$0"; {code}',
            str(SCRIPTS / "lib" / "debian-root.sh"),
        ],
        cwd=cwd,
    )


# A stand-in for apt-get: the file "lists" holds the "ORIGIN URI" lines of the
# index targets that apt knows, and "apt-get update" (logged in "updates")
# replaces it with the file "fetched" where there is one.
FAKE_APT_GET = r"""
apt-get() {
    case $1 in
        update) echo update >>updates; [ ! -e fetched ] || cp fetched lists ;;
        indextargets)
            local arg origin=
            for arg; do case $arg in "Origin: "*) origin=${arg#Origin: } ;; esac; done
            [ ! -e lists ] || awk -v o="$origin" '$1 == o { print $2 }' lists ;;
        *) return 100 ;;
    esac
}
"""


@pytest.mark.parametrize(
    "lists, fetched, expected, updates",
    [
        # Every index of an archive is a line; the first archive counts.
        (["Debian A/", "Debian A/", "Debian B/"], None, "A", 0),
        (["Other X/", "Debian A/"], None, "A", 0),
        # No lists yet (a fresh machine, or lists cleaned away).
        (None, ["Debian A/"], "A", 1),
        (None, None, "", 1),
        (["Other X/"], ["Other X/"], "", 1),
    ],
)
def test_debian_mirror_fetches_the_lists_when_apt_has_none(
    tmp_path, lists, fetched, expected, updates
):
    def uri(word):
        return f"file://{tmp_path}/{word}"

    for name, lines in [("lists", lists), ("fetched", fetched)]:
        if lines is not None:
            (tmp_path / name).write_text(
                "".join(
                    f"{origin} {uri(word)}\n" for origin, word in map(str.split, lines)
                )
            )
    proc = root_shell(FAKE_APT_GET + "debian_mirror", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (uri(expected) if expected else "") + "\n"
    log = tmp_path / "updates"
    assert (log.read_text().count("update") if log.exists() else 0) == updates


SUITES = """\
# Debian arm64 packages, by suite.
bullseye: python3.9 libpython3.9-dev  # the comment is no package
sid: python3.13 python3.13-venv
# sid: python3.12
sid:   python3.14
sidux: python3.15
"""


@pytest.mark.parametrize(
    "text, suite, names",
    [
        (
            "# a list\npython3.14\n\n  g++   # a comment\ngit\n",
            "",
            "python3.14 g++ git",
        ),
        (SUITES, "sid", "python3.13 python3.13-venv python3.14"),
        (SUITES, "bullseye", "python3.9 libpython3.9-dev"),
        (SUITES, "bookworm", ""),
    ],
)
def test_package_lists_of_both_forms(tmp_path, text, suite, names):
    (tmp_path / "list").write_text(text)
    proc = root_shell(f"packages {suite}", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == names.split()


def test_a_root_is_stale_when_its_own_suite_changes_only(tmp_path):
    (tmp_path / "list").write_text(SUITES)
    stamp = "mkdir new && install_root new root sid && "
    steps = [
        ("up_to_date root sid", 0),
        ("sed -i 's/^bullseye: /bullseye: zlib1g /' list && up_to_date root sid", 0),
        ("sed -i 's/^sidux: /sid: /' list && up_to_date root sid", 1),
    ]
    for code, status in steps:
        proc = root_shell(stamp + code, cwd=tmp_path)
        assert proc.returncode == status, (code, proc.stderr)
        stamp = ""
    assert not (tmp_path / "new").exists()


def as_another_user():
    """The command prefix that runs a command as a user other than root."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("running as root, and no setpriv to run as another user")
    return [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.mark.parametrize(
    "script, args, line",
    [
        ("sid-root", [], "sid root not available: making it needs the root user"),
        ("arm64-root", ["--root", "3.9"], "arm64 root not available: making it"),
    ],
)
def test_a_root_that_cannot_be_made_ends_with_status_3(script, args, line):
    # scripts/test and scripts/wheels leave a root's parts out on status 3,
    # and print its last "not available" line; any other status is a failure.
    prefix = as_another_user()
    with tempfile.TemporaryDirectory() as cache:
        os.chmod(cache, 0o777)
        proc = run(
            [*prefix, str(SCRIPTS / script), *args],
            env={**os.environ, "XDG_CACHE_HOME": cache},
        )
    assert proc.returncode == 3, proc.stderr
    assert proc.stderr.splitlines()[-1].startswith(line), proc.stderr
    assert proc.stdout == ""
