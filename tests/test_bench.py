"""The benchmark program's quick mode runs and prints its tables, keeps
them as data, and bench/README.md's results tables are what its report
makes of bench/results.

Timings on a shared machine mean nothing in a test, so nothing here looks at
how fast anything is; the instruction counts are held to the recorded ones.
"""

import difflib
import gzip
import importlib
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import support

ROOT = Path(support.ROOT)
BENCH = ROOT / "bench"

CALLS = (
    'output_path(".")',
    "output_path(missing), caught",
    "get_options(fresh parser), --output .",
)
TIMED = CALLS + ("import statement, in a fresh process", "fresh process that imports")
COUNTED = CALLS + ("import statement, counted alone",)
TARGET_COUNT = 6


def bench_module(name):
    """A module of bench/ (report, record, ...), imported as run.py does,
    with bench/ on sys.path."""
    if str(BENCH) not in sys.path:
        sys.path.insert(0, str(BENCH))
    return importlib.import_module(name)


def run_quick(*options):
    proc = subprocess.run(
        [sys.executable, str(BENCH / "run.py"), "--quick", *options],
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


def check_recorded(report, results):
    """The run that --results kept in ``results`` gives the very report that
    the run printed, and names no path of this machine."""
    record, render = bench_module("record"), bench_module("report").render
    folder = results / record.label()
    assert render(*record.load(str(folder))) == report
    texts = [(folder / record.RUN).read_text()]
    if (folder / record.TIMINGS).exists():
        texts.append(gzip.decompress((folder / record.TIMINGS).read_bytes()).decode())
    for text in texts:
        for path in (str(ROOT), str(results), "pct-bench-", sys.executable):
            assert path not in text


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
    assert bench_module("common").duration(seconds) == text


@pytest.mark.parametrize(
    "argv, text",
    [
        (["--quick", "--timing"], "bench/run.py --quick --timing"),
        (["--module", "/a/b.so", "-p", "3"], "bench/run.py --module PATH -p 3"),
        (
            ["--results=/a", "--json", "x.json"],
            "bench/run.py --results=PATH --json PATH",
        ),
    ],
)
def test_a_record_names_the_options_of_its_run_without_their_paths(argv, text):
    assert bench_module("run").command_text(argv) == text


def test_readme_tables_are_made_from_bench_results():
    report = bench_module("report")
    _, tables, _ = report.readme_parts(Path(report.README).read_text())
    made = "\n" + report.readme_tables() + "\n"
    if tables != made:
        diff = difflib.unified_diff(
            tables.splitlines(), made.splitlines(), "README.md", "made", lineterm=""
        )
        pytest.fail(
            "bench/README.md's results tables are not what bench/report.py makes "
            "of bench/results (python bench/report.py --readme remakes them):\n"
            + "\n".join(list(diff)[:60])
        )


def test_remaking_the_readme_tables_undoes_a_hand_edit_and_keeps_the_rest(tmp_path):
    report = bench_module("report")
    text = Path(report.README).read_text()
    before, tables, after = report.readme_parts(text)
    # A figure changed by hand, and text added outside the markers.
    edited = re.sub(r"\| \+(\d)", r"| +9\1", tables, count=1)
    assert edited != tables
    copy = tmp_path / "README.md"
    copy.write_text("Intro.\n" + before + edited + after + "Outro.\n")
    assert report.update_readme(str(copy))
    made = "\n" + report.readme_tables() + "\n"
    assert copy.read_text() == "Intro.\n" + before + made + after + "Outro.\n"
    assert not report.update_readme(str(copy))


# The quick runs of the benchmark program itself are slow, and benchmarks.
@pytest.mark.slow
@pytest.mark.benchmark
def test_quick_timing_prints_its_tables(tmp_path):
    report = run_quick("--timing", "--results", str(tmp_path))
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
    check_recorded(report, tmp_path)


@pytest.mark.skipif(
    shutil.which("valgrind") is None,
    reason="valgrind is not installed: no instruction counts",
)
# The counting code is the same for a version's debug and release builds, and
# the release build's run checks it; under callgrind a debug interpreter takes
# several times as long for each of the processes counted.
@pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount"),
    reason="debug build: the release build's run checks the counting",
)
@pytest.mark.slow
@pytest.mark.benchmark
@pytest.mark.counts
def test_quick_instructions_prints_counts(tmp_path):
    report = run_quick("--instructions", "--results", str(tmp_path))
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
    check_recorded(report, tmp_path)
    check_standing(counted, about)
    check_own_code(counted, about)


