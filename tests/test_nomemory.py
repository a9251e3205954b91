"""Memory exhaustion: _testcapi.set_nomemory swept over every call path and
over the import.

For each scenario of _reliability.SCENARIOS the point at which allocations
begin to fail moves from the first allocation of the call onwards until the
call runs clean (32 points in a row give the outcome of a call without
injection).  Two modes: "one" fails that single allocation, so the error
paths after it run with memory available again; "from" fails it and every
later one.  At every point the outcome must be the uninjected one, a
MemoryError, an exception caused by one, or the reference's exception bare of
its message (see _reliability.classify); and right after it a plain call must
give the uninjected outcome again.

Under "from" the interpreter itself can die (a MemoryError that cannot be
normalised, a stack overflow it cannot recover from) or, inside the import
system, hang on a module lock that a failed release left held.  Such a death
counts as the interpreter's own only when plain Python code doing the same
work (bench/pure_config.py, the same scenario, the same sweep) dies of the
same fatal error; those points are skipped, and a warning lists them.  Any
other death, and any death of a call under "one", fails the test.

Quick form by default; PCT_FULL_SWEEP=1 tries every point of every mode,
fresh processes included, and adds the import with argparse not yet imported.
"""

import importlib.util
import os
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

import _reliability as rel

FULL = os.environ.get("PCT_FULL_SWEEP") == "1"
WORKERS = max(1, min(4, os.cpu_count() or 1))
# Quick form: the single-failure sweep looks at every ONE_STRIDE-th point, the
# all-failing sweep at about FROM_POINTS points spread over the call, and the
# import in fresh processes at about FRESH_POINTS points.
ONE_STRIDE = 1 if FULL else 3
FROM_POINTS = 12
FRESH_POINTS = 24


def _have_set_nomemory():
    if importlib.util.find_spec("_testcapi") is None:
        return False
    import _testcapi
    return hasattr(_testcapi, "set_nomemory") and hasattr(_testcapi, "remove_mem_hooks")


pytestmark = pytest.mark.skipif(
    not _have_set_nomemory(),
    reason="this interpreter's _testcapi has no set_nomemory/remove_mem_hooks")


class InterpreterDiedUnderInjection(UserWarning):
    """Failure points at which the interpreter itself dies, as it does for
    plain Python code doing the same work; they are skipped."""


