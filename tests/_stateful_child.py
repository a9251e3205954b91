"""Runs one program of test_stateful in a fresh interpreter.

    python _stateful_child.py native|pure PROGRAM_JSON

Both modes import the native module (the first step is the first import,
which may fail) and carry out the same steps: changes to
the module's namespace, os, os.path and builtins, entries of sys.modules
(builtins, argparse, os) replaced, deleted and restored around imports, keys
planted in those dictionaries and in sys.modules whose comparison runs
another step, imports that succeed or fail at a chosen step, loader calls
from a second thread, and calls.  They differ only in what a call step calls: the
native functions, or the plain Python ones of tests/pure_config.py, bound to
the namespace that the native functions use at that moment.

Calls can also be made under a hook that runs another step at a moment named
by what exists then: a collection (with the collector's threshold at 1) at
which the --output keyword dictionary exists, or while parse_args runs, or
the first in the call; a key colliding with "__builtins__" in argparse's
namespace; the finalizer of an object that the call releases.  And
get_options can be called near the recursion limit.

Each step prints one JSON line: the step, its outcome, what else it did
(what add_argument and parse_args received, the whole exception, the
module's namespace and the sys.modules entries after it), and notes on which
hooks ran where, which are not compared (see test_stateful).  The module is
imported by name, so PYTHONPATH chooses the build.
"""

import _imp
import argparse
import builtins
import functools
import gc
import importlib.util
import io
import itertools
import json
import os
import re
import sys
import threading
import types
import weakref
from pathlib import Path

from support import (
    MODULE,
    PURE_MODULE,
    Capture,
    PathLike,
    outcome_of,
    without_gc_callback_reports,
)

MODE = sys.argv[1]
PROGRAM = json.loads(sys.argv[2])
NAME = MODULE

REAL_OS_PATH = os.path
REAL_ERROR = NotADirectoryError


class State:
    namespace_id = None  # id() of the namespace the native functions use now
    adopted = False  # the exec phase has a module that succeeded
    default_parser = None  # the parser the last exec made
    own_parsers = False  # parsers made now are the program's own
    switched = False  # the namespace changed during the current step
    refuse_test_in = None  # the namespace where the last step is to fail
    functions: dict = {}  # the native functions, from the first exec that bound them
    blocked: list = []  # second threads still waiting when their step went on
    builtins = builtins  # the builtins module the last exec phase took
    namespace_label = None  # which module's namespace the functions use now
    in_call = False  # a get_options call of a step is running
    calls: list = []  # the recorded argparse calls running now, outermost first
    last_done = None  # the last recorded call that returned to the module
    hook = None  # what the current call runs at its moment, if anything
    notes: list = []  # where hooks ran in this step (not compared)
    exclude = None  # a dictionary that output_dicts leaves out


# What a step's records name by identity, as weak references, in the order
# they were made: the modules the program's imports made, the functions each
# exec phase bound, the default parsers exec phases made, and the parsers the
# current step made for its call.  Weak, so that the records keep nothing
# alive that the module releases.
MADE: dict = {
    "module": [],
    "output_path": [],
    "get_options": [],
    "default parser": [],
    "own parser": [],
}
RECEIVED: list = []  # what add_argument and parse_args received in this step


# How long a step waits for its second thread before it goes on.
THREAD_PATIENCE = 2.0


def recording_init(self, *args, real_init=argparse.ArgumentParser.__init__, **kwargs):
    """argparse's own, remembering which parser an exec phase made."""
    # Known before __init__ registers -h, so that that call names its parser.
    MADE["own parser" if State.own_parsers else "default parser"].append(
        weakref.ref(self)
    )
    real_init(self, *args, **kwargs)
    if not State.own_parsers:
        State.default_parser = self
        if State.refuse_test_in is not None:
            State.refuse_test_in[REFUSES_TEST] = None
            State.refuse_test_in = None
            RefusesTest.refusing = True


class RefusesTest(str):
    refusing = False

    def __hash__(self):
        return hash("__test__")

    def __eq__(self, other):
        if RefusesTest.refusing:
            raise RuntimeError("the namespace refuses __test__")
        return False

    __ne__ = str.__ne__


REFUSES_TEST = RefusesTest("refuses __test__")


argparse.ArgumentParser.__init__ = recording_init  # type: ignore[method-assign]


def current_namespace():
    """The namespace the native functions use now.  The model keeps only its
    id: a reference of its own would keep alive a namespace that the module
    releases, and hide a use after free."""
    for candidate in gc.get_objects():
        if id(candidate) == State.namespace_id and type(candidate) is dict:
            return candidate
    raise AssertionError("the module's namespace is gone")


def own_parser():
    State.own_parsers = True
    try:
        return argparse.ArgumentParser(prog="prog")
    finally:
        State.own_parsers = False


# -- the plain Python functions -----------------------------------------------

pure = importlib.import_module(PURE_MODULE)
PURE_OUTPUT_PATH = pure.output_path.__code__
PURE_GET_OPTIONS = pure.get_options.__code__
ECHO_TEXT = pure._echo_text


