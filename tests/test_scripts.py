"""The interface of the project's scripts: the test command's options, the
requirement locks, the limits and requirement stamps of the shared shell
helpers, and what the Debian roots' scripts share (their mirror, package
stamps and status 3)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from typing import List, Tuple
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

import support

ROOT = Path(support.ROOT)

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
    # Nothing is built or run: the help or the error comes at once.
    started = time.monotonic()
    proc = the_test_command(*args)
    assert proc.returncode == status, proc.stdout + proc.stderr
    if error:
        # The error and the one-line usage, not the whole help.
        first, usage = proc.stderr.splitlines()
        assert first.startswith(f"scripts/test: {error}")
        assert usage.startswith("usage: scripts/test [--quick | --list] ")
        assert usage.endswith("scripts/test --help gives the options")
        assert proc.stdout == ""
    else:
        help_text = proc.stdout
        assert (
            "scripts/test --quick" in help_text and "scripts/test --list" in help_text
        )
        assert proc.stderr == ""
    assert time.monotonic() - started < 10


def test_ci_runs_the_readme_command_with_the_options_it_names():
    # .ci/run's command is the README's, and any option it adds is named
    # there beside it; CI's own environment (CI=true) changes no part, so
    # that a user who runs that command runs what CI runs.
    readme = (ROOT / "README.md").read_text()
    (command,) = re.findall(
        r"^exec (scripts/test.*)$", (ROOT / ".ci/run").read_text(), re.M
    )
    assert "\n    scripts/test\n" in readme
    assert f"`{command}`" in readme
    args = [*command.split()[1:], "--list", "--no-root"]
    environment = {k: v for k, v in os.environ.items() if k != "CI"}
    user, ci = (
        run([str(SCRIPTS / "test"), *args], env={**environment, **extra}).stdout
        for extra in ({}, {"CI": "true"})
    )
    assert "limit" in user and user == ci


@pytest.mark.parametrize(
    "args, status, said",
    [
        (["--help"], 0, "scripts/format --check   only report"),
        (["-h"], 0, "scripts/format --check   only report"),
        (["--chek"], 2, "scripts/format: unknown option or argument: --chek"),
        (["--check", "--check"], 2, "scripts/format: one option at most"),
    ],
)
def test_format_rewrites_nothing_on_help_or_a_wrong_option(
    tmp_path, args, status, said
):
    # From a copy of the script with no tools beside it: anything past the
    # options would need the tools' environment and fail otherwise.
    (tmp_path / "scripts").mkdir()
    script = shutil.copy(SCRIPTS / "format", tmp_path / "scripts" / "format")
    proc = run([script, *args], cwd=tmp_path)
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert said in (proc.stdout if status == 0 else proc.stderr)
    if status:
        assert (
            proc.stderr.splitlines()[-1] == "usage: scripts/format [--check | --help]"
        )
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["format", "scripts"]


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


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_to_the_shell_of_a_step_stops_the_step_and_its_heartbeat(number):
    # A script's own shell that is told to stop, as a test command's is,
    # leaves no heartbeat printing and no child of the step behind.  The
    # shell starts with the signal's default disposition: one that it finds
    # ignored (as a job started in the background of a script finds SIGINT)
    # it cannot trap, and then ignores too.
    with subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import os, signal, sys\n"
            f"signal.signal({int(number)}, signal.SIG_DFL)\n"
            "os.execvp('bash', ['bash', *sys.argv[1:]])",
            "-c",
            'set -euo pipefail; . "$0"; step "a long step" 60 sleep 60',
            str(SCRIPTS / "lib" / "python.sh"),
        ],
        stderr=subprocess.PIPE,
        text=True,
        env={
            **{k: v for k, v in os.environ.items() if k != "PCT_STEP_FILE"},
            "PCT_HEARTBEAT": "1",
        },
    ) as shell_process:
        assert shell_process.stderr is not None
        # Until the step's first heartbeat.
        line = "-"
        while "... a long step: 1 s" not in line:
            line = shell_process.stderr.readline()
            assert line, "the step ended before its first heartbeat"
        shell_process.send_signal(number)
        # The pipe closes once every process that holds it is gone: a
        # heartbeat left behind keeps it open past the timeout.
        _, rest = shell_process.communicate(timeout=5)
        assert shell_process.returncode == 130
    assert "... a long step" not in rest, rest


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
    entries: List[Tuple[Requirement, List[str]]] = []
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


def input_of(name):
    """requirements/NAME.in as ([the sets it includes], [its requirements]),
    each requirement as its normal text."""
    included, direct = [], []
    for line in (REQUIREMENTS / f"{name}.in").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line.startswith("-r "):
            included.append(line[3:].strip()[: -len(".in")])
        elif line:
            direct.append(str(Requirement(line)))
    return included, direct


def test_dependency_groups_say_what_the_inputs_say():
    # pyproject.toml's [dependency-groups] are what pip --group and uv read;
    # the inputs are what the locks are made from. A pin changed in one and
    # not the other fails here.
    groups = tomllib.loads((ROOT / "pyproject.toml").read_text())["dependency-groups"]
    assert set(groups) == set(SETS) | {"dev"}
    for name in SETS:
        included = [e["include-group"] for e in groups[name] if isinstance(e, dict)]
        direct = [str(Requirement(e)) for e in groups[name] if isinstance(e, str)]
        assert (included, direct) == input_of(name), name
    assert groups["dev"] == [{"include-group": "test"}, {"include-group": "tools"}]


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


def test_an_environment_of_another_minor_version_is_made_anew(tmp_path):
    # .venv/tools moves to a newer interpreter (scripts/format): an
    # environment that runs but is of another minor version is replaced.
    # The interpreter is a stand-in that logs "made" for `-m venv DIR` (and
    # makes DIR an environment of this interpreter); the first environment
    # runs and says it is 3.8.
    log = tmp_path / "made"
    log.touch()
    python = tmp_path / "python"
    python.write_text(
        "#!/bin/sh\n"
        f'if [ "$1" = -m ]; then echo made >>"{log}"; mkdir -p "$3/bin"; '
        f'ln -s "{sys.executable}" "$3/bin/python"; exit 0; fi\n'
        f'exec "{sys.executable}" "$@"\n'
    )
    python.chmod(0o755)
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    old = venv / "bin" / "python"
    old.write_text("#!/bin/sh\necho 3.8\n")
    old.chmod(0o755)
    (tmp_path / "lock.txt").write_text("")
    prepare = (
        "install_requirements() { :; }; "
        f'prepare_venv "{python}" "{venv}" "{tmp_path}/lock.txt"'
    )
    for made in ("made\n", "made\n"):
        proc = shell(prepare)
        assert proc.returncode == 0, proc.stderr
        assert log.read_text() == made, proc.stderr
    assert (venv / "bin" / "python").resolve() == Path(sys.executable).resolve()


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
    assert "line-binding" in proc.stdout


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


# -- the test command's scheduler (scripts/lib/scheduler.py) -----------------
#
# Fake parts: `sh -c` scripts that sleep, fail and print, run by the scheduler
# as scripts/test hands it its parts, each in the test's own folder (their
# current directory), where they leave files for the test to read.

SCHEDULER = SCRIPTS / "lib" / "scheduler.py"
STAMPED = re.compile(r"^\[ *\d+ s\] (.*)$")
# A part's record of itself: its share and the nanoseconds it began and ended.
RECORDED = 'echo "$PCT_CORES $(date +%s%N)" >"$0.t"; {}; echo "$(date +%s%N)" >>"$0.t"'
# Until the file "go" exists (at most 30 s).
HELD = "i=0; until [ -e go ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i + 1)); done"


def fake(name, script, needs="-", limit=60, env=(), args=()):
    """The words of a part that runs `sh -c script name args...`."""
    command = ["sh", "-c", script, name, *args]
    return ["--part", name, str(limit), needs, str(len(env)), *env] + [
        str(len(command)),
        *command,
    ]


def fake_root(script, limit=60):
    command = ["sh", "-c", script, "sid-root"]
    return [
        "--root",
        str(limit),
        "Debian sid root (a stand-in)",
        str(len(command)),
    ] + command


# The sanitizer run preloads its runtimes into every process; a fake part
# that crashes on purpose would then end in the sanitizer's report instead of
# its own signal.  The scheduler and its parts run no module code.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def schedule(folder, *words, cores=4, jobs=None, heartbeat=0, timeout=60):
    environment = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    return run(
        [sys.executable, str(SCHEDULER), "--cores", str(cores)]
        + ["--jobs", str(jobs or cores), "--heartbeat", str(heartbeat)]
        + ["--kill-after", "1", "--logs", str(folder / "logs"), "--tree", str(folder)]
        + list(words),
        cwd=folder,
        timeout=timeout,
        env=environment,
    )


def events(stdout):
    """The scheduler's own lines, without their times."""
    return [m[1] for m in map(STAMPED.match, stdout.splitlines()) if m]


