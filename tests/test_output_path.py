"""output_path: the directory check behind --output.

Plain calls on fresh inputs run in this process; anything that replaces a name
in the module's namespace (or in builtins) runs in a fresh interpreter.
"""

import math
import os
import textwrap

import pytest

import Pre_config_tesra
from Pre_config_tesra import output_path
from support import (
    OP,
    PRELUDE,
    PathLike,
    module_entries,
    plain_message,
    raised,
    returned,
)


class BrokenPathLike:
    def __fspath__(self):
        raise RuntimeError("no path today")


class UntruthfulStr(str):
    """A path that refuses to be truth-tested."""

    def __bool__(self):
        raise RuntimeError("no truth today")


@pytest.fixture
def tree(tmp_path):
    """A directory, a regular file and links to both plus a dangling link."""
    (tmp_path / "dir").mkdir()
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "dir-link").symlink_to(tmp_path / "dir")
    (tmp_path / "file-link").symlink_to(tmp_path / "file.txt")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    return tmp_path


@pytest.mark.parametrize(
    "make",
    [
        lambda t: ".",
        lambda t: str(t / "dir"),
        lambda t: str(t / "dir") + "/",
        lambda t: str(t / "dir-link"),
        lambda t: b".",
        lambda t: os.fsencode(t / "dir-link"),
        lambda t: t / "dir",
        lambda t: PathLike(str(t / "dir")),
        lambda t: UntruthfulStr("."),  # output_path never truth-tests the path
    ],
    ids=[
        "dot",
        "dir",
        "dir-slash",
        "symlink-to-dir",
        "bytes-dot",
        "bytes-symlink",
        "pathlib",
        "pathlike",
        "str-refusing-truth",
    ],
)
def test_directory_comes_back_as_the_same_object(tree, make, monkeypatch):
    monkeypatch.chdir(tree)
    path = make(tree)
    assert output_path(path) is path


@pytest.mark.parametrize(
    "make",
    [
        lambda t: str(t / "file.txt"),
        lambda t: "missing",
        lambda t: "",
        lambda t: str(t / "file-link"),
        lambda t: str(t / "dangling"),
        lambda t: b"missing",
        lambda t: t / "file.txt",
        lambda t: PathLike("missing"),
        lambda t: "a\0b",
        lambda t: b".\0",
        lambda t: "\ud800",
        lambda t: "\udcff",
        lambda t: "d" * (1 << 20),
        lambda t: "./" * (1 << 19),
    ],
    ids=[
        "regular-file",
        "missing",
        "empty",
        "symlink-to-file",
        "dangling-symlink",
        "bytes-missing",
        "pathlib-file",
        "pathlike-missing",
        "embedded-nul",
        "bytes-embedded-nul",
        "lone-high-surrogate",
        "lone-low-surrogate",
        "one-mebibyte-name",
        "one-mebibyte-of-dot-slash",
    ],
)
def test_anything_else_raises_not_a_directory_with_the_path(tree, make, monkeypatch):
    monkeypatch.chdir(tree)
    path = make(tree)
    with pytest.raises(NotADirectoryError) as info:
        output_path(path)
    assert info.value.args == (path,)
    assert info.value.args[0] is path
    assert str(info.value) == str(path)
    assert module_entries(info.value) == [[OP, 9]]


@pytest.mark.parametrize(
    "path",
    [BrokenPathLike(), PathLike(5), None, 1.5, 10**30, object()],
    ids=[
        "fspath-raises",
        "fspath-returns-int",
        "none",
        "float",
        "int-too-large-for-a-descriptor",
        "object",
    ],
)
def test_errors_of_isdir_propagate_from_line_6(path):
    try:
        os.path.isdir(path)
    except Exception as exc:
        expected = exc
    else:
        pytest.fail("os.path.isdir accepted the input")
    with pytest.raises(type(expected)) as info:
        output_path(path)
    assert str(info.value) == str(expected)
    assert module_entries(info.value) == [[OP, 6]]


