"""get_options: registration of --Model/--SNP/--output, parsing and the echo.

Every test runs in a fresh interpreter: the calls change sys.argv, the shared
default parser, names in the module's namespace or builtins.  Scripts start
with support's prelude and report through ``report_values`` (one JSON line
written straight to the real stdout, so a replaced print cannot swallow it);
the lines before it are what was printed.  A call's outcome is described in
support's vocabulary (``attempt``; ``failed`` and ``namespace`` build the
expected ones).  The scripts of SCRIPTS and the lost-stdout test use
``report(thunk)``, which writes one JSON line per call.
"""

import textwrap

import pytest

import support
from support import GO, OP, plain_message

# The head of the scripts: support's prelude, and what get_options' scripts
# share.  ``attempt`` calls get_options and describes what happened in
# support's vocabulary: a Namespace by its values, an exception by its text,
# the count of its arguments and the module's traceback entries.  What the
# call prints stays on stdout, before the script's report.
PRELUDE = support.PRELUDE + textwrap.dedent("""
    import collections, contextlib, functools, types
    import Pre_config_tesra as m
    from support import describe

    HOW = dict(args=lambda exc: len(exc.args), values=describe)

    def attempt(*args, **kwargs):
        return outcome(lambda: m.get_options(*args, **kwargs), sys.stdout, **HOW)

    OUTPUT_PATH = m.output_path

    def name_of(value):
        if value is str:
            return "str"
        if value is OUTPUT_PATH:
            return "output_path"
        return value if isinstance(value, str) else value.__name__

    class StandIn:
        '''A parser that records its calls and returns a preset result.'''
        def __init__(self, result=None, fail_at=None):
            self.result, self.fail_at = result, fail_at
            self.added, self.parsed = [], []
        def add_argument(self, *args, **kwargs):
            self.added.append([list(args), [[k, name_of(v)] for k, v in kwargs.items()]])
            if len(self.added) == self.fail_at:
                raise LookupError(f"row {self.fail_at}")
        def parse_args(self, *args, **kwargs):
            self.parsed.append([list(args), sorted(kwargs)])
            return self.result

    DIR_NS = types.SimpleNamespace(Model="m.h5", SNP="s.pkl", output="out")
""")

DEFAULTS = {
    "Model": "'training.model.h5'",
    "SNP": "'cubicf1_pc95.pkl'",
    "output": "None",
}
ECHO_DEFAULTS = ["Model : training.model.h5", "SNP : cubicf1_pc95.pkl"]
DIR_ECHO = ["Model : m.h5", "SNP : s.pkl", "Output : out"]
TABLE = [
    [
        ["--Model"],
        [
            ["type", "str"],
            ["default", "training.model.h5"],
            ["help", "Trained model files"],
        ],
    ],
    [
        ["--SNP"],
        [
            ["type", "str"],
            ["default", "cubicf1_pc95.pkl"],
            ["help", "Gene file to be predicted"],
        ],
    ],
    [["--output"], [["type", "output_path"], ["help", "Specify the path of outputs"]]],
]


def failed(type_name, text, *lines, nargs=1):
    """The outcome of a get_options call that raised ``type_name`` with
    ``text`` and ``nargs`` arguments, get_options' entries at ``lines``; a
    pair ("output_path", line) stands for an entry of output_path."""
    entries = [
        [f"Pre_config_tesra.{line[0]}", line[1]]
        if isinstance(line, tuple)
        else ["Pre_config_tesra.get_options", line]
        for line in lines
    ]
    return support.raised(type_name, text, entries, args=nargs)


def namespace(values):
    """The outcome of a get_options call that returned an argparse Namespace
    of ``values`` (each by repr)."""
    return support.returned(["Namespace", sorted([k, v] for k, v in values.items())])


def not_a_dir(path):
    return failed("NotADirectoryError", path, 25, ("output_path", 9))


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "outdir").mkdir()
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "dir-link").symlink_to(tmp_path / "outdir")
    return tmp_path


@pytest.fixture
def run_script(run_python, workdir):
    """Runs PRELUDE + code with argv in workdir; returns (report, printed lines)."""

    def run(code, *argv):
        result = run_python(PRELUDE + textwrap.dedent(code), *argv, cwd=workdir).check()
        assert result.stderr == ""
        return result.json(), result.stdout.splitlines()[:-1]

    return run


