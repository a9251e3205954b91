"""The coverage report of scripts/coverage: lines and branches of src/ per
file, and the regions left unrun.

    coverage_report.py ROOT BUILD_DIR...

Reads the gcov counts of every object file under each BUILD_DIR (the
instrumented module and the instrumented variant builds) and merges them by
source line: a line ran when any build ran it, a branch was taken when any
build took it (a header's inline code is counted in every file that uses
it).  A region is a run of executable lines of one function that never ran;
one with a comment "Not reached from Python" beside it (in it, or the
nearest comment block above it) is listed apart, with that comment: it says
why no caller can reach it.
"""

import json
import subprocess
import sys
from collections import defaultdict
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

EXPLAINED = "Not reached from Python"

# (file under src/, line) -> (ran, function, taken flags of its branches)
Lines = Dict[Tuple[str, int], Tuple[bool, str, List[bool]]]
# (file, first line, last line, function)
Region = Tuple[str, int, int, str]


def gcov_documents(build_dir: str) -> List[Dict[str, Any]]:
    counts = sorted(Path(build_dir).resolve().rglob("*.gcda"))
    if not counts:
        return []
    proc = subprocess.run(
        [
            "gcov",
            "--json-format",
            "--stdout",
            "--branch-probabilities",
            "--demangled-names",
            *map(str, counts),
        ],
        cwd=build_dir,
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0:
        sys.exit(f"gcov failed in {build_dir}:\n{proc.stderr}")
    return [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]


def source_key(root: Path, name: str) -> Optional[str]:
    """The path under src/ of a source file gcov names, or None for any other
    file (the interpreter's headers, the C++ library)."""
    path = Path(name)
    parts = path.parts
    if "src" not in parts:
        return None
    at = len(parts) - 1 - parts[::-1].index("src")
    relative = Path(*parts[at:])
    return str(relative) if (root / relative).exists() else None


def merge(root: Path, build_dirs: Sequence[str]) -> Lines:
    lines: Lines = {}
    for build_dir in build_dirs:
        for document in gcov_documents(build_dir):
            for entry in document["files"]:
                key = source_key(root, entry["file"])
                if key is None:
                    continue
                spans = [
                    (f["start_line"], f["end_line"], f.get("demangled_name", f["name"]))
                    for f in entry.get("functions", [])
                ]
                for line in entry["lines"]:
                    at = (key, line["line_number"])
                    ran, function, taken = lines.get(at, (False, "", []))
                    flags = [b["count"] > 0 for b in line["branches"] if not b["throw"]]
                    if len(flags) > len(taken):
                        taken = taken + [False] * (len(flags) - len(taken))
                    taken = [
                        t or (i < len(flags) and flags[i]) for i, t in enumerate(taken)
                    ]
                    if not function:
                        # The innermost function whose lines hold this one.
                        holding = [
                            (end - start, name)
                            for start, end, name in spans
                            if start <= line["line_number"] <= end
                        ]
                        function = min(holding)[1] if holding else ""
                    lines[at] = (ran or line["count"] > 0, function, taken)
    return lines


def regions(lines: Lines) -> List[Region]:
    """Runs of unrun executable lines, per file and function, in line order."""
    by_file: Dict[str, List[Tuple[int, bool, str]]] = defaultdict(list)
    for (name, number), (ran, function, _) in lines.items():
        by_file[name].append((number, ran, function))
    found: List[Region] = []
    for name in sorted(by_file):
        current: Optional[Region] = None
        for number, ran, function in sorted(by_file[name]):
            if not ran and current and current[3] == function:
                current = (current[0], current[1], number, function)
                continue
            if current:
                found.append(current)
                current = None
            if not ran:
                current = (name, number, number, function)
        if current:
            found.append(current)
    return found


def explanation(root: Path, name: str, first: int, last: int) -> Optional[str]:
    """The comment that says why no caller reaches lines first..last: one in
    them, or the nearest comment block above them (at most eight lines up)."""
    text = (root / name).read_text().splitlines()
    for number in range(first, last + 1):
        if EXPLAINED in text[number - 1]:
            return text[number - 1].strip()
    number = first - 1
    while number >= max(1, first - 8) and not text[number - 1].lstrip().startswith(
        "//"
    ):
        number -= 1
    block: List[str] = []
    while number >= 1 and text[number - 1].lstrip().startswith("//"):
        block.insert(0, text[number - 1].strip())
        number -= 1
    return " ".join(block) if any(EXPLAINED in line for line in block) else None


def main() -> None:
    root = Path(sys.argv[1])
    build_dirs = sys.argv[2:]
    lines = merge(root, build_dirs)
    if not lines:
        sys.exit("no coverage counts found")
    files: Dict[str, List[int]] = defaultdict(lambda: [0, 0, 0, 0])
    for (name, _), (line_ran, _, flags) in lines.items():
        totals = files[name]
        totals[0] += line_ran
        totals[1] += 1
        totals[2] += sum(flags)
        totals[3] += len(flags)

    def percent(part: int, whole: int) -> str:
        return f"{100 * part / whole:5.1f}%" if whole else "    -"

    print(f"{'file':32} {'lines':>16} {'branches':>18}")
    all_totals = [0, 0, 0, 0]
    for name in sorted(files):
        ran, total, taken, branches = files[name]
        all_totals = [a + b for a, b in zip(all_totals, files[name])]
        print(
            f"{name:32} {ran:5}/{total:<5} {percent(ran, total)} "
            f"{taken:5}/{branches:<5} {percent(taken, branches)}"
        )
    ran, total, taken, branches = all_totals
    print(
        f"{'all':32} {ran:5}/{total:<5} {percent(ran, total)} "
        f"{taken:5}/{branches:<5} {percent(taken, branches)}"
    )
    unexplained: List[str] = []
    explained: List[str] = []
    for name, first, last, function in regions(lines):
        reason = explanation(root, name, first, last)
        where = f"{name}:{first}" + (f"-{last}" if last != first else "")
        text = (root / name).read_text().splitlines()[first - 1].strip()
        row = f"  {where:36} {function or '?'}\n  {'':36} {text}"
        (explained if reason else unexplained).append(
            row + (f"\n  {'':36} {reason}" if reason else "")
        )
    print(f"\nregions left unrun: {len(unexplained)}")
    print("\n".join(unexplained))
    print(
        f"\nregions left unrun that no caller can reach (the comment says why): "
        f"{len(explained)}"
    )
    print("\n".join(explained))


if __name__ == "__main__":
    main()
