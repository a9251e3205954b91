"""Hostile inputs and surroundings, as a table.

Every case runs in a fresh interpreter (several replace builtins, sys.modules
entries or names in the module's namespace, and a crash must not take the
test run with it).  The case's code calls ``report(thunk)`` once or more; each
call prints the outcome as one JSON line: what came back or what was raised,
the module's own traceback entries and what was written to stdout.  The
process must end normally, and the outcomes must be the expected ones:
a Python exception with a clear text, or the specified behaviour.
"""

import json
import textwrap

import pytest

from conftest import plain_message

PRELUDE = r'''
import argparse, builtins, io, json, os, sys, traceback

LABEL = "Pre_config_tesra"


def entries(exc):
    return [[f.name, f.lineno] for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == LABEL]


def report(thunk, stdout=None):
    out = stdout or io.StringIO()
    saved = sys.stdout
    sys.stdout = out
    try:
        value = thunk()
        result = {"kind": "return", "value": value if isinstance(value, str) else repr(value)}
    except SystemExit as exc:
        result = {"kind": "exit", "code": exc.code}
    except BaseException as exc:
        result = {"kind": "raise", "type": type(exc).__name__, "message": str(exc),
                  "entries": entries(exc)}
    finally:
        sys.stdout = saved
    result["stdout"] = out.getvalue() if stdout is None else ""
    # Not through print: several cases replace it.
    sys.__stdout__.write(json.dumps(result) + "\n")
    sys.__stdout__.flush()


def parser():
    return argparse.ArgumentParser(prog="prog")


class Parser:
    """A parser of its own: add_argument accepts anything, parse_args
    returns what it is given."""

    def __init__(self, result=None):
        self.result = result

    def add_argument(self, *args, **kwargs):
        return None

    def parse_args(self):
        return self.result


class Namespace:
    def __init__(self, **values):
        self.__dict__.update(values)


ECHO = "Model : training.model.h5\nSNP : cubicf1_pc95.pkl\nOutput : .\n"
'''

OP = "Pre_config_tesra.output_path"
GO = "Pre_config_tesra.get_options"
INIT = "init Pre_config_tesra"


def raised(type_, message=None, entries=None, contains=None, stdout=""):
    expected = {"kind": "raise", "type": type_, "stdout": stdout}
    if message is not None:
        expected["message"] = message
    if contains is not None:
        expected["message~"] = contains
    if entries is not None:
        expected["entries"] = entries
    return expected


def returned(value=None, stdout=""):
    expected = {"kind": "return", "stdout": stdout}
    if value is not None:
        expected["value"] = value
    return expected


