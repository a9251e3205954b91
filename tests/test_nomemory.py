"""Memory exhaustion: _testcapi.set_nomemory swept over every call path and
over the import.

For each scenario of _scenarios.SCENARIOS the point at which allocations
begin to fail moves from the first allocation of the call onwards until the
call runs clean (32 points in a row give the outcome of a call without
injection).  Two modes: "one" fails that single allocation, so the error
paths after it run with memory available again; "from" fails it and every
later one.  At every point the outcome must be the uninjected one, a
MemoryError, an exception caused by one, or the reference's exception bare of
its message (see _judging.classify); and right after it a plain call must
give the uninjected outcome again.

The interpreter itself does not always survive injected failures: its own
deaths, hangs and misreports are skipped, with a warning that lists them,
where plain Python code doing the same work (bench/pure_config.py) meets the
same; _judging says exactly when, and why.  Anything else fails the test.

Quick form by default; PCT_FULL_SWEEP=1 tries every point of every mode,
fresh processes included, and adds the import with argparse not yet imported.
"""

import importlib.util
import os
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

import _judging as judging
import _runner as runner
from _scenarios import SCENARIOS
from support import usable_cores

FULL = os.environ.get("PCT_FULL_SWEEP") == "1"
WORKERS = usable_cores(4)
# Quick form: the single-failure sweep looks at every ONE_STRIDE-th point, the
# all-failing sweep at about FROM_POINTS points spread over the call, and the
# import in fresh processes at about FRESH_POINTS points.
ONE_STRIDE = 1 if FULL else 3
FROM_POINTS = 8
FRESH_POINTS = 24
IMPORT_ONE_STRIDE = 1 if FULL else 4
# Imports in a row that must succeed before the import counts as clean: each
# success costs a process (the module is then adopted for good).
CLEAN_RUN = 32 if FULL else 8


def _have_set_nomemory():
    if importlib.util.find_spec("_testcapi") is None:
        return False
    import _testcapi

    return hasattr(_testcapi, "set_nomemory") and hasattr(_testcapi, "remove_mem_hooks")


pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        not _have_set_nomemory(),
        reason="this interpreter's _testcapi has no set_nomemory/remove_mem_hooks",
    ),
]


class InterpreterFaultUnderInjection(UserWarning):
    """Failure points at which the interpreter itself dies or misreports, as
    it does for plain Python code doing the same work; they are skipped."""