def _reference_type_error(call):
    """The interpreter's own TypeError for a one-argument built-in (math.sqrt),
    renamed to output_path."""
    with pytest.raises(TypeError) as info:
        call(math.sqrt)
    return str(info.value).replace(
        "math.sqrt", f"{Pre_config_tesra.__name__}.output_path"
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(),
        lambda f: f(".", "."),
        lambda f: f(string="."),
        lambda f: f(".", string="."),
    ],
    ids=["no-args", "two-args", "keyword", "positional-and-keyword"],
)
def test_wrong_call_shapes_get_the_interpreters_type_error(call):
    expected = _reference_type_error(call)
    with pytest.raises(TypeError) as info:
        call(output_path)
    assert str(info.value) == expected
    assert module_entries(info.value) == []


# Replacements in the module's namespace. Every script calls output_path once
# before changing anything, so a lookup cached by that first call is in place.
HEAD = PRELUDE + textwrap.dedent("""
    import types
    import Pre_config_tesra as m

    def call(path):
        # Whether output_path gave the very object back, or what it raised.
        return outcome(lambda: m.output_path(path) is path, args=True)

    def fake_os(isdir):
        return types.SimpleNamespace(path=types.SimpleNamespace(isdir=isdir))

    results = [call("."), call("missing")]
""")


@pytest.fixture
def run_steps(run_python):
    def run(code):
        result = run_python(
            HEAD + textwrap.dedent(code) + "\nprint(json.dumps(results))\n"
        )
        results = result.check().json()
        assert results[:2] == [SAME, NOT_A_DIR]
        return results[2:]

    return run


def op(line):
    """The traceback entries of a failure at ``line`` of output_path."""
    return [[OP, line]]


# output_path gave back the very object it was given.
SAME = returned("True")
NOT_A_DIR = raised("NotADirectoryError", "missing", op(9), args=["'missing'"])


NOT_AN_EXCEPTION = "raise: exception class must be a subclass of BaseException"


# What the module's namespace names NotADirectoryError, and the failure of
# output_path("missing") with it.
@pytest.mark.parametrize(
    "replacement, expected",
    [
        ("ValueError", raised("ValueError", "missing", op(9), args=["'missing'"])),
        ("lambda path: KeyError", raised("KeyError", "", op(9), args=[])),
        (
            "lambda path: KeyError(path, 2)",
            raised("KeyError", "('missing', 2)", op(9), args=["'missing'", "2"]),
        ),
        (
            "lambda path: KeyboardInterrupt",
            raised("KeyboardInterrupt", "", op(9), args=[]),
        ),
        (
            "lambda path: 42",
            raised("TypeError", NOT_AN_EXCEPTION, op(9), args=[repr(NOT_AN_EXCEPTION)]),
        ),
        (
            "lambda path: 5",
            raised("TypeError", NOT_AN_EXCEPTION, op(9), args=[repr(NOT_AN_EXCEPTION)]),
        ),
        (
            "Odd",
            raised("TypeError", NOT_AN_EXCEPTION, op(9), args=[repr(NOT_AN_EXCEPTION)]),
        ),  # Odd(path) is 5, not an exception
        (
            "lambda path: Odd",
            raised(
                "TypeError",
                "calling <class '__main__.Odd'> should have returned an instance of "
                "BaseException, not <class 'int'>",
                op(9),
                args=[
                    "\"calling <class '__main__.Odd'> should have returned an instance of "
                    "BaseException, not <class 'int'>\""
                ],
            ),
        ),
        (
            "lambda path: 1 / 0",
            raised(
                "ZeroDivisionError",
                "division by zero",
                op(9),
                args=[repr("division by zero")],
            ),
        ),
        (
            "5",
            raised(
                "TypeError",
                "'int' object is not callable",
                op(9),
                args=[repr("'int' object is not callable")],
            ),
        ),
    ],
    ids=[
        "ValueError",
        "returns-class",
        "returns-instance",
        "returns-base-exception-class",
        "returns-non-exception",
        "returns-another-non-exception",
        "class-returning-int",
        "returns-class-returning-int",
        "raises",
        "not-callable",
    ],
)
def test_not_a_directory_error_is_looked_up_at_every_call(
    run_steps, replacement, expected
):
    after = run_steps(f"""
        class Odd(Exception):
            def __new__(cls, *args):
                return 5
        m.NotADirectoryError = {replacement}
        results += [call("missing"), call(".")]
        del m.NotADirectoryError
        results += [call("missing")]
    """)
    assert after == [expected, SAME, NOT_A_DIR]


