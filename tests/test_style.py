"""The house style of the project's own Python code: it type-checks, and the
pre-commit hooks use the same pinned tools as scripts/format."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

import support

ROOT = Path(support.ROOT)

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

MYPY = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["mypy"]
CHECKED_AS = tuple(map(int, MYPY["python_version"].split(".")))


@pytest.mark.slow
@pytest.mark.skipif(
    sys.version_info[:2] != CHECKED_AS or hasattr(sys, "gettotalrefcount"),
    reason=f"mypy checks the code as {MYPY['python_version']} sees it, once, "
    "on that version's release build",
)
def test_project_code_type_checks(tmp_path):
    # [tool.mypy] names the folders; the unpacked sdist has no scripts/.
    folders = [f for f in MYPY["files"] if (ROOT / f).is_dir()]
    assert "tests" in folders and "bench" in folders
    # The override for test code names each module of tests/: a new one that
    # it misses would be held to annotations that no test function carries.
    test_code = next(
        o["module"] for o in MYPY["overrides"] if "disallow_untyped_decorators" in o
    )
    missing = {p.stem for p in (ROOT / "tests").glob("*.py")} - set(test_code)
    assert not missing, f"not in pyproject.toml's override for test code: {missing}"
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--cache-dir",
            str(tmp_path / "cache"),
            *folders,
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("Success: no issues found"), proc.stdout


def pins(text):
    """{name: version} of every ``name==version`` in ``text``."""
    return dict(re.findall(r"([A-Za-z0-9_.-]+)==([0-9][^\s\"',\]]*)", text))


def test_pre_commit_hooks_pin_the_tools_of_scripts_format():
    config = ROOT / ".pre-commit-config.yaml"
    tools = ROOT / "requirements" / "tools.txt"
    if not config.exists():
        pytest.skip("the unpacked sdist has no hook configuration")
    hooks = pins(config.read_text())
    pinned = pins(tools.read_text())
    shared = {name: hooks[name] for name in ("ruff", "clang-format")}
    assert shared == {name: pinned[name] for name in shared}
