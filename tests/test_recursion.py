"""The recursion guard at its own threshold: the module's calls made at the
depth where the interpreter's recursion limit falls on the module's own
checks, not on the interpreter's.

The module enters Py_EnterRecursiveCall around the calls it makes itself (a
Python function's evaluation, a one-object or no-argument built-in's C entry,
a type's call slot, add_argument's vector call) and leaves the rest to the
interpreter's own entries (print through PyObject_Vectorcall).  What that
check counts depends on the version: up to 3.11 every level against the
Python limit (sys.setrecursionlimit); on 3.12 and 3.13 C calls against a
separate, fixed C limit, which Python-to-Python calls do not use; from 3.14
on nothing is counted, and the check compares the stack pointer with a limit
set by the thread's stack.

The children (_recursion_child) make their calls inside nested reprs, one
level each (one check of the interpreter's), at the last levels before a call
that does nothing would fail; each case runs in a fresh interpreter.
"""

import sys

import pytest

from _builds import BUILDS, build_environment
from support import CHILD_PATH, GO, OP, outcomes, raised

COUNTED = sys.version_info < (3, 14)
C_LIMIT = (3, 12) <= sys.version_info < (3, 14)
NOT_COUNTED = (
    "from 3.14 on no level is counted: the check compares the stack pointer "
    "with the thread's limit, "
)
GUARD_TEXT = "maximum recursion depth exceeded while calling a Python object"


def child(entry, *args):
    """The source of a child that calls ``entry`` of _recursion_child."""
    call_args = ", ".join(repr(a) for a in args)
    return (
        CHILD_PATH + f"import _recursion_child\n_recursion_child.{entry}({call_args})\n"
    )


def first_raise(records):
    return next((r for r in records if r["kind"] == "raise"), None)


def spans_the_change(records):
    """Whether a sweep begins with calls that return and ends with calls that
    fail, so that the level where the outcome changes lies inside it."""
    return records[0]["kind"] == "return" and records[-1]["kind"] == "raise"


# ---------------------------------------------------------------------------
# The deepest call at the limit, on both builds


# For each parser: the outcome that shows where the sweep reaches, with the
# deepest of the calls at the limit that the builds make differently.
LANDMARKS = {
    # add_argument and parse_args are C callables that call nothing further,
    # so the echo is the deepest call: at the first level that stops the
    # call, print is stopped at its own entry (the builtins' print, entered
    # through PyObject_Vectorcall), before it prints anything.
    "cheap": raised("RecursionError", GUARD_TEXT, [[GO, 27]]),
    # add_argument a Python method, which the usual build calls by vector with
    # its keywords by name and the plain build through the bound method's call
    # slot: at some level the module's guard around that call stops it.
    "python-class": raised("RecursionError", GUARD_TEXT, [[GO, 14]]),
}


@pytest.mark.slow
@pytest.mark.skipif(
    not COUNTED,
    reason=NOT_COUNTED + "and the two builds' C frames take different amounts of "
    "stack, so they meet it at different depths whatever their checks",
)
@pytest.mark.parametrize("parser", sorted(LANDMARKS))
def test_deepest_call_gives_the_same_outcome_on_both_builds(run_python, parser):
    # get_options at each of the last levels before the limit: the usual
    # build, with its shortcuts, gives at every level what the plain build
    # gives (returned, or the same RecursionError with the same traceback
    # entries, and the same lines printed).  A shortcut that skips a check of
    # the generic path lets a call through one level deeper.
    got = {
        build: outcomes(
            run_python(
                child("child_get_options_sweep", parser), env=build_environment(build)
            )
        )
        for build in BUILDS
    }
    usual, plain = (got[build] for build in BUILDS)
    assert usual == plain
    assert spans_the_change(usual), usual
    landmark = LANDMARKS[parser]
    assert any(
        {key: record.get(key) for key in landmark} == landmark for record in usual
    ), usual
    if parser == "cheap":
        assert {key: first_raise(usual).get(key) for key in landmark} == landmark, usual


# ---------------------------------------------------------------------------
# The module's guard as the last check


# The Python-level reference (pure_config.output_path, made at the same
# levels) is exact up to 3.13: its frame is counted where output_path's
# entry is, and its call of isdir is counted by the interpreter's own check
# of a one-object built-in's call (made whether or not the call site is
# specialised) where the module's guard counts the module's.  Up to 3.11 all
# of these count one Python level, so both fail first at the same level; on
# 3.12 and 3.13 output_path's entry, a C function's, counts a C level where
# the Python function's frame counts none, so the module fails first exactly
# one level earlier.  The plain build is no reference here: it calls isdir by
# the same path, so it would agree whatever that guard did.  From 3.14 on no
# level is the same for both (the module's C frames and the interpreter's
# frames of the Python code take different amounts of stack), so only the
# module's own check stopping its first failing call is asserted.  isdir is
# id: a one-object built-in without a check of its own, and one whose calls
# the interpreter does not special-case (3.12 and 3.13 call len from a
# specialised call site without any check).
REFERENCE_LAG = 1 if C_LIMIT else 0

