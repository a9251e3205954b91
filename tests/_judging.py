"""How the allocation-failure sweeps judge what they find.

At every failure point the outcome of the call must be the uninjected one, a
MemoryError, an exception caused by one, or the reference's exception bare of
its message (``classify``); right after it a plain call must give the
uninjected outcome again.  Anything else is a finding, and so is the death
of the child.

The interpreter itself does not always survive.  Under "from" it can die (a
MemoryError that cannot be made once its few spare ones are in use, an
overflow it cannot recover from) or hang (3.11 on: its evaluation loop spins
on an exception it cannot create; a lock of the import system left held),
and from 3.12 on a single failed allocation can make it lose the exception
it was raising (a SystemError about a NULL result without an exception) or
corrupt memory (a segmentation fault, or an abort by the C library's heap
checks, whichever notices first: one finding; a process that goes on with
corrupted memory then fails the interpreter's own type checks, "bad
argument to internal function").  Such a finding counts as the
interpreter's own only when plain Python code doing the same work
(tests/pure_config.py under the same sweep) meets the same; ``judge`` skips
those points.  Anything else fails, and so does any call after which the
module no longer works.

A wrong outcome, and before 3.11 a death too (with places, below), is
matched by what went wrong
(``signature``, the fatal message): plain Python code shows the same in the
same scenario, or as a last resort in any other scenario (the point a
finding falls on depends on what the process did before: a MemoryError
cannot be made once the interpreter's few spare ones are in use).

With places (from 3.11 on, see STRICT_PLACES) a
death counts only where plain Python code dies with the same message in the
same scenario and mode at the same place (``place``); deaths elsewhere, and
those of other scenarios, excuse none.  A point number is no
place: the module and plain Python code make different numbers of
allocations before any step, so allocation n of one is not allocation n of
the other.  What both do alike is the Python code they run (the scenario's
call, argparse, os, the import system's common steps), and the interpreter
says where in it a failure happened: a place is read from Python-level
stacks with the implementations' own frames (pure_config.py, the loaders)
taken out, as a ``step``: the call into the shared code and the function
that its running line had called.

- Under "from" every allocation from the point on fails, so the interpreter
  can take no further step that allocates: it dies or spins in the step
  where the failure met it, and the stack that faulthandler dumps at the
  death (at the watchdog's signal, for a hang) names that step.  Where a
  spinning interpreter is caught, in that call or in the function it had
  called, depends on the moment, so a step ending in a call of the shared
  code takes in the deeper steps of that call (``same_place``).
- Under "one" only that allocation fails, and memory it corrupted may be
  noticed much later (making the next parser, walking a traceback), so the
  stack at the death says nothing about the point.  The points around it
  do: the sweep keeps, for every point that raised, where its exception came
  from (its traceback without the implementations' frames, the "site").
  The place of a death is the steps of the nearest such points before and
  after it; two deaths are at one place when a step is next to both.

The failed allocation of a matched death thus lies in the same call into
the shared code, at the same depth of it, in both; plain Python code dies
there too, so the interpreter dies there whoever calls it.  A failure in an
implementation's own code has only the scenario's call for its step; it is
matched only by a death of plain Python code in its own code, in the same
scenario and mode.  Corrupted memory is not noticed at every point where it
happens; hence steps, and the neighbours on both sides, rather than single
lines: finer places leave real interpreter deaths unmatched.

Under the sanitizer the children's reports go to their own standard error
and count as findings: those whose stacks pass through the module fail;
those in the interpreter's code alone are the interpreter's own.

Importable in the children too (they classify their outcomes with it): the
standard library only.
"""

import re
import sys

# ---------------------------------------------------------------------------
# The outcome at one failure point