# (id, code, expected outcomes in order)
CASES = [
    # -- paths -------------------------------------------------------------
    ("fspath-raises", """
        import Pre_config_tesra as m
        class P:
            def __fspath__(self):
                raise RuntimeError("no path today")
        report(lambda: m.output_path(P()))
     """, [raised("RuntimeError", "no path today", [[OP, 6]])]),
    ("fspath-returns-int", """
        import Pre_config_tesra as m
        class P:
            def __fspath__(self):
                return 5
        report(lambda: m.output_path(P()))
     """, [raised("TypeError", contains="__fspath__", entries=[[OP, 6]])]),
    ("bool-raises-path", """
        # output_path never truth-tests the path; get_options truth-tests
        # what the converter returned.
        import Pre_config_tesra as m
        class Path(str):
            def __bool__(self):
                raise RuntimeError("no truth today")
        report(lambda: m.output_path(Path(".")))
        m.output_path = Path
        sys.argv = ["prog", "--output", "."]
        report(lambda: m.get_options(parser()))
     """, [returned("."), raised("RuntimeError", "no truth today", [[GO, 26]])]),
    ("embedded-nul", """
        import Pre_config_tesra as m
        report(lambda: m.output_path("a\\0b"))
        report(lambda: m.output_path(b".\\0"))
        sys.argv = ["prog", "--output", ".\\0"]
        report(lambda: m.get_options(parser()))
     """, [raised("NotADirectoryError", "a\0b", [[OP, 9]]),
           raised("NotADirectoryError", "b'.\\x00'", [[OP, 9]]),
           raised("NotADirectoryError", ".\0", [[GO, 25], [OP, 9]])]),
    ("lone-surrogates", """
        import Pre_config_tesra as m
        report(lambda: m.output_path("\\ud800"))
        report(lambda: m.output_path("\\udcff"))
        # An undecodable command line byte, echoed to a strict UTF-8 stdout.
        sys.argv = ["prog", "--Model", "\\udcff", "--output", "."]
        strict = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="strict")
        report(lambda: m.get_options(parser()), stdout=strict)
     """, [raised("NotADirectoryError", "\ud800", [[OP, 9]]),
           raised("NotADirectoryError", "\udcff", [[OP, 9]]),
           raised("UnicodeEncodeError", contains="surrogates not allowed",
                  entries=[[GO, 27]])]),
    ("one-mebibyte-path", """
        import Pre_config_tesra as m
        long = "d" * (1 << 20)
        report(lambda: len(m.output_path(long)))
        report(lambda: m.output_path("./" * (1 << 19)))
        sys.argv = ["prog", "--Model", long, "--output", long]
        report(lambda: m.get_options(parser()))
     """, [raised("NotADirectoryError", "d" * (1 << 20), [[OP, 9]]),
           raised("NotADirectoryError", "./" * (1 << 19), [[OP, 9]]),
           raised("NotADirectoryError", "d" * (1 << 20), [[GO, 25], [OP, 9]])]),
    ("bytes-and-other-types", """
        import Pre_config_tesra as m
        report(lambda: m.output_path(b"."))
        report(lambda: m.output_path(None))
        report(lambda: m.output_path(10 ** 30))
        report(lambda: m.get_options(Parser(Namespace(Model=b"m", SNP=7, output=b"."))))
     """, [returned("b'.'"),
           raised("TypeError", contains="NoneType", entries=[[OP, 6]]),
           raised("OverflowError", entries=[[OP, 6]]),
           returned(stdout="Model : b'm'\nSNP : 7\nOutput : b'.'\n")]),
    # -- parsers -----------------------------------------------------------
    ("parser-without-methods", """
        import Pre_config_tesra as m
        class NoParse:
            def add_argument(self, *a, **k):
                pass
        report(lambda: m.get_options(object()))
        report(lambda: m.get_options(NoParse()))
        class Uncallable(NoParse):
            parse_args = None
        report(lambda: m.get_options(Uncallable()))
        class NotAMethod:
            add_argument = 5
        report(lambda: m.get_options(NotAMethod()))
     """, [raised("AttributeError", contains="add_argument", entries=[[GO, 14]]),
           raised("AttributeError", contains="parse_args", entries=[[GO, 25]]),
           raised("TypeError", "'NoneType' object is not callable", [[GO, 25]]),
           raised("TypeError", "'int' object is not callable", [[GO, 14]])]),
    ("add-argument-raises-per-option", """
        import Pre_config_tesra as m
        class Refuses(Parser):
            def __init__(self, option):
                self.option = option
            def add_argument(self, option, **kwargs):
                if option == self.option:
                    raise LookupError("refused " + option)
        for option in ("--Model", "--SNP", "--output"):
            report(lambda: m.get_options(Refuses(option)))
     """, [raised("LookupError", "refused --Model", [[GO, 14]]),
           raised("LookupError", "refused --SNP", [[GO, 18]]),
           raised("LookupError", "refused --output", [[GO, 22]])]),
    ("add-argument-returns-strange-objects", """
        # Its results are dropped at once; one whose finaliser raises only
        # prints the interpreter's "Exception ignored" note.
        import Pre_config_tesra as m
        class Bomb:
            def __del__(self):
                raise RuntimeError("finaliser")
        class Strange(Parser):
            def add_argument(self, *args, **kwargs):
                return Bomb()
        report(lambda: type(m.get_options(Strange(Namespace(output=None)))).__name__)
     """, [returned("Namespace")]),
    ("parse-args-returns-strange-objects", """
        import Pre_config_tesra as m
        report(lambda: m.get_options(Parser(None)))
        report(lambda: m.get_options(Parser(5)))
        class Static(Parser):
            parse_args = staticmethod(lambda: "static result")
        report(lambda: m.get_options(Static()))
        class Builtin(Parser):
            parse_args = len
        report(lambda: m.get_options(Builtin()))
     """, [raised("AttributeError", "'NoneType' object has no attribute 'output'",
                  [[GO, 26]]),
           raised("AttributeError", "'int' object has no attribute 'output'", [[GO, 26]]),
           raised("AttributeError", "'str' object has no attribute 'output'", [[GO, 26]]),
           raised("TypeError", contains="len() takes exactly one argument",
                  entries=[[GO, 25]])]),
    # -- namespaces --------------------------------------------------------
    ("namespace-attributes-raise", """
        import Pre_config_tesra as m
        class Reads(Namespace):
            # output is read twice: for the test and for its echo line.
            def __init__(self, fail, **values):
                super().__init__(**values)
                self.fail, self.reads = fail, 0
            def __getattribute__(self, name):
                if name == "output":
                    self.reads += 1
                    if self.reads in self.fail:
                        raise KeyError("read %d" % self.reads)
                return object.__getattribute__(self, name)
        values = dict(Model="m", SNP="s", output=".")
        report(lambda: m.get_options(Parser(Reads({1}, **values))))
        report(lambda: m.get_options(Parser(Reads({2}, **values))))
        class Truth:
            def __bool__(self):
                raise ZeroDivisionError("no truth")
        report(lambda: m.get_options(Parser(Namespace(output=Truth()))))
        report(lambda: m.get_options(Parser(Namespace(SNP="s", output="."))))
     """, [raised("KeyError", "'read 1'", [[GO, 26]]),
           raised("KeyError", "'read 2'", [[GO, 29]], stdout="Model : m\nSNP : s\n"),
           raised("ZeroDivisionError", "no truth", [[GO, 26]]),
           raised("AttributeError", contains="Model", entries=[[GO, 27]])]),
    ("namespace-values-fail-to-format", """
        import Pre_config_tesra as m
        class Raises:
            def __format__(self, spec):
                raise ArithmeticError("no format")
        class NotText:
            def __format__(self, spec):
                return 5
        class Text(str):
            def __format__(self, spec):
                return "formatted"
        report(lambda: m.get_options(Parser(Namespace(Model="m", SNP=Raises(), output="."))))
        report(lambda: m.get_options(Parser(Namespace(Model=NotText(), SNP="s", output="."))))
        report(lambda: m.get_options(Parser(Namespace(Model=Text("m"), SNP=1.5, output=True))))
     """, [raised("ArithmeticError", "no format", [[GO, 28]], stdout="Model : m\n"),
           raised("TypeError", plain_message("class NotText:\n    def __format__(self, spec): return 5\n",
                                             "format(NotText(), '')"), entries=[[GO, 27]]),
           returned(stdout="Model : formatted\nSNP : 1.5\nOutput : True\n")]),
    # -- print -------------------------------------------------------------
    ("print-raises-before-first-echo", """
        # The builtins' print is taken at the first echo line and kept.
        import Pre_config_tesra as m
        sys.argv = ["prog", "--output", "."]
        real = builtins.print
        def refuses(*args, **kwargs):
            raise OSError(28, "no space for output")
        builtins.print = refuses
        report(lambda: m.get_options(parser()))
        builtins.print = real
        report(lambda: m.get_options(parser()))
     """, [raised("OSError", "[Errno 28] no space for output", [[GO, 27]]),
           raised("OSError", "[Errno 28] no space for output", [[GO, 27]])]),
    ("print-not-callable-before-first-echo", """
        import Pre_config_tesra as m
        sys.argv = ["prog", "--output", "."]
        real = builtins.print
        builtins.print = 5
        report(lambda: m.get_options(parser()))
        builtins.print = real
        report(lambda: m.get_options(parser()))
     """, [raised("TypeError", "'int' object is not callable", [[GO, 27]]),
           raised("TypeError", "'int' object is not callable", [[GO, 27]])]),
    ("print-missing-before-first-echo", """
        # A failed lookup keeps nothing: the next echo looks again.
        import Pre_config_tesra as m
        sys.argv = ["prog", "--output", "."]
        real = builtins.print
        del builtins.print
        report(lambda: m.get_options(parser()))
        builtins.print = real
        report(lambda: m.get_options(parser()))
     """, [raised("AttributeError", contains="print", entries=[[GO, 27]]),
           returned(stdout="Model : training.model.h5\nSNP : cubicf1_pc95.pkl\nOutput : .\n")]),
    ("print-replaced-after-first-echo", """
        import Pre_config_tesra as m
        sys.argv = ["prog", "--output", "."]
        report(lambda: m.get_options(parser()))
        builtins.print = 5
        report(lambda: m.get_options(parser()))
     """, [returned(stdout="Model : training.model.h5\nSNP : cubicf1_pc95.pkl\nOutput : .\n"),
           returned(stdout="Model : training.model.h5\nSNP : cubicf1_pc95.pkl\nOutput : .\n")]),
    # -- the module's namespace --------------------------------------------
    ("os-replaced-by-strange-objects", """
        import types
        import Pre_config_tesra as m
        m.os = 5
        report(lambda: m.output_path("."))
        m.os = types.SimpleNamespace(path=types.SimpleNamespace(isdir=5))
        report(lambda: m.output_path("."))
        class Truth:
            def __bool__(self):
                raise IndexError("no truth")
        m.os.path.isdir = lambda p: Truth()
        report(lambda: m.output_path("."))
        m.os.path.isdir = lambda p: "yes"
        report(lambda: m.output_path("missing"))
        del m.os
        report(lambda: m.output_path("."))
     """, [raised("AttributeError", "'int' object has no attribute 'path'", [[OP, 6]]),
           raised("TypeError", "'int' object is not callable", [[OP, 6]]),
           raised("IndexError", "no truth", [[OP, 6]]),
           returned("missing"),
           raised("NameError", "name 'os' is not defined", [[OP, 6]])]),
    ("error-class-replaced-by-strange-objects", """
        import Pre_config_tesra as m
        m.NotADirectoryError = 5
        report(lambda: m.output_path("missing"))
        m.NotADirectoryError = lambda p: 5
        report(lambda: m.output_path("missing"))
        class Odd(Exception):
            def __new__(cls, *args):
                return 5
        m.NotADirectoryError = lambda p: Odd
        report(lambda: m.output_path("missing"))
        m.NotADirectoryError = lambda p: KeyboardInterrupt
        report(lambda: m.output_path("missing"))
     """, [raised("TypeError", "'int' object is not callable", [[OP, 9]]),
           raised("TypeError", "raise: exception class must be a subclass of BaseException",
                  [[OP, 9]]),
           raised("TypeError", contains="should have returned an instance of BaseException",
                  entries=[[OP, 9]]),
           raised("KeyboardInterrupt", "", [[OP, 9]])]),
    ("namespace-emptied", """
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
     """, [raised("NameError", "name 'os' is not defined", [[OP, 6]]),
           raised("NameError", "name 'output_path' is not defined", [[GO, 23]]),
           raised("NameError", "name 'os' is not defined", [[OP, 6]]),
           raised("NotADirectoryError", "missing", [[OP, 9]])]),
    # -- argparse, os and builtins replaced before the import ---------------
    ("argparse-replaced-before-import", """
        saved = sys.modules["argparse"]
        sys.modules["argparse"] = 5
        report(lambda: __import__("Pre_config_tesra"))
        sys.modules["argparse"] = saved
        report(lambda: __import__("Pre_config_tesra").output_path("."))
     """, [raised("AttributeError", "'int' object has no attribute 'ArgumentParser'",
                  [[INIT, 12]]),
           returned(".")]),
    ("argparse-unimportable-before-import", """
        saved = sys.modules["argparse"]
        sys.modules["argparse"] = None
        report(lambda: __import__("Pre_config_tesra"))
        sys.modules["argparse"] = saved
        report(lambda: __import__("Pre_config_tesra").output_path("."))
     """, [raised("ModuleNotFoundError", contains="argparse", entries=[[INIT, 2]]),
           returned(".")]),
    ("os-replaced-before-import", """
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
     """, [raised("AttributeError", contains="'str' object has no attribute",
                  entries=[[INIT, 12]]),
           returned(".")]),
    ("builtins-replaced-before-import", """
        # The interpreter's module registry answers a non-module entry under
        # "builtins" with a new empty module in its place; without str in
        # it, argparse cannot make the default parser.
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
        replaced = seen[0]
        report(lambda: (type(replaced).__name__, replaced is real, hasattr(replaced, "str")))
        report(lambda: __import__("Pre_config_tesra").output_path("."))
     """, [raised("ImportError", contains="builtins", entries=[[INIT, 12]]),
           returned("('module', False, False)"),
           returned(".")]),
    # -- the command line ----------------------------------------------------
    ("argv-strange", """
        import Pre_config_tesra as m
        sys.argv = None
        report(lambda: m.get_options(parser()))
        del sys.argv
        report(lambda: m.get_options(parser()))
        sys.argv = ["prog", 5]
        report(lambda: m.get_options(parser()))
        sys.argv = ["prog", "--output"]
        report(lambda: m.get_options(parser()))
     """, [raised("TypeError", entries=[[GO, 25]]),
           raised("AttributeError", contains="argv", entries=[[GO, 25]]),
           raised("TypeError", entries=[[GO, 25]]),
           {"kind": "exit", "code": 2, "stdout": ""}]),
]


