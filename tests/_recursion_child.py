"""What runs inside the child interpreters of test_recursion: calls made at
the depths where the interpreter's recursion limit falls.

A test starts a fresh interpreter that puts this directory first on sys.path
(support.CHILD_PATH), imports this module and calls one ``child_*`` entry
point, which writes JSON lines to the real stdout.

The depth is a count of nested lists around an object whose repr makes the
call: repr(nested(n, thunk)) makes n nested calls of the interpreter's
PyObject_Repr, each inside the interpreter's own recursion check, with no
Python frame between them.  So one more level is one more Python level up to
3.11, one more C level on 3.12 and 3.13 (where only C calls count against
the C limit, a fixed count), and one more stretch of C stack from 3.14 on
(where the check compares the stack pointer with a limit).  The most levels
at which a call that does nothing still returns is the reference point of a
sweep, and the call is made at each of the last levels up to it.

The calls of a sweep are all made from one frame and its probes all from one
frame below that, so that up to 3.11 each stands on the same stack of Python
frames as the others of its kind: a frame more under one of them would move
it by a level.
"""

import functools
import io
import itertools
import os
import sys
import threading
import types

from support import GO, OP, PURE_MODULE, outcome, report_values

STACK_DEPTH = sys.version_info >= (3, 14)
# Up to 3.11 the Python limit is the only one, and a low one keeps the sweeps
# short; from 3.12 on a high one leaves the C limit (3.12, 3.13) or the stack
# (3.14 on) to stop the calls.
PYTHON_LIMIT = 400 if sys.version_info < (3, 12) else 50000
# Sweeps run on a thread of their own with a stack of this size: from 3.14 on
# the depth reached then depends on that size alone, not on where the
# process's stack happens to start (which moves from run to run); before, it
# is room enough for the counted limit.
SWEEP_STACK = (1 << 20) if STACK_DEPTH else (32 << 20)
# The levels that a sweep leaves itself below the limit (see near_the_limit),
# and the last of them at which it makes its call: a few where levels are
# counted, more where they are stretches of stack, since the module's C
# frames take several.
HEADROOM = 100
SPAN = 40 if STACK_DEPTH else 6

GUARD_TEXT = "maximum recursion depth exceeded while calling a Python object"


class Bottom:
    """The innermost item of the nesting: its repr makes the call."""

    def __init__(self, thunk):
        self.thunk = thunk

    def __repr__(self):
        self.thunk()
        return "bottom"


def nested(levels, thunk):
    inner = Bottom(thunk)
    for _ in range(levels):
        inner = [inner]
    return inner


def at_depth(levels, thunk):
    """Runs ``thunk`` inside ``levels`` nested reprs; returns None."""
    repr(nested(levels, thunk))


def nothing():
    return None


def attempt(levels, thunk):
    """support.outcome of ``thunk`` run inside ``levels`` nested reprs."""
    return outcome(functools.partial(at_depth, levels, thunk))


def deepest(high=1 << 17):
    """The most levels (at most ``high``) at which a call that does nothing
    returns, each probe made as every call of a sweep is (``attempt``)."""
    low = 0
    while low < high:
        middle = (low + high + 1) // 2
        if attempt(middle, nothing)["kind"] == "return":
            low = middle
        else:
            high = middle - 1
    return low


def near_the_limit(function):
    """Calls ``function`` with all but about HEADROOM levels taken by nested
    reprs, so that its calls at the limit need few levels of their own."""
    base = deepest() - HEADROOM
    done = []
    at_depth(base, lambda: done.append(function()))
    return done[0]


def warm(*thunks):
    """Runs each call often enough at a shallow depth that the interpreter
    has specialised the code it runs (3.11 on) before the sweep: a
    specialised call site can make other checks than a generic one."""
    for thunk in thunks:
        for _ in range(64):
            attempt(2, thunk)


def emit(record):
    report_values(**record)


def on_thread(stack_size, function):
    """Runs ``function`` on a new thread with a stack of ``stack_size``
    bytes; re-raises what it raised."""
    failure = []

    def body():
        try:
            function()
        except BaseException as exc:  # re-raised in the caller's thread
            failure.append(exc)

    threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    if failure:
        raise failure[0]


