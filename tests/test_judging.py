"""The rules by which the allocation-failure sweeps judge what they find
(_judging), fed small hand-made records and standard error texts: what is
the interpreter's own must be excused, and everything else must fail."""

import pytest

import _child
import _judging as judging
from _runner import Crash, Point, SweepResult

_HEAP_ABORT = "corrupted double-linked list\nFatal Python error: Aborted\n\nCurrent thread"


@pytest.mark.parametrize("stderr, returncode, expected", [
    ("Fatal Python error: Segmentation fault\n\nCurrent thread", -11,
     judging.MEMORY_CORRUPTED),
    # The same corruption, noticed by the C library's heap checks instead.
    (_HEAP_ABORT, -6, judging.MEMORY_CORRUPTED),
    (_HEAP_ABORT.replace("corrupted double-linked list", "free(): invalid pointer"), -6,
     judging.MEMORY_CORRUPTED),
    # A debug interpreter's check of its own evaluation loop.
    ("python: ../Objects/object.c:3206: _Py_Dealloc: Assertion `tstate->current_frame == "
     "NULL || tstate->current_frame->stackpointer != NULL' failed.\nFatal Python error: "
     "Aborted\n", -6, judging.INTERPRETER_FRAME_CHECK),
    # An abort without a heap message stays an abort of its own.
    ("Fatal Python error: Aborted\n\nCurrent thread", -6, "Fatal Python error: Aborted"),
    ("Fatal Python error: _PyErr_NormalizeException: Cannot recover from MemoryErrors "
     "while normalizing exceptions.\nPython runtime state: initialized", -6,
     "Fatal Python error: _PyErr_NormalizeException: Cannot recover from MemoryErrors "
     "while normalizing exceptions."),
    ("", "timeout", judging.HANG),
    ("Timeout (0:00:01)!\nThread 0x7f (most recent call first):\n", -14, judging.HANG),
    # Sanitizer reports, told apart by whether a stack passes through the module.
    ("==7==ERROR: AddressSanitizer: attempting double-free on 0x60b0 in thread T0:\n"
     "    #1 0x7f in code_dealloc Objects/codeobject.c:560\n"
     "freed by thread T0 here:\n    #1 0x7f in _PyCode_InitOpcache Objects/codeobject.c:317\n"
     "SUMMARY: AddressSanitizer: double-free\nFatal Python error: Aborted\n"
     "Extension modules: Pre_config_tesra, _testcapi (total: 2)", -6,
     judging.SANITIZER_IN_INTERPRETER),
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
    assert judging.fatal_message(stderr, returncode) == expected


def test_a_failing_gc_callback_is_no_outcome_of_the_call():
    report = ('Exception ignored on invoking gc callbacks:\nTraceback (most recent call '
              'last):\n  File "<frozen os>", line 729, in __getitem__\nMemoryError\n')
    assert _child.outcome_of(True, "x", "", report + "the call's own\n") == [
        "return", "'x'", "", "the call's own\n"]
    assert _child.outcome_of(True, "x", "", "Exception ignored in: <x>\n")[3] != ""


def _raised(exc):
    return _child.outcome_of(False, exc, "", ""), exc


def _caused():
    try:
        try:
            raise MemoryError
        except MemoryError:
            raise KeyError("k")
    except KeyError as exc:
        return exc


MISSING = NotADirectoryError("/x")
REFERENCE = _child.outcome_of(False, MISSING, "", "")


@pytest.mark.parametrize("outcome_and_value, kind", [
    (_raised(NotADirectoryError("/x")), "reference"),
    (_raised(MemoryError()), "memory"),
    (_raised(_caused()), "caused"),
    # PyErr_Format's bare exception when its message could not be made.
    (_raised(NotADirectoryError()), "degraded"),
    # Bare of its message, but with arguments: made on purpose, not degraded.
    (_raised(NotADirectoryError("")), "other"),
    (_raised(NotADirectoryError("/y")), "other"),
    (_raised(SystemError("error return without exception set")), "other"),
    ((_child.outcome_of(True, "/x", "", ""), "/x"), "other"),
])
def test_outcomes_are_classified_against_the_reference(outcome_and_value, kind):
    outcome, value = outcome_and_value
    assert judging.classify(outcome, value, REFERENCE) == kind


def test_an_import_is_classified_by_what_it_raised():
    assert judging.classify_import(["return", "module"], object()) == "reference"
    assert judging.classify_import(*_raised(MemoryError())) == "memory"
    assert judging.classify_import(*_raised(_caused())) == "caused"
    assert judging.classify_import(*_raised(ImportError("x"))) == "other"


def _wrong(outcome, **fields):
    return Point(point=7, kind="other", outcome=outcome, **fields)


def _system_error(message):
    return ["raise", "SystemError", message, "", ""]


@pytest.mark.parametrize("point, what", [
    # Who noticed a lost exception differs between the implementations.
    (_wrong(_system_error("error return without exception set")),
     "SystemError: a NULL result without an exception set"),
    (_wrong(_system_error("<built-in function isdir> returned NULL without setting an "
                          "exception")),
     "SystemError: a NULL result without an exception set"),
    (_wrong(["raise", "TypeError", "bad object at 0x7f00ab", "", ""]),
     "TypeError: bad object"),
    (Point(7, "memory", after=False,
           after_outcome=_system_error("Objects/tupleobject.c:91: bad argument to internal "
                                       "function")),
     "afterwards: SystemError: Objects/tupleobject.c:91: bad argument to internal function"),
    (Point(7, "reference", works=False), "afterwards: the module no longer works"),
])
def test_wrong_outcomes_are_named_without_what_differs(point, what):
    assert point.problem
    assert judging.signature(point) == what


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
    assert judging.corruption_after(what) is later_sign


# ---------------------------------------------------------------------------
# The verdict on a sweep

NORMALIZE = ("Fatal Python error: _PyErr_NormalizeException: Cannot recover from "
             "MemoryErrors while normalizing exceptions.")
LOST = _wrong(_system_error("error return without exception set"))
BAD_CALL = Point(9, "memory", after=False, after_outcome=_system_error(
    "Objects/tupleobject.c:91: bad argument to internal function"))


def _sweep(crashes=(), problems=(), clean=100):
    result = SweepResult(reference=["return"], clean=clean)
    result.points = 50
    result.crashes = list(crashes)
    result.problems = list(problems)
    return result


def _crash(message, point=12, stderr=""):
    return Crash(point, -6, message, stderr)


class PureSweeps:
    """Stands in for the sweeps of plain Python code: ``sparse`` and
    ``full`` are their results; records which ones were asked for."""

    def __init__(self, sparse=None, full=None):
        self.results = {False: sparse or _sweep(), True: full or _sweep()}
        self.asked = []

    def __call__(self, full):
        self.asked.append(full)
        return self.results[full]


def test_a_clean_sweep_needs_no_plain_python_code():
    pure = PureSweeps()
    assert judging.judge("s", _sweep(), pure) == ([], [])
    assert pure.asked == []


@pytest.mark.parametrize("result, fault", [
    (SweepResult(), "no point was tried"),
    (_sweep(clean=None), "never ran clean"),
])
def test_a_sweep_that_did_not_do_its_work_fails(result, fault):
    own, faults = judging.judge("s", result, PureSweeps())
    assert own == [] and len(faults) == 1 and fault in faults[0]


def test_a_death_that_plain_python_code_does_not_share_fails():
    own, faults = judging.judge("s", _sweep([_crash(NORMALIZE)]), PureSweeps())
    assert own == [] and "died at point 12" in faults[0]


@pytest.mark.parametrize("message", [
    None, "Sanitizer: src/runtime/ref.h:30:5: runtime error: load of null pointer "
          "(through the module)"])
def test_a_death_without_the_interpreters_account_always_fails(message):
    # Not even where plain Python code dies the same way.
    pure = PureSweeps(sparse=_sweep([_crash(message)]))
    own, faults = judging.judge("s", _sweep([_crash(message)]), pure)
    assert own == [] and len(faults) == 1


@pytest.mark.parametrize("message", [judging.SANITIZER_IN_INTERPRETER,
                                     judging.INTERPRETER_FRAME_CHECK])
def test_the_interpreters_own_failure_paths_need_no_plain_python_code(message):
    assert judging.judge("s", _sweep([_crash(message)]), PureSweeps()) == (
        [(12, message)], [])


def test_a_wrong_outcome_is_excused_where_plain_python_code_shows_it():
    pure = PureSweeps(full=_sweep(problems=[_wrong(_system_error(
        "<built-in function len> returned NULL without setting an exception"))]))
    assert judging.judge("s", _sweep(problems=[LOST]), pure) == (
        [(7, "SystemError: a NULL result without an exception set")], [])
    # The sparse sweep first, the full one because the sparse one lacked it.
    assert pure.asked == [False, True]
    own, faults = judging.judge("s", _sweep(problems=[LOST]), PureSweeps())
    assert own == [] and "wrong outcome at point 7" in faults[0]


def test_a_later_sign_of_corruption_needs_plain_python_code_corrupting_memory():
    corrupting = PureSweeps(sparse=_sweep([_crash(judging.MEMORY_CORRUPTED)]))
    own, faults = judging.judge("s", _sweep(problems=[BAD_CALL]), corrupting)
    assert faults == [] and own == [(9, judging.signature(BAD_CALL))]
    own, faults = judging.judge("s", _sweep(problems=[BAD_CALL]),
                                PureSweeps(sparse=_sweep([_crash(NORMALIZE)])))
    assert own == [] and len(faults) == 1