@pytest.mark.parametrize(
    "argv, expected, echo",
    [
        ([], namespace(DEFAULTS), []),
        (
            ["--output", "outdir"],
            namespace(dict(DEFAULTS, output="'outdir'")),
            ECHO_DEFAULTS + ["Output : outdir"],
        ),
        (
            ["--output", "./outdir/"],
            namespace(dict(DEFAULTS, output="'./outdir/'")),
            ECHO_DEFAULTS + ["Output : ./outdir/"],
        ),
        (
            ["--output=dir-link"],
            namespace(dict(DEFAULTS, output="'dir-link'")),
            ECHO_DEFAULTS + ["Output : dir-link"],
        ),
        (
            ["--Model", "m.h5", "--SNP", "s.pkl"],
            namespace({"Model": "'m.h5'", "SNP": "'s.pkl'", "output": "None"}),
            [],
        ),
        (
            ["--SNP", "s.pkl", "--output", "outdir", "--Model", "5"],
            namespace({"Model": "'5'", "SNP": "'s.pkl'", "output": "'outdir'"}),
            ["Model : 5", "SNP : s.pkl", "Output : outdir"],
        ),
        (["--output", "missing"], not_a_dir("missing"), []),
        (["--output", "file.txt"], not_a_dir("file.txt"), []),
        (["--Model", "m.h5", "--output="], not_a_dir(""), []),
    ],
    ids=[
        "defaults",
        "output",
        "output-as-typed",
        "output-symlink",
        "model-and-snp",
        "all-three",
        "missing-dir",
        "regular-file",
        "empty-output",
    ],
)
def test_command_lines(run_script, argv, expected, echo):
    outcome, printed = run_script("report_values(**attempt())", *argv)
    assert outcome == expected
    assert printed == echo


def test_output_is_the_very_string_argparse_passed(run_script):
    outcome, printed = run_script(
        """
        opt = m.get_options()
        same_as_argv = opt.output is sys.argv[2]
        seen = []
        def watching(path):
            seen.append(path)
            return original(path)
        original, m.output_path = m.output_path, watching   # used from the next call on
        sys.argv[1:] = ["--output=outdir"]                  # argparse splits off a new str
        again = m.get_options(argparse.ArgumentParser())
        report_values(same_as_argv=same_as_argv, seen=seen, same_as_seen=[again.output is s for s in seen])
    """,
        "--output",
        "outdir",
    )
    assert outcome == {"same_as_argv": True, "seen": ["outdir"], "same_as_seen": [True]}
    assert printed == (ECHO_DEFAULTS + ["Output : outdir"]) * 2


# What argparse does on its own must come through untouched: compare with a
# plain parser that has the same three options, parsing the same command line
# in the same interpreter (argparse's texts differ between versions).  A
# NotADirectoryError from the converter is not one of the exceptions argparse
# turns into a usage error, so it reaches the caller of either parser.
REFERENCE = """
    def captured(parse):
        return outcome(parse, stderr=True, **HOW)

    plain = argparse.ArgumentParser()
    plain.add_argument("--Model", type=str, default="training.model.h5", help="Trained model files")
    plain.add_argument("--SNP", type=str, default="cubicf1_pc95.pkl", help="Gene file to be predicted")
    plain.add_argument("--output", type=m.output_path, help="Specify the path of outputs")
    report_values(plain=captured(plain.parse_args), module=captured(m.get_options))
"""


@pytest.mark.parametrize(
    "argv",
    [
        ["--bogus"],
        ["extra"],
        ["--Model"],
        ["--output"],
        ["-h"],
        ["--help"],
        ["--SNP", "s", "-h", "--output", "missing"],
        ["--output", "missing"],
        ["--output", "file.txt"],
    ],
    ids=[
        "unknown-option",
        "positional",
        "model-without-value",
        "output-without-value",
        "h",
        "help",
        "help-before-bad-output",
        "missing-dir",
        "regular-file",
    ],
)
def test_argparse_outcomes_pass_through_unchanged(run_script, argv):
    outcome, printed = run_script(REFERENCE, *argv)
    plain, module = outcome["plain"], outcome["module"]
    assert plain["kind"] != "return", plain
    assert module.pop("entries") == [["Pre_config_tesra.get_options", 25]] + plain.pop(
        "entries"
    )
    assert module == plain
    assert printed == []


@pytest.mark.parametrize(
    "first_argv",
    [[], ["--output", "outdir"], ["--output", "missing"], ["-h"]],
    ids=["defaults", "output", "missing-dir", "help"],
)
def test_default_parser_takes_the_options_only_once(run_script, first_argv):
    outcome, _ = run_script(
        """
        with contextlib.redirect_stdout(io.StringIO()):
            first = attempt()
        sys.argv[1:] = ["--bogus"]   # parsing this would exit
        later = [attempt(), attempt()]
        try:
            m.get_options()
        except Exception as exc:
            is_argument_error = isinstance(exc, argparse.ArgumentError)
        report_values(later=later, is_argument_error=is_argument_error)
    """,
        *first_argv,
    )
    conflict = failed(
        "ArgumentError",
        "argument --Model: conflicting option string: --Model",
        14,
        nargs=2,
    )
    assert outcome == {"later": [conflict] * 2, "is_argument_error": True}


