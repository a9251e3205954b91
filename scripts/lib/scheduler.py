"""Runs the parts of scripts/test side by side within a core budget.

scripts/test keeps the table of parts (its declare_parts) and chooses the
ones this run has; it hands them over on this command line, and this module
runs them, in CPython 3.9 or later, with the standard library only:

    scheduler.py --cores N --jobs N --heartbeat S --logs DIR [--tree DIR]
        [--about TEXT] [--note TEXT]... [--kill-after S]
        [--root LIMIT ABOUT COUNT WORD...] [--first COUNT WORD...]
        [--part NAME LIMIT NEEDS COUNT VAR=VALUE... COUNT WORD...]...

Each COUNT is the number of words that follow it in that list, so that every
word of a command (a "--" among pytest's arguments, spaces, quotes) reaches
the command as it was given, with no quoting.  LIMIT is in seconds.

- The parts start in the order given, each as soon as it can: at most --jobs
  at once, and the parts running hold at most --cores cores.  A part's share
  is an even part of the free cores among the parts still to start (the
  rounding to the earlier ones), at least one and at most WIDEST; it gets it
  as PCT_CORES.
- The root (--root: the command that makes or checks the Debian sid root)
  starts first and holds one core until it ends.  A part whose NEEDS is
  "root" waits for it; when it fails, those parts are left out.  Its status
  3 means "not available here", which is a note and no failure.
- --first is a command run to its end after the root has started and before
  any part does; when it fails, nothing else runs and its status is the
  run's.
- Every part, the root and the first command run in a process group of their
  own, so that the limit and an interrupt (INT, TERM or HUP to the
  scheduler, at any phase) stop everything they started: TERM, and KILL to
  what is left --kill-after seconds later; the scheduler ends after that.
- The line of each start and end counts the parts ("part 2 of 9", "3 of 9
  parts done").  Every --heartbeat seconds without a line (the first
  command's phase too), a line names each running part, its time so far,
  its current step (the first word of the label that scripts/lib/python.sh's
  step writes to the part's PCT_STEP_FILE) and, once pytest's progress shows
  in its log, how far its tests are ("tests 45%").
- Each run's logs go to a new folder under --logs (the last KEEP_RUNS runs
  are kept): NAME.log for each part, sid-root.log for the root.  At the end
  come the output of each failed part, the durations, the tests added up from
  pytest's summaries, the parts that passed and failed, and the notes.

Exit status: 0 when every part passed, 1 when any failed (the root too),
130 when interrupted, 2 for a command line it cannot read.
"""

from __future__ import annotations

import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType
from typing import IO, Dict, List, Optional, Sequence, TextIO

# The most cores that one part gets: what its widest check (the benchmark's
# instruction counts) can use.
WIDEST = 8
KEEP_RUNS = 5
# How often the running processes are looked at, in seconds.
TICK = 0.2
ROOT_NAME = "sid-root"
ROOT_LABEL = "making or checking the sid root"
# Status 124 is what a step stopped at its limit ends with (GNU timeout's).
AT_LIMIT = 124
NOT_AVAILABLE = 3

SUMMARY = re.compile(r"^=* ?[0-9]+ (passed|failed|error|skipped|deselected)")
# pytest's progress at the end of a line of its -q output: "[ 45%]".
PROGRESS = re.compile(rb"\[ *([0-9]+)%\]\s*$")


@dataclass
class Part:
    name: str
    limit: int
    needs_root: bool
    env: Dict[str, str]
    command: List[str]


@dataclass
class Root:
    limit: int
    about: str
    command: List[str]


@dataclass
class Options:
    cores: int = 1
    jobs: int = 1
    heartbeat: int = 30
    logs: Optional[Path] = None
    tree: Optional[Path] = None
    about: str = ""
    notes: List[str] = field(default_factory=list)
    kill_after: int = 30
    root: Optional[Root] = None
    first: List[str] = field(default_factory=list)
    parts: List[Part] = field(default_factory=list)


class UsageError(Exception):
    pass


