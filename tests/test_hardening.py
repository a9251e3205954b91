"""Python code that tries to make the module crash, use what it freed, or
report a wrong success.

Each case runs in a fresh interpreter, under the interpreter's debug memory
allocator, and reports its outcomes as JSON lines
(see support.PRELUDE).  Several cases first make an import fail after
some of the module's functions were bound: the exec phase can then run again
from inside any Python code that the module runs, and replace every
process-wide object the module uses.
"""

import sys
import textwrap

import pytest

from support import ECHO, GO, INIT, OP, PRELUDE, matches, outcomes, raised, returned

# What the cases below share: running the exec phase again, and planting a
# key whose first comparison, once armed, runs an action.
HELPERS = '''
import _imp, gc, importlib.util


def reimport():
    """Runs the exec phase again on a fresh module.  The dictionary free list
    is filled first, so that a namespace released there is really freed."""
    fresh = importlib.util.module_from_spec(importlib.util.find_spec("Pre_config_tesra"))
    junk = [dict() for _ in range(200)]
    del junk
    _imp.exec_dynamic(fresh)
    return fresh


def plant(where, name, action):
    """Stores in the dictionary `where` a key with `name`'s hash that never
    equals anything; once armed, its first comparison runs `action`.
    Returns the function that arms it."""
    class Collides(str):
        armed = False
        def __hash__(self):
            return hash(name)
        def __eq__(self, other):
            if Collides.armed:
                Collides.armed = False
                action()
            return False
    where[Collides("planted")] = None
    def arm():
        Collides.armed = True
    return arm
'''

# An import that fails at the default parser: output_path is bound by then,
# get_options is not.  `failed` is the abandoned module.
FAIL_AT_PARSER = (
    HELPERS
    + """
real_parser = argparse.ArgumentParser
held = {}
def refuse(*args, **kwargs):
    argparse.ArgumentParser = real_parser
    held["module"] = sys.modules["Pre_config_tesra"]
    raise RuntimeError("exec fails while making the default parser")
argparse.ArgumentParser = refuse
try:
    import Pre_config_tesra
except RuntimeError:
    pass
failed = held.pop("module")

"""
)

# An import that fails at its last step, after get_options is bound: a key
# that collides with "__test__" refuses to compare.
FAIL_AT_LAST_STEP = (
    HELPERS
    + """
real_parser = argparse.ArgumentParser
held = {}
class Refuses(str):
    def __hash__(self):
        return hash("__test__")
    def __eq__(self, other):
        raise RuntimeError("the namespace refuses __test__")
def parser_then_plant(*args, **kwargs):
    argparse.ArgumentParser = real_parser
    held["module"] = sys.modules["Pre_config_tesra"]
    held["module"].__dict__[Refuses("x")] = None
    return real_parser(*args, **kwargs)
argparse.ArgumentParser = parser_then_plant
try:
    import Pre_config_tesra
except RuntimeError as exc:
    assert entries(exc) == [["init Pre_config_tesra", 1]], entries(exc)
failed = held.pop("module")
assert "get_options" in failed.__dict__

"""
)


# Loader calls from two threads, made to meet at a chosen point: the first
# thread, arriving there, lets the second go and waits until it is done.
THREADS = '''
import _imp, gc, importlib.util, threading

SPEC = importlib.util.find_spec("Pre_config_tesra")


def loader_import():
    """What ExtensionFileLoader does, without the import system's lock."""
    module = _imp.create_dynamic(SPEC)
    _imp.exec_dynamic(module)
    return module


class Meeting:
    def __init__(self):
        self.arrived = threading.Event()
        self.done = threading.Event()

    def wait_here(self):
        self.arrived.set()
        assert self.done.wait(60), "the other thread never finished"

    def run_other(self, thunk):
        assert self.arrived.wait(60), "the first thread never arrived"
        try:
            return thunk()
        finally:
            self.done.set()


def in_thread(thunk):
    """Starts thunk in a thread; the result is a function that joins it and
    returns or raises what thunk did."""
    box = {}
    def run():
        try:
            box["value"] = thunk()
        except BaseException as exc:
            box["error"] = exc
    thread = threading.Thread(target=run)
    thread.start()
    def join():
        thread.join(60)
        if "error" in box:
            raise box["error"]
        return box["value"]
    return join

'''

