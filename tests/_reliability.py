"""Shared machinery of the reliability tests.

Leak hunting in the manner of CPython's ``regrtest -R``, allocation-failure
sweeps over ``_testcapi.set_nomemory`` and the table of call scenarios they
both run.  The tests import this module; the child interpreters they start
import it too (by inserting this directory into ``sys.path``) and call one of
the ``child_*`` entry points, which report on their last stdout line as JSON.

A scenario is one call of a module function with everything it needs
prepared: the command line, the parser, the namespace changes, captured
stdout and stderr.  The same table runs against the native module and against
the pure-Python equivalent in bench/pure_config.py.
"""

import argparse
import gc
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
MODULE = "Pre_config_tesra"
PURE = ROOT / "bench" / "pure_config.py"

# Set by scripts/sanitize: the module was built with AddressSanitizer and runs
# with PYTHONMALLOC=malloc, so pymalloc's block count stays at zero.
UNDER_SANITIZER = bool(os.environ.get("PCT_UNDER_SANITIZER"))


# ---------------------------------------------------------------------------
# Loading the implementations


def load_module(impl="native", module_path=None):
    """The implementation to exercise: the native module (the installed one,
    or the shared object at ``module_path`` under its real name) or the
    pure-Python equivalent."""
    if impl == "pure":
        spec = importlib.util.spec_from_file_location("pure_config", str(PURE))
        module = importlib.util.module_from_spec(spec)
        sys.modules["pure_config"] = module
        spec.loader.exec_module(module)
        return module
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
GC_CALLBACK_REPORT = re.compile(r"Exception ignored on invoking gc callbacks:\n"
                                r"Traceback \(most recent call last\):\n"
                                r"(?:  .*\n)*\w+(?:: .*)?\n")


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


def is_memory_outcome(outcome):
    return outcome[0] == "raise" and outcome[1] == "MemoryError"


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
# The scenario table
#
# Each entry maps a name to (argv, maker).  ``argv`` is sys.argv[1:] for the
# call; ``maker(mod, ctx)`` returns the zero-argument thunk of one call
# (everything it allocates, such as a fresh parser, is made before any
# injection starts) and may register setup and undo steps on ``ctx``.


class Context:
    """Paths the scenarios use, and the namespace changes they make."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "outputs")
        self.file = os.path.join(workdir, "model.txt")
        self.missing = os.path.join(workdir, "missing")
        os.makedirs(self.dir, exist_ok=True)
        with open(self.file, "w") as f:
            f.write("x")
        self._undo = []

    def patch(self, target, name, value):
        """Sets ``target.name`` (deletes it when ``value`` is ``DELETE``) until
        undo() runs."""
        missing = object()
        old = getattr(target, name, missing)
        self._undo.append((target, name, old, missing))
        if value is DELETE:
            delattr(target, name)
        else:
            setattr(target, name, value)

    def undo(self):
        while self._undo:
            target, name, old, missing = self._undo.pop()
            if old is missing:
                if hasattr(target, name):
                    delattr(target, name)
            else:
                setattr(target, name, old)


DELETE = object()


def _parser():
    return argparse.ArgumentParser(prog="prog")


class FailingStream(io.StringIO):
    def write(self, text):
        raise OSError(5, "stream refuses output")


class AddArgumentFailsFor(argparse.ArgumentParser):
    """A parser whose add_argument raises for one option string."""

    def __init__(self, option):
        self.failing = option
        super().__init__(prog="prog")

    def add_argument(self, *args, **kwargs):
        if args and args[0] == self.failing:
            raise ValueError("refused " + self.failing)
        return super().add_argument(*args, **kwargs)


class Unreadable:
    """parse_args' result whose attributes cannot be read or formatted."""

    def __init__(self, bad):
        self.bad = bad

    def __getattr__(self, name):
        if name == self.bad:
            raise LookupError("cannot read " + name)
        if name == "output":
            return "out"
        if name == "SNP" and self.bad == "format":
            return Unformattable()
        return "value of " + name


