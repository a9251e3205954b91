"""What runs inside the child interpreters of the reliability tests.

The tests start a fresh interpreter per job (see _runner.child_command),
which inserts this directory into ``sys.path``, imports this module and calls
one of the ``child_*`` entry points.  Those report as JSON lines on stdout:
the leak hunt and the table's outcomes as one line at the end, the
allocation-failure sweeps as one line per failure point, written straight to
the file descriptor as soon as the point is done, so that whatever a death
ends, the lines before it are kept.

Allocation failures come from ``_testcapi.set_nomemory(start, stop)``:
allocations number start .. stop-1, counted from the call (stop 0: all from
start on), fail.  Mode "from" fails every allocation from the point on; mode
"one" fails that allocation alone, so the error paths after it run with memory
available again.  Between set_nomemory and remove_mem_hooks nothing may
allocate on the child's own account.
"""

import argparse
import gc
import importlib.util
import io
import json
import os
import re
import sys

import _judging as judging
from _scenarios import SCENARIOS, Context, Prepared

# Which of the interpreter's own faults a failure point meets depends on the
# child's memory layout, and so on the modules it has loaded: these keep it
# as the sweeps and the findings of plain Python code were matched on.
import pathlib  # noqa: F401
import subprocess  # noqa: F401
import textwrap  # noqa: F401
import types  # noqa: F401
from support import LABEL, MODULE, PURE, PURE_MODULE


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


# ---------------------------------------------------------------------------
# Leak hunting


def _measure():
    """Allocated blocks and (on debug builds) total references, after
    emptying the interpreter's own caches as regrtest -R does (the type
    attribute cache holds on to attribute names, the regular expression cache
    to patterns) and a full collection.  Without pymalloc (PYTHONMALLOC=malloc)
    the block count is taken from tracemalloc, which then has to be tracing."""
    import re

    re.purge()
    # From 3.13 on the type cache is emptied with the other internal caches;
    # 3.14 deprecates the older call.
    getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()
    gc.collect()
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    blocks = sys.getallocatedblocks()
    if blocks == 0:
        import tracemalloc

        blocks = len(tracemalloc.take_snapshot().traces)
    return blocks, refs


def _held_references(held):
    return sum(sys.getrefcount(obj) for obj in held)


def hunt(run_once, warmups, rounds, loops, held=()):
    """Runs ``run_once`` ``loops`` times per round, ``warmups`` rounds first:
    the per-round growth of blocks and references over the measured rounds.
    A leak is what regrtest -R calls one: every measured delta is >= 1.

    ``held`` are long-lived objects whose own reference counts are taken as
    well: an extra reference to one of them (the builtins module, say) keeps
    no block, so without a debug build's total count only they show it."""
    # The warm-up rounds are measured too, and the figures dropped, as
    # regrtest does: the first measurements settle caches of their own (on a
    # debug build the first measured round otherwise shows less growth than
    # a real leak makes).
    for _ in range(warmups):
        _measure()
        for _ in range(loops):
            run_once()
        _measure()
    # Room for the results is made first, so that keeping them does not
    # count as growth.
    blocks_deltas, refs_deltas = [0] * rounds, [0] * rounds
    held_deltas = [0] * rounds
    for i in range(rounds):
        blocks, refs = _measure()
        held_refs = _held_references(held)
        for _ in range(loops):
            run_once()
        after_blocks, after_refs = _measure()
        blocks_deltas[i] = after_blocks - blocks
        refs_deltas[i] = after_refs - refs
        held_deltas[i] = _held_references(held) - held_refs
    leaked = (
        all(d >= 1 for d in blocks_deltas)
        or (hasattr(sys, "gettotalrefcount") and all(d >= 1 for d in refs_deltas))
        or (bool(held) and all(d >= 1 for d in held_deltas))
    )
    return {
        "blocks": blocks_deltas,
        "refs": refs_deltas,
        "held": held_deltas,
        "leaked": leaked,
    }


def _start_tracing_if_needed():
    if sys.getallocatedblocks() == 0:
        import tracemalloc

        tracemalloc.start()


def child_leaks(names, impl="native", module_path=None, warmups=4, rounds=6, loops=20):
    """Child entry: hunts leaks in each named scenario; reports per scenario
    the deltas, the leak verdict and any call whose outcome changed."""
    workdir = os.getcwd()
    mod = load_module(impl, module_path)
    _start_tracing_if_needed()
    # What every path of the module reaches: the builtins module (the
    # fallback of every lookup), the module and its namespace.
    import builtins

    held = (builtins, mod, vars(mod))
    report = {}
    for name in names:
        prepared = Prepared(name, mod, Context(workdir))
        expected = call(prepared.thunk())
        changed = []

        # Bound as defaults: hunt() calls it within this iteration only, but
        # the binding says so.
        def run_once(prepared=prepared, expected=expected, changed=changed):
            got = call(prepared.thunk())
            if got != expected and len(changed) < 3:
                changed.append(got)

        try:
            result = hunt(run_once, warmups, rounds, loops, held=held)
        finally:
            prepared.close()
        result["expected"] = expected
        result["changed"] = changed
        report[name] = result
    print(json.dumps(report))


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


