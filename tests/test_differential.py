"""Differential tests: the native module against tests/pure_config.py.

Random command lines (any subset and order of --Model, --SNP and --output
with a directory, a regular file, a missing path or nothing, abbreviations,
unknown options, stray words, missing values, help) and random output_path
arguments go through both implementations; the outcomes must be the same:
the same namespace and return value, the same stdout and stderr, the same
exception type and arguments, the same SystemExit code.  The scenario table
of _scenarios is compared as well; there the only differences allowed are
those of argument binding (a Python function's error texts are the interpreter's
own, and it takes its parameter by keyword too).
"""

import argparse
import importlib
import os
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import Pre_config_tesra as native
import support
from _scenarios import SCENARIOS
from support import CHILD_PATH, PathLike

pytestmark = pytest.mark.slow

pure = importlib.import_module(support.PURE_MODULE)

EXAMPLES = int(
    os.environ.get(
        "PCT_EXAMPLES", "1000" if os.environ.get("PCT_FULL_SWEEP") == "1" else "150"
    )
)
# In CI the examples come from a fixed seed, so that a failure there replays
# anywhere; a failure always prints its reproduction blob.
SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    derandomize=os.environ.get("CI") == "true",
    print_blob=True,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


@pytest.fixture(scope="module")
def places(tmp_path_factory):
    root = tmp_path_factory.mktemp("differential")
    (root / "outputs").mkdir()
    (root / "model.h5").write_text("x")
    return {
        "dir": str(root / "outputs"),
        "file": str(root / "model.h5"),
        "missing": str(root / "missing"),
        "empty": "",
        "dot": ".",
    }


# What both implementations must agree on: everything a call wrote, what it
# returned (a Namespace by its values) and an exception's type and arguments
# (not its text, which the plain functions word as the interpreter does).
HOW = {"stderr": True, "message": False, "args": True, "entries": False}


def outcome(thunk):
    return support.outcome(thunk, values=support.describe, **HOW)


def both(make_call):
    return outcome(lambda: make_call(native)), outcome(lambda: make_call(pure))


# -- command lines ------------------------------------------------------------

# Text that argparse and the echo treat specially, mixed with any text.
values = st.one_of(
    st.sampled_from(
        [
            "",
            " ",
            " m ",
            "\t",
            "-1",
            "-x",
            "--",
            "a=b",
            "=",
            "-h",
            "é",
            "\udcff",
            "x\0y",
            "line\nbreak",
        ]
    ),
    st.text(max_size=12),
)
option_spellings = {
    "--Model": ["--Model", "--Mod", "--Mo"],
    "--SNP": ["--SNP", "--SN"],
    "--output": ["--output", "--out", "--ou"],
}


@st.composite
def option(draw, places):
    """One of the three options with its value, spelt in full or
    abbreviated, as two words or joined by '='."""
    name = draw(st.sampled_from(["--Model", "--SNP", "--output", "--output"]))
    spelling = draw(st.sampled_from(option_spellings[name]))
    if name == "--output":
        value = places[draw(st.sampled_from(sorted(places)))]
    else:
        value = draw(values)
    if draw(st.booleans()):
        return [f"{spelling}={value}"]
    return [spelling, value]


disturbances = st.one_of(
    st.sampled_from(
        [
            ["--bogus"],
            ["-x"],
            ["--Models", "m"],
            ["--output2"],
            ["-"],
            ["--"],
            ["-h"],
            ["--help"],
        ]
    ),
    values.map(lambda v: [v]),  # a stray word
    st.sampled_from(["--Model", "--SNP", "--output"]).map(lambda o: [o]),  # no value
)


@st.composite
def command_lines(draw, places):
    """Any subset and order of the options; half of the lines get one
    disturbance somewhere (an unknown option, a stray word, an option
    without its value, help)."""
    parts = draw(st.lists(option(places), max_size=5))
    if draw(st.booleans()):
        parts.insert(draw(st.integers(0, len(parts))), draw(disturbances))
    return [token for part in parts for token in part]