# A module made by module_from_spec, and a key colliding with its name in
# sys.modules that, while `armed` is not empty, stores `placeholder` under the
# name at its nth comparison.
STORE_AT_COMPARISON = """
import types


def store_at_comparison(nth):
    spec = importlib.util.find_spec("Pre_config_tesra")
    module = importlib.util.module_from_spec(spec)
    placeholder = types.ModuleType("placeholder")
    comparisons = []
    armed = []

    class Collides(str):
        def __hash__(self):
            return hash("Pre_config_tesra")

        def __eq__(self, other):
            if armed:
                comparisons.append(other)
                if len(comparisons) == nth:
                    sys.modules["Pre_config_tesra"] = placeholder
            return False

    sys.modules.pop("Pre_config_tesra", None)
    sys.modules[Collides("collides")] = None
    return module, placeholder, comparisons, armed

"""

# What the exec phase says when sys.modules holds no module under "builtins".
BUILTINS_REFUSED = (
    "Pre_config_tesra needs the builtins module, but "
    "sys.modules['builtins'] is missing or not a module"
)


# (id, code, expected outcomes in order).  "same-as-plain" outcomes carry the
# plain Python outcome that the case reports just before them.
CASES = [
    (
        "os-without-dictionary",
        """
        import types, Pre_config_tesra as m
        bare = types.ModuleType.__new__(types.ModuleType)
        report(lambda: bare.path)
        m.os = bare
        report(lambda: m.output_path("."))
     """,
        ["plain", [[OP, 6]]],
    ),
    (
        "os.path-without-dictionary",
        """
        import types, Pre_config_tesra as m
        bare = types.ModuleType.__new__(types.ModuleType)
        report(lambda: bare.isdir)
        m.output_path(".")  # the sites now remember the real os.path
        fake = types.ModuleType("os")
        fake.path = bare
        m.os = fake
        report(lambda: m.output_path("."))
     """,
        ["plain", [[OP, 6]]],
    ),
    (
        "builtins-without-dictionary",
        """
        # The exec phase takes whatever sys.modules names "builtins".
        import locale, types  # argparse imports locale through builtins
        bare = types.ModuleType.__new__(types.ModuleType)
        real = sys.modules["builtins"]
        sys.modules["builtins"] = bare
        try:
            import Pre_config_tesra as m
        finally:
            sys.modules["builtins"] = real
        report(lambda: m.output_path("missing"))
        # No entries checked: 3.10's frame constructor cannot take a namespace
        # whose __builtins__ has no dictionary, and makes no frame.
     """,
        [raised("NameError", "name 'NotADirectoryError' is not defined")],
    ),
    (
        "namespace-freed-during-lookup",
        FAIL_AT_PARSER
        + textwrap.dedent("""
        output_path = failed.output_path
        arm = plant(failed.__dict__, "NotADirectoryError", reimport)
        del failed
        arm()
        report(lambda: output_path("missing"))
        report(lambda: output_path("."))
     """),
        [raised("NotADirectoryError", "missing", [[OP, 9]]), returned(".")],
    ),
    (
        "namespace-freed-while-the-frame-is-made",
        FAIL_AT_PARSER
        + textwrap.dedent("""
        # The traceback frame looks up __builtins__ in the namespace.
        output_path = failed.output_path
        del failed.__builtins__
        arm = plant(failed.__dict__, "__builtins__", reimport)
        del failed
        arm()
        report(lambda: output_path("missing"))
     """),
        [raised("NotADirectoryError", "missing", [[OP, 9]])],
    ),
    (
        "code-replaced-while-the-callee-frame-is-made",
        HELPERS
        + textwrap.dedent("""
        # Up to 3.9 the module makes isdir's frame itself, and making it looks
        # up __builtins__ in isdir's globals: a planted key there assigns
        # isdir.__code__ meanwhile, releasing the code the frame is made from.
        import genericpath, Pre_config_tesra as m
        fired = []
        def replace_code():
            fired.append(True)
            genericpath.isdir.__code__ = (lambda s: True).__code__
            junk = [compile(f"x{i} = {i}", "junk", "exec") for i in range(50)]
        del genericpath.__dict__["__builtins__"]
        plant(genericpath.__dict__, "__builtins__", replace_code)()
        report(lambda: m.output_path("missing"))
        report(lambda: fired)
     """),
        ["version-dependent"],
    ),
    (
        "option-tuple-freed-during-add_argument",
        FAIL_AT_LAST_STEP
        + textwrap.dedent("""
        get_options = failed.get_options
        del failed
        seen = []
        class Registration:
            def __new__(cls, *args, **kwargs):
                if not seen:
                    reimport()
                return super().__new__(cls)
            def __init__(self, *args, **kwargs):
                seen.append(list(args))
        class P(Parser):
            add_argument = Registration
        report(lambda: get_options(P()))
        report(lambda: seen)
     """),
        ["any", returned(str([["--Model"], ["--SNP"], ["--output"]]))],
    ),
    (
        "default-parser-freed-during-add_argument",
        FAIL_AT_LAST_STEP
        + textwrap.dedent("""
        get_options = failed.get_options
        del failed
        real_add = argparse.ArgumentParser.add_argument
        def add_argument(self, *args, **kwargs):
            argparse.ArgumentParser.add_argument = real_add
            reimport()
            junk = [argparse.ArgumentParser() for _ in range(20)]
            return real_add(self, *args, **kwargs)
        argparse.ArgumentParser.add_argument = add_argument
        report(lambda: sorted(vars(get_options())))
     """),
        [returned("['Model', 'SNP', 'output']")],
    ),
    # -- the builtins entry of sys.modules ----------------------------------
    (
        "builtins-entry-freed-by-its-replacement",
        """
        # A store over the non-module entry would run its __del__, which
        # frees what was stored; the exec phase stores nothing there.
        import gc, importlib
        real = sys.modules["builtins"]
        class Gone:
            def __del__(self):
                sys.modules["builtins"] = real
        seen = []
        def attempt():
            sys.modules["builtins"] = Gone()
            try:
                return importlib.import_module("Pre_config_tesra")
            finally:
                # Restored before the report, which may import.
                seen.append(type(sys.modules["builtins"]).__name__)
                sys.modules["builtins"] = real
        report(attempt)
        report(lambda: seen)
        gc.collect()
        import Pre_config_tesra as m
        report(lambda: m.output_path("missing"))
     """,
        [
            raised("ImportError", BUILTINS_REFUSED, [[INIT, 1]]),
            returned("['Gone']"),
            raised("NotADirectoryError", "missing", [[OP, 9]]),
        ],
    ),
    *[
        (
            f"builtins-entry-{label}",
            f"""
        real = sys.modules["builtins"]
        seen = []
        def attempt():
            {blocks}
            try:
                return __import__("Pre_config_tesra")
            finally:
                # Restored before the report, which may import.
                seen.append(sys.modules.get("builtins", "absent"))
                sys.modules["builtins"] = real
        report(attempt)
        report(lambda: seen)
        import Pre_config_tesra as m
        report(lambda: m.output_path("missing"))
        sys.argv = ["prog", "--output", "."]
        report(lambda: m.get_options(parser()).output)
     """,
            [
                raised("ImportError", BUILTINS_REFUSED, [[INIT, 1]]),
                returned(left),
                raised("NotADirectoryError", "missing", [[OP, 9]]),
                returned(".", stdout=ECHO),
            ],
        )
        for label, blocks, left in [
            ("None", 'sys.modules["builtins"] = None', "[None]"),
            ("deleted", 'del sys.modules["builtins"]', "['absent']"),
        ]
    ],
    # -- sys.modules searched and changed in one step ------------------------
    *[
        (
            f"registration-meets-a-store-at-comparison-{nth}",
            HELPERS
            + STORE_AT_COMPARISON
            + textwrap.dedent(f"""
        # The exec phase registers a module made by module_from_spec; a key
        # colliding with its name stores another entry at its {nth}th
        # comparison, which comes while the exec phase searches sys.modules.
        module, placeholder, comparisons, armed = store_at_comparison({nth})
        armed.append(True)
        module.__spec__.loader.exec_module(module)
        armed.clear()
        fired = len(comparisons) >= {nth}
        # Stored while the exec phase searched: left alone.  Never stored:
        # the exec phase registered its module.
        report(lambda: sys.modules["Pre_config_tesra"] is (placeholder if fired else module))
        report(lambda: module.output_path("."))
     """),
            [returned("True"), returned(".")],
        )
        for nth in (1, 2)
    ],
    *[
        (
            f"unregistration-meets-a-store-at-comparison-{nth}",
            HELPERS
            + STORE_AT_COMPARISON
            + textwrap.dedent(f"""
        # A failed exec phase removes the entry it made, while it holds the
        # failed module; a key colliding with the name, armed as the exec
        # fails, stores another entry at its {nth}th comparison.
        module, placeholder, comparisons, armed = store_at_comparison({nth})
        real_parser = argparse.ArgumentParser
        def refuse(*args, **kwargs):
            argparse.ArgumentParser = real_parser
            armed.append(True)
            raise RuntimeError("no parser")
        argparse.ArgumentParser = refuse
        report(lambda: module.__spec__.loader.exec_module(module))
        fired = len(comparisons) >= {nth}
        armed.clear()
        absent = object()
        left = sys.modules.get("Pre_config_tesra", absent)
        report(lambda: left is (placeholder if fired else absent))
     """),
            [raised("RuntimeError", "no parser", [[INIT, 12]]), returned("True")],
        )
        for nth in (1, 2)
    ],
    # -- the loader's calls from two threads ---------------------------------
    (
        "second-thread-imports-while-the-exec-phase-runs",
        THREADS
        + textwrap.dedent("""
        # The exec phase is making the default parser when the other thread
        # imports through the loader: it gets the adopted module, as an
        # import during a circular import does, and finds it whole once the
        # first exec phase is done.
        meeting = Meeting()
        real_parser = argparse.ArgumentParser
        def waits(*args, **kwargs):
            argparse.ArgumentParser = real_parser
            meeting.wait_here()
            return real_parser(*args, **kwargs)
        argparse.ArgumentParser = waits
        first = _imp.create_dynamic(SPEC)
        join = in_thread(lambda: _imp.exec_dynamic(first))
        second = meeting.run_other(loader_import)
        report(join)
        report(lambda: [second is first, "get_options" in vars(second)])
        gc.collect()
        report(lambda: second.output_path("."))
        import Pre_config_tesra as m
        report(lambda: m is first)
     """),
        [returned("0"), returned("[True, True]"), returned("."), returned("True")],
    ),
    (
        "second-thread-imports-while-a-failed-exec-reports",
        THREADS
        + textwrap.dedent("""
        # The exec phase fails at the default parser; while it makes the
        # failure's traceback frame (which searches the namespace for
        # __builtins__, past a planted key), the other thread imports through
        # the loader.  It must get a new module of its own, whole, not the one
        # whose exec phase is failing.
        meeting = Meeting()
        class Waits(str):
            armed = False
            def __hash__(self):
                return hash("__builtins__")
            def __eq__(self, other):
                if Waits.armed:
                    Waits.armed = False
                    meeting.wait_here()
                return False
        real_parser = argparse.ArgumentParser
        def refuse(*args, **kwargs):
            argparse.ArgumentParser = real_parser
            namespace = first.__dict__
            entry = namespace.pop("__builtins__")
            namespace[Waits("waits")] = None
            namespace["__builtins__"] = entry
            Waits.armed = True
            raise RuntimeError("no parser")
        argparse.ArgumentParser = refuse
        first = _imp.create_dynamic(SPEC)
        join = in_thread(lambda: _imp.exec_dynamic(first))
        second = meeting.run_other(loader_import)
        report(join)
        report(lambda: [second is not first, "get_options" in vars(second)])
        gc.collect()
        import Pre_config_tesra as m
        report(lambda: [m is second, m.output_path(".")])
     """),
        [
            raised("RuntimeError", "no parser", [[INIT, 12]]),
            returned("[True, True]"),
            returned("[True, '.']"),
        ],
    ),
    # -- keyword binding: the rule of a Python function's parameter ---------
    (
        "keyword-equal-with-another-hash",
        """
        import Pre_config_tesra as m
        class Key(str):
            def __hash__(self):
                return 12345
        mine = argparse.ArgumentParser(prog="mine")
        report(lambda: sorted(vars(m.get_options(**{Key("parser"): mine}))))
        report(lambda: [action.dest for action in mine._actions])
        report(lambda: sorted(vars(m.get_options())))  # the shared parser is untouched
     """,
        [
            returned("['Model', 'SNP', 'output']"),
            returned("['help', 'Model', 'SNP', 'output']"),
            returned("['Model', 'SNP', 'output']"),
        ],
    ),
    (
        "keyword-with-the-hash-but-unequal",
        """
        import Pre_config_tesra as m
        class Unequal(str):
            def __hash__(self):
                return hash("parser")
            def __eq__(self, other):
                return False
        report(lambda: m.get_options(**{Unequal("parser"): parser()}))
     """,
        [
            raised(
                "TypeError",
                "get_options() got an unexpected keyword argument 'parser'",
                [[GO, 11]],
            )
        ],
    ),
    (
        "keyword-comparison-raises",
        """
        import Pre_config_tesra as m
        class Raises(str):
            def __hash__(self):
                return 1
            def __eq__(self, other):
                raise LookupError("no comparison today")
        report(lambda: m.get_options(**{Raises("parser"): parser()}))
     """,
        [raised("LookupError", "no comparison today", [[GO, 11]])],
    ),
    (
        "keyword-built-at-run-time",
        """
        import Pre_config_tesra as m
        key = "".join(["par", "ser"])
        mine = parser()
        report(lambda: sorted(vars(m.get_options(**{key: mine}))))
        report(lambda: len(mine._actions))
     """,
        [returned("['Model', 'SNP', 'output']"), returned("4")],
    ),
    (
        "keyword-given-twice-by-equal-keys",
        """
        import Pre_config_tesra as m
        class Key(str):
            def __hash__(self):
                return 12345
        report(lambda: m.get_options(**{"parser": parser(), Key("parser"): parser()}))
     """,
        [
            raised(
                "TypeError",
                "get_options() got multiple values for keyword argument 'parser'",
                [[GO, 11]],
            )
        ],
    ),
    # -- a failed exec phase and sys.modules -------------------------------
    (
        "failed-exec-unregisters-its-module",
        """
        import importlib.util
        real = argparse.ArgumentParser
        def refuse(*args, **kwargs):
            raise RuntimeError("no parser")
        argparse.ArgumentParser = refuse
        spec = importlib.util.find_spec("Pre_config_tesra")
        module = importlib.util.module_from_spec(spec)
        report(lambda: spec.loader.exec_module(module))
        report(lambda: "Pre_config_tesra" in sys.modules)
        argparse.ArgumentParser = real
        import Pre_config_tesra
        report(lambda: [Pre_config_tesra is not module, "get_options" in vars(Pre_config_tesra)])
     """,
        [
            raised("RuntimeError", "no parser", [[INIT, 12]]),
            returned("False"),
            returned("[True, True]"),
        ],
    ),
    (
        "failed-exec-under-another-name",
        """
        import importlib.util
        real = argparse.ArgumentParser
        def refuse(*args, **kwargs):
            raise RuntimeError("no parser")
        argparse.ArgumentParser = refuse
        found = importlib.util.find_spec("Pre_config_tesra")
        spec = importlib.util.spec_from_file_location("elsewhere.Pre_config_tesra", found.origin)
        module = importlib.util.module_from_spec(spec)
        report(lambda: spec.loader.exec_module(module))
        report(lambda: ["Pre_config_tesra" in sys.modules, "elsewhere.Pre_config_tesra" in sys.modules])
        argparse.ArgumentParser = real
        import Pre_config_tesra
        report(lambda: "get_options" in vars(Pre_config_tesra))
     """,
        [
            raised("RuntimeError", "no parser", [[INIT, 12]]),
            returned("[False, False]"),
            returned("True"),
        ],
    ),
    (
        "failed-exec-leaves-another-entry",
        """
        import importlib.util, types
        def refuse(*args, **kwargs):
            raise RuntimeError("no parser")
        argparse.ArgumentParser = refuse
        spec = importlib.util.find_spec("Pre_config_tesra")
        module = importlib.util.module_from_spec(spec)
        placeholder = types.ModuleType("placeholder")
        sys.modules["Pre_config_tesra"] = placeholder
        report(lambda: spec.loader.exec_module(module))
        report(lambda: sys.modules["Pre_config_tesra"] is placeholder)
     """,
        [raised("RuntimeError", "no parser", [[INIT, 12]]), returned("True")],
    ),
]