def test_fresh_parsers_work_call_after_call(run_script):
    outcome, printed = run_script("""
        results = []
        for i, argv in enumerate([[], ["--Model", "a.h5", "--output", "outdir"], ["--SNP", "b.pkl"],
                                  ["--output", "missing"], ["--output", "dir-link"]]):
            sys.argv[1:] = argv
            parser = argparse.ArgumentParser()
            results.append(attempt(parser) if i % 2 else attempt(parser=parser))
        sys.argv[1:] = ["--Model", "last.h5"]
        results.append(attempt())   # the shared parser was never touched
        report_values(results=results)
    """)
    assert outcome["results"] == [
        namespace(DEFAULTS),
        namespace(dict(DEFAULTS, Model="'a.h5'", output="'outdir'")),
        namespace(dict(DEFAULTS, SNP="'b.pkl'")),
        not_a_dir("missing"),
        namespace(dict(DEFAULTS, output="'dir-link'")),
        namespace(dict(DEFAULTS, Model="'last.h5'")),
    ]
    assert printed == [
        "Model : a.h5",
        "SNP : cubicf1_pc95.pkl",
        "Output : outdir",
        *ECHO_DEFAULTS,
        "Output : dir-link",
    ]


@pytest.mark.parametrize("call", ["m.get_options(p)", "m.get_options(parser=p)"])
def test_registration_parse_and_result(run_script, call):
    outcome, printed = run_script(f"""
        p = StandIn(result=DIR_NS)
        m.str = int   # the built-in str type is registered, whatever the namespace says
        opt = {call}
        report_values(added=p.added, parsed=p.parsed, same=opt is DIR_NS)
    """)
    assert outcome == {"added": TABLE, "parsed": [[[], []]], "same": True}
    assert printed == DIR_ECHO


def test_output_path_is_looked_up_at_every_call(run_script):
    outcome, _ = run_script("""
        first = StandIn(result=types.SimpleNamespace(output=None))
        m.get_options(first)
        def replacement(path):
            return path
        m.output_path = replacement
        second = StandIn(result=types.SimpleNamespace(output=None))
        m.get_options(second)
        del m.output_path
        third = StandIn(result=types.SimpleNamespace(output=None))
        report_values(first=first.added[2], second=second.added[2], third=attempt(third),
               third_added=len(third.added), third_parsed=third.parsed)
    """)
    assert outcome == {
        "first": TABLE[2],
        "second": [
            ["--output"],
            [["type", "replacement"], ["help", "Specify the path of outputs"]],
        ],
        "third": failed("NameError", "name 'output_path' is not defined", 23),
        "third_added": 2,
        "third_parsed": [],
    }


# add_argument of every kind of callee, each forwarding to argparse's own on
# a real parser, so that argparse runs the --output converter it was given.
# All but the last are called with the keyword dictionary itself; the last,
# a Python method on the parser's class, with the row's keyword names and
# values.  Each kind runs in a process of its own whose first get_options
# goes its way: a later call through another path would find the rows'
# keywords made already.  The second call, with output_path replaced, must
# get the replacement.
ADD_ARGUMENT_KINDS = {
    "function-on-the-instance": """
        def make():
            p = argparse.ArgumentParser()
            def add_argument(*args, **kwargs):
                return forward(p, args, kwargs)
            p.add_argument = add_argument
            return p
    """,
    "bound-method-of-another-object": """
        class Other:
            def add(self, *args, **kwargs):
                return forward(self.parser, args, kwargs)
        def make():
            other = Other()
            other.parser = p = argparse.ArgumentParser()
            p.add_argument = other.add
            return p
    """,
    "method-of-a-built-in": """
        # partial's __call__, found on the class and bound to the parser by
        # the read.
        class Parser(functools.partial):
            add_argument = functools.partial.__call__
            def parse_args(self):
                return self.parser.parse_args()
        def make():
            parser = argparse.ArgumentParser()
            p = Parser(lambda *args, **kwargs: forward(parser, args, kwargs))
            p.parser = parser
            return p
    """,
    "class": """
        # A class is read as it is, unbound: it finds the parser in CURRENT.
        class Parser:
            def __init__(self):
                self.parser = argparse.ArgumentParser()
                CURRENT[:] = [self.parser]
            class add_argument:
                def __init__(self, *args, **kwargs):
                    forward(CURRENT[0], args, kwargs)
            def parse_args(self):
                return self.parser.parse_args()
        make = Parser
    """,
    "method-of-the-parsers-class": """
        class Parser(argparse.ArgumentParser):
            def add_argument(self, *args, **kwargs):
                return forward(self, args, kwargs)
        make = Parser
    """,
}

FORWARDING = """
    RECORDED, CURRENT = [], []
    def forward(parser, args, kwargs):
        if args[0].startswith("--"):   # not argparse's own -h
            RECORDED.append([list(args), [[k, name_of(v)] for k, v in kwargs.items()]])
        return argparse.ArgumentParser.add_argument(parser, *args, **kwargs)
"""