def pure_function(code, defaults=None):
    # The plain functions read their globals from the native namespace, as the
    # native ones do; the echo helper is the only name they need besides.
    namespace = current_namespace()
    if "_echo_text" not in namespace:
        namespace["_echo_text"] = ECHO_TEXT
    # An exec phase refused before it stored __builtins__ leaves a namespace
    # without one; the native functions then fall back to the builtins module
    # the last exec phase took, and so must the plain ones.
    if "__builtins__" not in namespace:
        namespace["__builtins__"] = State.builtins
    return types.FunctionType(code, namespace, code.co_name, defaults)


# -- values a step can store ---------------------------------------------------


class SubclassModule(types.ModuleType):
    @property
    def path(self):
        return REAL_OS_PATH


def make_value(kind):
    bare = types.ModuleType.__new__(types.ModuleType)
    if kind == "real-os":
        return os
    if kind == "real-error":
        return REAL_ERROR
    if kind == "real-output_path":
        return State.functions.get("output_path")
    if kind == "bare-module":
        return bare
    if kind == "empty-module":
        return types.ModuleType("empty")
    if kind == "subclass-module":
        return SubclassModule("os")
    if kind == "fake-os":
        fake = types.ModuleType("os")
        fake.path = bare
        return fake
    if kind == "always-dir":
        fake = types.ModuleType("posixpath")
        fake.isdir = lambda path: True
        return fake
    if kind == "ValueError":
        return ValueError
    if kind == "None":
        return None
    if kind == "identity":
        return lambda path: path
    raise AssertionError(kind)


# The modules whose sys.modules entries a step may replace, and what it may
# put there.  Everything a step stores is kept here, so that an entry nobody
# stored (a module made behind the program's back) shows as foreign.
REAL_MODULES = {key: sys.modules[key] for key in ("builtins", "argparse", "os")}
STORED = []


class Gone:
    """A non-module entry that puts the real module back when it is freed."""

    def __init__(self, key):
        self.key = key

    def __del__(self):
        sys.modules[self.key] = REAL_MODULES[self.key]


def set_registry(key, kind):
    if kind == "delete":
        sys.modules.pop(key, None)
        return
    if kind == "real":
        value = REAL_MODULES[key]
    elif kind == "None":
        value = None
    elif kind == "number":
        value = 5
    elif kind == "copy-module":
        # Another module object with the real one's contents: a stand-in the
        # module must take as it is (an empty one would make the plain
        # functions, which look up str, differ from the native ones, which
        # use the str type itself).
        value = types.ModuleType(key)
        value.__dict__.update(vars(REAL_MODULES[key]))
        STORED.append(value)
    elif kind == "gone":
        # Not kept: its __del__ must run when the entry is replaced.
        value = Gone(key)
    else:
        raise AssertionError(kind)
    sys.modules[key] = value


def foreign_entries():
    """The entries of sys.modules, and the module's __builtins__, that hold a
    module that neither a step nor an import made: the exec phase must never
    make and register one.  (An import of a deleted entry makes a new module
    too, but the import system gives it a spec.)"""
    found = {}
    for key in REAL_MODULES:
        found[f"sys.modules[{key!r}]"] = sys.modules.get(key)
    if State.namespace_id is not None:
        found["__builtins__"] = current_namespace().get("__builtins__")
    # Known only now: a lookup above may run a planted key's step.
    known = [*REAL_MODULES.values(), *STORED]
    return [
        f"{where}: {value!r}"
        for where, value in found.items()
        if isinstance(value, types.ModuleType)
        and getattr(value, "__spec__", None) is None
        and not any(value is k for k in known)
    ]


def target_dict(where):
    if where == "sys.modules":
        return sys.modules
    if where == "namespace":
        return current_namespace()
    if where == "builtins":
        return builtins.__dict__
    if where == "os":
        return os.__dict__
    if where == "os.path":
        return os.path.__dict__
    raise AssertionError(where)


# -- what a step records ---------------------------------------------------------


def made(module):
    MADE["module"].append(weakref.ref(module))
    return module


def known_as(value):
    """Which object of MADE ``value`` is ("output_path #1"), or None."""
    for kind, refs in MADE.items():
        for index, ref in enumerate(refs):
            if ref() is value:
                return f"{kind} #{index}"
    return None


FIXED = {
    "str": str,
    "real os": os,
    "real os.path": REAL_OS_PATH,
    "real error": REAL_ERROR,
    "ValueError": ValueError,
    **{f"real {key}": module for key, module in REAL_MODULES.items()},
}


def key_label(key):
    if type(key) is str:
        return key
    if issubclass(type(key), str):
        return f"{type(key).__name__}({str.__repr__(key)})"
    return type(key).__qualname__