# What a call hands to add_argument is the caller's to hold for the whole
# call: on 3.9 the callee's frame set-up looks up __builtins__ in argparse's
# namespace, where a key that collides with it runs Python code before the
# frame takes its arguments.  Here that code empties the --output keyword
# dictionary and drops the module's own reference to the converter.
KEYWORDS_EMPTIED_IN_FRAME_SET_UP = """
import gc, Pre_config_tesra

def empty_output_keywords():
    for obj in gc.get_objects():
        if type(obj) is dict and obj.get("help") == "Specify the path of outputs":
            obj.clear()
            vars(Pre_config_tesra).pop("output_path", None)
            return True
    return False

armed = []
class Collides(str):
    def __hash__(self):
        return hash("__builtins__")
    def __eq__(self, other):
        if armed and empty_output_keywords():
            armed.clear()
        return False

# Stored before __builtins__, so that every search for it compares.
namespace = vars(argparse)
real_builtins = namespace.pop("__builtins__")
namespace[Collides("collides")] = None
namespace["__builtins__"] = real_builtins
sys.argv[1:] = ["--output", "."]
armed.append(1)
report(lambda: vars(Pre_config_tesra.get_options(parser())))
# On 3.9 the call's own frame set-up must have been the one to empty it.
report(lambda: sys.version_info >= (3, 10) or armed == [])
"""