def run_folder(folder):
    """The folder of the one run's logs under ``folder``/logs."""
    (logs,) = (folder / "logs").iterdir()
    return logs


@pytest.mark.parametrize(
    "cores, jobs, parts, held, starts",
    [
        # More parts than cores: a core each (whichever ends first), at most
        # two at once.
        (2, 9, "A B C D", "", "A=1 B=1 C=1 D=1"),
        # An even share of the free cores, the rounding to the earlier parts.
        (7, 9, "A B C", "", "A=3 B=2 C=2"),
        # At most eight each (what the widest check uses).
        (20, 9, "A B", "", "A=8 B=8"),
        # One at a time: each takes its share of what the later ones leave.
        (4, 1, "A B C", "", "A=2 B=2 C=4"),
        # The sid root holds a core while it is made; the parts that need it
        # start once it is ready, in the table's order, with what is free
        # then.  A and B run until R2 has started.
        (5, 9, "R1:root A R2:root B", "A B", "A=1 B=1 R1=2 R2=1"),
    ],
)
def test_scheduler_starts_parts_in_order_within_the_core_budget(
    tmp_path, cores, jobs, parts, held, starts
):
    words = []
    for entry in parts.split():
        name, _, needs = entry.partition(":")
        work = HELD if name in held.split() else "sleep 0.3"
        # The last part to start lets the held ones end.
        if name == starts.split()[-1].split("=")[0] and held:
            work = "touch go"
        words += fake(name, RECORDED.format(work), needs or "host")
    if "root" in parts:
        # The root holds one core (it gets no PCT_CORES).
        words += fake_root(RECORDED.replace("$PCT_CORES", "1").format("sleep 0.5"))
    proc = schedule(tmp_path, *words, cores=cores, jobs=jobs)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    said = events(proc.stdout)
    started = [
        f"{m[1]}={m[2]}"
        for m in (re.match(r"start (\S+) \((\d+) of \d+ cores", s) for s in said)
        if m
    ]
    assert started == starts.split(), said
    # What the lines say is held never exceeds the cores.
    held_now = {"sid-root": 1} if "root" in parts else {}
    for text in said:
        m = re.match(r"(start|passed|FAILED|sid root) (\S+)(?: \((\d+) of)?", text)
        assert m, text
        if m[1] == "start":
            held_now[m[2]] = int(m[3])
        else:
            held_now.pop("sid-root" if m[1] == "sid root" else m[2])
        assert sum(held_now.values()) <= cores, (text, said)
    if "root" in parts:
        order = [text.split(" (")[0] for text in said]
        ready = next(
            i for i, text in enumerate(said) if text.startswith("sid root ready")
        )
        assert order.index("start R1") > ready and order.index("start R2") > ready
    # Nor did the parts themselves, as they ran, hold more; each had its
    # share in PCT_CORES.
    ran = {}
    for record in tmp_path.glob("*.t"):
        share, begun, ended = record.read_text().split()
        ran[record.stem] = (int(share), int(begun), int(ended))
    for name, share in (entry.split("=") for entry in starts.split()):
        assert ran[name][0] == int(share)
    for _, begun, _ in ran.values():
        holding = sum(s for s, b, e in ran.values() if b <= begun < e)
        assert holding <= cores, ran


