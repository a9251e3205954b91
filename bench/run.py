"""Benchmarks Pre_config_tesra against its pure-Python equivalent
(pure_config.py) and against the floor, the least work that any
implementation has to do.

    python bench/run.py                  timings, shared object, instructions
    python bench/run.py --quick          all of it, briefly (for CI)
    python bench/run.py --timing         timings and shared object only
    python bench/run.py --instructions   instruction counts (callgrind) only

Timings are interleaved: every worker process measures all three variants of
one benchmark, one value of each in turn, so that the ratios are taken between
values measured side by side; the values are kept as pyperf runs.  Medians
and their spread come from all values of all worker processes.

Since os.path.isdir itself costs microseconds, whole-call ratios hide a
module's own work, so each benchmark also reports the time above its floor.

The module measured is a private copy of the shared object that
`import Pre_config_tesra` finds (or --module PATH), taken at the start, so a
rebuild during the run changes nothing.  The tables go to standard output,
pyperf's progress to standard error.
"""

import argparse
import datetime
import hashlib
import importlib.machinery
import importlib.util
import os
import platform
import py_compile
import random
import re
import shutil
import subprocess
import sys
import statistics
import sysconfig
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pyperf

import workloads

HERE = workloads.HERE
# The tests hold the plain Python functions (pure_config) and the project's
# shared definitions (support: the module's name, the work tree, the cores a
# check may use).
TESTS = os.path.join(os.path.dirname(HERE), "tests")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

import support  # noqa: E402

MODULE = support.MODULE
ROOT = support.ROOT

TITLES = {
    "output_path": 'output_path(".")',
    "failure": "output_path(missing), caught",
    "get_options": "get_options(fresh parser), --output .",
    "import": "import statement, in a fresh process",
    "process": "fresh process that imports",
}
FLOORS = {
    "output_path": 'os.path.isdir(".")',
    "failure": "os.path.isdir(missing)",
    "get_options": "argparse alone, same 3 options + 3 prints",
    "import": "import argparse, os; ArgumentParser()",
    "process": "a process running the floor's import",
    "bound": "os.path.isdir(missing), then NotADirectoryError(missing) raised "
    "and caught in the same loop",
    "c_raise": "a C function calling the os.path.isdir found at import, then "
    "raising NotADirectoryError(missing) made by vectorcall (bench/isdir_call.cpp)",
    "c_entry": "the same C function adding one traceback entry",
    "vectorcall": 'a C function reading os.path.isdir and calling it on "." through vectorcall '
    "(bench/isdir_call.cpp)",
    "cached": "the same with os.path.isdir found once at import",
    "options_bound": "a C function making the same calls through vectorcall with "
    "keyword names (bench/options_call.cpp)",
}
# Variants counted by instructions only, beside module, pure and floor.
EXTRA_COUNTED = workloads.EXTRA_VARIANTS
# The module built with every shortcut of its call paths off (the CMake option
# PRE_CONFIG_TESRA_PLAIN_CALLS; src/runtime/runtime.h, "Shortcuts"), counted
# beside the module in every group but the import.
PLAIN_CALLS = "plain-calls"
COUNT_TITLES = dict(TITLES, **{"import": "import statement, counted alone"})
IMPORT_CODE = {
    "module": f"import {MODULE}",
    "pure": "import pure_config",
    "floor": "import argparse, os; argparse.ArgumentParser()",
}
# The import statement counted alone: between two calls of os.getppid(), the
# markers at which callgrind dumps and resets its counts, with the garbage
# collector run before and kept out.  The markers' own small cost is the same
# for every variant.
COUNTED_IMPORT = (
    "import gc, os; gc.collect(); gc.disable(); os.getppid(); {}; os.getppid()"
)
MARKER = "getppid"
TIMED_GROUPS = workloads.GROUPS + ("import", "process")
COUNTED_GROUPS = workloads.GROUPS + ("import",)
# Instructions of "import" are those of the import statement alone.
# The import statement is timed inside the fresh process, which takes the
# interpreter's startup and the process's creation out of it.
TIMED_IMPORT = "from time import perf_counter as t; s = t(); {}; print(t() - s)"
VARIANTS = workloads.VARIANTS

# Instruction counts: calls made before any counting, calls made again before
# each counted run, calls counted (the difference between a run with CALLS and
# one with 2 * CALLS), and how many such pairs are counted, of which the
# median is reported.  Python code gets its global-lookup caches after 1024
# calls, and from 3.11 on code is specialised after a few runs, hence the
# first warm-up.  The code that get_options runs (argparse's) keeps
# respecialising itself on a schedule of its own, so one pair of its runs
# differs from the next by up to about 2% of a call; every variant runs alone
# in its own process, where the n-th pair of every variant falls at the same
# point of that schedule, and the median of five pairs is reported.
COUNTED = {
    "output_path": (1100, 100, 500, 1),
    "failure": (1100, 100, 500, 1),
    "get_options": (10, 3, 4, 5),
}
# Counts are reported per this many calls.
PER = {"output_path": 1000, "failure": 1000, "get_options": 1}
# get_options and output_path("."), the two paths whose overhead is a small
# difference of large figures, are counted in one process per offset of the
# type version tags (workloads.py --type-versions), and the process whose
# figure is the median is reported: the attribute cache of types makes some
# lookups evict each other at some offsets and not at others, whatever the
# code measured (on 3.13 one variant's get_options figure moved by 8,000
# instructions over these five).  Where the interpreter's objects lie counts
# too, and that moves with the size of the environment: on 3.14, process by
# process, output_path's pure equivalent came out at +365 to +445
# instructions per call above the floor over the offsets and environment
# sizes tried, the module at +298 to +373, and the median process of the
# five offsets put the module at 0.83 to 0.88 of pure with each environment.
# The failure path's figures move by about 1% over offsets and environments,
# within what its comparisons resolve, and are counted at one offset.
TYPE_VERSION_OFFSETS = {
    "output_path": (0, 1, 2, 3, 5),
    "failure": (0,),
    "get_options": (0, 1, 2, 3, 5),
}


# ---------------------------------------------------------------------------
# Command line