class Unformattable:
    def __format__(self, spec):
        raise ArithmeticError("cannot format")


class ResultParser(argparse.ArgumentParser):
    """A parser whose parse_args returns a prepared object."""

    def __init__(self, result):
        super().__init__(prog="prog")
        self.result = result

    def parse_args(self, args=None, namespace=None):
        return self.result


class IsdirRaises:
    """Stands in for the os module: os.path.isdir raises."""

    class path:
        @staticmethod
        def isdir(p):
            raise PermissionError(13, "no looking", p)


class PathLike:
    """A path given through os.fspath."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path

    def __repr__(self):
        return f"PathLike({self.path!r})"


def _stand_in_os(isdir):
    """Stands in for the os module: os.path.isdir is ``isdir``."""
    return types.SimpleNamespace(path=types.SimpleNamespace(isdir=isdir))


class _Checker:
    """A bound Python method and a callable object as os.path.isdir; both
    say no, so that the call goes on to allocate its exception."""

    def isdir(self, path):
        return False

    def __call__(self, path):
        return False


class _ParserWith(argparse.ArgumentParser):
    """add_argument as argparse's; parse_args replaced by ``parse_args``."""

    def __init__(self, parse_args):
        super().__init__(prog="prog")
        self.parse_args = parse_args


class Scenario:
    """``argv``: sys.argv[1:] for the call (None: left alone); ``setup(mod,
    ctx)``: run once before the first call; ``make(mod, ctx)``: a new
    zero-argument thunk of one call, with everything the call needs (such as
    a fresh parser) made beforehand."""

    def __init__(self, argv, make, setup=None):
        self.argv = argv
        self.make = make
        self.setup = setup


def _output_path(arg_maker):
    def make(mod, ctx):
        args = arg_maker(ctx)
        return lambda: mod.output_path(*args)
    return make


def _output_path_keyword(mod, ctx):
    path = ctx.dir
    return lambda: mod.output_path(string=path)


def _patch(name, value):
    def setup(mod, ctx):
        ctx.patch(mod, name, value)
    return setup


def _get_options(parser_maker=_parser, how="positional"):
    def make(mod, ctx):
        parser = parser_maker()
        get_options = mod.get_options
        if how == "positional":
            return lambda: get_options(parser)
        if how == "keyword":
            return lambda: get_options(parser=parser)
        if how == "two":
            return lambda: get_options(parser, parser)
        if how == "both":
            return lambda: get_options(parser, parser=parser)
        if how == "unexpected":
            return lambda: get_options(x=parser)
        raise AssertionError(how)
    return make


def _first_default_call(mod, ctx):
    # The shared parser refuses a second registration of --Model: after this
    # first call every call fails at the registration.
    call(mod.get_options)


def _default_parser(mod, ctx):
    return mod.get_options


def _with_failing_stdout(mod, ctx):
    parser = _parser()
    get_options = mod.get_options

    def thunk():
        saved = sys.stdout
        sys.stdout = FailingStream()
        try:
            return get_options(parser)
        finally:
            sys.stdout = saved
    return thunk


def _missing(c):
    return (c.missing,)