# NotADirectoryError named by a class whose call gives an instance of another
# class: what `except` sees is what plain `raise C` gives in this interpreter
# (which calls C again where the instance is not a C), and C is called as
# often.
RAISED_CLASSES = {
    "unrelated-exception": "class Other(Exception):\n    pass",
    "subclass": "class Other(Replacement):\n    __new__ = Exception.__new__",
    "base-class": "Other = Exception",
    "not-an-exception": "Other = int",
}


def test_raising_a_class_whose_call_returns_another_class(run_steps):
    after = run_steps(f"""
        calls = []
        def seen(thunk):
            calls.clear()
            return [outcome(thunk, args=True, entries=False), list(calls)]
        for name, other in {RAISED_CLASSES!r}.items():
            class Replacement(Exception):
                def __new__(cls, *args):
                    calls.append(len(args))
                    return Other("made by " + cls.__name__, *args)
            exec(other)
            def plain():
                raise Replacement
            wanted = seen(plain)
            m.NotADirectoryError = lambda path: Replacement
            results.append([name, seen(lambda: m.output_path("missing")), wanted])
        del m.NotADirectoryError
    """)
    assert len(after) == len(RAISED_CLASSES)
    for name, got, wanted in after:
        assert got == wanted, name


def test_not_a_directory_error_missing_everywhere_is_a_name_error(run_steps):
    after = run_steps("""
        saved = builtins.NotADirectoryError
        del builtins.NotADirectoryError
        results += [call("missing")]
        builtins.NotADirectoryError = saved
        results += [call("missing")]
    """)
    assert after == [
        raised(
            "NameError",
            "name 'NotADirectoryError' is not defined",
            op(9),
            args=["\"name 'NotADirectoryError' is not defined\""],
        ),
        NOT_A_DIR,
    ]


def test_os_is_looked_up_at_every_call(run_steps):
    after = run_steps("""
        del m.os
        results += [call("."), call("missing")]
        builtins.os = fake_os(lambda path: path == "missing")   # builtins are the fallback
        results += [call("."), call("missing")]
        m.os = fake_os(lambda path: True)
        results += [call("missing")]
        m.os.path.isdir = lambda path: False                    # the attribute chain is read afresh
        results += [call(".")]
        m.os = os
        del builtins.os
        results += [call("."), call("missing")]
    """)
    name_error = raised(
        "NameError",
        "name 'os' is not defined",
        op(6),
        args=["\"name 'os' is not defined\""],
    )
    assert after == [
        name_error,
        name_error,
        raised("NotADirectoryError", ".", op(9), args=["'.'"]),
        SAME,
        SAME,
        raised("NotADirectoryError", ".", op(9), args=["'.'"]),
        SAME,
        NOT_A_DIR,
    ]