# The texts a call stores in add_argument's keywords are read before the
# dictionary is made, and that allocation may start a collection (3.9 to
# 3.11) whose callback runs the exec phase again, which replaces every text.
# The dictionary free list is emptied first, so that the allocation is a
# real one, and the collection falls on it or on the one after.
TEXTS_REPLACED_IN_A_COLLECTION = (
    FAIL_AT_LAST_STEP
    + """
get_options = failed.get_options
done = []
def exec_again(phase, info):
    if phase == "start" and armed and not done:
        done.append(reimport())
armed = []
gc.callbacks.append(exec_again)
p = parser()
drained = [{} for _ in range(200)]
def arm():
    if OFFSET:
        arm.junk = [[]]
    armed.append(1)
gc.collect()
gc.set_threshold(1)
report(lambda: (arm(), get_options(p))[1] is not None)
gc.set_threshold(700)
report(lambda: [(a.option_strings, a.default, a.help) for a in p._actions[1:]])
"""
)

REGISTERED_ACTIONS = repr(
    [
        (["--Model"], "training.model.h5", "Trained model files"),
        (["--SNP"], "cubicf1_pc95.pkl", "Gene file to be predicted"),
        (["--output"], None, "Specify the path of outputs"),
    ]
)

CASES += [
    (
        "keywords-emptied-in-frame-set-up",
        KEYWORDS_EMPTIED_IN_FRAME_SET_UP,
        [
            returned(
                "{'Model': 'training.model.h5', 'SNP': 'cubicf1_pc95.pkl', "
                "'output': '.'}",
                stdout=ECHO,
            ),
            returned("True"),
        ],
    ),
] + [
    (
        f"texts-replaced-in-a-collection-{offset}",
        f"OFFSET = {offset}\n" + TEXTS_REPLACED_IN_A_COLLECTION,
        [returned("True"), returned(REGISTERED_ACTIONS)],
    )
    for offset in (0, 1)
]


