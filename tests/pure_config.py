"""The same two functions as Pre_config_tesra, written in plain Python.

It is what a user would write instead of the native module, and what the
benchmarks and the differential tests compare the module with.  Behaviour at
the Python level matches the module's; only argument-binding error texts and
traceback entries are Python's own.
"""

import argparse
import os

__test__ = {}  # type: dict[str, object]


def output_path(string):
    if os.path.isdir(string):
        return string
    raise NotADirectoryError(string)


def _echo_text(value):
    kind = type(value)
    if kind is str:
        return value
    if kind is int or kind is float:
        return str(value)
    return format(value, "")


_default_parser = argparse.ArgumentParser()


def get_options(parser=_default_parser):
    parser.add_argument(
        "--Model", type=str, default="training.model.h5", help="Trained model files"
    )
    parser.add_argument(
        "--SNP", type=str, default="cubicf1_pc95.pkl", help="Gene file to be predicted"
    )
    parser.add_argument(
        "--output", type=output_path, help="Specify the path of outputs"
    )
    opt = parser.parse_args()
    if opt.output:
        print("Model : " + _echo_text(opt.Model))
        print("SNP : " + _echo_text(opt.SNP))
        print("Output : " + _echo_text(opt.output))
    return opt
