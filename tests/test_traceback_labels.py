"""Traceback entries keep their own labels when two failure locations share
a line number.

Line 11 is both the binding of get_options during initialisation and argument
binding inside get_options.  The initialisation failure is provoked by a
stand-in argparse whose ArgumentParser arranges for the next allocations to
fail, right before get_options is bound.
"""

import pytest

_testcapi = pytest.importorskip("_testcapi", reason="needs _testcapi.set_nomemory")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi has no set_nomemory", allow_module_level=True)

SCRIPT = """
import _testcapi, json, sys, traceback, types

def module_entries(error):
    return [[f.name, f.lineno] for f in traceback.extract_tb(error.__traceback__)
            if f.filename == "Pre_config_tesra"]

def failed_import(skip):
    stand_in = types.ModuleType("argparse")
    def ArgumentParser():
        _testcapi.set_nomemory(skip, skip + 1)
        return object()
    stand_in.ArgumentParser = ArgumentParser
    real = sys.modules.pop("argparse", None)
    sys.modules["argparse"] = stand_in
    try:
        import Pre_config_tesra
    except MemoryError as error:
        return module_entries(error)
    finally:
        _testcapi.remove_mem_hooks()
        sys.modules.pop("Pre_config_tesra", None)
        if real is not None:
            sys.modules["argparse"] = real
        else:
            del sys.modules["argparse"]
    return None  # imported: nothing failed

skip = int(sys.argv[1])
init_entries = failed_import(skip)
import Pre_config_tesra
try:
    Pre_config_tesra.get_options(1, 2)
except TypeError as error:
    call_entries = module_entries(error)
print(json.dumps({"init": init_entries, "call": call_entries}))
"""


def test_same_line_in_two_functions_keeps_both_labels(run_python):
    # The allocation that fails first depends on the interpreter; find one
    # that stops initialisation at the binding of get_options.
    for skip in range(12):
        report = run_python(SCRIPT, str(skip)).check().json()
        if report["init"] == [["init Pre_config_tesra", 11]]:
            break
    else:
        pytest.fail("no injected failure reached the binding of get_options")
    assert report["call"] == [["Pre_config_tesra.get_options", 11]]