@pytest.mark.parametrize(
    "root, limit, status, said, shown, note",
    [
        (
            "echo 'python3.15   3.15.2'",
            60,
            0,
            r"sid root ready in \d+ s",
            ("python3.15   3.15.2", r"done in \d+ s"),
            None,
        ),
        # Status 3: not available here, which is a note and no failure; the
        # note gives the root's last "not available" line.
        (
            "echo 'sid-root: checking' >&2; "
            "echo 'sid root not available: making it needs the root user' >&2; "
            "echo 'sid-root: nothing made' >&2; exit 3",
            60,
            0,
            r"sid root not available: its parts are left out",
            ("sid-root: nothing made", r"ended with exit 3 after \d+ s"),
            "not available here: R1 R2 "
            "(sid root not available: making it needs the root user)",
        ),
        (
            "echo 'debootstrap: broken' >&2; exit 1",
            60,
            1,
            r"FAILED sid-root \(exit 1\) after \d+ s: its parts are left out",
            ("debootstrap: broken", r"ended with exit 1 after \d+ s"),
            None,
        ),
        (
            "sleep 30",
            1,
            1,
            r"FAILED sid-root \(exit 124\) after \d+ s: its parts are left out",
            ("sid-root: begun", r"FAILED, stopped at its limit of 1 s"),
            None,
        ),
    ],
)
def test_parts_that_need_the_sid_root_wait_for_it_or_are_left_out(
    tmp_path, root, limit, status, said, shown, note
):
    proc = schedule(
        tmp_path,
        *fake("R1", "true", "root"),
        *fake("H", "sleep 0.2", "host"),
        *fake("R2", "true", "root"),
        *fake_root(f"echo 'sid-root: begun' >&2; sleep 0.3; {root}", limit),
        cores=2,
    )
    assert proc.returncode == status, proc.stdout + proc.stderr
    lines = events(proc.stdout)
    # The part that does not need the root starts at once, beside it.
    assert lines[0] == "start H (1 of 2 cores, limit 1 min; part 1 of 3)"
    (outcome,) = [i for i, text in enumerate(lines) if re.fullmatch(said, text)]
    roots = [i for i, text in enumerate(lines) if text.startswith("start R")]
    if status == 0 and note is None:
        assert len(roots) == 2 and min(roots) > outcome, lines
        assert "\npassed on: R1 H R2\n" in proc.stdout
    else:
        assert roots == [], lines
        assert "\npassed on: H\n" in proc.stdout
    # The root's whole output, indented, comes just before the outcome,
    # between the lines of its step.
    output, end = shown
    step = "  test: making or checking the sid root"
    assert f"\n{step} (limit {limit} s)\n  sid-root: begun\n" in proc.stdout
    assert f"\n  {output}\n" in proc.stdout
    assert re.search(rf"\n{step}: {end}\n\[ *\d+ s\] {said}\n", proc.stdout), (
        proc.stdout
    )
    assert proc.stdout.endswith(
        (f"\n{note}\n" if note else "\n") + ("FAILED on: sid-root\n" if status else "")
    ), proc.stdout


