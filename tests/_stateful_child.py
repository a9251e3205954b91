"""Runs one program of test_stateful in a fresh interpreter.

    python _stateful_child.py native|pure PROGRAM_JSON

Both modes import the native module (the first step is the first import,
which may fail) and carry out the same steps: changes to
the module's namespace, os, os.path and builtins, entries of sys.modules
(builtins, argparse, os) replaced, deleted and restored around imports, keys
planted in those dictionaries and in sys.modules whose comparison runs
another step, imports that succeed or fail at a chosen step, loader calls
from a second thread, and calls.  They differ only in what a call step calls: the
native functions, or the plain Python ones of bench/pure_config.py, bound to
the namespace that the native functions use at that moment.  Each step
prints one JSON line with its outcome; the two runs must print the same lines.
"""

import _imp
import argparse
import builtins
import gc
import importlib.util
import io
import json
import os
import re
import sys
import threading
import types
from pathlib import Path

from support import PathLike

MODE = sys.argv[1]
PROGRAM = json.loads(sys.argv[2])
NAME = "Pre_config_tesra"
PURE_SOURCE = Path(__file__).resolve().parent.parent / "bench" / "pure_config.py"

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


# How long a step waits for its second thread before it goes on.
THREAD_PATIENCE = 2.0


def recording_init(self, *args, real_init=argparse.ArgumentParser.__init__, **kwargs):
    """argparse's own, remembering which parser an exec phase made."""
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

pure_globals: dict = {"__name__": "pure_config", "__builtins__": builtins}
exec(compile(PURE_SOURCE.read_text(), str(PURE_SOURCE), "exec"), pure_globals)
PURE_OUTPUT_PATH = pure_globals["output_path"].__code__
PURE_GET_OPTIONS = pure_globals["get_options"].__code__
ECHO_TEXT = pure_globals["_echo_text"]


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


# -- imports --------------------------------------------------------------------


def fill_free_lists():
    # Dictionaries and tuples released while the free lists are full go back
    # to the allocator, whose debug hooks then overwrite them: what is used
    # after it was freed no longer passes by luck.  The exec phase releases
    # the namespace it replaces before it makes any dictionary of its own.
    junk = [dict() for _ in range(100)] + [(i,) for i in range(100)]
    del junk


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
            # A failed exec may have bound a function or both.
            for name in ("output_path", "get_options"):
                function = module.__dict__.get(name)
                if type(function) is types.BuiltinFunctionType:
                    State.functions.setdefault(name, function)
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
    module = importlib.util.module_from_spec(spec)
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
    exec_module(module, fail)
    return module


def fresh_exec(fail=None):
    """module_from_spec and exec_module: the exec phase registers the module."""
    spec = importlib.util.find_spec(NAME)
    module = importlib.util.module_from_spec(spec)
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


def call_get_options(function, how):
    if how == "default":
        return function()
    if how == "positional":
        return function(own_parser())
    if how == "keyword":
        return function(parser=own_parser())
    if how == "equal-key":
        return function(**{Key("parser"): own_parser()})
    if how == "unequal-key":
        return function(**{Unequal("parser"): own_parser()})
    if how == "two-positional":
        return function(own_parser(), own_parser())
    raise AssertionError(how)


class Unbound(Exception):
    """No exec phase has bound the function yet."""


def call(step):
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
    if MODE == "native":
        function = State.functions["get_options"]
    else:
        function = pure_function(PURE_GET_OPTIONS, (State.default_parser,))
    return call_get_options(function, how)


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


def run_step(step):
    State.switched = False
    out, err = io.StringIO(), io.StringIO()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err
    try:
        kind = step[0]
        if kind in ("output_path", "get_options"):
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
        result = ["return", describe(value)]
    except SystemExit as exc:
        result = ["exit", repr(exc.code)]
    except BaseException as exc:
        if step[0] == "get_options" and step[1] in ("unequal-key", "two-positional"):
            # A Python function's binding errors have the interpreter's texts.
            args = "binding"
        elif isinstance(exc, TypeError) and str(exc) in NOT_AN_EXCEPTION:
            args = "not an exception"
        else:
            args = without_addresses(repr(exc.args))
        result = ["raise", type(exc).__name__, args]
    finally:
        sys.stdout, sys.stderr = saved
    while State.blocked:
        State.blocked.pop().join()
    result += [out.getvalue(), err.getvalue(), foreign_entries(), State.switched]
    return result


os.chdir(Path(__file__).resolve().parent)
real_stdout = sys.__stdout__
assert real_stdout is not None
for step in PROGRAM:
    real_stdout.write(json.dumps([step, run_step(step)]) + "\n")
    real_stdout.flush()
# The interpreter's shutdown compares keys too; a step run from there (a
# thread started while the interpreter finalises) would never end.
for key in PLANTED:
    key.armed = False
print("done")
