"""The calls that the benchmarks measure: one loop per group and variant.

Every group has three variants:

  module  Pre_config_tesra, the native module;
  pure    pure_config, the same functions in plain Python;
  floor   the least work that any implementation has to do: os.path.isdir
          itself, or argparse alone with the same three options.

The failure group has a fourth variant, counted by instructions only:

  bound   os.path.isdir, then the same NotADirectoryError raised and caught
          right in the loop: the exception's own work above the floor,
          which no implementation of the failure path can avoid.

and so has the output_path group:

  vectorcall  a C function that reads os.path.isdir (from the os module) and
              calls it on the path through vectorcall (isdir_call.cpp): what
              a plain extension function does to answer with os.path.isdir;
  cached      the same C function with os.path.isdir found once at import:
              the least that any extension function can do.

The timing workers (run.py, through pyperf) and the instruction counts
(callgrind) run the very same loops.  Run as a script, this file is the
workload of one instruction count:

    python workloads.py GROUP VARIANT WARMUP_CALLS CALLS

It makes WARMUP_CALLS calls and then CALLS more; two runs that differ only in
CALLS differ by exactly the cost of those calls.
"""

import argparse
import importlib
import io
import os
import subprocess
import sys
import sysconfig
from itertools import repeat

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

GROUPS = ("output_path", "failure", "get_options")
VARIANTS = ("module", "pure", "floor")

EXISTING = "."
MISSING = os.path.join(HERE, "no-such-directory")
# The command line that get_options parses while it is measured.
OPTIONS_ARGV = ["bench", "--output", EXISTING]
ECHO = "Model : training.model.h5\nSNP : cubicf1_pc95.pkl\nOutput : .\n"

# Calls written out per loop iteration, so that the loop itself costs next to
# nothing.  The failure path keeps one: the traceback entry of the caller's
# frame costs a line-table scan that grows with the size of its code.
INNER_LOOPS = {"output_path": 10, "failure": 1, "get_options": 1}


def argparse_alone(parser):
    """The floor of get_options: argparse itself, with the same three options
    (str as every converter), the parse, and the same three lines."""
    parser.add_argument(
        "--Model", type=str, default="training.model.h5", help="Trained model files"
    )
    parser.add_argument(
        "--SNP", type=str, default="cubicf1_pc95.pkl", help="Gene file to be predicted"
    )
    parser.add_argument("--output", type=str, help="Specify the path of outputs")
    opt = parser.parse_args()
    print("Model : " + opt.Model)
    print("SNP : " + opt.SNP)
    print("Output : " + opt.output)
    return opt


def _make_loop(statement, unroll):
    """loop(n, f, a): runs `statement` (which uses f and a) unroll * n times.
    Every name that the statement uses is local."""
    lines = [
        "def loop(n, f, a, NotADirectoryError=NotADirectoryError):",
        "    for _ in repeat(None, n):",
    ]
    for _ in range(unroll):
        lines += ["        " + line for line in statement]
    namespace = {"repeat": repeat}
    exec("\n".join(lines), namespace)
    return namespace["loop"]


_CALL = ["f(a)"]
_CATCH = ["try:", "    f(a)", "except NotADirectoryError:", "    pass"]
_FRESH_PARSER = ["f(a())"]
_RAISE_IN_LINE = [
    "try:",
    "    f(a)",
    "    raise NotADirectoryError(a)",
    "except NotADirectoryError:",
    "    pass",
]


def isdir_call_directory():
    """Where the vectorcall bound is built for this interpreter."""
    abi = sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag
    return os.path.join(os.path.dirname(HERE), "build", "bench", abi)


def build_isdir_call():
    """Builds isdir_call.cpp for this interpreter unless it is built already
    and newer than its source; returns its directory.  A debug interpreter
    gets a debug build (Py_DEBUG), as the module does."""
    directory = isdir_call_directory()
    target = os.path.join(
        directory, "isdir_call" + sysconfig.get_config_var("EXT_SUFFIX")
    )
    source = os.path.join(HERE, "isdir_call.cpp")
    if os.path.exists(target) and os.path.getmtime(target) >= os.path.getmtime(source):
        return directory
    os.makedirs(directory, exist_ok=True)
    command = [
        os.environ.get("CXX", "c++"),
        "-std=c++17",
        "-O2",
        "-fPIC",
        "-shared",
        "-Wall",
        "-Wextra",
        "-Werror",
        "-fno-exceptions",
        "-fno-rtti",
        "-I" + sysconfig.get_paths()["include"],
        source,
        "-o",
        target + ".new",
    ]
    if hasattr(sys, "gettotalrefcount"):
        command[1:1] = ["-DPy_DEBUG"]
    subprocess.run(command, check=True)
    os.replace(target + ".new", target)
    return directory