def label(value):
    """How the records name an object: an exact str by its text, what the
    program or the module made by which one it is, anything else by its
    type.  Runs none of the object's own code."""
    if type(value) is str or value is None or type(value) in (int, bool):
        return repr(value)
    known = known_as(value)
    if known is not None:
        return known
    for name, fixed in FIXED.items():
        if value is fixed:
            return name
    if issubclass(type(value), str):
        return key_label(value)
    if issubclass(type(value), types.ModuleType):
        try:
            namespace = object.__getattribute__(value, "__dict__")
        except Exception:
            namespace = None
        name = namespace.get("__name__") if type(namespace) is dict else None
        return f"{type(value).__name__} {name!r}"
    return type(value).__qualname__


def namespace_record():
    """The module's namespace now: which module's it is, and every entry."""
    if State.namespace_id is None:
        return None
    entries = []
    for key, value in list(current_namespace().items()):
        if key == "__file__" and type(value) is str:
            value = REAL_OS_PATH.basename(value)  # the builds live in other folders
        entries.append([key_label(key), label(value)])
    return [State.namespace_label, entries]


WATCHED = frozenset([*REAL_MODULES, NAME])


def modules_record():
    """The sys.modules entries a step may change, and keys planted there.  No
    key is looked up: a lookup would compare planted keys."""
    entries = []
    for key, value in list(sys.modules.items()):
        if type(key) is not str or key in WATCHED:
            entries.append([key_label(key), label(value)])
    return entries


# From 3.14 on the interpreter stops a recursion of C calls when the stack
# runs out, and the stack's start is placed at random: how many levels a
# recursion without end reaches (the module's output_path raising itself
# through a namespace whose NotADirectoryError is output_path) varies from
# run to run of one build, by tens of levels in tens of thousands, and so do
# which check meets the end (the module's guard, or the interpreter's as a
# frame starts) and the stack use that the RecursionError's text gives.
# There LONG_RUN or more of one entry in a row are recorded as that entry,
# repeated, and what the deepest level added after it is left out; the text
# of that RecursionError is recorded as "stack overflow".
STACK_MEASURED = sys.version_info >= (3, 14)
LONG_RUN = 100


def stack_overflow(exc):
    return (
        STACK_MEASURED
        and isinstance(exc, RecursionError)
        and str(exc).startswith("Stack overflow")
    )


def error_record(exc):
    """The whole of an exception: its type, text, every traceback entry
    (file name, function, line) and the exception it replaced.  The entries
    are read from the traceback itself: a step may have replaced os.path,
    which the traceback module's source lookup uses."""
    entries = []
    run = 0
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entry = [REAL_OS_PATH.basename(code.co_filename), code.co_name, tb.tb_lineno]
        if entries and entries[-1][-1] == "repeated":
            if entries[-1][:3] != entry:
                break  # the deepest level
        else:
            run = run + 1 if entries and entries[-1][:3] == entry else 1
            entries.append(entry)
            if STACK_MEASURED and run == LONG_RUN:
                del entries[-LONG_RUN:]
                entries.append([*entry, "repeated"])
        tb = tb.tb_next
    return {
        "type": f"{type(exc).__module__}.{type(exc).__qualname__}",
        "text": "stack overflow"
        if stack_overflow(exc)
        else without_addresses(str(exc)),
        "entries": entries,
        "context": label(exc.__context__),
        "cause": label(exc.__cause__),
    }


# -- what add_argument and parse_args receive -------------------------------------


def entering(kind, parser, args, kwargs):
    """Records one call of argparse's add_argument or parse_args (or of a
    stand-in's), and tells the hook."""
    option = (
        args[0] if kind == "add_argument" and args and type(args[0]) is str else None
    )
    outermost = not State.calls
    # First: from here on the call is under way (see in_output_window).
    State.calls.append((kind, option))
    # Before the record: what the hook runs comes before it, wherever it ran.
    if State.hook is not None and outermost:
        State.hook.entered(kind, option, kwargs)
    RECEIVED.append(
        [
            kind,
            label(parser),
            [label(arg) for arg in args],
            [[key_label(key), label(value)] for key, value in kwargs.items()],
        ]
    )
    return option


def leaving(kind, option, kwargs):
    State.calls.pop()
    if not State.calls:
        if State.hook is not None:
            State.hook.returned(kind, option, kwargs)
        State.last_done = (kind, option)


def recorder(kind, real):
    """A function that records its call and calls ``real``, with argparse's
    namespace as its globals, as real's are: on 3.9 making its frame looks up
    __builtins__ there, and the module finds it on the type as a plain
    Python function, whose call it makes without a bound method."""

    enter, leave = entering, leaving  # free variables: the globals are argparse's

    def record(self, *args, **kwargs):
        option = enter(kind, self, args, kwargs)
        try:
            return real(self, *args, **kwargs)
        finally:
            leave(kind, option, kwargs)

    return types.FunctionType(
        record.__code__, vars(argparse), real.__name__, None, record.__closure__
    )


def callee_keywords():
    """The keyword dictionaries (**kwargs) of the recorders running now.
    From 3.12 on a collection can run as a recorder's frame starts, before
    it records anything."""
    held = []
    frame = sys._getframe()
    while frame is not None:
        if frame.f_code is RECORD_CODE:
            held.append(frame.f_locals.get("kwargs"))
        frame = frame.f_back
    return held