ISDIR_CASES = [
    pytest.param("id", id="one-object-built-in"),
    pytest.param(
        "types.MethodType(hasattr, types.SimpleNamespace(**{'.': 1}))",
        id="vector-built-in-behind-a-bound-method",
    ),
]


@pytest.mark.slow
@pytest.mark.parametrize("isdir", ISDIR_CASES)
def test_module_guard_stops_the_call_as_python_code_is_stopped(run_python, isdir):
    # os.path.isdir a built-in without a check of its own, so that below
    # output_path's entry only the module's guard around that call counts.
    records = outcomes(run_python(child("child_output_path_sweep", isdir)))
    native = [r for r in records if r["impl"] == "native"]
    python = [r for r in records if r["impl"] == "python"]
    assert spans_the_change(native), native
    first = first_raise(native)
    assert first["type"] == "RecursionError", first
    assert first["entries"] == [[OP, 6]], native
    assert first["message"].endswith(" while calling a Python object"), first
    if COUNTED:
        assert first["message"] == GUARD_TEXT
        assert spans_the_change(python), python
        assert first_raise(python)["level"] - first["level"] == REFERENCE_LAG, records


# ---------------------------------------------------------------------------
# Levels given back


@pytest.mark.slow
@pytest.mark.skipif(
    not COUNTED,
    reason=NOT_COUNTED + "and Py_LeaveRecursiveCall does nothing, so no call can "
    "move the depth that others reach",
)
def test_failures_give_every_level_back(run_python):
    # Hundreds of RecursionErrors raised at each of the module's guards, and of
    # calls that raise (isdir, add_argument), each near the limit: a plain Python
    # function reaches the same depth before and after (directly, and through
    # a C built-in, whose levels count against the C limit on 3.12 and 3.13).
    # A guard left entered on a failure path shortens it, one left twice
    # lengthens it; and every one of the failures is the same.
    records = outcomes(run_python(child("child_levels_given_back", 300)))
    assert [r["failure"] for r in records] == [
        "guard-of-a-one-object-built-in",
        "guard-of-a-python-function",
        "guard-of-a-keyword-call",
        "guard-of-a-slot-call",
        "isdir-raising-in-python",
        "add_argument-raising-in-python",
        "add_argument-raising-in-c",
    ]
    for record in records:
        assert len(record["seen"]) == 1, record
        [seen] = record["seen"]
        assert seen["kind"] == "raise", record
        assert record["after"] == record["before"], record


# ---------------------------------------------------------------------------
# A small stack


# A stack that the limit each version counts against fits in, with room to
# spare, for these cycles: up to 3.11 the Python limit below, on 3.12 and
# 3.13 the C limit, a fixed count (3.13's takes over 3 MB of stack in the
# deepest of these cycles); from 3.14 on the check follows the thread's own
# stack, however small.
if sys.version_info < (3, 13):
    SMALL_STACK = 1 << 20
elif sys.version_info < (3, 14):
    SMALL_STACK = 6 << 20
else:
    SMALL_STACK = 256 << 10
# Up to 3.11 the Python limit is what stops the recursion; from 3.12 on it is
# out of the way, so a guard that counted Python levels instead of C levels
# would let the module recurse until the stack ran out.
SMALL_STACK_LIMIT = 1000 if sys.version_info < (3, 12) else 10**6

CYCLES = [
    # output_path calling itself as os.path.isdir: the module's guard around
    # a one-object built-in is the only check in the cycle.
    "isdir-is-output_path",
    "isdir-calls-output_path",
    "add_argument-calls-get_options",
    "parse_args-calls-get_options",
    "print-writes-through-get_options",
]


@pytest.mark.parametrize("cycle", CYCLES)
def test_recursion_through_the_module_on_a_small_stack(run_python, cycle):
    # A recursion that runs through the module's calls, on a thread with a
    # small stack: it ends in RecursionError, never in a crash, and the module
    # works normally afterwards.
    run = run_python(child("child_small_stack", cycle, SMALL_STACK, SMALL_STACK_LIMIT))
    [report] = outcomes(run)
    assert report["type"] == "RecursionError", report
    assert report["works"], report
