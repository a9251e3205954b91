"""Import behaviour: the create and exec phases, the namespace they leave, the
one-interpreter rule, re-imports, failed imports and the version check.

The module keeps process-wide state and the create phase reuses the module once
an exec phase adopted it, so every scenario runs in a fresh interpreter and is
the first creation there.
"""

import importlib.util
import sys
import textwrap
from pathlib import Path

import pytest

import support
from _builds import build_variant
from support import CHILD_PATH, INIT, MODULE, load_from_path_code

# Shared head of every child script: support's prelude, and LOADER, the
# extension loader for the installed shared object, as the import system
# itself would make it.  Scripts report through ``report_values``.
PRELUDE = (
    support.PRELUDE
    + """
import importlib.machinery, importlib.util, types
from support import MODULE as NAME, module_entries
PATH = importlib.util.find_spec(NAME).origin
LOADER = importlib.machinery.ExtensionFileLoader(NAME, PATH)
"""
)

# Direct access to the module definition through the interpreter's own C API.
# The extension loader needs a spec whose origin names the shared object; these
# helpers run the create slot with any spec, and run the exec slot on a module
# that the interpreter would skip (it marks executed modules and never runs
# their slots again).  Loading PATH again yields the handle the import system
# uses, so both share one set of process-wide variables.
C_API = """
import ctypes
_library = ctypes.PyDLL(PATH)
_library.PyInit_Pre_config_tesra.restype = ctypes.c_void_p
DEFINITION = _library.PyInit_Pre_config_tesra()
_api = ctypes.pythonapi
_api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
_api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
_api.PyModule_ExecDef.restype = ctypes.c_int
_api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]

def create_from_definition(spec):
    return _api.PyModule_FromDefAndSpec2(DEFINITION, spec, sys.api_version)

def exec_definition(module):
    return _api.PyModule_ExecDef(module, DEFINITION)
"""

RUNTIME_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"
REINIT_ERROR = (
    "Module 'Pre_config_tesra' has already been imported. "
    "Re-initialisation is not supported."
)
INTERPRETER_ERROR = (
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)
DEFAULTS = ["training.model.h5", "cubicf1_pc95.pkl", None]


def script(*parts, **values):
    """A child script: ``values`` as assignments, the prelude, then ``parts``."""
    head = "".join(f"{key} = {value!r}\n" for key, value in values.items())
    return head + "\n".join(textwrap.dedent(part) for part in (PRELUDE, *parts))


@pytest.fixture
def c_api():
    pytest.importorskip("ctypes", reason="ctypes is needed to call the C API directly")
    return C_API


def test_namespace_after_import(run_python):
    report = (
        run_python(
            script("""
        import argparse, builtins, os
        import Pre_config_tesra as module
        namespace = vars(module)
        spec = module.__spec__
        functions = {
            name: [type(namespace[name]) is types.BuiltinFunctionType,
                   namespace[name].__name__, namespace[name].__module__,
                   namespace[name].__self__ is None]
            for name in ("output_path", "get_options")
        }
        report_values(
            keys=sorted(namespace),
            builtins=namespace["__builtins__"] is builtins,
            modules=[namespace["argparse"] is argparse, namespace["os"] is os],
            functions=functions,
            test=[type(namespace["__test__"]) is dict, namespace["__test__"]],
            name=namespace["__name__"],
            doc=namespace["__doc__"],
            file_is_origin=namespace["__file__"] == spec.origin == PATH,
            loader_is_spec_loader=namespace["__loader__"] is spec.loader,
            package=namespace["__package__"],
            spec_name=spec.name,
            registered=sys.modules[NAME] is module,
        )
    """)
        )
        .check()
        .json()
    )
    assert report == {
        "keys": sorted(
            [
                "__builtins__",
                "__doc__",
                "__file__",
                "__loader__",
                "__name__",
                "__package__",
                "__spec__",
                "__test__",
                "argparse",
                "get_options",
                "os",
                "output_path",
            ]
        ),
        "builtins": True,
        "modules": [True, True],
        "functions": {
            "output_path": [True, "output_path", MODULE, True],
            "get_options": [True, "get_options", MODULE, True],
        },
        "test": [True, {}],
        "name": MODULE,
        "doc": None,
        "file_is_origin": True,
        "loader_is_spec_loader": True,
        "package": "",
        "spec_name": MODULE,
        "registered": True,
    }