def build_parser():
    parser = argparse.ArgumentParser(
        description="Benchmarks Pre_config_tesra against pure Python and the floor."
    )
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument(
        "--timing", action="store_true", help="timings and the shared object only"
    )
    mode.add_argument(
        "--instructions",
        action="store_true",
        help="instruction counts (callgrind) and the shared object only",
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="run everything briefly: one worker process and one "
        "short value per variant (no timing is meaningful)",
    )
    parser.add_argument(
        "-p",
        "--processes",
        type=int,
        default=20,
        help="worker processes per benchmark (default 20)",
    )
    parser.add_argument(
        "-n",
        "--values",
        type=int,
        default=10,
        help="values per variant and process (default 10)",
    )
    parser.add_argument(
        "-w",
        "--warmups",
        type=int,
        default=1,
        help="values dropped first in every process (default 1)",
    )
    parser.add_argument(
        "--min-time",
        type=float,
        default=0.02,
        help="least duration of one value, in seconds (default 0.02)",
    )
    parser.add_argument(
        "--loops",
        type=int,
        default=0,
        help="loop iterations per value (default 0: calibrated)",
    )
    parser.add_argument(
        "--affinity",
        metavar="CPUS",
        help="pin the worker processes to these CPUs (as 2 or 0-3,6)",
    )
    parser.add_argument(
        "--module",
        metavar="PATH",
        help=f"the {MODULE} shared object to measure "
        "(default: the one that import finds)",
    )
    parser.add_argument(
        "--plain-calls",
        metavar="PATH",
        help="the plain-calls build to count beside the module (default: built "
        "with CMake from the source tree into build/bench/)",
    )
    parser.add_argument(
        "--json", metavar="FILE", help="also write all values as a pyperf suite to FILE"
    )
    # Worker processes only.
    parser.add_argument("--worker", choices=TIMED_GROUPS, help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    parser.add_argument("--shift", type=int, default=0, help=argparse.SUPPRESS)
    return parser


# ---------------------------------------------------------------------------
# The machine, the interpreter and the module


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def is_virtual_machine():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return any(
                line.startswith("flags") and " hypervisor" in line for line in cpuinfo
            )
    except OSError:
        return False


def interpreter_text():
    build, built_on = platform.python_build()
    kind = "debug build" if hasattr(sys, "gettotalrefcount") else "release build"
    config = sysconfig.get_config_var("CONFIG_ARGS") or ""
    features = [kind]
    features.append(
        "shared libpython"
        if sysconfig.get_config_var("Py_ENABLE_SHARED")
        else "static libpython"
    )
    features.append("PGO" if "--enable-optimizations" in config else "no PGO")
    features.append("LTO" if "--with-lto" in config else "no LTO")
    opt = sysconfig.get_config_var("OPT") or ""
    level = re.findall(r"-O\w*", opt)
    if level:
        features.append(level[-1])
    return (
        f"{platform.python_implementation()} {platform.python_version()} "
        f"({build}, {built_on}) [{platform.python_compiler()}], "
        f"{', '.join(features)}"
    )


def machine_text():
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    cores = f"{os.cpu_count()} cores"
    if usable is not None and usable != os.cpu_count():
        cores += f" ({usable} usable)"
    uname = platform.uname()
    text = f"{cpu_model()}, {cores}, {uname.system} {uname.release} {uname.machine}"
    if is_virtual_machine():
        text += ", virtual machine"
    return text


def load_text():
    try:
        return "load average %.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "load average unknown"


def git_text(tree, *args):
    """What `git ARGS` prints in `tree`, stripped."""
    return subprocess.run(
        ["git", *args], cwd=tree, capture_output=True, text=True, check=True
    ).stdout.strip()


def commit_text(tree, *paths):
    """The last commit that changed `paths` in `tree` (the whole tree without
    any), with "+changes" where they differ from it; "unknown" outside git."""
    limit = ("--", *paths) if paths else ()
    try:
        if paths:
            commit = git_text(tree, "log", "-1", "--format=%h", *limit)
        else:
            commit = git_text(tree, "rev-parse", "--short", "HEAD")
        dirty = git_text(tree, "status", "--porcelain", "--untracked-files=no", *limit)
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return (commit or "unknown") + ("+changes" if dirty else "")


def git_head():
    return commit_text(ROOT)


# What the module is built from.
MODULE_SOURCE = ("src", "cmake", "CMakeLists.txt")


def source_commit(tree):
    """The last commit that changed the module's source in `tree`."""
    return commit_text(tree, *MODULE_SOURCE)


def plain_source_text():
    tree = os.path.abspath(workloads.source_tree())
    name = "of the work tree" if tree == ROOT else os.path.basename(tree)
    return f"{name} (module source of commit {source_commit(tree)})"


def find_module(path):
    if path:
        return os.path.abspath(path)
    spec = importlib.util.find_spec(MODULE)
    if spec is None or not spec.origin:
        sys.exit(
            f"{MODULE} is not importable: install it (scripts/bench does) "
            "or pass --module PATH"
        )
    return spec.origin


def take_snapshot(origin, directory):
    """Copies the shared object under its own name into `directory`."""
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    name = os.path.basename(origin)
    if not any(name == MODULE + suffix for suffix in suffixes):
        name = MODULE + suffixes[0]
    copy = os.path.join(directory, name)
    shutil.copyfile(origin, copy)
    return copy


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def shared_object_facts(path, scratch):
    """(size, stripped size or None, NEEDED entries or None, note)."""
    size = os.path.getsize(path)
    stripped = needed = None
    notes = []
    if shutil.which("strip"):
        copy = os.path.join(scratch, "stripped.so")
        subprocess.run(["strip", "-o", copy, path], check=True)
        stripped = os.path.getsize(copy)
    else:
        notes.append("strip not found")
    if shutil.which("readelf"):
        dynamic = subprocess.run(
            ["readelf", "-d", path], capture_output=True, text=True, check=True
        ).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    else:
        notes.append("readelf not found")
    return size, stripped, needed, "; ".join(notes)


# ---------------------------------------------------------------------------
# Timings
#
# pyperf's Runner gives every benchmark worker processes of its own.  On a
# shared or virtual machine a process's speed depends on where and when it
# runs (here whole processes come out 1.5 to 2 times slower than others), so
# the variants of one benchmark are measured side by side instead: every
# worker process runs all three, one value of each in turn (in a rotating
# order), and the ratios are taken within each process.  The values are kept
# as pyperf runs, one per variant and process, with pyperf's metadata, so
# `python -m pyperf stats|hist|compare_to` read the --json file.


class CommandWorkload:
    """Fresh processes of the interpreter that run one import: the time of the
    whole process ("process"), or of the import statement in it ("import")."""

    inner_loops = 1

    def __init__(self, group, variant):
        self.group = group
        code = IMPORT_CODE[variant]
        if group == "import":
            code = TIMED_IMPORT.format(code)
        self.command = [sys.executable, "-c", code]
        self.time(1)  # fails unless the import works

    def time(self, loops):
        from time import perf_counter

        total = 0.0
        for _ in range(loops):
            start = perf_counter()
            done = subprocess.run(
                self.command,
                check=True,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                text=True,
            )
            elapsed = perf_counter() - start
            total += float(done.stdout) if self.group == "import" else elapsed
        return total


def worker(args):
    """One worker process: every variant of one group, interleaved; writes a
    pyperf suite (one run per variant) to args.result."""
    import time

    group = args.worker
    if args.affinity:
        os.sched_setaffinity(0, parse_cpus(args.affinity))
    if group in ("import", "process"):
        loads = {v: CommandWorkload(group, v) for v in VARIANTS}
    else:
        loads = {v: workloads.Workload(group, v) for v in VARIANTS}
    loops = args.loops
    if not loops:
        loops = 1
        while min(load.time(loops) for load in loads.values()) < args.min_time:
            loops *= 2
    started = time.monotonic()
    raw = {v: [] for v in VARIANTS}
    for index in range(args.warmups + args.values):
        shift = (args.shift + index) % len(VARIANTS)
        for variant in VARIANTS[shift:] + VARIANTS[:shift]:
            raw[variant].append(loads[variant].time(loops))
    metadata = None
    benchmarks = []
    for variant in VARIANTS:
        per_call = [
            value / (loops * loads[variant].inner_loops) for value in raw[variant]
        ]
        extra = {
            "name": f"{group}/{variant}",
            "loops": loops,
            "inner_loops": loads[variant].inner_loops,
            "unit": "second",
            "duration": time.monotonic() - started,
        }
        if metadata is None:
            run = pyperf.Run(
                per_call[args.warmups :],
                warmups=[(loops, v) for v in per_call[: args.warmups]],
                metadata=extra,
            )
            metadata = run.get_metadata()
        else:
            run = pyperf.Run(
                per_call[args.warmups :],
                warmups=[(loops, v) for v in per_call[: args.warmups]],
                metadata=dict(metadata, **extra),
                collect_metadata=False,
            )
        benchmarks.append(pyperf.Benchmark([run]))
    pyperf.BenchmarkSuite(benchmarks).dump(args.result, replace=True)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def run_timings(args, scratch):
    """Runs the worker processes one after another, every group in turn, and
    returns {group: [pyperf suite of each process]}."""
    results = {group: [] for group in TIMED_GROUPS}
    loops = {}
    result = os.path.join(scratch, "worker.json")
    for process in range(args.processes):
        for group in TIMED_GROUPS:
            command = [
                sys.executable,
                os.path.abspath(__file__),
                "--worker",
                group,
                "--result",
                result,
                "--loops",
                str(loops.get(group, 0)),
                "--values",
                str(args.values),
                "--warmups",
                str(args.warmups),
                "--min-time",
                str(args.min_time),
                "--shift",
                str(process),
            ]
            if args.affinity:
                command += ["--affinity", args.affinity]
            subprocess.run(command, check=True)
            suite = pyperf.BenchmarkSuite.load(result)
            loops.setdefault(group, suite.get_benchmarks()[0].get_loops())
            results[group].append(suite)
            print(
                f"process {process + 1}/{args.processes} {group}: "
                + ", ".join(
                    f"{variant} {duration(suite.get_benchmark(f'{group}/{variant}').median())}"
                    for variant in VARIANTS
                ),
                file=sys.stderr,
            )
    return results


def quartiles(values):
    """(median, first quartile, third quartile) of a list."""
    ordered = sorted(values)
    if len(ordered) < 4:
        return statistics.median(ordered), ordered[0], ordered[-1]
    q1, q2, q3 = statistics.quantiles(ordered, n=4)
    return q2, q1, q3


# The figures that targets are set on get a confidence interval.
TARGETED = ("module/floor", "module/pure", "over ratio")


class Figure:
    """A figure, with the quartiles of the values it summarises and, for
    some, a 95% confidence interval."""

    def __init__(self, value, values, interval=None):
        self.value = value
        self.interval = interval
        finite = [v for v in values if v is not None]
        if finite:
            _, self.low, self.high = quartiles(finite)
        else:
            self.low = self.high = None


class Timing:
    """All values of one variant, merged over the worker processes."""

    def __init__(self, suites, name):
        runs = [run for suite in suites for run in suite.get_benchmark(name).get_runs()]
        self.bench = pyperf.Benchmark(runs)
        self.median = self.bench.median()
        self.mad = self.bench.median_abs_dev() if self.bench.get_nvalue() > 1 else 0.0
        # The values of each process, in the order in which they were taken.
        self.by_process = [suite.get_benchmark(name).get_values() for suite in suites]


def ratio(a, b):
    return a / b if b > 0 else None


def median_of(values):
    finite = [v for v in values if v is not None]
    return statistics.median(finite) if finite else None


def bootstrap(groups, statistic, resamples=1000):
    """95% confidence interval of statistic(pooled triples), resampling whole
    worker processes (their values are not independent of one another)."""
    if len(groups) < 2:
        return None
    rng = random.Random(20240601)
    estimates = []
    for _ in range(resamples):
        pooled = [t for _ in groups for t in groups[rng.randrange(len(groups))]]
        estimate = statistic(pooled)
        if estimate is not None:
            estimates.append(estimate)
    if len(estimates) < resamples // 2:
        return None
    estimates.sort()
    return estimates[int(0.025 * len(estimates))], estimates[
        int(0.975 * len(estimates)) - 1
    ]


def compare(timings, group):
    """Ratios and overheads of one group, from the triples of values that one
    process measured one right after the other: the median of the triples'
    ratios, and the ratio of the median overheads."""
    module, pure, floor = (timings[(group, v)] for v in VARIANTS)
    groups = [
        list(zip(*values))
        for values in zip(module.by_process, pure.by_process, floor.by_process)
    ]
    triples = [triple for triples in groups for triple in triples]
    statistics_of = {
        "module/floor": lambda ts: median_of([ratio(m, f) for m, p, f in ts]),
        "module/pure": lambda ts: median_of([ratio(m, p) for m, p, f in ts]),
        "pure/floor": lambda ts: median_of([ratio(p, f) for m, p, f in ts]),
        "module over": lambda ts: median_of([m - f for m, p, f in ts]),
        "pure over": lambda ts: median_of([p - f for m, p, f in ts]),
        "over ratio": lambda ts: ratio(
            median_of([m - f for m, p, f in ts]), median_of([p - f for m, p, f in ts])
        ),
    }
    per_triple = {
        "module/floor": [ratio(m, f) for m, p, f in triples],
        "module/pure": [ratio(m, p) for m, p, f in triples],
        "pure/floor": [ratio(p, f) for m, p, f in triples],
        "module over": [m - f for m, p, f in triples],
        "pure over": [p - f for m, p, f in triples],
        "over ratio": [ratio(m - f, p - f) for m, p, f in triples],
    }
    return {
        key: Figure(
            statistic(triples),
            per_triple[key],
            bootstrap(groups, statistic) if key in TARGETED else None,
        )
        for key, statistic in statistics_of.items()
    }


# ---------------------------------------------------------------------------
# Instruction counts


# Every Python frame is evaluated inside a call of this interpreter function,
# on 3.9 to 3.15.
EVALUATOR = "_PyEval_EvalFrameDefault"
# Callgrind keeps the calls of the evaluator apart by their last callers, up
# to this many (--separate-callersN=EVALUATOR).  An evaluation that C code
# starts lies at most six calls below it (the interpreter's call machinery,
# through a bound method's call in the plain-calls build, on 3.12 and later
# with a trampoline between); the outermost one, which runs the workload's
# loop from 3.11 on, lies 14 (3.9, 3.12) to 15 (3.15) calls above the
# process's entry point.  So every chain of callers ends at an evaluator, at
# the C code, or at the bottom of the stack, and own_sites can tell which.
CALLERS = 20


def base_name(name):
    """A function's name without callgrind's context: the callers after its
    name (fn'caller'caller...) and its recursion depth (fn'2)."""
    return name.split("'", 1)[0]


class Profile:
    """Self instructions per (object, function) of one callgrind output; with
    `own_code` (the file name prefixes of C extensions' shared objects), also
    that code's own cost per call site (own_sites)."""

    def __init__(self, path, own_code=None):
        self.costs = {}
        self.total = 0
        self.own = None
        # (caller, callee) -> instructions of those calls, callee included;
        # both as (object, function with its context).
        calls = {}
        names = {"ob": {}, "fn": {}}
        kinds = {"ob": "ob", "cob": "ob", "fn": "fn", "cfn": "fn"}
        current = {"ob": "?", "fn": "?"}
        callee = {}
        positions = 1
        call = None
        with open(path, errors="replace") as data:
            for line in data:
                if not line or line == "\n":
                    continue
                head = line[0]
                if head.isdigit() or head in "+-*":
                    fields = line.split()
                    cost = int(fields[positions]) if len(fields) > positions else 0
                    if call is not None:  # the inclusive cost of a call
                        calls[call] = calls.get(call, 0) + cost
                        call = None
                        continue
                    key = (current["ob"], base_name(current["fn"]))
                    self.costs[key] = self.costs.get(key, 0) + cost
                    self.total += cost
                    continue
                key, sep, value = line.rstrip("\n").partition("=")
                if not sep:
                    if line.startswith("positions:"):
                        positions = len(line.split()) - 1
                    continue
                if key == "calls":
                    # A callee without cob= lies in the caller's object.
                    call = (
                        (current["ob"], current["fn"]),
                        (callee.get("ob", current["ob"]), callee.get("fn", "?")),
                    )
                    callee = {}
                elif key in kinds:
                    table = names[kinds[key]]
                    match = re.match(r"\((\d+)\)\s*(.*)", value)
                    if match:
                        if match.group(2):
                            table[match.group(1)] = match.group(2)
                        value = table.get(match.group(1), value)
                    if key in current:
                        current[key] = value
                    else:
                        callee[kinds[key]] = value
        if own_code is not None:
            self.own = own_sites(self.costs, calls, own_code, path)


def own_sites(costs, calls, own_code, path):
    """The own cost of the C code in the shared objects whose file names start
    with one of own_code (a tuple), per call site: (object, function, None)
    for its functions' own instructions, and (object, function, callee) for
    each call out of that code, the call's cost less that of the Python code
    it evaluated.  What is left is what the
    code and the interpreter functions it calls spend on its behalf
    (arguments, frames, dictionaries, lookups, print), without the Python code
    it calls (argparse's, os.path.isdir's), whose cost moves with where the
    interpreter's objects lie.  A call back into the code from that Python
    code (argparse calling output_path) is the code's own again: its cost is
    inside the evaluation taken off, and its own sites add it back."""

    def own(obj):
        return os.path.basename(obj).startswith(own_code)

    functions = {}
    for obj, function in list(costs) + [end for pair in calls for end in pair]:
        if own(obj):
            functions[base_name(function)] = obj
    sites = {}

    def add(key, cost):
        sites[key] = sites.get(key, 0) + cost

    for (obj, function), cost in costs.items():
        if own(obj):
            add((obj, function, None), cost)
    for (caller, callee), cost in calls.items():
        if own(caller[0]) and not own(callee[0]):
            add((caller[0], base_name(caller[1]), base_name(callee[1])), cost)
    for (_, callee), cost in calls.items():
        # An evaluation's context: the evaluator, then its callers, nearest
        # first, with recursion depths (digits) between them.
        chain = [name for name in callee[1].split("'") if not name.isdigit()]
        if chain[0] != EVALUATOR:
            continue
        for depth, name in enumerate(chain[1:], 1):
            if name == EVALUATOR:
                break  # started by Python code
            if name in functions:
                # Started by the code itself, through the call to chain[depth - 1].
                add((functions[name], name, chain[depth - 1]), -cost)
                break
        else:
            if len(chain) > CALLERS:
                raise RuntimeError(
                    f"{path}: an evaluation more than {CALLERS} calls below any "
                    f"C code that could have started it: {callee[1]}"
                )
    return sites


def callgrind(command, out_file, env, own_code=None):
    """The profiles of the parts of one run that lie between the markers, in
    their order (callgrind writes part n to out_file.n, removed once read).
    With own_code, the evaluator's calls are kept apart by their callers, so
    that the profiles of the counted runs give that code's own cost."""
    options = [f"--separate-callers{CALLERS}={EVALUATOR}"] if own_code else []
    subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={out_file}",
            "--dump-line=no",
            f"--dump-before={MARKER}",
            f"--zero-before={MARKER}",
            *options,
        ]
        + command,
        env=env,
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    parts = []
    while os.path.exists(f"{out_file}.{len(parts) + 1}"):
        part = f"{out_file}.{len(parts) + 1}"
        # Every second part is a counted run: the first lies before the first
        # marker, the third between two counted runs, and so on.
        counted = len(parts) % 2 == 1
        parts.append(Profile(part, own_code if counted else None))
        os.remove(part)
    return parts