SCENARIOS = {
    # output_path
    "output_path/dir": Scenario(None, _output_path(lambda c: (c.dir,))),
    "output_path/missing": Scenario(None, _output_path(_missing)),
    "output_path/file": Scenario(None, _output_path(lambda c: (c.file,))),
    "output_path/empty": Scenario(None, _output_path(lambda c: ("",))),
    "output_path/no-argument": Scenario(None, _output_path(lambda c: ())),
    "output_path/two-arguments": Scenario(None, _output_path(lambda c: (c.dir, c.dir))),
    "output_path/keyword": Scenario(None, _output_path_keyword),
    "output_path/no-os": Scenario(None, _output_path(_missing), _patch("os", DELETE)),
    "output_path/isdir-raises":
        Scenario(None, _output_path(_missing), _patch("os", IsdirRaises)),
    "output_path/error-not-an-exception":
        Scenario(None, _output_path(_missing), _patch("NotADirectoryError", str)),
    "output_path/error-class-returned":
        Scenario(None, _output_path(_missing),
                 _patch("NotADirectoryError", lambda p: ValueError)),
    # output_path: each kind of callee that the call helpers treat apart
    # (a false answer where the callee allocates nothing, so that allocation
    # failures reach the module)
    "output_path/isdir-builtin-one-object":
        Scenario(None, _output_path(lambda c: ("",)), _patch("os", _stand_in_os(len))),
    "output_path/isdir-builtin-vector":
        Scenario(None, _output_path(lambda c: (c.dir,)), _patch("os", _stand_in_os(iter))),
    "output_path/isdir-builtin-vector-keywords":
        Scenario(None, _output_path(_missing), _patch("os", _stand_in_os(os.stat))),
    "output_path/isdir-bound-builtin":
        Scenario(None, _output_path(_missing), _patch("os", _stand_in_os({}.get))),
    "output_path/isdir-class":
        Scenario(None, _output_path(lambda c: ("",)), _patch("os", _stand_in_os(bool))),
    "output_path/isdir-bound-method":
        Scenario(None, _output_path(lambda c: (c.dir,)),
                 _patch("os", _stand_in_os(_Checker().isdir))),
    "output_path/isdir-callable-object":
        Scenario(None, _output_path(lambda c: (c.dir,)), _patch("os", _stand_in_os(_Checker()))),
    "output_path/error-builtin":
        Scenario(None, _output_path(_missing), _patch("NotADirectoryError", repr)),
    # get_options: success
    "get_options/defaults": Scenario([], _get_options()),
    "get_options/model-snp": Scenario(["--Model", "m.h5", "--SNP", "s.pkl"], _get_options()),
    "get_options/echo": Scenario(["--output", "{dir}"], _get_options()),
    "get_options/echo-keyword":
        Scenario(["--Model", "m", "--output={dir}"], _get_options(how="keyword")),
    # get_options: argument binding
    "get_options/two-positional": Scenario([], _get_options(how="two")),
    "get_options/multiple-values": Scenario([], _get_options(how="both")),
    "get_options/unexpected-keyword": Scenario([], _get_options(how="unexpected")),
    # get_options: registration
    "get_options/default-parser-again":
        Scenario([], _default_parser, _first_default_call),
    "get_options/add-argument-fails":
        Scenario([], _get_options(lambda: AddArgumentFailsFor("--output"))),
    "get_options/no-output-path":
        Scenario([], _get_options(), _patch("output_path", DELETE)),
    # get_options: parsing, argparse's own errors and SystemExit
    "get_options/missing-dir": Scenario(["--output", "{missing}"], _get_options()),
    "get_options/file-as-dir": Scenario(["--output", "{file}"], _get_options()),
    "get_options/unknown-option": Scenario(["--bogus", "1"], _get_options()),
    "get_options/missing-value": Scenario(["--Model"], _get_options()),
    "get_options/help": Scenario(["-h"], _get_options()),
    # get_options: the result and the echo
    "get_options/output-unreadable":
        Scenario([], _get_options(lambda: ResultParser(Unreadable("output")))),
    "get_options/model-unreadable":
        Scenario([], _get_options(lambda: ResultParser(Unreadable("Model")))),
    "get_options/snp-unformattable":
        Scenario([], _get_options(lambda: ResultParser(Unreadable("format")))),
    "get_options/print-fails": Scenario(["--output", "{dir}"], _with_failing_stdout),
    # get_options: parse_args as a class and as a built-in without arguments
    "get_options/parse_args-class":
        Scenario([], _get_options(lambda: _ParserWith(argparse.Namespace))),
    "get_options/parse_args-builtin":
        Scenario([], _get_options(lambda: _ParserWith({}.copy))),
}