ABSENT = "<absent>"

# Spec objects given to the create phase, and what it leaves under the four
# keys it copies into.  __loader__ and __package__ start out as None in every
# new module, so "None" there means "not stored"; __file__ and __path__ are
# only present when stored.  "<PATH>" is the shared object's path,
# "<spec.X>" the very object held by the spec.
SPEC_CASES = {
    "file-location-spec": (
        "importlib.util.spec_from_file_location(NAME, PATH)",
        {
            "__loader__": "<spec.loader>",
            "__file__": "<PATH>",
            "__package__": "",
            "__path__": ABSENT,
        },
    ),
    "every-attribute": (
        "types.SimpleNamespace(name=NAME, loader=object(), origin=PATH, parent='pkg',"
        " submodule_search_locations=None)",
        {
            "__loader__": "<spec.loader>",
            "__file__": "<PATH>",
            "__package__": "pkg",
            "__path__": ABSENT,
        },
    ),
    "origin-none": (
        "types.SimpleNamespace(name=NAME, loader=object(), origin=None, parent='',"
        " submodule_search_locations=None)",
        {
            "__loader__": "<spec.loader>",
            "__file__": None,
            "__package__": "",
            "__path__": ABSENT,
        },
    ),
    "no-parent-attribute": (
        "types.SimpleNamespace(name=NAME, loader=object(), origin=PATH,"
        " submodule_search_locations=None)",
        {
            "__loader__": "<spec.loader>",
            "__file__": "<PATH>",
            "__package__": None,
            "__path__": ABSENT,
        },
    ),
    "search-locations-list": (
        "types.SimpleNamespace(name=NAME, loader=None, origin=PATH, parent='',"
        " submodule_search_locations=['somewhere'])",
        {
            "__loader__": None,
            "__file__": "<PATH>",
            "__package__": "",
            "__path__": "<spec.submodule_search_locations>",
        },
    ),
    "name-only": (
        "types.SimpleNamespace(name=NAME)",
        {
            "__loader__": None,
            "__file__": ABSENT,
            "__package__": None,
            "__path__": ABSENT,
        },
    ),
}


@pytest.mark.parametrize("case", SPEC_CASES)
def test_create_copies_spec_attributes(run_python, c_api, case):
    make_spec, expected = SPEC_CASES[case]
    report = (
        run_python(
            script(
                c_api,
                f"spec = {make_spec}",
                """
        def describe(value):
            for attribute in ("loader", "submodule_search_locations"):
                held = getattr(spec, attribute, None)
                if held is not None and value is held:
                    return f"<spec.{attribute}>"
            return "<PATH>" if value == PATH else value

        # The extension loader finds the shared object through spec.origin.
        if getattr(spec, "origin", None) == PATH:
            module = LOADER.create_module(spec)
        else:
            module = create_from_definition(spec)
        namespace = vars(module)
        copied = {key: describe(namespace.get(key, ABSENT))
                  for key in ("__loader__", "__file__", "__package__", "__path__")}
        LOADER.exec_module(module)
        report_values(name=module.__name__, copied=copied,
               works=module.output_path(".") == ".")
    """,
                ABSENT=ABSENT,
            )
        )
        .check()
        .json()
    )
    assert report == {"name": MODULE, "copied": expected, "works": True}


