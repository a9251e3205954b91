"""The calls that the benchmarks measure: one loop per group and variant.

Every group has three variants:

  module  Pre_config_tesra, the native module;
  pure    pure_config, the same functions in plain Python;
  floor   the least work that any implementation has to do: os.path.isdir
          itself, or argparse alone with the same three options.

Some groups have more variants, counted by instructions only.  The failure
group:

  bound       os.path.isdir, then the same NotADirectoryError raised and
              caught right in the loop: the exception's own work above the
              floor, which no implementation of the failure path can avoid;
  c_raise     a C function (isdir_call.cpp) that calls the os.path.isdir
              found at import and raises NotADirectoryError(path): the least
              that any extension function can do on that path;
  c_entry     the same, adding one traceback entry as the module must: the
              difference from c_raise is that entry's own cost.

The output_path group:

  vectorcall  a C function that reads os.path.isdir (from the os module) and
              calls it on the path through vectorcall (isdir_call.cpp): what
              a plain extension function does to answer with os.path.isdir;
  cached      the same C function with os.path.isdir found once at import:
              the least that any extension function can do.

The get_options group:

  bound       a C function (options_call.cpp) making the same calls as
              get_options through vectorcall with keyword names: the least
              that any extension function can do.

The timing workers (timing.py, through pyperf) and the instruction counts
(counting.py, under callgrind) run the very same loops.  Run as a script, this file is the
workload of one instruction count:

    python workloads.py [--type-versions N] GROUP FIRST WARMUP CALLS REPEATS VARIANT...

It warms every variant up with FIRST calls, then, REPEATS times, for each
variant in turn, makes WARMUP calls and CALLS calls, then WARMUP calls and
2 * CALLS calls, each counted run between two calls of os.getppid(), the
markers at which callgrind dumps and resets its counts (counting.py gives it
--dump-before=getppid --zero-before=getppid).  The two counted runs of a
pair differ by exactly the cost of CALLS calls.  The garbage collector is
kept out of the counted runs: it collects before each.

--type-versions N first gives N throwaway classes the next type version
tags, so that every type the workload looks attributes up on gets a tag N
higher.  The interpreter's attribute cache of types is a table indexed by a
type's tag and the attribute's name, and two lookups that fall on one entry
evict each other at every turn: which ones do depends on the tags and on
where the names lie, not on the code measured (two of argparse's own lookups
can meet that way in one variant's process and not in another's).
counting.py counts get_options and output_path(".") at several such
offsets.
"""

import sys


def _take_type_versions(count):
    for i in range(count):
        getattr(type(f"_TypeVersionOffset{i}", (), {}), "taken", None)


# Before any other import: importing argparse already looks attributes up on
# its classes.
if __name__ == "__main__" and sys.argv[1:2] == ["--type-versions"]:
    _take_type_versions(int(sys.argv[2]))
    del sys.argv[1:3]

import argparse  # noqa: E402
import gc  # noqa: E402
import importlib  # noqa: E402
import io  # noqa: E402
import os  # noqa: E402
from itertools import repeat  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

GROUPS = ("output_path", "failure", "get_options")
VARIANTS = ("module", "pure", "floor")
# Variants counted by instructions only.
EXTRA_VARIANTS = {
    "output_path": ("vectorcall", "cached"),
    "failure": ("bound", "c_raise", "c_entry"),
    "get_options": ("bound",),
}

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


def bound_directory():
    """Where the C bounds are built for this interpreter: the folder that
    tests/_builds.py gives the kind "bench", found here without importing it,
    since the counted processes call this."""
    import sysconfig

    abi = sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag
    return os.path.join(os.path.dirname(HERE), "build", "bench", abi)


# The C extensions built for the benchmark alone.
BOUNDS = ("isdir_call", "options_call")


