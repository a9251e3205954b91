"""A wheel's test where the suite does not run (cibuildwheel's test step on
macOS, Windows and musllinux): the installed module imported from outside
the work tree, both functions, the echo and a failure. Exits non-zero with
what differed."""

import contextlib
import io
import os
import sys
import tempfile

import Pre_config_tesra

os.chdir(tempfile.mkdtemp())
sys.argv[1:] = ["--output", ".", "--SNP", "run7.pkl"]
echo = io.StringIO()
with contextlib.redirect_stdout(echo):
    opt = Pre_config_tesra.get_options()
assert echo.getvalue() == ("Model : training.model.h5\nSNP : run7.pkl\nOutput : .\n"), (
    echo.getvalue()
)
assert vars(opt) == {"Model": "training.model.h5", "SNP": "run7.pkl", "output": "."}
assert Pre_config_tesra.output_path(".") == "."
try:
    Pre_config_tesra.output_path("missing")
except NotADirectoryError as exc:
    assert exc.args == ("missing",), exc.args
else:
    raise AssertionError("output_path('missing') returned")
print(f"{Pre_config_tesra.__file__}: ok")