def test_spec_attribute_failure_fails_create_only(run_python):
    report = (
        run_python(
            script("""
        class Spec:
            name = NAME
            origin = PATH
            loader = None

            @property
            def parent(self):
                raise LookupError("no parent here")

        try:
            LOADER.create_module(Spec())
        except LookupError as error:
            failure = str(error)
        else:
            failure = None
        import Pre_config_tesra as module
        report_values(failure=failure, works=module.output_path(".") == ".")
    """)
        )
        .check()
        .json()
    )
    assert report == {"failure": "no parent here", "works": True}


def test_reimport_returns_the_same_module_without_reinitialising(run_python):
    report = (
        run_python(
            script("""
        import Pre_config_tesra as first
        kept = {name: getattr(first, name)
                for name in ("get_options", "output_path", "__test__", "argparse")}
        marker = object()
        first.marker = marker
        first.os = types.SimpleNamespace()  # a re-run exec phase would put os back
        first.__test__["kept"] = True
        del sys.modules[NAME]
        import Pre_config_tesra as second
        report_values(
            same=second is first,
            registered=sys.modules[NAME] is first,
            marker=getattr(second, "marker", None) is marker,
            os_untouched=type(second.os) is types.SimpleNamespace,
            unchanged=[getattr(second, name) is value for name, value in kept.items()],
            test=second.__test__,
        )
    """)
        )
        .check()
        .json()
    )
    assert report == {
        "same": True,
        "registered": True,
        "marker": True,
        "os_untouched": True,
        "unchanged": [True, True, True, True],
        "test": {"kept": True},
    }


# Two ways to run the exec phase again on the adopted module: the extension
# loader (which the interpreter short-circuits for a module it has executed)
# and the module definition's exec slot itself; and what each returns.
EXEC_AGAIN = {
    "extension-loader": ("result = LOADER.exec_module(module)", None),
    "exec-slot": ("result = exec_definition(module)", 0),
}


@pytest.mark.parametrize("route", EXEC_AGAIN)
def test_exec_again_on_the_same_module_changes_nothing(run_python, c_api, route):
    exec_again, result = EXEC_AGAIN[route]
    report = (
        run_python(
            script(
                c_api,
                """
        import Pre_config_tesra as module
        get_options = module.get_options
        module.os = types.SimpleNamespace()
    """,
                exec_again,
                """
        report_values(
            result=result,
            os_untouched=type(module.os) is types.SimpleNamespace,
            same_function=module.get_options is get_options,
            registered=sys.modules[NAME] is module,
        )
    """,
            )
        )
        .check()
        .json()
    )
    assert report == {
        "result": result,
        "os_untouched": True,
        "same_function": True,
        "registered": True,
    }


# Ways to reach the exec phase with a second module object once the first is
# adopted.  Before any exec phase ran, the create phase makes a new module for
# every spec.
OTHER_MODULE = {
    "created-before-first-exec": """
        first = LOADER.create_module(importlib.util.spec_from_file_location(NAME, PATH))
        other = LOADER.create_module(importlib.util.spec_from_file_location(NAME, PATH))
        distinct = first is not other
        LOADER.exec_module(first)
        def exec_other():
            LOADER.exec_module(other)
    """,
    "plain-module-after-import": """
        import Pre_config_tesra as first
        other = types.ModuleType(NAME)
        distinct = first is not other
        def exec_other():
            exec_definition(other)
    """,
}


@pytest.mark.parametrize("route", OTHER_MODULE)
def test_exec_with_another_module_is_refused(run_python, c_api, route):
    report = (
        run_python(
            script(
                c_api,
                OTHER_MODULE[route],
                """
        try:
            exec_other()
        except BaseException as error:
            failure = [type(error).__name__, str(error)]
        else:
            failure = None
        report_values(
            distinct=distinct,
            failure=failure,
            other_filled=sorted(set(vars(other)) & {"argparse", "get_options", "__test__"}),
            registered=sys.modules[NAME] is first,
            first_works=first.output_path(".") == ".",
        )
    """,
            )
        )
        .check()
        .json()
    )
    assert report == {
        "distinct": True,
        "failure": ["RuntimeError", REINIT_ERROR],
        "other_filled": [],
        "registered": True,
        "first_works": True,
    }


