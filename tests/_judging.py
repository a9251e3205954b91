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
(bench/pure_config.py under the same sweep: the same scenario first, the
other scenarios as a last resort, since the point a finding falls on depends
on what the process did before) meets the same; ``judge`` skips those
points.  Anything else fails, and so does any death of a call under "one"
that plain Python code does not share, and any call after which the module
no longer works.

Under the sanitizer the children's reports go to their own standard error
and count as findings: those whose stacks pass through the module fail;
those in the interpreter's code alone are the interpreter's own.

Importable in the children too (they classify their outcomes with it): the
standard library only.
"""

import re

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
    return outcome[0] == "raise" and outcome[1] == "MemoryError"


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
    if (outcome[0] == "raise" and reference[0] == "raise" and outcome[1] == reference[1]
            and outcome[2] == "" and not value.args):
        return "degraded"
    return "other"


def classify_import(outcome, value):
    """``classify`` for an import, whose reference is any module."""
    if outcome[0] == "return":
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
MEMORY_CORRUPTED = ("Fatal Python error: memory corrupted (a segmentation fault, "
                    "or an abort by the C library's heap checks)")
HEAP_CHECK = re.compile(r"^(corrupted |double free|free\(\)|malloc\(\)|realloc\(\)|"
                        r"malloc_consolidate\(\)|munmap_chunk\(\))", re.M)


# A sanitizer report in the interpreter's code alone: none of its stacks
# (where it happened, where the memory was freed, where it was allocated)
# passes through the module.  The interpreter is not instrumented, so the
# sanitizer sees only its frees; under injected allocation failures those are
# the interpreter's own failure paths (3.9 frees a code object's opcache
# twice when allocating it fails).
SANITIZER_IN_INTERPRETER = "Sanitizer: a report in the interpreter's code alone"
MODULE_FRAME = re.compile(r"Pre_config_tesra\.|pct::|src/runtime/")
SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: (\w+Sanitizer): (.*?)(?: on (?:address|unknown).*)?$"
                              r"|^.*runtime error: .*$", re.M)


def sanitizer_message(stderr):
    """The finding of a sanitizer report in ``stderr``, or None."""
    match = SANITIZER_REPORT.search(stderr)
    if match is None:
        return None
    end = stderr.find("SUMMARY:", match.start())
    report = stderr[match.start():end if end >= 0 else len(stderr)]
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
    r"tstate->current_frame->stackpointer != NULL' failed")
INTERPRETER_FRAME_CHECK = ("Fatal Python error: the debug interpreter's check of its own "
                           "unsaved stack pointer")


def fatal_message(stderr, returncode=None):
    """The interpreter's own account of a crash: a sanitizer's report first
    (see sanitizer_message), then its 'Fatal Python error' line
    (MEMORY_CORRUPTED for both forms of that), or None; a hang when the
    watchdog's timer signal ended the process."""
    import signal
    if returncode in (-signal.SIGALRM, "timeout"):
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
                    message == "Fatal Python error: Aborted" and HEAP_CHECK.search(stderr)):
                return MEMORY_CORRUPTED
            return message
    for line in stderr.splitlines():
        if "SUMMARY:" in line or "runtime error:" in line or line.startswith("Fatal:"):
            return line.strip()
    return None


# ---------------------------------------------------------------------------
# Wrong outcomes, named without what differs between the implementations

# A callee that returned NULL without an exception is reported by whoever
# notices: the evaluation loop, or the call machinery naming the callee.
LOST_EXCEPTION = re.compile(r"error return without exception set|"
                            r"returned NULL without setting an (exception|error)")


def _wording(outcome):
    type_, message = outcome[1:3]
    if type_ == "SystemError" and LOST_EXCEPTION.search(message):
        return "SystemError: a NULL result without an exception set"
    return f"{type_}: {re.sub(r' at 0x[0-9a-f]+', '', message)}"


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
BAD_INTERNAL_CALL = re.compile(r"^afterwards: (SystemError: [\w/.]+:\d+: "
                               r"bad argument to internal function|"
                               r"TypeError: attribute name must be string, not '\w+')$")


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
# The verdict on one sweep


def judge(label, result, pure_sweep, must_finish=True, pooled=None):
    """The verdict on a sweep of the module: (own, faults).  ``own`` lists
    the findings that are the interpreter's own, as (point, what); ``faults``
    the texts of all others.  A death or a wrong outcome is the interpreter's
    own when plain Python code doing the same work meets the same under the
    same injection: ``pure_sweep(full)`` runs that sweep (as sparse as the
    module's, or at every point), ``pooled()`` (a last resort) gives the
    findings of plain Python code across the other scenarios."""
    faults = []
    if result.points == 0:
        return [], [f"{label}: no point was tried"]
    if must_finish and result.clean is None:
        return [], [f"{label}: never ran clean ({result.summary()})"]
    needed = findings(result)
    if not needed and not result.crashes:
        return [], []
    # First as sparse as the module's sweep, then at every point.  Which
    # point a death falls on depends on what the process did before (a
    # MemoryError cannot be made once the interpreter's few spare ones are in
    # use), so the same finding may show elsewhere: across the other
    # scenarios, as a last resort.
    known = findings(pure_sweep(False))
    if not needed <= known:
        known |= findings(pure_sweep(True))
    if not needed <= known and pooled is not None:
        known |= pooled()
    own = []
    for crash in result.crashes:
        if crash.message in known and (crash.message.startswith("Fatal Python error:")
                                       or crash.message == HANG):
            own.append((crash.point, crash.message))
        elif crash.message in (SANITIZER_IN_INTERPRETER, INTERPRETER_FRAME_CHECK):
            # The module's memory errors are those whose stacks pass through
            # it; plain Python code meets the interpreter's own only where its
            # allocations happen to line up.
            own.append((crash.point, crash.message))
        else:
            faults.append(f"{label}: died at point {crash.point} (exit {crash.returncode}): "
                          f"{crash.message}\n{crash.stderr}")
    for point in result.problems:
        what = signature(point)
        if what in known or (MEMORY_CORRUPTED in known and corruption_after(what)):
            own.append((point.point, what))
        else:
            faults.append(f"{label}: wrong outcome at point {point.point}: {point}")
    return own, faults