@pytest.mark.parametrize("kind", ADD_ARGUMENT_KINDS)
def test_add_argument_of_any_kind_gets_the_keywords_of_its_call(run_script, kind):
    outcome, printed = run_script(
        textwrap.dedent(FORWARDING)
        + textwrap.dedent(ADD_ARGUMENT_KINDS[kind])
        + """
first = attempt(make())
first_recorded = RECORDED[:]
del RECORDED[:]
def replacement(path):
    return "converted:" + path
m.output_path = replacement
second = attempt(make())
report_values(first=first, first_recorded=first_recorded, second=second,
       second_recorded=RECORDED)
""",
        "--output",
        "missing",
    )
    assert outcome == {
        # The converter of this very call refuses the missing directory.
        "first": not_a_dir("missing"),
        "first_recorded": TABLE,
        "second": namespace(dict(DEFAULTS, output="'converted:missing'")),
        "second_recorded": [
            *TABLE[:2],
            [["--output"], [["type", "replacement"], TABLE[2][1][1]]],
        ],
    }
    assert printed == ECHO_DEFAULTS + ["Output : converted:missing"]


@pytest.mark.parametrize(
    "call, text",
    [
        (
            "m.get_options(p, p)",
            "get_options() takes at most 1 positional argument (2 given)",
        ),
        (
            "m.get_options(p, p, p)",
            "get_options() takes at most 1 positional argument (3 given)",
        ),
        (
            "m.get_options(p, parser=p)",
            "get_options() got multiple values for keyword argument 'parser'",
        ),
        ("m.get_options(x=1)", "get_options() got an unexpected keyword argument 'x'"),
        (
            "m.get_options(parser=p, x=1)",
            "get_options() got an unexpected keyword argument 'x'",
        ),
        (
            "m.get_options(p, x=1)",
            "get_options() got an unexpected keyword argument 'x'",
        ),
        (
            "m.get_options(**{'x': 1, 'parser': p})",
            "get_options() got an unexpected keyword argument 'x'",
        ),
        (
            "m.get_options(p, **{'parser': 1, 'x': 1})",
            "get_options() got multiple values for keyword argument 'parser'",
        ),
        (
            "m.get_options(Parser=p)",
            "get_options() got an unexpected keyword argument 'Parser'",
        ),
        # Only the C API can pass a key that is no str.
        ("c_call(m.get_options, (), {1: p})", "get_options() keywords must be strings"),
        (
            "c_call(m.get_options, (p,), {'parser': p, 1: p})",
            "get_options() got multiple values for keyword argument 'parser'",
        ),
        (
            "c_call(m.get_options, (), {1: p, 'parser': p})",
            "get_options() keywords must be strings",
        ),
    ],
)
def test_argument_binding_errors(run_script, call, text):
    outcome, printed = run_script(f"""
        import ctypes
        c_call = ctypes.pythonapi.PyObject_Call
        c_call.restype = ctypes.py_object
        c_call.argtypes = [ctypes.py_object] * 3
        p = StandIn(result=DIR_NS)
        bound = outcome(lambda: {call}, sys.stdout, **HOW)
        report_values(bound=bound, touched=p.added + p.parsed, shared_parser=attempt())
    """)
    assert outcome == {
        "bound": failed("TypeError", text, 11),
        "touched": [],
        "shared_parser": namespace(DEFAULTS),
    }
    assert printed == []


def test_callers_parser_keeps_its_settings_and_options(run_script):
    outcome, printed = run_script(
        """
        def make():
            p = argparse.ArgumentParser(prog="predict", description="Apply a trained model.",
                                        epilog="See the manual.", conflict_handler="resolve")
            p.add_argument("--threads", type=int, default=1, help="Worker threads")
            return p
        p = make()
        results = [attempt(p), attempt(parser=p)]   # "resolve" lets the options come again
        reference = make()
        reference.add_argument("--Model", type=str, default="training.model.h5", help="Trained model files")
        reference.add_argument("--SNP", type=str, default="cubicf1_pc95.pkl", help="Gene file to be predicted")
        reference.add_argument("--output", type=m.output_path, help="Specify the path of outputs")
        report_values(results=results, prog=p.prog, help=p.format_help(), reference=reference.format_help())
    """,
        "--threads",
        "4",
        "--output",
        "outdir",
    )
    ns = namespace(dict(DEFAULTS, output="'outdir'", threads="4"))
    assert outcome["results"] == [ns, ns]
    assert outcome["prog"] == "predict"
    assert outcome["help"] == outcome["reference"]
    assert printed == (ECHO_DEFAULTS + ["Output : outdir"]) * 2