# What sys.modules holds under the module's name before the exec phase, and
# what it holds afterwards.
REGISTRY_CASES = {
    "absent": ("ABSENT", "module"),
    "sentinel": ("SENTINEL", "sentinel"),
    "none": ("None", "None"),
}


@pytest.mark.parametrize("case", REGISTRY_CASES)
def test_exec_registers_module_only_where_nothing_is(run_python, case):
    before, after = REGISTRY_CASES[case]
    report = (
        run_python(
            script(
                f"ENTRY = {before}",
                """
        if ENTRY is not ABSENT:
            sys.modules[NAME] = ENTRY
        spec = importlib.util.spec_from_file_location(NAME, PATH)
        module = spec.loader.create_module(spec)
        spec.loader.exec_module(module)
        entry = sys.modules.get(NAME, ABSENT)
        names = {id(module): "module", id(SENTINEL): "sentinel", id(None): "None",
                 id(ABSENT): "absent"}
        report_values(entry=names.get(id(entry), repr(entry)),
               works=module.output_path(".") == ".")
    """,
                ABSENT="<absent>",
                SENTINEL="<sentinel>",
            )
        )
        .check()
        .json()
    )
    assert report == {"entry": after, "works": True}


SUBINTERPRETER_IMPORT = """
try:
    import Pre_config_tesra
except ImportError as error:
    outcome = "ImportError: " + str(error)
else:
    outcome = "imported"
with open({out!r}, "w") as stream:
    stream.write(outcome)
"""


# Which interpreter imports first; the other one is refused.
@pytest.mark.parametrize("first", ["main", "sub"])
def test_one_interpreter_per_process(run_python, tmp_path, first):
    testcapi = pytest.importorskip(
        "_testcapi", reason="_testcapi (CPython's test module) is not installed"
    )
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi.run_in_subinterp is not available")
    out = tmp_path / "subinterpreter.txt"
    report = run_python(
        script(
            """
        import _testcapi, argparse

        def in_main():
            try:
                import Pre_config_tesra as module
            except ImportError as error:
                return "ImportError: " + str(error), None
            return "imported", module

        def in_subinterpreter():
            status = _testcapi.run_in_subinterp(SUB)
            with open(OUT) as stream:
                return status, stream.read()

        if FIRST == "main":
            main, module = in_main()
            status, sub = in_subinterpreter()
        else:
            status, sub = in_subinterpreter()
            main, module = in_main()
        works = None
        if module is not None:
            opt = module.get_options(argparse.ArgumentParser())
            works = [module.output_path("."), opt.Model, opt.SNP, opt.output,
                     sys.modules[NAME] is module]
        report_values(main=main, sub=sub, status=status, works=works)
    """,
            FIRST=first,
            OUT=str(out),
            SUB=SUBINTERPRETER_IMPORT.format(out=str(out)),
        )
    )
    report = report.check().json()
    refused = "ImportError: " + INTERPRETER_ERROR
    if first == "main":
        assert report == {
            "main": "imported",
            "sub": refused,
            "status": 0,
            "works": [".", *DEFAULTS, True],
        }
    else:
        assert report == {
            "main": refused,
            "sub": "imported",
            "status": 0,
            "works": None,
        }


# An argparse whose parser cannot be made.
STAND_INS = """
class NoParser(Exception):
    pass

def _no_parser(*args, **kwargs):
    raise NoParser("no parser here")

NO_PARSER = types.ModuleType("argparse")
NO_PARSER.ArgumentParser = _no_parser
"""