class Prepared:
    """One scenario made ready in this process: the command line set, the
    setup done; ``thunk()`` makes the next call."""

    def __init__(self, name, mod, ctx):
        self.scenario = SCENARIOS[name]
        self.mod = mod
        self.ctx = ctx
        if self.scenario.argv is not None:
            sys.argv = ["prog"] + [
                a.format(dir=ctx.dir, file=ctx.file, missing=ctx.missing)
                for a in self.scenario.argv]
        if self.scenario.setup is not None:
            self.scenario.setup(mod, ctx)

    def thunk(self):
        return self.scenario.make(self.mod, self.ctx)

    def close(self):
        self.ctx.undo()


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


def hunt(run_once, warmups, rounds, loops):
    """Runs ``run_once`` ``loops`` times per round, ``warmups`` rounds first:
    the per-round growth of blocks and references over the measured rounds.
    A leak is what regrtest -R calls one: every measured delta is >= 1."""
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
    for i in range(rounds):
        blocks, refs = _measure()
        for _ in range(loops):
            run_once()
        after_blocks, after_refs = _measure()
        blocks_deltas[i] = after_blocks - blocks
        refs_deltas[i] = after_refs - refs
    leaked = all(d >= 1 for d in blocks_deltas) or (
        hasattr(sys, "gettotalrefcount") and all(d >= 1 for d in refs_deltas))
    return {"blocks": blocks_deltas, "refs": refs_deltas, "leaked": leaked}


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
    report = {}
    for name in names:
        prepared = Prepared(name, mod, Context(workdir))
        expected = call(prepared.thunk())
        changed = []

        def run_once():
            got = call(prepared.thunk())
            if got != expected and len(changed) < 3:
                changed.append(got)

        try:
            result = hunt(run_once, warmups, rounds, loops)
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
    print(json.dumps({"calls": calls, "same": again is mod, "works": _module_works(mod)}))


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

    failing = hunt(failed_import, warmups, rounds, loops)
    module = importlib.import_module(MODULE)
    works = module.output_path(".") == "."

    def reimport():
        del sys.modules[MODULE]
        again = importlib.import_module(MODULE)
        assert again is module

    reimporting = hunt(reimport, warmups, rounds, loops)
    print(json.dumps({"failing": failing, "reimport": reimporting,
                      "messages": sorted(messages), "works": works}))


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
# Allocation-failure sweeps
#
# set_nomemory(start, stop) makes allocations number start .. stop-1 (counted
# from the call; stop 0: all from start on) fail.  Mode "from" fails every
# allocation from the point on; mode "one" fails that allocation alone, so the
# error paths after it run with memory available again.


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


# A failure point that takes far longer than the call without injection
# hangs (the interpreter's evaluation loop spinning on an exception it cannot
# make, a lock of the import system left held): the watchdog dumps the stack
# and ends the child, and the sweep goes on in a new one.  At least
# POINT_TIMEOUT seconds, and SLOWER times what the plain call took.
POINT_TIMEOUT = float(os.environ.get("PCT_POINT_TIMEOUT", "1"))
SLOWER = 50
HANG = "Timeout: no answer at one failure point (a hang)"


_watchdog = []


def _arm_watchdog(seconds):
    """A timer signal instead of faulthandler's watchdog thread: a thread
    started afresh for every point would free its start-up block while
    set_nomemory swaps the allocator under it.  On expiry faulthandler dumps
    the stacks and the signal's default action ends the process."""
    import signal
    if not _watchdog:
        import faulthandler
        faulthandler.register(signal.SIGALRM, file=sys.__stderr__, all_threads=True,
                              chain=True)
        _watchdog.append(signal)
    signal.setitimer(signal.ITIMER_REAL, seconds)


