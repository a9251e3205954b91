"""The table of call scenarios that the reliability tests run.

A scenario is one call of a module function with everything it needs
prepared: the command line, the parser, the namespace changes.  The same
table runs against the native module and against the pure-Python equivalent
in tests/pure_config.py, in the leak hunt, the allocation-failure sweeps and
the differential tests.  Data only: the definitions, the small stand-in
classes they use, and ``Prepared``, which sets one scenario up in a process.
"""

import argparse
import io
import os
import sys
import types


# ---------------------------------------------------------------------------
# The scenario table
#
# Each entry maps a name to (argv, maker).  ``argv`` is sys.argv[1:] for the
# call; ``maker(mod, ctx)`` returns the zero-argument thunk of one call
# (everything it allocates, such as a fresh parser, is made before any
# injection starts) and may register setup and undo steps on ``ctx``.


class Context:
    """Paths the scenarios use, and the namespace changes they make."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "outputs")
        self.file = os.path.join(workdir, "model.txt")
        self.missing = os.path.join(workdir, "missing")
        os.makedirs(self.dir, exist_ok=True)
        with open(self.file, "w") as f:
            f.write("x")
        self._undo = []

    def patch(self, target, name, value):
        """Sets ``target.name`` (deletes it when ``value`` is ``DELETE``) until
        undo() runs."""
        missing = object()
        old = getattr(target, name, missing)
        self._undo.append((target, name, old, missing))
        if value is DELETE:
            delattr(target, name)
        else:
            setattr(target, name, value)

    def undo(self):
        while self._undo:
            target, name, old, missing = self._undo.pop()
            if old is missing:
                if hasattr(target, name):
                    delattr(target, name)
            else:
                setattr(target, name, old)


DELETE = object()


def _parser():
    return argparse.ArgumentParser(prog="prog")


class FailingStream(io.StringIO):
    def write(self, text):
        raise OSError(5, "stream refuses output")


class AddArgumentFailsFor(argparse.ArgumentParser):
    """A parser whose add_argument raises for one option string."""

    def __init__(self, option):
        self.failing = option
        super().__init__(prog="prog")

    def add_argument(self, *args, **kwargs):
        if args and args[0] == self.failing:
            raise ValueError("refused " + self.failing)
        return super().add_argument(*args, **kwargs)


class Unreadable:
    """parse_args' result whose attributes cannot be read or formatted."""

    def __init__(self, bad):
        self.bad = bad

    def __getattr__(self, name):
        if name == self.bad:
            raise LookupError("cannot read " + name)
        if name == "output":
            return "out"
        if name == "SNP" and self.bad == "format":
            return Unformattable()
        return "value of " + name


class Unformattable:
    def __format__(self, spec):
        raise ArithmeticError("cannot format")


class ResultParser(argparse.ArgumentParser):
    """A parser whose parse_args returns a prepared object."""

    def __init__(self, result):
        super().__init__(prog="prog")
        self.result = result

    def parse_args(self, args=None, namespace=None):
        return self.result


class IsdirRaises:
    """Stands in for the os module: os.path.isdir raises."""

    class path:
        @staticmethod
        def isdir(p):
            raise PermissionError(13, "no looking", p)


def _stand_in_os(isdir):
    """Stands in for the os module: os.path.isdir is ``isdir``."""
    return types.SimpleNamespace(path=types.SimpleNamespace(isdir=isdir))


class _Checker:
    """A bound Python method and a callable object as os.path.isdir; both
    say no, so that the call goes on to allocate its exception."""

    def isdir(self, path):
        return False

    def __call__(self, path):
        return False


class _ParserWith(argparse.ArgumentParser):
    """add_argument as argparse's; parse_args replaced by ``parse_args``."""

    def __init__(self, parse_args):
        super().__init__(prog="prog")
        self.parse_args = parse_args


class _FormatParser(str):
    """add_argument as a method of a built-in type (str.format), which a read
    binds to the parser; parse_args as a Python method."""

    add_argument = str.format

    def parse_args(self):
        return argparse.Namespace(Model="m.h5", SNP="s.pkl", output=None)


class _Unbindable:
    """add_argument as a method of a built-in type that refuses this parser."""

    add_argument = str.format


