"""The interface of the project's scripts: the test command's options, the
requirement locks, the limits and requirement stamps of the shared shell
helpers, and what the Debian roots' scripts share (their mirror, package
stamps and status 3)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from importlib import metadata

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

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


REQUIREMENTS = ROOT / "requirements"
SETS = sorted(path.stem for path in REQUIREMENTS.glob("*.in"))

# Where the locks are installed: each supported CPython at its first and a
# late patch release (a lock may fork at a patch release), on the processors
# of the Linux wheels.
ENVIRONMENTS = [
    {
        "python_version": f"3.{minor}",
        "python_full_version": f"3.{minor}.{patch}",
        "platform_machine": machine,
        "sys_platform": "linux",
        "platform_system": "Linux",
        "os_name": "posix",
        "implementation_name": "cpython",
        "platform_python_implementation": "CPython",
    }
    for minor in range(9, 16)
    for patch in (0, 99)
    for machine in ("x86_64", "aarch64")
]


def set_inputs(name):
    """The sets that requirements/NAME.in includes (itself last, each once)
    and the direct requirements of all of them."""
    names, direct = [], []
    for line in (REQUIREMENTS / f"{name}.in").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line.startswith("-r "):
            more, reqs = set_inputs(line[3:].strip()[: -len(".in")])
            names += [n for n in more if n not in names]
            direct += reqs
        elif line:
            direct.append(Requirement(line))
    return names + [name], direct


def lock_entries(name):
    """[(requirement, hashes)] of the lock requirements/NAME.txt."""
    entries = []
    for line in (REQUIREMENTS / f"{name}.txt").read_text().splitlines():
        if line[:1].isalnum():
            entries.append((Requirement(line.rstrip(" \\")), []))
        elif line.strip().startswith("--hash="):
            entries[-1][1].append(line.strip().rstrip(" \\"))
    return entries


def locked_for(entries, environment):
    """{name: version} of the entries whose markers ``environment`` meets."""
    pins = {}
    for req, _ in entries:
        if req.marker is None or req.marker.evaluate(environment):
            name = canonicalize_name(req.name)
            assert name not in pins, f"{name} locked twice for {environment}"
            (spec,) = req.specifier
            assert spec.operator == "==", req
            pins[name] = spec.version
    return pins


def test_every_set_that_a_script_names_has_an_input_and_a_lock():
    assert {path.stem for path in REQUIREMENTS.glob("*.txt")} == set(SETS)
    # scripts/lock writes every lock; the scripts, CI and the cibuildwheel
    # settings name only sets that exist.
    written = re.findall(r"^lock (\S+) ", (SCRIPTS / "lock").read_text(), re.M)
    assert sorted(written) == SETS
    named = set()
    for path in [*SCRIPTS.iterdir(), ROOT / ".ci" / "run", ROOT / "pyproject.toml"]:
        if path.is_file():
            named |= set(
                re.findall(r"requirements/([a-z0-9_-]+)\.txt", path.read_text())
            )
    assert named and named <= set(SETS)


@pytest.mark.parametrize("name", SETS)
def test_lock_holds_its_inputs_and_the_locks_it_includes(name):
    # A lock that was not written again after its input changed, or a set
    # locked apart from the larger set that includes it, fails here before it
    # fails an install (or the stamps of a larger set claim a smaller one that
    # the environment does not hold).
    entries = lock_entries(name)
    assert entries
    assert [req for req, hashes in entries if not hashes] == []
    included, direct = set_inputs(name)
    for environment in ENVIRONMENTS:
        pins = locked_for(entries, environment)
        for req in direct:
            if req.marker is None or req.marker.evaluate(environment):
                (spec,) = req.specifier
                assert pins.get(canonicalize_name(req.name)) == spec.version, (
                    req,
                    environment,
                )
        for other in included[:-1]:
            theirs = locked_for(lock_entries(other), environment)
            assert theirs.items() <= pins.items(), (other, environment)


def test_requirement_sets_include_what_scripts_run_needs():
    # scripts/run installs build.txt; an environment prepared with test.txt
    # holds it whole (the test above), so it finds it stamped.
    for lock, expected in [
        ("test", ["pip", "build", "release", "test"]),
        ("build", ["pip", "build"]),
        ("emulated", ["emulated"]),
    ]:
        proc = shell(f'requirements_closure "$PCT_ROOT/requirements/{lock}.txt"')
        assert proc.returncode == 0, proc.stderr
        assert [line.split("/")[-1] for line in proc.stdout.split()] == [
            f"{name}.txt" for name in expected
        ]


def test_an_environment_installs_a_lock_unless_its_stamps_hold_it(tmp_path):
    # Four sets: big includes small, which includes pip, as does other. The
    # install itself is a stand-in that logs the lock it is given, and fails
    # while the file "fail" exists.
    sets = {
        "pip": "",
        "small": "-r pip.in\n",
        "big": "-r small.in\n",
        "other": "-r pip.in\n",
    }
    folder = tmp_path / "requirements"
    folder.mkdir()
    for name, text in sets.items():
        (folder / f"{name}.in").write_text(text + f"{name}==1\n")
        (folder / f"{name}.txt").write_text(f"{name}==1\n")
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").symlink_to(sys.executable)
    log = tmp_path / "installed"
    log.touch()
    stand_in = (
        f'install_requirements() {{ echo "${{2##*/}}" >>"{log}"; [ ! -e "{tmp_path}/fail" ]; }}; '
        f'prepare_venv "{sys.executable}" "{venv}" "{folder}/$1.txt" || echo status=$?'
    )
    for action, installs in [
        ("big", "big.txt"),  # a new environment
        ("small", None),  # held by big's install
        ("pip", None),
        ("big", None),
        ("edit small", None),  # scripts/lock wrote small.txt anew
        ("small", "small.txt"),
        ("big", "big.txt"),  # small's install removed what big added
        ("other", "other.txt"),
        ("pip", None),
        ("small", "small.txt"),
        ("fail big", "big.txt"),
        ("small", "small.txt"),  # a failed install leaves no stamp behind
    ]:
        before = log.read_text()
        verb, _, name = action.rpartition(" ")
        if verb == "edit":
            with open(folder / f"{name}.txt", "a") as lock:
                lock.write("# written again\n")
            continue
        if verb == "fail":
            (tmp_path / "fail").touch()
        proc = shell(f"set -- {name}; {stand_in}")
        (tmp_path / "fail").unlink(missing_ok=True)
        assert proc.stdout.strip() == ("status=1" if verb == "fail" else ""), action
        added = log.read_text()[len(before) :]
        assert added == (f"{installs}\n" if installs else ""), (action, proc.stderr)


def unlocked(tmp_path, entries):
    lock = tmp_path / "lock.txt"
    lock.write_text(
        "# This file was autogenerated\n"
        + "".join(
            f"{entry} \\\n    --hash=sha256:00 \\\n    --hash=sha256:11\n"
            "    # via -r requirements/test.in\n"
            for entry in entries
        )
    )
    return shell(f'unlocked_packages "{sys.executable}" "{lock}"')


PYTEST = metadata.version("pytest")
PIP = metadata.version("pip")


@pytest.mark.parametrize(
    "entries, error, kept, removed",
    [
        # This environment holds pytest and its dependencies: only pytest is
        # locked, so the others go; pip and the module itself always stay.
        (
            [f"pytest=={PYTEST} ; python_full_version >= '3.9'", f"pip=={PIP}"],
            None,
            ["pytest", "pip", "pre-config-tesra"],
            ["pluggy", "iniconfig"],
        ),
        # An entry whose marker this interpreter does not meet holds nothing.
        (["pytest==0.1 ; python_version < '3'"], None, ["pip"], ["pytest"]),
        (
            ["absent-package==1.0 ; python_version < '3'", f"pytest=={PYTEST}"],
            None,
            ["pytest"],
            ["pluggy"],
        ),
        (["pytest==0.1"], f"pytest {PYTEST} (locked: 0.1)", None, None),
        (["absent-package==1.0"], "absent-package missing (locked: 1.0)", None, None),
    ],
)
def test_unlocked_packages_are_what_the_lock_does_not_hold_here(
    tmp_path, entries, error, kept, removed
):
    proc = unlocked(tmp_path, entries)
    if error:
        assert proc.returncode == 1 and error in proc.stderr, proc.stderr
        return
    assert proc.returncode == 0, proc.stderr
    names = proc.stdout.split()
    assert set(removed) <= set(names) and not set(kept) & set(names), names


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
