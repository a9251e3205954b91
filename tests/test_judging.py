"""The rules by which the allocation-failure sweeps judge what they find
(_judging), fed small hand-made records and standard error texts: what is
the interpreter's own must be excused, and everything else must fail."""

import pytest

import _judging as judging
import support
from _child import COMPARED
from _records import Point, Record, Reference, Stopped, read
from _runner import Crash, SweepResult, deaths_in_steps


@pytest.mark.parametrize(
    "record",
    [
        Reference({"kind": "exit", "code": 2, "stdout": "", "stderr": "usage\n"}),
        Point(3, "reference"),
        Point(
            4,
            "caused",
            entries=(("Pre_config_tesra.get_options", 25),),
            after=False,
            outcome={"kind": "raise", "type": "KeyError", "message": "'k'"},
            site=(("_sweep_child.py", "_inject", 50), ("argparse.py", "error", 9)),
        ),
        Stopped(40),
    ],
)
def test_a_record_comes_back_from_its_line_as_written(record):
    # Entries and sites come back as the tuples they were (the sweep's result
    # keeps them in a set and as values of keys), and a child's other output
    # is no record.
    line = record.to_line()
    assert line.endswith("\n") and line.count("\n") == 1
    assert Record.from_line(line) == record
    assert read("started\n" + line + line) == [record, record]


_HEAP_ABORT = (
    "corrupted double-linked list\nFatal Python error: Aborted\n\nCurrent thread"
)


@pytest.mark.parametrize(
    "stderr, returncode, expected",
    [
        (
            "Fatal Python error: Segmentation fault\n\nCurrent thread",
            -11,
            judging.MEMORY_CORRUPTED,
        ),
        # The same corruption, noticed by the C library's heap checks instead.
        (_HEAP_ABORT, -6, judging.MEMORY_CORRUPTED),
        (
            _HEAP_ABORT.replace(
                "corrupted double-linked list", "free(): invalid pointer"
            ),
            -6,
            judging.MEMORY_CORRUPTED,
        ),
        # A debug interpreter's check of its own evaluation loop.
        (
            "python: ../Objects/object.c:3206: _Py_Dealloc: Assertion `tstate->current_frame == "
            "NULL || tstate->current_frame->stackpointer != NULL' failed.\nFatal Python error: "
            "Aborted\n",
            -6,
            judging.INTERPRETER_FRAME_CHECK,
        ),
        # An abort without a heap message stays an abort of its own.
        (
            "Fatal Python error: Aborted\n\nCurrent thread",
            -6,
            "Fatal Python error: Aborted",
        ),
        (
            "Fatal Python error: _PyErr_NormalizeException: Cannot recover from MemoryErrors "
            "while normalizing exceptions.\nPython runtime state: initialized",
            -6,
            "Fatal Python error: _PyErr_NormalizeException: Cannot recover from MemoryErrors "
            "while normalizing exceptions.",
        ),
        ("", "timeout", judging.HANG),
        (
            "Timeout (0:00:01)!\nThread 0x7f (most recent call first):\n",
            -14,
            judging.HANG,
        ),
        # Sanitizer reports, told apart by whether a stack passes through the module.
        (
            "==7==ERROR: AddressSanitizer: attempting double-free on 0x60b0 in thread T0:\n"
            "    #1 0x7f in code_dealloc Objects/codeobject.c:560\n"
            "freed by thread T0 here:\n    #1 0x7f in _PyCode_InitOpcache Objects/codeobject.c:317\n"
            "SUMMARY: AddressSanitizer: double-free\nFatal Python error: Aborted\n"
            "Extension modules: Pre_config_tesra, _testcapi (total: 2)",
            -6,
            judging.SANITIZER_IN_INTERPRETER,
        ),
        (
            "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x60b0 at pc 0x7f\n"
            "    #0 0x7f in pct::add_traceback(char const*, int, char const*) "
            "src/runtime/traceback.cpp:110\nSUMMARY: AddressSanitizer: heap-use-after-free",
            -6,
            "Sanitizer: ==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x60b0 at "
            "pc 0x7f (through the module)",
        ),
        (
            "src/runtime/ref.h:30:5: runtime error: load of null pointer",
            1,
            "Sanitizer: src/runtime/ref.h:30:5: runtime error: load of null pointer "
            "(through the module)",
        ),
        ("Traceback (most recent call last):\nMemoryError", 1, None),
    ],
)
def test_deaths_are_named_by_what_happened(stderr, returncode, expected):
    assert judging.fatal_message(stderr, returncode) == expected