# A failing step of the exec phase: the sys.modules entry that provokes it, the
# failure location's line, the exception, and which names the failed module's
# namespace then holds (of argparse, os, output_path, get_options, __test__).
FAILURE_CASES = {
    "argparse-import": (
        "argparse",
        "None",
        2,
        ["ModuleNotFoundError", "import of argparse halted; None in sys.modules"],
        [],
    ),
    "os-import": (
        "os",
        "None",
        3,
        ["ModuleNotFoundError", "import of os halted; None in sys.modules"],
        ["argparse"],
    ),
    "default-parser": (
        "argparse",
        "NO_PARSER",
        12,
        ["NoParser", "no parser here"],
        ["argparse", "os", "output_path"],
    ),
}


@pytest.mark.parametrize("case", FAILURE_CASES)
def test_failed_exec_reports_its_step_and_a_later_import_succeeds(run_python, case):
    blocked, stand_in, line, failure, bound = FAILURE_CASES[case]
    report = (
        run_python(
            script(
                STAND_INS,
                f"STAND_IN = {stand_in}",
                """
        import argparse, os
        real = sys.modules[BLOCKED]
        spec = importlib.util.find_spec(NAME)
        module = importlib.util.module_from_spec(spec)
        sys.modules[NAME] = module
        sys.modules[BLOCKED] = STAND_IN
        try:
            spec.loader.exec_module(module)
        except BaseException as caught:
            error = caught
        else:
            error = None
        finally:
            sys.modules[BLOCKED] = real
            del sys.modules[NAME]
        assert error is not None, "the exec phase did not fail"
        entries = module_entries(error)
        bound = sorted(set(vars(module)) &
                       {"argparse", "os", "output_path", "get_options", "__test__"})

        import Pre_config_tesra as again
        opt = again.get_options(argparse.ArgumentParser())
        report_values(
            failure=[type(error).__name__, str(error)],
            entries=entries,
            bound=bound,
            fresh_module=again is not module,
            works=[again.output_path("."), opt.Model, opt.SNP, opt.output],
            test=again.__test__,
        )
    """,
                BLOCKED=blocked,
            )
        )
        .check()
        .json()
    )
    assert report == {
        "failure": failure,
        "entries": [[INIT, line]],
        "bound": bound,
        "fresh_module": True,
        "works": [".", *DEFAULTS],
        "test": {},
    }


# Steps of the exec phase that fail only when an allocation does, reached on
# purpose: Python code that the phase runs at the step before arms a single
# allocation failure (SKIP allocations later), with the dictionary and tuple
# free lists emptied first and the namespace already holding every name the
# later steps store, so that no store grows it.  Code runs there as a key of
# sys.modules that collides with the name the phase looks up ("modules") or
# as argparse.ArgumentParser ("parser").  A step given no SKIP fails by the
# comparison raising instead.
ARMED_FAILURE = """
import _testcapi, argparse, gc
spec = importlib.util.find_spec(NAME)
module = importlib.util.module_from_spec(spec)
armed = []

def arm():
    if not armed:
        return
    armed.clear()
    if SKIP is None:
        raise LookupError("comparison failed")
    for key in ("argparse", "os", "output_path", "get_options", "__test__"):
        vars(module).setdefault(key, None)
    # Dictionaries, one-element tuples and (from 3.14 on) built-in function
    # objects come from free lists: emptied here, and no collection (when one
    # runs depends on the whole process) puts garbage back on them.
    gc.disable()
    HELD.append(([{"key": i} for i in range(400)], [(i,) for i in range(4000)],
                 [HELD.append for i in range(400)]))
    _testcapi.set_nomemory(SKIP, SKIP + 1)

class Collider(str):
    def __hash__(self):
        return hash(KEY)
    def __eq__(self, other):
        arm()
        return False

HELD = []
parser = object()
def ArgumentParser():
    arm()
    return parser
real_argparse = sys.modules["argparse"]
if HOOK == "parser":
    stand_in = types.ModuleType("argparse")
    stand_in.ArgumentParser = ArgumentParser
    sys.modules["argparse"] = stand_in
else:
    # The collider takes the first place of KEY's probe sequence.
    real = sys.modules.pop(KEY, None)
    sys.modules[Collider("collider")] = None
    if real is not None:
        sys.modules[KEY] = real
sys.modules[NAME] = module
armed.append(True)
try:
    spec.loader.exec_module(module)
except BaseException as caught:
    error = caught
else:
    error = None
finally:
    _testcapi.remove_mem_hooks()
    gc.enable()
    sys.modules["argparse"] = real_argparse
    for key in list(sys.modules):
        if type(key) is Collider:
            del sys.modules[key]
    del sys.modules[NAME]
entries = module_entries(error) if error is not None else None
failure = [type(error).__name__, str(error)] if error is not None else None
del error
"""
ARMED_EXEC = (
    ARMED_FAILURE
    + """
import Pre_config_tesra as again
report_values(failure=failure, entries=entries, works=again.output_path("."))
"""
)

