"""Running the reliability children from the tests, and what they report.

A child is a fresh interpreter that imports a child module (_child, and
_leak_child and _sweep_child for their own jobs) and calls one of its entry
points (``child_command``).  A sweep's children report one record per
failure point (_records); ``run_sweep`` notes the points they lived through
and turns a death into a ``Crash``, and keeps starting children, each from
the point after the last one reported, until the sweep runs clean
(``clean_run`` points in a row give the reference outcome), reaches its
limit, or has met enough deaths that nothing excuses.  ``run_points`` runs
one fresh child per point instead.
"""

import os
import re
import textwrap
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Set, Union

import _judging as judging
from _records import Point, Reference, Stopped, read
import support
from support import HERE

# Set by scripts/sanitize: the module was built with AddressSanitizer and runs
# with PYTHONMALLOC=malloc, so pymalloc's block count stays at zero.
UNDER_SANITIZER = bool(os.environ.get("PCT_UNDER_SANITIZER"))


def child_command(entry, *args, **kwargs):
    """The -c source of a child that calls ``entry``: a function of _child,
    or "module.function" for another child module's
    ("_sweep_child.child_sweep")."""
    module, _, function = entry.rpartition(".")
    module = module or "_child"
    call_args = ", ".join(
        [repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()]
    )
    return textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(HERE)!r})
        import {module}
        {module}.{function}({call_args})
    """)


def _reports_to_stderr(name):
    """A sanitizer's options with its log file taken out: reports then go to
    the process's standard error."""
    value = os.environ.get(name)
    return None if value is None else re.sub(r"(^|:)log_path=[^:]*", "", value)


# Under the sanitizer a sweep judges its children's reports itself (see
# judging.fatal_message), so they go to the children's standard error, not
# to the run's log files.
SWEEP_ENV = {
    name: value
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")
    for value in [_reports_to_stderr(name)]
    if value is not None
}


def run_child(code, cwd, env=None, timeout=300, python=None):
    """A reliability child (support.run_child): ``code`` in ``cwd``, with a
    fixed hash seed unless the run sets one, faulthandler on and ``env`` laid
    over that.  A dying child may print freed memory (the debug allocator
    marks it with bytes that are no UTF-8); its death is judged all the same.
    A hang counts as a crash: its returncode is support.TIMEOUT, and what the
    child said so far is kept."""
    full_env = {
        "PYTHONHASHSEED": os.environ.get("PYTHONHASHSEED", "0"),
        "PYTHONFAULTHANDLER": "1",
        **(env or {}),
    }
    return support.run_child(
        code,
        env=full_env,
        cwd=cwd,
        timeout=timeout,
        python=python,
        errors="backslashreplace",
        hang=True,
    )


def last_report(proc):
    """The JSON report on a child's last stdout line."""
    return proc.json()


# ---------------------------------------------------------------------------
# Records


@dataclass(frozen=True)
class Crash:
    """A failure point that ended the child."""

    point: int
    returncode: Union[int, str]  # "timeout": the runner's own limit ran out
    message: Optional[str]  # judging.fatal_message
    stderr: str  # the end of the child's standard error
    first: Optional[int] = None  # the first point the child tried

    @classmethod
    def of(cls, point, proc, first=None):
        return cls(
            point,
            proc.returncode,
            judging.fatal_message(proc.stderr, proc.returncode),
            proc.stderr[-6000:],
            point if first is None else first,
        )


@dataclass
class SweepResult:
    """What a sweep found."""

    mode: str = "one"  # "one" or "from"
    reference: Optional[dict] = None  # the outcome without injection
    kinds: Counter = field(default_factory=Counter)
    points: int = 0  # points tried, deaths included
    crashes: List[Crash] = field(default_factory=list)
    problems: List[Point] = field(default_factory=list)
    clean: Optional[int] = None  # first point the call no longer reaches
    entries: Set[tuple] = field(default_factory=set)  # of memory failures
    sites: Dict[int, tuple] = field(default_factory=dict)  # point: Point.site

    def note(self, point):
        self.points += 1
        self.kinds[point.kind] += 1
        if point.site is not None:
            self.sites[point.point] = point.site
        if point.entries is not None:
            self.entries.add(point.entries)
        if point.problem:
            self.problems.append(point)

    def died(self, crash):
        self.points += 1
        self.crashes.append(crash)

    def unexplained(self):
        return sum(1 for c in self.crashes if c.message is None)

    def summary(self):
        return {
            "points": self.points,
            "kinds": dict(self.kinds),
            "clean": self.clean,
            "crashes": [(c.point, c.returncode, c.message) for c in self.crashes],
            "problems": len(self.problems),
        }


# ---------------------------------------------------------------------------
# The runner