def memory_in_chain(exc):
    """Whether a MemoryError is ``exc`` or in its chain of causes and
    contexts."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, MemoryError):
            return True
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return False


def is_memory_outcome(outcome):
    return outcome["kind"] == "raise" and outcome["type"] == "MemoryError"


def classify(outcome, value, reference):
    """How an outcome under injection relates to the reference outcome:

    'reference'  as without injection (the failed allocation was one the call
                 could do without, or came after its last one);
    'memory'     MemoryError;
    'caused'     another exception with a MemoryError in its cause or context;
    'degraded'   the reference's own exception type without its message: the
                 interpreter's PyErr_Format raises the requested type bare
                 when building the message fails (plain Python code shows the
                 same for its argument errors);
    'other'      anything else, which is a fault."""
    if outcome == reference:
        return "reference"
    if is_memory_outcome(outcome):
        return "memory"
    if isinstance(value, BaseException) and memory_in_chain(value):
        return "caused"
    if (
        outcome["kind"] == "raise"
        and reference["kind"] == "raise"
        and outcome["type"] == reference["type"]
        and outcome["message"] == ""
        and not value.args
    ):
        return "degraded"
    return "other"


def classify_import(outcome, value):
    """``classify`` for an import, whose reference is any module."""
    if outcome["kind"] == "return":
        return "reference"
    if is_memory_outcome(outcome):
        return "memory"
    if memory_in_chain(value):
        return "caused"
    return "other"


# ---------------------------------------------------------------------------
# A child's death, named by what happened

HANG = "Timeout: no answer at one failure point (a hang)"

# Corrupted memory shows either as a segmentation fault or, when the C
# library's heap checks notice it first, as an abort after one of its
# messages; where a process happens to notice depends on its heap layout.
MEMORY_CORRUPTED = (
    "Fatal Python error: memory corrupted (a segmentation fault, "
    "or an abort by the C library's heap checks)"
)
HEAP_CHECK = re.compile(
    r"^(corrupted |double free|free\(\)|malloc\(\)|realloc\(\)|"
    r"malloc_consolidate\(\)|munmap_chunk\(\))",
    re.M,
)


# A sanitizer report in the interpreter's code alone: none of its stacks
# (where it happened, where the memory was freed, where it was allocated)
# passes through the module.  The interpreter is not instrumented, so the
# sanitizer sees only its frees; under injected allocation failures those are
# the interpreter's own failure paths (3.9 frees a code object's opcache
# twice when allocating it fails).
SANITIZER_IN_INTERPRETER = "Sanitizer: a report in the interpreter's code alone"
MODULE_FRAME = re.compile(r"Pre_config_tesra\.|pct::|src/runtime/")
SANITIZER_REPORT = re.compile(
    r"^==\d+==ERROR: (\w+Sanitizer): (.*?)(?: on (?:address|unknown).*)?$"
    r"|^.*runtime error: .*$",
    re.M,
)


def sanitizer_message(stderr):
    """The finding of a sanitizer report in ``stderr``, or None."""
    match = SANITIZER_REPORT.search(stderr)
    if match is None:
        return None
    end = stderr.find("SUMMARY:", match.start())
    report = stderr[match.start() : end if end >= 0 else len(stderr)]
    if match.group(1) is None or MODULE_FRAME.search(report):
        return f"Sanitizer: {match.group(0).strip()} (through the module)"
    return SANITIZER_IN_INTERPRETER


# A debug interpreter's check of its own frame bookkeeping: an object freed
# while the evaluation loop has not saved its stack pointer.  Only the loop's
# own instructions run in that state (3.14's list append, when growing the
# list fails, frees the item there); every call into the module saves the
# pointer first, so the module cannot bring it about.
UNSAVED_STACK_POINTER = re.compile(
    r"_Py_Dealloc: Assertion `tstate->current_frame == NULL \|\| "
    r"tstate->current_frame->stackpointer != NULL' failed"
)
INTERPRETER_FRAME_CHECK = (
    "Fatal Python error: the debug interpreter's check of its own unsaved stack pointer"
)


def fatal_message(stderr, returncode=None):
    """The interpreter's own account of a crash: a sanitizer's report first
    (see sanitizer_message), then its 'Fatal Python error' line
    (MEMORY_CORRUPTED for both forms of that), or None; a hang when one of
    the watchdog's timer signals ended the process."""
    import signal

    if returncode in (-signal.SIGPROF, -signal.SIGALRM, "timeout"):
        return HANG
    reported = sanitizer_message(stderr)
    if reported is not None:
        return reported
    if UNSAVED_STACK_POINTER.search(stderr):
        return INTERPRETER_FRAME_CHECK
    for line in stderr.splitlines():
        if line.startswith("Fatal Python error:"):
            message = line.strip()
            if message == "Fatal Python error: Segmentation fault" or (
                message == "Fatal Python error: Aborted" and HEAP_CHECK.search(stderr)
            ):
                return MEMORY_CORRUPTED
            return message
    for line in stderr.splitlines():
        if "SUMMARY:" in line or "runtime error:" in line or line.startswith("Fatal:"):
            return line.strip()
    return None


