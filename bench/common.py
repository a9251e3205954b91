"""What the parts of the benchmark share: the project's names (from
tests/support.py), the groups and variants measured and their titles.

The timing workers, the instruction counts and the report import this; the
counted workload processes (workloads.py) do not.
"""

import os
import sys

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
usable_cores = support.usable_cores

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
TIMED_GROUPS = workloads.GROUPS + ("import", "process")
# Instructions of "import" are those of the import statement alone.
COUNTED_GROUPS = workloads.GROUPS + ("import",)
VARIANTS = workloads.VARIANTS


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


def ratio(a, b):
    return a / b if b > 0 else None


def duration(seconds):
    if seconds is None:
        return "n/a"
    # The unit follows the value as printed: 999.7 µs shows as 1 ms, not 1e+03 µs.
    rounded = float(f"{seconds:.3g}")
    magnitude = abs(rounded)
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if magnitude >= scale or unit == "ns":
            return f"{rounded / scale:.3g} {unit}"


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus
