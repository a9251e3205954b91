"""Helpers shared by the tests and by the child interpreters they start.

Importable in both: a child script puts this directory first on sys.path
(``CHILD_PATH`` is the line that does it) and imports what it needs from
here.  Nothing here touches process-wide state at import time.
"""

import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
MODULE = "Pre_config_tesra"

# The file name of the traceback entries the module adds, and their function
# labels.
LABEL = MODULE
OP = f"{MODULE}.output_path"
GO = f"{MODULE}.get_options"
INIT = f"init {MODULE}"

# The first line of a child script that imports from this module.
CHILD_PATH = f"import sys; sys.path.insert(0, {str(HERE)!r})\n"


def module_entries(exc):
    """[function label, line] of every traceback entry the module added to
    ``exc``, innermost last."""
    return [[f.name, f.lineno] for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == LABEL]


class PathLike:
    """A path given through os.fspath."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path

    def __repr__(self):
        return f"PathLike({self.path!r})"
