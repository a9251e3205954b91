"""The runtime support under the two functions: what the lookup caches may
remember, the print kept from the first echo line, the recursion guard and
the traceback entries (their labels and their frame's globals).

Each case runs in a fresh interpreter; those about the caches under the debug
allocator, so that a cache that kept a value it does not own shows as a crash
or a wrong outcome.  Scripts report through the support module's
``report(thunk)``: one JSON line per call.
"""

import json
import sys
import textwrap

import pytest

from support import (
    CHILD_PATH,
    ECHO,
    GO,
    INIT,
    OP,
    PRELUDE,
    child,
    expect,
    outcomes,
    raised,
    returned,
)


# Stand-ins whose attribute reads answer with values their dictionaries do
# not hold: a new object at every read, released once the call is over.
CACHE_CASES = {
    "os.path-with-module-getattr": """
        import types
        reads = []
        fake = types.ModuleType("posixpath")
        def __getattr__(name):
            reads.append(name)
            return lambda path: len(reads) % 2 == 1
        fake.__getattr__ = __getattr__
        stand_in = types.ModuleType("os")
        stand_in.path = fake
        m.os = stand_in
    """,
    "os-as-module-subclass-with-descriptor": """
        import types
        reads = []
        class Os(types.ModuleType):
            @property
            def path(self):
                reads.append("path")
                answer = len(reads) % 2 == 1
                return types.SimpleNamespace(isdir=lambda path: answer)
        m.os = Os("os")
    """,
}


@pytest.mark.parametrize("setup", CACHE_CASES.values(), ids=CACHE_CASES)
def test_lookup_sites_keep_nothing_a_dictionary_does_not_hold(run_python, setup):
    run = run_python(
        PRELUDE
        + "import Pre_config_tesra as m\n"
        + textwrap.dedent(setup)
        + textwrap.dedent("""
        for _ in range(4):
            report(lambda: m.output_path("x"))
            junk = [lambda: None for _ in range(100)]
            del junk
        report(lambda: len(reads))
    """),
        debug_allocator=True,
    )
    got = outcomes(run)
    # Every call read the attribute afresh and used what it got: the answers
    # alternate.
    kinds = [o["kind"] for o in got[:4]]
    assert kinds == ["return", "raise", "return", "raise"], got
    assert got[1]["entries"] == [[OP, 9]]
    assert got[4]["value"] == "4"


def test_attribute_sites_notice_a_module_whose_class_changed(run_python):
    # A site remembers an attribute of an exact module only; once the module's
    # class becomes a subclass whose descriptor answers instead, its dictionary
    # is the same and unchanged, but the attribute is another.
    run = run_python(
        PRELUDE
        + textwrap.dedent("""
        import types
        import Pre_config_tesra as m
        class Refusing(types.ModuleType):
            @property
            def isdir(self):
                return lambda path: False
        class Elsewhere(types.ModuleType):
            @property
            def path(self):
                return types.SimpleNamespace(isdir=lambda path: path == "missing")
        report(lambda: m.output_path("."))
        path_class = type(os.path)
        os.path.__class__ = Refusing
        report(lambda: m.output_path("."))
        os.path.__class__ = path_class
        report(lambda: m.output_path("."))
        os.__class__ = Elsewhere
        report(lambda: m.output_path("."))
        report(lambda: m.output_path("missing"))
        os.__class__ = types.ModuleType
        report(lambda: m.output_path("."))
    """),
        debug_allocator=True,
    )
    refused = raised("NotADirectoryError", ".", [[OP, 9]])
    expect(
        run,
        [
            returned("."),
            refused,
            returned("."),
            refused,
            returned("missing"),
            returned("."),
        ],
    )