def sweep(thunk, label):
    """Emits the outcome of ``thunk`` at each of the SPAN levels below the
    reference point and at the point itself, with ``label`` and the level
    counted from the reference point."""
    top = deepest(4 * HEADROOM)
    for levels in range(top - SPAN, top + 1):
        record = attempt(levels, thunk)
        record.update(impl=label, level=levels - top)
        emit(record)


def run_sweeps(thunks):
    """Sweeps each of ``thunks`` (label: thunk), each near the limit on a
    thread of its own."""
    sys.setrecursionlimit(PYTHON_LIMIT)
    warm(*thunks.values())
    for label, thunk in thunks.items():
        on_thread(
            SWEEP_STACK,
            functools.partial(near_the_limit, functools.partial(sweep, thunk, label)),
        )


def load_pure():
    """The same functions in plain Python."""
    import importlib

    return importlib.import_module(PURE_MODULE)


# ---------------------------------------------------------------------------
# Parsers


def cheap_parser():
    """A parser whose methods are C callables that call nothing further:
    add_argument a built-in that takes any arguments, parse_args a
    method-wrapper that hands out a namespace with an output directory, so
    that get_options echoes."""
    values = types.SimpleNamespace(Model="m.h5", SNP="s.pkl", output=".")
    return types.SimpleNamespace(
        add_argument="".format, parse_args=itertools.repeat(values).__next__
    )


class PythonParser:
    """A parser of a Python class: get_options calls its methods unbound,
    add_argument with its keywords by name (the usual build's shortcut)."""

    def add_argument(self, *args, **kwargs):
        return None

    def parse_args(self):
        return types.SimpleNamespace(Model="m.h5", SNP="s.pkl", output=None)


class RefusingParser(PythonParser):
    def add_argument(self, *args, **kwargs):
        raise ValueError("refused")


PARSERS = {"cheap": cheap_parser, "python-class": PythonParser}


# ---------------------------------------------------------------------------
# The sweeps


def child_get_options_sweep(parser):
    """get_options with a parser of PARSERS at the last levels before the
    limit."""
    import Pre_config_tesra as m

    made = PARSERS[parser]()
    run_sweeps({"native": lambda: m.get_options(made)})


def child_output_path_sweep(isdir):
    """output_path(".") and its plain Python equivalent at the last levels
    before the limit, with os.path.isdir the callable that the expression
    ``isdir`` gives."""
    import Pre_config_tesra as m

    pure = load_pure()
    os.path.isdir = eval(isdir, {"types": types})
    run_sweeps(
        {
            "native": lambda: m.output_path("."),
            "python": lambda: pure.output_path("."),
        }
    )


# ---------------------------------------------------------------------------
# Levels given back


def reach():
    """How deep a plain Python function gets: calling itself, and calling
    itself through map (a C built-in, so that on 3.12 and 3.13 its levels
    count against the C limit too)."""
    depth = [0, 0]

    def direct(n):
        depth[0] = n
        direct(n + 1)

    def through_c(n):
        depth[1] = n
        next(map(through_c, (n + 1,)))

    for function in (direct, through_c):
        try:
            function(1)
        except RecursionError:
            pass
    return depth


def repeat_failure(thunk, message, entries, count):
    """Makes ``thunk`` fail ``count`` times and returns the distinct outcomes
    (without what was printed).  With a ``message``, at the level below the
    limit where it first raises RecursionError with that message and the
    module's traceback ``entries`` (no call at all where no level does);
    without, at a shallow level."""
    top = deepest(4 * HEADROOM)
    levels = 2 if message is None else None
    for candidate in range(top - SPAN, top + 1) if levels is None else ():
        got = attempt(candidate, thunk)
        if got.get("message") == message and got.get("entries") == entries:
            levels = candidate
            break
    seen = []
    for _ in range(count if levels is not None else 0):
        got = attempt(levels, thunk)
        del got["stdout"]
        if got not in seen:
            seen.append(got)
    return seen