def injected_call(thunk, start, stop, timeout=None):
    import _testcapi
    set_nomemory = _testcapi.set_nomemory
    remove_mem_hooks = _testcapi.remove_mem_hooks
    _arm_watchdog(timeout or max(POINT_TIMEOUT, 3.0))
    streams = Streams()
    streams.enter()
    ok, value = _inject(thunk, start, stop, set_nomemory, remove_mem_hooks)
    out, err = streams.leave()
    _arm_watchdog(0)
    return outcome_of(ok, value, out, err), value


def _memory_in_chain(exc):
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, MemoryError):
            return True
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return False


def classify(outcome, value, reference):
    """How an outcome under injection relates to the reference outcome:

    'reference'  as without injection (the failed allocation was one the call
                 could do without, or came after its last one);
    'memory'     MemoryError;
    'caused'     another exception with a MemoryError in its cause or context;
    'degraded'   the reference's own exception type without its message: the
                 interpreter's PyErr_Format raises the requested type bare
                 when building the message fails (plain Python code shows the
                 same for its argument errors);
    'other'      anything else, which is a fault."""
    if outcome == reference:
        return "reference"
    if is_memory_outcome(outcome):
        return "memory"
    if isinstance(value, BaseException) and _memory_in_chain(value):
        return "caused"
    if (outcome[0] == "raise" and reference[0] == "raise" and outcome[1] == reference[1]
            and outcome[2] == "" and not value.args):
        return "degraded"
    return "other"


def _emit(record):
    os.write(1, (json.dumps(record) + "\n").encode())


def _module_entries(value):
    """The module's own traceback entries of a failure, as [label, line]."""
    if not isinstance(value, BaseException):
        return []
    entries = []
    tb = value.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == MODULE:
            entries.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return entries


def child_sweep(name, impl, mode, start, stride, limit, clean_run, module_path=None,
                empty_free_lists=False):
    """Child entry: sweeps the failure point over one scenario, from ``start``
    in steps of ``stride``, at most ``limit`` points.  Emits one JSON line per
    point (its class, and whether a plain call right after it still gives the
    reference outcome), and a final line once ``clean_run`` points in a row
    gave the reference outcome (the call no longer reaches the point)."""
    import time
    mod = load_module(impl, module_path)
    prepared = Prepared(name, mod, Context(os.getcwd()))
    thunk = prepared.thunk()
    began = time.perf_counter()
    reference = call(thunk)
    timeout = max(POINT_TIMEOUT, SLOWER * (time.perf_counter() - began))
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
        outcome, value = injected_call(thunk, point, stop, timeout)
        kind = classify(outcome, value, reference)
        record = {"p": point, "k": kind}
        if kind in ("memory", "caused"):
            record["e"] = _module_entries(value)
        if kind != "reference":
            after = call(prepared.thunk())
            record["after"] = after == reference
            if kind == "other" or not record["after"]:
                record["outcome"] = outcome
                record["after_outcome"] = after
        del value
        _emit(record)
        in_a_row = in_a_row + 1 if kind == "reference" else 0
        if in_a_row >= clean_run:
            _emit({"clean": point - (clean_run - 1) * stride})
            return
        point += stride
    _emit({"stopped": point})


def _import_kind(outcome, value):
    if outcome[0] == "return":
        return "reference"
    if is_memory_outcome(outcome):
        return "memory"
    if _memory_in_chain(value):
        return "caused"
    return "other"


def _module_works(module):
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
        got = call(lambda: module.get_options(_parser()))
        return got == [
            "return",
            ["Namespace", [["Model", "'training.model.h5'"], ["SNP", "'cubicf1_pc95.pkl'"],
                           ["output", "'.'"]]],
            "Model : training.model.h5\nSNP : cubicf1_pc95.pkl\nOutput : .\n", ""]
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
    import importlib.util
    if preload:
        import argparse
        argparse.ArgumentParser()
    if impl == "pure":
        name = "pure_config"
        spec = importlib.util.spec_from_file_location(name, str(PURE))
    else:
        name = MODULE
        spec = importlib.util.find_spec(MODULE)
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


