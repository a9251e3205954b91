import argparse
import os
from typing import Any, Dict, TypeVar, Union

# Whatever os.path.isdir takes as a path; output_path hands back the very
# object it was given, so its type is kept.
_PathT = TypeVar(
    "_PathT", bound=Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
)

__test__: Dict[str, Any]

def output_path(string: _PathT, /) -> _PathT: ...
def get_options(parser: argparse.ArgumentParser = ...) -> argparse.Namespace: ...