def failures():
    """name: the call that fails, and the message and the module's traceback
    entries of its failure at the limit (message None: it fails at any
    depth, with whatever message)."""
    import Pre_config_tesra as m

    real_isdir = os.path.isdir

    def with_isdir(isdir):
        def call():
            os.path.isdir = isdir
            try:
                return m.output_path(".")
            finally:
                os.path.isdir = real_isdir

        return call

    def refuse(path):
        raise ValueError("refused")

    python_class, cheap, refusing = PythonParser(), cheap_parser(), RefusingParser()
    # A C callable that refuses add_argument's arguments, called through its
    # type's call slot.
    refusing_in_c = types.SimpleNamespace(add_argument=int)
    return {
        "guard-of-a-one-object-built-in": (with_isdir(id), GUARD_TEXT, [[OP, 6]]),
        "guard-of-a-python-function": (
            with_isdir(lambda path: True),
            GUARD_TEXT,
            [[OP, 6]],
        ),
        "guard-of-a-keyword-call": (
            lambda: m.get_options(python_class),
            GUARD_TEXT,
            [[GO, 14]],
        ),
        "guard-of-a-slot-call": (lambda: m.get_options(cheap), GUARD_TEXT, [[GO, 14]]),
        "isdir-raising-in-python": (with_isdir(refuse), None, [[OP, 6]]),
        "add_argument-raising-in-python": (
            lambda: m.get_options(refusing),
            None,
            [[GO, 14]],
        ),
        "add_argument-raising-in-c": (
            lambda: m.get_options(refusing_in_c),
            None,
            [[GO, 14]],
        ),
    }


def child_levels_given_back(count):
    """For each of ``failures``: how deep a plain Python function gets before
    and after that failure made ``count`` times near the limit, and the
    distinct outcomes of the failing calls."""
    sys.setrecursionlimit(PYTHON_LIMIT)
    for name, (call, message, entries) in failures().items():
        saved, sys.stdout = sys.stdout, io.StringIO()
        try:
            warm(call)
        finally:
            sys.stdout = saved
        reach()  # its own call sites specialised first (3.11 on)
        before = reach()
        seen = near_the_limit(
            functools.partial(repeat_failure, call, message, entries, count)
        )
        emit({"failure": name, "before": before, "after": reach(), "seen": seen})


# ---------------------------------------------------------------------------
# Recursion through the module on a small stack


class Reentering(PythonParser):
    """add_argument calls get_options with this parser again."""

    def add_argument(self, *args, **kwargs):
        import Pre_config_tesra as m

        m.get_options(self)


class ParsingAgain(PythonParser):
    """parse_args calls get_options with this parser again."""

    def parse_args(self):
        import Pre_config_tesra as m

        return m.get_options(self)


class EchoingAgain:
    """A stdout whose write calls get_options again, which echoes again."""

    def write(self, text):
        import Pre_config_tesra as m

        m.get_options(cheap_parser())

    def flush(self):
        pass


def cycle_start(cycle):
    """Sets up a recursion through the module and returns its first call."""
    import Pre_config_tesra as m

    if cycle == "isdir-is-output_path":
        os.path.isdir = m.output_path
        return lambda: m.output_path(".")
    if cycle == "isdir-calls-output_path":

        def isdir(path):
            return m.output_path(path)

        os.path.isdir = isdir
        return lambda: m.output_path(".")
    if cycle == "add_argument-calls-get_options":
        return lambda: m.get_options(Reentering())
    if cycle == "parse_args-calls-get_options":
        return lambda: m.get_options(ParsingAgain())
    assert cycle == "print-writes-through-get_options", cycle

    def echo():
        sys.stdout = EchoingAgain()
        try:
            m.get_options(cheap_parser())
        finally:
            sys.stdout = sys.__stdout__

    return echo


def child_small_stack(cycle, stack_size, python_limit):
    """Runs the recursion ``cycle`` on a thread with a stack of
    ``stack_size`` bytes, and reports how it ended and whether the module
    works normally afterwards."""
    import Pre_config_tesra as m

    real_isdir = os.path.isdir
    start = cycle_start(cycle)
    sys.setrecursionlimit(python_limit)
    ended = {}
    on_thread(stack_size, lambda: ended.update(attempt(0, start)))
    sys.setrecursionlimit(1000)
    os.path.isdir = real_isdir
    emit(
        {
            "kind": ended["kind"],
            "type": ended.get("type"),
            "message": ended.get("message"),
            "innermost": ended.get("entries", [None])[-1],
            "works": m.output_path(".") == ".",
        }
    )