def _outcome_of(ok, value, err=""):
    return support.outcome_of(ok, value, "", err, **COMPARED)


def test_a_failing_gc_callback_is_no_outcome_of_the_call():
    report = (
        "Exception ignored on invoking gc callbacks:\nTraceback (most recent call "
        'last):\n  File "<frozen os>", line 729, in __getitem__\nMemoryError\n'
    )
    assert _outcome_of(True, "x", report + "the call's own\n") == {
        "kind": "return",
        "value": "'x'",
        "stdout": "",
        "stderr": "the call's own\n",
    }
    assert _outcome_of(True, "x", "Exception ignored in: <x>\n")["stderr"] != ""


def _raised(exc):
    return _outcome_of(False, exc), exc


def _caused():
    try:
        try:
            raise MemoryError
        except MemoryError:
            raise KeyError("k")  # noqa: B904 (the implicit context is the case)
    except KeyError as exc:
        return exc


MISSING = NotADirectoryError("/x")
REFERENCE = _outcome_of(False, MISSING)


@pytest.mark.parametrize(
    "outcome_and_value, kind",
    [
        (_raised(NotADirectoryError("/x")), "reference"),
        (_raised(MemoryError()), "memory"),
        (_raised(_caused()), "caused"),
        # PyErr_Format's bare exception when its message could not be made.
        (_raised(NotADirectoryError()), "degraded"),
        # Bare of its message, but with arguments: made on purpose, not degraded.
        (_raised(NotADirectoryError("")), "other"),
        (_raised(NotADirectoryError("/y")), "other"),
        (_raised(SystemError("error return without exception set")), "other"),
        ((_outcome_of(True, "/x"), "/x"), "other"),
    ],
)
def test_outcomes_are_classified_against_the_reference(outcome_and_value, kind):
    outcome, value = outcome_and_value
    assert judging.classify(outcome, value, REFERENCE) == kind


def test_an_import_is_classified_by_what_it_raised():
    assert judging.classify_import(_outcome_of(True, object()), object()) == "reference"
    assert judging.classify_import(*_raised(MemoryError())) == "memory"
    assert judging.classify_import(*_raised(_caused())) == "caused"
    assert judging.classify_import(*_raised(ImportError("x"))) == "other"


def _wrong(outcome, **fields):
    return Point(point=7, kind="other", outcome=outcome, **fields)


def _raise(type_, message):
    return {"kind": "raise", "type": type_, "message": message, "stdout": ""}


def _system_error(message):
    return _raise("SystemError", message)


@pytest.mark.parametrize(
    "point, what",
    [
        # Who noticed a lost exception differs between the implementations.
        (
            _wrong(_system_error("error return without exception set")),
            "SystemError: a NULL result without an exception set",
        ),
        (
            _wrong(
                _system_error(
                    "<built-in function isdir> returned NULL without setting an "
                    "exception"
                )
            ),
            "SystemError: a NULL result without an exception set",
        ),
        (
            _wrong(_raise("TypeError", "bad object at 0x7f00ab")),
            "TypeError: bad object",
        ),
        (
            Point(
                7,
                "memory",
                after=False,
                after_outcome=_system_error(
                    "Objects/tupleobject.c:91: bad argument to internal function"
                ),
            ),
            "afterwards: SystemError: Objects/tupleobject.c:91: bad argument to internal function",
        ),
        (Point(7, "reference", works=False), "afterwards: the module no longer works"),
        # An exit by its code and a return by what came back, each with what
        # went to stdout.
        (
            _wrong({"kind": "exit", "code": 2, "stdout": "usage: prog\n"}),
            "2: usage: prog\n",
        ),
        (
            _wrong({"kind": "return", "value": "'x'", "stdout": "made at 0x7f00ab\n"}),
            "'x': made\n",
        ),
    ],
)
def test_wrong_outcomes_are_named_without_what_differs(point, what):
    assert point.problem
    assert judging.signature(point) == what


