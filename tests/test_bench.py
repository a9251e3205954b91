"""The benchmark program's quick mode runs and prints its tables.

Smoke tests only: timings on a shared machine mean nothing in a test, so
nothing here looks at how fast anything is.
"""

import importlib.util
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = [pytest.mark.slow, pytest.mark.benchmark]

ROOT = Path(__file__).resolve().parent.parent

CALLS = (
    'output_path(".")',
    "output_path(missing), caught",
    "get_options(fresh parser), --output .",
)
TIMED = CALLS + ("import statement, in a fresh process", "fresh process that imports")
COUNTED = CALLS + ("import statement, counted alone",)
TARGET_COUNT = 6


def run_quick(*options):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--quick", *options],
        cwd=str(ROOT),
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def section(report, heading):
    """The lines of one '### heading' section."""
    match = re.search(
        rf"^### {re.escape(heading)}\n(.*?)(?=^### |\Z)", report, re.M | re.S
    )
    assert match, f"no section {heading!r} in:\n{report}"
    return match.group(1)


def table_rows(text):
    return [
        [cell.strip() for cell in line.strip().strip("|").split("|")]
        for line in text.splitlines()
        if line.startswith("|") and not line.startswith("|---")
    ][1:]


def check_header_and_targets(report, columns):
    assert re.search(r"^- interpreter: \w+ \d+\.\d+\.\d+", report, re.M)
    assert re.search(r"^- machine: .+, \d+ cores( \(\d+ usable\))?, \w+ ", report, re.M)
    rows = table_rows(section(report, "Targets"))
    assert len(rows) == TARGET_COUNT
    for row in rows:
        assert len(row) == 1 + 2 * columns
        for figure, verdict in zip(row[1::2], row[2::2]):
            # A quick run's overhead above the floor can come out negative,
            # which leaves its ratio undefined.
            if figure == "n/a":
                assert verdict == "n/a", row
            else:
                assert re.match(r"-?\d+\.\d{4}", figure), row
                assert verdict.split()[0] in ("met", "missed"), row
    [shared] = table_rows(section(report, "Shared object"))
    assert shared[0].startswith("Pre_config_tesra.")
    assert re.fullmatch(r"[\d,]+ B", shared[1]) and re.fullmatch(r"[\d,]+ B", shared[2])


def load_run():
    spec = importlib.util.spec_from_file_location(
        "bench_run", ROOT / "bench" / "run.py"
    )
    run = importlib.util.module_from_spec(spec)
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        spec.loader.exec_module(run)
    finally:
        sys.path.remove(str(ROOT / "bench"))
    return run


@pytest.mark.parametrize(
    "seconds, text",
    [
        (4.15e-6, "4.15 µs"),
        (9.997e-4, "1 ms"),  # rounds up into the next unit
        (999.4e-6, "999 µs"),
        (-2.12e-9, "-2.12 ns"),
        (1.5, "1.5 s"),
        (None, "n/a"),
    ],
)
def test_durations_read_as_numbers_with_units(seconds, text):
    assert load_run().duration(seconds) == text


def test_quick_timing_prints_its_tables():
    report = run_quick("--timing")
    check_header_and_targets(report, columns=1)
    rows = table_rows(section(report, "Time per call"))
    assert [row[0] for row in rows] == list(TIMED)
    for row in rows:
        # module, pure and floor times, then three ratios
        assert all(re.match(r"\d[\d.]* (s|ms|µs|ns) ± ", cell) for cell in row[1:4]), (
            row
        )
        assert all(re.match(r"\d+\.\d{3}", cell) for cell in row[4:7]), row
    overhead = table_rows(section(report, "Own overhead above the floor"))
    assert [row[0] for row in overhead] == list(TIMED)


