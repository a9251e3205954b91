"""The benchmark's report, made from the data of one run: the facts of the
run, the timings (the pyperf suite of timing.run_timings) and the
instruction counts (the record of counting.record), as run.py measured them
or as a results folder keeps them (record.py).

Run as a script, it prints the report of a results folder, or brings
bench/README.md's results tables up to date with bench/results:

    python bench/report.py [--results DIR] [--version X.Y]
    python bench/report.py --readme [--check]
"""

import argparse
import os
import re
import statistics
import sys

import record
import timing
import workloads
from common import (
    COUNT_TITLES,
    COUNTED_GROUPS,
    FLOORS,
    MODULE,
    PLAIN_CALLS,
    TIMED_GROUPS,
    TITLES,
    VARIANTS,
    duration,
    own_code,
    ratio,
    reported_variants,
)


class Counts:
    """The counts of one group and variant in a record."""

    def __init__(self, data):
        self.total = data["total"]
        self.objects = data["objects"]
        self.spread = data["spread"]
        self.by_offset = {
            offset: (total, own) for offset, total, own in data["by_offset"]
        }
        self.own_total = data["own_total"]
        # The own cost per function of the C code (counting.own_sites).
        self.own = data["own_by_function"]

    def in_object(self, predicate):
        """The part of the total in the shared objects whose file names
        ``predicate`` accepts."""
        return sum(cost for name, cost in self.objects.items() if predicate(name))


class Record:
    """A record of instruction counts (counting.record), read by
    (group, variant)."""

    def __init__(self, data):
        self.settings = data["settings"]
        self.above_floor = data["above_floor"]
        self._counts = {
            tuple(key.split("/", 1)): Counts(value)
            for key, value in data["counts"].items()
        }

    def __getitem__(self, key):
        return self._counts[key]

    def per(self, group):
        """Counts are reported per this many calls of a group."""
        return self.settings[group]["per"]

    def pairs(self, group):
        """The pairs of runs counted in each process of a group."""
        return self.settings[group]["pairs"]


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
        per = counts.per(group)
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


def print_standing(emit, counts):
    emit("#### Where the module stands")
    emit("")
    emit(
        "Instructions above the floor per call. Limit: the pure equivalent's, or, "
        f"where the path's C bound is above pure, {BOUND_SLACK:.2f} × the bound's."
    )
    emit("")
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
    emit(
        table(
            ["path", "module", "pure", "bound", "limit", "module / limit", "verdict"],
            rows,
        )
    )
    emit("")
    failure = next(row for row in standing(counts) if row["group"] == "failure")
    with_entry = failure["python bound"] + failure["entry"]
    emit(
        f"Bounds: {'; '.join(f'{COUNT_TITLES[g]}: {text}' for g, _, text in STANDING if text)}."
        f" The traceback entry alone costs {failure['entry']:+,.0f} (fail_with_entry"
        f" less fail); the Python-level bound of the failure path plus that entry is"
        f" {with_entry:+,.0f}, and the module is "
        f"{'at or below' if failure['module'] <= with_entry else 'above'} it "
        f"({failure['module'] - with_entry:+,.0f})."
    )
    emit("")


def own_standing(counts):
    """Per path of STANDING with a C bound: the own cost per call of the
    module, of plain-calls and of the bound, and the module's over the
    bound's."""
    rows = []
    for group, bound, _ in STANDING:
        if bound is None:
            continue
        per = counts.per(group)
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
    return statistics.median(
        module[offset][which] - plain[offset][which]
        for offset in module
        if module[offset][which] is not None
    ) / counts.per(group)


def function_name(function):
    """A function of the module's own code, in short."""
    name = function.replace("(anonymous namespace)::", "").replace("pct::", "")
    return re.sub(r"\(.*\)$", "", name)


def print_own_code(emit, counts):
    emit("#### The module's own code")
    emit("")
    emit(
        "Instructions per call of the C code itself: its functions and the "
        "interpreter functions that they call, less the Python code that they "
        "call (argparse's, os.path.isdir's), from callgrind's call graph, in "
        "which the evaluations of Python code are kept apart by their callers; "
        "for the module, plain-calls and the path's C bound, each counted in "
        "its process at the first type version offset. The cost of Python code "
        "moves with where the interpreter's objects lie; this does not."
    )
    emit("")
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
    emit(table(["path", "module", "plain-calls", "bound", "module / bound"], rows))
    emit("")