@pytest.mark.slow
@pytest.mark.parametrize(
    "script",
    [
        "(sleep 3; touch survived) & sleep 30",
        # Deaf to TERM: KILL follows, --kill-after (1 s) later.
        "trap '' TERM; (sleep 3; touch survived) & sleep 30",
    ],
)
def test_a_part_over_its_limit_is_stopped_with_its_children(tmp_path, script):
    started = time.monotonic()
    proc = schedule(
        tmp_path,
        *fake("slow", script, limit=1),
        *fake("beside", "sleep 2"),
        timeout=20,
    )
    took = time.monotonic() - started
    assert proc.returncode == 1, proc.stdout + proc.stderr
    lines = events(proc.stdout)
    assert any(
        re.fullmatch(
            r"FAILED slow: stopped at its limit of 0 min \(1 s\) after [123] s; "
            r"its output follows at the end; [12] of 2 parts done",
            text,
        )
        for text in lines
    ), lines
    assert any(text.startswith("passed beside in ") for text in lines), lines
    assert proc.stdout.endswith("\npassed on: beside\nFAILED on: slow\n")
    assert took < 10
    # What the part started was stopped with it.
    time.sleep(max(0, started + 4 - time.monotonic()))
    assert not (tmp_path / "survived").exists()


def test_heartbeat_names_each_running_part_its_step_and_what_waits(tmp_path):
    # At most two parts at once: C waits for A or B; D waits for the root.
    words = [
        *fake("A", 'echo "pytest -p no:cacheprovider" >"$PCT_STEP_FILE"; sleep 2.5'),
        *fake("D", "true", "root"),
        # B's pytest has shown its progress (-q's dots), twice.
        *fake("B", "echo '....  [ 12%]'; echo '....  [ 45%]'; echo ..; sleep 2.5"),
        *fake("C", "true"),
        *fake_root("sleep 2.5"),
    ]
    proc = schedule(tmp_path, *words, jobs=2, heartbeat=1)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    beats = [text for text in events(proc.stdout) if text.startswith("running: ")]
    pattern = (
        r"running: A [12] s: pytest [012] s; B [12] s, tests 45%; sid-root [12] s; "
        r"waiting: D C"
    )
    assert any(re.fullmatch(pattern, text) for text in beats), beats
    # While the first command runs, before any part, a heartbeat names it.
    first = ["sh", "-c", "sleep 2.5"]
    early = tmp_path / "early"
    early.mkdir()
    proc = schedule(early, *fake("A", "true"), "--first", "3", *first, heartbeat=1)
    assert proc.returncode == 0, proc.stdout
    assert re.search(r"\] running: the first command [12] s; waiting: A\n", proc.stdout)
    # None without a heartbeat.
    quiet = tmp_path / "quiet"
    quiet.mkdir()
    proc = schedule(quiet, *words, jobs=2, heartbeat=0)
    assert proc.returncode == 0 and "running:" not in proc.stdout, proc.stdout