def test_command_lines_agree(places):
    @SETTINGS
    @given(command_lines(places))
    def check(argv):
        saved = sys.argv
        sys.argv = ["prog"] + argv
        try:
            got, want = both(
                lambda mod: mod.get_options(argparse.ArgumentParser(prog="prog"))
            )
        finally:
            sys.argv = saved
        assert got == want, argv

    check()


# -- output_path ----------------------------------------------------------------


def path_arguments(places):
    plain = st.sampled_from(sorted(places.values()))
    texts = st.one_of(
        plain,
        st.text(max_size=20),
        st.builds(lambda p, t: p + t, plain, st.text(max_size=5)),
    )
    return st.one_of(
        texts,
        st.binary(max_size=20),
        plain.map(os.fsencode),
        texts.map(PathLike),
        st.none(),
        st.integers(min_value=-3, max_value=2**70),
    )


def test_output_path_agrees(places):
    @SETTINGS
    @given(path_arguments(places))
    def check(argument):
        got, want = both(lambda mod: mod.output_path(argument))
        assert got == want, repr(argument)
        if got["kind"] == "return":
            # The very object, not a copy or a conversion.
            assert native.output_path(argument) is argument

    check()


# -- the scenario table -----------------------------------------------------------

# Argument binding: a Python function's error texts are the interpreter's
# own; and a raise of a non-exception is worded by the interpreter.
DIFFERENT_TEXTS = {
    "output_path/no-argument",
    "output_path/two-arguments",
    "get_options/two-positional",
    "get_options/multiple-values",
    "output_path/error-not-an-exception",
    "output_path/error-builtin",
}


# A child that reports the outcome of one call of each scenario named in its
# argv, of the implementation its first argument names: by message, not by
# arguments (an argument binding error's arguments are its text), as the
# reliability children compare a call (_child.call).
SCENARIO_CHILD = CHILD_PATH + textwrap.dedent("""
    import json, os
    from _child import call, load_module
    from _scenarios import Context, Prepared
    impl, *names = sys.argv[1:]
    mod = load_module(impl)
    report = {}
    for name in names:
        prepared = Prepared(name, mod, Context(os.getcwd()))
        try:
            report[name] = call(prepared.thunk())
        finally:
            prepared.close()
    print(json.dumps(report))
""")


def test_scenario_table_agrees(run_python):
    reports = {}
    for impl in ("native", "pure"):
        run = run_python(SCENARIO_CHILD, impl, *SCENARIOS)
        assert run.returncode == 0, run.stderr
        reports[impl] = run.json()
    assert sorted(reports["native"]) == sorted(SCENARIOS)
    for name in SCENARIOS:
        got, want = reports["native"][name], reports["pure"][name]
        if name == "output_path/keyword":
            # A one-object built-in takes no keywords; the Python function
            # has a parameter of that name.
            assert (got["kind"], got.get("type")) == ("raise", "TypeError"), got
            assert want["kind"] == "return", want
        elif name in DIFFERENT_TEXTS:
            # Same kind and type of failure, other words.
            assert {**got, "message": ""} == {**want, "message": ""}, (name, got, want)
            assert got["kind"] == "raise", (name, got)
            assert got["message"] != want["message"], (
                f"{name}: texts agree now; drop it from the list"
            )
        else:
            assert got == want, (name, got, want)


def test_default_parser_agrees(run_python, tmp_path):
    # The shared default parser, in fresh processes: the first call parses,
    # the second meets its own registrations.
    (tmp_path / "outputs").mkdir()
    results = {}
    for impl in ("native", "pure"):
        source = CHILD_PATH + textwrap.dedent(f"""
            import importlib, json
            from support import MODULE, PURE_MODULE, describe, outcome
            mod = importlib.import_module(PURE_MODULE if {impl!r} == "pure" else MODULE)
            sys.argv = ["prog", "--output", "outputs", "--Model", "m"]
            how = dict(stderr=True, entries=False, values=describe)
            first = outcome(mod.get_options, **how)
            second = outcome(mod.get_options, **how)
            print(json.dumps([first, second]))
        """)
        run = run_python(source, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        results[impl] = run.json()
    assert results["native"] == results["pure"]
    first, second = results["native"]
    assert first["kind"] == "return" and first["stdout"].endswith("Output : outputs\n")
    assert (second["kind"], second["type"]) == ("raise", "ArgumentError")
