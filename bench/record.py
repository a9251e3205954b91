"""Results kept as data: a results folder holds the last recorded run of each
interpreter, in a folder named after its version (3.9, 3.15, 3.15d for a
debug build):

    run.json          the facts of the run (interpreter, machine, commits,
                      the shared object, the method) and its instruction
                      counts (counting.record), or null without any
    timings.json.gz   pyperf's suite of its timings, when it timed anything
                      (`python -m pyperf stats FILE` reads it)

A folder always holds one run: recording another run of that version
replaces both files.  bench/results is the project's record, from which
report.py makes bench/README.md's results tables.
"""

import json
import os
import sys

import pyperf

from common import HERE

RESULTS = os.path.join(HERE, "results")
RUN = "run.json"
TIMINGS = "timings.json.gz"
# pyperf's metadata that names this machine or its paths: left out of a
# record, which is shared.
PRIVATE = ("hostname", "python_executable", "python_config_args")


def label(version=None, debug=None):
    """The folder of an interpreter's results: X.Y, with "d" for a debug
    build; this interpreter's by default."""
    major, minor = (version or sys.version_info)[:2]
    if debug is None:
        debug = hasattr(sys, "gettotalrefcount")
    return f"{major}.{minor}" + ("d" if debug else "")


def public(suite):
    """The suite without the metadata that PRIVATE names."""
    benchmarks = []
    for bench in suite.get_benchmarks():
        runs = []
        for run in bench.get_runs():
            metadata = {
                key: value
                for key, value in run.get_metadata().items()
                if key not in PRIVATE
            }
            runs.append(
                pyperf.Run(
                    run.values,
                    warmups=run.warmups,
                    metadata=metadata,
                    collect_metadata=False,
                )
            )
        benchmarks.append(pyperf.Benchmark(runs))
    return pyperf.BenchmarkSuite(benchmarks)


def save(directory, info, suite=None, counted=None):
    """Writes one run to its version's folder under ``directory``; returns
    that folder."""
    folder = os.path.join(directory, label())
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, RUN), "w") as file:
        json.dump({"facts": info, "counts": counted}, file, indent=1, sort_keys=True)
        file.write("\n")
    timings = os.path.join(folder, TIMINGS)
    if suite is None:
        if os.path.exists(timings):
            os.remove(timings)
    else:
        public(suite).dump(timings, replace=True)
    return folder


def load(folder):
    """(facts, pyperf suite or None, counts record or None) of a run that
    save wrote."""
    with open(os.path.join(folder, RUN)) as file:
        data = json.load(file)
    timings = os.path.join(folder, TIMINGS)
    suite = pyperf.BenchmarkSuite.load(timings) if os.path.exists(timings) else None
    return data["facts"], suite, data["counts"]


def labels(directory):
    """The versions recorded under ``directory``, oldest first, each release
    build before its debug build."""

    def order(name):
        major, minor = name.rstrip("d").split(".")
        return int(major), int(minor), name.endswith("d")

    return sorted(
        (
            name
            for name in os.listdir(directory)
            if os.path.exists(os.path.join(directory, name, RUN))
        ),
        key=order,
    )