SUMMARIES = {
    "ok": "echo collected 4 items; echo '===== 3 passed, 1 skipped in 0.12s ====='",
    # The last summary of a log counts; errors count as failed.
    "bad": "echo '== 1 passed in 0.01s =='; echo the bad part says why;"
    " echo '===== 2 failed, 1 passed, 1 error, 2 warnings in 1.50s ====='; exit 1",
    "quiet": "true",
    "crash": "echo about to crash; kill -SEGV $$",
    "short": "echo '1 passed, 3 deselected in 0.05s'",
}


def test_summary_lines_exit_status_and_the_failed_parts_output(tmp_path):
    words = [word for name, script in SUMMARIES.items() for word in fake(name, script)]
    notes = ["not in this run: 3.8: CPython 3.8 is not installed here", "a last note"]
    proc = schedule(tmp_path, *words, "--note", notes[0], "--note", notes[1])
    assert proc.returncode == 1, proc.stdout + proc.stderr
    lines = events(proc.stdout)
    for expected in [
        r"passed ok in \d+ s \(3 passed, 1 skipped in 0\.12s\)",
        r"FAILED bad \(exit 1\) in \d+ s \(2 failed, 1 passed, 1 error, 2 warnings "
        r"in 1\.50s\); its output follows at the end",
        r"passed quiet in \d+ s",
        r"FAILED crash \(exit 139\) in \d+ s; its output follows at the end",
        r"passed short in \d+ s \(1 passed, 3 deselected in 0\.05s\)",
    ]:
        expected += r"; [1-5] of 5 parts done"
        assert sum(bool(re.fullmatch(expected, text)) for text in lines) == 1, (
            expected,
            lines,
        )
    # Each end counts the parts done so far, each start its place.
    ends = [text.rsplit("; ", 1)[1] for text in lines if " in " in text]
    assert ends == [f"{k} of 5 parts done" for k in range(1, 6)], lines
    starts = [re.search(r"; (part \d of 5)\)$", t) for t in lines if "start" in t]
    assert [m and m[1] for m in starts] == [f"part {k} of 5" for k in range(1, 6)]
    run_logs = run_folder(tmp_path).relative_to(tmp_path)
    # After the parts' lines: each failed part's whole log, in the table's
    # order, then the summary.
    end = proc.stdout.split(f"] {lines[-1]}\n", 1)[1]
    expected_end = (
        f"\n==== output of the failed part bad ({run_logs}/bad.log)\n"
        "== 1 passed in 0.01s ==\nthe bad part says why\n"
        "===== 2 failed, 1 passed, 1 error, 2 warnings in 1.50s =====\n"
        f"\n==== output of the failed part crash ({run_logs}/crash.log)\n"
        "about to crash\n"
        "\ndurations: "
    )
    assert end.startswith(expected_end), proc.stdout
    durations, rest = end[len(expected_end) :].split("\n", 1)
    assert re.fullmatch(
        r"((ok|bad|quiet|crash|short) \d+ s, ){4}(ok|bad|quiet|crash|short) \d+ s; "
        r"all parts \d+ s",
        durations,
    ), durations
    assert rest == (
        "tests: 5 passed, 3 failed, 1 skipped\n"
        "passed on: ok quiet short\n"
        f"{notes[0]}\n{notes[1]}\n"
        "FAILED on: bad crash\n"
    )
    # When every part passes: status 0, no output of a part, no FAILED line.
    passing = tmp_path / "passing"
    passing.mkdir()
    proc = schedule(passing, *fake("ok", SUMMARIES["ok"]), *fake("quiet", "true"))
    assert proc.returncode == 0, proc.stdout
    assert "==== output" not in proc.stdout and "FAILED" not in proc.stdout
    assert proc.stdout.endswith(
        "\ntests: 3 passed, 0 failed, 1 skipped\npassed on: ok quiet\n"
    )


