"""Option front end of the prediction step of a tool that applies a trained
model to gene (SNP) data.

``get_options()`` parses the command line with argparse and returns its
namespace: ``Model`` (--Model, default "training.model.h5"), ``SNP`` (--SNP,
default "cubicf1_pc95.pkl") and ``output`` (--output, an existing directory,
or None). ``output_path(path)`` is the check that argparse applies to
--output.
"""

import argparse
import os
from typing import Any, Dict, TypeVar, Union

# Whatever os.path.isdir takes as a path; output_path hands back the very
# object it was given, so its type is kept.
_PathT = TypeVar(
    "_PathT", bound=Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
)

__test__: Dict[str, Any]

def output_path(string: _PathT, /) -> _PathT:
    """Return ``string`` itself when it names an existing directory.

    The test is ``os.path.isdir(string)``, which follows symbolic links; the
    path is neither created, normalised nor resolved. This is the ``type``
    converter of the --output option, and it may be called on its own.

    Returns:
        The very object given (``output_path(p) is p``), not a copy.

    Raises:
        NotADirectoryError: ``string`` is not an existing directory (a
            missing path, a regular file, the empty string); the exception's
            only argument is ``string``.
        Exception: whatever ``os.path.isdir`` raises, or the truth test of
            its result, passes through unchanged.
    """

def get_options(parser: argparse.ArgumentParser = ...) -> argparse.Namespace:
    """Parse the prediction step's options from the command line.

    Registers three options on ``parser`` (by default one parser shared by
    the whole process) and calls its ``parse_args()``, which reads
    ``sys.argv[1:]``:

    - ``--Model``: the trained model file, default "training.model.h5";
    - ``--SNP``: the gene file to predict, default "cubicf1_pc95.pkl";
    - ``--output``: an existing directory for the outputs, checked by
      ``output_path``; no default.

    When ``--output`` is given, prints "Model : ", "SNP : " and
    "Output : ", each followed by its value, one per line.

    Args:
        parser: the argparse parser to register the options on, passed
            positionally or as ``parser=``. The shared default parser takes
            the options once per process; pass a fresh parser to call this
            more than once.

    Returns:
        The namespace that ``parser.parse_args()`` returned, with the
        attributes ``Model``, ``SNP`` and ``output`` (None without
        ``--output``).

    Raises:
        SystemExit: from argparse, for an unknown option, a missing value or
            ``-h``/``--help`` (after printing its usage or help).
        NotADirectoryError: ``--output`` does not name an existing
            directory.
        argparse.ArgumentError: the options are already registered on
            ``parser`` (a second call with the shared default parser).
        TypeError: more than one positional argument, or another keyword
            than ``parser``.
    """
