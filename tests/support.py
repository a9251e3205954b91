"""Helpers shared by the tests and by the child interpreters they start.

The tests run a fresh interpreter through ``run_child`` (the run_python
fixture runs it in the test's own folder), which gives a ``Result``.  What a
call did is described in one vocabulary (``outcome``, written by ``report``
as a JSON line), which the test process reads back (``outcomes``) and judges
against ``raised``, ``returned`` and ``exited`` (``matches``, ``expect``).

Importable in both: a child script puts this directory first on sys.path
(``CHILD_PATH`` is the line that does it) and imports what it needs from
here; ``PRELUDE`` is the usual head of such a script.  Nothing here touches
process-wide state at import time, and it imports no more than a child
script's usual head does: a case may replace a module in sys.modules, and
what a lazily imported module finds then depends on whether it was loaded
before.  What the helpers need beyond that (argparse, readelf's runner) they
import when they are called.
"""

import io
import json
import os
import sys
import traceback

# This directory and the work tree, as str (pathlib is not loaded here).
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODULE = "Pre_config_tesra"
# The same two functions in plain Python, which the tests and the benchmark
# judge the module by.  Everything that needs it imports it by this name, with
# this directory on sys.path.
PURE_MODULE = "pure_config"
PURE = os.path.join(HERE, f"{PURE_MODULE}.py")

# The file name of the traceback entries the module adds, and their function
# labels.
LABEL = MODULE
OP = f"{MODULE}.output_path"
GO = f"{MODULE}.get_options"
INIT = f"init {MODULE}"

# The first line of a child script that imports from this module.
CHILD_PATH = f"import sys; sys.path.insert(0, {HERE!r})\n"

# The head of a child script, which reports an outcome through ``report`` or
# named values through ``report_values``.
PRELUDE = CHILD_PATH + (
    "import argparse, builtins, io, json, os, sys\n"
    "from support import (ECHO, GO, INIT, LABEL, OP, Namespace, Parser, PathLike,\n"
    "                     module_entries as entries, outcome, parser, report,\n"
    "                     report_values)\n"
)

# What get_options echoes for the default parser given --output ".".
ECHO = "Model : training.model.h5\nSNP : cubicf1_pc95.pkl\nOutput : .\n"


def usable_cores(most=None):
    """The cores this process's checks may keep busy, at most ``most``: the
    share that scripts/test gives each of its parts (PCT_CORES), else the
    cores this process may run on (taskset, cgroups), not the machine's."""
    cores = len(os.sched_getaffinity(0))
    share = os.environ.get("PCT_CORES", "")
    if share.isdigit() and int(share) > 0:
        cores = min(cores, int(share))
    return cores if most is None else max(1, min(most, cores))


def module_entries(exc):
    """[function label, line] of every traceback entry the module added to
    ``exc``, innermost last."""
    return [
        [f.name, f.lineno]
        for f in traceback.extract_tb(exc.__traceback__)
        if f.filename == LABEL
    ]


class PathLike:
    """A path given through os.fspath."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path

    def __repr__(self):
        return f"PathLike({self.path!r})"


# -- outcomes ----------------------------------------------------------------
#
# What a call did, as one dictionary that a child writes as a JSON line and
# the test process compares: "kind" ("return", "raise" or "exit"), then
# "value" for a return (by ``text``, or by ``describe``), "code" for an exit,
# "type" for a raise with its "message" (str) and its "args" (each by repr)
# as the caller asks; the module's traceback "entries" of a raise or an exit
# if asked; "stdout", and "stderr" when the call's stderr was captured too.
# ``raised``, ``returned`` and ``exited`` build the expected ones;
# ``matches`` compares.


def text(value):
    """A returned value as a str: a str as it is, anything else by repr."""
    return value if isinstance(value, str) else repr(value)


def _is_namespace(value):
    # Also the Namespace of an argparse that a case imported anew, or with
    # sys.modules' entry replaced: by its class, not by the loaded module.
    return any(
        kind.__name__ == "Namespace" and kind.__module__ == "argparse"
        for kind in type(value).__mro__
    )


def describe(value):
    """A returned value as a JSON-able, comparable description: a Namespace
    by its sorted items (each value described), None, str, bytes, int, float
    and bool by repr, anything else by its type's name."""
    if _is_namespace(value):
        return ["Namespace", sorted([k, describe(v)] for k, v in vars(value).items())]
    if value is None or type(value) in (str, bytes, int, float, bool):
        return repr(value)
    return type(value).__qualname__