def child_import_sweep(mode, preload, start, limit, impl="native", stride=1,
                       empty_free_lists=False):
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
        outcome, value = injected_call(thunk, point, stop, IMPORT_TIMEOUT)
        kind = _import_kind(outcome, value)
        record = {"p": point, "k": kind}
        if kind in ("memory", "caused"):
            record["e"] = _module_entries(value)
        if kind == "other":
            record["outcome"] = outcome[:3]
        if kind == "reference":
            record["works"] = _module_works(value)
            _emit(record)
            return
        del value
        _emit(record)
    _emit({"stopped": start + limit * stride})


# An import takes some tens of milliseconds when argparse is imported already.
IMPORT_TIMEOUT = max(POINT_TIMEOUT, 1.5)


def child_import_point(point, mode, preload, impl="native"):
    """Child entry: one import with the failure injected at ``point`` in a
    fresh process; after a failure, a plain import must give a working
    module."""
    thunk = _import_thunk(preload, impl)
    stop = 0 if mode == "from" else point + 1
    outcome, value = injected_call(thunk, point, stop, IMPORT_TIMEOUT)
    kind = _import_kind(outcome, value)
    record = {"p": point, "k": kind}
    if kind == "other":
        record["outcome"] = outcome[:3]
    if kind != "reference":
        del value
        value = thunk()
    record["works"] = _module_works(value)
    _emit(record)


# ---------------------------------------------------------------------------
# Running children from the tests


def child_command(entry, *args, **kwargs):
    """The -c source of a child that calls ``entry`` of this module."""
    call_args = ", ".join([repr(a) for a in args] +
                          [f"{k}={v!r}" for k, v in kwargs.items()])
    return textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(HERE)!r})
        import _reliability
        _reliability.{entry}({call_args})
    """)


def _reports_to_stderr(name):
    """A sanitizer's options with its log file taken out: reports then go to
    the process's standard error."""
    value = os.environ.get(name)
    return None if value is None else re.sub(r"(^|:)log_path=[^:]*", "", value)


# Under the sanitizer a sweep judges its children's reports itself (see
# fatal_message), so they go to the children's standard error, not to the
# run's log files.
SWEEP_ENV = {name: value for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")
             for value in [_reports_to_stderr(name)] if value is not None}


def run_child(code, cwd, env=None, timeout=300, python=None):
    full_env = dict(os.environ)
    full_env.setdefault("PYTHONHASHSEED", "0")
    full_env["PYTHONFAULTHANDLER"] = "1"
    if env:
        full_env.update(env)
    try:
        return subprocess.run([python or sys.executable, "-c", code], cwd=str(cwd),
                              env=full_env, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        # A hang counts as a crash; what the child said so far is kept.
        def text(data):
            if isinstance(data, bytes):
                return data.decode(errors="replace")
            return data or ""
        return subprocess.CompletedProcess(
            exc.cmd, "timeout", text(exc.stdout),
            text(exc.stderr) + f"\nFatal: no answer within {timeout} s")


# Corrupted memory shows either as a segmentation fault or, when the C
# library's heap checks notice it first, as an abort after one of its
# messages; where a process happens to notice depends on its heap layout.
MEMORY_CORRUPTED = ("Fatal Python error: memory corrupted (a segmentation fault, "
                    "or an abort by the C library's heap checks)")
HEAP_CHECK = re.compile(r"^(corrupted |double free|free\(\)|malloc\(\)|realloc\(\)|"
                        r"malloc_consolidate\(\)|munmap_chunk\(\))", re.M)


# A sanitizer report in the interpreter's code alone: none of its stacks
# (where it happened, where the memory was freed, where it was allocated)
# passes through the module.  The interpreter is not instrumented, so the
# sanitizer sees only its frees; under injected allocation failures those are
# the interpreter's own failure paths (3.9 frees a code object's opcache
# twice when allocating it fails).
SANITIZER_IN_INTERPRETER = "Sanitizer: a report in the interpreter's code alone"
MODULE_FRAME = re.compile(r"Pre_config_tesra\.|pct::|src/runtime/")
SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: (\w+Sanitizer): (.*?)(?: on (?:address|unknown).*)?$"
                              r"|^.*runtime error: .*$", re.M)