argparse._ActionsContainer.add_argument = recorder(  # type: ignore[method-assign]
    "add_argument", argparse._ActionsContainer.add_argument
)
argparse.ArgumentParser.parse_args = recorder(  # type: ignore[method-assign]
    "parse_args", argparse.ArgumentParser.parse_args
)
RECORD_CODE = argparse.ArgumentParser.parse_args.__code__


# -- hooks: another step run at a moment of a call ----------------------------


def run_quietly(action):
    # A nested get_options may end in argparse's exit.
    try:
        act(action)
    except BaseException:
        pass


def output_dicts():
    """The --output keyword dictionaries that exist now: keys "type" and
    "help" only, "type" an output_path that an exec phase bound (not the
    registered Action's __dict__, which has more keys).  A keyword dictionary
    the callee made of its own (**kwargs) is left out.  No key of another
    dictionary is compared: planted keys would run."""
    found = []
    callee = [State.exclude, *callee_keywords()]
    for candidate in gc.get_objects():
        if (
            type(candidate) is dict
            and len(candidate) == 2
            and not any(candidate is held for held in callee)
            and all(type(key) is str for key in candidate)
            and "type" in candidate
            and "help" in candidate
            and (known_as(candidate["type"]) or "").startswith("output_path")
        ):
            found.append(candidate)
    return found


def in_output_window():
    """While the module holds the --output keyword dictionary it made and
    has not entered add_argument with it: the --SNP call has returned to the
    module, no other has started, and the dictionary exists."""
    return (
        State.in_call
        and not State.calls
        and State.last_done == ("add_argument", "--SNP")
        and bool(output_dicts())
    )


class Releases(str):
    """A text whose release runs an action."""

    def __new__(cls, text, action):
        value = super().__new__(cls, text)
        value.action = action
        return value

    def __del__(self):
        action, self.action = self.action, None
        if action is not None:
            run_quietly(action)


class Finalizer:
    """Garbage in a cycle, which only a collection frees; its finalizer runs
    the action."""

    def __init__(self, action):
        self.action = action
        self.cycle = self

    def __del__(self):
        run_quietly(self.action)


class Hook:
    """Runs its action once, at the moment its rule names."""

    def __init__(self, action):
        self.action = action
        self.fired = False

    def fire(self, where, exclude=None, finalizer=False):
        self.fired = True
        State.notes.append(where)
        State.exclude = exclude
        try:
            if finalizer:
                Finalizer(self.action)  # freed by the collection that runs now
            else:
                run_quietly(self.action)
        finally:
            State.exclude = None

    def arm(self):
        pass

    def spare(self):
        pass

    def disarm(self):
        pass

    def entered(self, kind, option, kwargs):
        pass

    def returned(self, kind, option, kwargs):
        pass


def refill_pairs():
    pairs = [(i, None) for i in range(64)]
    del pairs


class CollectionHook(Hook):
    """At a chosen collection, with the collector's threshold at 1 and the
    dictionary free list drained, so that what a call allocates can start a
    collection inside it (3.9 to 3.11; later, collections wait for Python
    code).  "call": the first collection in the call; "parse_args": the
    first while parse_args runs, early in it in either build, before any
    conversion; "output-dict": the first at which the --output keyword
    dictionary exists, or, when none came while it did, as the call enters
    add_argument with it.  The builds allocate differently, so where in that
    stretch the action runs differs; what it changes shows only through the
    dictionary, whose values the caller holds (or the interpreter has taken)
    until the callee has them, and through lookups made later in either
    build."""

    def __init__(self, trigger, runner, action):
        super().__init__(action)
        self.trigger = trigger
        self.finalizer = runner == "finalizer"

    def arm(self):
        self.threshold = gc.get_threshold()
        self.drained = [{} for _ in range(200)]
        gc.callbacks.append(self.collected)
        gc.set_threshold(1)

    def spare(self):
        del self.drained[-1]

    def disarm(self):
        gc.set_threshold(*self.threshold)
        gc.callbacks.remove(self.collected)
        self.drained = []

    def holds(self):
        if not State.in_call:
            return False
        if self.trigger == "call":
            return True
        if self.trigger == "parse_args":
            return bool(State.calls) and State.calls[0][0] == "parse_args"
        return in_output_window()

    def collected(self, phase, info):
        if phase != "start" or self.fired:
            return
        gc.set_threshold(1)
        # The interpreter's own call of a bound method with a dictionary (the
        # plain build's add_argument calls, 3.9 to 3.11) makes the
        # keyword-name tuple before it copies the dictionary's values: a
        # collection there that emptied the dictionary would make the
        # interpreter read past it.  So the free list of two-item tuples (the
        # --output call's names) is filled at every collection, and again
        # as the window opens (returned): until the next collection at most
        # one allocation is a new one (the threshold is 1, or set so that
        # the next new one collects), so the names' tuple comes from the
        # list and no collection starts there.
        refill_pairs()
        if self.holds():
            self.fire(f"collection ({self.trigger})", finalizer=self.finalizer)

    def returned(self, kind, option, kwargs):
        if self.trigger != "output-dict" or self.fired or not State.in_call:
            return
        if (kind, option) == ("add_argument", "--SNP") and sys.version_info < (3, 12):
            # Until the callee's frame holds its keywords the module and the
            # interpreter allocate little, and mostly from free lists (the
            # usual build copies a dictionary, the frame makes its own).  So
            # the dictionary free list is emptied (the recorder's own keyword
            # dictionary kept, whose release would refill it), and the
            # threshold set so that the next new allocation starts a
            # collection; that collection restores it.
            self.drained.append(kwargs)
            self.drained.append([{} for _ in range(80)])
            refill_pairs()
            gc.set_threshold(max(1, gc.get_count()[0]))

    def entered(self, kind, option, kwargs):
        if self.trigger == "output-dict" and not self.fired:
            if kind == "add_argument" and option == "--output" and State.in_call:
                self.fire("entry (output-dict)", exclude=kwargs)


