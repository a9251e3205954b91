"""The project's own builds of the module by CMake: how they are configured
and built, and where each one lives.

The one definition for every build that is not pip's: the tests' variant
builds (build_variant below), the mutation runs (scripts/lib/mutants.py)
and the scripts (scripts/sanitize, coverage, valgrind and cross-check run
this file).  It lives among the tests because the unpacked sdist's suite
builds variants too, and the sdist carries no scripts/.  pip's builds take
the project's option from SKBUILD_CMAKE_DEFINE (scripts/lib/python.sh).

A build is configured from one of the presets of CMakePresets.json (Ninja,
warnings as errors, and the options of its kind), with the CMake and Ninja
of the running interpreter's environment (else those on PATH), that
interpreter as Python_EXECUTABLE, and then the caller's options (CMake
keeps the last -D of a name).  Build folders are named by the
interpreter's SOABI, which tells a debug build from its release build
(their cache tags are the same): build/KIND/SOABI, or build/KIND/SOABI-NAME
for one of several builds of a kind.

Run as a program (USAGE below), it builds for the interpreter that runs it.
"""

import fcntl
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import support

ROOT = Path(support.ROOT)
# The source that variant builds compile: scripts/mutants points it at a
# mutated copy.
SOURCE = Path(os.environ.get("PCT_SOURCE_TREE", ROOT))
COVERAGE = os.environ.get("PCT_COVERAGE") == "1"

USAGE = """\
usage: _builds.py configure SOURCE BUILD [OPTION...] [CMAKE_ARG...]
       _builds.py compile BUILD [ARG...]
       _builds.py build SOURCE BUILD [OPTION...] [CMAKE_ARG...]
       _builds.py folder KIND [NAME]

configure  configures BUILD from SOURCE with a preset of the project's
           (CMakePresets.json), then CMAKE_ARGs (-DNAME=VALUE and the like)
options    --preset=NAME  the preset (default usual);
           --no-interpreter  leaves Python_EXECUTABLE out, for a cross build
           that names its target's headers and SOABI itself
compile    cmake --build BUILD ARG...
build      both; what CMake reports of a configure that worked is left out
folder     prints the folder of the build of KIND (NAME: one of several)

The exit status is that of the command that failed, 2 for a wrong argument.
"""
# The fewest and the most arguments of each action.
ARGUMENTS = {
    "configure": (2, sys.maxsize),
    "compile": (1, sys.maxsize),
    "build": (2, sys.maxsize),
    "folder": (1, 2),
}


def tool(name):
    """A build tool from this interpreter's environment, else from PATH."""
    local = Path(sys.executable).parent / name
    return str(local) if local.exists() else name


def abi():
    """This interpreter's SOABI (its cache tag where it has none)."""
    return sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag


def folder(kind, name=""):
    """The folder of a build of ``kind`` for this interpreter, under build/."""
    return ROOT / "build" / kind / (f"{abi()}-{name}" if name else abi())


def defines(options):
    """``-DNAME=VALUE`` of each of ``options`` (a mapping), in name order."""
    return [f"-D{key}={value}" for key, value in sorted(options.items())]


def configure_command(source, build_dir, preset="usual", extra=(), interpreter=True):
    """The CMake command that configures ``build_dir`` from ``source``:
    ``preset``, then ``extra`` (more CMake arguments)."""
    return [
        tool("cmake"),
        f"--preset={preset}",
        "-S",
        str(source),
        "-B",
        str(build_dir),
        f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
        *([f"-DPython_EXECUTABLE={sys.executable}"] if interpreter else []),
        *extra,
    ]


def compile_command(build_dir, extra=()):
    return [tool("cmake"), "--build", str(build_dir), *extra]


def build(source, build_dir, options=None, preset="usual"):
    """Configures and builds ``build_dir`` from ``source`` with ``preset``
    and ``options`` (CMake cache values) besides.  None when both steps
    passed, else the failed command and everything it printed."""
    extra = defines(options or {})
    for command in (
        configure_command(source, build_dir, preset, extra),
        compile_command(build_dir),
    ):
        proc = subprocess.run(command, capture_output=True, text=True)
        if proc.returncode != 0:
            return f"{' '.join(command)}\n{proc.stdout}\n{proc.stderr}"
    return None


def build_variant(name, preset="usual", **options):
    """Builds a copy of the module from ``preset`` with CMake cache
    ``options`` besides (for tests only) and returns the path of its shared
    object.  Builds are kept in
    build/variants/, one folder per interpreter (``folder`` names it), so a
    later run only rebuilds what changed."""
    if SOURCE != ROOT:
        name += "-" + SOURCE.name
    # Under the coverage run (scripts/coverage) variants are counted too.
    if COVERAGE:
        options["PRE_CONFIG_TESRA_COVERAGE"] = "ON"
        name += "-coverage"
    build_dir = folder("variants", name)
    # Test processes side by side (pytest-xdist's workers, or the suites of
    # two scripts) may want the same variant at once: one builds it while the
    # other waits, and then finds it up to date.
    build_dir.parent.mkdir(parents=True, exist_ok=True)
    with open(build_dir.with_name(build_dir.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        error = build(SOURCE, build_dir, options, preset)
        assert error is None, error
        [built] = build_dir.glob(f"{support.MODULE}*.so")
        return built


# The two builds that the hostile tables and the model-based search run on:
# the usual one (installed in this environment) and the plain one, which
# takes the interpreter's generic path wherever the usual one has a shortcut
# (src/runtime/runtime.h, "Shortcuts").
BUILDS = ("usual", "plain-calls")


def build_environment(build):
    """The variables under which a child interpreter imports ``build`` of the
    module under its real name: nothing for the installed one; the plain
    build's folder first on PYTHONPATH for the other."""
    if build == "usual":
        return {}
    path = build_variant("plain-calls", preset="plain-calls")
    search = [str(path.parent), *filter(None, [os.environ.get("PYTHONPATH")])]
    return {"PYTHONPATH": os.pathsep.join(search)}


def main(argv):
    action, args = (argv[0], argv[1:]) if argv else ("", [])
    fewest, most = ARGUMENTS.get(action, (1, 0))
    if not fewest <= len(args) <= most:
        sys.stderr.write(USAGE)
        return 2
    if action == "folder":
        print(folder(*args))
        return 0
    if action == "compile":
        return subprocess.run(compile_command(args[0], args[1:])).returncode
    source, build_dir, extra = args[0], args[1], args[2:]
    interpreter = "--no-interpreter" not in extra
    presets = [arg for arg in extra if arg.startswith("--preset=")]
    if len(presets) > 1:
        sys.stderr.write(USAGE)
        return 2
    preset = presets[0][len("--preset=") :] if presets else "usual"
    extra = [arg for arg in extra if arg != "--no-interpreter" and arg not in presets]
    configure = configure_command(source, build_dir, preset, extra, interpreter)
    if action == "configure":
        return subprocess.run(configure).returncode
    # What CMake reports of a configure that worked says nothing that a
    # script shows; that of one that failed is shown whole.
    proc = subprocess.run(configure, stdout=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.stdout.write(proc.stdout)
        return proc.returncode
    return subprocess.run(compile_command(build_dir)).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