@pytest.mark.parametrize(
    "what, later_sign",
    [
        (
            "afterwards: SystemError: Objects/tupleobject.c:91: bad argument to internal "
            "function",
            True,
        ),
        # At the failure point itself it is an outcome of the call, not a later sign.
        (
            "SystemError: Objects/tupleobject.c:91: bad argument to internal function",
            False,
        ),
        (
            "afterwards: TypeError: attribute name must be string, not '_StoreAction'",
            True,
        ),
        ("TypeError: attribute name must be string, not '_StoreAction'", False),
        ("afterwards: SystemError: a NULL result without an exception set", False),
        ("afterwards: the module no longer works", False),
    ],
)
def test_later_signs_of_corrupted_memory(what, later_sign):
    assert judging.corruption_after(what) is later_sign


# ---------------------------------------------------------------------------
# The verdict on a sweep

NORMALIZE = (
    "Fatal Python error: _PyErr_NormalizeException: Cannot recover from "
    "MemoryErrors while normalizing exceptions."
)
LOST = _wrong(_system_error("error return without exception set"))
BAD_CALL = Point(
    9,
    "memory",
    after=False,
    after_outcome=_system_error(
        "Objects/tupleobject.c:91: bad argument to internal function"
    ),
)


def _sweep(crashes=(), problems=(), clean=100):
    result = SweepResult(reference={"kind": "return"}, clean=clean)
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

    def __call__(self, full, steps=None):
        self.asked.append(full)
        self.steps = steps
        return self.results[full]


def test_a_clean_sweep_needs_no_plain_python_code():
    pure = PureSweeps()
    assert judging.judge("s", _sweep(), pure) == ([], [])
    assert pure.asked == []


@pytest.mark.parametrize(
    "result, fault",
    [
        (SweepResult(), "no point was tried"),
        (_sweep(clean=None), "never ran clean"),
    ],
)
def test_a_sweep_that_did_not_do_its_work_fails(result, fault):
    own, faults = judging.judge("s", result, PureSweeps())
    assert own == [] and len(faults) == 1 and fault in faults[0]


def test_a_death_that_plain_python_code_does_not_share_fails():
    own, faults = judging.judge("s", _sweep([_crash(NORMALIZE)]), PureSweeps())
    assert own == [] and "died at point 12" in faults[0]


@pytest.mark.parametrize(
    "message",
    [
        None,
        "Sanitizer: src/runtime/ref.h:30:5: runtime error: load of null pointer "
        "(through the module)",
    ],
)
def test_a_death_without_the_interpreters_account_always_fails(message):
    # Not even where plain Python code dies the same way.
    pure = PureSweeps(sparse=_sweep([_crash(message)]))
    own, faults = judging.judge("s", _sweep([_crash(message)]), pure)
    assert own == [] and len(faults) == 1


@pytest.mark.parametrize(
    "message", [judging.SANITIZER_IN_INTERPRETER, judging.INTERPRETER_FRAME_CHECK]
)
def test_the_interpreters_own_failure_paths_need_no_plain_python_code(message):
    assert judging.judge("s", _sweep([_crash(message)]), PureSweeps()) == (
        [(12, message)],
        [],
    )


def test_a_wrong_outcome_is_excused_where_plain_python_code_shows_it():
    pure = PureSweeps(
        full=_sweep(
            problems=[
                _wrong(
                    _system_error(
                        "<built-in function len> returned NULL without setting an exception"
                    )
                )
            ]
        )
    )
    assert judging.judge("s", _sweep(problems=[LOST]), pure) == (
        [(7, "SystemError: a NULL result without an exception set")],
        [],
    )
    # The sparse sweep first, the full one because the sparse one lacked it.
    assert pure.asked == [False, True]
    own, faults = judging.judge("s", _sweep(problems=[LOST]), PureSweeps())
    assert own == [] and "wrong outcome at point 7" in faults[0]


_ENVIRON_SITE = (
    ("_scenarios.py", "add_argument", 82),
    ("argparse.py", "_get_formatter", 2542),
    ("shutil.py", "get_terminal_size", 1370),
    ("os.py", "__getitem__", 676),
)
_PATTERN_SITE = (
    ("_scenarios.py", "<lambda>", 213),
    ("argparse.py", "add_argument", 1444),
    ("argparse.py", "_get_formatter", 2554),
    ("argparse.py", "__init__", 186),
    ("re.py", "compile", 251),
)
_LOST_IN_FRAME = _system_error(
    "_PyEval_EvalFrameDefault returned NULL without setting an error"
)