# What the interpreter writes when a callback of its garbage collector
# raises (from 3.15 on one of its own reads os.environ): a collection may run
# at any allocation, so it is no outcome of the call that allocated.
GC_CALLBACK_REPORT = (
    r"Exception ignored on invoking gc callbacks:\n"
    r"Traceback \(most recent call last\):\n"
    r"(?:  .*\n)*\w+(?:: .*)?\n"
)


def without_gc_callback_reports(err):
    """``err`` without the interpreter's reports of failing gc callbacks."""
    import re

    return re.sub(GC_CALLBACK_REPORT, "", err)


class Capture:
    """Sends sys.stdout to a fresh buffer (or to ``stdout``, if given, which
    is then not recorded) and, with ``stderr``, sys.stderr to another; puts
    the originals back.  ``enter`` and ``leave`` do the swaps alone, so that
    a caller can keep them out of a window where nothing may allocate."""

    def __init__(self, stdout=None, stderr=False):
        self.given = stdout is not None
        self.out = stdout if self.given else io.StringIO()
        self.err = io.StringIO() if stderr else None

    def enter(self):
        self.saved = sys.stdout, sys.stderr
        sys.stdout = self.out
        if self.err is not None:
            sys.stderr = self.err

    def leave(self):
        """Puts the streams back: (what went to stdout, to stderr), "" for a
        given stdout and None for a stderr not captured."""
        sys.stdout, sys.stderr = self.saved
        out = "" if self.given else self.out.getvalue()
        return out, None if self.err is None else self.err.getvalue()

    def __enter__(self):
        self.enter()
        return self

    def __exit__(self, *exc_info):
        self.leave()


def outcome_of(
    ok, value, out="", err=None, *, message=True, args=None, entries=True, values=text
):
    """The outcome of a call that returned ``value`` (``ok``) or raised it,
    having written ``out`` to stdout and ``err`` to stderr (None: not
    captured).  Of an exception: its ``message`` (str) if asked; its
    ``args``, each by repr (True), or as the function ``args`` describes the
    exception, if asked; its module traceback ``entries`` (of a SystemExit
    too) if asked.  A returned value is described by ``values`` (``text``,
    ``describe``)."""
    if ok:
        result = {"kind": "return", "value": values(value)}
    elif isinstance(value, SystemExit):
        code = value.code
        if not (code is None or type(code) in (bool, int, float, str)):
            code = repr(code)
        result = {"kind": "exit", "code": code}
        if entries:
            result["entries"] = module_entries(value)
    else:
        result = {"kind": "raise", "type": type(value).__qualname__}
        if message:
            result["message"] = str(value)
        if args is True:
            result["args"] = [repr(arg) for arg in value.args]
        elif args:
            result["args"] = args(value)
        if entries:
            result["entries"] = module_entries(value)
    result["stdout"] = out
    if err is not None:
        result["stderr"] = without_gc_callback_reports(err)
    return result


def outcome(thunk, stdout=None, *, stderr=False, **how):
    """Calls ``thunk`` with its streams captured (``Capture``) and describes
    what happened (``outcome_of``, which takes ``how``): by default what came
    back (by ``text``) or what was raised, with its message and the module's
    own traceback entries, and what the call wrote to stdout."""
    capture = Capture(stdout, stderr)
    capture.enter()
    try:
        value = thunk()
        ok = True
    except BaseException as exc:  # SystemExit included: argparse's errors
        value = exc
        ok = False
    finally:
        out, err = capture.leave()
    return outcome_of(ok, value, out, err, **how)


def report(thunk, stdout=None, **how):
    """Writes ``outcome(thunk, stdout, **how)`` as one JSON line to the
    process's real stdout: not through print or sys.stdout, which a script
    may have replaced."""
    report_values(**outcome(thunk, stdout, **how))


def report_values(**values):
    """Writes ``values`` as one JSON object on a line of the process's real
    stdout (as ``report`` does)."""
    sys.__stdout__.write(json.dumps(values) + "\n")
    sys.__stdout__.flush()


# -- in the child ------------------------------------------------------------


def parser():
    """A fresh argparse parser with a fixed program name."""
    import argparse

    return argparse.ArgumentParser(prog="prog")