def test_attribute_reads_of_a_type_without_an_attribute_hook(run_python):
    # _testbuffer.staticarray is a type the interpreter never readies: it has
    # no attribute hook at all, and the reads go through the interpreter's own
    # attribute read, which names the missing attribute.
    run = run_python(
        PRELUDE
        + textwrap.dedent("""
        try:
            from _testbuffer import staticarray
        except ImportError:
            sys.exit(3)
        import Pre_config_tesra as m
        def plain(name):
            try:
                getattr(staticarray(), name)
            except AttributeError as exc:
                return str(exc)
        report(lambda: plain("add_argument"))
        report(lambda: plain("path"))
        report(lambda: m.get_options(staticarray()))
        m.os = staticarray()
        report(lambda: m.output_path("."))
    """)
    )
    if run.returncode == 3:
        pytest.skip("this interpreter has no _testbuffer.staticarray")
    got = outcomes(run)
    plain = [o["value"] for o in got[:2]]
    assert got[2:] == [
        raised("AttributeError", plain[0], [[GO, 14]]),
        raised("AttributeError", plain[1], [[OP, 6]]),
    ], got


# What the functions do when the names they look up are gone or their search
# fails.
LOOKUP_SCRIPTS = [
    (
        "namespace-emptied",
        """
        # Everything the functions look up is gone; they still answer.
        import Pre_config_tesra as m
        output_path, get_options = m.output_path, m.get_options
        m.__dict__.clear()
        report(lambda: output_path("."))
        report(lambda: get_options(parser()))
        m.__builtins__ = 5
        report(lambda: output_path("."))
        m.os = os
        report(lambda: output_path("missing"))
     """,
        [
            raised("NameError", "name 'os' is not defined", [[OP, 6]]),
            raised("NameError", "name 'output_path' is not defined", [[GO, 23]]),
            raised("NameError", "name 'os' is not defined", [[OP, 6]]),
            raised("NotADirectoryError", "missing", [[OP, 9]]),
        ],
    ),
    (
        "failed-search-not-remembered-as-absent",
        """
        import Pre_config_tesra as m
        namespace = m.__dict__
        class Collides:
            # Same hash as the name; its comparison fails once when armed.
            armed = False
            def __hash__(self):
                return hash("NotADirectoryError")
            def __eq__(self, other):
                if Collides.armed:
                    Collides.armed = False
                    raise LookupError("comparison failed")
                return False
        namespace[Collides()] = None
        namespace["NotADirectoryError"] = ValueError
        Collides.armed = True
        report(lambda: m.output_path("missing"))
        # The namespace still names ValueError, as plain Python code would find.
        report(lambda: m.output_path("missing"))
     """,
        [
            raised("LookupError", "comparison failed", [[OP, 9]]),
            raised("ValueError", "missing", [[OP, 9]]),
        ],
    ),
    (
        "namespace-without-builtins-still-gets-traceback-entries",
        """
        import Pre_config_tesra as m
        del m.__builtins__
        report(lambda: m.output_path("missing"))
     """,
        [raised("NotADirectoryError", "missing", [[OP, 9]])],
    ),
    (
        "builtins-failing-otherwise-than-attribute-error",
        """
        # The exec phase takes whatever sys.modules names "builtins".  Any
        # failure of the search there means the name is not defined, as for
        # plain Python code, which never calls the module's __getattr__.
        import locale, types  # argparse imports locale through builtins
        stand_in = types.ModuleType("builtins")
        vars(stand_in).update(vars(builtins))
        del stand_in.NotADirectoryError
        def refuse(name):
            if name == "NotADirectoryError":
                raise LookupError("no " + name)
            raise AttributeError(name)
        stand_in.__getattr__ = refuse
        sys.modules["builtins"] = stand_in
        try:
            import Pre_config_tesra as m
        finally:
            sys.modules["builtins"] = builtins
        report(lambda: m.output_path("missing"))
     """,
        [raised("NameError", "name 'NotADirectoryError' is not defined")],
    ),
]


@pytest.mark.parametrize(
    "code, expected",
    [c[1:] for c in LOOKUP_SCRIPTS],
    ids=[c[0] for c in LOOKUP_SCRIPTS],
)
def test_lookups(run_python, code, expected):
    expect(run_python(child(code), debug_allocator=True), expected)