def run_sweep(
    command,
    mode,
    cwd,
    stride=1,
    max_points=100000,
    clean_run=32,
    timeout=300,
    reference=None,
):
    """Sweeps in children until the sweep runs clean.  ``command(start,
    limit)`` is the source of a child that tries at most ``limit`` points
    from ``start`` on, in steps of ``stride``, and reports them; a child may
    stop early (at the first success of an import, or once it ran clean), and
    the next one goes on from there.  A death counts at the point after the
    last one reported, and the next child starts after it.  ``reference`` is
    the outcome without injection where the children do not report it."""
    result = SweepResult(mode, reference)
    start = 0
    in_a_row = 0
    while result.points < max_points:
        proc = run_child(
            command(start, max_points - result.points),
            cwd,
            timeout=timeout,
            env=SWEEP_ENV,
        )
        last = None
        stopped = False
        for record in read(proc.stdout):
            if isinstance(record, Reference):
                result.reference = record.outcome
            elif isinstance(record, Point):
                result.note(record)
                last = record.point
                in_a_row = in_a_row + 1 if record.kind == "reference" else 0
            elif isinstance(record, Stopped):
                stopped = True
        if proc.returncode == 0:
            if in_a_row >= clean_run:
                result.clean = last - (clean_run - 1) * stride
                return result
            if stopped:
                return result
            if last is None:
                raise AssertionError(f"a sweep child reported nothing:\n{proc.stderr}")
            start = last + stride
            continue
        if result.reference is None:
            raise AssertionError(
                f"the child failed before sweeping:\n{proc.stdout}\n{proc.stderr}"
            )
        crash = start if last is None else last + stride
        result.died(Crash.of(crash, proc, start))
        in_a_row = 0
        if result.unexplained() >= 3:
            break  # deaths that nothing can excuse: enough to fail on
        start = crash + stride
    return result


def deaths_in_steps(sites, steps, run_at):
    """Plain Python code under "from" where it fails in ``steps``:
    ``run_at(points)`` runs those points (a SweepResult); ``sites`` is its
    sweep under "one".  First three points of each step (see
    judging.points_in); then, for the steps where none of them died, every
    point at which it raised there.  The interpreter's own hangs can sit in
    a short stretch of a step: 3.13's exception unwinding spins for ever
    when it cannot allocate the number of the last instruction that it
    pushes for an except clause (argparse's add_argument, in the parser's
    __init__, at a few of that step's points).
    tests/test_judging.py's test_a_step_where_its_three_points_show_no_death_is_looked_at_whole
    shows the second look."""
    first = judging.points_in(sites, steps)
    result = run_at(first)
    died = [judging.place(crash, result) for crash in result.crashes]
    left = {s for s in steps if not any(judging.same_place({s}, at) for at in died)}
    if not left:
        return result
    return run_at(sorted(set(first) | set(judging.points_in(sites, left, each=None))))


def run_points(points, command, mode, cwd, workers, timeout=300):
    """One fresh child per failure point, ``workers`` at a time;
    ``command(point)`` is its source, which reports that one point."""

    def one(point):
        return point, run_child(command(point), cwd, timeout=timeout, env=SWEEP_ENV)

    result = SweepResult(mode, {"kind": "return"})
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for point, proc in pool.map(one, points):
            reported = [r for r in read(proc.stdout) if isinstance(r, Point)]
            if proc.returncode != 0 or not reported:
                result.died(Crash.of(point, proc))
            else:
                result.note(reported[0])
    return result


# ---------------------------------------------------------------------------
# The sweeps of the tests


def sweep(
    name,
    impl,
    mode,
    cwd,
    stride=1,
    max_points=100000,
    clean_run=32,
    module_path=None,
    timeout=300,
    empty_free_lists=False,
):
    """Sweeps the failure point over scenario ``name``."""

    def command(start, limit):
        return child_command(
            "_sweep_child.child_sweep",
            name,
            impl,
            mode,
            start,
            stride,
            limit,
            clean_run,
            module_path=module_path,
            empty_free_lists=empty_free_lists,
        )

    return run_sweep(command, mode, cwd, stride, max_points, clean_run, timeout)


def sweep_at(points, name, impl, mode, cwd, workers, timeout=300):
    """The failure at each of ``points`` of scenario ``name``, each in a
    child of its own."""

    def command(point):
        return child_command(
            "_sweep_child.child_sweep", name, impl, mode, point, 1, 1, 1
        )

    return run_points(points, command, mode, cwd, workers, timeout)


def import_sweep(
    mode,
    preload,
    cwd,
    max_points=100000,
    clean_run=32,
    timeout=300,
    impl="native",
    stride=1,
    empty_free_lists=False,
):
    """The import sweep with as few processes as possible: each child tries
    failure points in turn until an import succeeds; the next child goes on
    from there, until ``clean_run`` imports in a row succeed."""

    def command(start, limit):
        return child_command(
            "_sweep_child.child_import_sweep",
            mode,
            preload,
            start,
            limit,
            impl=impl,
            stride=stride,
            empty_free_lists=empty_free_lists,
        )

    return run_sweep(
        command,
        mode,
        cwd,
        stride,
        max_points,
        clean_run,
        timeout,
        reference={"kind": "return"},
    )


def import_points(points, mode, preload, cwd, workers, timeout=300, impl="native"):
    """The import with the failure at each of ``points`` in a fresh process."""

    def command(point):
        return child_command(
            "_sweep_child.child_import_point", point, mode, preload, impl=impl
        )

    return run_points(points, command, mode, cwd, workers, timeout)