# name: the hook, the key it collides with, SKIP, the failure and its line.
ARMED_STEPS = {
    # The search for "builtins" fails: its failure, not the ImportError of
    # a missing builtins module.
    "builtins-comparison-raises": (
        "modules",
        "builtins",
        None,
        ["LookupError", "comparison failed"],
        1,
    ),
    "registry-comparison-raises": (
        "modules",
        MODULE,
        None,
        ["LookupError", "comparison failed"],
        1,
    ),
    "option-tuples": ("modules", MODULE, 0, ["MemoryError", ""], 1),
    "bind-output_path": ("modules", "os", 0, ["MemoryError", ""], 5),
    "bind-get_options": ("parser", None, 0, ["MemoryError", ""], 11),
    "test-dictionary": ("parser", None, 1, ["MemoryError", ""], 1),
}


@pytest.mark.parametrize("case", ARMED_STEPS)
def test_exec_steps_that_only_allocation_failures_reach(run_python, case):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi has no set_nomemory")
    hook, key, skip, failure, line = ARMED_STEPS[case]
    report = (
        run_python(script(ARMED_EXEC, HOOK=hook, KEY=key, SKIP=skip)).check().json()
    )
    assert report == {"failure": failure, "entries": [[INIT, line]], "works": "."}


# After an import that failed once get_options was bound, that function is
# still callable, and the exec phase of the next import makes the module's
# texts anew: the options that either function registers from then on carry
# the new texts (equal ones, but new objects, as every text of that exec),
# whether add_argument is a method of a Python class (argparse's) or any
# other callable, which receives the keyword dictionary itself.
NEW_TEXTS = (
    ARMED_FAILURE
    + """
class Recorder:
    def __init__(self):
        self.seen = []
        self.add_argument = lambda *args, **kwargs: self.seen.append(kwargs)
    def parse_args(self):
        return argparse.Namespace(Model="m", SNP="s", output=None)

def texts(parser):
    if isinstance(parser, Recorder):
        pairs = [(kwargs.get("default"), kwargs["help"]) for kwargs in parser.seen]
    else:
        pairs = [(action.default, action.help) for action in parser._actions[1:]]
    return [value for pair in pairs for value in pair]

sys.argv = ["prog"]
before = [argparse.ArgumentParser(), Recorder()]
for parser in before:
    module.get_options(parser)
import Pre_config_tesra as again
after = [argparse.ArgumentParser(), Recorder(), argparse.ArgumentParser(), Recorder()]
for function, parser in zip([again.get_options] * 2 + [module.get_options] * 2, after):
    function(parser)
old, new = texts(before[0]), texts(after[0])
report_values(
    failure=failure,
    equal=all(texts(parser) == old for parser in before + after),
    before=[[x is y for x, y in zip(old, texts(parser))] for parser in before],
    after=[[x is y for x, y in zip(new, texts(parser))] for parser in after],
    renewed=[x is not y for x, y in zip(old, new)],
)
"""
)