@pytest.mark.parametrize(
    "point, own",
    [
        # Lost below a frame of os: the module took no part in the call.
        (_wrong(_LOST_IN_FRAME, after=True, site=_ENVIRON_SITE), True),
        # Lost in the formatter's regular expression (3.10).
        (_wrong(_LOST_IN_FRAME, after=True, site=_PATTERN_SITE), True),
        (_wrong(_LOST_IN_FRAME, after=True, site=_ENVIRON_SITE[:3]), True),
        # Lost where the module may have been called: argparse calls the type
        # function of --output, a scenario's own code calls the module.
        (_wrong(_LOST_IN_FRAME, after=True, site=_ENVIRON_SITE[:2]), False),
        (_wrong(_LOST_IN_FRAME, after=True, site=_ENVIRON_SITE[:1]), False),
        (_wrong(_LOST_IN_FRAME, after=True), False),
        # The module did not work right after it, or it is no lost exception.
        (
            _wrong(
                _LOST_IN_FRAME,
                after=False,
                after_outcome=_LOST_IN_FRAME,
                site=_ENVIRON_SITE,
            ),
            False,
        ),
        (
            _wrong(
                _raise("KeyError", "'COLUMNS'"),
                after=True,
                site=_ENVIRON_SITE,
            ),
            False,
        ),
    ],
)
def test_an_exception_lost_in_code_that_cannot_call_the_module(point, own):
    # Excused without plain Python code meeting it, and only so.
    got_own, faults = judging.judge("s", _sweep(problems=[point]), PureSweeps())
    assert (got_own, faults == []) == (
        ([(7, judging.signature(point))], True) if own else ([], False)
    )


def test_a_later_sign_of_corruption_needs_plain_python_code_corrupting_memory():
    corrupting = PureSweeps(sparse=_sweep([_crash(judging.MEMORY_CORRUPTED)]))
    own, faults = judging.judge("s", _sweep(problems=[BAD_CALL]), corrupting)
    assert faults == [] and own == [(9, judging.signature(BAD_CALL))]
    own, faults = judging.judge(
        "s", _sweep(problems=[BAD_CALL]), PureSweeps(sparse=_sweep([_crash(NORMALIZE)]))
    )
    assert own == [] and len(faults) == 1


# ---------------------------------------------------------------------------
# Deaths matched by place (3.11 on)

INJECT = ("_sweep_child.py", "_inject", 318)
THUNK = ("_scenarios.py", "<lambda>", 185)
ADD = ("argparse.py", "add_argument", 1486)
PARSE = ("argparse.py", "parse_args", 1891)


def _frames(*frames):
    return tuple(tuple(f) for f in frames)


def _dump(*frames, other_thread=()):
    """faulthandler's dump with ``frames`` (innermost first, as (path,
    function, line)) as the stack of the thread that died."""

    def block(head, frames):
        return [head] + [
            f'  File "{path}", line {line} in {function}'
            for path, function, line in frames
        ]

    lines = (
        ["Fatal Python error: Segmentation fault", ""]
        + block("Current thread 0x00007f4b (most recent call first):", frames)
        + [""]
        + (
            block("Thread 0x00007f4c (most recent call first):", other_thread)
            if other_thread
            else []
        )
        + ["", "Extension modules: Pre_config_tesra, _testcapi (total: 2)"]
    )
    return "\n".join(lines) + "\n"


def test_the_stack_at_a_death_leaves_out_the_implementations_own_frames():
    stderr = _dump(
        ("/usr/lib/python3.12/argparse.py", "add_argument", 1486),
        ("/src/tests/pure_config.py", "get_options", 35),
        ("<frozen importlib._bootstrap_external>", "exec_module", 995),
        ("/work/tests/_scenarios.py", "<lambda>", 185),
        other_thread=[("/usr/lib/python3.12/threading.py", "wait", 1)],
    )
    assert judging.death_stack(stderr) == (ADD, THUNK)
    assert judging.death_stack("Fatal Python error: Aborted\n") == ()


