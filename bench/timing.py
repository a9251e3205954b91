"""Timings: the pyperf worker processes and the statistics of their values.

pyperf's Runner gives every benchmark worker processes of its own.  On a
shared or virtual machine a process's speed depends on where and when it
runs (whole processes can come out far slower than others), so the variants
of one benchmark are measured side by side instead: every worker process
runs all three, one value of each in turn (in a rotating order), and the
ratios are taken within each process.  The values are kept as pyperf runs,
one per variant and process, with pyperf's metadata, so `python -m pyperf
stats|hist|compare_to` read the suite that run.py keeps (--json, or
timings.json.gz of a results folder).

Run as a script, this file is one worker process (run_timings starts them).
"""

import argparse
import os
import random
import statistics
import subprocess
import sys

import pyperf

import workloads
from common import IMPORT_CODE, TIMED_GROUPS, VARIANTS, duration, parse_cpus, ratio

# The import statement is timed inside the fresh process, which takes the
# interpreter's startup and the process's creation out of it.
TIMED_IMPORT = "from time import perf_counter as t; s = t(); {}; print(t() - s)"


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

    group = args.group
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


def run_timings(args, scratch):
    """Runs the worker processes one after another, every group in turn, and
    returns the suite of their values: one benchmark per group and variant,
    with one run per worker process, in the order the processes ran."""
    results = {group: [] for group in TIMED_GROUPS}
    loops = {}
    result = os.path.join(scratch, "worker.json")
    for process in range(args.processes):
        for group in TIMED_GROUPS:
            command = [
                sys.executable,
                os.path.abspath(__file__),
                "--group",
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
    return pyperf.BenchmarkSuite(
        [
            pyperf.Benchmark(
                [
                    run
                    for suite in suites
                    for run in suite.get_benchmark(f"{group}/{variant}").get_runs()
                ]
            )
            for group, suites in results.items()
            for variant in VARIANTS
        ]
    )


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
    """All values of one variant: its benchmark of the suite, whose runs are
    the worker processes'."""

    def __init__(self, bench):
        self.bench = bench
        self.median = bench.median()
        self.mad = bench.median_abs_dev() if bench.get_nvalue() > 1 else 0.0
        # The values of each process, in the order in which they were taken.
        self.by_process = [run.values for run in bench.get_runs()]


def timings_of(suite):
    """{(group, variant): Timing} of a suite that run_timings made."""
    return {
        (group, variant): Timing(suite.get_benchmark(f"{group}/{variant}"))
        for group in TIMED_GROUPS
        for variant in VARIANTS
    }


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


def main():
    parser = argparse.ArgumentParser(
        description="One timing worker process: every variant of one group."
    )
    parser.add_argument("--group", choices=TIMED_GROUPS, required=True)
    parser.add_argument("--result", required=True, help="the suite to write")
    parser.add_argument("--loops", type=int, default=0)
    parser.add_argument("--values", type=int, default=10)
    parser.add_argument("--warmups", type=int, default=1)
    parser.add_argument("--min-time", type=float, default=0.02)
    parser.add_argument("--shift", type=int, default=0)
    parser.add_argument("--affinity", metavar="CPUS")
    worker(parser.parse_args())


if __name__ == "__main__":
    main()
