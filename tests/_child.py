"""What the child interpreters of the reliability tests share.

The tests start a fresh interpreter per job (see _runner.child_command),
which inserts this directory into ``sys.path``, imports a child module and
calls one of its ``child_*`` entry points: _leak_child's hunt leaks,
_sweep_child's sweep the failure point of injected allocation failures, and
this module's run every scenario once (the table's outcomes, and a run for a
memory checker watching from outside).  Here too is what they all need:
loading the implementations, calling them with the streams captured, the
outcome of a call, the import with argparse made unimportable and the check
that the module does its whole job.  Each entry reports as JSON lines on
stdout.
"""

import argparse
import importlib.util
import io
import json
import os
import re
import sys

from _scenarios import SCENARIOS, Context, Prepared
from support import MODULE, PURE_MODULE


# ---------------------------------------------------------------------------
# Loading the implementations


def load_module(impl="native", module_path=None):
    """The implementation to exercise: the native module (the installed one,
    or the shared object at ``module_path`` under its real name) or the
    pure-Python equivalent."""
    if impl == "pure":
        return importlib.import_module(PURE_MODULE)
    if module_path:
        spec = importlib.util.spec_from_file_location(MODULE, str(module_path))
        module = importlib.util.module_from_spec(spec)
        sys.modules[MODULE] = module
        spec.loader.exec_module(module)
        return module
    return importlib.import_module(MODULE)


# ---------------------------------------------------------------------------
# Outcomes


def describe(value):
    """A JSON-able, comparable description of a returned value."""
    if isinstance(value, argparse.Namespace):
        return ["Namespace", sorted([k, describe(v)] for k, v in vars(value).items())]
    if value is None or type(value) in (str, bytes, int, float, bool):
        return repr(value)
    return type(value).__qualname__


# What the interpreter writes when a callback of its garbage collector
# raises (from 3.15 on one of its own reads os.environ): the collection may
# run at any allocation, so under injected failures it is no outcome of the
# call that allocated.
GC_CALLBACK_REPORT = re.compile(
    r"Exception ignored on invoking gc callbacks:\n"
    r"Traceback \(most recent call last\):\n"
    r"(?:  .*\n)*\w+(?:: .*)?\n"
)


def outcome_of(ok, value, out, err):
    """The comparable outcome of one call: what came back or what was raised,
    plus everything written to stdout and stderr (without the interpreter's
    reports of failing gc callbacks)."""
    err = GC_CALLBACK_REPORT.sub("", err)
    if ok:
        return ["return", describe(value), out, err]
    if isinstance(value, SystemExit):
        return ["exit", repr(value.code), out, err]
    return ["raise", type(value).__qualname__, str(value), out, err]


class Streams:
    """Replaces sys.stdout and sys.stderr by fresh buffers and puts the
    originals back; the swap itself is done outside any injection window."""

    def __init__(self):
        self.out = io.StringIO()
        self.err = io.StringIO()

    def enter(self):
        self.saved = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = self.out, self.err

    def leave(self):
        sys.stdout, sys.stderr = self.saved
        return self.out.getvalue(), self.err.getvalue()


def call(thunk):
    """Runs ``thunk`` with captured streams: its outcome."""
    streams = Streams()
    streams.enter()
    try:
        value = thunk()
        ok = True
    except BaseException as exc:  # SystemExit included: argparse's errors
        value = exc
        ok = False
    out, err = streams.leave()
    return outcome_of(ok, value, out, err)


def module_works(module):
    """Whether the module does its whole job: both functions, their errors,
    the echo."""
    try:
        if module.output_path(".") != ".":
            return False
        try:
            module.output_path(os.path.join(os.getcwd(), "missing"))
        except NotADirectoryError:
            pass
        else:
            return False
        sys.argv = ["prog", "--output", "."]
        got = call(lambda: module.get_options(argparse.ArgumentParser(prog="prog")))
        return got == [
            "return",
            [
                "Namespace",
                [
                    ["Model", "'training.model.h5'"],
                    ["SNP", "'cubicf1_pc95.pkl'"],
                    ["output", "'.'"],
                ],
            ],
            "Model : training.model.h5\nSNP : cubicf1_pc95.pkl\nOutput : .\n",
            "",
        ]
    except Exception:
        return False


# ---------------------------------------------------------------------------
# Every scenario once


def child_outcomes(names, impl="native"):
    """Child entry: the outcome of one call of each named scenario."""
    mod = load_module(impl)
    report = {}
    for name in names:
        prepared = Prepared(name, mod, Context(os.getcwd()))
        try:
            report[name] = call(prepared.thunk())
        finally:
            prepared.close()
    print(json.dumps(report))


def import_without_argparse():
    """Imports the module with argparse made unimportable, so that its exec
    phase fails at its argparse step; puts sys.modules back.  Returns the
    class of the ImportError (not the error: its traceback would tie it to
    this frame in a cycle), or None should the import succeed."""
    import importlib

    saved = sys.modules.get("argparse")
    sys.modules["argparse"] = None
    try:
        importlib.import_module(MODULE)
    except ImportError as exc:
        return type(exc)
    finally:
        sys.modules["argparse"] = saved
        sys.modules.pop(MODULE, None)
    return None


def child_exercise(rounds=2):
    """Child entry: every path once more in one process, for a memory
    checker watching from outside: a failed import, the successful one,
    each scenario ``rounds`` times, a re-import of the adopted module."""
    import importlib

    import_without_argparse()
    mod = load_module()
    calls = 0
    for name in SCENARIOS:
        prepared = Prepared(name, mod, Context(os.getcwd()))
        try:
            for _ in range(rounds):
                call(prepared.thunk())
                calls += 1
        finally:
            prepared.close()
    del sys.modules[MODULE]
    again = importlib.import_module(MODULE)
    print(
        json.dumps({"calls": calls, "same": again is mod, "works": module_works(mod)})
    )