# Echo of values that are not str: exact int and float as str() gives them,
# anything else (subclasses included) through format(value, "").
VALUE_CLASSES = """
    class Fmt:
        def __format__(self, spec): return f"fmt[{spec!r}]"
        def __str__(self): return "str-not-used"
    class IntSub(int):
        def __str__(self): return "int-sub"
    class StrSub(str):
        def __str__(self): return "str-sub"
    class Verdict:
        def __init__(self, value): self.value = value
        def __bool__(self): return self.value
        def __str__(self): return f"verdict {self.value}"
    class Text(str):
        def __format__(self, spec): return "formatted"
    class IntFormat(int):
        def __format__(self, spec): return f"int-format[{spec!r}]"
    class FloatFormat(float):
        def __format__(self, spec): return f"float-format[{spec!r}]"
    import enum
    class Level(enum.IntEnum):
        HIGH = 3
"""


@pytest.mark.parametrize(
    "values, echo",
    [
        (
            "7, -0.1, 2**100",
            ["Model : 7", "SNP : -0.1", "Output : 1267650600228229401496703205376"],
        ),
        ("1e100, -0.0, float('nan')", ["Model : 1e+100", "SNP : -0.0", "Output : nan"]),
        ("True, None, [1, 'a']", ["Model : True", "SNP : None", "Output : [1, 'a']"]),
        (
            "Fmt(), IntSub(3), StrSub('x')",
            ["Model : fmt['']", "SNP : int-sub", "Output : str-sub"],
        ),
        ("Text('m'), 1.5, True", ["Model : formatted", "SNP : 1.5", "Output : True"]),
        # Only exact int and float skip the format protocol; an IntEnum member
        # formats as its value, whatever its str() is (on 3.9 "Level.HIGH").
        (
            "IntFormat(3), FloatFormat(2.5), Level.HIGH",
            ["Model : int-format['']", "SNP : float-format['']", "Output : 3"],
        ),
        ("b'm', 7, b'.'", ["Model : b'm'", "SNP : 7", "Output : b'.'"]),
        (
            "None, 0, Verdict(True)",
            ["Model : None", "SNP : 0", "Output : verdict True"],
        ),
        ("1, 2, 0", []),
        ("1, 2, ''", []),
        ("1, 2, []", []),
        ("1, 2, Verdict(False)", []),
    ],
    ids=[
        "numbers",
        "floats",
        "other-builtins",
        "format-protocol",
        "str-subclass-format",
        "number-subclass-format",
        "bytes",
        "truthy-object",
        "zero",
        "empty-str",
        "empty-list",
        "falsy-object",
    ],
)
def test_echo_of_values(run_script, values, echo):
    outcome, printed = run_script(
        textwrap.dedent(VALUE_CLASSES)
        + textwrap.dedent(f"""
        model, snp, output = {values}
        ns = types.SimpleNamespace(Model=model, SNP=snp, output=output)
        report_values(same=m.get_options(StandIn(result=ns)) is ns)
    """)
    )
    assert outcome == {"same": True}
    assert printed == echo


# Reads output each time it is asked for it, failing at the read numbered FAIL.
COUNTED_READS = """
class NS:
    def __init__(self):
        self.Model, self.SNP, self.output, self.reads = 'm', 's', '.', 0
    def __getattribute__(self, name):
        if name == 'output':
            self.reads += 1
            if self.reads == FAIL:
                raise KeyError('read %d' % self.reads)
        return object.__getattribute__(self, name)
ns = NS()
"""