class Words:
    """The command line, read word by word."""

    def __init__(self, words: Sequence[str]):
        self.words = list(words)
        self.at = 0

    def __bool__(self) -> bool:
        return self.at < len(self.words)

    def take(self, what: str) -> str:
        if not self:
            raise UsageError(f"{what} is missing")
        self.at += 1
        return self.words[self.at - 1]

    def number(self, what: str) -> int:
        word = self.take(what)
        if not word.isdigit():
            raise UsageError(f"{what} is not a whole number: {word!r}")
        return int(word)

    def counted(self, what: str) -> List[str]:
        count = self.number(f"the count of {what}")
        return [self.take(what) for _ in range(count)]


def parse(argv: Sequence[str]) -> Options:
    options = Options()
    words = Words(argv)
    numbers = {"--cores", "--jobs", "--heartbeat", "--kill-after"}
    while words:
        option = words.take("an option")
        if option in numbers:
            setattr(options, option[2:].replace("-", "_"), words.number(option))
        elif option == "--logs":
            options.logs = Path(words.take(option))
        elif option == "--tree":
            options.tree = Path(words.take(option))
        elif option == "--about":
            options.about = words.take(option)
        elif option == "--note":
            options.notes.append(words.take(option))
        elif option == "--first":
            options.first = words.counted("--first's command")
        elif option == "--root":
            limit = words.number("--root's limit")
            about = words.take("--root's text")
            options.root = Root(limit, about, words.counted("--root's command"))
        elif option == "--part":
            name = words.take("--part's name")
            limit = words.number(f"the limit of {name}")
            needs = words.take(f"what {name} needs")
            env = {}
            for assignment in words.counted(f"the variables of {name}"):
                variable, equals, value = assignment.partition("=")
                if not equals:
                    raise UsageError(f"not VARIABLE=VALUE: {assignment!r}")
                env[variable] = value
            command = words.counted(f"the command of {name}")
            if not command:
                raise UsageError(f"{name} has no command")
            options.parts.append(Part(name, limit, needs == "root", env, command))
        else:
            raise UsageError(f"unknown option: {option}")
    if options.logs is None:
        raise UsageError("--logs is missing")
    if options.cores < 1 or options.jobs < 1:
        raise UsageError("--cores and --jobs take at least 1")
    if options.root is None and any(part.needs_root for part in options.parts):
        raise UsageError("a part needs the root, and there is no --root")
    names = [part.name for part in options.parts]
    if len(set(names)) != len(names) or ROOT_NAME in names:
        raise UsageError(f"part names must differ, and none be {ROOT_NAME}")
    return options


def share_of(free: int, to_start: int) -> int:
    """The cores of a part that starts when ``free`` cores are free and
    ``to_start`` parts (this one too) are still to start."""
    return max(1, min(WIDEST, math.ceil(free / to_start)))


