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
where plain Python code doing the same work (tests/pure_config.py) meets the
same; _judging says exactly when, and why.  Anything else fails the test.

Quick form by default; PCT_FULL_SWEEP=1 tries every point of every mode,
fresh processes included, and adds the import with argparse not yet imported.
"""

import importlib.util
import os
import sys
import textwrap
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

import _judging as judging
import _runner as runner
import support
from _builds import BUILDS, build_environment
from _scenarios import SCENARIOS
from support import GO, INIT, OP, usable_cores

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
    # The interpreter's own findings are reported, not failed on, whatever the
    # run does with other warnings.
    pytest.mark.filterwarnings("default::test_nomemory.InterpreterFaultUnderInjection"),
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
@pytest.mark.sweeps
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
@pytest.mark.sweeps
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
@pytest.mark.sweeps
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
@pytest.mark.sweeps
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


@pytest.mark.sweeps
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


# ---------------------------------------------------------------------------
# Failure paths that only an allocation failure reaches, armed at a chosen step
#
# Python code that the module runs just before the step arms a single
# allocation failure SKIP allocations later, for SKIP = 0, 1, ...: the first
# ones fail the step's own allocations, the later ones land in the caller's
# handling of the outcome, and past that the failure never happens, which
# gives the unarmed outcome.  Every SKIP runs in one process: these are no
# sweeps, and run wherever the sweeps are left out.

ARMED_AT_A_STEP = """
import types, _testcapi
import Pre_config_tesra as m
remove_mem_hooks = _testcapi.remove_mem_hooks
ARMED = []

def arm(left=0):
    # From 3.11 on a frame's object is made when first needed: for a
    # traceback entry, or for the frame that a frame held by a traceback
    # returns to; 3.11 to 3.13 drop the exception being raised when that
    # allocation fails.  So every frame of the stack but the `left` innermost
    # ones from arm's caller outwards gets its object before the failure is
    # armed, and no such loss meets the step unless a test asks for it.
    frame = sys._getframe(1 + left)
    while frame is not None:
        frame = frame.f_back
    if ARMED:
        skip = ARMED.pop()
        _testcapi.set_nomemory(skip, skip + 1)

def armed_outcome(thunk, skip=None):
    # [type, message, the module's entries] of the call (None when it
    # returned), and the exception itself.
    if skip is not None:
        ARMED.append(skip)
    try:
        try:
            thunk()
        except BaseException as exc:
            remove_mem_hooks()
            error = exc
        else:
            remove_mem_hooks()
            error = None
    except BaseException as exc:  # the failure met the handler itself
        remove_mem_hooks()
        error = exc
    del ARMED[:]
    if error is None:
        return None, None
    return [type(error).__name__, str(error), entries(error)], error
"""

# The failure that a traceback entry is added to, and the step just before
# the entry: os.path.isdir answering no for output_path's NotADirectoryError,
# a refusing add_argument for get_options' first row.
TRACEBACK_FRAME_CASES = {
    "output_path": (
        """
        def isdir(path):
            arm()
            return False
        m.os = types.SimpleNamespace(path=types.SimpleNamespace(isdir=isdir))
        thunk = lambda: m.output_path("missing")
        """,
        ["NotADirectoryError", "missing", [[OP, 9]]],
    ),
    "get_options": (
        """
        class Refusing(Parser):
            def add_argument(self, *args, **kwargs):
                arm()
                raise LookupError("refused")
        thunk = lambda: m.get_options(Refusing())
        """,
        ["LookupError", "refused", [[GO, 14]]],
    ),
}


@pytest.mark.parametrize("case", TRACEBACK_FRAME_CASES)
def test_a_traceback_entry_that_cannot_be_made_leaves_the_failure(run_python, case):
    setup, unarmed = TRACEBACK_FRAME_CASES[case]
    run = run_python(
        support.child(
            ARMED_AT_A_STEP
            + textwrap.dedent(setup)
            + textwrap.dedent("""
            import gc
            HELD = []
            outcomes = []
            for skip in range(32):
                # The failure before is held: its traceback keeps the frame of
                # the module's entry, which a new frame of that code reuses on
                # 3.9 and 3.10 while it is free.  A full collection empties the
                # frame free list, so that the armed call's frame is allocated
                # anew (from 3.11 on every frame is).
                HELD.append(armed_outcome(thunk))
                gc.collect()
                outcome, error = armed_outcome(thunk, skip)
                HELD.append(error)
                outcomes.append(outcome)
            sys.__stdout__.write(json.dumps({"unarmed": HELD[0][0], "outcomes": outcomes}) + "\\n")
            """)
        )
    )
    report = run.check().json()
    assert report["unarmed"] == unarmed
    kinds = []
    for outcome in report["outcomes"]:
        if outcome == unarmed:
            kinds.append("unarmed")
        elif outcome == [*unarmed[:2], []]:
            kinds.append("without its entry")
        else:
            assert outcome[0] == "MemoryError", outcome
            kinds.append("memory")
    # The entry's frame failed at some point, and the scan went past the
    # call's last allocation.
    assert "without its entry" in kinds, report["outcomes"]
    assert kinds[-1] == "unarmed", report["outcomes"]


# add_argument, a Python method, raises in a frame below its own after the
# failure is armed, with its own frame and its caller's left without their
# objects.  On 3.11 to 3.13 the exception is lost where the object of the
# frame returned to cannot be made (see arm): leaving the frame below, the
# callee notices and raises SystemError itself; leaving the callee, its call
# returns null without an exception, which whoever called it turns into
# SystemError.  The same callee called by the interpreter's PyObject_Call as
# the build calls it (the usual build: the function, with the parser in
# front; the plain one: the bound method) gives the texts to expect, at the
# same SKIPs.  (Both name the function: a bound method's call checks its
# function's result before its own.)
LOST_EXCEPTION = """
import ctypes, gc
call = ctypes.pythonapi.PyObject_Call
call.restype = ctypes.py_object
call.argtypes = [ctypes.py_object] * 3

def refuse():
    raise LookupError("refused")

class Refusing(Parser):
    def add_argument(self, *args, **kwargs):
        arm(left=2)
        refuse()

p = Refusing()
KEYWORDS = {"type": str, "default": "training.model.h5", "help": "Trained model files"}
CALLS = {
    "module": lambda: m.get_options(p),
    "function": lambda: call(Refusing.add_argument, (p, "--Model"), dict(KEYWORDS)),
    "bound method": lambda: call(p.add_argument, ("--Model",), dict(KEYWORDS)),
}
lost = {name: {} for name in CALLS}
for skip in range(48):
    for name, thunk in CALLS.items():
        gc.collect()  # each call from the same state: no garbage of the last
        outcome, error = armed_outcome(thunk, skip)
        del error
        if outcome is not None and outcome[0] == "SystemError":
            lost[name][skip] = outcome
sys.__stdout__.write(json.dumps(lost) + "\\n")
"""


@pytest.mark.parametrize("build", BUILDS)
def test_a_lost_exception_of_add_argument_gets_the_interpreters_text(run_python, build):
    run = run_python(
        support.child(ARMED_AT_A_STEP + LOST_EXCEPTION), env=build_environment(build)
    )
    lost = run.check().json()
    called = lost["function" if build == "usual" else "bound method"]
    # The module reports it at the call's line, with the interpreter's text.
    assert lost["module"] == {
        skip: [type_, message, [[GO, 14]]]
        for skip, (type_, message, _) in called.items()
    }
    if (3, 11) <= sys.version_info[:2] <= (3, 13):
        assert any("returned NULL without setting" in m for _, m, _ in called.values())