@pytest.mark.parametrize(
    "frames, step",
    [
        # From the injected call on, the last frame kept without its line.
        (
            (
                ("<string>", "<module>", 5),
                INJECT,
                THUNK,
                ADD,
                ("argparse.py", "_format_args", 603),
                ("argparse.py", "_metavar_formatter", 590),
            ),
            (INJECT, THUNK, ADD, ("argparse.py", "_format_args", None)),
        ),
        (
            (INJECT, THUNK, ADD, ("argparse.py", "_format_args", 605)),
            (INJECT, THUNK, ADD, ("argparse.py", "_format_args", None)),
        ),
        # A failure in the implementations' own code: their frames are gone.
        ((INJECT, THUNK), (INJECT, ("_scenarios.py", "<lambda>", None))),
    ],
)
def test_a_step_is_the_shared_call_and_the_function_it_was_in(frames, step):
    assert judging.step(frames) == step


def _swept(mode, crashes, sites):
    """A sweep with ``crashes`` ({point: stderr}) and points that came back
    with an exception at ``sites`` ({point: frames})."""
    message = judging.MEMORY_CORRUPTED if mode == "one" else judging.HANG
    result = _sweep([Crash(p, -11, message, stderr) for p, stderr in crashes.items()])
    result.mode = mode
    result.sites = dict(sites)
    return result


def _in(*frames):
    return _frames(INJECT, THUNK, *frames)


AT_ADD = _dump(
    ("/x/argparse.py", "_format_args", 605),
    ("/x/argparse.py", "add_argument", 1486),
    ("/x/_scenarios.py", "<lambda>", 185),
    ("/x/_sweep_child.py", "_inject", 318),
)
AT_ADD_ELSEWHERE = AT_ADD.replace("line 605", "line 611")
AT_PARSE = _dump(
    ("/x/argparse.py", "parse_known_args", 1902),
    ("/x/argparse.py", "parse_args", 1891),
    ("/x/_scenarios.py", "<lambda>", 185),
    ("/x/_sweep_child.py", "_inject", 318),
)
IN_ADD = _in(ADD, ("argparse.py", "_format_args", 603))
IN_ADD_LATER = _in(ADD, ("argparse.py", "_format_args", 605), ("argparse.py", "x", 1))
IN_PARSE = _in(PARSE, ("argparse.py", "parse_known_args", 1907))
OWN = _in()


@pytest.mark.parametrize(
    "module, pure, shared",
    [
        # "from": the step where the interpreter stopped, at whichever line of it.
        (
            _swept("from", {40: AT_ADD}, {}),
            _swept("from", {77: AT_ADD_ELSEWHERE}, {}),
            True,
        ),
        (_swept("from", {40: AT_ADD}, {}), _swept("from", {77: AT_PARSE}, {}), False),
        # "one": a step next to both deaths, wherever the damage was noticed.
        (
            _swept("one", {12: AT_ADD}, {9: IN_ADD, 15: IN_PARSE}),
            _swept("one", {40: AT_PARSE}, {39: IN_ADD_LATER, 41: IN_ADD}),
            True,
        ),
        (
            _swept("one", {12: AT_ADD}, {9: IN_ADD, 15: IN_ADD}),
            _swept("one", {40: AT_ADD}, {39: IN_PARSE, 41: OWN}),
            False,
        ),
        # Sites of points further away do not count.
        (
            _swept("one", {12: AT_ADD}, {3: IN_PARSE, 9: IN_ADD, 15: IN_ADD}),
            _swept("one", {40: AT_ADD}, {38: IN_ADD, 39: IN_PARSE, 41: OWN}),
            False,
        ),
    ],
)
def test_deaths_are_matched_by_their_place_in_the_shared_work(module, pure, shared):
    own, faults = judging.judge("s", module, PureSweeps(sparse=pure), strict=True)
    assert (own != [], faults == []) == (shared, shared)
    if not shared:
        assert "died at point" in faults[0]
        # By their message alone, as before 3.11, the death is excused.
        assert (
            judging.judge("s", module, PureSweeps(sparse=pure), strict=False)[1] == []
        )


