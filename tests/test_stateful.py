"""A stateful search for the next way Python code can break the module.

Hypothesis builds programs from rules: replacing and deleting entries of the
module's namespace, os, os.path and builtins (dictionary-less modules, module
subclasses and stand-ins among the values), replacing, deleting and restoring
the sys.modules entries of builtins, argparse and os (with modules, None, and
non-modules whose __del__ puts the real one back), alone or around an
import, planting keys that collide with the names the module looks up, or
with module names in sys.modules, whose comparison runs another rule (an
import, an exec that fails at a chosen step, a replacement, the loader's own
calls in a second thread), imports that fail at chosen steps, and calls of
both functions with ordinary and odd arguments.  Each program runs in two fresh interpreters (_stateful_child.py):
one calls the native functions, the other the plain Python ones of
bench/pure_config.py bound to the same namespace.  Every step must have the
same outcome in both, neither may crash, and no step may leave in sys.modules
(or as the module's __builtins__) an object that no step stored.

PCT_EXAMPLES sets the number of programs; a failure prints the program.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule

pytestmark = pytest.mark.slow

CHILD = Path(__file__).resolve().parent / "_stateful_child.py"
EXAMPLES = int(os.environ.get("PCT_EXAMPLES", "40"))

names = st.sampled_from(["os", "NotADirectoryError", "output_path"])
# Names the module looks up.  Not "__builtins__": a plain function looks it up
# whenever its frame is made, the module only when it makes a traceback frame,
# so a key planted there runs its action at other moments (test_hardening
# holds that case).
looked_up = st.sampled_from(
    ["os", "NotADirectoryError", "output_path", "path", "isdir", "parser"]
)
values = st.sampled_from(
    [
        "real-os",
        "real-error",
        "real-output_path",
        "bare-module",
        "empty-module",
        "subclass-module",
        "fake-os",
        "always-dir",
        "ValueError",
        "None",
        "identity",
    ]
)
places = st.sampled_from(["namespace", "builtins", "os", "os.path"])
# Where an exec phase fails: importing argparse or os, making the default
# parser (output_path is bound by then), or storing __test__ (both are).
failures = st.sampled_from([None, "argparse", "os", "parser", "last"])
imports = st.tuples(st.sampled_from(["import", "fresh-exec", "loader"]), failures).map(
    list
)
# sys.modules entries a step replaces, and what with.
registered = st.sampled_from(["builtins", "argparse", "os"])
registry_values = st.sampled_from(
    ["real", "None", "delete", "number", "empty-module", "gone"]
)
registry = st.one_of(
    st.tuples(st.just("registry"), registered, registry_values).map(list),
    st.tuples(st.just("registry-around"), registered, registry_values, imports).map(
        list
    ),
)
# The loader's calls made by a second thread while this one waits.
in_thread = st.tuples(st.just("thread"), imports).map(list)
changes = st.one_of(
    st.tuples(st.just("set"), st.just("namespace"), names, values).map(list),
    st.tuples(st.just("delete"), st.just("namespace"), names).map(list),
    st.tuples(
        st.just("set"),
        st.just("builtins"),
        st.just("NotADirectoryError"),
        st.sampled_from(["ValueError", "real-error"]),
    ).map(list),
    st.tuples(
        st.just("os.path"), st.sampled_from(["real", "bare-module", "always-dir"])
    ).map(list),
)
actions = st.one_of(imports, changes, registry, in_thread)
argvs = st.sampled_from(
    [
        [],
        ["--output", "."],
        ["--output", "missing"],
        ["--Model", "m", "--SNP", "s"],
        ["--nope"],
    ]
)


def run_child(mode, program):
    env = dict(os.environ, PYTHONHASHSEED="0")
    # The debug hooks over whichever allocator the run uses, so that a use
    # after free shows instead of passing by luck.
    env["PYTHONMALLOC"] = (
        "malloc_debug" if env.get("PYTHONMALLOC") == "malloc" else "debug"
    )
    proc = subprocess.run(
        [sys.executable, str(CHILD), mode, json.dumps(program)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and lines and lines[-1] == "done", (
        f"{mode} run ended with exit {proc.returncode} after {len(lines)} steps\n"
        f"program: {json.dumps(program)}\n{proc.stderr[-3000:]}"
    )
    return [json.loads(line)[1] for line in lines[:-1]]


class Program(RuleBasedStateMachine):
    @initialize(fail=st.sampled_from(["parser", "last", None, "argparse", "os"]))
    def start(self, fail):
        # The first import: once one succeeds the module is never executed
        # again, so the interesting programs start with one that fails.
        self.steps = [["import", fail]]

    @rule(action=actions)
    def change_or_import(self, action):
        self.steps.append(action)

    @rule(where=places, key=looked_up, action=actions)
    def plant(self, where, key, action):
        self.steps.append(["plant", where, key, action])

    @rule(action=registry)
    def change_registry(self, action):
        self.steps.append(action)

    @rule(
        key=st.sampled_from(["Pre_config_tesra", "builtins", "argparse", "os"]),
        action=actions,
    )
    def plant_in_registry(self, key, action):
        self.steps.append(["plant", "sys.modules", key, action])

    @rule(arg=st.sampled_from([".", "missing", "file", "", "bytes", "pathlike"]))
    def call_output_path(self, arg):
        self.steps.append(["output_path", arg])

    @rule(
        how=st.sampled_from(
            [
                "default",
                "positional",
                "keyword",
                "equal-key",
                "unequal-key",
                "two-positional",
            ]
        ),
        argv=argvs,
    )
    def call_get_options(self, how, argv):
        self.steps.append(["get_options", how, argv])

    def teardown(self):
        if not getattr(self, "steps", None):
            return
        native = run_child("native", self.steps)
        pure = run_child("pure", self.steps)
        for step, got, expected in zip(self.steps, native, pure):
            assert not got[-2], (
                f"step {step} left objects no step stored: {got[-2]}\n"
                f"program: {json.dumps(self.steps)}"
            )
            if got[-1] or expected[-1]:
                # The namespace changed under the call: the native functions
                # read every name afresh, the plain ones keep their globals.
                assert got[-1] == expected[-1], (step, got, expected)
                continue
            assert got == expected, (
                f"step {step}\nnative: {got}\npure:   {expected}\n"
                f"program: {json.dumps(self.steps)}"
            )


# In CI the programs are derived from a fixed seed, so that a failure there
# replays anywhere; elsewhere hypothesis also replays failures from its
# example database.  Either way a failure prints its reproduction blob.
Program.TestCase.settings = settings(
    max_examples=EXAMPLES,
    stateful_step_count=12,
    deadline=None,
    derandomize=os.environ.get("CI") == "true",
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)

TestProgram = Program.TestCase