@pytest.mark.skipif(
    shutil.which("valgrind") is None,
    reason="valgrind is not installed: no instruction counts",
)
# The counting code is the same for a version's debug and release builds, and
# the release build's run checks it; under callgrind a debug interpreter takes
# about three times as long for each of the 65 processes counted.
@pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount"),
    reason="debug build: the release build's run checks the counting",
)
@pytest.mark.counts
def test_quick_instructions_prints_counts():
    report = run_quick("--instructions")
    check_header_and_targets(report, columns=1)
    counted = section(report, "Instructions (callgrind)")
    rows = table_rows(counted)
    # Beside module, pure and floor, the counts take in the module built
    # without its shortcuts (plain-calls), the C bounds and the failure path's
    # Python-level bound.
    extra = {
        CALLS[0]: ("vectorcall", "cached"),
        CALLS[1]: ("bound", "c_raise", "c_entry"),
        CALLS[2]: ("bound",),
    }
    expected = [
        (title, variant)
        for title in COUNTED
        for variant in ("module",)
        + (("plain-calls",) if title in CALLS else ())
        + ("pure", "floor")
        + extra.get(title, ())
    ]
    assert [row[1] for row in rows[: len(expected)]] == [v for _, v in expected]
    by_variant = {}
    for row, (title, variant) in zip(rows, expected):
        assert row[0] == (title if variant == "module" else "")
        by_variant[(title, variant)] = row
        assert re.fullmatch(r"[\d,]+", row[2]), row
    for title in CALLS:
        for build in ("module", "plain-calls"):
            module = by_variant[(title, build)]
            # The module's own shared object runs for every call it handles.
            assert int(module[4].replace(",", "")) > 0, module
        assert by_variant[(title, "pure")][4] == "—"
    about = "\n".join(
        line
        for line in report.splitlines()
        if line.startswith(("- interpreter", "- machine", "- module", "- plain-calls"))
    )
    check_standing(counted, about)
    check_own_code(counted, about)


# Where the module stands by instruction count, per release build: on every
# path, the module's instructions above the floor divided by its limit (the
# pure equivalent's, or 1.10 times the C bound's where that is above pure; see
# bench/run.py), as measured on this project's interpreters (bench/README.md).
# Each ratio may move by TOLERANCE[path] before the test fails: what the
# figures were seen to move by from one machine or environment to another.
# output_path's overhead is a few hundred instructions per call, and where
# the interpreter's objects lie moves it by tens: on 3.14 its ratio, counted
# at one type version offset, spanned 0.79 to 0.91 over environment sizes on
# one machine and came out at 0.72 in one CI run, and the median of the five
# offsets now counted spanned 0.83 to 0.88 there (0.78 to 0.83 on 3.13) in
# the previous round and 0.73 to 0.81 over this round's runs.  The
# import statement's count moves more (the dynamic loader's symbol lookups
# and argparse's first import are in it): three runs on 3.14 once gave 0.54,
# 0.55 and 0.69, so its ratio is held to 0.30 of the recorded one.
# get_options' ratio is a difference of two figures of 650,000 to 1,450,000
# instructions each, divided, from 3.11 on, by pure's overhead of 3,500 to
# 11,000; the median of its five offsets moves with the environment's size
# (1.15 to 1.50 on 3.13) and from one run or machine to another: 3.15's came
# out at 1.02 in the previous round's record and at 1.79 to 2.27 in this
# round's runs, where pure's overhead was half as large.  So it may move by
# 0.60 of the recorded ratio (at least 0.25): that still fails a module
# whose overhead there more than doubled, and the own code (below) holds the
# module's part far closer.  The failure path's ratio moves by about 0.01
# (0.983 to 0.996 on 3.14) and may move by 0.10.
STANDING = {
    (3, 9): (0.139, 0.770, 0.593, 0.707),
    (3, 10): (0.174, 0.786, 0.522, 0.729),
    (3, 11): (0.658, 1.027, 1.070, 0.751),
    (3, 12): (1.103, 0.960, 1.228, 0.758),
    (3, 13): (0.990, 0.959, 1.503, 0.716),
    (3, 14): (0.810, 0.996, 1.138, 0.724),
    (3, 15): (0.959, 0.929, 2.267, 0.769),
}
# Per path: (absolute, relative to the recorded ratio); the larger holds.
TOLERANCE = {
    'output_path(".")': (0.20, 0.0),
    "output_path(missing), caught": (0.10, 0.0),
    "get_options(fresh parser), --output .": (0.25, 0.60),
    "import statement, counted alone": (0.30, 0.0),
}