# Failures while reading and echoing the result; each row's `ns` is what the
# stand-in parser returns.  Lines printed before the failure stay printed.
@pytest.mark.parametrize(
    "setup, failed, echo",
    [
        (
            "ns = types.SimpleNamespace(Model='m', SNP='s')",
            failed(
                "AttributeError",
                "'types.SimpleNamespace' object has no attribute 'output'",
                26,
            ),
            [],
        ),
        (
            "class Bad:\n    def __bool__(self): raise ArithmeticError('truth')\n"
            "ns = types.SimpleNamespace(Model='m', SNP='s', output=Bad())",
            failed("ArithmeticError", "truth", 26),
            [],
        ),
        (
            "class Bad:\n    def __bool__(self): raise ZeroDivisionError('no truth')\n"
            "ns = types.SimpleNamespace(output=Bad())",
            failed("ZeroDivisionError", "no truth", 26),
            [],
        ),
        ("FAIL = 1" + COUNTED_READS, failed("KeyError", "'read 1'", 26), []),
        (
            "ns = types.SimpleNamespace(SNP='s', output='o')",
            failed(
                "AttributeError",
                "'types.SimpleNamespace' object has no attribute 'Model'",
                27,
            ),
            [],
        ),
        (
            "class Namespace:\n    SNP, output = 's', '.'\nns = Namespace()",
            failed("AttributeError", "'Namespace' object has no attribute 'Model'", 27),
            [],
        ),
        (
            "class Bad:\n    def __format__(self, spec): raise KeyError('fmt')\n"
            "ns = types.SimpleNamespace(Model=Bad(), SNP='s', output='o')",
            failed("KeyError", "'fmt'", 27),
            [],
        ),
        (
            "class Bad:\n    def __format__(self, spec): return 5\n"
            "ns = types.SimpleNamespace(Model=Bad(), SNP='s', output='o')",
            failed(
                "TypeError",
                plain_message(
                    "class Bad:\n    def __format__(self, spec): return 5\n",
                    "format(Bad(), '')",
                ),
                27,
            ),
            [],
        ),
        (
            "class NS:\n    Model, output = 'm', 'o'\n"
            "    @property\n    def SNP(self): raise LookupError('snp')\nns = NS()",
            failed("LookupError", "snp", 28),
            ["Model : m"],
        ),
        (
            "class Bad:\n    def __format__(self, spec): raise ArithmeticError('no format')\n"
            "ns = types.SimpleNamespace(Model='m', SNP=Bad(), output='.')",
            failed("ArithmeticError", "no format", 28),
            ["Model : m"],
        ),
        (
            "class NS:\n    Model, SNP, reads = 'm', 's', 0\n"
            "    @property\n    def output(self):\n        self.reads += 1\n"
            "        if self.reads > 1: raise LookupError('again')\n        return 'o'\nns = NS()",
            failed("LookupError", "again", 29),
            ["Model : m", "SNP : s"],
        ),
        (
            "FAIL = 2" + COUNTED_READS,
            failed("KeyError", "'read 2'", 29),
            ["Model : m", "SNP : s"],
        ),
        (
            "ns = None",
            failed("AttributeError", "'NoneType' object has no attribute 'output'", 26),
            [],
        ),
        (
            "ns = 5",
            failed("AttributeError", "'int' object has no attribute 'output'", 26),
            [],
        ),
    ],
    ids=[
        "no-output",
        "output-truth-raises",
        "output-truth-raises-another",
        "first-output-read-fails",
        "no-model",
        "no-model-on-a-class-of-its-own",
        "model-format-raises",
        "model-format-not-str",
        "snp-raises",
        "snp-format-raises",
        "second-output-read-raises",
        "second-output-read-fails",
        "result-is-none",
        "result-is-an-int",
    ],
)
def test_failures_reading_and_echoing_the_result(run_script, setup, failed, echo):
    outcome, printed = run_script(
        setup + "\nreport_values(**attempt(StandIn(result=ns)))\n"
    )
    assert outcome == failed
    assert printed == echo


# Parsers whose add_argument raises at the option numbered FAIL_AT; each
# reports the option rows it registered before and the add_argument calls
# made.
FAILING_PARSERS = {
    "argparse-subclass": """
        class Failing(argparse.ArgumentParser):
            def add_argument(self, *args, **kwargs):
                if args[0].startswith("--"):
                    self.rows += 1
                    if self.rows == FAIL_AT:
                        raise LookupError("row " + str(self.rows))
                return super().add_argument(*args, **kwargs)
        Failing.rows = 0
        p = Failing()
        result = attempt(p)
        # Nothing is rolled back.
        report_values(result=result, registered=sorted(vars(p.parse_args([]))), calls=p.rows)
    """,
    "stand-in": """
        p = StandIn(fail_at=FAIL_AT)
        result = attempt(p)
        report_values(result=result, registered=sorted(args[0][2:] for args, _ in p.added[:-1]),
               calls=len(p.added))
    """,
}


@pytest.mark.parametrize("kind", FAILING_PARSERS)
@pytest.mark.parametrize(
    "fail_at, line, registered",
    [
        (1, 14, []),
        (2, 18, ["Model"]),
        (3, 22, ["Model", "SNP"]),
    ],
)
def test_add_argument_failures(run_script, kind, fail_at, line, registered):
    outcome, _ = run_script(
        f"FAIL_AT = {fail_at}\n" + textwrap.dedent(FAILING_PARSERS[kind]),
        "--output",
        "outdir",
    )
    assert outcome == {
        "result": failed("LookupError", f"row {fail_at}", line),
        "registered": registered,
        "calls": fail_at,
    }


# The keyword dictionaries are made fresh for every row, but the free lists
# usually serve them, so that a sweep of allocation failures never reaches
# their failure lines.  Here the read of add_argument for one row empties the
# dictionary free lists (holding the dictionaries it takes) and then arms a
# single allocation failure: the next allocation (skip 0) is that row's
# dictionary, the one after it (skip 1) its key table.
ARMED_READ = """
    import _testcapi
    class Armed(StandIn):
        def __getattribute__(self, name):
            value = object.__getattribute__(self, name)
            if name == "add_argument":
                row, skip = object.__getattribute__(self, "armed")
                if len(object.__getattribute__(self, "added")) == row:
                    HELD.append([{"key": i} for i in range(400)])
                    _testcapi.set_nomemory(skip, skip + 1)
            return value
    HELD = []
    outcomes = []
    for row, skip in CASES:
        p = Armed(result=DIR_NS)
        p.armed = row, skip
        try:
            outcomes.append([attempt(p), len(p.added)])
        finally:
            _testcapi.remove_mem_hooks()
    report_values(outcomes=outcomes)
"""