def test_a_place_is_looked_for_at_every_point_of_plain_python_code():
    module = _swept("from", {40: AT_ADD}, {})
    pure = PureSweeps(
        sparse=_swept("from", {77: AT_PARSE}, {}), full=_swept("from", {75: AT_ADD}, {})
    )
    assert judging.judge("s", module, pure, strict=True) == ([(40, judging.HANG)], [])
    assert pure.asked == [False, True]


def test_deaths_in_other_scenarios_do_not_excuse_one_from_3_11_on():
    module = _swept("from", {40: AT_ADD}, {})
    pooled = lambda: {judging.HANG}  # noqa: E731
    own, faults = judging.judge("s", module, PureSweeps(), pooled=pooled, strict=True)
    assert own == [] and len(faults) == 1
    assert judging.judge("s", module, PureSweeps(), pooled=pooled, strict=False) == (
        [(40, judging.HANG)],
        [],
    )


def test_plain_python_code_is_asked_no_more_than_needed():
    # What the sparse sweep shows, a death at its place too, needs neither
    # the sweep at every point nor the other scenarios.
    asked_pooled = []

    def pooled():
        asked_pooled.append(True)
        return set()

    for module, sparse, excused in [
        (
            _sweep(problems=[LOST]),
            _sweep(problems=[LOST]),
            (7, judging.signature(LOST)),
        ),
        (
            _swept("from", {40: AT_ADD}, {}),
            _swept("from", {77: AT_ADD_ELSEWHERE}, {}),
            (40, judging.HANG),
        ),
    ]:
        pure = PureSweeps(sparse=sparse)
        own, faults = judging.judge("s", module, pure, pooled=pooled, strict=True)
        assert (own, faults) == ([excused], [])
        assert pure.asked == [False] and asked_pooled == []
    # A wrong outcome that only the other scenarios show is excused by them,
    # asked after both sweeps.
    pure = PureSweeps()
    pooled_lost = lambda: {judging.signature(LOST)}  # noqa: E731
    assert judging.judge("s", _sweep(problems=[LOST]), pure, pooled=pooled_lost) == (
        [(7, judging.signature(LOST))],
        [],
    )
    assert pure.asked == [False, True]


def test_corrupted_memory_may_come_from_any_point_the_child_went_through():
    # The child ran points 20 to 38 before it died at 40; plain Python code
    # corrupts memory failing in add_argument, which the child went through.
    module = _swept("one", {40: AT_PARSE}, {20: IN_ADD, 26: IN_PARSE, 38: OWN, 44: OWN})
    module.crashes = [Crash(40, -11, judging.MEMORY_CORRUPTED, AT_PARSE, first=20)]
    pure = PureSweeps(sparse=_swept("one", {7: AT_ADD}, {6: IN_ADD, 8: IN_ADD}))
    assert judging.judge("s", module, pure, strict=True) == (
        [(40, judging.MEMORY_CORRUPTED)],
        [],
    )
    # Not before the child's first point, and not for deaths of other kinds,
    # which happen at their own point.
    module.crashes = [Crash(40, -11, judging.MEMORY_CORRUPTED, AT_PARSE, first=26)]
    assert judging.judge("s", module, pure, strict=True)[1] != []
    pure.results[False].crashes[0] = Crash(7, -6, NORMALIZE, AT_ADD)
    module.crashes = [Crash(40, -6, NORMALIZE, AT_PARSE, first=20)]
    assert judging.judge("s", module, pure, strict=True)[1] != []


def test_plain_python_codes_corrupted_memory_may_come_from_its_earlier_points_too():
    # The module's child went through add_argument before it died at 40
    # between points in parse_args; plain Python code's child died between
    # points in its own code at 30, after points in add_argument: both may
    # have been corrupted there.
    module = _swept("one", {40: AT_PARSE}, {20: IN_ADD, 38: IN_PARSE, 44: IN_PARSE})
    module.crashes = [Crash(40, -11, judging.MEMORY_CORRUPTED, AT_PARSE, first=20)]
    swept = _swept("one", {30: AT_PARSE}, {10: IN_ADD, 29: OWN, 31: OWN})
    swept.crashes = [Crash(30, -11, judging.MEMORY_CORRUPTED, AT_PARSE, first=10)]
    assert judging.judge("s", module, PureSweeps(sparse=swept), strict=True) == (
        [(40, judging.MEMORY_CORRUPTED)],
        [],
    )
    # Not when plain Python code's child started after those points.
    swept.crashes = [Crash(30, -11, judging.MEMORY_CORRUPTED, AT_PARSE, first=29)]
    assert judging.judge("s", module, PureSweeps(sparse=swept), strict=True)[1] != []