class Parser:
    """A parser of its own: add_argument accepts anything, parse_args
    returns what it is given."""

    def __init__(self, result=None):
        self.result = result

    def add_argument(self, *args, **kwargs):
        return None

    def parse_args(self):
        return self.result


class Namespace:
    """A plain object with the given attributes."""

    def __init__(self, **values):
        self.__dict__.update(values)


# -- in the test process -----------------------------------------------------


def _streams(expected, stdout, stderr):
    expected["stdout"] = stdout
    if stderr is not None:
        expected["stderr"] = stderr
    return expected


def raised(
    type_,
    message=None,
    entries=None,
    contains=None,
    stdout="",
    *,
    args=None,
    stderr=None,
):
    """The expected outcome of a call that raised ``type_``: with exactly
    ``message``, or a message containing ``contains``; with ``args`` (each by
    repr) and ``entries`` if given; having written ``stdout`` (and ``stderr``,
    if given)."""
    expected = {"kind": "raise", "type": type_}
    if message is not None:
        expected["message"] = message
    if contains is not None:
        expected["message~"] = contains
    if args is not None:
        expected["args"] = args
    if entries is not None:
        expected["entries"] = entries
    return _streams(expected, stdout, stderr)


def returned(value=None, stdout="", *, stderr=None):
    """The expected outcome of a call that returned (``value``, if given)."""
    expected = {"kind": "return"}
    if value is not None:
        expected["value"] = value
    return _streams(expected, stdout, stderr)


def exited(code, stdout="", *, entries=None, stderr=None):
    """The expected outcome of a call that raised SystemExit(``code``)."""
    expected = {"kind": "exit", "code": code}
    if entries is not None:
        expected["entries"] = entries
    return _streams(expected, stdout, stderr)


def matches(expected, got):
    """Whether outcome ``got`` has every item of ``expected`` (a key ending
    in "~" asks for a part of the value)."""
    for key, value in expected.items():
        if key.endswith("~"):
            if value not in got.get(key[:-1], ""):
                return False
        elif got.get(key) != value:
            return False
    return True


def outcomes(run):
    """The outcomes a child reported, in order; the child must have ended by
    itself, not by a signal or a fatal error."""
    assert run.returncode == 0, (
        f"exit {run.returncode}\n{run.stdout}\n{run.stderr[-3000:]}"
    )
    assert "Fatal Python error" not in run.stderr, run.stderr[-3000:]
    return [
        json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")
    ]


def expect(run, expected):
    """Checks that the child reported exactly the ``expected`` outcomes."""
    got = outcomes(run)
    assert len(got) == len(expected), got
    for want, outcome_ in zip(expected, got):
        assert matches(want, outcome_), f"expected {want}\n     got {outcome_}"
    return got


def plain_message(source, expression):
    """The message of the exception that plain Python code raises in this
    interpreter: ``expression`` evaluated after ``source`` has run.  For
    texts that the interpreter words differently from version to version
    (3.15 names the class in __bool__'s and __format__'s type errors)."""
    import textwrap
    import types

    namespace = {"types": types}
    exec(textwrap.dedent(source), namespace)
    try:
        eval(expression, namespace)
    except Exception as exc:
        return str(exc)
    raise AssertionError(f"{expression} raised nothing")


# -- running a child ---------------------------------------------------------

# What a child's returncode is when it outlived its time limit and the runner
# was asked to keep the hang as a result (``run_child``'s ``hang``).
TIMEOUT = "timeout"


def debug_allocator_name():
    """The debug hooks over whichever allocator the run uses (the sanitizer
    run uses malloc, so that the sanitizer sees every block), as a value of
    PYTHONMALLOC: a use after free then shows instead of passing by luck."""
    return "malloc_debug" if os.environ.get("PYTHONMALLOC") == "malloc" else "debug"


class Result:
    """What one child interpreter did: its ``returncode`` (``TIMEOUT`` for a
    hang kept as a result), ``stdout`` and ``stderr``."""

    def __init__(self, args, returncode, stdout, stderr):
        self.args = args
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"Result(returncode={self.returncode!r})"

    def json(self):
        """The last stdout line, parsed as JSON (the script's report)."""
        lines = self.stdout.strip().splitlines()
        assert lines, f"no output; stderr:\n{self.stderr}"
        return json.loads(lines[-1])

    def check(self):
        """Asserts the child exited with status 0; returns the result."""
        assert self.returncode == 0, (
            f"exit {self.returncode}\n{self.stdout}\n{self.stderr}"
        )
        return self

    def outcomes(self):
        """The outcomes the child reported through ``report`` (``outcomes``)."""
        return outcomes(self)

    def expect(self, expected):
        """Checks the child reported exactly ``expected`` (``expect``)."""
        return expect(self, expected)


