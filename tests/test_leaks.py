"""Reference and memory leaks, hunted the way CPython's regrtest -R does it.

Every scenario (each success and failure path of both functions, see
_scenarios.SCENARIOS) runs in rounds after warm-up rounds in a fresh
interpreter; after each round a full collection is made and the allocated
blocks (and, on debug builds, the total reference count) are taken.  A
scenario leaks when every measured round grew.  The same check is shown to
fire on a build that leaks on purpose.
"""

import textwrap

import pytest

import _runner as runner
from _builds import build_variant
from _scenarios import SCENARIOS
from support import CHILD_PATH

pytestmark = pytest.mark.slow

WARMUPS, ROUNDS, LOOPS = 4, 6, 20


def hunt_in_child(tmp_path, names, module_path=None):
    code = runner.child_command(
        "_leak_child.child_leaks",
        list(names),
        "native",
        module_path=str(module_path) if module_path else None,
        warmups=WARMUPS,
        rounds=ROUNDS,
        loops=LOOPS,
    )
    proc = runner.run_child(code, tmp_path)
    assert proc.returncode == 0, proc.stderr
    return runner.last_report(proc)


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    return hunt_in_child(tmp_path_factory.mktemp("leaks"), SCENARIOS)


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_scenario_does_not_leak(report, name):
    result = report[name]
    assert not result["leaked"], (
        f"{name} grows every round: blocks {result['blocks']}, refs {result['refs']}, "
        f"references to builtins, the module and its namespace {result['held']}"
    )
    # The repeated calls behave as the first one did.
    assert result["changed"] == [], result["changed"]


def test_scenarios_take_the_paths_they_name(report):
    # Guards the table itself: a scenario that silently took another path
    # would hunt leaks in the wrong place.
    kinds = {
        name: (
            r["expected"]["kind"],
            r["expected"].get("type", r["expected"].get("code")),
        )
        for name, r in report.items()
    }
    assert kinds["output_path/dir"][0] == "return"
    assert kinds["output_path/missing"] == ("raise", "NotADirectoryError")
    assert kinds["output_path/no-os"] == ("raise", "NameError")
    assert kinds["output_path/error-not-an-exception"] == ("raise", "TypeError")
    assert kinds["get_options/echo"][0] == "return"
    assert report["get_options/echo"]["expected"]["stdout"].count("\n") == 3
    assert kinds["get_options/default-parser-again"] == ("raise", "ArgumentError")
    assert kinds["get_options/missing-dir"] == ("raise", "NotADirectoryError")
    assert kinds["get_options/unknown-option"] == ("exit", 2)
    assert (
        "unrecognized arguments"
        in report["get_options/unknown-option"]["expected"]["stderr"]
    )
    assert kinds["get_options/help"] == ("exit", 0)
    assert kinds["get_options/print-fails"] == ("raise", "OSError")


@pytest.fixture(scope="module")
def import_report(tmp_path_factory):
    proc = runner.run_child(
        runner.child_command("_leak_child.child_import_leaks", WARMUPS, ROUNDS, 10),
        tmp_path_factory.mktemp("imports"),
    )
    assert proc.returncode == 0, proc.stderr
    return runner.last_report(proc)


def test_repeated_failed_imports_do_not_leak(import_report):
    # argparse made unimportable: every import fails in the exec phase after
    # the module was adopted and its constants were made, and the next one
    # replaces them all.
    result = import_report
    assert result["messages"] == ["ModuleNotFoundError"]
    assert not result["failing"]["leaked"], result["failing"]
    assert result["works"]


def test_failed_imports_before_a_successful_one_leave_nothing_behind(tmp_path):
    # Fresh processes with 5, 25 and 45 failed imports before the successful
    # one: whatever a failed exec leaves must be replaced, not piled up.
    blocks = {}
    for failures in (5, 25, 45):
        proc = runner.run_child(
            runner.child_command("_leak_child.child_blocks_after_import", failures),
            tmp_path,
        )
        assert proc.returncode == 0, proc.stderr
        blocks[failures] = runner.last_report(proc)["blocks"]
    # A leak of even one block per failed import would add 20 each time.
    assert blocks[25] - blocks[5] < 10, blocks
    assert blocks[45] - blocks[25] < 10, blocks


def test_reimport_of_the_adopted_module_does_not_leak(import_report):
    assert not import_report["reimport"]["leaked"], import_report["reimport"]


@pytest.mark.skipif(
    runner.UNDER_SANITIZER,
    reason="builds its own variant; not rebuilt under the sanitizer run",
)
def test_the_check_reports_a_deliberate_leak(tmp_path):
    leaky = build_variant("deliberate-leak", preset="deliberate-leak")
    names = [
        "get_options/echo",
        "get_options/print-fails",
        "get_options/defaults",
        "output_path/missing",
    ]
    result = hunt_in_child(tmp_path, names, module_path=leaky)
    # One line per echo line: the echo paths leak, every round.
    assert result["get_options/echo"]["leaked"], result["get_options/echo"]
    assert min(result["get_options/echo"]["blocks"]) >= 3 * LOOPS
    assert result["get_options/print-fails"]["leaked"]
    # The paths without an echo line stay clean in that build as well.
    assert not result["get_options/defaults"]["leaked"]
    assert not result["output_path/missing"]["leaked"]


@pytest.mark.parametrize("allocator", ["pymalloc", "malloc"])
def test_the_check_tells_a_growing_heap_from_a_steady_one(tmp_path, allocator):
    # Both ways of counting blocks: pymalloc's own count, and tracemalloc's
    # when the interpreter runs on malloc (as under the sanitizer).
    code = CHILD_PATH + textwrap.dedent(f"""
        import json
        import _leak_child
        _leak_child.start_tracing_if_needed()
        kept = []
        growing = _leak_child.hunt(lambda: kept.append(object()), {WARMUPS}, {ROUNDS}, {LOOPS})
        steady = _leak_child.hunt(lambda: [object()], {WARMUPS}, {ROUNDS}, {LOOPS})
        print(json.dumps([growing, steady]))
    """)
    env = {"PYTHONMALLOC": allocator} if allocator == "malloc" else {"PYTHONMALLOC": ""}
    proc = runner.run_child(code, tmp_path, env=env)
    assert proc.returncode == 0, proc.stderr
    growing, steady = runner.last_report(proc)
    assert growing["leaked"] and min(growing["blocks"]) >= LOOPS, growing
    assert not steady["leaked"], steady


def test_the_check_sees_an_extra_reference_that_keeps_no_block(tmp_path):
    # An extra reference to a long-lived object allocates nothing: only the
    # debug builds' total count and the object's own count show it.
    code = CHILD_PATH + textwrap.dedent(f"""
        import builtins, ctypes, json, sys
        import _leak_child
        _leak_child.start_tracing_if_needed()
        incref = ctypes.pythonapi.Py_IncRef
        incref.argtypes = [ctypes.py_object]
        extra = _leak_child.hunt(lambda: incref(builtins), {WARMUPS}, {ROUNDS}, {LOOPS},
                            held=(builtins,))
        steady = _leak_child.hunt(lambda: sys.getrefcount(builtins), {WARMUPS}, {ROUNDS},
                             {LOOPS}, held=(builtins,))
        print(json.dumps([extra, steady]))
    """)
    proc = runner.run_child(code, tmp_path)
    assert proc.returncode == 0, proc.stderr
    extra, steady = runner.last_report(proc)
    assert extra["leaked"] and extra["held"] == [LOOPS] * ROUNDS, extra
    assert not all(d >= 1 for d in extra["blocks"]), extra
    assert not steady["leaked"], steady