class Counts:
    """Instructions of one group and variant, per reported unit."""

    def __init__(self, functions, unit, own=None):
        self.functions = {key: cost / unit for key, cost in functions.items()}
        self.total = sum(self.functions.values())
        # The own cost of the variant's C code per call site (own_sites), or
        # None for a variant without any.
        self.own = None if own is None else {k: c / unit for k, c in own.items()}
        self.own_total = None if own is None else sum(self.own.values())
        # The totals of every process counted, lowest first, and by type
        # version offset (total, own total) of each process's median pair.
        self.spread = [self.total]
        self.by_offset = {}
        self.objects = {}
        for (obj, _), cost in self.functions.items():
            self.objects[obj] = self.objects.get(obj, 0) + cost

    def in_object(self, predicate):
        return sum(
            cost
            for obj, cost in self.objects.items()
            if predicate(os.path.basename(obj))
        )


def build_id(path):
    if not shutil.which("readelf"):
        return None
    notes = subprocess.run(
        ["readelf", "-n", path], capture_output=True, text=True
    ).stdout
    match = re.search(r"Build ID: ([0-9a-f]+)", notes)
    return match.group(1) if match else None


def has_symbol_table(path):
    sections = subprocess.run(
        ["readelf", "-S", path], capture_output=True, text=True
    ).stdout
    return ".symtab" in sections