def test_options_registered_after_a_new_exec_phase_carry_its_texts(run_python):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi has no set_nomemory")
    hook, key, skip, failure, _line = ARMED_STEPS["test-dictionary"]
    report = run_python(script(NEW_TEXTS, HOOK=hook, KEY=key, SKIP=skip)).check().json()
    # Model's default and help, SNP's, output's default (None) and help.
    assert report == {
        "failure": failure,
        "equal": True,
        "before": [[True] * 6] * 2,
        "after": [[True] * 6] * 4,
        "renewed": [True, True, True, True, False, True],
    }


# argparse, os or builtins replaced in sys.modules around a whole import,
# in scripts of the support module's kind (see support.PRELUDE): the import
# fails at the step that meets the replacement, and a later one succeeds.
SURROUNDINGS = [
    (
        "argparse-replaced",
        """
        saved = sys.modules["argparse"]
        sys.modules["argparse"] = 5
        report(lambda: __import__("Pre_config_tesra"))
        sys.modules["argparse"] = saved
        report(lambda: __import__("Pre_config_tesra").output_path("."))
     """,
        [
            support.raised(
                "AttributeError",
                "'int' object has no attribute 'ArgumentParser'",
                [[INIT, 12]],
            ),
            support.returned("."),
        ],
    ),
    (
        "argparse-unimportable",
        """
        saved = sys.modules["argparse"]
        sys.modules["argparse"] = None
        report(lambda: __import__("Pre_config_tesra"))
        sys.modules["argparse"] = saved
        report(lambda: __import__("Pre_config_tesra").output_path("."))
     """,
        [
            support.raised(
                "ModuleNotFoundError", contains="argparse", entries=[[INIT, 2]]
            ),
            support.returned("."),
        ],
    ),
    (
        "os-replaced",
        """
        # The module takes the strange os; argparse, making the default
        # parser, trips over it.
        def strange_os_import():
            saved = sys.modules["os"]
            sys.modules["os"] = "not a module"
            try:
                return __import__("Pre_config_tesra")
            finally:
                sys.modules["os"] = saved  # before the report reads tracebacks
        report(strange_os_import)
        report(lambda: __import__("Pre_config_tesra").output_path("."))
     """,
        [
            support.raised(
                "AttributeError",
                contains="'str' object has no attribute",
                entries=[[INIT, 12]],
            ),
            support.returned("."),
        ],
    ),
    (
        "builtins-replaced",
        """
        # A non-module entry under "builtins": the exec phase neither replaces
        # it nor takes it, and refuses the import; the entry stays.
        real = builtins
        seen = []
        def strange_builtins_import():
            sys.modules["builtins"] = 5
            try:
                return __import__("Pre_config_tesra")
            finally:
                seen.append(sys.modules["builtins"])
                sys.modules["builtins"] = real
        report(strange_builtins_import)
        report(lambda: seen)
        report(lambda: __import__("Pre_config_tesra").output_path("."))
     """,
        [
            support.raised(
                "ImportError",
                "Pre_config_tesra needs the builtins module, but "
                "sys.modules['builtins'] is missing or not a module",
                [[INIT, 1]],
            ),
            support.returned("[5]"),
            support.returned("."),
        ],
    ),
]


@pytest.mark.parametrize(
    "code, expected", [c[1:] for c in SURROUNDINGS], ids=[c[0] for c in SURROUNDINGS]
)
def test_import_with_replaced_modules(run_python, code, expected):
    support.expect(run_python(support.child(code)), expected)


# Builds that believe they were made for another interpreter version: one
# older, and one whose text agrees with the running version up to its end but
# is followed by a digit there ("3.1" against "3.12"), or on 3.9, whose text
# runs on past the running version's ("3.90" against "3.9").  None is the
# installed build.
BUILT_VERSIONS = [None, "3.8", "3.90" if sys.version_info[:2] == (3, 9) else "3.1"]


def version_warning(built):
    return (
        f"compiletime version {built} of module 'Pre_config_tesra' does not "
        f"match runtime version {RUNTIME_VERSION}"
    )