def _stride(size, points):
    return 1 if FULL else max(1, size // points)


def _check(label, result, pure_sweeper, must_finish=True):
    """Asserts a sweep's findings; returns the deaths that are the
    interpreter's own, as (point, fatal error)."""
    assert result.points > 0, f"{label}: no point was tried"
    assert result.problems == [], (
        f"{label}: wrong outcomes under injection: {result.problems[:5]}")
    if must_finish:
        assert result.clean is not None, f"{label}: never ran clean ({result.summary()})"
    if not result.crashes:
        return []
    # What plain Python code dies of in the same sweep: first as sparse as
    # the module's sweep, then at every point if that did not show them all.
    module_messages = {c[2] for c in result.crashes}
    pure_messages = {c[2] for c in pure_sweeper(False).crashes if c[2]}
    if not module_messages <= pure_messages:
        pure_messages |= {c[2] for c in pure_sweeper(True).crashes if c[2]}
    own, faults = [], []
    for point, returncode, message, tail in result.crashes:
        if message in pure_messages and (message.startswith("Fatal Python error:")
                                         or message == rel.HANG):
            own.append((point, message))
        else:
            faults.append(f"{label}: died at point {point} (exit {returncode}): "
                          f"{message}\n{tail}")
    assert faults == [], "\n\n".join(faults)
    return own


def _report(label, own):
    if own:
        points = sorted(p for p, _ in own)
        kinds = sorted({m for _, m in own})
        warnings.warn(InterpreterDiedUnderInjection(
            f"{label}: skipped {len(points)} failure points at which the interpreter "
            f"itself dies, as plain Python code doing the same work does "
            f"({'; '.join(kinds)}); points {points[:12]}{' ...' if len(points) > 12 else ''}"))


# ---------------------------------------------------------------------------
# The two functions


@pytest.fixture(scope="module")
def function_sweeps(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("nomemory")

    def run(name):
        one = rel.sweep(name, "native", "one", cwd, stride=ONE_STRIDE)
        size = one.clean if one.clean is not None else one.points * ONE_STRIDE
        stride = _stride(size, FROM_POINTS)
        every = rel.sweep(name, "native", "from", cwd, stride=stride)
        return name, {"one": (one, ONE_STRIDE), "from": (every, stride)}

    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        return dict(pool.map(run, rel.SCENARIOS))


@pytest.mark.parametrize("mode", ["one", "from"])
@pytest.mark.parametrize("name", list(rel.SCENARIOS))
def test_call_under_allocation_failures(function_sweeps, tmp_path, name, mode):
    result, stride = function_sweeps[name][mode]
    assert result.reference is not None

    def pure_sweeper(full):
        return rel.sweep(name, "pure", mode, tmp_path, stride=1 if full else stride)

    own = _check(f"{name} [{mode}]", result, pure_sweeper)
    if mode == "one":
        # Failing one allocation leaves the interpreter every means to report
        # it: no death is acceptable there, not even a shared one.
        assert own == [], own
    _report(f"{name} [{mode}]", own)
    # The sweep reached the module's own failures, not just the caller's.
    assert result.kinds.get("memory", 0) + result.kinds.get("caused", 0) > 0


# ---------------------------------------------------------------------------
# The import


@pytest.fixture(scope="module")
def import_sweeps(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("nomemory-import")
    with ThreadPoolExecutor(max_workers=2) as pool:
        futures = {mode: pool.submit(rel.import_sweep, mode, True, cwd)
                   for mode in ("one", "from")}
        return {mode: f.result() for mode, f in futures.items()}


@pytest.mark.parametrize("mode", ["one", "from"])
def test_import_under_allocation_failures_in_one_process(import_sweeps, tmp_path, mode):
    # Failure after failure in one process, each import starting over, until
    # imports succeed: what a failed exec leaves behind must not break the
    # next one, and the module that finally comes out must work.
    result = import_sweeps[mode]

    def pure_sweeper(full):
        return rel.import_sweep(mode, True, tmp_path, impl="pure")

    own = _check(f"import [{mode}, one process]", result, pure_sweeper)
    _report(f"import [{mode}, one process]", own)
    assert result.kinds.get("memory", 0) > 0


@pytest.mark.parametrize("mode", ["one", "from"])
def test_import_under_allocation_failures_in_fresh_processes(import_sweeps, tmp_path, mode):
    # Each point in a process of its own: the first import a process makes,
    # with nothing of the module's created yet.
    size = import_sweeps[mode].clean
    assert size, "the one-process sweep did not run clean"
    points = range(0, size + 32, _stride(size, FRESH_POINTS))
    result = rel.import_points(points, mode, True, tmp_path, WORKERS)

    def pure_sweeper(full):
        return rel.import_points(points if not full else range(size + 32), mode, True,
                                 tmp_path, WORKERS, impl="pure")

    own = _check(f"import [{mode}, fresh processes]", result, pure_sweeper,
                 must_finish=False)
    _report(f"import [{mode}, fresh processes]", own)
    assert result.kinds.get("reference", 0) > 0, "no point past the import's end"
    assert result.kinds.get("memory", 0) > 0


@pytest.mark.skipif(not FULL, reason="full form only (PCT_FULL_SWEEP=1): thousands of "
                                     "points inside argparse's first import")
@pytest.mark.parametrize("mode", ["one", "from"])
def test_cold_import_under_allocation_failures(tmp_path, mode):
    # argparse not imported yet: the exec phase imports it, and its first
    # parser compiles argparse's regular expressions.
    result = rel.import_sweep(mode, False, tmp_path)

    def pure_sweeper(full):
        return rel.import_sweep(mode, False, tmp_path, impl="pure")

    own = _check(f"cold import [{mode}]", result, pure_sweeper)
    _report(f"cold import [{mode}]", own)