def test_a_builtin_returning_null_without_an_exception_gets_a_system_error(run_python):
    run = run_python(
        child("""
        import _testcapi
        import Pre_config_tesra as m
        if not hasattr(_testcapi, "return_null_without_error"):
            sys.exit(3)
        class Broken(Parser):
            parse_args = _testcapi.return_null_without_error   # no arguments
        report(lambda: m.get_options(Broken()))
    """)
    )
    if run.returncode == 3 or "No module named '_testcapi'" in run.stderr:
        pytest.skip("_testcapi.return_null_without_error is not available")
    expect(
        run,
        [
            raised(
                "SystemError", "NULL result without error in PyObject_Call", [[GO, 25]]
            )
        ],
    )


# The builtins' print is taken at the first echo line and kept; a failed
# lookup keeps nothing, so the next echo looks again.
DIR_NS = 'Namespace(Model="m.h5", SNP="s.pkl", output="out")'
DIR_ECHO = "Model : m.h5\nSNP : s.pkl\nOutput : out\n"
# print replaced (by the code at {}) before the first echo, and put back for
# the second call.
BEFORE_FIRST_ECHO = """
sys.argv = ["prog", "--output", "."]
real = builtins.print
{}
report(lambda: m.get_options(parser()))
builtins.print = real
report(lambda: m.get_options(parser()))
"""
PRINT_SCRIPTS = [
    (
        "raises-before-first-echo",
        "def refuses(*args, **kwargs):\n    raise OSError(28, 'no space for output')\n"
        + BEFORE_FIRST_ECHO.format("builtins.print = refuses"),
        [raised("OSError", "[Errno 28] no space for output", [[GO, 27]])] * 2,
    ),
    (
        "not-callable-before-first-echo",
        BEFORE_FIRST_ECHO.format("builtins.print = 5"),
        [raised("TypeError", "'int' object is not callable", [[GO, 27]])] * 2,
    ),
    (
        "missing-before-first-echo",
        BEFORE_FIRST_ECHO.format("del builtins.print"),
        [
            raised("AttributeError", contains="print", entries=[[GO, 27]]),
            returned(stdout=ECHO),
        ],
    ),
    (
        "missing-then-failing-at-the-second-line",
        f"""
        real_print = builtins.print
        del builtins.print
        report(lambda: m.get_options(Parser({DIR_NS})))
        def second_fails(*args, **kwargs):
            if args[0].startswith("SNP"):
                raise BrokenPipeError("closed")
            real_print(*args, **kwargs)
        builtins.print = second_fails
        report(lambda: m.get_options(Parser({DIR_NS})))
     """,
        [
            raised(
                "AttributeError",
                "module 'builtins' has no attribute 'print'",
                [[GO, 27]],
            ),
            raised("BrokenPipeError", "closed", [[GO, 28]], stdout="Model : m.h5\n"),
        ],
    ),
    (
        "replaced-after-first-echo",
        """
        sys.argv = ["prog", "--output", "."]
        report(lambda: m.get_options(parser()))
        builtins.print = 5
        report(lambda: m.get_options(parser()))
     """,
        [returned(stdout=ECHO)] * 2,
    ),
    (
        "recorded-from-the-first-echo-to-the-last",
        f"""
        calls = []
        def recording(*args, **kwargs):
            calls.append([list(args), kwargs])
        real_print = builtins.print
        m.print = lambda *a, **k: calls.append("module namespace")   # never consulted
        report(lambda: m.get_options(Parser(Namespace(output=None))))   # no echo yet
        builtins.print = recording
        report(lambda: m.get_options(Parser({DIR_NS})))
        builtins.print = real_print
        report(lambda: m.get_options(Parser(Namespace(Model=1, SNP=2, output=3))))
        report(lambda: calls)
     """,
        [returned()] * 3
        + [
            returned(
                repr(
                    [
                        [[line], {}]
                        for line in [
                            "Model : m.h5",
                            "SNP : s.pkl",
                            "Output : out",
                            "Model : 1",
                            "SNP : 2",
                            "Output : 3",
                        ]
                    ]
                )
            )
        ],
    ),
    (
        "replaced-after-first-echo-is-not-called",
        f"""
        calls = []
        report(lambda: m.get_options(Parser({DIR_NS})))
        builtins.print = lambda *args, **kwargs: calls.append(args)
        report(lambda: m.get_options(Parser(Namespace(Model=1, SNP=2, output=3))))
        report(lambda: calls)
     """,
        [
            returned(stdout=DIR_ECHO),
            returned(stdout="Model : 1\nSNP : 2\nOutput : 3\n"),
            returned("[]"),
        ],
    ),
]


