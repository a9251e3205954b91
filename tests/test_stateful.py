"""A stateful search for the next way Python code can break the module, and
for a step where the module's shortcuts part from the interpreter's generic
path.

Hypothesis builds programs from rules: replacing and deleting entries of the
module's namespace, os, os.path and builtins (dictionary-less modules, module
subclasses and stand-ins among the values), replacing, deleting and restoring
the sys.modules entries of builtins, argparse and os (with modules, None, and
non-modules whose __del__ puts the real one back), alone or around an
import, planting keys that collide with the names the module looks up, or
with module names in sys.modules, whose comparison runs another rule (an
import, an exec that fails at a chosen step, a replacement, the loader's own
calls in a second thread), imports that fail at chosen steps, and calls of
both functions with ordinary and odd arguments.  Each program of
TestProgram runs in two fresh interpreters (_stateful_child.py): one calls
the native functions, the other the plain Python ones of
tests/pure_config.py bound to the same namespace.  Every step must have the
same outcome in both, neither may crash, and no step may leave in sys.modules
(or as the module's __builtins__) an object that no step stored.

TestShortcuts judges the shortcuts of src/runtime/runtime.h against the
generic path they replace: its programs run in the usual build and in the
plain-calls build (_builds.BUILDS), both native, and every step must give
the same record in both, whole and with nothing excused: its outcome, the
exception's type, text and every traceback entry, what add_argument and
parse_args received (their parser, arguments and keywords in order, by
identity where a caller can see it), the echo, the module's namespace and
the sys.modules entries after it.  Its programs take the rules above and
rules for the moments the shortcuts open: get_options called under a hook
that runs another rule at a collection (the collector's threshold at 1) at
which the --output keyword dictionary exists, or the first in the call or in
parse_args, or at a search of argparse's namespace for "__builtins__" that a
colliding key meets first (a new frame's set-up on 3.9), with actions that
empty or replace that dictionary, drop the module's output_path, change its
namespace or import again (from the hook, or from the finalizer of garbage
the collection frees or of a value the call releases); get_options with a
parser whose namespace hands out values whose release runs a rule; and
get_options near the recursion limit, its echo the deepest call.

PCT_EXAMPLES sets the number of programs of each test; in CI (CI=true) they
come from a fixed seed.  A failure prints the program.
"""

import functools
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from hypothesis import HealthCheck, event, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule

from _builds import build_environment
import support
from support import CHILD_PATH, HERE, usable_cores

pytestmark = pytest.mark.slow

CHILD = Path(__file__).resolve().parent / "_stateful_child.py"
# 200 programs of each test: the whole file took 48 s (3.13) to 90 s (3.15's
# debug build) on two cores, each program's two interpreters side by side,
# and 79 s (3.9) and 155 s (3.15d) on one core.
EXAMPLES = int(os.environ.get("PCT_EXAMPLES", "200"))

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
    ["real", "None", "delete", "number", "copy-module", "gone"]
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


@functools.lru_cache(maxsize=None)
def environment(build):
    # Made once: finding the plain build up to date still runs CMake.
    return build_environment(build)


def run_program(mode, program, build="usual"):
    """The records of each step of ``program`` in a fresh interpreter of
    ``build``: (outcome, what else it did, notes on where hooks ran)."""
    code = CHILD_PATH + (
        f"sys.argv[1:] = {[mode, json.dumps(program)]!r}\n"
        f"import runpy\nrunpy.run_path({str(CHILD)!r}, run_name='__main__')\n"
    )
    # Under the debug hooks of the run's allocator, so that a use after free
    # shows instead of passing by luck.
    env = dict(environment(build), PYTHONHASHSEED="0", PYTHONFAULTHANDLER="1")
    proc = support.run_child(
        code,
        env=env,
        cwd=HERE,
        timeout=120,
        debug_allocator=True,
        errors="backslashreplace",
        hang=True,
    )
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and lines and lines[-1] == "done", (
        f"{mode} run of the {build} build ended with exit {proc.returncode} "
        f"after {len(lines)} steps\n"
        f"program: {json.dumps(program)}\n{proc.stderr[-3000:]}"
    )
    return [json.loads(line)[1:] for line in lines[:-1]]


def run_side_by_side(*runs):
    """run_program for each (mode, program, build) of ``runs``, at once where
    the cores allow."""
    with ThreadPoolExecutor(max_workers=usable_cores(len(runs))) as pool:
        return list(pool.map(lambda run: run_program(*run), runs))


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
        native, pure = run_side_by_side(("native", self.steps), ("pure", self.steps))
        # The outcomes only: the plain functions pass their own objects,
        # bring their own names into the namespace and make Python frames.
        native = [record[0] for record in native]
        pure = [record[0] for record in pure]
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


# -- the shortcuts against the generic path ----------------------------------