def _matches(expected, got):
    for key, value in expected.items():
        if key.endswith("~"):
            if value not in got.get(key[:-1], ""):
                return False
        elif got.get(key) != value:
            return False
    return True


@pytest.mark.parametrize("code, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile(run_python, code, expected):
    run = run_python(PRELUDE + textwrap.dedent(code))
    # Ended by itself, not by a signal or a fatal error.
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stderr[-3000:]}"
    assert "Fatal Python error" not in run.stderr
    outcomes = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    assert len(outcomes) == len(expected), outcomes
    for want, got in zip(expected, outcomes):
        assert _matches(want, got), f"expected {want}\n     got {got}"


def test_lost_stdout_fails_where_plain_python_fails(run_python):
    # With sys.stdout deleted, the first echo line gets print's own error up
    # to 3.13.  From 3.14 on argparse itself reads sys.stdout when it formats
    # (for colour) and already fails in add_argument.  So plain Python code
    # doing the same steps on the same parser, in the same interpreter, says
    # which error is due and at which step; the module must give that error
    # at its line for that step.  A parser without colour (3.14 on) still
    # reaches print there.
    run = run_python(PRELUDE + textwrap.dedent("""
        import inspect
        import Pre_config_tesra as m
        sys.argv = ["prog", "--output", "."]
        OPTIONS = [("--Model", dict(type=str, default="training.model.h5", help="Trained model files")),
                   ("--SNP", dict(type=str, default="cubicf1_pc95.pkl", help="Gene file to be predicted")),
                   ("--output", dict(type=m.output_path, help="Specify the path of outputs"))]

        def plain(p):
            try:
                for index, (flag, options) in enumerate(OPTIONS):
                    step = f"register {index}"
                    p.add_argument(flag, **options)
                step = "parse"
                opt = p.parse_args()
                step = "echo"
                print("Model : " + opt.Model)
            except Exception as exc:
                return {"step": step, "type": type(exc).__name__, "message": str(exc)}
            return {"step": "none"}

        def without_stdout(call, p):
            saved = sys.stdout
            del sys.stdout
            try:
                return call(p)
            finally:
                sys.stdout = saved

        variants = [{}]
        if "color" in inspect.signature(argparse.ArgumentParser).parameters:
            variants.append({"color": False})
        for options in variants:
            sys.__stdout__.write(json.dumps(without_stdout(plain, argparse.ArgumentParser(**options))) + "\\n")
            p = argparse.ArgumentParser(**options)
            report(lambda: without_stdout(m.get_options, p))
    """))
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stderr[-3000:]}"
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    pairs = list(zip(lines[::2], lines[1::2]))
    assert len(pairs) in (1, 2) and len(lines) == 2 * len(pairs), lines
    line_of_step = {"register 0": 14, "register 1": 18, "register 2": 22, "parse": 25, "echo": 27}
    steps = []
    for plain, module in pairs:
        assert plain["step"] in line_of_step, plain
        steps.append(plain["step"])
        assert module == {"kind": "raise", "type": plain["type"], "message": plain["message"],
                          "entries": [[GO, line_of_step[plain["step"]]]], "stdout": ""}
    # Every version gets to print's own error with one of the parsers.
    assert steps[-1] == "echo", pairs
    assert pairs[-1][0]["type"] == "RuntimeError"