@pytest.mark.parametrize(
    "code, expected", [c[1:] for c in PRINT_SCRIPTS], ids=[c[0] for c in PRINT_SCRIPTS]
)
def test_print_is_kept_from_the_first_echo(run_python, code, expected):
    expect(
        run_python(child("import Pre_config_tesra as m\n" + textwrap.dedent(code))),
        expected,
    )


def test_recursion_guard_text(run_python):
    # At each depth the limit is met somewhere in the call; where it is met at
    # the module's own guard, the error is the module's and carries no frame
    # below the module's entry.
    run = run_python("""
        import json, sys, traceback
        import Pre_config_tesra as m
        def at_depth(n):
            if n <= 0:
                return m.output_path(".")
            return at_depth(n - 1)
        texts = set()
        sys.setrecursionlimit(120)
        for depth in range(60, 130):
            try:
                at_depth(depth)
            except RecursionError as exc:
                last = traceback.extract_tb(exc.__traceback__)[-1]
                if last.filename == "Pre_config_tesra":
                    texts.add(str(exc))
        sys.setrecursionlimit(1000)
        print(json.dumps(sorted(texts)))
    """)
    assert run.returncode == 0, run.stderr
    texts = json.loads(run.stdout.splitlines()[-1])
    ours = "maximum recursion depth exceeded while calling a Python object"
    # The interpreter's own guard, met as it starts evaluating isdir's frame.
    interpreters = "maximum recursion depth exceeded"
    if sys.version_info >= (3, 12):
        # From 3.12 on the module's guard counts C stack levels, which Python
        # frames no longer use: only the interpreter's guard is met.
        assert texts == [interpreters], texts
    else:
        assert ours in texts and set(texts) <= {ours, interpreters}, texts


def test_recursion_limit_around_the_calls(run_python):
    # Calls made at every depth around the recursion limit: each gives its
    # result or a RecursionError, and the module works normally after.
    run = run_python(
        child("""
        import Pre_config_tesra as m
        sys.argv = ["prog", "--output", "."]
        def at_depth(n, thunk):
            if n <= 0:
                return thunk()
            return at_depth(n - 1, thunk)
        sys.setrecursionlimit(150)
        seen = {}
        for depth in range(90, 160):
            for thunk in (lambda: m.output_path("."), lambda: m.output_path("missing"),
                          lambda: m.get_options(parser())):
                try:
                    at_depth(depth, thunk)
                    kind = "return"
                except (RecursionError, NotADirectoryError) as exc:
                    kind = type(exc).__name__
                seen[kind] = seen.get(kind, 0) + 1
        sys.setrecursionlimit(1000)
        sys.stdout = io.StringIO()
        ok = m.output_path(".") == "." and vars(m.get_options(parser()))["output"] == "."
        sys.stdout = sys.__stdout__
        print(json.dumps({"seen": seen, "ok": ok}))
    """)
    )
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stderr[-3000:]}"
    report = run.json()
    assert report["ok"]
    assert set(report["seen"]) == {"return", "RecursionError", "NotADirectoryError"}


@pytest.mark.skipif(
    not (3, 12) <= sys.version_info < (3, 14),
    reason="the C recursion limit is a count of levels on 3.12 and 3.13 only "
    "(before, it is the Python limit, on the same stack; from 3.14 on, a stack depth)",
)
def test_recursion_guard_gives_back_every_level(run_python):
    # output_path calling itself through os.path.isdir, each level through
    # the C guards of the call into the module and of the module's own call
    # of isdir, until the C recursion limit stops it; with the Python limit
    # out of the way, the depth reached shows how many levels each run left
    # the guard, so a level taken and not given back shortens the next run.
    run = run_python("""
        import json, sys, types
        import Pre_config_tesra as m
        depth = 0
        def isdir(path):
            global depth
            depth += 1
            return m.output_path(path)
        m.os = types.SimpleNamespace(path=types.SimpleNamespace(isdir=isdir))
        sys.setrecursionlimit(10**6)
        reached, texts = [], set()
        for _ in range(3):
            depth = 0
            try:
                m.output_path(".")
            except RecursionError as exc:
                texts.add(str(exc))
            reached.append(depth)
        print(json.dumps([reached, sorted(texts)]))
    """)
    assert run.returncode == 0, run.stderr
    reached, texts = json.loads(run.stdout.splitlines()[-1])
    assert reached[0] > 50 and reached == [reached[0]] * 3, reached
    assert texts and all(
        t.startswith("maximum recursion depth exceeded") for t in texts
    )