def subsection(counted, heading):
    """The text of one '#### heading' part of the counts."""
    match = re.search(
        rf"^#### {re.escape(heading)}\n(.*?)(?=^#### |\Z)", counted, re.M | re.S
    )
    assert match, counted
    return match.group(1)


def check_standing(counted, about):
    rows = table_rows(subsection(counted, "Where the module stands"))
    assert [row[0] for row in rows] == list(COUNTED)
    ratios = []
    for path, _module, pure, _bound, _limit, ratio, verdict in rows:
        # The floor is never above the pure equivalent.
        assert int(pure.replace(",", "")) > 0, (path, pure)
        assert verdict == ("met" if float(ratio) <= 1 else "missed"), (path, ratio)
        ratios.append(float(ratio))
    expected = STANDING.get(sys.version_info[:2])
    if expected is None:
        pytest.skip(f"no recorded standing for CPython {sys.version_info[:2]}")
    moved = []
    for path, ratio, recorded in zip(COUNTED, ratios, expected):
        absolute, relative = TOLERANCE[path]
        allowed = max(absolute, relative * recorded)
        if abs(ratio - recorded) > allowed:
            moved.append(f"{path}: {ratio} against {recorded} recorded, ±{allowed:.3f}")
    # Every figure of the counts goes with a failure: on another machine they
    # are all there is to tell a changed module from a changed measure.
    assert not moved, "\n".join(moved) + "\n\n" + about + "\n\n" + counted


# The module's own code (bench/run.py's own_sites): what its functions and
# the interpreter functions that they call spend per call, less the Python
# code that they call, over the same figure of the path's C bound.  It leaves
# out argparse's and os.path.isdir's code, whose count moves with where the
# interpreter's objects lie, and with it the differences of large figures
# that the standing's wide tolerances are for: over the type version offsets,
# environment sizes and runs tried here the ratios moved by at most 1.1%, and
# a module built by GCC 16 instead of 12, or with -O2 instead of -O3, moved
# them by up to 3.5% (the failure path at -O2).  So each may move by 5% of
# the recorded ratio, which fails a fault that adds a tenth to the module's
# own cost: a keyword template made anew at every call raises get_options'
# by 10.5% (3.9) to 13.0% (3.13) (bench/README.md).  Per release build:
# output_path("."), output_path(missing), get_options, as in OWN_PATHS.
OWN_STANDING = {
    (3, 9): (1.045, 1.111, 1.112),
    (3, 10): (1.081, 1.145, 1.124),
    (3, 11): (1.088, 1.104, 1.117),
    (3, 12): (1.482, 1.105, 1.154),
    (3, 13): (1.515, 1.109, 1.153),
    (3, 14): (1.584, 1.137, 1.188),
    (3, 15): (1.451, 1.107, 1.192),
}
OWN_PATHS = CALLS
OWN_TOLERANCE = 0.05


def check_own_code(counted, about):
    rows = table_rows(subsection(counted, "The module's own code"))
    assert [row[0] for row in rows] == list(OWN_PATHS)
    ratios = []
    for path, module, plain, bound, ratio in rows:
        for figure in (module, plain, bound.split()[0]):
            assert int(figure.replace(",", "")) > 0, (path, module, plain, bound)
        ratios.append(float(ratio))
    # The shortcuts pay on every path: the usual build's own code costs less
    # than the plain-calls build's.
    shortcuts = table_rows(
        subsection(counted, "The shortcuts: the usual build against plain-calls")
    )
    assert [row[0] for row in shortcuts] == list(OWN_PATHS)
    for row in shortcuts:
        assert int(row[4].replace(",", "")) < 0, row
    expected = OWN_STANDING.get(sys.version_info[:2])
    if expected is None:
        pytest.skip(f"no recorded own code for CPython {sys.version_info[:2]}")
    moved = [
        f"{path}: module / bound {ratio} against {recorded} recorded, "
        f"±{OWN_TOLERANCE * recorded:.3f}"
        for path, ratio, recorded in zip(OWN_PATHS, ratios, expected)
        if abs(ratio - recorded) > OWN_TOLERANCE * recorded
    ]
    assert not moved, "\n".join(moved) + "\n\n" + about + "\n\n" + counted