class Scenario:
    """``argv``: sys.argv[1:] for the call (None: left alone); ``setup(mod,
    ctx)``: run once before the first call; ``make(mod, ctx)``: a new
    zero-argument thunk of one call, with everything the call needs (such as
    a fresh parser) made beforehand."""

    def __init__(self, argv, make, setup=None):
        self.argv = argv
        self.make = make
        self.setup = setup


def _fresh(value):
    """A new str equal to ``value`` (other values as they are): a reference
    that a call keeps to its argument then keeps a block allocated, which the
    leak rounds see, where a reference kept to a long-lived string would not
    show."""
    if isinstance(value, str) and len(value) > 1:
        return value[:1] + value[1:]
    return value


def _output_path(arg_maker):
    def make(mod, ctx):
        args = tuple(_fresh(arg) for arg in arg_maker(ctx))
        return lambda: mod.output_path(*args)

    return make


def _output_path_keyword(mod, ctx):
    path = ctx.dir
    return lambda: mod.output_path(string=path)


def _patch(name, value):
    def setup(mod, ctx):
        ctx.patch(mod, name, value)

    return setup


def _get_options(parser_maker=_parser, how="positional"):
    def make(mod, ctx):
        parser = parser_maker()
        get_options = mod.get_options
        if how == "positional":
            return lambda: get_options(parser)
        if how == "keyword":
            return lambda: get_options(parser=parser)
        if how == "two":
            return lambda: get_options(parser, parser)
        if how == "both":
            return lambda: get_options(parser, parser=parser)
        if how == "unexpected":
            return lambda: get_options(x=parser)
        raise AssertionError(how)

    return make


def _first_default_call(mod, ctx):
    # The shared parser refuses a second registration of --Model: after this
    # first call every call fails at the registration.  Its echo and its
    # outcome are of no interest.
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = io.StringIO(), io.StringIO()
    try:
        mod.get_options()
    except BaseException:  # SystemExit included
        pass
    finally:
        sys.stdout, sys.stderr = saved


def _default_parser(mod, ctx):
    return mod.get_options


def _with_failing_stdout(mod, ctx):
    parser = _parser()
    get_options = mod.get_options

    def thunk():
        saved = sys.stdout
        sys.stdout = FailingStream()
        try:
            return get_options(parser)
        finally:
            sys.stdout = saved

    return thunk


def _missing(c):
    return (c.missing,)