# What a hook runs: an exec phase again (which replaces the texts and the
# namespace while it is not adopted), a change of a namespace or of
# sys.modules, a call of get_options from inside the call, or an action on
# the --output keyword dictionary: emptied, its values replaced (the release
# of the replaced help text running another action), the module's
# output_path dropped (with the program's own reference, so that only the
# call may hold it), one or two of them.
reimports = st.tuples(
    st.sampled_from(["import", "fresh-exec"]), st.sampled_from([None, "last", "parser"])
).map(list)
plain_actions = st.one_of(
    reimports,
    changes,
    st.tuples(st.just("registry"), registered, registry_values).map(list),
    st.tuples(
        st.just("call"), st.sampled_from(["default", "positional", "keyword"])
    ).map(list),
)
one_action = st.one_of(
    reimports,
    st.sampled_from([["empty-output-dict"], ["drop-output_path"]]),
    st.tuples(st.just("replace-output-dict"), plain_actions).map(list),
    plain_actions,
)
hook_actions = st.one_of(
    one_action,
    st.just(["all", ["empty-output-dict"], ["drop-output_path"]]),
    st.lists(one_action, min_size=2, max_size=2).map(lambda both: ["all", *both]),
)


# What each moment is there for, maybe followed by another action: at the
# first collection, an exec phase, which replaces the texts that the module
# has read and not yet stored; while the module holds the --output keyword
# dictionary, emptying it and dropping the converter, or replacing its
# values with one whose release imports again.
def then_maybe(first):
    return st.tuples(first, st.lists(one_action, max_size=1)).map(
        lambda both: ["all", both[0], *both[1]]
    )


texts_replaced = then_maybe(reimports)
dictionary_changed = then_maybe(
    st.one_of(
        st.just(["all", ["empty-output-dict"], ["drop-output_path"]]),
        st.tuples(st.just("replace-output-dict"), reimports).map(list),
    )
)
runners = st.sampled_from(["callback", "finalizer"])
calls = st.tuples(
    st.just("get_options"), st.sampled_from(["default", "positional", "keyword"]), argvs
).map(list)
# Levels counted toward the limit: from 3.14 on, the interpreter's guard of
# C calls measures the stack, and what of it is left at a given level depends
# on where the process's stack starts (placed at random) and on the size of
# its environment (each build's child has its own PYTHONPATH): one build at
# one level meets the limit at another call from run to run.  So levels
# entered from C are drawn up to 3.13 only; Python frames are counted on
# every version.
COUNTERS = ["c", "python"] if sys.version_info < (3, 14) else ["python"]


class Shortcuts(Program):
    # One rule for each moment, so that each is drawn as often as any other
    # rule.
    @rule(runner=runners, action=texts_replaced, call=calls)
    def call_with_an_action_at_its_first_collection(self, runner, action, call):
        self.steps.append(["under", ["gc", "call", runner, action], call])

    @rule(runner=runners, action=hook_actions, call=calls)
    def call_with_an_action_at_a_collection_in_parse_args(self, runner, action, call):
        self.steps.append(["under", ["gc", "parse_args", runner, action], call])

    @rule(runner=runners, action=dictionary_changed, call=calls)
    def call_with_an_action_while_the_dictionary_is_held(self, runner, action, call):
        self.steps.append(["under", ["gc", "output-dict", runner, action], call])

    @rule(action=hook_actions, call=calls)
    def call_with_an_action_at_the_first_collision(self, action, call):
        self.steps.append(["under", ["collide", "first", action], call])

    @rule(action=dictionary_changed, call=calls)
    def call_with_an_action_at_a_collision_while_the_dictionary_is_held(
        self, action, call
    ):
        self.steps.append(["under", ["collide", "output-dict", action], call])

    @rule(which=st.sampled_from(["Model", "SNP", "output"]), action=hook_actions)
    def call_with_released_values(self, which, action):
        self.steps.append(["released", which, action])

    @rule(
        counter=st.sampled_from(COUNTERS),
        parser=st.sampled_from(["built-in", "methods"]),
    )
    def call_near_the_recursion_limit(self, counter, parser):
        self.steps.append(["deep", counter, parser])

    def teardown(self):
        if not getattr(self, "steps", None):
            return
        usual, plain = run_side_by_side(
            ("native", self.steps, "usual"), ("native", self.steps, "plain-calls")
        )
        for step, got, expected in zip(self.steps, usual, plain):
            for build, record in (("usual", got), ("plain-calls", expected)):
                assert not record[0][-2], (
                    f"step {step} left objects no step stored in the {build} "
                    f"build: {record[0][-2]}\nprogram: {json.dumps(self.steps)}"
                )
                for where in record[2]:
                    event(f"{build} build: a hook ran at its {where}")
            assert got[:2] == expected[:2], (
                f"step {step}\nusual:       {got[:2]}\nplain-calls: {expected[:2]}\n"
                f"program: {json.dumps(self.steps)}"
            )


# In CI the programs are derived from a fixed seed, so that a failure there
# replays anywhere; elsewhere hypothesis also replays failures from its
# example database.  Either way a failure prints its reproduction blob.
Program.TestCase.settings = Shortcuts.TestCase.settings = settings(
    max_examples=EXAMPLES,
    stateful_step_count=12,
    deadline=None,
    derandomize=os.environ.get("CI") == "true",
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)

TestProgram = Program.TestCase
TestShortcuts = Shortcuts.TestCase