def test_traceback_frame_globals_are_the_namespace(run_python):
    run = run_python("""
        import json, sys
        import Pre_config_tesra as m
        try:
            m.output_path("missing")
        except NotADirectoryError as exc:
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            frame = tb.tb_frame
            print(json.dumps([frame.f_code.co_filename, frame.f_globals is vars(m)]))
    """)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == ["Pre_config_tesra", True]


@pytest.mark.skipif(
    sys.version_info < (3, 12), reason="dictionary watchers exist from 3.12 on"
)
def test_without_a_dictionary_watcher_left_nothing_is_remembered(run_python):
    # An interpreter has eight dictionary watchers; when other code holds them
    # all, the module works without its caches and sees every change.
    run = run_python(
        PRELUDE
        + textwrap.dedent("""
        import _testcapi
        taken = []
        try:
            while True:
                taken.append(_testcapi.add_dict_watcher(0))
        except RuntimeError:
            pass
        import Pre_config_tesra as m
        report(lambda: m.output_path("."))
        report(lambda: m.output_path("missing"))
        m.NotADirectoryError = ValueError
        report(lambda: m.output_path("missing"))
        os.path.isdir = lambda path: True
        report(lambda: m.output_path("missing"))
        builtins.print = lambda *args: sys.stdout.write("replaced\\n")
        sys.argv = ["prog", "--output", "."]
        report(lambda: vars(m.get_options(parser()))["output"])
    """),
        debug_allocator=True,
    )
    got = outcomes(run)
    assert [(o["kind"], o.get("type"), o.get("value")) for o in got] == [
        ("return", None, "."),
        ("raise", "NotADirectoryError", None),
        ("raise", "ValueError", None),
        ("return", None, "missing"),
        ("return", None, "."),
    ], got
    # print is taken at the first echo line, as always.
    assert got[-1]["stdout"] == "replaced\nreplaced\nreplaced\n"


@pytest.mark.skipif(
    sys.version_info < (3, 12), reason="dictionary watchers exist from 3.12 on"
)
def test_the_module_holds_one_dictionary_watcher_and_frees_none(run_python):
    # An interpreter has eight dictionary watchers for all the code it runs.
    # However often the namespace (failed imports, then the adopted one), os
    # and os.path are swapped and their lookups made again, the module holds
    # at most one, and a watcher of other code keeps working, seeing events of
    # its own dictionary only.
    run = run_python(
        PRELUDE
        + textwrap.dedent("""
        import _testcapi, types
        def free_watchers():
            taken = []
            try:
                while True:
                    taken.append(_testcapi.add_dict_watcher(0))
            except RuntimeError:
                pass
            for watcher in taken:
                _testcapi.clear_dict_watcher(watcher)
            return len(taken)
        before = free_watchers()
        mine = _testcapi.add_dict_watcher(0)
        watched = {}
        _testcapi.watch_dict(mine, watched)
        real_argparse = sys.modules["argparse"]
        for attempt in range(3):
            sys.modules["argparse"] = None
            try:
                import Pre_config_tesra
            except ImportError:
                pass
            sys.modules.pop("Pre_config_tesra", None)
        sys.modules["argparse"] = real_argparse
        import Pre_config_tesra as m
        def accepts(path):
            try:
                return m.output_path(path) == path
            except NotADirectoryError:
                return False
        answers = []
        real_path = os.path
        for attempt in range(12):
            stand_in = types.ModuleType("os")
            stand_in.path = types.ModuleType("path")
            stand_in.path.isdir = lambda path, attempt=attempt: attempt % 2 == 0
            m.os = stand_in
            answers.append(accepts("."))
            os.path = types.ModuleType("path")
            os.path.isdir = lambda path, attempt=attempt: attempt % 3 == 0
            m.os = os
            answers.append(accepts("."))
            os.path = real_path
            answers.append(accepts("."))
        watched["mine"] = 1
        events = list(_testcapi.get_dict_watcher_events())
        _testcapi.clear_dict_watcher(mine)
        print(json.dumps({"held": before - free_watchers(), "events": events,
                          "answers": answers}))
    """)
    )
    assert run.returncode == 0, run.stderr
    report = run.json()
    assert report["held"] <= 1, report
    assert report["events"] == ["new:mine:1"], report
    wanted = []
    for attempt in range(12):
        wanted += [attempt % 2 == 0, attempt % 3 == 0, True]
    assert report["answers"] == wanted