SCENARIOS = {
    # output_path
    "output_path/dir": Scenario(None, _output_path(lambda c: (c.dir,))),
    "output_path/missing": Scenario(None, _output_path(_missing)),
    "output_path/file": Scenario(None, _output_path(lambda c: (c.file,))),
    "output_path/empty": Scenario(None, _output_path(lambda c: ("",))),
    "output_path/no-argument": Scenario(None, _output_path(lambda c: ())),
    "output_path/two-arguments": Scenario(None, _output_path(lambda c: (c.dir, c.dir))),
    "output_path/keyword": Scenario(None, _output_path_keyword),
    "output_path/no-os": Scenario(None, _output_path(_missing), _patch("os", DELETE)),
    "output_path/isdir-raises": Scenario(
        None, _output_path(_missing), _patch("os", IsdirRaises)
    ),
    "output_path/error-not-an-exception": Scenario(
        None, _output_path(_missing), _patch("NotADirectoryError", str)
    ),
    "output_path/error-class-returned": Scenario(
        None, _output_path(_missing), _patch("NotADirectoryError", lambda p: ValueError)
    ),
    # output_path: each kind of callee that the call helpers treat apart
    # (a false answer where the callee allocates nothing, so that allocation
    # failures reach the module); a fresh empty list where the callee answers
    # for an empty argument: the empty string is a single shared object
    "output_path/isdir-builtin-one-object": Scenario(
        None, _output_path(lambda c: ([],)), _patch("os", _stand_in_os(len))
    ),
    "output_path/isdir-builtin-vector": Scenario(
        None, _output_path(lambda c: (c.dir,)), _patch("os", _stand_in_os(iter))
    ),
    "output_path/isdir-builtin-vector-keywords": Scenario(
        None, _output_path(_missing), _patch("os", _stand_in_os(os.stat))
    ),
    "output_path/isdir-bound-builtin": Scenario(
        None, _output_path(_missing), _patch("os", _stand_in_os({}.get))
    ),
    "output_path/isdir-class": Scenario(
        None, _output_path(lambda c: ([],)), _patch("os", _stand_in_os(bool))
    ),
    "output_path/isdir-bound-method": Scenario(
        None,
        _output_path(lambda c: (c.dir,)),
        _patch("os", _stand_in_os(_Checker().isdir)),
    ),
    "output_path/isdir-callable-object": Scenario(
        None, _output_path(lambda c: (c.dir,)), _patch("os", _stand_in_os(_Checker()))
    ),
    "output_path/error-builtin": Scenario(
        None, _output_path(_missing), _patch("NotADirectoryError", repr)
    ),
    # get_options: success
    "get_options/defaults": Scenario([], _get_options()),
    "get_options/model-snp": Scenario(
        ["--Model", "m.h5", "--SNP", "s.pkl"], _get_options()
    ),
    "get_options/echo": Scenario(["--output", "{dir}"], _get_options()),
    "get_options/echo-keyword": Scenario(
        ["--Model", "m", "--output={dir}"], _get_options(how="keyword")
    ),
    # get_options: argument binding
    "get_options/two-positional": Scenario([], _get_options(how="two")),
    "get_options/multiple-values": Scenario([], _get_options(how="both")),
    "get_options/unexpected-keyword": Scenario([], _get_options(how="unexpected")),
    # get_options: registration
    "get_options/default-parser-again": Scenario(
        [], _default_parser, _first_default_call
    ),
    "get_options/add-argument-fails": Scenario(
        [], _get_options(lambda: AddArgumentFailsFor("--output"))
    ),
    "get_options/no-output-path": Scenario(
        [], _get_options(), _patch("output_path", DELETE)
    ),
    # get_options: parsing, argparse's own errors and SystemExit
    "get_options/missing-dir": Scenario(["--output", "{missing}"], _get_options()),
    "get_options/file-as-dir": Scenario(["--output", "{file}"], _get_options()),
    "get_options/unknown-option": Scenario(["--bogus", "1"], _get_options()),
    "get_options/missing-value": Scenario(["--Model"], _get_options()),
    "get_options/help": Scenario(["-h"], _get_options()),
    # get_options: the result and the echo
    "get_options/output-unreadable": Scenario(
        [], _get_options(lambda: ResultParser(Unreadable("output")))
    ),
    "get_options/model-unreadable": Scenario(
        [], _get_options(lambda: ResultParser(Unreadable("Model")))
    ),
    "get_options/snp-unformattable": Scenario(
        [], _get_options(lambda: ResultParser(Unreadable("format")))
    ),
    "get_options/print-fails": Scenario(["--output", "{dir}"], _with_failing_stdout),
    # get_options: parse_args as a class and as a built-in without arguments
    "get_options/parse_args-class": Scenario(
        [], _get_options(lambda: _ParserWith(argparse.Namespace))
    ),
    "get_options/parse_args-builtin": Scenario(
        [], _get_options(lambda: _ParserWith({}.copy))
    ),
    # add_argument as a built-in type's method: bound to the parser, or refused
    "get_options/add_argument-builtin-method": Scenario(
        [], _get_options(lambda: _FormatParser("parser"))
    ),
    "get_options/add_argument-unbindable": Scenario([], _get_options(_Unbindable)),
}


class Prepared:
    """One scenario made ready in this process: the command line set, the
    setup done; ``thunk()`` makes the next call."""

    def __init__(self, name, mod, ctx):
        self.scenario = SCENARIOS[name]
        self.mod = mod
        self.ctx = ctx
        if self.scenario.argv is not None:
            sys.argv = ["prog"] + [
                a.format(dir=ctx.dir, file=ctx.file, missing=ctx.missing)
                for a in self.scenario.argv
            ]
        if self.scenario.setup is not None:
            self.scenario.setup(mod, ctx)

    def thunk(self):
        return self.scenario.make(self.mod, self.ctx)

    def close(self):
        self.ctx.undo()
