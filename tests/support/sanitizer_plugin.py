"""pytest plugin of the sanitizer run (scripts/sanitize loads it with -p).

Under the sanitizer the module imported everywhere is the instrumented build
first on PYTHONPATH, and every process has the sanitizer runtimes preloaded.
Tests that examine the production shared object, or build, install or
benchmark copies of their own, check nothing there that the normal run does
not: they are skipped, each with its reason.
"""

import pytest

WHOLE_FILES = {
    "test_artifact.py": "examines the production shared object; the instrumented build "
    "links the sanitizer runtimes",
    "test_distribution.py": "builds and installs wheels: compilers and pip under the "
    "preloaded sanitizer runtimes, none of the module's code",
    "test_bench.py": "benchmarks and callgrind: timings of an instrumented build say "
    "nothing, and valgrind cannot run beside the sanitizer",
}
FIXTURES = {
    "built_for": "builds uninstrumented variants of its own",
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        reason = WHOLE_FILES.get(
            item.path.name if hasattr(item, "path") else item.fspath.basename
        )
        if reason is None:
            reason = next(
                (
                    why
                    for name, why in FIXTURES.items()
                    if name in getattr(item, "fixturenames", ())
                ),
                None,
            )
        if reason is not None:
            item.add_marker(pytest.mark.skip(reason=f"under the sanitizer: {reason}"))
