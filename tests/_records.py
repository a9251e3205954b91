"""The lines that a sweep's child reports, one record per line.

The child (_sweep_child) writes them and the test process (_runner) reads
them, both through these types: ``Reference`` (the outcome without
injection, first), one ``Point`` per failure point the child lived through,
and ``Stopped`` when the child reached its limit of points.  Each is one
JSON object on a line of its own, its fields by name and the record's type
under "record".

Importable in the children: the standard library only.
"""

import json
from dataclasses import dataclass, fields
from typing import ClassVar, Dict, Optional, Tuple, Type


def _tuples(value, depth):
    """JSON's nested lists as the tuples they were written from."""
    if value is None or depth == 0:
        return value
    return tuple(_tuples(item, depth - 1) for item in value)


class Record:
    """What the three kinds of line share: their JSON form."""

    KINDS: ClassVar[Dict[str, Type["Record"]]] = {}
    TAG: ClassVar[str] = ""
    # Fields held as tuples of tuples, and how deep: JSON gives them back as
    # lists.
    NESTED: ClassVar[Dict[str, int]] = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Record.KINDS[cls.TAG] = cls

    def to_line(self):
        """The record as one line of JSON, newline included; fields that are
        None are left out (``from_line`` gives them their default again)."""
        line = {"record": self.TAG}
        for f in fields(self):
            value = getattr(self, f.name)
            if value is not None:
                line[f.name] = value
        return json.dumps(line) + "\n"

    @staticmethod
    def from_line(line):
        """The record written as ``line`` (see to_line)."""
        items = json.loads(line)
        cls = Record.KINDS[items.pop("record")]
        for name, depth in cls.NESTED.items():
            items[name] = _tuples(items.get(name), depth)
        return cls(**items)


@dataclass(frozen=True)
class Reference(Record):
    """The outcome of the call without injection."""

    TAG: ClassVar[str] = "reference"

    outcome: dict


@dataclass(frozen=True)
class Point(Record):
    """One failure point that the child lived through."""

    TAG: ClassVar[str] = "point"
    NESTED: ClassVar[Dict[str, int]] = {"entries": 2, "site": 2}

    point: int
    kind: str  # judging.classify's class
    # The module's traceback entries of a memory failure (None: no such failure)
    entries: Optional[Tuple[Tuple[str, int], ...]] = None
    after: Optional[bool] = None  # a plain call right after gave the reference
    works: Optional[bool] = None  # the imported module does its whole job
    outcome: Optional[dict] = None  # the outcome, where it is a finding
    after_outcome: Optional[dict] = None
    # Where the exception came from in the work that both implementations do
    # (see judging.place)
    site: Optional[Tuple[Tuple[str, str, int], ...]] = None

    @property
    def problem(self):
        return self.kind == "other" or self.after is False or self.works is False


@dataclass(frozen=True)
class Stopped(Record):
    """The child reached its limit of points; ``point`` is the next one."""

    TAG: ClassVar[str] = "stopped"

    point: int


def read(stdout):
    """The records among a child's lines of output, in order."""
    return [
        Record.from_line(line)
        for line in stdout.splitlines()
        if line.startswith('{"record": ')
    ]