def isdir_call():
    directory = isdir_call_directory()
    if directory not in sys.path:
        sys.path.insert(0, directory)
    return importlib.import_module("isdir_call")


def _functions(variant):
    """(output_path, get_options) of a variant."""
    if variant == "module":
        import Pre_config_tesra as implementation
    elif variant == "pure":
        import pure_config as implementation
    elif variant in ("floor", "bound"):
        return os.path.isdir, argparse_alone
    elif variant == "vectorcall":
        return isdir_call().isdir, None
    elif variant == "cached":
        return isdir_call().isdir_cached, None
    else:
        raise ValueError(f"unknown variant {variant!r}")
    return implementation.output_path, implementation.get_options


class Workload:
    """One group and variant, checked once, then ready to run or time."""

    def __init__(self, group, variant):
        self.group = group
        self.variant = variant
        if variant == "bound" and group != "failure":
            raise ValueError("the bound variant belongs to the failure group")
        if variant in ("vectorcall", "cached") and group != "output_path":
            raise ValueError(f"the {variant} variant belongs to the output_path group")
        output_path, get_options = _functions(variant)
        if group == "output_path":
            self.function, self.argument = output_path, EXISTING
            statement = _CALL
        elif group == "failure":
            if os.path.exists(MISSING):
                raise RuntimeError(f"{MISSING} must not exist")
            self.function, self.argument = output_path, MISSING
            statement = _RAISE_IN_LINE if variant == "bound" else _CATCH
        elif group == "get_options":
            self.function, self.argument = get_options, argparse.ArgumentParser
            statement = _FRESH_PARSER
        else:
            raise ValueError(f"unknown group {group!r}")
        self.inner_loops = INNER_LOOPS[group]
        self._loop = _make_loop(statement, self.inner_loops)
        self._null = open(os.devnull, "w")
        self._check()

    def _check(self):
        """Fails unless the measured call does what it should, so that a
        broken path is never timed."""
        if self.group == "output_path":
            result = self.function(self.argument)
            expected = (
                True
                if self.variant in ("floor", "vectorcall", "cached")
                else self.argument
            )
            if result is not expected:
                raise RuntimeError(f"{self.variant}: output_path('.') gave {result!r}")
        elif self.group == "failure":
            try:
                result = self.function(self.argument)
            except NotADirectoryError as error:
                if self.variant in ("floor", "bound") or error.args != (self.argument,):
                    raise
            else:
                if self.variant not in ("floor", "bound") or result is not False:
                    raise RuntimeError(f"{self.variant}: no NotADirectoryError")
        else:
            captured = io.StringIO()
            with _swapped(OPTIONS_ARGV, captured):
                opt = self.function(self.argument())
            if captured.getvalue() != ECHO or opt.output != EXISTING:
                raise RuntimeError(
                    f"{self.variant}: get_options printed {captured.getvalue()!r}"
                )

    def run(self, calls):
        """Makes `calls` calls (a multiple of inner_loops)."""
        loops, rest = divmod(calls, self.inner_loops)
        if rest:
            raise ValueError(f"calls must be a multiple of {self.inner_loops}")
        with _swapped(OPTIONS_ARGV, self._null):
            self._loop(loops, self.function, self.argument)

    def time(self, loops):
        """pyperf's time function: the seconds that `loops` iterations take."""
        from time import perf_counter

        loop, function, argument = self._loop, self.function, self.argument
        with _swapped(OPTIONS_ARGV, self._null):
            start = perf_counter()
            loop(loops, function, argument)
            return perf_counter() - start


class _swapped:
    """Sets sys.argv and sys.stdout for a while."""

    def __init__(self, argv, stdout):
        self.argv, self.stdout = argv, stdout

    def __enter__(self):
        self.saved = sys.argv, sys.stdout
        sys.argv, sys.stdout = list(self.argv), self.stdout

    def __exit__(self, *exc):
        sys.stdout.flush()
        sys.argv, sys.stdout = self.saved


def main(argv):
    group, variant, warmup, calls = argv[1], argv[2], int(argv[3]), int(argv[4])
    workload = Workload(group, variant)
    workload.run(warmup)
    workload.run(calls)


if __name__ == "__main__":
    main(sys.argv)
