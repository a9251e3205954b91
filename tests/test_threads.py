"""Threads: calls racing with changes of the module's namespace.

Worker threads call output_path and get_options (a fresh parser each time,
sys.argv set once before they start) in a loop while another thread keeps
replacing, deleting and restoring ``os``, ``NotADirectoryError`` and
``output_path`` in the module's namespace, each time with newly made objects
so that a stale cached lookup would touch freed memory.  Every result must be
one that some state of the namespace allows, and the module must work
normally afterwards.  Runs in a fresh interpreter.
"""

import os

import pytest

from support import CHILD_PATH

pytestmark = pytest.mark.slow

DURATION = float(os.environ.get("PCT_THREAD_SECONDS", "2.0"))
# As short as the interpreter allows, so that threads change places inside
# the calls; scripts/valgrind, where each change is slow, makes it longer.
SWITCH_INTERVAL = float(os.environ.get("PCT_SWITCH_INTERVAL", "1e-6"))

CHILD = r"""
import argparse, io, json, os, sys, threading, time, types
import _child
import Pre_config_tesra as m

workdir = os.getcwd()
good = os.path.join(workdir, "outputs")
missing = os.path.join(workdir, "missing")
os.mkdir(good)
sys.argv = ["prog", "--output", good]
sys.setswitchinterval(SWITCH_INTERVAL)

real_isdir = os.path.isdir
real_os, real_converter = m.os, m.output_path
output_path, get_options = m.output_path, m.get_options


class Marked(str):
    pass


class PerThread(io.TextIOBase):
    # The echo of every thread, kept apart: print writes a line and its end
    # in two writes, between which another thread may print.
    def __init__(self):
        self.parts = {}

    def write(self, text):
        self.parts.setdefault(threading.get_ident(), []).append(text)
        return len(text)


def echo(opt):
    return f"Model : {opt.Model}\nSNP : {opt.SNP}\nOutput : {opt.output}\n"


stop = threading.Event()
seen = {}
wrong = []
expected_echo = {}


def allowed_output_path(path, is_dir, got):
    kind = got[0]
    if kind == "return":
        return got[1] == path
    if kind == "NameError":
        return got[1] == "name 'os' is not defined"
    # NotADirectoryError or its stand-in, for a directory only while the
    # stand-in os says otherwise.
    return kind in ("NotADirectoryError", "ValueError") and got[1] == path


def run(thunk):
    try:
        value = thunk()
        return ("return", value)
    except SystemExit as exc:
        return ("SystemExit", exc.code)
    except Exception as exc:
        return (type(exc).__name__, exc.args[0] if exc.args else None)


def worker():
    me = threading.get_ident()
    expected_echo[me] = []
    while not stop.is_set():
        for path, is_dir in ((good, True), (missing, False)):
            got = run(lambda: output_path(path))
            seen[("output_path", is_dir, got[0])] = True
            if not allowed_output_path(path, is_dir, got):
                wrong.append(["output_path", path, repr(got)])
        parser = argparse.ArgumentParser(prog="prog")
        got = run(lambda: get_options(parser))
        if got[0] == "return":
            opt = got[1]
            ok = (opt.Model == "training.model.h5" and opt.SNP == "cubicf1_pc95.pkl"
                  and (opt.output == good))
            kind = "marked" if type(opt.output) is Marked else "plain"
            seen[("get_options", kind)] = True
            if ok:
                expected_echo[me].append(echo(opt))
        else:
            # The converter ran with a stand-in os (whose verdict argparse
            # turns into a usage error when the stand-in error class is a
            # ValueError) or found no os at all, or no converter was bound.
            ok = got in (("NotADirectoryError", good), ("SystemExit", 2),
                         ("NameError", "name 'os' is not defined"),
                         ("NameError", "name 'output_path' is not defined"))
            seen[("get_options", got[0])] = True
        if not ok:
            wrong.append(["get_options", repr(got)])


def fake_os():
    isdir = lambda p: not real_isdir(p)
    return types.SimpleNamespace(path=types.SimpleNamespace(isdir=isdir))


def mutator():
    namespace = m.__dict__
    while not stop.is_set():
        m.os = fake_os()
        del m.os
        m.os = fake_os()
        m.os = real_os
        # Not a name of the namespace at first: found among the builtins.
        m.NotADirectoryError = type("ValueError", (ValueError,), {})
        del m.NotADirectoryError
        m.output_path = lambda s: Marked(s)
        del m.output_path
        m.output_path = real_converter
        namespace.pop("unrelated", None)
        namespace["unrelated"] = object()
    namespace.pop("unrelated", None)


stdout, stderr = sys.stdout, sys.stderr
sys.stdout = streams = PerThread()
sys.stderr = PerThread()
threads = [threading.Thread(target=worker) for _ in range(4)]
threads.append(threading.Thread(target=mutator))
for t in threads:
    t.start()
time.sleep(DURATION)
stop.set()
for t in threads:
    t.join()
sys.stdout, sys.stderr = stdout, stderr
sys.setswitchinterval(0.005)

echo_ok = all("".join(streams.parts.get(me, [])) == "".join(blocks)
              for me, blocks in expected_echo.items())
works = _child.module_works(m)
print(json.dumps({"wrong": wrong[:10], "seen": sorted(map(list, seen)),
                  "echo_ok": echo_ok, "works": works}))
"""


def test_calls_race_with_namespace_changes(run_python):
    code = (
        CHILD_PATH + f"DURATION = {DURATION!r}\n"
        f"SWITCH_INTERVAL = {SWITCH_INTERVAL!r}\n" + CHILD
    )
    run = run_python(code, timeout=120)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stderr[-3000:]}"
    report = run.json()
    assert report["wrong"] == []
    assert report["echo_ok"], "an echo line went missing or was not the call's own"
    assert report["works"]
    seen = {tuple(x) for x in report["seen"]}
    # Whether the race was real: both functions met more than one namespace
    # state.  A scheduler that never switched threads at the right moment
    # shows nothing either way, so the test says so instead of failing.
    raced = (
        ("output_path", True, "return") in seen
        and len({s for s in seen if s[0] == "output_path" and s[1]}) >= 2
        and ("get_options", "plain") in seen
        and len({s for s in seen if s[0] == "get_options"}) >= 2
    )
    if not raced:
        pytest.skip(
            f"inconclusive: the threads never raced (states seen: {sorted(seen)})"
        )