def test_keyword_dictionary_failures(run_script):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi has no set_nomemory")
    lines = {0: 15, 1: 19, 2: 23}
    cases = [(row, skip) for row in lines for skip in (0, 1)]
    outcome, printed = run_script(f"CASES = {cases!r}\n" + textwrap.dedent(ARMED_READ))
    assert outcome["outcomes"] == [
        [failed("MemoryError", "", lines[row], nargs=0), row] for row, _ in cases
    ]
    assert printed == []


LACKING = """
class NoParse:
    def add_argument(self, *args, **kwargs):
        pass
class Uncallable(NoParse):
    parse_args = None
class NotAMethod:
    add_argument = 5
"""


@pytest.mark.parametrize(
    "parser, failed",
    [
        (
            "None",
            failed(
                "AttributeError",
                "'NoneType' object has no attribute 'add_argument'",
                14,
            ),
        ),
        (
            "object()",
            failed(
                "AttributeError", "'object' object has no attribute 'add_argument'", 14
            ),
        ),
        ("NotAMethod()", failed("TypeError", "'int' object is not callable", 14)),
        (
            "types.SimpleNamespace(add_argument=None)",
            failed("TypeError", "'NoneType' object is not callable", 14),
        ),
        (
            "types.SimpleNamespace(add_argument=lambda *a, **k: None)",
            failed(
                "AttributeError",
                "'types.SimpleNamespace' object has no attribute 'parse_args'",
                25,
            ),
        ),
        (
            "NoParse()",
            failed(
                "AttributeError", "'NoParse' object has no attribute 'parse_args'", 25
            ),
        ),
        ("Uncallable()", failed("TypeError", "'NoneType' object is not callable", 25)),
        (
            "types.SimpleNamespace(add_argument=lambda *a, **k: None, parse_args=lambda x: x)",
            failed(
                "TypeError",
                "<lambda>() missing 1 required positional argument: 'x'",
                25,
            ),
        ),
    ],
)
def test_parsers_lacking_what_is_needed(run_script, parser, failed):
    outcome, printed = run_script(LACKING + f"report_values(**attempt({parser}))")
    assert outcome == failed
    assert printed == []


# parse_args need not be a method of the parser: any callable that takes no
# arguments will do, whatever kind of object it is.
PARSE_ARGS_KINDS = {
    "function": "def parse_args(): return DIR_NS",
    "function-with-defaults": "def parse_args(ns=DIR_NS): return ns",
    "function-varargs": "def parse_args(*args, **kwargs): assert not args and not kwargs; return DIR_NS",
    "closure": "ns = DIR_NS\ndef parse_args(): return ns",
    "class": "class parse_args:\n    Model, SNP, output = 'm.h5', 's.pkl', 'out'",
    "partial": "parse_args = functools.partial(types.SimpleNamespace, **vars(DIR_NS))",
    "builtin-no-args": "parse_args = collections.deque([DIR_NS]).pop",
    "builtin-vector": "parse_args = [DIR_NS].pop",
    "method-wrapper": "parse_args = iter([DIR_NS]).__next__",
    "other-objects-method": (
        "class Source:\n    def make(self):\n        assert self is source\n        return DIR_NS\n"
        "source = Source()\nparse_args = source.make"
    ),
    "callable-instance": "class Call:\n    def __call__(self): return DIR_NS\nparse_args = Call()",
}


@pytest.mark.parametrize("kind", list(PARSE_ARGS_KINDS))
def test_parse_args_may_be_any_callable(run_script, kind):
    outcome, printed = run_script(
        PARSE_ARGS_KINDS[kind]
        + """
p = types.SimpleNamespace(add_argument=lambda *args, **kwargs: None, parse_args=parse_args)
opt = m.get_options(p)
report_values(ns=[opt.Model, opt.SNP, opt.output], same=opt is DIR_NS)
"""
    )
    assert outcome["ns"] == ["m.h5", "s.pkl", "out"]
    assert outcome["same"] == (kind not in ("class", "partial"))
    assert printed == DIR_ECHO


