"""The facts that go with a run: the interpreter, the machine, the commits of
the work tree, and the shared object measured.

pyperf collects most of the machine's and the interpreter's facts in its
metadata (metadata() below); what it does not hold (the interpreter's build
date and optimisation level, whether the machine is virtual, the three load
averages) is read here.
"""

import hashlib
import importlib.machinery
import importlib.util
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig

import pyperf

from common import MODULE, ROOT, parse_cpus

import _builds  # noqa: E402  (tests/, which common puts on sys.path)


def metadata():
    """pyperf's metadata of this process: what it records with every run."""
    return pyperf.Run([1.0]).get_metadata()


def is_virtual_machine():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return any(
                line.startswith("flags") and " hypervisor" in line for line in cpuinfo
            )
    except OSError:
        return False


def interpreter_text(meta):
    """The interpreter, from pyperf's metadata ``meta`` (its compiler and
    configure options) and the build facts that pyperf does not record."""
    build, built_on = platform.python_build()
    kind = "debug build" if hasattr(sys, "gettotalrefcount") else "release build"
    config = meta.get("python_config_args", "")
    features = [kind]
    features.append(
        "shared libpython"
        if sysconfig.get_config_var("Py_ENABLE_SHARED")
        else "static libpython"
    )
    features.append("PGO" if "--enable-optimizations" in config else "no PGO")
    features.append("LTO" if "--with-lto" in config else "no LTO")
    opt = sysconfig.get_config_var("OPT") or ""
    level = re.findall(r"-O\w*", opt)
    if level:
        features.append(level[-1])
    return (
        f"{platform.python_implementation()} {platform.python_version()} "
        f"({build}, {built_on}) [{meta.get('python_compiler', '')}], "
        f"{', '.join(features)}"
    )


def machine_text(meta):
    """The machine, from pyperf's metadata ``meta`` (its CPU model, its
    count of CPUs and the CPUs this process may run on, which pyperf records
    when they are not all of them) and the kernel's name."""
    count = meta.get("cpu_count") or os.cpu_count()
    cores = f"{count} cores"
    if "cpu_affinity" in meta:
        cores += f" ({len(parse_cpus(meta['cpu_affinity']))} usable)"
    model = meta.get("cpu_model_name") or platform.processor() or "unknown CPU"
    uname = platform.uname()
    text = f"{model}, {cores}, {uname.system} {uname.release} {uname.machine}"
    if is_virtual_machine():
        text += ", virtual machine"
    return text


def load_text():
    try:
        return "load average %.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "load average unknown"


def git_text(tree, *args):
    """What `git ARGS` prints in `tree`, stripped."""
    return subprocess.run(
        ["git", *args], cwd=tree, capture_output=True, text=True, check=True
    ).stdout.strip()


def commit_text(tree, *paths):
    """The last commit that changed `paths` in `tree` (the whole tree without
    any), with "+changes" where they differ from it; "unknown" outside git."""
    limit = ("--", *paths) if paths else ()
    try:
        if paths:
            commit = git_text(tree, "log", "-1", "--format=%h", *limit)
        else:
            commit = git_text(tree, "rev-parse", "--short", "HEAD")
        dirty = git_text(tree, "status", "--porcelain", "--untracked-files=no", *limit)
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return (commit or "unknown") + ("+changes" if dirty else "")


def git_head():
    return commit_text(ROOT)


# What the module is built from.
MODULE_SOURCE = ("src", "cmake", "CMakeLists.txt")


def source_commit(tree):
    """The last commit that changed the module's source in `tree`."""
    return commit_text(tree, *MODULE_SOURCE)


def plain_source_text():
    tree = os.path.abspath(_builds.SOURCE)
    name = "of the work tree" if tree == ROOT else os.path.basename(tree)
    return f"{name} (module source of commit {source_commit(tree)})"


def find_module(path):
    if path:
        return os.path.abspath(path)
    spec = importlib.util.find_spec(MODULE)
    if spec is None or not spec.origin:
        sys.exit(
            f"{MODULE} is not importable: install it (scripts/bench does) "
            "or pass --module PATH"
        )
    return spec.origin


def take_snapshot(origin, directory):
    """Copies the shared object under its own name into `directory`."""
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    name = os.path.basename(origin)
    if not any(name == MODULE + suffix for suffix in suffixes):
        name = MODULE + suffixes[0]
    copy = os.path.join(directory, name)
    shutil.copyfile(origin, copy)
    return copy


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def shared_object_facts(path, scratch):
    """(size, stripped size or None, NEEDED entries or None, note)."""
    size = os.path.getsize(path)
    stripped = needed = None
    notes = []
    if shutil.which("strip"):
        copy = os.path.join(scratch, "stripped.so")
        subprocess.run(["strip", "-o", copy, path], check=True)
        stripped = os.path.getsize(copy)
    else:
        notes.append("strip not found")
    if shutil.which("readelf"):
        dynamic = subprocess.run(
            ["readelf", "-d", path], capture_output=True, text=True, check=True
        ).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    else:
        notes.append("readelf not found")
    return size, stripped, needed, "; ".join(notes)