def test_each_failure_location_keeps_one_code_object(run_python):
    # The traceback entry of a failure location is a frame of a code object
    # made at its first failure and reused for every later one; failures
    # at other locations in between do not disturb that.
    run = run_python(
        PRELUDE
        + textwrap.dedent("""
        import Pre_config_tesra as m
        class NoParse:
            def add_argument(self, *args, **kwargs):
                pass
        class Unformattable:
            def __format__(self, spec):
                raise ValueError("no text")
        failures = [
            lambda: m.output_path("missing"),
            lambda: m.output_path(None),
            lambda: m.get_options(1, 2),
            lambda: m.get_options(object()),
            lambda: m.get_options(NoParse()),
            lambda: m.get_options(Parser(object())),
            lambda: m.get_options(Parser(Namespace(output=1))),
            lambda: m.get_options(Parser(Namespace(Model=1, output=1))),
            lambda: m.get_options(Parser(Namespace(Model=1, SNP=2, output=Unformattable()))),
        ]
        def code_of(thunk):
            try:
                thunk()
            except Exception as exc:
                tb = exc.__traceback__
                codes = []
                while tb is not None:
                    if tb.tb_frame.f_code.co_filename == "Pre_config_tesra":
                        codes.append(tb.tb_frame.f_code)
                    tb = tb.tb_next
                return codes[0]
        sys.stdout = io.StringIO()
        first = [code_of(f) for f in failures]
        later = [code_of(f) for f in reversed(failures)][::-1]
        again = [code_of(f) for f in failures]
        sys.stdout = sys.__stdout__
        print(json.dumps({
            "locations": [[c.co_name, c.co_firstlineno] for c in first],
            "kept": [a is b is c for a, b, c in zip(first, later, again)],
            "distinct": len({id(c) for c in first}),
        }))
    """)
    )
    assert run.returncode == 0, run.stderr
    report = run.json()
    assert report["locations"] == [
        [OP, 9],
        [OP, 6],
        [GO, 11],
        [GO, 14],
        [GO, 25],
        [GO, 26],
        [GO, 27],
        [GO, 28],
        [GO, 29],
    ]
    assert report["kept"] == [True] * 9
    assert report["distinct"] == 9


# Line 11 is both the binding of get_options during initialisation and
# argument binding inside get_options.  The initialisation failure is
# provoked by a stand-in argparse whose ArgumentParser arranges for the next
# allocations to fail, right before get_options is bound.
SAME_LINE_SCRIPT = (
    CHILD_PATH
    + """
import _testcapi, json, sys, types
from support import module_entries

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
)


def test_same_line_in_two_functions_keeps_both_labels(run_python):
    testcapi = pytest.importorskip("_testcapi", reason="needs _testcapi.set_nomemory")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi has no set_nomemory")
    # The allocation that fails first depends on the interpreter; find one
    # that stops initialisation at the binding of get_options.
    for skip in range(12):
        report = run_python(SAME_LINE_SCRIPT, str(skip)).check().json()
        if report["init"] == [[INIT, 11]]:
            break
    else:
        pytest.fail("no injected failure reached the binding of get_options")
    assert report["call"] == [[GO, 11]]