# Scripts of the support module's kind (see support.PRELUDE): command lines
# that no exec can carry (NUL bytes, mebibyte arguments, argv that is not a
# list of str), set in the script, and parsers whose results are odd.
SCRIPTS = [
    (
        "converter-result-refuses-truth",
        """
        # get_options truth-tests what the converter returned.
        class Path(str):
            def __bool__(self):
                raise RuntimeError("no truth today")
        m.output_path = Path
        sys.argv = ["prog", "--output", "."]
        report(lambda: m.get_options(parser()))
     """,
        [support.raised("RuntimeError", "no truth today", [[GO, 26]])],
    ),
    (
        "output-with-embedded-nul",
        """
        sys.argv = ["prog", "--output", ".\\0"]
        report(lambda: m.get_options(parser()))
     """,
        [support.raised("NotADirectoryError", ".\0", [[GO, 25], [OP, 9]])],
    ),
    (
        "undecodable-argument-echoed-to-strict-stdout",
        """
        # An undecodable command line byte, echoed to a strict UTF-8 stdout.
        sys.argv = ["prog", "--Model", "\\udcff", "--output", "."]
        strict = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="strict")
        report(lambda: m.get_options(parser()), stdout=strict)
     """,
        [
            support.raised(
                "UnicodeEncodeError",
                contains="surrogates not allowed",
                entries=[[GO, 27]],
            )
        ],
    ),
    (
        "one-mebibyte-arguments",
        """
        long = "d" * (1 << 20)
        sys.argv = ["prog", "--Model", long, "--output", long]
        report(lambda: m.get_options(parser()))
     """,
        [support.raised("NotADirectoryError", "d" * (1 << 20), [[GO, 25], [OP, 9]])],
    ),
    (
        "argv-strange",
        """
        sys.argv = None
        report(lambda: m.get_options(parser()))
        del sys.argv
        report(lambda: m.get_options(parser()))
        sys.argv = ["prog", 5]
        report(lambda: m.get_options(parser()))
        sys.argv = ["prog", "--output"]
        report(lambda: m.get_options(parser()))
     """,
        [
            support.raised("TypeError", entries=[[GO, 25]]),
            support.raised("AttributeError", contains="argv", entries=[[GO, 25]]),
            support.raised("TypeError", entries=[[GO, 25]]),
            support.exited(2),
        ],
    ),
    (
        "add-argument-returns-strange-objects",
        """
        # Its results are dropped at once; one whose finaliser raises only
        # prints the interpreter's "Exception ignored" note.
        class Bomb:
            def __del__(self):
                raise RuntimeError("finaliser")
        class Strange(Parser):
            def add_argument(self, *args, **kwargs):
                return Bomb()
        report(lambda: type(m.get_options(Strange(Namespace(output=None)))).__name__)
     """,
        [support.returned("Namespace")],
    ),
    (
        "parse-args-of-other-kinds",
        """
        class Static(Parser):
            parse_args = staticmethod(lambda: "static result")
        report(lambda: m.get_options(Static()))
        class Builtin(Parser):
            parse_args = len
        report(lambda: m.get_options(Builtin()))
     """,
        [
            support.raised(
                "AttributeError", "'str' object has no attribute 'output'", [[GO, 26]]
            ),
            support.raised(
                "TypeError",
                contains="len() takes exactly one argument",
                entries=[[GO, 25]],
            ),
        ],
    ),
]


@pytest.mark.parametrize(
    "code, expected", [c[1:] for c in SCRIPTS], ids=[c[0] for c in SCRIPTS]
)
def test_scripts(run_python, code, expected):
    support.expect(
        run_python(
            support.child("import Pre_config_tesra as m\n" + textwrap.dedent(code))
        ),
        expected,
    )


def test_lost_stdout_fails_where_plain_python_fails(run_python):
    # With sys.stdout deleted, the first echo line gets print's own error up
    # to 3.13.  From 3.14 on argparse itself reads sys.stdout when it formats
    # (for colour) and already fails in add_argument.  So plain Python code
    # doing the same steps on the same parser, in the same interpreter, says
    # which error is due and at which step; the module must give that error
    # at its line for that step.  A parser without colour (3.14 on) still
    # reaches print there.
    run = run_python(
        support.child("""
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
    """)
    )
    lines = support.outcomes(run)
    pairs = list(zip(lines[::2], lines[1::2]))
    assert len(pairs) in (1, 2) and len(lines) == 2 * len(pairs), lines
    line_of_step = {
        "register 0": 14,
        "register 1": 18,
        "register 2": 22,
        "parse": 25,
        "echo": 27,
    }
    steps = []
    for plain, module in pairs:
        assert plain["step"] in line_of_step, plain
        steps.append(plain["step"])
        assert module == {
            "kind": "raise",
            "type": plain["type"],
            "message": plain["message"],
            "entries": [[GO, line_of_step[plain["step"]]]],
            "stdout": "",
        }
    # Every version gets to print's own error with one of the parsers.
    assert steps[-1] == "echo", pairs
    assert pairs[-1][0]["type"] == "RuntimeError"