def test_recursion_limit_around_the_calls(run_python):
    # Calls made at every depth around the recursion limit: each gives its
    # result or a RecursionError, and the module works normally after.
    run = run_python(PRELUDE + textwrap.dedent("""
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
    """))
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stderr[-3000:]}"
    report = run.json()
    assert report["ok"]
    assert set(report["seen"]) == {"return", "RecursionError", "NotADirectoryError"}


def test_a_failed_namespace_lookup_is_not_remembered_as_absent(run_python):
    run = run_python(PRELUDE + textwrap.dedent("""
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
        report(lambda: m.output_path("missing"))
    """))
    assert run.returncode == 0, run.stderr
    first, second = [json.loads(x) for x in run.stdout.splitlines() if x.startswith("{")]
    assert first["type"] == "LookupError"
    # The namespace still names ValueError, as plain Python code would find.
    assert second["type"] == "ValueError", second


def test_a_namespace_without_builtins_still_gets_traceback_entries(run_python):
    run = run_python(PRELUDE + textwrap.dedent("""
        import Pre_config_tesra as m
        del m.__builtins__
        report(lambda: m.output_path("missing"))
    """))
    assert run.returncode == 0, run.stderr
    outcome = run.json()
    assert outcome["type"] == "NotADirectoryError"
    assert outcome["entries"] == [[OP, 9]], outcome