def build_bounds():
    """Builds the C bounds for this interpreter unless they are built already
    and newer than their sources; returns their directory.  A debug
    interpreter gets debug builds (Py_DEBUG), as the module does."""
    import subprocess
    import sysconfig

    directory = bound_directory()
    os.makedirs(directory, exist_ok=True)
    for name in BOUNDS:
        target = os.path.join(directory, name + sysconfig.get_config_var("EXT_SUFFIX"))
        source = os.path.join(HERE, name + ".cpp")
        if os.path.exists(target) and os.path.getmtime(target) >= os.path.getmtime(
            source
        ):
            continue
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


def _tests_module(name):
    """A module of tests/: _builds (the one definition of the project's CMake
    builds and their folders).  Imported when a build is wanted: the counted
    processes import nothing that their workload does not need."""
    tests = os.path.join(os.path.dirname(HERE), "tests")
    if tests not in sys.path:
        sys.path.insert(0, tests)
    return importlib.import_module(name)


def build_plain_calls():
    """The module built with every shortcut of its call paths off (the
    preset plain-calls): the tests' own variant build of it
    (tests/_builds.py), brought up to date.  Returns its shared object."""
    variant = _tests_module("_builds").build_variant(
        "plain-calls", preset="plain-calls"
    )
    return str(variant)


def bound(name):
    directory = bound_directory()
    if directory not in sys.path:
        sys.path.insert(0, directory)
    return importlib.import_module(name)


def _functions(variant):
    """(output_path, get_options) of a variant."""
    if variant == "module":
        import Pre_config_tesra as implementation
    elif variant == "pure":
        import pure_config as implementation
    elif variant == "floor":
        return os.path.isdir, argparse_alone
    elif variant == "bound":
        return os.path.isdir, bound("options_call").get_options
    elif variant == "vectorcall":
        return bound("isdir_call").isdir, None
    elif variant == "cached":
        return bound("isdir_call").isdir_cached, None
    elif variant == "c_raise":
        return bound("isdir_call").fail, None
    elif variant == "c_entry":
        return bound("isdir_call").fail_with_entry, None
    else:
        raise ValueError(f"unknown variant {variant!r}")
    return implementation.output_path, implementation.get_options


class Workload:
    """One group and variant, checked once, then ready to run or time."""

    def __init__(self, group, variant):
        self.group = group
        self.variant = variant
        if variant not in VARIANTS + EXTRA_VARIANTS[group]:
            raise ValueError(f"no {variant} variant in the {group} group")
        output_path, get_options = _functions(variant)
        if group == "output_path":
            self.function, self.argument = output_path, EXISTING
            statement = _CALL
        elif group == "failure":
            if os.path.exists(MISSING):
                raise RuntimeError(f"{MISSING} must not exist")
            self.function, self.argument = output_path, MISSING
            statement = _RAISE_IN_LINE if variant == "bound" else _CATCH
            self.raises = variant not in ("floor", "bound")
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
                if not self.raises or error.args != (self.argument,):
                    raise
                lines = []
                entry = error.__traceback__
                while entry is not None:
                    lines.append(entry.tb_lineno)
                    entry = entry.tb_next
                if self.variant in ("module", "c_entry") and lines[-1] != 9:
                    raise RuntimeError(
                        f"{self.variant}: no traceback entry for line 9"
                    ) from error
            else:
                if self.raises or result is not False:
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
    group = argv[1]
    first, warmup, calls, repeats = (int(value) for value in argv[2:6])
    loads = [Workload(group, variant) for variant in argv[6:]]
    gc.disable()
    marker = os.getppid
    for load in loads:
        load.run(first)
    for _ in range(repeats):
        for load in loads:
            for times in (1, 2):
                # The code that the variants share (argparse's, os.path's)
                # adapts to each one's callees: every counted run follows
                # warm-up calls of its own variant.
                load.run(warmup)
                gc.collect()
                marker()
                load.run(times * calls)
                marker()


if __name__ == "__main__":
    main(sys.argv)