def print_shortcuts(emit, counts):
    emit("#### The shortcuts: the usual build against plain-calls")
    emit("")
    emit(
        "plain-calls is the module built with every shortcut of its call paths "
        "off (PRE_CONFIG_TESRA_PLAIN_CALLS=ON; src/runtime/runtime.h, "
        '"Shortcuts"), counted in processes laid out as the module\'s (the same '
        "command, an environment of the same size, the same type version "
        "offsets). Instructions per call; usual − plain-calls is the median over "
        "the offsets of the difference at each one, of the totals and of the "
        "own code (see above)."
    )
    emit("")
    rows = []
    for group in workloads.GROUPS:
        per = counts.per(group)
        rows.append(
            [
                COUNT_TITLES[group],
                f"{counts[(group, 'module')].total / per:,.0f}",
                f"{counts[(group, PLAIN_CALLS)].total / per:,.0f}",
                f"{same_layout_difference(counts, group, 0):+,.0f}",
                f"{same_layout_difference(counts, group, 1):+,.0f}",
            ]
        )
    emit(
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
    emit("")
    emit(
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
    emit("")
    for group in workloads.GROUPS:
        per = counts.per(group)

        def by_function(variant, group=group):
            totals = {}
            for function, cost in counts[(group, variant)].own.items():
                name = function_name(function)
                totals[name] = totals.get(name, 0) + cost
            return totals

        usual, plain = by_function("module"), by_function(PLAIN_CALLS)
        moved = [
            ((usual.get(name, 0) - plain.get(name, 0)) / per, name)
            for name in set(usual) | set(plain)
        ]
        moved = [cell for cell in moved if abs(cell[0]) >= 0.5]
        moved.sort(key=lambda cell: (-abs(cell[0]), cell[1]))
        emit(
            f"- {COUNT_TITLES[group]}: "
            + "; ".join(f"{name} {cost:+,.0f}" for cost, name in moved)
        )
    emit("")


def render(info, suite=None, counted=None):
    """The report of one run, as Markdown: its facts ``info`` (run.py's, as
    a results folder keeps them), the pyperf suite of its timings and the
    record of its instruction counts (either may be None)."""
    lines = []

    def emit(text):
        lines.append(text)

    timings = figures = None
    if suite is not None:
        timings = timing.timings_of(suite)
        figures = {group: timing.compare(timings, group) for group in TIMED_GROUPS}
    counts = None if counted is None else Record(counted)
    emit(f"## {MODULE} benchmark, {info['date']}")
    emit("")
    emit(f"- interpreter: {info['interpreter']}")
    emit(f"- machine: {info['machine']}; {info['load']} at the start")
    emit(
        f"- module: {info['module']} (sha256 {info['sha256'][:12]}), "
        f"source tree {info['head']}"
    )
    if info["plain-calls"]:
        emit(f"- plain-calls: {info['plain-calls']}")
    if timings:
        emit(
            f"- timings: {info['method']}; values kept as pyperf {info['pyperf']} "
            "runs. Times: median ± median absolute deviation of all values. "
            "Ratios and overheads: median over the triples of values (module, "
            "pure, floor) measured one right after the other; overhead ratios: "
            "ratio of the median overheads. In brackets: first to third "
            "quartile over the triples; for the targets, a 95% confidence "
            "interval from resampling the worker processes"
        )
    emit("")

    if timings:
        emit("### Time per call")
        emit("")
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
        emit(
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
        emit("")
        emit(
            "Floors: "
            + "; ".join(f"{TITLES[g]}: {FLOORS[g]}" for g in TIMED_GROUPS)
            + "."
        )
        emit("")
        emit("### Own overhead above the floor")
        emit("")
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
        emit(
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
        emit("")

    if counts:
        emit("### Instructions (callgrind)")
        emit("")
        emit(
            "Per 1,000 calls for output_path, per call for get_options, per "
            "import statement; every variant in a process of its own, counted "
            "between two markers, its runs of N and 2N calls differenced (the "
            "import statement counted alone)."
        )
        emit("")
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
        emit(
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
        emit("")
        for group in workloads.GROUPS:
            if len(counts[(group, "floor")].spread) > 1:
                pairs = counts.pairs(group)
                emit(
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
                emit("")
        emit("#### Where the module's overhead above the floor goes (instructions)")
        emit("")
        for group in COUNTED_GROUPS:
            cells = [
                f"{name_of(obj, function)} {cost:+,.0f}"
                for function, obj, cost in counts.above_floor[group]
                if cost > 0
            ]
            emit(f"- {COUNT_TITLES[group]}: " + "; ".join(cells))
        emit("")
        bound = bound_ratio(counts)
        emit(
            f"Bound of the failure path: {FLOORS['bound']}. Its overhead above "
            "the floor is "
            f"{'n/a' if bound is None else f'{bound:.4f}'} × pure's: the least that any "
            "implementation raising the same exception can reach, before the "
            "call into it and its own traceback entry."
        )
        emit("")
        over = {
            v: counts[("output_path", v)].total - counts[("output_path", "floor")].total
            for v in ("module", "pure", "vectorcall", "cached")
        }
        emit(
            f"Bound of the success path: {FLOORS['vectorcall']}; cached: "
            f"{FLOORS['cached']}. Above the floor, per "
            f"call: module {over['module'] / 1000:+,.0f}, pure {over['pure'] / 1000:+,.0f}, "
            f"vectorcall bound {over['vectorcall'] / 1000:+,.0f}, cached "
            f"{over['cached'] / 1000:+,.0f} instructions; the module "
            f"is {'below' if over['module'] < over['vectorcall'] else 'above'} the bound "
            f"and {'at or below' if over['module'] <= over['pure'] else 'above'} the pure "
            "equivalent."
        )
        emit("")

    if counts:
        print_standing(emit, counts)
        print_own_code(emit, counts)
        print_shortcuts(emit, counts)

    emit("### Targets")
    emit("")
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
    emit(table(header, rows))
    emit("")

    size, stripped, needed, note = (
        info["shared object"][key] for key in ("size", "stripped", "needed", "note")
    )
    emit("### Shared object")
    emit("")
    emit(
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
        emit("")
        emit(note)
    return "\n".join(lines) + "\n"


def name_of(obj, function):
    """A function and its shared object (a file name), in short."""
    function = function.replace("(anonymous namespace)::", "")
    function = re.sub(r"\(.*\)$", "", function)
    for prefix, tag in (
        (MODULE, "module"),
        ("libpython", "libpython"),
        ("libc.", "libc"),
    ):
        if obj.startswith(prefix):
            obj = tag
    return f"{function} [{obj}]"


# -- bench/README.md's results tables ------------------------------------------

README = os.path.join(record.HERE, "README.md")
BEGIN = "<!-- results: begin (python bench/report.py --readme makes this part) -->"
END = "<!-- results: end -->"


def deeper(text):
    """``text`` with every Markdown heading one level deeper."""
    return re.sub(r"^#", "##", text, flags=re.M)


def summary(info, counted):
    """The counts of a run in short: its facts, where the module stands, its
    own code and the shortcuts."""
    counts = Record(counted)
    lines = [
        f"- interpreter: {info['interpreter']}",
        f"- machine: {info['machine']}",
        f"- module: {info['module']} (sha256 {info['sha256'][:12]}), "
        f"source tree {info['head']}",
        f"- plain-calls: {info['plain-calls']}",
        f"- recorded with `{info['command']}` at {info['date']}",
        "",
    ]
    print_standing(lines.append, counts)
    print_own_code(lines.append, counts)
    print_shortcuts(lines.append, counts)
    return "\n".join(lines) + "\n"


def version_of(info):
    """The interpreter of a run and its version, as in "CPython 3.9.18"."""
    return info["interpreter"].split(" (", 1)[0]


def readme_tables(directory=record.RESULTS):
    """The results part of bench/README.md, made from the runs recorded under
    ``directory``: the whole report of every run with timings, then the
    counts of every version in short."""
    runs = [
        record.load(os.path.join(directory, label))
        for label in record.labels(directory)
    ]
    parts = [
        "These tables are made from the runs recorded in `bench/results` "
        "(`bench/results/X.Y/run.json`, and `timings.json.gz` where the run "
        "timed the calls); `tests/test_bench.py` checks that they are what "
        "`bench/report.py` makes of those files.",
        "",
    ]
    for info, suite, counted in runs:
        if suite is None:
            continue
        report = render(info, suite, counted)
        # The report's own heading names the run; here the version does.
        body = report.split("\n", 2)[2]
        parts += [
            f"### Latest results, {version_of(info)}: {info['date']}",
            "",
            f"Recorded with `{info['command']}`.",
            "",
            deeper(body).rstrip("\n"),
            "",
        ]
    counted_runs = [run for run in runs if run[2] is not None]
    if counted_runs:
        parts += ["### Every version, by instruction count", ""]
        for info, _, counted in counted_runs:
            parts += [
                f"#### {version_of(info)}",
                "",
                deeper(summary(info, counted)).rstrip("\n"),
                "",
            ]
    return "\n".join(parts)


def readme_parts(text):
    """(before, tables, after) of a README's text, split at the markers."""
    start = text.index(BEGIN) + len(BEGIN)
    end = text.index(END, start)
    return text[:start], text[start:end], text[end:]


def update_readme(path=README, directory=record.RESULTS):
    """Remakes the results tables between the markers of ``path``; returns
    whether they changed."""
    with open(path) as file:
        text = file.read()
    before, tables, after = readme_parts(text)
    made = "\n" + readme_tables(directory) + "\n"
    if made == tables:
        return False
    with open(path, "w") as file:
        file.write(before + made + after)
    return True


def main():
    parser = argparse.ArgumentParser(
        description="The benchmark's report of a recorded run, or "
        "bench/README.md's results tables remade from bench/results."
    )
    parser.add_argument(
        "--results", metavar="DIR", default=record.RESULTS, help="the results folder"
    )
    parser.add_argument(
        "--version",
        metavar="X.Y",
        default=record.label(),
        help="the run to report (default: this interpreter's)",
    )
    parser.add_argument(
        "--readme",
        action="store_true",
        help="remake bench/README.md's results tables from the results folder",
    )
    args = parser.parse_args()
    if args.readme:
        changed = update_readme(directory=args.results)
        print("bench/README.md: " + ("remade" if changed else "up to date"))
        return
    sys.stdout.write(render(*record.load(os.path.join(args.results, args.version))))


if __name__ == "__main__":
    main()