def test_each_run_keeps_its_logs_and_the_last_five_runs(tmp_path):
    base = tmp_path / "logs"
    older = [f"20260101-00000{i}-{1000 + i}" for i in range(6)]
    for name in older:
        (base / name).mkdir(parents=True)
    (base / "README").write_text("not a run's folder\n")
    # Every word of the command reaches it as it was given, and the part's
    # variables come with its share, limit and step file.
    printed = (
        'printf \'[%s]\\n\' "$@"; echo "cores=$PCT_CORES limit=$PCT_PART_LIMIT"; '
        'echo "step=$PCT_STEP_FILE"; echo "sweeps=$PCT_SKIP_SWEEPS counts=$PCT_SKIP_COUNTS"'
    )
    env = ["PCT_SKIP_SWEEPS=the sweeps run on 3.9 (2 usable cores)", "PCT_SKIP_COUNTS="]
    args = ["--", "a b", "", "$HOME", "it's", "--part"]
    proc = schedule(tmp_path, *fake("words", printed, limit=90, env=env, args=args))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    kept = sorted(path.name for path in base.iterdir() if path.is_dir())
    assert kept[:4] == older[2:] and len(kept) == 5
    new = base / kept[-1]
    assert (base / "README").exists()
    assert f"\n== logs: logs/{kept[-1]}/\n" in proc.stdout
    assert (new / "words.log").read_text() == (
        "[--]\n[a b]\n[]\n[$HOME]\n[it's]\n[--part]\n"
        "cores=4 limit=90\n"
        f"step={new}/words.step\n"
        "sweeps=the sweeps run on 3.9 (2 usable cores) counts=\n"
    )


