"""What the allocation-failure sweeps' children run: a scenario's call or
the module's import with allocation failures injected, one failure point
after another.  Each entry reports one record per failure point
(_records), written straight to the file descriptor as soon as the point
is done, so that whatever a death ends, the lines before it are kept.  The
test process reaches the entries through _runner.child_command
("_sweep_child.child_sweep", ...).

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
import os
import sys

import _judging as judging
from _child import COMPARED, call, load_module, module_works
from _records import Point, Reference, Stopped
from _scenarios import Context, Prepared

# Which of the interpreter's own faults a failure point meets depends on the
# child's memory layout, and so on the modules it has loaded: these keep it
# as the sweeps and the findings of plain Python code were matched on.
import pathlib  # noqa: F401
import subprocess  # noqa: F401
import textwrap  # noqa: F401
import types  # noqa: F401
from support import LABEL, MODULE, PURE, PURE_MODULE, Capture, outcome_of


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

_watchdog: "list[object]" = []


def _arm_watchdog(cpu_seconds):
    """Timer signals instead of faulthandler's watchdog thread: a thread
    started afresh for every point would free its start-up block while
    set_nomemory swaps the allocator under it.  0 disarms."""
    import signal

    if not _watchdog:
        import faulthandler

        stderr = sys.__stderr__
        assert stderr is not None
        for signum in (signal.SIGPROF, signal.SIGALRM):
            faulthandler.register(signum, file=stderr, all_threads=True, chain=True)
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
    capture = Capture(stderr=True)
    capture.enter()
    ok, value = _inject(thunk, start, stop, set_nomemory, remove_mem_hooks)
    out, err = capture.leave()
    _arm_watchdog(0)
    return outcome_of(ok, value, out, err, **COMPARED), value


def _emit(record):
    os.write(1, record.to_line().encode())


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
    outcome first (``Reference``), then a ``Point`` for each point (its
    class, and whether a plain call right after it still gives the reference
    outcome); stops once ``clean_run`` points in a row gave the reference
    outcome (the call no longer reaches the point), or with ``Stopped`` at
    the limit."""
    import time

    mod = load_module(impl, module_path)
    prepared = Prepared(name, mod, Context(os.getcwd()))
    thunk = prepared.thunk()
    began = time.process_time()
    reference = call(thunk)
    cpu_seconds = budget(began)
    _emit(Reference(reference))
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
        entries = _entries(value) if kind in ("memory", "caused") else None
        if kind == "reference":
            record = Point(point, kind, entries)
        else:
            site = _site(value)
            after = call(prepared.thunk())
            finding = kind == "other" or after != reference
            record = Point(
                point,
                kind,
                entries,
                after=after == reference,
                outcome=outcome if finding else None,
                after_outcome=after if finding else None,
                site=site,
            )
        del value
        _emit(record)
        in_a_row = in_a_row + 1 if kind == "reference" else 0
        if in_a_row >= clean_run:
            return
        point += stride
    _emit(Stopped(point))


def _without_stderr(outcome):
    """An import's outcome as its record keeps it: what came back or was
    raised, and what went to stdout."""
    return {key: value for key, value in outcome.items() if key != "stderr"}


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
    assert spec is not None and spec.loader is not None
    loader = spec.loader
    module_from_spec = importlib.util.module_from_spec
    modules = sys.modules

    def load():
        module = module_from_spec(spec)
        modules[name] = module
        try:
            loader.exec_module(module)
        except BaseException:
            modules.pop(name, None)
            raise
        return module

    return load


# The processor time of one import's failure point: an import, argparse
# imported already, does more than a scenario's call, whose plain call sets
# its budget (``budget``); the import's is fixed.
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
        entries = _entries(value) if kind in ("memory", "caused") else None
        found = _without_stderr(outcome) if kind == "other" else None
        if kind == "reference":
            _emit(Point(point, kind, entries, works=module_works(value)))
            return
        record = Point(point, kind, entries, outcome=found, site=_site(value))
        del value
        _emit(record)
    _emit(Stopped(start + limit * stride))


def child_import_point(point, mode, preload, impl="native"):
    """Child entry: one import with the failure injected at ``point`` in a
    fresh process; after a failure, a plain import must give a working
    module."""
    thunk = _import_thunk(preload, impl)
    stop = 0 if mode == "from" else point + 1
    outcome, value = injected_call(thunk, point, stop, IMPORT_CPU)
    kind = judging.classify_import(outcome, value)
    found = _without_stderr(outcome) if kind == "other" else None
    site = None
    if kind != "reference":
        site = _site(value)
        del value
        value = thunk()
    _emit(Point(point, kind, outcome=found, works=module_works(value), site=site))
