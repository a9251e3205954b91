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

The interpreter itself does not always survive: under "from" it can die (a
MemoryError that cannot be made once its few spare ones are in use, an
overflow it cannot recover from) or hang (3.11 on: its evaluation loop spins
on an exception it cannot create; a lock of the import system left held),
and from 3.12 on a single failed allocation can make it lose the exception it
was raising (a SystemError about a NULL result without an exception) or
corrupt memory (a segmentation fault, or an abort by the C library's heap
checks, whichever notices first: one finding; a process that goes on with
corrupted memory then fails the interpreter's own type checks, "bad argument
to internal function").  Such a
finding counts as the interpreter's own only when plain Python code doing
the same work (bench/pure_config.py under the same sweep: the same scenario
first, the other scenarios as a last resort, since the point a finding falls
on depends on what the process did before) meets the same; those points are
skipped, and a warning lists them.  Anything else fails the test, and so does
any death of a call under "one" and any call after which the module no
longer works.

Under the sanitizer the children's reports go to their own standard error
and count as findings: those whose stacks pass through the module fail the
test; those in the interpreter's code alone are the interpreter's own.

Quick form by default; PCT_FULL_SWEEP=1 tries every point of every mode,
fresh processes included, and adds the import with argparse not yet imported.
"""

import importlib.util
import os
import re
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

import _reliability as rel

FULL = os.environ.get("PCT_FULL_SWEEP") == "1"
# The cores this process may use (taskset, cgroups), not the machine's.
WORKERS = max(1, min(4, len(os.sched_getaffinity(0))))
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
    pytest.mark.skipif(not _have_set_nomemory(),
                       reason="this interpreter's _testcapi has no set_nomemory/remove_mem_hooks"),
]


class InterpreterFaultUnderInjection(UserWarning):
    """Failure points at which the interpreter itself dies or misreports, as
    it does for plain Python code doing the same work; they are skipped."""


def _stride(size, points):
    return 1 if FULL else max(1, size // points)


# A callee that returned NULL without an exception is reported by whoever
# notices: the evaluation loop, or the call machinery naming the callee.
LOST_EXCEPTION = re.compile(r"error return without exception set|"
                            r"returned NULL without setting an (exception|error)")


def _describe(outcome):
    type_, message = outcome[1:3]
    if type_ == "SystemError" and LOST_EXCEPTION.search(message):
        return "SystemError: a NULL result without an exception set"
    return f"{type_}: {re.sub(r' at 0x[0-9a-f]+', '', message)}"


def _signature(record):
    """What went wrong at a point, without what differs between the module
    and plain Python code for the same fault (object addresses, and who
    noticed a lost exception)."""
    if record.get("works") is False:
        return "afterwards: the module no longer works"
    if record.get("after") is False:
        return f"afterwards: {_describe(record['after_outcome'])}"
    return _describe(record["outcome"])


# An object of the wrong kind where the interpreter checks one: how corrupted
# memory shows when it does not crash the process (3.12 once handed argparse's
# setattr an action where the action's name belongs).
BAD_INTERNAL_CALL = re.compile(r"^afterwards: (SystemError: [\w/.]+:\d+: "
                               r"bad argument to internal function|"
                               r"TypeError: attribute name must be string, not '\w+')$")


def _corruption_after(what):
    """Whether a finding is the later sign of memory that an earlier point
    corrupted: counted as the interpreter's own only where plain Python code
    under the same sweep corrupts memory too."""
    return BAD_INTERNAL_CALL.match(what) is not None


def _findings(result):
    """The deaths and wrong outcomes of a sweep, as comparable texts."""
    found = {c[2] for c in result.crashes if c[2]}
    return found | {_signature(p) for p in result.problems}


def _check(label, result, pure_sweeper, must_finish=True, pooled=None):
    """Asserts a sweep's findings and returns those that are the
    interpreter's own: [(point, what)].  A death or a wrong outcome is the
    interpreter's own when plain Python code doing the same work meets the
    same under the same injection: ``pure_sweeper(full)`` runs that sweep,
    ``pooled()`` (a last resort) gives the findings of plain Python code
    across the other scenarios."""
    assert result.points > 0, f"{label}: no point was tried"
    if must_finish:
        assert result.clean is not None, f"{label}: never ran clean ({result.summary()})"
    needed = _findings(result)
    if not needed and not result.crashes:
        return []
    # First as sparse as the module's sweep, then at every point.  Which
    # point a death falls on depends on what the process did before (a
    # MemoryError cannot be made once the interpreter's few spare ones are in
    # use), so the same finding may show elsewhere: across the other
    # scenarios, as a last resort.
    known = _findings(pure_sweeper(False))
    if not needed <= known:
        known |= _findings(pure_sweeper(True))
    if not needed <= known and pooled is not None:
        known |= pooled()
    own, faults = [], []
    for point, returncode, message, tail in result.crashes:
        if message in known and (message.startswith("Fatal Python error:")
                                 or message == rel.HANG):
            own.append((point, message))
        elif message in (rel.SANITIZER_IN_INTERPRETER, rel.INTERPRETER_FRAME_CHECK):
            # The module's memory errors are those whose stacks pass through
            # it; plain Python code meets the interpreter's own only where its
            # allocations happen to line up.
            own.append((point, message))
        else:
            faults.append(f"{label}: died at point {point} (exit {returncode}): "
                          f"{message}\n{tail}")
    for record in result.problems:
        what = _signature(record)
        if what in known or (rel.MEMORY_CORRUPTED in known and _corruption_after(what)):
            own.append((record["p"], what))
        else:
            faults.append(f"{label}: wrong outcome at point {record['p']}: {record}")
    assert faults == [], "\n\n".join(faults)
    return own


def _report(label, own):
    if own:
        points = sorted(p for p, _ in own)
        kinds = sorted({m for _, m in own})
        warnings.warn(InterpreterFaultUnderInjection(
            f"{label}: skipped {len(points)} failure points at which the interpreter "
            f"itself dies or misreports, as it does for plain Python code doing the "
            f"same work ({'; '.join(kinds)}); points "
            f"{points[:12]}{' ...' if len(points) > 12 else ''}"))


_HEAP_ABORT = "corrupted double-linked list\nFatal Python error: Aborted\n\nCurrent thread"


@pytest.mark.parametrize("stderr, returncode, expected", [
    ("Fatal Python error: Segmentation fault\n\nCurrent thread", -11,
     rel.MEMORY_CORRUPTED),
    # The same corruption, noticed by the C library's heap checks instead.
    (_HEAP_ABORT, -6, rel.MEMORY_CORRUPTED),
    (_HEAP_ABORT.replace("corrupted double-linked list", "free(): invalid pointer"), -6,
     rel.MEMORY_CORRUPTED),
    # A debug interpreter's check of its own evaluation loop.
    ("python: ../Objects/object.c:3206: _Py_Dealloc: Assertion `tstate->current_frame == "
     "NULL || tstate->current_frame->stackpointer != NULL' failed.\nFatal Python error: "
     "Aborted\n", -6, rel.INTERPRETER_FRAME_CHECK),
    # An abort without a heap message stays an abort of its own.
    ("Fatal Python error: Aborted\n\nCurrent thread", -6, "Fatal Python error: Aborted"),
    ("Fatal Python error: _PyErr_NormalizeException: Cannot recover from MemoryErrors "
     "while normalizing exceptions.\nPython runtime state: initialized", -6,
     "Fatal Python error: _PyErr_NormalizeException: Cannot recover from MemoryErrors "
     "while normalizing exceptions."),
    ("", "timeout", rel.HANG),
    # Sanitizer reports, told apart by whether a stack passes through the module.
    ("==7==ERROR: AddressSanitizer: attempting double-free on 0x60b0 in thread T0:\n"
     "    #1 0x7f in code_dealloc Objects/codeobject.c:560\n"
     "freed by thread T0 here:\n    #1 0x7f in _PyCode_InitOpcache Objects/codeobject.c:317\n"
     "SUMMARY: AddressSanitizer: double-free\nFatal Python error: Aborted\n"
     "Extension modules: Pre_config_tesra, _testcapi (total: 2)", -6,
     rel.SANITIZER_IN_INTERPRETER),
    ("==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x60b0 at pc 0x7f\n"
     "    #0 0x7f in pct::add_traceback(char const*, int, char const*) "
     "src/runtime/traceback.cpp:110\nSUMMARY: AddressSanitizer: heap-use-after-free", -6,
     "Sanitizer: ==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x60b0 at "
     "pc 0x7f (through the module)"),
    ("src/runtime/ref.h:30:5: runtime error: load of null pointer", 1,
     "Sanitizer: src/runtime/ref.h:30:5: runtime error: load of null pointer "
     "(through the module)"),
    ("Traceback (most recent call last):\nMemoryError", 1, None),
])
def test_deaths_are_named_by_what_happened(stderr, returncode, expected):
    assert rel.fatal_message(stderr, returncode) == expected


def test_a_failing_gc_callback_is_no_outcome_of_the_call():
    report = ('Exception ignored on invoking gc callbacks:\nTraceback (most recent call '
              'last):\n  File "<frozen os>", line 729, in __getitem__\nMemoryError\n')
    assert rel.outcome_of(True, "x", "", report + "the call's own\n") == [
        "return", "'x'", "", "the call's own\n"]
    assert rel.outcome_of(True, "x", "", "Exception ignored in: <x>\n")[3] != ""


@pytest.mark.parametrize("what, later_sign", [
    ("afterwards: SystemError: Objects/tupleobject.c:91: bad argument to internal "
     "function", True),
    # At the failure point itself it is an outcome of the call, not a later sign.
    ("SystemError: Objects/tupleobject.c:91: bad argument to internal function", False),
    ("afterwards: TypeError: attribute name must be string, not '_StoreAction'", True),
    ("TypeError: attribute name must be string, not '_StoreAction'", False),
    ("afterwards: SystemError: a NULL result without an exception set", False),
    ("afterwards: the module no longer works", False),
])
def test_later_signs_of_corrupted_memory(what, later_sign):
    assert _corruption_after(what) is later_sign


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
                return _findings(rel.sweep(name, "pure", mode, cwd, stride=stride))

            with ThreadPoolExecutor(max_workers=WORKERS) as pool:
                cache[mode] = set().union(*pool.map(run, rel.SCENARIOS))
        return cache[mode]

    return pooled


# Findings under investigation, kept visible: the test runs and reports them.
SUSPECTED = {}


def _cases():
    for name in rel.SCENARIOS:
        for mode in ("one", "from"):
            reason = SUSPECTED.get((name, mode, sys.version_info[:2]))
            marks = [pytest.mark.xfail(strict=False, reason=reason)] if reason else []
            yield pytest.param(name, mode, marks=marks, id=f"{name}-{mode}")


@pytest.mark.parametrize("name, mode", _cases())
def test_call_under_allocation_failures(function_sweeps, pooled_pure_deaths, tmp_path,
                                        name, mode):
    result, stride = function_sweeps[name][mode]
    assert result.reference is not None

    def pure_sweeper(full):
        return rel.sweep(name, "pure", mode, tmp_path, stride=1 if full else stride)

    own = _check(f"{name} [{mode}]", result, pure_sweeper,
                 pooled=lambda: pooled_pure_deaths(mode))
    _report(f"{name} [{mode}]", own)
    # The sweep reached the module's own failures, not just the caller's.
    assert result.kinds.get("memory", 0) + result.kinds.get("caused", 0) > 0


# ---------------------------------------------------------------------------
# The import


@pytest.fixture(scope="module")
def import_sweeps(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("nomemory-import")
    # Quick form: "one" at every IMPORT_ONE_STRIDE-th point, "from" at about
    # FROM_POINTS points over the import's length that "one" found.
    one = rel.import_sweep("one", True, cwd, stride=IMPORT_ONE_STRIDE, clean_run=CLEAN_RUN)
    size = one.clean or one.points * IMPORT_ONE_STRIDE
    stride = _stride(size, FROM_POINTS)
    every = rel.import_sweep("from", True, cwd, stride=stride, clean_run=CLEAN_RUN)
    return {"one": (one, IMPORT_ONE_STRIDE), "from": (every, stride)}


@pytest.mark.parametrize("mode", ["one", "from"])
def test_import_under_allocation_failures_in_one_process(import_sweeps, tmp_path, mode):
    # Failure after failure in one process, each import starting over, until
    # imports succeed: what a failed exec leaves behind must not break the
    # next one, and the module that finally comes out must work.
    result, stride = import_sweeps[mode]

    def pure_sweeper(full):
        return rel.import_sweep(mode, True, tmp_path, impl="pure",
                                stride=1 if full else stride, clean_run=CLEAN_RUN)

    own = _check(f"import [{mode}, one process]", result, pure_sweeper)
    _report(f"import [{mode}, one process]", own)
    assert result.kinds.get("memory", 0) > 0


@pytest.mark.parametrize("mode", ["one", "from"])
def test_import_under_allocation_failures_in_fresh_processes(import_sweeps, tmp_path, mode):
    # Each point in a process of its own: the first import a process makes,
    # with nothing of the module's created yet.
    size = import_sweeps[mode][0].clean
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
def test_cold_import_under_allocation_failures(pooled_pure_deaths, tmp_path, mode):
    # argparse not imported yet: the exec phase imports it, and its first
    # parser compiles argparse's regular expressions.
    result = rel.import_sweep(mode, False, tmp_path)

    def pure_sweeper(full):
        return rel.import_sweep(mode, False, tmp_path, impl="pure")

    own = _check(f"cold import [{mode}]", result, pure_sweeper,
                 pooled=lambda: pooled_pure_deaths(mode))
    _report(f"cold import [{mode}]", own)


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
    # include those that every version reaches.  Crashes and other outcomes
    # are judged by the tests above.
    echo = rel.sweep("get_options/echo", "native", "one", tmp_path, stride=1,
                     empty_free_lists=True)
    lines = {entries[0][1] for entries in echo.entries if len(entries) == 1}
    assert all(entries[0][0] == GO for entries in echo.entries), echo.entries
    assert {14, 15, 18, 22, 25, 27, 28, 29} <= lines <= {14, 15, 18, 19, 22, 23, 25, 26,
                                                          27, 28, 29}, sorted(lines)
    nested = {entries for entries in echo.entries if len(entries) > 1}
    assert nested <= {((GO, 25), (OP, 6)), ((GO, 25), (OP, 9))}, nested
    # Stretches of the import survive a failure (argparse's own caches), so
    # the sweep goes on until a long run of imports succeeds.
    imported = rel.import_sweep("one", True, tmp_path, clean_run=32, empty_free_lists=True)
    # No entry: a failure before the module is adopted.
    steps = {entries[0] for entries in imported.entries if entries}
    assert all(len(entries) <= 1 for entries in imported.entries), imported.entries
    assert {(INIT, 1), (INIT, 12)} <= steps <= {
        (INIT, 1), (INIT, 2), (INIT, 3), (INIT, 5), (INIT, 11), (INIT, 12)}, sorted(steps)