@pytest.fixture(scope="module")
def built_for():
    """built_for(version) -> path of a shared object built as if for ``version``."""
    built = {}

    def path(version):
        if version is None:
            return Path(importlib.util.find_spec(MODULE).origin)
        if version not in built:
            built[version] = build_variant(
                f"built-{version}", PRE_CONFIG_TESRA_BUILT_VERSION=version
            )
        return built[version]

    return path


# Loads the module from LOAD_CODE in a scope of its own, so it can be retried.
LOADING = """
import argparse, warnings

def load():
    scope = {}
    exec(LOAD_CODE, scope)
    return scope["module"]

def works(module):
    opt = module.get_options(argparse.ArgumentParser())
    return [module.output_path("."), opt.Model, opt.SNP, opt.output]

def recorded(caught):
    return [[warning.category.__name__, str(warning.message)] for warning in caught]
"""


@pytest.mark.parametrize(
    "built", BUILT_VERSIONS, ids=lambda v: f"built-{v or 'installed'}"
)
@pytest.mark.uninstrumented_builds
def test_version_mismatch_warns_and_import_goes_on(run_python, built_for, built):
    report = (
        run_python(
            script(
                LOADING,
                """
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module = load()
        report_values(warnings=recorded(caught), works=works(module))
    """,
                LOAD_CODE=load_from_path_code(built_for(built)),
            )
        )
        .check()
        .json()
    )
    expected = [] if built is None else [["RuntimeWarning", version_warning(built)]]
    assert report == {"warnings": expected, "works": [".", *DEFAULTS]}


@pytest.mark.parametrize(
    "built", BUILT_VERSIONS, ids=lambda v: f"built-{v or 'installed'}"
)
@pytest.mark.uninstrumented_builds
def test_version_warning_as_error_fails_import(run_python, built_for, built):
    report = (
        run_python(
            script(
                LOADING,
                """
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                module = load()
            except BaseException as error:
                failure = [type(error).__name__, str(error)]
            else:
                failure = None
        retry = None
        if failure is not None:
            # Nothing was adopted, so once the warning is let through the
            # same process imports the module.
            del sys.modules[NAME]
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                module = load()
            retry = recorded(caught)
        report_values(failure=failure, retry=retry, works=works(module))
    """,
                LOAD_CODE=load_from_path_code(built_for(built)),
            )
        )
        .check()
        .json()
    )
    if built is None:
        assert report == {"failure": None, "retry": None, "works": [".", *DEFAULTS]}
    else:
        message = version_warning(built)
        assert report == {
            "failure": ["RuntimeWarning", message],
            "retry": [["RuntimeWarning", message]],
            "works": [".", *DEFAULTS],
        }


@pytest.mark.uninstrumented_builds
def test_version_warning_names_the_exec_callers_line_and_adds_no_entry(
    run_python, built_for
):
    # The warning is issued at stack level 1, so it names the Python line that
    # ran the exec phase; turned into an error, it carries no entry of ours.
    code = CHILD_PATH + textwrap.dedent(f"""
        import _imp, importlib.util, json, sys, warnings
        from support import module_entries
        spec = importlib.util.spec_from_file_location({MODULE!r}, {str(built_for("3.8"))!r})
        def run_exec():
            # A module's exec phase runs once, so each attempt makes a module.
            module = importlib.util.module_from_spec(spec)
            sys.modules[{MODULE!r}] = module
            _imp.exec_dynamic(module)  # the exec line
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                run_exec()
            except RuntimeWarning as exc:
                entries = module_entries(exc)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run_exec()
        print(json.dumps({{"entries": entries,
                          "where": [[w.filename, w.lineno] for w in caught]}}))
    """)
    exec_line = next(
        i for i, line in enumerate(code.splitlines(), 1) if "# the exec line" in line
    )
    report = run_python(code).check().json()
    assert report == {"entries": [], "where": [["<string>", exec_line]]}