# Stand-ins for os.path.isdir: every kind of callable, and results that need
# the truth protocol.  Each row: setup code defining `isdir`, then the paths
# that it must accept and those it must reject.
ISDIR_STANDINS = {
    "function": ("def isdir(path): return path == 'yes'", ["yes"], ["no"]),
    "function-with-defaults": (
        "def isdir(path, wanted='yes'): return path == wanted",
        ["yes"],
        ["no"],
    ),
    "function-varargs": ("def isdir(*args): return args == ('yes',)", ["yes"], ["no"]),
    "closure": (
        "wanted = 'yes'\ndef isdir(path): return path == wanted",
        ["yes"],
        ["no"],
    ),
    "returns-none": ("def isdir(path): return None", [], ["yes"]),
    "returns-odd-truthy": (
        "def isdir(path): return {'yes': [0], 'no': []}[path]",
        ["yes"],
        ["no"],
    ),
    "returns-object-with-bool": (
        "class Verdict:\n"
        "    def __init__(self, value): self.value = value\n"
        "    def __bool__(self): return self.value\n"
        "def isdir(path): return Verdict(path == 'yes')",
        ["yes"],
        ["no"],
    ),
    "returns-object-with-len": (
        "class Sized:\n"
        "    def __init__(self, n): self.n = n\n"
        "    def __len__(self): return self.n\n"
        "def isdir(path): return Sized(len(path) - 2)",
        ["yes"],
        ["no"],
    ),
    "returns-plain-object": ("def isdir(path): return object()", ["yes", "no"], []),
    "returns-str": ("def isdir(path): return 'yes'", ["missing"], []),
    "builtin-one-object": ("isdir = len", ["yes"], [""]),
    "builtin-vector": ("isdir = format", ["yes"], [""]),
    "builtin-bound-method": (
        "isdir = frozenset({'yes'}).__contains__",
        ["yes"],
        ["no"],
    ),
    "type": ("isdir = bool", ["yes"], [""]),
    "partial": (
        "import functools, operator\nisdir = functools.partial(operator.eq, 'yes')",
        ["yes"],
        ["no"],
    ),
    "callable-instance": (
        "class Check:\n"
        "    def __call__(self, path): return path == 'yes'\n"
        "isdir = Check()",
        ["yes"],
        ["no"],
    ),
}


@pytest.mark.parametrize("name", list(ISDIR_STANDINS))
def test_isdir_standins_decide(run_steps, name):
    setup, accepted, rejected = ISDIR_STANDINS[name]
    after = run_steps(
        setup
        + f"""
m.os = fake_os(isdir)
results += [call(p) for p in {accepted + rejected!r}]
m.os = os
results += [call("missing")]
"""
    )
    assert after == (
        [SAME] * len(accepted)
        + [raised("NotADirectoryError", p, op(9), args=[repr(p)]) for p in rejected]
        + [NOT_A_DIR]
    )


def test_bound_method_gets_its_self_and_the_path(run_steps):
    after = run_steps("""
        class Checker:
            def __init__(self): self.seen = []
            def isdir(self, *args):
                self.seen.append(args)
                return args[0] == "yes"
        checker = Checker()
        m.os = fake_os(checker.isdir)
        results += [call("yes"), call("no"), [list(a) for a in checker.seen]]
    """)
    assert after == [
        SAME,
        raised("NotADirectoryError", "no", op(9), args=["'no'"]),
        [["yes"], ["no"]],
    ]


# Built-ins of every calling convention bound by types.MethodType: the call
# gets the bound object first and the path second, so the outcome (result,
# rejection or the built-in's own TypeError) is what plain Python code calling
# isdir(path) gets.  Each row: the callee and its paths.
BOUND_BUILTINS = {
    "no-arguments": ("types.MethodType(sys.getrecursionlimit, 1)", ["x"]),
    "one-object": ('types.MethodType(len, "abc")', ["x", ""]),
    "one-object-method": ("types.MethodType([].append, 1)", ["x"]),
    "vector": ("types.MethodType(divmod, 7)", [2, 0, "x"]),
    "vector-method": ('types.MethodType({"yes": 1, "no": 0}.get, "no")', ["x"]),
    "vector-keywords": ("types.MethodType(pow, 0)", [1, 0, -1, "x"]),
    "vector-keywords-sorted": ('types.MethodType(sorted, "cba")', ["x"]),
    "varargs": ("types.MethodType(min, 0)", [5, -1, "x"]),
    "class": ("types.MethodType(int, '7')", [10, 8, 1]),
    "bound-getattr": (
        "types.MethodType(getattr, types.SimpleNamespace(yes=1, no=0))",
        ["yes", "no", "missing"],
    ),
}