def _import_without_argparse():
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

    _import_without_argparse()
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


def child_import_leaks(warmups=4, rounds=6, loops=10):
    """Child entry: import failures repeated in one process (argparse made
    unimportable, so the exec phase fails at its argparse step), then one
    successful import, then repeated re-imports of the adopted module."""
    import importlib

    _start_tracing_if_needed()
    messages = set()

    def failed_import():
        error = _import_without_argparse()
        if error is None:
            raise AssertionError("import succeeded without argparse")
        messages.add(error.__name__)

    # Every exec phase takes the builtins module; an extra reference to it
    # keeps no block.
    import builtins

    failing = hunt(failed_import, warmups, rounds, loops, held=(builtins,))
    module = importlib.import_module(MODULE)
    works = module.output_path(".") == "."

    def reimport():
        del sys.modules[MODULE]
        again = importlib.import_module(MODULE)
        assert again is module

    reimporting = hunt(reimport, warmups, rounds, loops, held=(builtins, module))
    print(
        json.dumps(
            {
                "failing": failing,
                "reimport": reimporting,
                "messages": sorted(messages),
                "works": works,
            }
        )
    )


def child_blocks_after_import(failures):
    """Child entry: ``failures`` failed imports (argparse unimportable), then
    a successful one and a call; reports the allocated blocks afterwards."""
    import importlib

    _start_tracing_if_needed()
    for _ in range(failures):
        _import_without_argparse()
    module = importlib.import_module(MODULE)
    assert module.output_path(".") == "."
    print(json.dumps({"blocks": _measure()[0]}))


# ---------------------------------------------------------------------------
# Allocation failures


def _inject(thunk, start, stop, set_nomemory, remove_mem_hooks):
    # Nothing between set_nomemory and remove_mem_hooks may allocate on its
    # own account: locals only, no globals stored, no bound methods made.
    set_nomemory(start, stop)
    try:
        value = thunk()
    except BaseException as exc:
        remove_mem_hooks()
        return False, exc
    remove_mem_hooks()
    return True, value


# The watchdog of one failure point.  The interpreter can hang under injected
# failures in two ways: its evaluation loop spins on an exception it cannot
# make (3.11 on, under "from"), which burns processor time, or it waits for
# a lock that a failed step left held, which burns none.  So two timers: one
# of the process's processor time, at least HANG_CPU seconds and SLOWER times
# what the plain call took, which the spinning loop soon exhausts and which a
# loaded machine does not run down (a process waiting for a core uses none
# of it); and one of the wall clock, HANG_WALL times as long, for the lock.
# On expiry faulthandler dumps the stack (judging.death_stack reads it) and
# the signal's default action ends the child; the sweep goes on in a new one.
HANG_CPU = float(os.environ.get("PCT_HANG_CPU", "0.25"))
HANG_WALL = 20
SLOWER = 50

_watchdog: list = []


def _arm_watchdog(cpu_seconds):
    """Timer signals instead of faulthandler's watchdog thread: a thread
    started afresh for every point would free its start-up block while
    set_nomemory swaps the allocator under it.  0 disarms."""
    import signal

    if not _watchdog:
        import faulthandler

        for signum in (signal.SIGPROF, signal.SIGALRM):
            faulthandler.register(
                signum, file=sys.__stderr__, all_threads=True, chain=True
            )
        _watchdog.append(signal)
    signal.setitimer(signal.ITIMER_PROF, cpu_seconds)
    signal.setitimer(signal.ITIMER_REAL, cpu_seconds * HANG_WALL)


def budget(began):
    """The processor time a failure point may take, for a plain call that
    started at ``began`` (time.process_time()) and has just ended."""
    import time

    return max(HANG_CPU, SLOWER * (time.process_time() - began))


def injected_call(thunk, start, stop, cpu_seconds):
    import _testcapi

    set_nomemory = _testcapi.set_nomemory
    remove_mem_hooks = _testcapi.remove_mem_hooks
    _arm_watchdog(cpu_seconds)
    streams = Streams()
    streams.enter()
    ok, value = _inject(thunk, start, stop, set_nomemory, remove_mem_hooks)
    out, err = streams.leave()
    _arm_watchdog(0)
    return outcome_of(ok, value, out, err), value


def _emit(record):
    os.write(1, (json.dumps(record) + "\n").encode())


# Frames of the implementations' own code and of their loaders: what differs
# between the module and plain Python code doing the same work.
_OWN_FILES = (LABEL, PURE, "<frozen importlib._bootstrap_external>")


def _site(value):
    """Where an exception came from in the work that both implementations
    do: its traceback's frames as [file name, function, line], outermost
    first, without the implementations' own frames (judging.place)."""
    site = []
    tb = value.__traceback__ if isinstance(value, BaseException) else None
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename not in _OWN_FILES:
            site.append(
                [os.path.basename(code.co_filename), code.co_name, tb.tb_lineno]
            )
        tb = tb.tb_next
    return site


