"""The platforms the project builds for, as cibuildwheel selects them from
pyproject.toml's [tool.cibuildwheel]: every supported CPython on Linux
(glibc and musl) for x86-64 and aarch64, on macOS for arm64 and x86-64, on
Windows for AMD64 and ARM64; no free-threaded build and nothing else."""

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

pytestmark = pytest.mark.skipif(
    sys.version_info < (3, 11),
    reason="cibuildwheel (pinned in requirements/test.txt) needs Python 3.11 or newer",
)

PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
TAGS = [
    "cp" + c.rsplit(" ", 1)[1].replace(".", "")
    for c in PROJECT["classifiers"]
    if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)
]

EXPECTED = {
    "linux": [
        f"{kind}_{arch}"
        for kind in ("manylinux", "musllinux")
        for arch in ("x86_64", "aarch64")
    ],
    "macos": ["macosx_arm64", "macosx_x86_64"],
    "windows": ["win_amd64", "win_arm64"],
}


@pytest.mark.parametrize("platform", sorted(EXPECTED))
def test_cibuildwheel_selects_every_supported_version_and_architecture(platform):
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "cibuildwheel",
            "--print-build-identifiers",
            "--platform",
            platform,
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    listed = sorted(proc.stdout.split())
    assert listed == sorted(f"{t}-{p}" for t in TAGS for p in EXPECTED[platform])