class Collides(str):
    """A key of argparse's namespace stored before "__builtins__", which
    every search for that name compares first."""

    def __new__(cls, hook):
        key = super().__new__(cls, "collides with __builtins__")
        key.hook = hook
        return key

    def __hash__(self):
        return hash("__builtins__")

    def __eq__(self, other):
        hook = self.hook
        if hook.armed and hook.holds():
            hook.armed = False
            hook.fire(f"comparison ({hook.when})")
        return False

    __ne__ = str.__ne__


class CollisionHook(Hook):
    """At the first search of argparse's namespace for "__builtins__" in the
    call ("first"), or the first while the module holds the --output keyword
    dictionary ("output-dict").  On 3.9 every frame that a call from outside
    argparse makes for an argparse function searches it, before the frame
    takes its arguments; later versions search it when argparse code makes a
    function (parse_args does)."""

    def __init__(self, when, action):
        super().__init__(action)
        self.when = when
        self.armed = False

    def holds(self):
        return State.in_call and (self.when == "first" or in_output_window())

    def arm(self):
        namespace = vars(argparse)
        self.key = Collides(self)
        real = namespace.pop("__builtins__")
        namespace[self.key] = None
        namespace["__builtins__"] = real
        self.armed = True  # after the stores, which compare too

    def disarm(self):
        self.armed = False
        vars(argparse).pop(self.key, None)


def make_hook(hook):
    if hook[0] == "gc":
        return CollectionHook(*hook[1:])
    if hook[0] == "collide":
        return CollisionHook(*hook[1:])
    raise AssertionError(hook)


# -- parsers of the calls with hooks of their own -----------------------------


def releasing_parser(which, action):
    """A stand-in parser whose parse_args gives a namespace that makes the
    ``which`` value afresh at each read, as a text whose release runs
    ``action``: after the module has echoed it, and for "output" also the one
    it tested, as the call ends."""
    values = {"Model": "m", "SNP": "s", "output": "."}

    def reader(name):
        def read(self):
            value = values[name]
            return Releases(value, action) if name == which else value

        return property(read)

    namespace_type = type("Releasing", (), {name: reader(name) for name in values})

    class StandIn:
        def add_argument(self, *args, **kwargs):
            option = entering("add_argument", self, args, kwargs)
            leaving("add_argument", option, kwargs)

        def parse_args(self):
            entering("parse_args", self, (), {})
            leaving("parse_args", None, {})
            return namespace_type()

    return StandIn()


class PythonWriter:
    """A stdout whose write is Python code that calls Python code: a frame
    that the recursion limit counts on every version (from 3.12 on a frame
    entered from C is not counted, one called from Python is)."""

    def __init__(self, target):
        self.target = target

    def write(self, text):
        return self.relay(text)

    def relay(self, text):
        return self.target.write(text)


def in_c_levels(n, thunk):
    # Each level is a Python frame entered from C (functools.partial's call):
    # the recursion count of 3.9 to 3.11, and the C count of 3.12 and 3.13.
    if n <= 0:
        return thunk()
    return functools.partial(in_c_levels, n - 1, thunk)()


def in_python_levels(n, thunk):
    if n <= 0:
        return thunk()
    return in_python_levels(n - 1, thunk)


class Methods:
    """A parser of plain Python methods, which the module finds on the type
    and calls without a bound method."""

    def __init__(self, namespace):
        self.namespace = namespace

    def add_argument(self, *args, **kwargs):
        return None

    def parse_args(self):
        return self.namespace


OFFSETS = 10  # half levels above the deepest, at which get_options is called


