"""The distributions: the sdist, a wheel built from the unpacked sdist, and
that wheel installed into fresh virtual environments.

The module is built once per interpreter (a session fixture) with
``python -m build --no-isolation``, so the build tools pinned in this
interpreter's environment are used and nothing is fetched.  Everything runs
in temporary directories outside the work tree.
"""

import email.parser
import json
import os
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import zipfile
from pathlib import Path, PurePosixPath

import pytest

from conftest import MODULE, ROOT

try:
    import tomllib
except ModuleNotFoundError:  # before 3.11
    import tomli as tomllib

STUBS = f"{MODULE}-stubs"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
VERSION = PROJECT["version"]
DIST_NAME = MODULE.lower()  # the normalised name in file names


def clean_env():
    """This process's environment without what would make a child see other
    code than the one under test."""
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "MYPYPATH"):
        env.pop(name, None)
    return env


def run(command, cwd=None, timeout=600, check=True, env=None):
    proc = subprocess.run(
        [str(part) for part in command], cwd=str(cwd) if cwd else None,
        env={**clean_env(), **(env or {})}, capture_output=True, text=True,
        timeout=timeout)
    if check:
        assert proc.returncode == 0, (
            f"{command}\nexit {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
    return proc


class Venv:
    """A fresh virtual environment of this interpreter, without pip: this
    interpreter's pip installs into it (``pip --python``)."""

    def __init__(self, path):
        run([sys.executable, "-m", "venv", "--without-pip", path])
        self.python = path / "bin" / "python"
        self.site = Path(run([
            self.python, "-I", "-c",
            "import sysconfig; print(sysconfig.get_paths()['platlib'])",
        ]).stdout.strip())

    def pip(self, *args):
        return run([sys.executable, "-m", "pip", "--python", self.python,
                    "--disable-pip-version-check", *args])

    def install(self, wheel):
        self.pip("install", "--no-index", "--no-deps", wheel)

    def files(self):
        """Every path under site-packages, relative to it."""
        return {p.relative_to(self.site).as_posix() for p in self.site.rglob("*")}

    def python_in(self, cwd, code, *argv):
        """Runs ``code`` isolated (-I: no PYTHONPATH, no user site, no script
        directory on sys.path) with ``cwd`` as working directory."""
        return run([self.python, "-I", "-c", textwrap.dedent(code), *argv],
                   cwd=cwd, timeout=120, check=False)


class Dists:
    def __init__(self, sdist, wheel):
        self.sdist = sdist
        self.wheel = wheel


def build(*args):
    run([sys.executable, "-m", "build", "--no-isolation", *args])


@pytest.fixture(scope="session")
def dists(tmp_path_factory):
    """The sdist of the work tree, and the wheel built from that sdist after
    unpacking it (not from the work tree)."""
    base = tmp_path_factory.mktemp("dists")
    build("--sdist", "--outdir", base / "sdist", ROOT)
    [sdist] = (base / "sdist").glob("*.tar.gz")
    unpacked = base / "unpacked"
    with tarfile.open(sdist) as tar:
        if hasattr(tarfile, "data_filter"):
            tar.extractall(unpacked, filter="data")
        else:
            tar.extractall(unpacked)
    [tree] = unpacked.iterdir()
    build("--wheel", "--outdir", base / "wheel", tree)
    [wheel] = (base / "wheel").glob("*.whl")
    return Dists(sdist, wheel)


@pytest.fixture(scope="session")
def installed(dists, tmp_path_factory):
    """A fresh virtual environment with the wheel installed (read only)."""
    venv = Venv(tmp_path_factory.mktemp("venv") / "env")
    venv.install(dists.wheel)
    [venv.module] = venv.site.glob(f"{MODULE}*.so")
    return venv


def wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        dist_info = f"{DIST_NAME}-{VERSION}.dist-info"
        parse = email.parser.Parser().parsestr
        return (names,
                parse(zf.read(f"{dist_info}/METADATA").decode()),
                parse(zf.read(f"{dist_info}/WHEEL").decode()),
                zf.read(f"{dist_info}/licenses/LICENSE").decode())


def test_wheel_tag_metadata_and_contents(dists):
    names, metadata, wheel_info, licence = wheel_metadata(dists.wheel)

    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    tag = f"{py}-{py}{sys.abiflags}-{platform}"
    assert dists.wheel.name == f"{DIST_NAME}-{VERSION}-{tag}.whl"
    assert wheel_info.get_all("Tag") == [tag]
    assert wheel_info["Root-Is-Purelib"] == "false"

    assert metadata["Name"] == MODULE
    assert metadata["Version"] == VERSION
    assert metadata["Requires-Python"] == PROJECT["requires-python"] == ">=3.9"
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert licence == (ROOT / "LICENSE").read_text()
    assert metadata["Summary"] == PROJECT["description"]
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload().strip() == (ROOT / "README.md").read_text().strip()
    assert metadata.get_all("Requires-Dist") is None

    # The shared object for this interpreter and the stub package, nothing
    # else: no py.typed (a stub-only package does not carry one), no sources.
    payload = {n for n in names if not n.split("/")[0].endswith(".dist-info")}
    assert payload == {f"{MODULE}{EXT_SUFFIX}", f"{STUBS}/__init__.pyi"}
    dist_info = {n.split("/", 1)[1] for n in names if n not in payload}
    assert dist_info == {"METADATA", "WHEEL", "RECORD", "licenses/LICENSE"}


def test_sdist_holds_the_build_inputs_only(dists):
    with tarfile.open(dists.sdist) as tar:
        members = tar.getmembers()
    top = f"{DIST_NAME}-{VERSION}"
    assert dists.sdist.name == f"{top}.tar.gz"
    paths = {PurePosixPath(m.name) for m in members}
    assert all(p.parts[0] == top for p in paths)
    files = {p.relative_to(top).as_posix() for p in paths}

    sources = {p.relative_to(ROOT).as_posix()
               for tree in ("src", "stubs") for p in (ROOT / tree).rglob("*")
               if p.is_file() and "__pycache__" not in p.parts}
    needed = {"CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE",
              "PKG-INFO", f"stubs/{STUBS}/__init__.pyi", *sources}
    assert {f for f in needed if f not in files} == set()
    assert any(f.startswith("src/") and f.endswith(".cpp") for f in files)

    unwanted = {f for f in files
                if f.split("/")[0] in {"build", ".venv", ".git", "dist", ".ci"}
                or "__pycache__" in f.split("/") or f.endswith((".so", ".o"))}
    assert unwanted == set()
    assert sum(m.size for m in members) < 1_000_000

    with tarfile.open(dists.sdist) as tar:
        pkg_info = email.parser.Parser().parsestr(
            tar.extractfile(f"{top}/PKG-INFO").read().decode())
    assert (pkg_info["Name"], pkg_info["Version"]) == (MODULE, VERSION)


def test_installed_module_runs_outside_the_work_tree(installed, tmp_path):
    report = installed.python_in(tmp_path, """
        import argparse, json, sys
        import Pre_config_tesra
        opt = Pre_config_tesra.get_options(argparse.ArgumentParser())
        try:
            Pre_config_tesra.output_path("missing")
        except NotADirectoryError as exc:
            error = list(exc.args)
        print(json.dumps({"file": Pre_config_tesra.__file__, "opt": vars(opt),
                          "error": error}))
    """, "--output", ".")
    assert report.returncode == 0, report.stderr
    *echo, last = report.stdout.splitlines()
    assert echo == ["Model : training.model.h5", "SNP : cubicf1_pc95.pkl",
                    "Output : ."]
    result = json.loads(last)
    assert Path(result["file"]).resolve() == installed.module.resolve()
    assert result["opt"] == {"Model": "training.model.h5",
                             "SNP": "cubicf1_pc95.pkl", "output": "."}
    assert result["error"] == ["missing"]


def readelf(*args):
    return run(["readelf", "-W", *args]).stdout.splitlines()


def test_installed_shared_object_exports_and_needs(installed):
    exported = set()
    for line in readelf("--dyn-syms", installed.module):
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND" \
                and fields[4] in {"GLOBAL", "WEAK", "UNIQUE"} \
                and fields[5] in {"DEFAULT", "PROTECTED"}:
            exported.add(fields[7].split("@")[0])
    assert exported == {f"PyInit_{MODULE}"}

    needed = [line.split("[", 1)[1].rstrip("]") for line in readelf("-d", installed.module)
              if "(NEEDED)" in line]
    assert needed, "no NEEDED entries read"
    assert [lib for lib in needed if lib.startswith("libpython")] == []


MYPY_GOOD = """\
import argparse
import os
import pathlib
import Pre_config_tesra

reveal_type(Pre_config_tesra.get_options())
reveal_type(Pre_config_tesra.get_options(argparse.ArgumentParser()))
reveal_type(Pre_config_tesra.get_options(parser=argparse.ArgumentParser(prog="p")))
reveal_type(Pre_config_tesra.output_path("."))
reveal_type(Pre_config_tesra.output_path(b"."))
reveal_type(Pre_config_tesra.output_path(pathlib.Path(".")))
"""
MYPY_REVEALED = ["argparse.Namespace"] * 3 + ["builtins.str", "builtins.bytes",
                                              "pathlib.Path"]

# A wrong call per line, and the error mypy must report for it.
MYPY_BAD = [
    ("Pre_config_tesra.get_options(parser=3)",
     'Argument "parser" to "get_options" has incompatible type "int"; '
     'expected "ArgumentParser"  [arg-type]'),
    ("Pre_config_tesra.output_path(3)",
     'of "output_path" cannot be "int"  [type-var]'),
    ("Pre_config_tesra.output_path(string='.')",
     'Unexpected keyword argument "string" for "output_path"  [call-arg]'),
    ("Pre_config_tesra.get_options(out='.')",
     'Unexpected keyword argument "out" for "get_options"  [call-arg]'),
    ("n: int = Pre_config_tesra.output_path('.')",
     'Incompatible types in assignment (expression has type "str", '
     'variable has type "int")  [assignment]'),
]


def mypy(venv, tmp_path, source):
    """mypy (this interpreter's) on ``source``, finding installed packages,
    stubs included, in ``venv``."""
    (tmp_path / "caller.py").write_text(source)
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    return run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                "--config-file", tmp_path / "mypy.ini",
                "--cache-dir", tmp_path / ".mypy_cache",
                "--python-executable", venv.python, "caller.py"],
               cwd=tmp_path, timeout=300, check=False)