def symbol_table(snapshot, origin):
    """For a stripped shared object, the function symbols of an unstripped
    copy of the same build (same build ID: the build tree keeps one), as a
    sorted list of (address, name); None when there is none."""
    if (
        not shutil.which("readelf")
        or not shutil.which("nm")
        or has_symbol_table(snapshot)
    ):
        return None
    wanted = build_id(snapshot)
    if wanted is None:
        return None
    candidates = [
        os.path.join(os.path.dirname(origin), name)
        for name in os.listdir(os.path.dirname(origin))
        if name.startswith(MODULE)
    ]
    build = os.path.join(ROOT, "build")
    for directory, _, names in os.walk(build):
        candidates += [
            os.path.join(directory, name)
            for name in names
            if name.startswith(MODULE) and name.endswith(".so")
        ]
    for candidate in candidates:
        if build_id(candidate) == wanted and has_symbol_table(candidate):
            listing = subprocess.run(
                ["nm", "-C", "--defined-only", candidate],
                capture_output=True,
                text=True,
            ).stdout
            symbols = []
            for line in listing.splitlines():
                address, _, rest = line.partition(" ")
                kind, _, name = rest.partition(" ")
                if kind in ("t", "T"):
                    symbols.append((int(address, 16), name))
            return sorted(symbols)
    return None


