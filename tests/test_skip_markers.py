"""The tests that some runs skip by marker (tests/conftest.py): what each
variable skips, and the check that fails a run in which a file has lost its
marker.  Each case runs a throwaway suite with this suite's conftest and
configuration, whose test_bench.py and test_nomemory.py are stand-ins."""

import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

import support

ROOT = Path(support.ROOT)

# Thirteen pytest runs: ten seconds on one core.
pytestmark = pytest.mark.slow

BENCH = """\
import pytest

pytestmark = pytest.mark.benchmark


def test_timing():
    pass


@pytest.mark.counts
def test_instructions():
    pass
"""
# The counts test renamed, moved into a class, and without its marker.
RENAMED = BENCH.replace("def test_instructions", "def test_callgrind_counts")
IN_A_CLASS = BENCH.replace(
    "@pytest.mark.counts\ndef test_instructions():\n    pass\n",
    "class TestCounting:\n"
    "    @pytest.mark.counts\n"
    "    def test_instructions(self):\n"
    "        pass\n",
)
UNMARKED = BENCH.replace("@pytest.mark.counts\n", "")

NOMEMORY = """\
import pytest


@pytest.mark.sweeps
def test_call_under_allocation_failures():
    pass
"""

COUNTS = {"PCT_SKIP_COUNTS": "counts elsewhere"}
SWEEPS = {"PCT_SKIP_SWEEPS": "sweeps elsewhere"}
SANITIZER = {"PCT_UNDER_SANITIZER": "1"}
UNDER_SANITIZER = "under the sanitizer: benchmarks and callgrind"
LOST = "no test of test_bench.py carries the marker counts"
# The outcome of a test in a run, or the start of the reason it was skipped
# for.
P = "passed"
SWEEP = "test_call_under_allocation_failures"
ALL_PASS = {"test_timing": P, "test_instructions": P, SWEEP: P}


@pytest.fixture
def suite(tmp_path):
    """suite(bench, *args, env) -> (exit status, {test: outcome}, output):
    a run of the throwaway suite with ``bench`` as its test_bench.py."""
    (tmp_path / "tests").mkdir()
    shutil.copy(ROOT / "pyproject.toml", tmp_path)
    for name in ("conftest.py", "support.py", "_builds.py"):
        shutil.copy(ROOT / "tests" / name, tmp_path / "tests")
    (tmp_path / "tests" / "test_nomemory.py").write_text(NOMEMORY)
    # Whatever this run skips, the throwaway one skips only what a case asks.
    base = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("PCT_SKIP_") and key != "PCT_UNDER_SANITIZER"
    }

    def run(bench, *args, env):
        (tmp_path / "tests" / "test_bench.py").write_text(bench)
        report = tmp_path / "report.xml"
        if report.exists():
            report.unlink()
        proc = subprocess.run(
            [sys.executable, "-m", "pytest", "-p", "no:cacheprovider"]
            + [f"--junitxml={report}", *args],
            cwd=tmp_path,
            env={**base, **env},
            capture_output=True,
            text=True,
            timeout=120,
        )
        outcomes = {}
        for case in ElementTree.parse(report).iter("testcase"):
            skipped = case.find("skipped")
            if skipped is not None:
                outcome = skipped.get("message", "")
            elif case.find("error") is not None or case.find("failure") is not None:
                outcome = "error"
            else:
                outcome = P
            outcomes[case.get("name")] = outcome
        return proc.returncode, outcomes, proc.stdout + proc.stderr

    return run


def case(name, bench, args, env, status, outcomes):
    return pytest.param(bench, args, env, status, outcomes, id=name)


@pytest.mark.parametrize(
    "bench, args, env, status, outcomes",
    [
        # Each variable skips the tests of its marker, with its text.
        case(
            "counts",
            BENCH,
            [],
            COUNTS,
            0,
            {**ALL_PASS, "test_instructions": "counts elsewhere"},
        ),
        case("sweeps", BENCH, [], SWEEPS, 0, {**ALL_PASS, SWEEP: "sweeps elsewhere"}),
        # A renamed test keeps its marker, and so its skip; so does a test
        # moved into a class.
        case(
            "renamed",
            RENAMED,
            [],
            COUNTS,
            0,
            {"test_timing": P, SWEEP: P, "test_callgrind_counts": "counts elsewhere"},
        ),
        case(
            "in-a-class",
            IN_A_CLASS,
            [],
            COUNTS,
            0,
            {**ALL_PASS, "test_instructions": "counts elsewhere"},
        ),
        # The sanitizer run's reason comes first where both skip a test.
        case(
            "sanitizer",
            BENCH,
            [],
            {**SANITIZER, **COUNTS},
            0,
            {
                **ALL_PASS,
                "test_timing": UNDER_SANITIZER,
                "test_instructions": UNDER_SANITIZER,
            },
        ),
        # Runs that leave the marked tests out are no false alarm.
        case("-k", BENCH, ["-k", "timing"], COUNTS, 0, {"test_timing": P}),
        case(
            "-m", BENCH, ["-m", "not counts"], COUNTS, 0, {"test_timing": P, SWEEP: P}
        ),
        case(
            "--deselect",
            BENCH,
            ["--deselect", "tests/test_bench.py::test_instructions"],
            COUNTS,
            0,
            {"test_timing": P, SWEEP: P},
        ),
        case(
            "node-id",
            BENCH,
            ["tests/test_bench.py::test_timing"],
            COUNTS,
            0,
            {"test_timing": P},
        ),
        # A file that has lost its marker fails the collection, whatever the
        # run leaves out or skips, and runs nothing.
        case("lost", UNMARKED, [], COUNTS, 2, {"tests.test_bench": "error"}),
        case(
            "lost-k", UNMARKED, ["-k", "timing"], {}, 2, {"tests.test_bench": "error"}
        ),
        case(
            "lost-m",
            UNMARKED,
            ["-m", "not counts"],
            {},
            2,
            {"tests.test_bench": "error"},
        ),
    ],
)
def test_markers_choose_the_skipped_tests(suite, bench, args, env, status, outcomes):
    code, got, output = suite(bench, *args, env=env)
    assert code == status, output
    assert got.keys() == outcomes.keys(), output
    for name, want in outcomes.items():
        assert got[name].startswith(want), (name, got[name], output)
    if status:
        assert LOST in output


def test_with_workers_a_file_that_lost_its_marker_runs_none_of_its_tests(suite):
    # pytest-xdist runs the rest after a failed collection: that file's tests
    # (a sweep taking its hour, say) are left out.
    pytest.importorskip("xdist")
    code, got, output = suite(UNMARKED, "-n", "2", env=COUNTS)
    assert code == 1, output
    assert got == {"tests.test_bench": "error", SWEEP: P}, output
    assert LOST in output