# Where the module stands by instruction count, per release build: on every
# path, the module's instructions above the floor divided by its limit (the
# pure equivalent's, or 1.10 times the C bound's where that is above pure;
# bench/report.py's standing), as the run recorded for that version in
# bench/results gives it (bench/README.md shows its tables).  Each ratio may
# move by TOLERANCE[path] before the test fails: what the figures were seen
# to move by from one machine or environment to another.  output_path's
# overhead is a few hundred instructions per call, and where the
# interpreter's objects lie moves it by tens.  The import statement's count
# moves more: the dynamic loader's symbol lookups and argparse's first import
# are in it.  get_options' ratio is a difference of two totals of the order
# of a million instructions each, divided, from 3.11 on, by a pure overhead
# of a few thousand; the median of its five offsets (every offset's figure is
# in the report and the record) moves with the environment's size and from
# one run or machine to another.  So it may move by 0.60 of the recorded
# ratio (at least 0.25): that still fails a module whose overhead there more
# than doubled, and the own code (below) holds the module's part far closer.
# The failure path's ratio moves little and may move by 0.10.
# Per path: (absolute, relative to the recorded ratio); the larger holds.
TOLERANCE = {
    'output_path(".")': (0.20, 0.0),
    "output_path(missing), caught": (0.10, 0.0),
    "get_options(fresh parser), --output .": (0.25, 0.60),
    "import statement, counted alone": (0.30, 0.0),
}


def recorded_standing():
    """(standing, own code) of this interpreter's run in bench/results: the
    module / limit of every path of COUNTED and the module / bound of every
    path of OWN_PATHS, to the report's three decimals; None when no counts
    of this version are recorded."""
    record, report = bench_module("record"), bench_module("report")
    folder = BENCH / "results" / record.label()
    if not (folder / record.RUN).exists():
        return None
    counted = record.load(str(folder))[2]
    if counted is None:
        return None
    counts = report.Record(counted)
    standing = tuple(
        round(row["module"] / row["limit"], 3) for row in report.standing(counts)
    )
    own = tuple(round(row["ratio"], 3) for row in report.own_standing(counts))
    return standing, own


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
    expected = recorded_standing()
    if expected is None:
        pytest.skip(f"no recorded counts for CPython {sys.version_info[:2]}")
    expected = expected[0]
    moved = []
    for path, ratio, recorded in zip(COUNTED, ratios, expected):
        absolute, relative = TOLERANCE[path]
        allowed = max(absolute, relative * recorded)
        if abs(ratio - recorded) > allowed:
            moved.append(f"{path}: {ratio} against {recorded} recorded, ±{allowed:.3f}")
    # Every figure of the counts goes with a failure: on another machine they
    # are all there is to tell a changed module from a changed measure.
    assert not moved, "\n".join(moved) + "\n\n" + about + "\n\n" + counted


# The module's own code (bench/counting.py's own_sites): what its functions
# and the interpreter functions that they call spend per call, less the
# Python code that they call, over the same figure of the path's C bound, as
# the recorded run gives it.  It leaves out argparse's and os.path.isdir's
# code, whose count moves with where the interpreter's objects lie, and with
# it the differences of large figures that the standing's wide tolerances
# are for: it moves by a few parts in a thousand over the type version
# offsets, environments and runs, and by a few percent with another
# compiler or optimisation level.  So each may move by 5% of the recorded
# ratio, which fails a fault that adds a tenth to the module's own cost,
# such as a keyword template made anew at every call of get_options.  Per
# path: output_path("."), output_path(missing), get_options, as in OWN_PATHS.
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
    expected = recorded_standing()
    if expected is None:
        pytest.skip(f"no recorded counts for CPython {sys.version_info[:2]}")
    expected = expected[1]
    moved = [
        f"{path}: module / bound {ratio} against {recorded} recorded, "
        f"±{OWN_TOLERANCE * recorded:.3f}"
        for path, ratio, recorded in zip(OWN_PATHS, ratios, expected)
        if abs(ratio - recorded) > OWN_TOLERANCE * recorded
    ]
    assert not moved, "\n".join(moved) + "\n\n" + about + "\n\n" + counted