def symbolize(costs, symbols):
    """Names the module's functions that callgrind knows only by address."""
    named = {}
    for (obj, function), cost in costs.items():
        key = (obj, symbol_of(obj, function, symbols))
        named[key] = named.get(key, 0) + cost
    return named


def symbol_of(obj, function, symbols):
    import bisect

    if os.path.basename(obj).startswith(MODULE) and re.fullmatch(
        r"0x[0-9a-f]+", function
    ):
        index = bisect.bisect_right(symbols, (int(function, 16), "\uffff")) - 1
        if index >= 0:
            return symbols[index][1]
    return function


def symbolize_sites(sites, symbols):
    """symbolize for own_sites' call sites."""
    named = {}
    for (obj, function, callee), cost in sites.items():
        key = (obj, symbol_of(obj, function, symbols), callee)
        named[key] = named.get(key, 0) + cost
    return named


def counted_variants(group):
    """The variants of a group counted by instructions, in the report's
    order."""
    return ("module", PLAIN_CALLS) + VARIANTS[1:] + EXTRA_COUNTED.get(group, ())


def reported_variants(group):
    return counted_variants(group) if group in workloads.GROUPS else VARIANTS


def own_code(group, variant):
    """The file name prefixes of the shared objects whose own cost a
    variant's counts give, or None (Python code only)."""
    if variant in ("module", PLAIN_CALLS):
        return (MODULE,)
    if group == "get_options" and variant == "bound":
        # With its converter for --output, isdir_call.fail, as the module's
        # own code takes in its output_path.
        return ("options_call", "isdir_call")
    if variant in ("cached", "c_entry"):
        return ("isdir_call",)
    return None


