"""Instruction counts: the callgrind runs of the workloads and the parser of
callgrind's output.

Every variant of a call runs alone in a fresh process (workloads.py), and
each counted run lies between two calls of os.getppid(), at which callgrind
dumps and resets its counts, so that start-up and warm-up are never counted;
a figure is the difference of a pair of runs of N and 2N calls.  The counts
are kept as data (Counts.data), which the report and the results files take.
"""

import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import workloads
from common import (
    HERE,
    IMPORT_CODE,
    MODULE,
    PLAIN_CALLS,
    ROOT,
    VARIANTS,
    counted_variants,
    own_code,
    usable_cores,
)

# The import statement counted alone: between two calls of os.getppid(), the
# markers at which callgrind dumps and resets its counts, with the garbage
# collector run before and kept out.  The markers' own small cost is the same
# for every variant.
COUNTED_IMPORT = (
    "import gc, os; gc.collect(); gc.disable(); os.getppid(); {}; os.getppid()"
)
MARKER = "getppid"

# Instruction counts: calls made before any counting, calls made again before
# each counted run, calls counted (the difference between a run with CALLS and
# one with 2 * CALLS), and how many such pairs are counted, of which the
# median is reported.  Python code gets its global-lookup caches after 1024
# calls, and from 3.11 on code is specialised after a few runs, hence the
# first warm-up.  The code that get_options runs (argparse's) keeps
# respecialising itself on a schedule of its own, so one pair of its runs
# differs from the next; every variant runs alone in its own process, where
# the n-th pair of every variant falls at the same point of that schedule,
# and the median of five pairs is reported.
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
# code measured.  Where the interpreter's objects lie counts too, and that
# moves with the size of the environment.  Every process's figure goes into
# the report and the record (Counts.spread), which shows what the offsets
# move.  The failure path's figures move far less over offsets and
# environments, within what its comparisons resolve, and are counted at one
# offset.
TYPE_VERSION_OFFSETS = {
    "output_path": (0, 1, 2, 3, 5),
    "failure": (0,),
    "get_options": (0, 1, 2, 3, 5),
}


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

    def data(self):
        """These counts as data (JSON), shared objects by file name: the
        total, its part in each shared object, the totals of each process
        counted and by type version offset, and the own cost per function
        (own_sites' call sites summed by their function's name)."""
        objects = {}
        for obj, cost in self.objects.items():
            name = os.path.basename(obj)
            objects[name] = objects.get(name, 0) + cost
        own = None
        if self.own is not None:
            own = {}
            for (_, function, _), cost in self.own.items():
                own[function] = own.get(function, 0) + cost
        return {
            "total": self.total,
            "objects": objects,
            "spread": self.spread,
            "by_offset": [[offset, *pair] for offset, pair in self.by_offset.items()],
            "own_total": self.own_total,
            "own_by_function": own,
        }


# The functions of the module's overhead above the floor that a record keeps.
ABOVE_FLOOR = 6


def above_floor(counts, group):
    """[function, shared object's file name, instructions] of the functions
    that take the most of the module's overhead above the floor, most
    first."""
    module = counts[(group, "module")].functions
    floor = counts[(group, "floor")].functions
    extra = sorted(
        ((cost - floor.get(key, 0), key) for key, cost in module.items()),
        reverse=True,
    )[:ABOVE_FLOOR]
    return [[function, os.path.basename(obj), cost] for cost, (obj, function) in extra]


def record(counts):
    """The counts of count_instructions as data (JSON): the method's settings
    per group, the counts of every group and variant ("group/variant"), and
    where the module's overhead above the floor goes."""
    settings = {
        group: {
            "per": PER[group],
            "calls": COUNTED[group][2],
            "pairs": COUNTED[group][3],
            "offsets": list(TYPE_VERSION_OFFSETS[group]),
        }
        for group in workloads.GROUPS
    }
    settings["import"] = {"per": 1, "calls": 1, "pairs": 1, "offsets": [0]}
    return {
        "settings": settings,
        "counts": {
            f"{group}/{variant}": c.data() for (group, variant), c in counts.items()
        },
        "above_floor": {group: above_floor(counts, group) for group in settings},
    }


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
                    # The own cost moves far less from one offset to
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
    workers = max(1, min(len(jobs), usable_cores() - 1, 8))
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
