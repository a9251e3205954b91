"""Runs the module's allocation-failure sweeps as tests/test_nomemory.py's
fixtures do (every scenario under "one" and "from", and the import in one
process) and records where each child died, with the time taken; given a
second record, says whether the hangs fell on the same points.

Used to check the sweeps' hang watchdog: run it on an idle machine, then
with the same cores loaded, and compare.

    python scripts/lib/hang_survey.py OUT.json [BASELINE.json]

with the interpreter of a test environment (.venv/pyX.Y/bin/python).  The
exit status is 1 when BASELINE is given and the hang points differ.
"""

import json
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))

import _runner as runner  # noqa: E402
from _judging import HANG  # noqa: E402
from _scenarios import SCENARIOS  # noqa: E402
from support import usable_cores  # noqa: E402

WORKERS = usable_cores(4)


def deaths(result):
    return [[crash.point, crash.message] for crash in result.crashes]


def survey(cwd):
    def one_scenario(name):
        one = runner.sweep(name, "native", "one", cwd, stride=3)
        size = one.clean if one.clean is not None else one.points * 3
        every = runner.sweep(name, "native", "from", cwd, stride=max(1, size // 8))
        return name, {"one": deaths(one), "from": deaths(every)}

    with ThreadPoolExecutor(WORKERS) as pool:
        found = dict(pool.map(one_scenario, SCENARIOS))
    one = runner.import_sweep("one", True, cwd, stride=4, clean_run=8)
    size = one.clean or one.points * 4
    every = runner.import_sweep(
        "from", True, cwd, stride=max(1, size // 8), clean_run=8
    )
    found["import"] = {"one": deaths(one), "from": deaths(every)}
    return found


def hangs(found):
    return {
        (name, mode, point)
        for name, modes in found.items()
        for mode, died in modes.items()
        for point, message in died
        if message == HANG
    }


def main():
    started = time.monotonic()
    found = survey(tempfile.mkdtemp())
    seconds = time.monotonic() - started
    Path(sys.argv[1]).write_text(json.dumps({"seconds": seconds, "deaths": found}))
    print(f"{sys.argv[1]}: {seconds:.1f} s, {len(hangs(found))} hangs")
    if len(sys.argv) > 2:
        baseline = json.loads(Path(sys.argv[2]).read_text())["deaths"]
        extra, missing = hangs(found) - hangs(baseline), hangs(baseline) - hangs(found)
        print(f"against {sys.argv[2]}: {len(extra)} hangs more, {len(missing)} fewer")
        for what in sorted(extra):
            print("  more:", *what)
        return 1 if extra or missing else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