def call_deep(function, counter, parser_kind):
    """``function`` (get_options) called at each of the OFFSETS depths next to
    the deepest level at which a call of nothing still works: ``offset // 2``
    levels above it, through one more guarded call when ``offset`` is odd,
    with a parser whose namespace asks for the echo.  With a "built-in"
    parser (add_argument and parse_args built-in functions) the echo's print
    is the deepest call; with "methods" add_argument is a Python function
    that the module calls in its own guard.  "c" counts levels entered from
    C, which the module's own guards and print's count too (up to 3.13; from
    3.14 on the interpreter measures the stack instead, and the test does not
    draw it); "python" counts Python frames, with the echo's write one of
    them.  Gives what happened at each depth: the offset, the outcome and
    the echo."""
    namespace = argparse.Namespace(Model="m", SNP="s", output=".")
    if parser_kind == "methods":
        parser = Methods(namespace)
    else:
        parser = types.SimpleNamespace(
            add_argument="".format, parse_args=itertools.repeat(namespace).__next__
        )

    class Through:
        __call__ = staticmethod(function)  # the interpreter's guarded slot call

    through = Through()

    def bottom(offset):
        def call():
            try:
                return "value", (through(parser) if offset % 2 else function(parser))
            except BaseException as exc:
                # Described once out of the depths.
                return "error", exc

        return call

    levels = in_c_levels if counter == "c" else in_python_levels

    def at(n, thunk):
        try:
            return True, levels(n, thunk)
        except RecursionError:
            return False, None

    outcomes = []
    limit, stdout = sys.getrecursionlimit(), sys.stdout
    try:
        if counter == "c" and sys.version_info >= (3, 12):
            sys.setrecursionlimit(10**6)  # the C count binds, not the frames'
        # The deepest level, found from this frame, as the calls are made.
        low, high = 0, 1
        while at(high, lambda: None)[0]:
            low, high = high, high * 2
        while high - low > 1:
            middle = (low + high) // 2
            low, high = (middle, high) if at(middle, lambda: None)[0] else (low, middle)
        for offset in range(OFFSETS):
            echo = io.StringIO()
            sys.stdout = PythonWriter(echo) if counter == "python" else echo
            kind, value = at(low - offset // 2, bottom(offset))[1]
            sys.stdout = stdout
            outcomes.append(
                [
                    offset,
                    kind,
                    describe(value) if kind == "value" else error_record(value),
                    echo.getvalue(),
                ]
            )
    finally:
        sys.setrecursionlimit(limit)
        sys.stdout = stdout
    return outcomes


# -- imports --------------------------------------------------------------------


def fill_free_lists():
    # Dictionaries and tuples released while the free lists are full go back
    # to the allocator, whose debug hooks then overwrite them: what is used
    # after it was freed no longer passes by luck.  The exec phase releases
    # the namespace it replaces before it makes any dictionary of its own.
    junk = [dict() for _ in range(100)] + [(i,) for i in range(100)]
    del junk


def note_fresh_argparse_parser(imported):
    """An exec phase that made its default parser with an argparse it
    imported anew (its sys.modules entry deleted around the import) made it
    with that module's class, which recording_init does not see: that
    parser is the default parser now.  Parsers of that class whose making
    failed (an os that is no module) may still be about, unfinished: the
    one made is the one with its -h registered."""
    if not isinstance(imported, types.ModuleType) or imported is argparse:
        return
    parser_type = vars(imported).get("ArgumentParser")
    if not isinstance(parser_type, type):
        return
    for candidate in gc.get_objects():
        if (
            type(candidate) is parser_type
            and known_as(candidate) is None
            and "-h" in vars(candidate).get("_option_string_actions", ())
        ):
            State.default_parser = candidate
            MADE["default parser"].append(weakref.ref(candidate))


def exec_module(module, fail):
    """Runs the exec phase on `module`, failing at `fail` (the failing
    step's import or the parser), and keeps the model of what it changed."""
    restore = []
    if fail in ("argparse", "os"):
        restore.append((sys.modules, fail, sys.modules[fail]))
        sys.modules[fail] = None
    elif fail == "parser":

        def refuse(*args, **kwargs):
            raise RuntimeError("no parser")

        restore.append((argparse.__dict__, "ArgumentParser", argparse.ArgumentParser))
        argparse.ArgumentParser = refuse
    elif fail == "last":
        # The last step stores __test__; a key that collides with it and
        # refuses to compare is planted while the default parser is made,
        # after both functions are bound.
        State.refuse_test_in = module.__dict__
    adopted = State.adopted
    fill_free_lists()
    try:
        _imp.exec_dynamic(module)
        ok = True
    except BaseException:
        ok = False
        raise
    finally:
        for where, key, value in restore:
            where[key] = value
        if not adopted:
            # The exec phase adopted this module, whatever came after.
            State.switched = State.switched or State.namespace_id != id(module.__dict__)
            State.namespace_id = id(module.__dict__)
            State.adopted = ok
            if "__builtins__" in module.__dict__:
                State.builtins = module.__dict__["__builtins__"]
            State.namespace_label = known_as(module)
            # A failed exec may have bound a function or both.
            made_parser = False
            for name in ("output_path", "get_options"):
                function = module.__dict__.get(name)
                if type(function) is types.BuiltinFunctionType:
                    State.functions.setdefault(name, function)
                    if known_as(function) is None:
                        MADE[name].append(weakref.ref(function))
                        # get_options is bound once the default parser is made
                        made_parser = name == "get_options"
            if made_parser:
                note_fresh_argparse_parser(module.__dict__.get("argparse"))
        # else: the re-entry guard returned at once or refused this module.
        if fail == "last":
            State.refuse_test_in = None
            RefusesTest.refusing = False
            module.__dict__.pop(REFUSES_TEST, None)


def import_module(fail=None):
    """`import Pre_config_tesra` after removing it from sys.modules, as the
    import system does it."""
    sys.modules.pop(NAME, None)
    spec = importlib.util.find_spec(NAME)
    module = made(importlib.util.module_from_spec(spec))
    sys.modules[NAME] = module
    try:
        exec_module(module, fail)
    except BaseException:
        sys.modules.pop(NAME, None)
        raise
    return module


def loader_exec(fail=None):
    """The loader's own create and exec calls, as a second thread may make
    them: no import lock, no sys.modules entry made by the import system."""
    module = _imp.create_dynamic(importlib.util.find_spec(NAME))
    if known_as(module) is None:  # the create phase may hand out the adopted one
        made(module)
    exec_module(module, fail)
    return module


def fresh_exec(fail=None):
    """module_from_spec and exec_module: the exec phase registers the module."""
    spec = importlib.util.find_spec(NAME)
    module = made(importlib.util.module_from_spec(spec))
    exec_module(module, fail)
    return module


# -- actions: what a step or a planted key does ---------------------------------


def act(action):
    kind = action[0]
    if kind == "import":
        import_module(action[1])
    elif kind == "fresh-exec":
        fresh_exec(action[1])
    elif kind == "set":
        _, where, key, value = action
        target_dict(where)[key] = make_value(value)
    elif kind == "delete":
        _, where, key = action
        target_dict(where).pop(key, None)
    elif kind == "os.path":
        os.path = REAL_OS_PATH if action[1] == "real" else make_value(action[1])
    elif kind == "registry":
        set_registry(action[1], action[2])
    elif kind == "registry-around":
        # Replaced for the inner action only, then restored.
        _, key, value, inner = action
        set_registry(key, value)
        try:
            act(inner)
        finally:
            sys.modules[key] = REAL_MODULES[key]
    elif kind == "loader":
        loader_exec(action[1])
    elif kind == "all":
        for inner in action[1:]:
            act(inner)
    elif kind == "empty-output-dict":
        for found in output_dicts():
            found.clear()
    elif kind == "replace-output-dict":
        # Other values; the help text's release runs the inner action.
        for found in output_dicts():
            found["type"] = str
            found["help"] = Releases("replaced help", action[1])
    elif kind == "drop-output_path":
        # The module's, and the program's own, so that the function is
        # freed unless the call holds it.
        if current_namespace().pop("output_path", None) is State.functions.get(
            "output_path"
        ):
            del State.functions["output_path"]
    elif kind == "call":
        # get_options again, from inside a call (the echo goes to the step's
        # output; the command line is the step's).
        if "get_options" in State.functions:
            args, kwargs = get_options_arguments(action[1])
            get_options_function()(*args, **kwargs)
    elif kind == "thread":
        # The inner action in a second thread, waited for here: whatever
        # Python code this runs in (a key comparison, a call) is where the
        # threads change places.
        errors = []

        def run():
            try:
                act(action[1])
            except BaseException as exc:
                errors.append(exc)

        thread = threading.Thread(target=run)
        thread.start()
        # The second thread may wait for an import lock that this one holds
        # (a planted key can run this inside an import): after a while this
        # one goes on, and the step is not compared, since the two runs may
        # then interleave differently.
        thread.join(THREAD_PATIENCE)
        if thread.is_alive():
            State.blocked.append(thread)
            State.switched = True
            return
        if errors:
            raise errors[0]
    else:
        raise AssertionError(action)


PLANTED = []  # every planted key, to be disarmed when the program ends


class Planted(str):
    """A key with another key's hash; its first comparison runs an action."""

    def __new__(cls, name, action):
        key = super().__new__(cls, "planted:" + name)
        key.target_hash = hash(name)
        key.action = action
        key.armed = False
        PLANTED.append(key)
        return key

    def __hash__(self):
        return self.target_hash

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            try:
                act(self.action)
            except Exception:
                pass
        return False

    __ne__ = str.__ne__


class Key(str):
    """Equal to the text it is made from, with another hash."""

    def __hash__(self):
        return 12345


class Unequal(str):
    def __hash__(self):
        return hash("parser")

    def __eq__(self, other):
        return False


def get_options_arguments(how):
    if how == "default":
        return (), {}
    if how == "positional":
        return (own_parser(),), {}
    if how == "keyword":
        return (), {"parser": own_parser()}
    if how == "equal-key":
        return (), {Key("parser"): own_parser()}
    if how == "unequal-key":
        return (), {Unequal("parser"): own_parser()}
    if how == "two-positional":
        return (own_parser(), own_parser()), {}
    if how[0] == "released":
        return (releasing_parser(*how[1:]),), {}
    raise AssertionError(how)


def call_get_options(function, how, hook=None):
    args, kwargs = get_options_arguments(how)
    State.calls, State.last_done = [], None
    State.hook = hook
    if hook is not None:
        hook.arm()
    State.in_call = True
    try:
        # Nothing allocated between the hook's arming and the call, but the
        # dictionary that a call with keywords copies them into, for which
        # the hook gives one back to the free list.
        if kwargs:
            if hook is not None:
                hook.spare()
            return function(**kwargs)
        return function(*args)
    finally:
        State.in_call = False
        State.hook = None
        if hook is not None:
            hook.disarm()


class Unbound(Exception):
    """No exec phase has bound the function yet."""


def call(step, hook=None):
    if step[0] == "under":
        return call(step[2], make_hook(step[1]))
    if step[0] in ("deep", "released"):
        if "get_options" not in State.functions:
            raise Unbound("get_options")
        sys.argv = ["prog"]  # for a get_options call that a hook makes
        function = get_options_function()
        if step[0] == "deep":
            return call_deep(function, *step[1:])
        return call_get_options(function, step)
    if step[0] not in State.functions:
        raise Unbound(step[0])
    if step[0] == "output_path":
        arg = step[1]
        value = {"bytes": b".", "pathlike": PathLike("."), "file": __file__}.get(
            arg, arg
        )
        if MODE == "native":
            function = State.functions["output_path"]
        else:
            function = pure_function(PURE_OUTPUT_PATH)
        return function(value)
    _, how, argv = step
    sys.argv = ["prog", *argv]
    return call_get_options(get_options_function(), how, hook)


def get_options_function():
    if MODE == "native":
        return State.functions["get_options"]
    return pure_function(PURE_GET_OPTIONS, (State.default_parser,))


def without_addresses(text):
    return re.sub(r" at 0x[0-9a-fA-F]+", "", text)


def describe(value):
    # Also the Namespace of an argparse that an exec phase imported anew
    # (sys.modules' entry deleted around it): its default parser makes those.
    kind = type(value)
    if isinstance(value, argparse.Namespace) or (
        kind.__name__ == "Namespace" and kind.__module__ == "argparse"
    ):
        return sorted((k, without_addresses(repr(v))) for k, v in vars(value).items())
    return without_addresses(repr(value)) if not isinstance(value, str) else value


# What the module and the interpreter say when asked to raise something that
# is no exception.
NOT_AN_EXCEPTION = {
    "raise: exception class must be a subclass of BaseException",
    "exceptions must derive from BaseException",
}


# What the runs compare of a step's outcome: an exception by its type and
# arguments (``exception_args``), a returned value by ``describe``.
HOW = {"message": False, "entries": False, "values": describe}


def exception_args(step, exc):
    """The arguments of an exception that a step raised, as the runs
    compare them: without addresses, or by what they stand for where the
    implementations word them differently."""
    if step[0] == "get_options" and step[1] in ("unequal-key", "two-positional"):
        # A Python function's binding errors have the interpreter's texts.
        return "binding"
    if isinstance(exc, TypeError) and str(exc) in NOT_AN_EXCEPTION:
        return "not an exception"
    if stack_overflow(exc):
        return "stack overflow"
    return without_addresses(repr(exc.args))


def run_step(step):
    State.switched = False
    State.notes = []
    RECEIVED.clear()
    MADE["own parser"].clear()
    error = None
    capture = Capture(stderr=True)
    capture.enter()
    try:
        kind = step[0]
        if kind in ("output_path", "get_options", "under", "deep", "released"):
            value = call(step)
        elif kind == "plant":
            _, where, key, action = step
            planted = Planted(key, action)
            target = target_dict(where)
            # The name itself is stored again after the planted key, so that
            # a lookup of the name meets the planted key first.
            missing = object()
            value = target.pop(key, missing)
            target[planted] = None
            if value is not missing:
                target[key] = value
            del target, value
            planted.armed = True  # after the insertions, which compare too
            value = None
        else:
            act(step)
            value = None
        outcome = outcome_of(True, value, **HOW)
    except BaseException as exc:
        if not isinstance(exc, SystemExit):
            error = error_record(exc)
        outcome = outcome_of(False, exc, args=lambda e: exception_args(step, e), **HOW)
    finally:
        capture.leave()
    while State.blocked:
        State.blocked.pop().join()
    # What the step's threads wrote counts too, up to their end.
    outcome["stdout"] = capture.out.getvalue()
    outcome["stderr"] = without_gc_callback_reports(capture.err.getvalue())
    result = [outcome, foreign_entries(), State.switched]
    # What the step did beyond its outcome.  The records hold nothing.
    more = {
        "received": list(RECEIVED),
        "error": error,
        "namespace": namespace_record(),
        "modules": modules_record(),
    }
    RECEIVED.clear()
    return result, more, State.notes


os.chdir(Path(__file__).resolve().parent)
real_stdout = sys.__stdout__
assert real_stdout is not None
for step in PROGRAM:
    real_stdout.write(json.dumps([step, *run_step(step)]) + "\n")
    real_stdout.flush()
# The interpreter's shutdown compares keys too; a step run from there (a
# thread started while the interpreter finalises) would never end.
for key in PLANTED:
    key.armed = False
print("done")