@pytest.mark.slow
@pytest.mark.parametrize("phase", ["parts", "first"])
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupt_stops_every_part_and_the_root(tmp_path, number, phase):
    lasting = 'touch "$0.begun"; (sleep 3; touch "$0.survived") & sleep 30'
    command = [sys.executable, str(SCHEDULER), "--cores", "4", "--jobs", "4"]
    command += ["--heartbeat", "0", "--logs", str(tmp_path / "logs")]
    command += fake("A", lasting) + fake("R", "true", "root") + fake_root(lasting)
    # In the first phase: the root being made and the first command's step
    # with its heartbeat, as when the first environment is installed.
    first = [
        "bash",
        "-c",
        'set -euo pipefail; . "$0"; touch first.begun;'
        " step \"the first step\" 60 sh -c '(sleep 3; touch first.survived) & sleep 30'",
        str(SCRIPTS / "lib" / "python.sh"),
    ]
    if phase == "first":
        command += ["--first", str(len(first)), *first]
    with subprocess.Popen(
        command,
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={
            **{k: v for k, v in os.environ.items() if k != "PCT_STEP_FILE"},
            "PCT_HEARTBEAT": "1",
        },
    ) as scheduler:
        begun = ("A", "sid-root") if phase == "parts" else ("first", "sid-root")
        for _ in range(200):
            if all((tmp_path / f"{n}.begun").exists() for n in begun):
                break
            time.sleep(0.05)
        if phase == "first":
            time.sleep(1.5)  # until the step's heartbeat runs
        started = time.monotonic()
        scheduler.send_signal(number)
        # Both pipes close: no heartbeat (nor anything else) still holds them.
        out, err = scheduler.communicate(timeout=10)
    assert scheduler.returncode == 130, out
    assert re.search(r"\] interrupted: parts stopped\n$", out), out
    assert "start R" not in out and "durations:" not in out
    if phase == "first":
        assert "... the first step: 1 s" in err and "start A" not in out
    time.sleep(max(0, started + 3.5 - time.monotonic()))
    assert list(tmp_path.glob("*.survived")) == []


@pytest.mark.parametrize("status", [0, 7])
def test_the_first_command_runs_after_the_root_began_and_before_the_parts(
    tmp_path, status
):
    first = [
        "sh",
        "-c",
        "i=0; until [ -e root-begun ] || [ $i -ge 200 ]; do sleep 0.05; i=$((i + 1)); "
        f"done; ls root-begun; exit {status}",
    ]
    proc = schedule(
        tmp_path,
        *fake("A", "true"),
        *fake_root("touch root-begun; sleep 0.5"),
        "--first",
        str(len(first)),
        *first,
    )
    assert proc.returncode == (status or 0), proc.stdout + proc.stderr
    before, _, after = proc.stdout.partition("\nroot-begun\n")
    assert before.startswith("== Debian sid root (a stand-in), made beside")
    if status:
        # Nothing runs after a failed first command.
        assert after == ""
    else:
        assert after.startswith("\n== 1 parts, at most 4 at once, within 4 usable")
        # The root, still being made, holds one of the four cores.
        assert re.search(r"\n\[ *\d+ s\] start A \(3 of 4 cores", after), after


@pytest.mark.parametrize(
    "words, error",
    [
        (["--cores", "two"], "--cores is not a whole number: 'two'"),
        (["--bogus"], "unknown option: --bogus"),
        (fake("A", "true")[:-1], "the command of A is missing"),
        (fake("A", "true", "root"), "a part needs the root, and there is no --root"),
        (fake("A", "true") + fake("A", "true"), "part names must differ"),
        (
            ["--part", "A", "60", "-", "1", "PCT_CORES"],
            "not VARIABLE=VALUE: 'PCT_CORES'",
        ),
    ],
)
def test_scheduler_refuses_a_table_it_cannot_read(tmp_path, words, error):
    proc = schedule(tmp_path, *words)
    assert proc.returncode == 2
    assert proc.stderr.startswith(f"scheduler.py: {error}"), proc.stderr
    assert not (tmp_path / "logs").exists()