def sanitizer_message(stderr):
    """The finding of a sanitizer report in ``stderr``, or None."""
    match = SANITIZER_REPORT.search(stderr)
    if match is None:
        return None
    end = stderr.find("SUMMARY:", match.start())
    report = stderr[match.start():end if end >= 0 else len(stderr)]
    if match.group(1) is None or MODULE_FRAME.search(report):
        return f"Sanitizer: {match.group(0).strip()} (through the module)"
    return SANITIZER_IN_INTERPRETER


# A debug interpreter's check of its own frame bookkeeping: an object freed
# while the evaluation loop has not saved its stack pointer.  Only the loop's
# own instructions run in that state (3.14's list append, when growing the
# list fails, frees the item there); every call into the module saves the
# pointer first, so the module cannot bring it about.
UNSAVED_STACK_POINTER = re.compile(
    r"_Py_Dealloc: Assertion `tstate->current_frame == NULL \|\| "
    r"tstate->current_frame->stackpointer != NULL' failed")
INTERPRETER_FRAME_CHECK = ("Fatal Python error: the debug interpreter's check of its own "
                           "unsaved stack pointer")


def fatal_message(stderr, returncode=None):
    """The interpreter's own account of a crash: a sanitizer's report first
    (see sanitizer_message), then its 'Fatal Python error' line
    (MEMORY_CORRUPTED for both forms of that), or None; a hang when the
    watchdog's timer signal ended the process."""
    import signal
    if returncode in (-signal.SIGALRM, "timeout"):
        return HANG
    reported = sanitizer_message(stderr)
    if reported is not None:
        return reported
    if UNSAVED_STACK_POINTER.search(stderr):
        return INTERPRETER_FRAME_CHECK
    for line in stderr.splitlines():
        if line.startswith("Fatal Python error:"):
            message = line.strip()
            if message == "Fatal Python error: Segmentation fault" or (
                    message == "Fatal Python error: Aborted" and HEAP_CHECK.search(stderr)):
                return MEMORY_CORRUPTED
            return message
    for line in stderr.splitlines():
        if "SUMMARY:" in line or "runtime error:" in line or line.startswith("Fatal:"):
            return line.strip()
    return None



class SweepResult:
    """What a sweep over one scenario found."""

    def __init__(self):
        self.reference = None
        self.kinds = {}
        self.points = 0
        self.crashes = []    # (point, returncode, fatal message, stderr tail)
        self.problems = []   # records of points with a wrong outcome
        self.clean = None    # first point the call no longer reaches
        self.entries = set()  # the module's traceback entries of memory failures

    def summary(self):
        return {"points": self.points, "kinds": self.kinds, "clean": self.clean,
                "crashes": [c[:3] for c in self.crashes],
                "problems": len(self.problems)}