def _stride(size, points):
    return 1 if FULL else max(1, size // points)


def _targeted(mode, full):
    """Whether plain Python code's second sweep looks only at the steps of
    the deaths still unmatched: under "from", where deaths are matched by
    place (3.11 on), every point of the call would be a hang of its own."""
    return full and mode == "from" and judging.STRICT_PLACES


def _judged(label, result, pure_sweep, **how):
    """Fails on the sweep's faults; warns of the interpreter's own findings,
    which are skipped."""
    own, faults = judging.judge(label, result, pure_sweep, **how)
    assert faults == [], "\n\n".join(faults)
    if own:
        points = sorted(p for p, _ in own)
        kinds = sorted({m for _, m in own})
        warnings.warn(
            InterpreterFaultUnderInjection(
                f"{label}: skipped {len(points)} failure points at which the interpreter "
                f"itself dies or misreports, as it does for plain Python code doing the "
                f"same work ({'; '.join(kinds)}); points "
                f"{points[:12]}{' ...' if len(points) > 12 else ''}"
            ),
            stacklevel=2,
        )


# ---------------------------------------------------------------------------
# The two functions


@pytest.fixture(scope="module")
def function_sweeps(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("nomemory")

    def run(name):
        one = runner.sweep(name, "native", "one", cwd, stride=ONE_STRIDE)
        size = one.clean if one.clean is not None else one.points * ONE_STRIDE
        stride = _stride(size, FROM_POINTS)
        every = runner.sweep(name, "native", "from", cwd, stride=stride)
        return name, {"one": (one, ONE_STRIDE), "from": (every, stride)}

    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        return dict(pool.map(run, SCENARIOS))


@pytest.fixture(scope="module")
def pooled_pure_deaths(function_sweeps, tmp_path_factory):
    """pooled(mode): the fatal errors of plain Python code over the sweeps of
    every scenario, each as sparse as the module's (made on first use)."""
    cache = {}

    def pooled(mode):
        if mode not in cache:
            cwd = tmp_path_factory.mktemp("nomemory-pure")

            def run(name):
                stride = function_sweeps[name][mode][1]
                return judging.findings(
                    runner.sweep(name, "pure", mode, cwd, stride=stride)
                )

            with ThreadPoolExecutor(max_workers=WORKERS) as pool:
                cache[mode] = set().union(*pool.map(run, SCENARIOS))
        return cache[mode]

    return pooled


# Findings under investigation, kept visible: the test runs and reports them.
SUSPECTED: dict = {}


def _cases():
    for name in SCENARIOS:
        for mode in ("one", "from"):
            reason = SUSPECTED.get((name, mode, sys.version_info[:2]))
            marks = [pytest.mark.xfail(strict=False, reason=reason)] if reason else []
            yield pytest.param(name, mode, marks=marks, id=f"{name}-{mode}")


@pytest.mark.parametrize("name, mode", _cases())
def test_call_under_allocation_failures(
    function_sweeps, pooled_pure_deaths, tmp_path, name, mode
):
    result, stride = function_sweeps[name][mode]
    assert result.reference is not None

    def pure_sweeper(full, steps=None):
        if _targeted(mode, full):
            # Where plain Python code's allocations fail in those steps: its
            # sweep under "one" (a quick one) says.
            sites = runner.sweep(name, "pure", "one", tmp_path)
            return runner.deaths_in_steps(
                sites,
                steps,
                lambda points: runner.sweep_at(
                    points, name, "pure", mode, tmp_path, WORKERS
                ),
            )
        return runner.sweep(name, "pure", mode, tmp_path, stride=1 if full else stride)

    _judged(
        f"{name} [{mode}]",
        result,
        pure_sweeper,
        pooled=lambda: pooled_pure_deaths(mode),
    )
    # The sweep reached the module's own failures, not just the caller's.
    assert result.kinds.get("memory", 0) + result.kinds.get("caused", 0) > 0


# ---------------------------------------------------------------------------
# The import


@pytest.fixture(scope="module")
def import_sweeps(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("nomemory-import")
    # Quick form: "one" at every IMPORT_ONE_STRIDE-th point, "from" at about
    # FROM_POINTS points over the import's length that "one" found.
    one = runner.import_sweep(
        "one", True, cwd, stride=IMPORT_ONE_STRIDE, clean_run=CLEAN_RUN
    )
    size = one.clean or one.points * IMPORT_ONE_STRIDE
    stride = _stride(size, FROM_POINTS)
    every = runner.import_sweep("from", True, cwd, stride=stride, clean_run=CLEAN_RUN)
    return {"one": (one, IMPORT_ONE_STRIDE), "from": (every, stride)}


@pytest.mark.parametrize("mode", ["one", "from"])
def test_import_under_allocation_failures_in_one_process(import_sweeps, tmp_path, mode):
    # Failure after failure in one process, each import starting over, until
    # imports succeed: what a failed exec leaves behind must not break the
    # next one, and the module that finally comes out must work.
    result, stride = import_sweeps[mode]

    def pure_sweeper(full, steps=None):
        if _targeted(mode, full):
            sites = runner.import_sweep(
                "one", True, tmp_path, impl="pure", clean_run=CLEAN_RUN
            )
            return runner.deaths_in_steps(
                sites,
                steps,
                lambda points: runner.import_points(
                    points, mode, True, tmp_path, WORKERS, impl="pure"
                ),
            )
        return runner.import_sweep(
            mode,
            True,
            tmp_path,
            impl="pure",
            stride=1 if full else stride,
            clean_run=CLEAN_RUN,
        )

    _judged(f"import [{mode}, one process]", result, pure_sweeper)
    assert result.kinds.get("memory", 0) > 0


@pytest.mark.parametrize("mode", ["one", "from"])
def test_import_under_allocation_failures_in_fresh_processes(
    import_sweeps, tmp_path, mode
):
    # Each point in a process of its own: the first import a process makes,
    # with nothing of the module's created yet.
    size = import_sweeps[mode][0].clean
    assert size, "the one-process sweep did not run clean"
    points = range(0, size + 32, _stride(size, FRESH_POINTS))
    result = runner.import_points(points, mode, True, tmp_path, WORKERS)

    def pure_sweeper(full, steps=None):
        if judging.STRICT_PLACES:
            # Places are steps, not point numbers: plain Python code's import
            # (its source read and compiled first) is several times longer,
            # and its points are spread over all of it; then, as dense again
            # eightfold.
            pure = runner.import_sweep(
                "one",
                True,
                tmp_path,
                impl="pure",
                stride=IMPORT_ONE_STRIDE,
                clean_run=CLEAN_RUN,
            ).clean
            stride = _stride(pure, FRESH_POINTS)
            spread = range(0, pure + 32, max(1, stride // 8) if full else stride)
        else:
            spread = range(size + 32) if full else points
        return runner.import_points(spread, mode, True, tmp_path, WORKERS, impl="pure")

    _judged(
        f"import [{mode}, fresh processes]", result, pure_sweeper, must_finish=False
    )
    assert result.kinds.get("reference", 0) > 0, "no point past the import's end"
    assert result.kinds.get("memory", 0) > 0


@pytest.mark.skipif(
    not FULL,
    reason="full form only (PCT_FULL_SWEEP=1): thousands of "
    "points inside argparse's first import",
)
@pytest.mark.parametrize("mode", ["one", "from"])
def test_cold_import_under_allocation_failures(pooled_pure_deaths, tmp_path, mode):
    # argparse not imported yet: the exec phase imports it, and its first
    # parser compiles argparse's regular expressions.
    result = runner.import_sweep(mode, False, tmp_path)

    def pure_sweeper(full, steps=None):
        return runner.import_sweep(mode, False, tmp_path, impl="pure")

    _judged(
        f"cold import [{mode}]",
        result,
        pure_sweeper,
        pooled=lambda: pooled_pure_deaths(mode),
    )


# ---------------------------------------------------------------------------
# Failure lines that only an allocation failure reaches

GO = "Pre_config_tesra.get_options"
OP = "Pre_config_tesra.output_path"
INIT = "init Pre_config_tesra"


def test_failure_lines_under_allocation_failures(tmp_path):
    # Every point of a whole call and of an import, one failure at a time and
    # with the free lists emptied first, so that making a dictionary or a tuple
    # can fail too: each failing step reports its own line.  Some steps never
    # allocate on their own (the second and third keyword dictionaries reuse
    # the first one's memory), so the lines seen must lie within the table and
    # include those that every version reaches; the armed failures of
    # test_get_options and test_import reach each of those steps on purpose
    # and pin its line.  Crashes and other outcomes are judged by the tests
    # above.
    echo = runner.sweep(
        "get_options/echo", "native", "one", tmp_path, stride=1, empty_free_lists=True
    )
    lines = {entries[0][1] for entries in echo.entries if len(entries) == 1}
    assert all(entries[0][0] == GO for entries in echo.entries), echo.entries
    assert (
        {14, 15, 18, 22, 25, 27, 28, 29}
        <= lines
        <= {14, 15, 18, 19, 22, 23, 25, 26, 27, 28, 29}
    ), sorted(lines)
    nested = {entries for entries in echo.entries if len(entries) > 1}
    assert nested <= {((GO, 25), (OP, 6)), ((GO, 25), (OP, 9))}, nested
    # Stretches of the import survive a failure (argparse's own caches), so
    # the sweep goes on until a long run of imports succeeds.
    imported = runner.import_sweep(
        "one", True, tmp_path, clean_run=32, empty_free_lists=True
    )
    # No entry: a failure before the module is adopted.
    steps = {entries[0] for entries in imported.entries if entries}
    assert all(len(entries) <= 1 for entries in imported.entries), imported.entries
    assert (
        {(INIT, 1), (INIT, 12)}
        <= steps
        <= {(INIT, 1), (INIT, 2), (INIT, 3), (INIT, 5), (INIT, 11), (INIT, 12)}
    ), sorted(steps)
