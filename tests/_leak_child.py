"""What the leak hunt's children run: the regrtest -R way of telling a
leak (see ``hunt``), over the scenarios, over failed imports and over
re-imports of the adopted module.  Each entry reports one JSON line at the
end.  The test process reaches the entries through _runner.child_command
("_leak_child.child_leaks", ...)."""

import gc
import json
import os
import sys

from _child import call, import_without_argparse, load_module
from _scenarios import Context, Prepared
from support import MODULE


def _measure():
    """Allocated blocks and (on debug builds) total references, after
    emptying the interpreter's own caches as regrtest -R does (the type
    attribute cache holds on to attribute names, the regular expression cache
    to patterns) and a full collection.  Without pymalloc (PYTHONMALLOC=malloc)
    the block count is taken from tracemalloc, which then has to be tracing."""
    import re

    re.purge()
    # From 3.13 on the type cache is emptied with the other internal caches;
    # 3.14 deprecates the older call.
    getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()
    gc.collect()
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    blocks = sys.getallocatedblocks()
    if blocks == 0:
        import tracemalloc

        blocks = len(tracemalloc.take_snapshot().traces)
    return blocks, refs


def _held_references(held):
    return sum(sys.getrefcount(obj) for obj in held)


def hunt(run_once, warmups, rounds, loops, held=()):
    """Runs ``run_once`` ``loops`` times per round, ``warmups`` rounds first:
    the per-round growth of blocks and references over the measured rounds.
    A leak is what regrtest -R calls one: every measured delta is >= 1.

    ``held`` are long-lived objects whose own reference counts are taken as
    well: an extra reference to one of them (the builtins module, say) keeps
    no block, so without a debug build's total count only they show it."""
    # The warm-up rounds are measured too, and the figures dropped, as
    # regrtest does: the first measurements settle caches of their own (on a
    # debug build the first measured round otherwise shows less growth than
    # a real leak makes).
    for _ in range(warmups):
        _measure()
        for _ in range(loops):
            run_once()
        _measure()
    # Room for the results is made first, so that keeping them does not
    # count as growth.
    blocks_deltas, refs_deltas = [0] * rounds, [0] * rounds
    held_deltas = [0] * rounds
    for i in range(rounds):
        blocks, refs = _measure()
        held_refs = _held_references(held)
        for _ in range(loops):
            run_once()
        after_blocks, after_refs = _measure()
        blocks_deltas[i] = after_blocks - blocks
        refs_deltas[i] = after_refs - refs
        held_deltas[i] = _held_references(held) - held_refs
    leaked = (
        all(d >= 1 for d in blocks_deltas)
        or (hasattr(sys, "gettotalrefcount") and all(d >= 1 for d in refs_deltas))
        or (bool(held) and all(d >= 1 for d in held_deltas))
    )
    return {
        "blocks": blocks_deltas,
        "refs": refs_deltas,
        "held": held_deltas,
        "leaked": leaked,
    }


def start_tracing_if_needed():
    if sys.getallocatedblocks() == 0:
        import tracemalloc

        tracemalloc.start()


def child_leaks(names, impl="native", module_path=None, warmups=4, rounds=6, loops=20):
    """Child entry: hunts leaks in each named scenario; reports per scenario
    the deltas, the leak verdict and any call whose outcome changed."""
    workdir = os.getcwd()
    mod = load_module(impl, module_path)
    start_tracing_if_needed()
    # What every path of the module reaches: the builtins module (the
    # fallback of every lookup), the module and its namespace.
    import builtins

    held = (builtins, mod, vars(mod))
    report = {}
    for name in names:
        prepared = Prepared(name, mod, Context(workdir))
        expected = call(prepared.thunk())
        changed: "list[list[object]]" = []

        # Bound as defaults: hunt() calls it within this iteration only, but
        # the binding says so.
        def run_once(prepared=prepared, expected=expected, changed=changed):
            got = call(prepared.thunk())
            if got != expected and len(changed) < 3:
                changed.append(got)

        try:
            result = hunt(run_once, warmups, rounds, loops, held=held)
        finally:
            prepared.close()
        result["expected"] = expected
        result["changed"] = changed
        report[name] = result
    print(json.dumps(report))


def child_import_leaks(warmups=4, rounds=6, loops=10):
    """Child entry: import failures repeated in one process (argparse made
    unimportable, so the exec phase fails at its argparse step), then one
    successful import, then repeated re-imports of the adopted module."""
    import importlib

    start_tracing_if_needed()
    messages = set()

    def failed_import():
        error = import_without_argparse()
        if error is None:
            raise AssertionError("import succeeded without argparse")
        messages.add(error.__name__)

    # Every exec phase takes the builtins module; an extra reference to it
    # keeps no block.
    import builtins

    failing = hunt(failed_import, warmups, rounds, loops, held=(builtins,))
    module = importlib.import_module(MODULE)
    works = module.output_path(".") == "."

    def reimport():
        del sys.modules[MODULE]
        again = importlib.import_module(MODULE)
        assert again is module

    reimporting = hunt(reimport, warmups, rounds, loops, held=(builtins, module))
    print(
        json.dumps(
            {
                "failing": failing,
                "reimport": reimporting,
                "messages": sorted(messages),
                "works": works,
            }
        )
    )


def child_blocks_after_import(failures):
    """Child entry: ``failures`` failed imports (argparse unimportable), then
    a successful one and a call; reports the allocated blocks afterwards."""
    import importlib

    start_tracing_if_needed()
    for _ in range(failures):
        import_without_argparse()
    module = importlib.import_module(MODULE)
    assert module.output_path(".") == "."
    print(json.dumps({"blocks": _measure()[0]}))