# ---------------------------------------------------------------------------
# Where a death happened

# A frame of faulthandler's dump, and the head of a thread's stack in it.
DUMP_FRAME = re.compile(r'^  File "(.*)", line (\d+) in (.*)$')
DUMP_THREAD = re.compile(
    r"^(Current thread|Thread) 0x[0-9a-f]+ \(most recent call first\):$"
)
# The files of the implementations' own code and of their loaders, which is
# where the work of the module and of plain Python code differs.
OWN_FILES = re.compile(
    r"(^|/)pure_config\.py$|^<frozen importlib\._bootstrap_external>$"
)


def death_stack(stderr):
    """The Python-level stack at a death, from faulthandler's dump of the
    thread that died (the first one dumped): [file name, function, line],
    innermost first, without the implementations' own frames."""
    stack = []
    inside = False
    for line in stderr.splitlines():
        if DUMP_THREAD.match(line):
            if inside:
                break
            inside = True
            continue
        frame = DUMP_FRAME.match(line) if inside else None
        if frame is not None:
            path, number, function = frame.groups()
            if not OWN_FILES.search(path):
                stack.append((path.rsplit("/", 1)[-1], function, int(number)))
        elif inside and stack:
            break
    return tuple(stack)


# How much of a stack names a step of the shared work: the injected call
# itself, the scenario's call, the call into the shared code (argparse's
# parse_args, say), and the function that the line running there called.
STEP_DEPTH = 4


def step(frames):
    """The step of the shared work that ``frames`` (outermost first) were
    in: the frames from the injected call on, STEP_DEPTH of them, the last
    without its line."""
    frames = list(frames)
    anchor = next((i for i, f in enumerate(frames) if f[1] == "_inject"), 0)
    kept = frames[anchor : anchor + STEP_DEPTH]
    return tuple(kept[:-1]) + tuple((f[0], f[1], None) for f in kept[-1:])


def place(crash, result):
    """Where in the work that both implementations do the failed allocation
    of a death lies (the module's docstring says why this way), as a set of
    steps:

    under "from", the step of the Python-level stack at the death;
    under "one", the steps of the nearest points before and after it in the
    same sweep that came back with an exception (their sites)."""
    import bisect

    if result.mode == "from":
        return frozenset([step(reversed(death_stack(crash.stderr)))])
    points = sorted(result.sites)
    i = bisect.bisect_left(points, crash.point)
    near = points[max(0, i - 1) : i] + points[i : i + 1]
    return frozenset(step(result.sites[p]) for p in near)


def reach(crash, result):
    """The steps of every point that the child which died went through
    before its death: memory corrupted at any of them may be what the death
    noticed."""
    return frozenset(
        step(site)
        for p, site in result.sites.items()
        if crash.first is not None and crash.first <= p < crash.point
    )