def count_instructions(envs, scratch, symbols):
    """One process per variant of every group and type version offset, and
    one per variant of the import statement.  `envs` gives the environment of
    the usual build's processes and of the plain-calls build's: the two differ
    in the folder first on PYTHONPATH alone, whose name has the same length,
    and the plain-calls build runs the very same command as the module's, so
    that the two lie alike in their processes."""
    jobs = {}
    for group in workloads.GROUPS:
        settings = [str(value) for value in COUNTED[group]]
        for variant in counted_variants(group):
            for offset in TYPE_VERSION_OFFSETS[group]:
                jobs[(group, variant, offset)] = (
                    [
                        sys.executable,
                        os.path.join(HERE, "workloads.py"),
                        "--type-versions",
                        str(offset),
                        group,
                        *settings,
                        "module" if variant == PLAIN_CALLS else variant,
                    ],
                    envs[variant == PLAIN_CALLS],
                    # The own cost moves by under 1% from one offset to
                    # another: it is taken at the first alone, which spares
                    # the others the cost of keeping contexts apart.
                    own_code(group, variant)
                    if offset == TYPE_VERSION_OFFSETS[group][0]
                    else None,
                )
    for variant in VARIANTS:
        jobs[("import", variant, 0)] = (
            [sys.executable, "-c", COUNTED_IMPORT.format(IMPORT_CODE[variant])],
            envs[False],
            None,
        )
    # The cores this process may use, not the machine's, and within
    # scripts/test no more than its part's share.
    workers = max(1, min(len(jobs), support.usable_cores() - 1, 8))
    with ThreadPoolExecutor(workers) as pool:
        futures = {
            key: pool.submit(
                callgrind,
                command,
                os.path.join(scratch, "callgrind.%s.%s.%d" % key),
                env,
                code,
            )
            for key, (command, env, code) in jobs.items()
        }
        parts = {key: future.result() for key, future in futures.items()}
    if symbols:
        for profiles in parts.values():
            for profile in profiles:
                profile.costs = symbolize(profile.costs, symbols)
                if profile.own is not None:
                    profile.own = symbolize_sites(profile.own, symbols)

    def difference(once, twice):
        return {
            key: twice.get(key, 0) - once.get(key, 0) for key in set(once) | set(twice)
        }

    counts = {}
    for group in workloads.GROUPS:
        *_, calls, repeats = COUNTED[group]
        unit = calls / PER[group]
        for variant in counted_variants(group):
            medians = []
            for offset in TYPE_VERSION_OFFSETS[group]:
                # Parts: before the first run, the run of CALLS calls, between
                # the runs, the run of 2 * CALLS calls, repeated.
                profiles = parts[(group, variant, offset)]
                pairs = []
                for repeat in range(repeats):
                    once, twice = profiles[4 * repeat + 1], profiles[4 * repeat + 3]
                    pairs.append(
                        (
                            difference(once.costs, twice.costs),
                            None
                            if once.own is None
                            else difference(once.own, twice.own),
                        )
                    )
                pairs.sort(key=lambda pair: sum(pair[0].values()))
                medians.append((offset, *pairs[len(pairs) // 2]))
            # The own cost from the first offset's process (the only one that
            # has it), the rest from the median process.
            own = medians[0][2]
            medians.sort(key=lambda median: sum(median[1].values()))
            count = Counts(medians[len(medians) // 2][1], unit, own)
            # One figure per process: each one's median pair.
            count.spread = [sum(pair.values()) / unit for _, pair, _ in medians]
            count.by_offset = {
                offset: (
                    sum(pair.values()) / unit,
                    None if own_pair is None else sum(own_pair.values()) / unit,
                )
                for offset, pair, own_pair in medians
            }
            counts[(group, variant)] = count
    for variant in VARIANTS:
        # Parts: the start-up, the import statement.
        counts[("import", variant)] = Counts(parts[("import", variant, 0)][1].costs, 1)
    return counts


# ---------------------------------------------------------------------------
# Report


def duration(seconds):
    if seconds is None:
        return "n/a"
    # The unit follows the value as printed: 999.7 µs shows as 1 ms, not 1e+03 µs.
    rounded = float(f"{seconds:.3g}")
    magnitude = abs(rounded)
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if magnitude >= scale or unit == "ns":
            return f"{rounded / scale:.3g} {unit}"


def timing_cell(timing):
    return f"{duration(timing.median)} ± {duration(timing.mad)}"


def ratio_cell(figure, digits=3):
    if figure.value is None:
        return "n/a"
    text = f"{figure.value:.{digits}f}"
    if figure.low is not None and figure.high is not None and figure.high > figure.low:
        text += f" ({figure.low:.{digits}f}–{figure.high:.{digits}f})"
    return text


def duration_cell(figure):
    text = duration(figure.value)
    if figure.low is not None and figure.high is not None and figure.high > figure.low:
        text += f" ({duration(figure.low)} to {duration(figure.high)})"
    return text


def table(header, rows):
    lines = [
        "| " + " | ".join(header) + " |",
        "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|",
    ]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def verdict(value, limit, interval=None):
    if value is None:
        return "n/a"
    text = "met" if value <= limit else "missed"
    if interval is not None and interval[0] <= limit < interval[1]:
        text += " (not resolved: the 95% interval spans the limit)"
    return text


def target_cell(figure):
    if figure is None or figure.value is None:
        return "n/a"
    text = f"{figure.value:.4f}"
    if figure.interval is not None:
        text += f" (95%: {figure.interval[0]:.4f}–{figure.interval[1]:.4f})"
    return text


def targets(figures, counts):
    """Rows of (target, timing figure, limit, instruction figure or None)."""
    rows = []

    def by_count(group, a, b, over=False):
        if counts is None:
            return None
        if over:
            floor = counts[(group, "floor")].total
            return ratio(
                counts[(group, a)].total - floor, counts[(group, b)].total - floor
            )
        return ratio(counts[(group, a)].total, counts[(group, b)].total)

    def add(text, group, key, limit, instructions):
        figure = figures.get(group, {}).get(key) if figures else None
        rows.append((text, figure, limit, instructions))

    add(
        "output_path success ≤ 1.02 × floor",
        "output_path",
        "module/floor",
        1.02,
        by_count("output_path", "module", "floor"),
    )
    add(
        "output_path overhead above floor ≤ 0.25 × pure's",
        "output_path",
        "over ratio",
        0.25,
        by_count("output_path", "module", "pure", over=True),
    )
    add(
        "failure path overhead above floor ≤ 0.60 × pure's",
        "failure",
        "over ratio",
        0.60,
        by_count("failure", "module", "pure", over=True),
    )
    add(
        "get_options ≤ 1.00 × pure",
        "get_options",
        "module/pure",
        1.00,
        by_count("get_options", "module", "pure"),
    )
    add(
        "get_options ≤ 1.03 × floor",
        "get_options",
        "module/floor",
        1.03,
        by_count("get_options", "module", "floor"),
    )
    add(
        "import no slower than pure's (≤ 1.00 × pure)",
        "import",
        "module/pure",
        1.00,
        by_count("import", "module", "pure"),
    )
    return rows


def bound_ratio(counts):
    floor = counts[("failure", "floor")].total
    return ratio(
        counts[("failure", "bound")].total - floor,
        counts[("failure", "pure")].total - floor,
    )


# Where the module should stand on each path, by instructions above the floor
# per call: at most the pure equivalent; where even the least that any
# extension can do (the path's C bound) is above pure, within 10% of that
# bound.  The failure path's C bound includes the traceback entry that the
# module must add; it is also held against the Python-level bound plus that
# entry's own cost.
BOUND_SLACK = 1.10
STANDING = (
    ("output_path", "cached", "the C bound (isdir_call.isdir_cached)"),
    ("failure", "c_entry", "the C bound with its entry (isdir_call.fail_with_entry)"),
    ("get_options", "bound", "the C bound (options_call.get_options)"),
    ("import", None, None),
)


def standing(counts):
    """Per path: the overheads above the floor per call of module, pure and
    bound, the limit the module is held to, and what the limit is."""
    rows = []
    for group, bound, _ in STANDING:
        per = PER.get(group, 1)
        floor = counts[(group, "floor")].total

        def over(variant, group=group, floor=floor, per=per):
            return (counts[(group, variant)].total - floor) / per

        module, pure = over("module"), over("pure")
        limit, what = pure, "pure"
        bound_over = over(bound) if bound else None
        if bound_over is not None and bound_over > pure:
            limit, what = BOUND_SLACK * bound_over, f"{BOUND_SLACK:.2f} × bound"
        entry = None
        if group == "failure":
            entry = over("c_entry") - over("c_raise")
        rows.append(
            {
                "group": group,
                "module": module,
                "pure": pure,
                "bound": bound_over,
                "limit": limit,
                "what": what,
                "entry": entry,
                "python bound": over("bound") if group == "failure" else None,
            }
        )
    return rows


def print_standing(counts):
    print("#### Where the module stands")
    print()
    print(
        "Instructions above the floor per call. Limit: the pure equivalent's, or, "
        f"where the path's C bound is above pure, {BOUND_SLACK:.2f} × the bound's."
    )
    print()
    rows = []
    for row in standing(counts):
        bound = "—" if row["bound"] is None else f"{row['bound']:+,.0f}"
        rows.append(
            [
                COUNT_TITLES[row["group"]],
                f"{row['module']:+,.0f}",
                f"{row['pure']:+,.0f}",
                bound,
                f"{row['limit']:+,.0f} ({row['what']})",
                f"{row['module'] / row['limit']:.3f}" if row["limit"] > 0 else "n/a",
                "met" if row["module"] <= row["limit"] else "missed",
            ]
        )
    print(
        table(
            ["path", "module", "pure", "bound", "limit", "module / limit", "verdict"],
            rows,
        )
    )
    print()
    failure = next(row for row in standing(counts) if row["group"] == "failure")
    with_entry = failure["python bound"] + failure["entry"]
    print(
        f"Bounds: {'; '.join(f'{COUNT_TITLES[g]}: {text}' for g, _, text in STANDING if text)}."
        f" The traceback entry alone costs {failure['entry']:+,.0f} (fail_with_entry"
        f" less fail); the Python-level bound of the failure path plus that entry is"
        f" {with_entry:+,.0f}, and the module is "
        f"{'at or below' if failure['module'] <= with_entry else 'above'} it "
        f"({failure['module'] - with_entry:+,.0f})."
    )
    print()


def own_standing(counts):
    """Per path of STANDING with a C bound: the own cost per call of the
    module, of plain-calls and of the bound, and the module's over the
    bound's."""
    rows = []
    for group, bound, _ in STANDING:
        if bound is None:
            continue
        per = PER[group]
        module, plain, least = (
            counts[(group, variant)].own_total / per
            for variant in ("module", PLAIN_CALLS, bound)
        )
        rows.append(
            {
                "group": group,
                "module": module,
                "plain": plain,
                "bound": least,
                "bound name": bound,
                "ratio": ratio(module, least),
            }
        )
    return rows


def same_layout_difference(counts, group, which):
    """usual − plain-calls per call, in processes laid out alike: the median
    over the type version offsets of the difference at each offset; `which`
    is 0 for the totals, 1 for the own costs (taken at the first offset)."""
    module = counts[(group, "module")].by_offset
    plain = counts[(group, PLAIN_CALLS)].by_offset
    return (
        statistics.median(
            module[offset][which] - plain[offset][which]
            for offset in module
            if module[offset][which] is not None
        )
        / PER[group]
    )


def function_name(site):
    """The module's function of a call site of own_sites, in short."""
    name = site[1].replace("(anonymous namespace)::", "").replace("pct::", "")
    return re.sub(r"\(.*\)$", "", name)


def print_own_code(counts):
    print("#### The module's own code")
    print()
    print(
        "Instructions per call of the C code itself: its functions and the "
        "interpreter functions that they call, less the Python code that they "
        "call (argparse's, os.path.isdir's), from callgrind's call graph, in "
        "which the evaluations of Python code are kept apart by their callers; "
        "for the module, plain-calls and the path's C bound, each counted in "
        "its process at the first type version offset. The cost of Python code "
        "moves with where the interpreter's objects lie; this does not."
    )
    print()
    rows = [
        [
            COUNT_TITLES[row["group"]],
            f"{row['module']:,.0f}",
            f"{row['plain']:,.0f}",
            f"{row['bound']:,.0f} ({row['bound name']})",
            "n/a" if row["ratio"] is None else f"{row['ratio']:.3f}",
        ]
        for row in own_standing(counts)
    ]
    print(table(["path", "module", "plain-calls", "bound", "module / bound"], rows))
    print()


def print_shortcuts(counts):
    print("#### The shortcuts: the usual build against plain-calls")
    print()
    print(
        "plain-calls is the module built with every shortcut of its call paths "
        "off (PRE_CONFIG_TESRA_PLAIN_CALLS=ON; src/runtime/runtime.h, "
        '"Shortcuts"), counted in processes laid out as the module\'s (the same '
        "command, an environment of the same size, the same type version "
        "offsets). Instructions per call; usual − plain-calls is the median over "
        "the offsets of the difference at each one, of the totals and of the "
        "own code (see above)."
    )
    print()
    rows = []
    for group in workloads.GROUPS:
        per = PER[group]
        rows.append(
            [
                COUNT_TITLES[group],
                f"{counts[(group, 'module')].total / per:,.0f}",
                f"{counts[(group, PLAIN_CALLS)].total / per:,.0f}",
                f"{same_layout_difference(counts, group, 0):+,.0f}",
                f"{same_layout_difference(counts, group, 1):+,.0f}",
            ]
        )
    print(
        table(
            [
                "path",
                "usual",
                "plain-calls",
                "usual − plain-calls",
                "own code: usual − plain-calls",
            ],
            rows,
        )
    )
    print()
    print(
        "Where usual − plain-calls falls, by the module's functions (own code "
        "per call: a function's own instructions and those of its calls out of "
        "the module, less the Python code they run). Each shortcut lives in "
        "functions of its own: the module attribute sites in get_options' and "
        "output_path's reads, which plain-calls makes through "
        "search_module_attribute, search_module_global and get_builtin_name; "
        "the method read in get_method; the keyword call in call_with_keywords; "
        "the keyword templates in get_options; print in print_one. A saving "
        "may fall in the caller, where what a shortcut spares is released: "
        "plain-calls' bound methods and dictionaries are released in "
        "get_options."
    )
    print()
    for group in workloads.GROUPS:
        per = PER[group]

        def by_function(variant, group=group):
            totals = {}
            for site, cost in counts[(group, variant)].own.items():
                name = function_name(site)
                totals[name] = totals.get(name, 0) + cost
            return totals

        usual, plain = by_function("module"), by_function(PLAIN_CALLS)
        moved = [
            ((usual.get(name, 0) - plain.get(name, 0)) / per, name)
            for name in set(usual) | set(plain)
        ]
        moved = [cell for cell in moved if abs(cell[0]) >= 0.5]
        moved.sort(key=lambda cell: (-abs(cell[0]), cell[1]))
        print(
            f"- {COUNT_TITLES[group]}: "
            + "; ".join(f"{name} {cost:+,.0f}" for cost, name in moved)
        )
    print()


def print_report(info, timings, figures, size_facts, counts):
    print(f"## {MODULE} benchmark, {info['date']}")
    print()
    print(f"- interpreter: {info['interpreter']}")
    print(f"- machine: {info['machine']}; {info['load']} at the start")
    print(
        f"- module: {info['module']} (sha256 {info['sha256'][:12]}), "
        f"source tree {info['head']}"
    )
    if info["plain-calls"]:
        print(f"- plain-calls: {info['plain-calls']}")
    if timings:
        print(
            f"- timings: {info['method']}; values kept as pyperf {pyperf.__version__} "
            "runs. Times: median ± median absolute deviation of all values. "
            "Ratios and overheads: median over the triples of values (module, "
            "pure, floor) measured one right after the other; overhead ratios: "
            "ratio of the median overheads. In brackets: first to third "
            "quartile over the triples; for the targets, a 95% confidence "
            "interval from resampling the worker processes"
        )
    print()

    if timings:
        print("### Time per call")
        print()
        rows = []
        for group in TIMED_GROUPS:
            f = figures[group]
            rows.append(
                [TITLES[group]]
                + [timing_cell(timings[(group, v)]) for v in VARIANTS]
                + [
                    ratio_cell(f["module/floor"]),
                    ratio_cell(f["module/pure"]),
                    ratio_cell(f["pure/floor"]),
                ]
            )
        print(
            table(
                [
                    "benchmark",
                    "module",
                    "pure",
                    "floor",
                    "module/floor",
                    "module/pure",
                    "pure/floor",
                ],
                rows,
            )
        )
        print()
        print(
            "Floors: "
            + "; ".join(f"{TITLES[g]}: {FLOORS[g]}" for g in TIMED_GROUPS)
            + "."
        )
        print()
        print("### Own overhead above the floor")
        print()
        rows = []
        for group in TIMED_GROUPS:
            f = figures[group]
            rows.append(
                [
                    TITLES[group],
                    duration_cell(f["module over"]),
                    duration_cell(f["pure over"]),
                    ratio_cell(f["over ratio"], 2),
                ]
            )
        print(
            table(
                [
                    "benchmark",
                    "module − floor",
                    "pure − floor",
                    "module overhead / pure overhead",
                ],
                rows,
            )
        )
        print()

    if counts:
        print("### Instructions (callgrind)")
        print()
        print(
            "Per 1,000 calls for output_path, per call for get_options, per "
            "import statement; every variant in a process of its own, counted "
            "between two markers, its runs of N and 2N calls differenced (the "
            "import statement counted alone)."
        )
        print()
        rows = []
        for group in COUNTED_GROUPS:
            floor = counts[(group, "floor")].total
            for variant in reported_variants(group):
                c = counts[(group, variant)]
                own = c.in_object(lambda name: name.startswith(MODULE))
                libpython = c.in_object(
                    lambda name: (
                        name.startswith("libpython") or name.startswith("python")
                    )
                )
                rows.append(
                    [
                        COUNT_TITLES[group] if variant == "module" else "",
                        variant,
                        f"{c.total:,.0f}",
                        "—" if variant == "floor" else f"{c.total - floor:+,.0f}",
                        f"{own:,.0f}" if own_code(group, variant) == (MODULE,) else "—",
                        f"{libpython:,.0f}",
                        f"{c.total - own - libpython:,.0f}",
                    ]
                )
        print(
            table(
                [
                    "benchmark",
                    "variant",
                    "total",
                    "above floor",
                    "in module .so",
                    "in interpreter",
                    "elsewhere (libc, ld.so, ...)",
                ],
                rows,
            )
        )
        print()
        for group in workloads.GROUPS:
            if len(counts[(group, "floor")].spread) > 1:
                pairs = COUNTED[group][-1]
                print(
                    f"{COUNT_TITLES[group]}: the median of "
                    f"{len(counts[(group, 'floor')].spread)} processes, each with other "
                    "type version tags, of each one's "
                    + (
                        f"median of {pairs} pairs of runs"
                        if pairs > 1
                        else "pair of runs"
                    )
                    + "; every process's figure: "
                    + "; ".join(
                        f"{variant} "
                        + ", ".join(
                            f"{value:,.0f}" for value in counts[(group, variant)].spread
                        )
                        for variant in reported_variants(group)
                    )
                    + "."
                )
                print()
        print("#### Where the module's overhead above the floor goes (instructions)")
        print()
        for group in COUNTED_GROUPS:
            module = counts[(group, "module")].functions
            floor = counts[(group, "floor")].functions
            extra = sorted(
                ((cost - floor.get(key, 0), key) for key, cost in module.items()),
                reverse=True,
            )[:6]
            cells = [f"{name_of(key)} {cost:+,.0f}" for cost, key in extra if cost > 0]
            print(f"- {COUNT_TITLES[group]}: " + "; ".join(cells))
        print()
        bound = bound_ratio(counts)
        print(
            f"Bound of the failure path: {FLOORS['bound']}. Its overhead above "
            "the floor is "
            f"{'n/a' if bound is None else f'{bound:.4f}'} × pure's: the least that any "
            "implementation raising the same exception can reach, before the "
            "call into it and its own traceback entry."
        )
        print()
        over = {
            v: counts[("output_path", v)].total - counts[("output_path", "floor")].total
            for v in ("module", "pure", "vectorcall", "cached")
        }
        print(
            f"Bound of the success path: {FLOORS['vectorcall']}; cached: "
            f"{FLOORS['cached']}. Above the floor, per "
            f"call: module {over['module'] / 1000:+,.0f}, pure {over['pure'] / 1000:+,.0f}, "
            f"vectorcall bound {over['vectorcall'] / 1000:+,.0f}, cached "
            f"{over['cached'] / 1000:+,.0f} instructions; the module "
            f"is {'below' if over['module'] < over['vectorcall'] else 'above'} the bound "
            f"and {'at or below' if over['module'] <= over['pure'] else 'above'} the pure "
            "equivalent."
        )
        print()

    if counts:
        print_standing(counts)
        print_own_code(counts)
        print_shortcuts(counts)

    print("### Targets")
    print()
    rows = []
    for text, figure, limit, instructions in targets(figures, counts):
        cells = [text]
        if timings:
            cells += [
                target_cell(figure),
                verdict(figure.value, limit, figure.interval) if figure else "n/a",
            ]
        if counts:
            cells += [
                "n/a" if instructions is None else f"{instructions:.4f}",
                verdict(instructions, limit),
            ]
        rows.append(cells)
    header = ["target"]
    if timings:
        header += ["by time", "verdict"]
    if counts:
        header += ["by instructions", "verdict"]
    print(table(header, rows))
    print()

    size, stripped, needed, note = size_facts
    print("### Shared object")
    print()
    print(
        table(
            ["file", "size", "stripped size", "NEEDED"],
            [
                [
                    info["module"],
                    f"{size:,} B",
                    "n/a" if stripped is None else f"{stripped:,} B",
                    "n/a" if needed is None else (", ".join(needed) or "none"),
                ]
            ],
        )
    )
    if note:
        print()
        print(note)


def name_of(key):
    obj, function = key
    function = function.replace("(anonymous namespace)::", "")
    function = re.sub(r"\(.*\)$", "", function)
    obj = os.path.basename(obj)
    for prefix, tag in (
        (MODULE, "module"),
        ("libpython", "libpython"),
        ("libc.", "libc"),
    ):
        if obj.startswith(prefix):
            obj = tag
    return f"{function} [{obj}]"


# ---------------------------------------------------------------------------


def main():
    args = build_parser().parse_args()
    if args.worker:
        worker(args)
        return

    do_timing = not args.instructions
    do_counts = not args.timing
    if args.quick:
        args.processes, args.values, args.warmups, args.min_time = 1, 1, 0, 0.002
    if do_counts and shutil.which("valgrind") is None:
        if args.instructions:
            sys.exit("valgrind is not installed: no instruction counts")
        print("valgrind is not installed: no instruction counts", file=sys.stderr)
        do_counts = False

    origin = find_module(args.module)
    with tempfile.TemporaryDirectory(prefix="pct-bench-") as scratch:
        # The usual build's copy and the plain-calls build's lie in folders
        # whose names have the same length, so that their processes' paths
        # and environments are of one size.
        module_dir = os.path.join(scratch, "usual")
        plain_dir = os.path.join(scratch, "plain")
        os.mkdir(module_dir)
        snapshot = take_snapshot(origin, module_dir)
        # Workers, their import commands and callgrind's children all find the
        # copy first, then pure_config among the tests.
        rest = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        os.environ["PYTHONPATH"] = os.pathsep.join([module_dir, HERE, TESTS] + rest)
        py_compile.compile(os.path.join(TESTS, "pure_config.py"), doraise=True)

        info = {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime(
                "%Y-%m-%d %H:%M UTC"
            ),
            "interpreter": interpreter_text(),
            "machine": machine_text(),
            "load": load_text(),
            "module": os.path.basename(snapshot),
            "sha256": sha256(snapshot),
            "head": git_head(),
            "plain-calls": None,
            "method": (
                f"{args.processes} worker process(es) per benchmark, each "
                f"with {args.values} value(s) of every variant, interleaved"
                + (f", pinned to CPU {args.affinity}" if args.affinity else "")
                + (" (quick mode: the figures are rough)" if args.quick else "")
            ),
        }

        timings = figures = None
        if do_timing:
            results = run_timings(args, scratch)
            timings = {
                (group, variant): Timing(suites, f"{group}/{variant}")
                for group, suites in results.items()
                for variant in VARIANTS
            }
            figures = {group: compare(timings, group) for group in TIMED_GROUPS}
            if args.json:
                suite = pyperf.BenchmarkSuite([t.bench for t in timings.values()])
                suite.dump(args.json, replace=True)

        counts = None
        if do_counts:
            print("counting instructions with callgrind ...", file=sys.stderr)
            env = dict(os.environ, PYTHONHASHSEED="0")
            plain_env = dict(
                env, PYTHONPATH=os.pathsep.join([plain_dir, HERE, TESTS] + rest)
            )
            # The C bounds and the plain-calls build are built once, before
            # the counting workers import them.
            workloads.build_bounds()
            if args.plain_calls:
                plain = os.path.abspath(args.plain_calls)
                info["plain-calls"] = "given with --plain-calls"
            else:
                plain = workloads.build_plain_calls()
                info["plain-calls"] = (
                    f"built with CMake from the source {plain_source_text()}, "
                    "PRE_CONFIG_TESRA_PLAIN_CALLS=ON"
                )
            os.mkdir(plain_dir)
            plain_copy = take_snapshot(plain, plain_dir)
            info["plain-calls"] += f", sha256 {sha256(plain_copy)[:12]}"
            counts = count_instructions(
                {False: env, True: plain_env}, scratch, symbol_table(snapshot, origin)
            )

        facts = shared_object_facts(snapshot, scratch)
        print_report(info, timings, figures, facts, counts)


if __name__ == "__main__":
    main()