def summary_of(log: Path) -> str:
    """The last line of pytest's summary in ``log``, without its rule, or
    nothing."""
    found = ""
    with open(log, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            if SUMMARY.match(line):
                found = line.rstrip("\n")
    return re.sub(r" =*$", "", re.sub(r"^=* ", "", found))


def count_tests(summaries: Sequence[str]) -> Dict[str, int]:
    """The tests of pytest's summaries, added up: errors count as failed."""
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    for summary in summaries:
        for count, word in re.findall(r"([0-9]+) ([a-z]+)", summary):
            if word.startswith("passed"):
                totals["passed"] += int(count)
            elif word.startswith(("failed", "error")):
                totals["failed"] += int(count)
            elif word.startswith("skipped"):
                totals["skipped"] += int(count)
    return totals


def progress_of(log: Path) -> Optional[int]:
    """The last percentage of pytest's progress in ``log``, or None."""
    try:
        with open(log, "rb") as lines:
            lines.seek(0, os.SEEK_END)
            lines.seek(max(0, lines.tell() - 65536))
            tail = lines.read().splitlines()
    except FileNotFoundError:
        return None
    for line in reversed(tail):
        found = PROGRESS.search(line)
        if found:
            return int(found[1])
    return None


def new_log_folder(base: Path) -> Path:
    """A new folder for this run's logs under ``base``, where only the last
    KEEP_RUNS runs' folders are kept (this one too)."""
    folder = base / f"{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}"
    folder.mkdir(parents=True)
    runs = sorted(entry.name for entry in base.iterdir() if entry.is_dir())
    for old in runs[:-KEEP_RUNS]:
        shutil.rmtree(base / old)
    return folder


class Limited:
    """A command in a process group of its own, stopped at its limit."""

    def __init__(
        self,
        command: Sequence[str],
        limit: int,
        kill_after: int,
        output: Optional[IO[bytes]] = None,
        env: Optional[Dict[str, str]] = None,
    ):
        self.limit = limit
        self.kill_after = kill_after
        self.begun = time.monotonic()
        self.stopped_at: Optional[float] = None
        self.killed = False
        # Without ``output``, the command writes where the scheduler does.
        # setpgrp runs before the exec; the scheduler has no threads.
        self.process = subprocess.Popen(
            list(command),
            stdin=subprocess.DEVNULL,
            stdout=output,
            stderr=output,
            env=env,
            preexec_fn=os.setpgrp,
        )

    @property
    def at_limit(self) -> bool:
        return self.stopped_at is not None

    def poll(self) -> Optional[int]:
        """The exit status once the command has ended (128 + N for signal
        N, as the shell gives it), else None; stops it at its limit."""
        status = self.process.poll()
        if status is not None:
            return 128 - status if status < 0 else status
        now = time.monotonic()
        if self.stopped_at is None:
            if now - self.begun >= self.limit:
                self.stopped_at = now
                self.signal(signal.SIGTERM)
        elif not self.killed and now - self.stopped_at >= self.kill_after:
            self.killed = True
            self.signal(signal.SIGKILL)
        return None

    def signal(self, number: int) -> None:
        try:
            os.killpg(self.process.pid, number)
        except ProcessLookupError:
            pass


def group_alive(group: int) -> bool:
    """Whether process group ``group`` has a process left (a zombie too)."""
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


class Scheduler:
    def __init__(self, options: Options, logs: Path, out: TextIO):
        self.options = options
        self.logs = logs
        self.out = out
        self.waiting = list(options.parts)
        self.running: Dict[str, Limited] = {}
        self.shares: Dict[str, int] = {}
        self.used = 0
        self.passed: List[str] = []
        self.failed: List[str] = []
        self.ended: List[str] = []
        self.durations: List[str] = []
        self.notes = list(options.notes)
        self.root: Optional[Limited] = None
        self.root_state = "none"
        self.first: Optional[Limited] = None
        self.interrupted = False
        self.started = self.last_line = time.monotonic()

    # -- output ---------------------------------------------------------------

    def print(self, text: str = "") -> None:
        print(text, file=self.out, flush=True)

    def say(self, text: str) -> None:
        """A line of the run, after its time since the parts began."""
        now = time.monotonic()
        self.print(f"[{int(now - self.started):5d} s] {text}")
        self.last_line = now

    def shown(self, path: Path) -> str:
        """``path`` as the lines give it: from the work tree on."""
        tree = self.options.tree
        if tree is not None:
            try:
                return str(path.relative_to(tree))
            except ValueError:
                pass
        return str(path)

    def log_of(self, name: str) -> Path:
        return self.logs / f"{name}.log"

    # -- the run --------------------------------------------------------------

    def run(self) -> int:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, self.interrupt)
        if self.options.root is not None:
            self.start_root(self.options.root)
        if self.options.first:
            status = self.run_first(self.options.first)
            if status is not None:
                return status
        self.print()
        about = f"; {self.options.about}" if self.options.about else ""
        self.print(
            f"== {len(self.options.parts)} parts, at most {self.options.jobs} at "
            f"once, within {self.options.cores} usable cores{about}"
        )
        self.print(f"== logs: {self.shown(self.logs)}/")
        self.started = self.last_line = time.monotonic()
        while self.waiting or self.running or self.root_state == "making":
            if self.interrupted:
                return self.stop()
            self.look_at_root()
            for name, process in list(self.running.items()):
                status = process.poll()
                if status is not None:
                    self.finish(name, process, status)
            self.start_what_fits()
            beat = self.options.heartbeat
            if beat > 0 and time.monotonic() - self.last_line >= beat:
                self.heartbeat()
            time.sleep(TICK)
        return self.summary()

    def interrupt(self, number: int, frame: Optional[FrameType]) -> None:
        self.interrupted = True

    def stop(self) -> int:
        started = list(self.running.values())
        if self.root_state == "making" and self.root is not None:
            started.append(self.root)
        if self.first is not None:
            started.append(self.first)
        for process in started:
            process.signal(signal.SIGTERM)
        # What is still there after kill_after seconds is killed; the groups
        # are gone (or unkillable) when this returns.
        ends = time.monotonic() + self.options.kill_after
        while time.monotonic() < ends and any(
            group_alive(p.process.pid) for p in started
        ):
            for process in started:
                process.process.poll()
            time.sleep(TICK)
        for process in started:
            process.signal(signal.SIGKILL)
            process.process.poll()
        self.say("interrupted: parts stopped")
        return 130

    def run_first(self, command: List[str]) -> Optional[int]:
        """Runs ``command`` to its end; its status if it failed (or 130 if
        interrupted), else None."""
        # No limit of its own: the steps it runs have theirs.
        first = self.first = Limited(command, sys.maxsize, self.options.kill_after)
        while True:
            status = first.poll()
            if self.interrupted:
                return self.stop()
            if status is not None:
                break
            beat = self.options.heartbeat
            if beat > 0 and time.monotonic() - self.last_line >= beat:
                self.heartbeat()
            time.sleep(TICK)
        self.first = None
        if status == 0:
            return None
        if self.root_state == "making" and self.root is not None:
            self.root.signal(signal.SIGTERM)
        return status

    # -- the root ------------------------------------------------------------

    def start_root(self, root: Root) -> None:
        log = self.log_of(ROOT_NAME)
        self.print(
            f"== {root.about}, made beside the first parts; its output: "
            f"{self.shown(log)}"
        )
        with open(log, "ab") as output:
            output.write(f"test: {ROOT_LABEL} (limit {root.limit} s)\n".encode())
            output.flush()
            self.root = Limited(
                root.command, root.limit, self.options.kill_after, output
            )
        self.root_state = "making"
        self.used += 1

    def look_at_root(self) -> None:
        if self.root_state != "making" or self.root is None:
            return
        status = self.root.poll()
        if status is None:
            return
        self.used -= 1
        took = int(time.monotonic() - self.root.begun)
        if self.root.at_limit:
            status = AT_LIMIT
            end = f"FAILED, stopped at its limit of {self.root.limit} s"
        elif status == 0:
            end = f"done in {took} s"
        else:
            end = f"ended with exit {status} after {took} s"
        log = self.log_of(ROOT_NAME)
        with open(log, "a") as output:
            output.write(f"test: {ROOT_LABEL}: {end}\n")
        text = log.read_text(errors="replace")
        for line in text.splitlines():
            self.print(f"  {line}")
        if status == 0:
            self.root_state = "ready"
            self.say(f"sid root ready in {took} s")
            return
        self.root_state = "failed"
        wanted = [part.name for part in self.options.parts if part.needs_root]
        self.waiting = [part for part in self.waiting if not part.needs_root]
        if status == NOT_AVAILABLE:
            why = [line for line in text.splitlines() if "not available" in line]
            self.notes.append(
                f"not available here: {' '.join(wanted)} ({why[-1] if why else ''})"
            )
            self.say("sid root not available: its parts are left out")
        else:
            self.failed.append(ROOT_NAME)
            self.say(
                f"FAILED {ROOT_NAME} (exit {status}) after {took} s: its parts are "
                "left out"
            )

    # -- the parts -----------------------------------------------------------

    def start_what_fits(self) -> None:
        options = self.options
        while (
            self.waiting
            and len(self.running) < options.jobs
            and self.used < options.cores
        ):
            ready = self.root_state == "ready"
            can = [part for part in self.waiting if ready or not part.needs_root]
            if not can:
                return
            self.waiting.remove(can[0])
            self.start(can[0])

    @property
    def count_started(self) -> int:
        return len(self.options.parts) - len(self.waiting)

    def done(self) -> str:
        return f"{len(self.ended)} of {len(self.options.parts)} parts done"

    def start(self, part: Part) -> None:
        share = share_of(self.options.cores - self.used, len(self.waiting) + 1)
        self.shares[part.name] = share
        self.used += share
        self.say(
            f"start {part.name} ({share} of {self.options.cores} cores, limit "
            f"{part.limit // 60} min; part {self.count_started} of "
            f"{len(self.options.parts)})"
        )
        env = {
            **os.environ,
            **part.env,
            "PCT_CORES": str(share),
            "PCT_STEP_FILE": str(self.logs / f"{part.name}.step"),
            "PCT_PART_LIMIT": str(part.limit),
        }
        with open(self.log_of(part.name), "wb") as output:
            self.running[part.name] = Limited(
                part.command, part.limit, self.options.kill_after, output, env
            )

    def finish(self, name: str, process: Limited, status: int) -> None:
        took = int(time.monotonic() - process.begun)
        del self.running[name]
        self.used -= self.shares[name]
        self.ended.append(name)
        self.durations.append(f"{name} {took} s")
        summary = summary_of(self.log_of(name))
        said = f" ({summary})" if summary else ""
        if status == 0 and not process.at_limit:
            self.passed.append(name)
            self.say(f"passed {name} in {took} s{said}; {self.done()}")
            return
        self.failed.append(name)
        if process.at_limit:
            self.say(
                f"FAILED {name}: stopped at its limit of {process.limit // 60} min "
                f"({process.limit} s) after {took} s; its output follows at the end; "
                f"{self.done()}"
            )
        else:
            self.say(
                f"FAILED {name} (exit {status}) in {took} s{said}; its output "
                f"follows at the end; {self.done()}"
            )

    def heartbeat(self) -> None:
        now, wall = time.monotonic(), time.time()
        running = []
        for part in self.options.parts:
            process = self.running.get(part.name)
            if process is None:
                continue
            text = f"{part.name} {int(now - process.begun)} s"
            step_file = self.logs / f"{part.name}.step"
            try:
                label = step_file.read_text(errors="replace").split()
                since = int(wall - step_file.stat().st_mtime)
            except FileNotFoundError:
                label = []
            if label:
                text += f": {label[0]} {since} s"
            progress = progress_of(self.log_of(part.name))
            if progress is not None:
                text += f", tests {progress}%"
            running.append(text)
        if self.first is not None:
            running.append(f"the first command {int(now - self.first.begun)} s")
        if self.root_state == "making" and self.root is not None:
            running.append(f"{ROOT_NAME} {int(now - self.root.begun)} s")
        if not running:
            return
        waiting = " ".join(part.name for part in self.waiting)
        self.say(
            f"running: {'; '.join(running)}"
            + (f"; waiting: {waiting}" if waiting else "")
        )

    # -- the end -------------------------------------------------------------

    def in_order(self, names: List[str]) -> str:
        order = [ROOT_NAME] + [part.name for part in self.options.parts]
        return " ".join(name for name in order if name in names)

    def summary(self) -> int:
        for part in self.options.parts:
            if part.name not in self.failed:
                continue
            log = self.log_of(part.name)
            self.print()
            self.print(
                f"==== output of the failed part {part.name} ({self.shown(log)})"
            )
            self.out.buffer.write(log.read_bytes())
            self.out.flush()
        order = [part.name for part in self.options.parts]
        summaries = [
            summary_of(self.log_of(name)) for name in order if name in self.ended
        ]
        tests = count_tests(summaries)
        self.print()
        self.print(
            f"durations: {', '.join(self.durations)}; all parts "
            f"{int(time.monotonic() - self.started)} s"
        )
        self.print(
            f"tests: {tests['passed']} passed, {tests['failed']} failed, "
            f"{tests['skipped']} skipped"
        )
        self.print(f"passed on: {self.in_order(self.passed)}")
        for note in self.notes:
            self.print(note)
        if self.failed:
            self.print(f"FAILED on: {self.in_order(self.failed)}")
            return 1
        return 0


def main(argv: Sequence[str]) -> int:
    try:
        options = parse(argv)
    except UsageError as error:
        print(f"scheduler.py: {error}", file=sys.stderr)
        return 2
    assert options.logs is not None
    logs = new_log_folder(options.logs)
    return Scheduler(options, logs, sys.stdout).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
