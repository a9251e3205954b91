"""The installed shared object: its name, its exports and what it links against."""

import importlib.machinery
import importlib.util
import sys
from pathlib import Path

import pytest

from support import MODULE, dynamic_symbols, needed_libraries, readelf_program

pytestmark = [pytest.mark.slow, pytest.mark.production_object]

needs_readelf = pytest.mark.skipif(
    readelf_program() is None, reason="readelf (binutils) is not installed"
)


@pytest.fixture(scope="module")
def artifact():
    spec = importlib.util.find_spec(MODULE)
    assert spec is not None and spec.origin, f"{MODULE} is not installed"
    return Path(spec.origin)


def test_file_name_is_the_module_name_with_the_extension_suffix(artifact):
    assert artifact.name == MODULE + importlib.machinery.EXTENSION_SUFFIXES[0]


@needs_readelf
def test_only_the_init_function_is_exported(artifact):
    exported = [
        (s.name, s.visibility)
        for s in dynamic_symbols(artifact)
        if s.kind == "FUNC" and s.binding in ("GLOBAL", "WEAK") and s.index != "UND"
    ]
    assert exported == [(f"PyInit_{MODULE}", "DEFAULT")]


@needs_readelf
@pytest.mark.parametrize("library", ["libpython", "libstdc++"])
def test_does_not_link_against(artifact, library):
    needed = needed_libraries(artifact)
    assert needed, "no NEEDED entries found; is this a shared object?"
    assert not [name for name in needed if name.startswith(library)]


@needs_readelf
def test_a_debug_interpreter_gets_a_debug_build(artifact):
    # Py_DEBUG's reference accounting calls _Py_NegativeRefcount from every
    # inline decref (3.9 to 3.15), and nothing else does.
    undefined = {s.name for s in dynamic_symbols(artifact) if s.index == "UND"}
    assert undefined, "no undefined symbols found; is this a shared object?"
    assert ("_Py_NegativeRefcount" in undefined) == hasattr(sys, "gettotalrefcount")
