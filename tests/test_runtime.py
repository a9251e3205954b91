"""The runtime support under the two functions: what the lookup caches may
remember, the recursion guard's text and the traceback frame's globals.

Each case runs in a fresh interpreter under the debug allocator, so that a
cache that kept a value it does not own shows as a crash or a wrong outcome.
"""

import json
import sys
import textwrap

import pytest

from test_hardening import DEBUG_ALLOCATOR
from test_hostile import OP, PRELUDE


def reports(run):
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr[-3000:]}"
    return [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]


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
    run = run_python(PRELUDE + "import Pre_config_tesra as m\n" + textwrap.dedent(setup)
                     + textwrap.dedent("""
        for _ in range(4):
            report(lambda: m.output_path("x"))
            junk = [lambda: None for _ in range(100)]
            del junk
        report(lambda: len(reads))
    """), env=DEBUG_ALLOCATOR)
    outcomes = reports(run)
    # Every call read the attribute afresh and used what it got: the answers
    # alternate.
    kinds = [o["kind"] for o in outcomes[:4]]
    assert kinds == ["return", "raise", "return", "raise"], outcomes
    assert outcomes[1]["entries"] == [[OP, 9]]
    assert outcomes[4]["value"] == "4"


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


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dictionary watchers exist from 3.12 on")
def test_without_a_dictionary_watcher_left_nothing_is_remembered(run_python):
    # An interpreter has eight dictionary watchers; when other code holds them
    # all, the module works without its caches and sees every change.
    run = run_python(PRELUDE + textwrap.dedent("""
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
    """), env=DEBUG_ALLOCATOR)
    outcomes = reports(run)
    assert [(o["kind"], o.get("type"), o.get("value")) for o in outcomes] == [
        ("return", None, "."), ("raise", "NotADirectoryError", None),
        ("raise", "ValueError", None), ("return", None, "missing"), ("return", None, "."),
    ], outcomes
    # print is taken at the first echo line, as always.
    assert outcomes[-1]["stdout"] == "replaced\nreplaced\nreplaced\n"