def run_child(
    code,
    *argv,
    env=None,
    cwd=None,
    timeout=120,
    python=None,
    debug_allocator=False,
    errors="strict",
    hang=False,
):
    """Runs ``code`` (dedented) as ``-c`` in a fresh interpreter, or the
    program at ``code`` when it is a path (os.PathLike), and returns its
    ``Result``.

    ``argv`` become ``sys.argv[1:]``; ``env`` is laid over this process's
    environment; ``cwd`` is the child's working directory (this process's if
    None); ``python`` the interpreter (this one if None).  With
    ``debug_allocator`` the child runs under the debug hooks of the run's
    allocator (``debug_allocator_name``), whatever ``env`` says.  ``errors``
    decodes its output (a dying child may print freed memory, which the debug
    allocator marks with bytes that are no UTF-8: "backslashreplace" keeps
    them).  A child that outlives ``timeout`` seconds raises
    subprocess.TimeoutExpired, or with ``hang`` gives a result whose
    returncode is ``TIMEOUT``, with what it wrote so far and a last stderr
    line that says so.
    """
    import subprocess
    import textwrap

    full_env = dict(os.environ)
    full_env.update(env or {})
    if debug_allocator:
        full_env["PYTHONMALLOC"] = debug_allocator_name()
    if isinstance(code, os.PathLike):
        program = [os.fspath(code)]
    else:
        program = ["-c", textwrap.dedent(code)]
    args = [python or sys.executable, *program, *argv]
    try:
        proc = subprocess.run(
            args,
            cwd=None if cwd is None else str(cwd),
            env=full_env,
            capture_output=True,
            text=True,
            errors=errors,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired as exc:
        if not hang:
            raise

        def text(data):
            if isinstance(data, bytes):
                return data.decode(errors="replace")
            return data or ""

        return Result(
            args,
            TIMEOUT,
            text(exc.stdout),
            text(exc.stderr) + f"\nFatal: no answer within {timeout} s",
        )
    return Result(args, proc.returncode, proc.stdout, proc.stderr)


def child(code):
    """A child script: PRELUDE, then ``code`` dedented."""
    import textwrap

    return PRELUDE + textwrap.dedent(code)


def load_from_path_code(path):
    """Python source that imports the module from the shared object at ``path``
    under its real name (for variant builds)."""
    import textwrap

    return textwrap.dedent(f"""
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location({MODULE!r}, {str(path)!r})
        module = importlib.util.module_from_spec(spec)
        sys.modules[{MODULE!r}] = module
        spec.loader.exec_module(module)
    """)


# -- the shared object, read with readelf ------------------------------------


class Symbol:
    """One entry of a dynamic symbol table."""

    def __init__(self, kind, binding, visibility, index, name):
        self.kind, self.binding, self.visibility = kind, binding, visibility
        self.index, self.name = index, name

    def __repr__(self):
        return f"Symbol({self.kind} {self.binding} {self.visibility} {self.index} {self.name})"


def readelf_program():
    """The readelf program on PATH, or None."""
    import shutil

    return shutil.which("readelf")


def readelf(path, *options):
    import subprocess

    proc = subprocess.run(
        [readelf_program() or "readelf", "-W", *options, str(path)],
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def dynamic_symbols(path):
    """The dynamic symbol table of the shared object at ``path``, names
    without their version."""
    symbols = []
    for line in readelf(path, "--dyn-syms"):
        # Num: Value Size Type Bind Vis Ndx Name
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        kind, binding, visibility, index, name = fields[3:8]
        symbols.append(Symbol(kind, binding, visibility, index, name.split("@")[0]))
    return symbols


def needed_libraries(path):
    """The NEEDED entries of the shared object at ``path``."""
    return [
        line.split("[", 1)[1].rstrip("]")
        for line in readelf(path, "--dynamic")
        if "(NEEDED)" in line
    ]
