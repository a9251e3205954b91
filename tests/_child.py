"""What the child interpreters of the reliability tests share.

The tests start a fresh interpreter per job (see _runner.child_command),
which inserts this directory into ``sys.path``, imports a child module and
calls one of its ``child_*`` entry points: _leak_child's hunt leaks,
_sweep_child's sweep the failure point of injected allocation failures, and
this module's runs every path once, for a memory checker watching from
outside.  Here too is what they all need: loading the implementations,
calling them with the streams captured (support's outcomes, compared as
``COMPARED`` says), the import with argparse made unimportable and the check
that the module does its whole job.  Each entry reports as JSON lines on
stdout.
"""

import argparse
import importlib.util
import json
import os
import sys

from _scenarios import SCENARIOS, Context, Prepared
from support import ECHO, MODULE, PURE_MODULE, describe, outcome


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

# What the reliability children compare of a call (support.outcome_of): what
# came back, described, or what was raised, with its message, and what went
# to both streams; not the module's traceback entries, which the sweeps
# record apart (_sweep_child).
COMPARED = {"entries": False, "values": describe}


def call(thunk):
    """Runs ``thunk`` with both streams captured: its outcome, as compared."""
    return outcome(thunk, stderr=True, **COMPARED)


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
        return got == {
            "kind": "return",
            "value": [
                "Namespace",
                [
                    ["Model", "'training.model.h5'"],
                    ["SNP", "'cubicf1_pc95.pkl'"],
                    ["output", "'.'"],
                ],
            ],
            "stdout": ECHO,
            "stderr": "",
        }
    except Exception:
        return False


# ---------------------------------------------------------------------------
# Every scenario once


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