@pytest.mark.parametrize(
    "code, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_case(run_python, build_env, code, expected):
    # The debug allocator overwrites freed memory, so that a use after free
    # shows as a crash or a wrong outcome instead of passing by luck.  Every
    # case runs on both builds (_builds.BUILDS).
    got = outcomes(
        run_python(PRELUDE + textwrap.dedent(code), env=build_env, debug_allocator=True)
    )
    plain = None
    want = []
    if expected == ["version-dependent"]:
        if sys.version_info < (3, 10):
            # The frame was made from the code held before the assignment, with
            # a namespace that has no builtins left.
            expected = [
                raised("NameError", "name 'OSError' is not defined", [[OP, 6]]),
                returned("[True]"),
            ]
        else:
            # The interpreter makes the frame, with builtins it found earlier.
            expected = [
                raised("NotADirectoryError", "missing", [[OP, 9]]),
                returned("[]"),
            ]
    for item in expected:
        if item == "plain":
            # The outcome plain Python gives for the same access.
            plain = got[len(want)]
            want.append(plain)
        elif isinstance(item, list):
            want.append(dict(plain, entries=item))
        else:
            want.append(item)
    assert len(got) == len(want), got
    for outcome, expected_outcome in zip(got, want):
        if expected_outcome == "any":
            continue
        assert matches(expected_outcome, outcome), (outcome, expected_outcome)