def points_in(result, steps, each=3):
    """Up to ``each`` points per step of ``steps`` (the first, the middle and
    the last; None: every one) at which ``result``, a sweep under "one",
    raised in that step, or deeper in the call that it ends in (as
    ``same_place`` matches them): where to look for a death of the same step
    under "from".  A spinning interpreter caught in a call stops at the
    call's own frame, while the allocations that fail there are made in the
    functions that it calls."""
    found = {}
    for point in sorted(result.sites):
        at = step(result.sites[point])
        for wanted in steps:
            if _within(wanted, at):
                found.setdefault(wanted, []).append(point)
    chosen = set()
    for points in found.values():
        if each is None:
            chosen.update(points)
            continue
        chosen.update(
            points[i * (len(points) - 1) // max(1, each - 1)]
            for i in range(min(each, len(points)))
        )
    return sorted(chosen)


def same_place(a, b):
    """Whether two places (see ``place``) share a step.  A step that ends in
    a call into the shared code also takes in the deeper steps of that call:
    where a spinning interpreter is caught (in the call, or in the function
    it had called) depends on the moment."""
    return any(_within(x, y) or _within(y, x) for x in a for y in b)


def _within(outer, inner):
    """Whether step ``inner`` is ``outer`` or lies inside its last call; an
    implementation's own code (the scenario's call alone) only in itself."""
    if outer == inner:
        return True
    depth = len(outer)
    return (
        2 < depth < len(inner)
        and outer[:-1] == inner[: depth - 1]
        and outer[-1][:2] == inner[depth - 1][:2]
    )


# From 3.11 on a death is matched by its place, not by its message alone.
# Before 3.11 its deaths under injection are fatal errors about exceptions it
# cannot make (no MemoryError left to normalize, a stack overflow it cannot
# recover from): where they fall depends on how many spare MemoryErrors the
# process has used, not on the step it was in, so the message rule holds.
STRICT_PLACES = sys.version_info >= (3, 11)


# ---------------------------------------------------------------------------
# Wrong outcomes, named without what differs between the implementations

# A callee that returned NULL without an exception is reported by whoever
# notices: the evaluation loop, or the call machinery naming the callee.
LOST_EXCEPTION = re.compile(
    r"error return without exception set|"
    r"returned NULL without setting an (exception|error)"
)
LOST_WORDING = "SystemError: a NULL result without an exception set"


def _wording(outcome):
    kind = outcome["kind"]
    if kind == "raise":
        type_, message = outcome["type"], outcome["message"]
    else:
        # What came back, or the exit code, and what went to stdout.
        what = outcome["value"] if kind == "return" else repr(outcome["code"])
        type_, message = what, outcome["stdout"]
    if type_ == "SystemError" and LOST_EXCEPTION.search(message):
        return LOST_WORDING
    return f"{type_}: {re.sub(r' at 0x[0-9a-f]+', '', message)}"


# Standard-library code that never calls into the module: the scenarios
# replace os in the module's namespace only, so the real os and shutil run
# nothing but their own and the interpreter's code; the regular expression
# compiler (a module of its own up to 3.10) takes only argparse's patterns.
MODULE_FREE_FILES = frozenset(
    {"os.py", "shutil.py", "re.py", "sre_compile.py", "sre_parse.py"}
)


def lost_in_module_free_code(point):
    """Whether a wrong outcome is an exception that the interpreter lost in
    code that cannot call into the module: the innermost entry of its
    traceback (the "site") is a frame of such code, so the call that
    returned NULL without an exception was made there, to the interpreter
    or to that code, and the module did not take part in it.  (3.9 shows
    this in os.environ's lookup of an unset variable for argparse's
    formatter, and 3.10 in re.compile for the same formatter, at points that
    depend on the process's memory layout, so that plain Python code under
    the same sweep need not meet them.)  The
    module must still work right after the point."""
    return (
        point.outcome is not None
        and _wording(point.outcome) == LOST_WORDING
        and point.after is True
        and point.works is not False
        and bool(point.site)
        and point.site[-1][0] in MODULE_FREE_FILES
    )


def signature(point):
    """What went wrong at a point (a _runner.Point), without what differs
    between the module and plain Python code for the same fault (object
    addresses, and who noticed a lost exception)."""
    if point.works is False:
        return "afterwards: the module no longer works"
    if point.after is False:
        return f"afterwards: {_wording(point.after_outcome)}"
    return _wording(point.outcome)


# An object of the wrong kind where the interpreter checks one: how corrupted
# memory shows when it does not crash the process (3.12 once handed argparse's
# setattr an action where the action's name belongs).
BAD_INTERNAL_CALL = re.compile(
    r"^afterwards: (SystemError: [\w/.]+:\d+: "
    r"bad argument to internal function|"
    r"TypeError: attribute name must be string, not '\w+')$"
)


def corruption_after(what):
    """Whether a finding is the later sign of memory that an earlier point
    corrupted: counted as the interpreter's own only where plain Python code
    under the same sweep corrupts memory too."""
    return BAD_INTERNAL_CALL.match(what) is not None


def findings(result):
    """The deaths and wrong outcomes of a sweep, as comparable texts."""
    found = {c.message for c in result.crashes if c.message}
    return found | {signature(p) for p in result.problems}


# ---------------------------------------------------------------------------
# The verdict on one sweep, rule by rule (``judge`` applies them in order)


def untried(label, result):
    """A sweep that tried no point did no work: that alone fails it."""
    if result.points == 0:
        return f"{label}: no point was tried"
    return None


def unfinished(label, result, must_finish):
    """A sweep that must finish (``must_finish``) and never ran clean did not
    reach the end of the call: that alone fails it."""
    if must_finish and result.clean is None:
        return f"{label}: never ran clean ({result.summary()})"
    return None


def found_nothing(result):
    """A sweep without deaths or wrong outcomes passes, and needs no plain
    Python code to compare with."""
    return not findings(result) and not result.crashes


def excusable_death(message):
    """Deaths that plain Python code can show to be the interpreter's own:
    its fatal errors and its hangs."""
    return message is not None and (
        message.startswith("Fatal Python error:") or message == HANG
    )


def death_place(crash, result):
    """Where a death of ``result`` lies: memory corrupted may have been
    corrupted at any point the child went through, in either implementation
    (``place`` and ``reach``); any other death happened at its own point
    (``place``)."""
    if crash.message == MEMORY_CORRUPTED:
        return place(crash, result) | reach(crash, result)
    return place(crash, result)


class Known:
    """What plain Python code doing the same work was seen to meet: its
    ``findings`` (fatal messages and signatures of wrong outcomes) and its
    ``deaths``, as (message, place)."""

    def __init__(self):
        self.findings = set()
        self.deaths = []

    def shares(self, message, at):
        """Whether plain Python code died with ``message`` at place ``at``."""
        return any(
            message == known and same_place(at, where) for known, where in self.deaths
        )


def known_to_plain_python(result, pure_sweep, pooled, strict):
    """What plain Python code meets under the same injection: first its sweep
    as sparse as the module's, then, unless that showed every finding (and,
    with ``strict``, every excusable death at its place), its sweep at every
    point, which with ``strict`` may look at the steps of the deaths still
    unmatched alone.  Which point a finding falls on depends on what the
    process did before (a MemoryError cannot be made once the interpreter's
    few spare ones are in use), so the same finding may show elsewhere:
    across the other scenarios (``pooled()``), as a last resort, for the
    findings still missing; with ``strict`` those match no death, which
    needs a place."""
    needed = findings(result)
    deaths = [
        (c.message, death_place(c, result))
        for c in result.crashes
        if excusable_death(c.message)
    ]
    known = Known()
    for full in (False, True):
        unmatched = [death for death in deaths if not known.shares(*death)]
        if full and needed <= known.findings and (not strict or not unmatched):
            break
        steps = frozenset().union(*(at for _, at in unmatched)) if strict else None
        pure = pure_sweep(full, steps)
        known.findings |= findings(pure)
        known.deaths += [(c.message, death_place(c, pure)) for c in pure.crashes]
    if not needed <= known.findings and pooled is not None:
        known.findings |= pooled()
    return known


def death_matched(crash, result, known, strict):
    """A fatal error or hang is the interpreter's own where plain Python code
    meets it too: with ``strict``, dying with the same message at the same
    place (see ``place``) in the same scenario and mode; without, the same
    message anywhere."""
    if not excusable_death(crash.message):
        return False
    if strict:
        return known.shares(crash.message, death_place(crash, result))
    return crash.message in known.findings


def interpreters_own_failure_path(crash):
    """A sanitizer's report in the interpreter's code alone, and the debug
    interpreter's check of its own unsaved stack pointer, are the
    interpreter's own without plain Python code: the module's memory errors
    are those whose stacks pass through it, and plain Python code meets the
    interpreter's own only where its allocations happen to line up."""
    return crash.message in (SANITIZER_IN_INTERPRETER, INTERPRETER_FRAME_CHECK)


def death_fault(label, crash, result, strict):
    """The fault of any other death: its point, exit, message, its place
    (with ``strict``, for an excusable one) and the end of its stderr."""
    at = (
        f" at {sorted(death_place(crash, result), key=str)}"
        if strict and excusable_death(crash.message)
        else ""
    )
    return (
        f"{label}: died at point {crash.point} (exit {crash.returncode}): "
        f"{crash.message}{at}\n{crash.stderr}"
    )


def seen_in_plain_python(what, known):
    """A wrong outcome is the interpreter's own where plain Python code shows
    the same (``signature``)."""
    return what in known.findings


def later_sign_of_corruption(what, known):
    """A later sign of corrupted memory (``corruption_after``) is the
    interpreter's own where plain Python code corrupts memory too."""
    return MEMORY_CORRUPTED in known.findings and corruption_after(what)


def judge(
    label, result, pure_sweep, must_finish=True, pooled=None, strict=STRICT_PLACES
):
    """The verdict on a sweep of the module: (own, faults).  ``own`` lists
    the findings that are the interpreter's own, as (point, what); ``faults``
    the texts of all others.  A death or a wrong outcome is the interpreter's
    own when plain Python code doing the same work meets the same under the
    same injection: ``pure_sweep(full, steps)`` runs that sweep (as sparse
    as the module's, or denser; ``steps``, with ``strict``, are those of the
    deaths not matched yet, where the denser one may look only), ``pooled()``
    (a last resort) gives the
    findings of plain Python code across the other scenarios.  With
    ``strict`` a death is the interpreter's own only where plain Python code
    dies with the same message at the same place (see ``place``), in the
    same scenario; without it the same message anywhere will do.  The rules,
    in the order applied: ``untried``, ``unfinished``, ``found_nothing``,
    ``known_to_plain_python``; for each death ``death_matched``,
    ``interpreters_own_failure_path``, else ``death_fault``; for each wrong
    outcome ``seen_in_plain_python``, ``later_sign_of_corruption``,
    ``lost_in_module_free_code``, else a fault."""
    fault = untried(label, result) or unfinished(label, result, must_finish)
    if fault is not None:
        return [], [fault]
    if found_nothing(result):
        return [], []
    known = known_to_plain_python(result, pure_sweep, pooled, strict)
    own, faults = [], []
    for crash in result.crashes:
        if death_matched(crash, result, known, strict) or (
            interpreters_own_failure_path(crash)
        ):
            own.append((crash.point, crash.message))
        else:
            faults.append(death_fault(label, crash, result, strict))
    for point in result.problems:
        what = signature(point)
        if (
            seen_in_plain_python(what, known)
            or later_sign_of_corruption(what, known)
            or lost_in_module_free_code(point)
        ):
            own.append((point.point, what))
        else:
            faults.append(f"{label}: wrong outcome at point {point.point}: {point}")
    return own, faults