def test_plain_python_code_is_looked_at_where_it_fails_in_the_wanted_steps():
    sweep = _swept("one", {}, {p: IN_ADD for p in range(10, 20)})
    sweep.sites.update({p: IN_PARSE for p in range(20, 30)})
    wanted = {judging.step(IN_ADD)}
    assert judging.points_in(sweep, wanted) == [10, 14, 19]
    assert judging.points_in(sweep, wanted, each=1) == [10]
    assert judging.points_in(sweep, {judging.step(OWN)}) == []
    # A step that ends in a call takes in the points that failed deeper in
    # that call, where a death caught at the call's own frame may lie.
    deeper = _swept("one", {}, {p: _in(ADD) for p in (10, 11)})
    deeper.sites.update({p: IN_ADD for p in range(12, 20)})
    assert judging.points_in(deeper, {judging.step(_in(ADD))}, each=None) == list(
        range(10, 20)
    )
    assert judging.points_in(deeper, {judging.step(IN_ADD)}, each=None) == list(
        range(12, 20)
    )
    # The deaths still unmatched are what the denser sweep is asked for.
    pure = PureSweeps(
        sparse=_swept("from", {77: AT_PARSE}, {}), full=_swept("from", {75: AT_ADD}, {})
    )
    judging.judge(
        "s", _swept("from", {40: AT_ADD, 50: AT_PARSE}, {}), pure, strict=True
    )
    assert pure.steps == {judging.step(reversed(judging.death_stack(AT_ADD)))}


def test_a_step_where_its_three_points_show_no_death_is_looked_at_whole():
    # Plain Python code raised in ADD at 10 to 19 and in PARSE at 20 to 29
    # under "one"; under "from" it hangs at 12 (in ADD) and 20 (in PARSE).
    sites = _swept("one", {}, {p: IN_ADD for p in range(10, 20)})
    sites.sites.update({p: IN_PARSE for p in range(20, 30)})
    hangs = {12: AT_ADD, 20: AT_PARSE}
    asked = []

    def run_at(points):
        asked.append(points)
        return _swept("from", {p: hangs[p] for p in points if p in hangs}, {})

    steps = {judging.step(IN_ADD), judging.step(IN_PARSE)}
    result = deaths_in_steps(sites, steps, run_at)
    # PARSE's first point died; ADD's three did not, so all of ADD's follow.
    assert asked == [[10, 14, 19, 20, 24, 29], [*range(10, 20), 20, 24, 29]]
    assert [c.point for c in result.crashes] == [12, 20]
    asked.clear()
    hangs[14] = AT_ADD
    deaths_in_steps(sites, steps, run_at)
    assert asked == [[10, 14, 19, 20, 24, 29]]


@pytest.mark.parametrize(
    "a, b, same",
    [
        (
            (INJECT, THUNK, ADD, ("argparse.py", "_get_formatter", None)),
            (INJECT, THUNK, ("argparse.py", "add_argument", None)),
            True,
        ),
        (
            (INJECT, THUNK, ADD, ("argparse.py", "_get_formatter", None)),
            (INJECT, THUNK, ("argparse.py", "parse_args", None)),
            False,
        ),
        # The same call, but at another line of it.
        (
            (INJECT, THUNK, ADD, ("argparse.py", "_get_formatter", None)),
            (
                INJECT,
                THUNK,
                ("argparse.py", "add_argument", 1490),
                ("argparse.py", "_add_action", None),
            ),
            False,
        ),
        # An implementation's own code takes in no call of the shared code.
        (
            (INJECT, THUNK, ADD, ("argparse.py", "_get_formatter", None)),
            (INJECT, ("_scenarios.py", "<lambda>", None)),
            False,
        ),
    ],
)
def test_a_step_takes_in_the_deeper_steps_of_its_last_call(a, b, same):
    assert judging.same_place({a}, {b}) is same
    assert judging.same_place({b}, {a}) is same