def test_stubs_type_a_correct_caller(installed, tmp_path):
    proc = mypy(installed, tmp_path, MYPY_GOOD)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    revealed = [line.split('Revealed type is "', 1)[1].rstrip('"')
                for line in proc.stdout.splitlines() if "Revealed type" in line]
    assert revealed == MYPY_REVEALED


def test_stubs_reject_wrong_calls(installed, tmp_path):
    source = "import Pre_config_tesra\n" + "".join(f"{call}\n" for call, _ in MYPY_BAD)
    proc = mypy(installed, tmp_path, source)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    errors = [line for line in proc.stdout.splitlines() if ": error: " in line]
    for lineno, (call, message) in enumerate(MYPY_BAD, start=2):
        at_line = [e for e in errors if e.startswith(f"caller.py:{lineno}: ")]
        assert len(at_line) == 1 and at_line[0].endswith(message), (call, errors)
    assert len(errors) == len(MYPY_BAD), errors


def test_stubs_match_the_installed_module(installed, tmp_path):
    # stubtest imports the module and reads the stubs both from the fresh
    # environment's site-packages, put first on the path.
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("")
    if sys.version_info >= (3, 13):
        # 3.13 gives a one-argument builtin without a docstring the text
        # signature "($self, object, /)"; as output_path is not bound to
        # anything, introspection then shows a "self" that no call takes.
        allowlist.write_text(f"{MODULE}.output_path\n")
    proc = run([sys.executable, "-m", "mypy.stubtest", MODULE,
                "--mypy-config-file", tmp_path / "mypy.ini",
                "--allowlist", allowlist],
               cwd=tmp_path, timeout=300, check=False,
               env={"PYTHONPATH": str(installed.site)})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 1 module" in proc.stdout


def test_install_then_uninstall_leaves_nothing(dists, tmp_path):
    venv = Venv(tmp_path / "env")
    before = venv.files()
    venv.install(dists.wheel)
    added = venv.files() - before
    assert f"{MODULE}{EXT_SUFFIX}" in added and f"{STUBS}/__init__.pyi" in added
    assert venv.python_in(tmp_path, f"import {MODULE}").returncode == 0

    venv.pip("uninstall", "-y", MODULE)
    assert venv.files() == before
    gone = venv.python_in(tmp_path, f"import {MODULE}")
    assert gone.returncode == 1
    assert f"ModuleNotFoundError: No module named '{MODULE}'" in gone.stderr
    # The type checker no longer finds the stubs either.
    proc = mypy(venv, tmp_path, MYPY_GOOD)
    assert proc.returncode == 1
    assert f'Cannot find implementation or library stub for module named "{MODULE}"' \
        in proc.stdout