def _entries(value):
    """The module's own traceback entries of a failure, as [label, line]."""
    if not isinstance(value, BaseException):
        return []
    entries = []
    tb = value.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == LABEL:
            entries.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return entries


def child_sweep(
    name,
    impl,
    mode,
    start,
    stride,
    limit,
    clean_run,
    module_path=None,
    empty_free_lists=False,
):
    """Child entry: sweeps the failure point over one scenario, from ``start``
    in steps of ``stride``, at most ``limit`` points.  Emits the reference
    outcome first, then one JSON line per point (its class, and whether a
    plain call right after it still gives the reference outcome); stops once
    ``clean_run`` points in a row gave the reference outcome (the call no
    longer reaches the point), or with a "stopped" line at the limit."""
    import time

    mod = load_module(impl, module_path)
    prepared = Prepared(name, mod, Context(os.getcwd()))
    thunk = prepared.thunk()
    began = time.process_time()
    reference = call(thunk)
    cpu_seconds = budget(began)
    _emit({"reference": reference})
    in_a_row = 0
    point = start
    for _ in range(limit):
        thunk = prepared.thunk()
        if empty_free_lists:
            # A full collection empties the interpreter's free lists, so that
            # making a dictionary or a tuple is an allocation that can fail.
            gc.collect()
        stop = 0 if mode == "from" else point + 1
        outcome, value = injected_call(thunk, point, stop, cpu_seconds)
        kind = judging.classify(outcome, value, reference)
        record = {"p": point, "k": kind}
        if kind in ("memory", "caused"):
            record["e"] = _entries(value)
        if kind != "reference":
            record["s"] = _site(value)
            after = call(prepared.thunk())
            record["after"] = after == reference
            if kind == "other" or not record["after"]:
                record["outcome"] = outcome
                record["after_outcome"] = after
        del value
        _emit(record)
        in_a_row = in_a_row + 1 if kind == "reference" else 0
        if in_a_row >= clean_run:
            return
        point += stride
    _emit({"stopped": point})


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


def _import_thunk(preload, impl="native"):
    """The import as importlib performs it once the module is found: create
    the module from its spec, register it, execute it, unregister it again if
    that fails.  Finding the spec (a search of sys.path) and, with
    ``preload``, importing argparse happen beforehand, so that the failure
    points fall on the module's own create and exec phases.  With ``preload``
    argparse is imported and one parser made beforehand as well (its first
    parser compiles argparse's regular expressions, thousands of
    allocations that are the interpreter's work, not the module's)."""
    if preload:
        argparse.ArgumentParser()
    name = PURE_MODULE if impl == "pure" else MODULE
    spec = importlib.util.find_spec(name)
    module_from_spec = importlib.util.module_from_spec
    modules = sys.modules

    def load():
        module = module_from_spec(spec)
        modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            modules.pop(name, None)
            raise
        return module

    return load


# An import takes some tens of milliseconds when argparse is imported already.
IMPORT_CPU = max(HANG_CPU, 0.5)


def child_import_sweep(
    mode, preload, start, limit, impl="native", stride=1, empty_free_lists=False
):
    """Child entry: imports the module with the failure injected at ``start``,
    ``start + 1``, ... in this one process; after every failed import the next
    attempt starts over, since a failed exec drops the module.  Stops at the
    first successful import (the module is then adopted for good) and
    reports whether it works."""
    thunk = _import_thunk(preload, impl)
    for point in range(start, start + limit * stride, stride):
        stop = 0 if mode == "from" else point + 1
        if empty_free_lists:
            gc.collect()  # as in child_sweep
        outcome, value = injected_call(thunk, point, stop, IMPORT_CPU)
        kind = judging.classify_import(outcome, value)
        record = {"p": point, "k": kind}
        if kind in ("memory", "caused"):
            record["e"] = _entries(value)
        if kind == "other":
            record["outcome"] = outcome[:3]
        if kind == "reference":
            record["works"] = module_works(value)
            _emit(record)
            return
        record["s"] = _site(value)
        del value
        _emit(record)
    _emit({"stopped": start + limit * stride})


def child_import_point(point, mode, preload, impl="native"):
    """Child entry: one import with the failure injected at ``point`` in a
    fresh process; after a failure, a plain import must give a working
    module."""
    thunk = _import_thunk(preload, impl)
    stop = 0 if mode == "from" else point + 1
    outcome, value = injected_call(thunk, point, stop, IMPORT_CPU)
    kind = judging.classify_import(outcome, value)
    record = {"p": point, "k": kind}
    if kind == "other":
        record["outcome"] = outcome[:3]
    if kind != "reference":
        record["s"] = _site(value)
        del value
        value = thunk()
    record["works"] = module_works(value)
    _emit(record)
