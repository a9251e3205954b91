"""The installed shared object: its name, its exports and what it links against."""

import importlib.machinery
import importlib.util
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import MODULE

pytestmark = pytest.mark.slow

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


@needs_readelf
def test_a_debug_interpreter_gets_a_debug_build(artifact):
    # Py_DEBUG's reference accounting calls _Py_NegativeRefcount from every
    # inline decref (3.9 to 3.15), and nothing else does.
    undefined = {fields[7].split("@")[0]
                 for fields in (line.split() for line in readelf("--dyn-syms", path=artifact).splitlines())
                 if len(fields) >= 8 and fields[6] == "UND"}
    assert undefined, "no undefined symbols found; is this a shared object?"
    assert ("_Py_NegativeRefcount" in undefined) == hasattr(sys, "gettotalrefcount")