def test_builtins_behind_a_bound_method(run_steps):
    # One process for the whole table: each row replaces os in the namespace.
    rows = {name: [callee, paths] for name, (callee, paths) in BOUND_BUILTINS.items()}
    after = run_steps(f"""
        from support import raised, returned
        def plain(isdir, path):
            try:
                verdict = bool(isdir(path))
            except BaseException as exc:
                return raised(type(exc).__qualname__, str(exc), [[OP, 6]],
                              args=[repr(a) for a in exc.args])
            if verdict:
                return returned("True")
            return raised("NotADirectoryError", str(path), [[OP, 9]], args=[repr(path)])
        for name, (callee, paths) in {rows!r}.items():
            isdir = eval(callee)
            m.os = fake_os(isdir)
            for path in paths:
                results.append([name, path, call(path), plain(isdir, path)])
    """)
    assert len(after) == sum(len(paths) for _, paths in BOUND_BUILTINS.values())
    for name, path, got, wanted in after:
        assert got == wanted, (name, path)


# What the module's namespace names os (rows defining only `isdir` get an os
# whose os.path.isdir it is), and the failure of output_path("yes") with it.
@pytest.mark.parametrize(
    "setup, name, text",
    [
        (
            "def isdir(path): raise LookupError('isdir broke')",
            "LookupError",
            "isdir broke",
        ),
        (
            "class Bad:\n    def __bool__(self): raise ArithmeticError('no truth')\n"
            "def isdir(path): return Bad()",
            "ArithmeticError",
            "no truth",
        ),
        (
            "class Bad:\n    def __bool__(self): raise IndexError('no truth')\n"
            "def isdir(path): return Bad()",
            "IndexError",
            "no truth",
        ),
        (
            "class Bad:\n    def __bool__(self): return 1\n"
            "def isdir(path): return Bad()",
            "TypeError",
            plain_message(
                "class Bad:\n    def __bool__(self): return 1\n", "bool(Bad())"
            ),
        ),
        ("isdir = None", "TypeError", "'NoneType' object is not callable"),
        ("isdir = 5", "TypeError", "'int' object is not callable"),
        (
            "m.os = types.SimpleNamespace(path=object())",
            "AttributeError",
            "'object' object has no attribute 'isdir'",
        ),
        ("m.os = 5", "AttributeError", "'int' object has no attribute 'path'"),
    ],
    ids=[
        "isdir-raises",
        "bool-raises",
        "bool-raises-another",
        "bool-not-bool",
        "not-callable",
        "int-not-callable",
        "no-isdir",
        "os-is-an-int",
    ],
)
def test_failures_of_isdir_and_its_truth_test_propagate(run_steps, setup, name, text):
    uses_isdir = "\nm.os = fake_os(isdir)" if "m.os" not in setup else ""
    after = run_steps(setup + uses_isdir + "\nresults += [call('yes')]\n")
    assert after == [raised(name, text, op(6), args=[repr(text)])]


def test_changes_inside_the_real_modules_are_seen_at_the_next_call(run_steps):
    # The lookups may be remembered between calls only while the dictionaries
    # of os, os.path and builtins stay unchanged.
    after = run_steps("""
        real_isdir = os.path.isdir
        os.path.isdir = lambda path: path == "missing"
        results += [call("."), call("missing")]
        os.path.isdir = real_isdir
        results += [call(".")]
        real_path = os.path
        os.path = types.ModuleType("standin")          # an exact module, another dictionary
        os.path.isdir = lambda path: False
        results += [call(".")]
        os.path = real_path
        results += [call(".")]
        module_os = types.ModuleType("os")
        module_os.path = types.ModuleType("path")
        module_os.path.isdir = lambda path: path == "missing"
        m.os = module_os
        results += [call("."), call("missing")]
        m.os = os
        builtins.NotADirectoryError, saved = KeyError, builtins.NotADirectoryError
        results += [call("missing")]
        builtins.NotADirectoryError = saved
        results += [call("missing"), call(".")]
    """)
    not_dot = raised("NotADirectoryError", ".", op(9), args=["'.'"])
    assert after == [
        not_dot,
        SAME,
        SAME,
        not_dot,
        SAME,
        not_dot,
        SAME,
        raised("KeyError", "'missing'", op(9), args=["'missing'"]),
        NOT_A_DIR,
        SAME,
    ]
