"""The installed shared object: its name, its exports and what it links against."""

import importlib.machinery
import importlib.util
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import MODULE

READELF = shutil.which("readelf")
needs_readelf = pytest.mark.skipif(READELF is None, reason="readelf (binutils) is not installed")


@pytest.fixture(scope="module")
def artifact():
    spec = importlib.util.find_spec(MODULE)
    assert spec is not None and spec.origin, f"{MODULE} is not installed"
    return Path(spec.origin)


def readelf(*options, path):
    proc = subprocess.run([READELF, "-W", *options, str(path)],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_file_name_is_the_module_name_with_the_extension_suffix(artifact):
    assert artifact.name == MODULE + importlib.machinery.EXTENSION_SUFFIXES[0]


@needs_readelf
def test_only_the_init_function_is_exported(artifact):
    # Num: Value Size Type Bind Vis Ndx Name
    exported = []
    for line in readelf("--dyn-syms", path=artifact).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        _, _, _, kind, binding, visibility, index, name = fields[:8]
        if kind == "FUNC" and binding in ("GLOBAL", "WEAK") and index != "UND":
            exported.append((name.split("@")[0], visibility))
    assert exported == [(f"PyInit_{MODULE}", "DEFAULT")]


@needs_readelf
@pytest.mark.parametrize("library", ["libpython", "libstdc++"])
def test_does_not_link_against(artifact, library):
    needed = [line.split("[", 1)[1].rstrip("]")
              for line in readelf("--dynamic", path=artifact).splitlines()
              if "(NEEDED)" in line]
    assert needed, "no NEEDED entries found; is this a shared object?"
    assert not [name for name in needed if name.startswith(library)]