def sweep(name, impl, mode, cwd, stride=1, max_points=100000, clean_run=32,
          module_path=None, timeout=300, empty_free_lists=False):
    """Sweeps the failure point over scenario ``name`` in children of this
    interpreter, starting a new child after each crash, until the call runs
    clean or ``max_points`` points were tried."""
    result = SweepResult()
    start = 0
    while result.points < max_points:
        code = child_command("child_sweep", name, impl, mode, start, stride,
                             max_points - result.points, clean_run,
                             module_path=module_path, empty_free_lists=empty_free_lists)
        proc = run_child(code, cwd, timeout=timeout, env=SWEEP_ENV)
        last = None
        finished = False
        for line in proc.stdout.splitlines():
            if not line.startswith("{"):
                continue
            record = json.loads(line)
            if "reference" in record:
                result.reference = record["reference"]
            elif "p" in record:
                last = record["p"]
                result.points += 1
                result.kinds[record["k"]] = result.kinds.get(record["k"], 0) + 1
                if "e" in record:
                    result.entries.add(tuple(map(tuple, record["e"])))
                if record["k"] == "other" or not record.get("after", True):
                    result.problems.append(record)
            elif "clean" in record:
                result.clean = record["clean"]
                finished = True
            elif "stopped" in record:
                finished = True
        if finished and proc.returncode == 0:
            return result
        if result.reference is None:
            raise AssertionError(f"{name}: the child failed before sweeping:\n"
                                 f"{proc.stdout}\n{proc.stderr}")
        crash = start if last is None else last + stride
        result.points += 1
        result.crashes.append((crash, proc.returncode,
                               fatal_message(proc.stderr, proc.returncode),
                               proc.stderr[-3000:]))
        if _unexplained(result) >= 3:
            break  # deaths that nothing can excuse: enough to fail on
        start = crash + stride
    return result


def _unexplained(result):
    return sum(1 for c in result.crashes if c[2] is None)


def _records(stdout):
    return [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]


def _note_import_record(result, record):
    result.points += 1
    result.reference = result.reference or ["return"]
    result.kinds[record["k"]] = result.kinds.get(record["k"], 0) + 1
    if "e" in record:
        result.entries.add(tuple(map(tuple, record["e"])))
    if record["k"] == "other" or record.get("works") is False:
        result.problems.append(record)


def import_sweep(mode, preload, cwd, max_points=100000, clean_run=32, timeout=300,
                 impl="native", stride=1, empty_free_lists=False):
    """The import sweep with as few processes as possible: each child tries
    failure points in turn until an import succeeds; the next child goes on
    from there, until ``clean_run`` imports in a row succeed."""
    result = SweepResult()
    start = 0
    successes = 0
    while result.points < max_points:
        code = child_command("child_import_sweep", mode, preload, start,
                             max_points - result.points, impl=impl, stride=stride,
                             empty_free_lists=empty_free_lists)
        proc = run_child(code, cwd, timeout=timeout, env=SWEEP_ENV)
        records = [r for r in _records(proc.stdout) if "p" in r]
        for record in records:
            _note_import_record(result, record)
            successes = successes + 1 if record["k"] == "reference" else 0
        if proc.returncode != 0:
            crash = records[-1]["p"] + stride if records else start
            result.points += 1
            result.crashes.append((crash, proc.returncode,
                                   fatal_message(proc.stderr, proc.returncode),
                                   proc.stderr[-3000:]))
            successes = 0
            if _unexplained(result) >= 3:
                break
            start = crash + stride
            continue
        if not records:
            raise AssertionError(f"import sweep child reported nothing:\n{proc.stderr}")
        if successes >= clean_run:
            result.clean = records[-1]["p"] - (clean_run - 1) * stride
            return result
        start = records[-1]["p"] + stride
    return result


def import_points(points, mode, preload, cwd, workers, timeout=300, impl="native"):
    """One fresh process per failure point, ``workers`` at a time."""
    from concurrent.futures import ThreadPoolExecutor

    def one(point):
        code = child_command("child_import_point", point, mode, preload, impl=impl)
        return point, run_child(code, cwd, timeout=timeout, env=SWEEP_ENV)

    result = SweepResult()
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for point, proc in pool.map(one, points):
            records = [r for r in _records(proc.stdout) if "p" in r]
            if proc.returncode != 0 or not records:
                result.points += 1
                result.crashes.append((point, proc.returncode,
                                       fatal_message(proc.stderr, proc.returncode),
                                       proc.stderr[-3000:]))
                continue
            _note_import_record(result, records[0])
    return result
