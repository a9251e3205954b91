"""Shared fixtures.

Everything that touches process-wide state (importing the module, sys.argv,
the shared default parser, sub-interpreters) runs in a fresh interpreter
through ``run_python``.
"""

import os
import sys
from pathlib import Path

import pytest
import support
from _builds import BUILDS, build_environment
from support import usable_cores


def pytest_configure(config):
    # Under pytest-xdist every worker gets an even part of this run's cores
    # (at least one) as its own PCT_CORES, before any test module reads it:
    # the sweeps' worker pools and the benchmark's callgrind runs then keep
    # within the run's budget instead of each taking all of it.  (Workers
    # have workerinput; the variables that xdist sets for them are inherited
    # by every process that their tests start, so they cannot tell.)
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None and workerinput["workercount"] > 1:
        share = max(1, usable_cores() // workerinput["workercount"])
        os.environ["PCT_CORES"] = str(share)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    # `-n auto` (the quick tier): a worker for each usable core, by the same
    # rule as every other check (PCT_CORES, else this process's cores); with
    # one core, no workers at all, and the run keeps its single order.
    cores = usable_cores()
    return cores if cores > 1 else 0


@pytest.fixture
def run_python(tmp_path):
    """run_python(code, *argv, **options) -> support.Result: support.run_child
    in ``tmp_path`` unless ``cwd`` is given."""

    def run(code, *argv, cwd=None, **options):
        return support.run_child(code, *argv, cwd=cwd or tmp_path, **options)

    return run


@pytest.fixture(params=BUILDS)
def build_env(request):
    """The environment of a child that imports each build in turn."""
    return build_environment(request.param)


# The tests that some runs leave out are chosen by marker (pyproject.toml
# describes each).  The long checks, which the test command runs on some
# versions only when cores are few: each variable, when set, is the reason
# for skipping the tests that carry its marker.
LONG_CHECKS = {
    "PCT_SKIP_SWEEPS": "sweeps",
    "PCT_SKIP_COUNTS": "counts",
}
# Under the sanitizer (scripts/sanitize sets PCT_UNDER_SANITIZER) the module
# imported everywhere is the instrumented build first on PYTHONPATH, and
# every process has the sanitizer runtimes preloaded.  Tests that examine
# the production shared object, or build, install or benchmark copies of
# their own, check nothing there that the usual run does not: they are
# skipped, each with its reason.
UNDER_SANITIZER = {
    "production_object": "examines the production shared object; the instrumented "
    "build links the sanitizer runtimes",
    "packaging": "builds and installs wheels: compilers and pip under the preloaded "
    "sanitizer runtimes, none of the module's code",
    "benchmark": "benchmarks and callgrind: timings of an instrumented build say "
    "nothing, and valgrind cannot run beside the sanitizer",
    "uninstrumented_builds": "builds uninstrumented variants of its own",
}
# The file whose tests carry each of those markers.  Whenever a run collects
# one of these files whole, some test of it must carry the marker, or the
# collection fails: a marker lost or moved would otherwise let the runs above
# skip nothing without a word.
MARKED_IN = {
    "sweeps": "test_nomemory.py",
    "counts": "test_bench.py",
    "production_object": "test_artifact.py",
    "packaging": "test_distribution.py",
    "benchmark": "test_bench.py",
    "uninstrumented_builds": "test_import.py",
}


def _skips():
    """{marker: reason} of the tests that this run skips by marker, the
    sanitizer's first (the reason a test that two of them skip shows)."""
    skips = {}
    if os.environ.get("PCT_UNDER_SANITIZER"):
        for marker, reason in UNDER_SANITIZER.items():
            skips[marker] = f"under the sanitizer: {reason}"
    for variable, marker in LONG_CHECKS.items():
        if os.environ.get(variable):
            skips[marker] = os.environ[variable]
    return skips


def _carries(node, marker):
    """Whether a test, or a test of a class, carries ``marker``."""
    if node.get_closest_marker(marker) is not None:
        return True
    # A class's tests are collected after its file's report: their own marks
    # are on their functions still.
    return isinstance(node, pytest.Class) and any(
        mark.name == marker
        for member in vars(node.obj).values()
        for mark in getattr(member, "pytestmark", ())
    )


# The files of this run whose collection failed so: none of their tests runs
# (with pytest-xdist's workers, a failed collection stops nothing).
_unmarked = set()


# Around every other reader of a file's report (pytest's own count of
# failures, pytest-xdist, the terminal), so that they all see it failed.  A
# file's report holds every test of the file whatever -k, -m or --deselect
# leave out afterwards; a run that names tests of the file (FILE::TEST)
# makes none, so it is not checked.
@pytest.hookimpl(wrapper=True)
def pytest_collectreport(report):
    _check_markers(report)
    return (yield)


def _check_markers(report):
    name = report.nodeid.rsplit("/", 1)[-1]
    if not report.passed or "::" in report.nodeid or name not in MARKED_IN.values():
        return
    lost = [
        marker
        for marker, file_name in MARKED_IN.items()
        if file_name == name
        and not any(_carries(node, marker) for node in report.result)
    ]
    if lost:
        _unmarked.add(name)
        report.outcome = "failed"
        report.longrepr = (
            f"no test of {name} carries the marker{'s' * (len(lost) > 1)} "
            f"{', '.join(lost)}, by which some runs skip its tests "
            "(tests/conftest.py, MARKED_IN): put it back on them, or change MARKED_IN"
        )


# Run after every other test file: they build and install the distribution
# and run the unpacked sdist's whole suite again, so a fault in the module
# would first show there; after the behaviour tests, -x names the test of
# the behaviour instead.  Workers (pytest-xdist) run tests in no set order,
# so a run with workers leaves them out (--defer-last) and a second run
# without workers takes them alone (--only-last): scripts/test --quick.
LAST = ("test_distribution.py",)


def pytest_addoption(parser):
    parser.addoption(
        "--defer-last",
        metavar="FILE",
        help=f"leave out the tests of {', '.join(LAST)} and write their ids to FILE",
    )
    parser.addoption(
        "--only-last",
        action="store_true",
        help=f"run only the tests of {', '.join(LAST)}",
    )


# After the choice of -m and -k, so that only chosen tests are deferred.
@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.path.name in LAST)
    deferred = config.getoption("defer_last")
    if deferred or config.getoption("only_last"):
        # Each worker collects the same tests, so each writes the same file.
        keep, left = [], []
        for item in items:
            (keep if (item.path.name in LAST) != bool(deferred) else left).append(item)
        if deferred:
            Path(deferred).write_text("".join(f"{item.nodeid}\n" for item in left))
        if left:
            config.hook.pytest_deselected(items=left)
        items[:] = keep
    if _unmarked:
        left = [item for item in items if item.path.name in _unmarked]
        config.hook.pytest_deselected(items=left)
        items[:] = [item for item in items if item.path.name not in _unmarked]
    skips = _skips()
    for item in items:
        for marker, reason in skips.items():
            if item.get_closest_marker(marker) is not None:
                item.add_marker(pytest.mark.skip(reason=reason))
                break


def pytest_terminal_summary(terminalreporter):
    # The leak rounds judge the interpreter's total reference count only on a
    # debug build; say so where it is not judged, so that a run without the
    # debug builds does not pass as if it had been.
    ran_leaks = any(
        report.nodeid.startswith("tests/test_leaks.py")
        for reports in terminalreporter.stats.values()
        for report in reports
        if getattr(report, "when", None) == "call"
    )
    if ran_leaks and not hasattr(sys, "gettotalrefcount"):
        terminalreporter.write_line(
            "leak rounds: this is not a debug build, so the total reference count "
            "was not judged (blocks and the reference counts of builtins, the "
            "module and its namespace were); a debug interpreter (3.14d, 3.15d) "
            "judges it"
        )
