"""Benchmarks Pre_config_tesra against its pure-Python equivalent
(pure_config.py) and against the floor, the least work that any
implementation has to do.

    python bench/run.py                  timings, shared object, instructions
    python bench/run.py --quick          all of it, briefly (for CI)
    python bench/run.py --timing         timings and shared object only
    python bench/run.py --instructions   instruction counts (callgrind) only
    python bench/run.py --record         ... and keep the run in bench/results,
                                         and remake bench/README.md's tables

The parts: timing.py (the pyperf worker processes and the statistics of
their values), counting.py (the callgrind runs and the parser of their
output), facts.py (the interpreter, the machine, the commits and the shared
object), report.py (the report, from the data of a run) and record.py (a
run kept as files); workloads.py holds the calls measured.

The module measured is a private copy of the shared object that
`import Pre_config_tesra` finds (or --module PATH), taken at the start, so a
rebuild during the run changes nothing.  The report goes to standard output,
pyperf's progress to standard error.
"""

import argparse
import datetime
import os
import py_compile
import shutil
import sys
import tempfile

import pyperf

import counting
import facts
import record
import report
import timing
from common import HERE, MODULE, TESTS

# The options whose values are paths: a record keeps their names alone.
PATH_OPTIONS = ("--module", "--plain-calls", "--json", "--results")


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
        help="the plain-calls build to count beside the module (default: the "
        "tests' variant build of the preset plain-calls, tests/_builds.py)",
    )
    parser.add_argument(
        "--json", metavar="FILE", help="also write all values as a pyperf suite to FILE"
    )
    parser.add_argument(
        "--results",
        metavar="DIR",
        help="also keep this run as data in DIR/X.Y (record.py describes the files)",
    )
    parser.add_argument(
        "--record",
        action="store_true",
        help="keep this run in bench/results (as --results bench/results) and "
        "remake bench/README.md's results tables from that folder",
    )
    return parser


def command_text(argv):
    """The options of a run, as a record keeps them: a path given to one of
    PATH_OPTIONS shows as PATH."""
    words = []
    hide = False
    for word in argv:
        if hide:
            words.append("PATH")
            hide = False
            continue
        name, equals, _ = word.partition("=")
        if name in PATH_OPTIONS:
            words.append(f"{name}=PATH" if equals else word)
            hide = not equals
        else:
            words.append(word)
    return " ".join(["bench/run.py", *words])


def main():
    args = build_parser().parse_args()

    do_timing = not args.instructions
    do_counts = not args.timing
    if args.quick:
        args.processes, args.values, args.warmups, args.min_time = 1, 1, 0, 0.002
    if do_counts and shutil.which("valgrind") is None:
        if args.instructions:
            sys.exit("valgrind is not installed: no instruction counts")
        print("valgrind is not installed: no instruction counts", file=sys.stderr)
        do_counts = False
    results = record.RESULTS if args.record else args.results

    origin = facts.find_module(args.module)
    with tempfile.TemporaryDirectory(prefix="pct-bench-") as scratch:
        # The usual build's copy and the plain-calls build's lie in folders
        # whose names have the same length, so that their processes' paths
        # and environments are of one size.
        module_dir = os.path.join(scratch, "usual")
        plain_dir = os.path.join(scratch, "plain")
        os.mkdir(module_dir)
        snapshot = facts.take_snapshot(origin, module_dir)
        # Workers, their import commands and callgrind's children all find the
        # copy first, then pure_config among the tests.
        rest = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        os.environ["PYTHONPATH"] = os.pathsep.join([module_dir, HERE, TESTS] + rest)
        py_compile.compile(os.path.join(TESTS, "pure_config.py"), doraise=True)

        meta = facts.metadata()
        info = {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime(
                "%Y-%m-%d %H:%M UTC"
            ),
            "command": command_text(sys.argv[1:]),
            "interpreter": facts.interpreter_text(meta),
            "machine": facts.machine_text(meta),
            "load": facts.load_text(),
            "module": os.path.basename(snapshot),
            "sha256": facts.sha256(snapshot),
            "head": facts.git_head(),
            "plain-calls": None,
            "pyperf": pyperf.__version__,
            "method": (
                f"{args.processes} worker process(es) per benchmark, each "
                f"with {args.values} value(s) of every variant, interleaved"
                + (f", pinned to CPU {args.affinity}" if args.affinity else "")
                + (" (quick mode: the figures are rough)" if args.quick else "")
            ),
        }

        suite = None
        if do_timing:
            suite = timing.run_timings(args, scratch)
            if args.json:
                suite.dump(args.json, replace=True)

        counted = None
        if do_counts:
            print("counting instructions with callgrind ...", file=sys.stderr)
            env = dict(os.environ, PYTHONHASHSEED="0")
            plain_env = dict(
                env, PYTHONPATH=os.pathsep.join([plain_dir, HERE, TESTS] + rest)
            )
            # The C bounds and the plain-calls build are built once, before
            # the counting workers import them.
            counting.workloads.build_bounds()
            if args.plain_calls:
                plain = os.path.abspath(args.plain_calls)
                info["plain-calls"] = "given with --plain-calls"
            else:
                plain = counting.workloads.build_plain_calls()
                info["plain-calls"] = (
                    f"built with CMake from the source {facts.plain_source_text()}, "
                    "PRE_CONFIG_TESRA_PLAIN_CALLS=ON"
                )
            os.mkdir(plain_dir)
            plain_copy = facts.take_snapshot(plain, plain_dir)
            info["plain-calls"] += f", sha256 {facts.sha256(plain_copy)[:12]}"
            counts = counting.count_instructions(
                {False: env, True: plain_env},
                scratch,
                counting.symbol_table(snapshot, origin),
            )
            counted = counting.record(counts)

        size, stripped, needed, note = facts.shared_object_facts(snapshot, scratch)
        info["shared object"] = {
            "size": size,
            "stripped": stripped,
            "needed": needed,
            "note": note,
        }
        sys.stdout.write(report.render(info, suite, counted))
        if results:
            folder = record.save(results, info, suite, counted)
            print(f"kept in {folder}", file=sys.stderr)
        if args.record:
            report.update_readme()


if __name__ == "__main__":
    main()
