"""Brevault's Python DB-API 2.0 (PEP 249) driver, standard library only.

    import brevault
    with brevault.connect(host="localhost", port=9000, database="shop") as conn:
        cur = conn.cursor()
        cur.execute("INSERT INTO users VALUES (?, ?, ?)", (1, "Alice", 25))
        cur.execute("SELECT name FROM users WHERE id = :id", {"id": 1})
        print(cur.fetchone())
"""

import datetime
import time

from .connection import Connection, Cursor
from .exceptions import (DatabaseError, DataError, Error, IntegrityError, InterfaceError, InternalError,
                         NotSupportedError, OperationalError, ProgrammingError, Warning)

__version__ = "0.1.0"

apilevel = "2.0"
# Threads may share the module, not connections.
threadsafety = 1
# ? placeholders with a sequence of parameters; :name placeholders with a mapping.
paramstyle = "qmark"


def connect(host="localhost", port=9000, database=None, timeout=None):
    """Opens a connection; `database` is selected with USE, `timeout` (seconds) bounds the
    connect and every wait for the server."""
    return Connection(host=host, port=port, database=database, timeout=timeout)


class _TypeGroup(frozenset):
    """A DB-API type object: equal to every type code of its group."""

    def __eq__(self, other):
        return other in self if isinstance(other, str) else frozenset.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = frozenset.__hash__


STRING = _TypeGroup(("String",))
NUMBER = _TypeGroup(("Int8", "Int16", "Int32", "Int64", "Float32", "Float64"))
BOOLEAN = _TypeGroup(("Bool",))
BINARY = _TypeGroup()
DATETIME = _TypeGroup()
ROWID = _TypeGroup()

# Brevault has no date, time or binary types; these exist for programs that expect them,
# and their values are refused as parameters.
Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks):
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks):
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks):
    return Timestamp(*time.localtime(ticks)[:6])


__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "STRING", "NUMBER", "BOOLEAN", "BINARY", "DATETIME", "ROWID",
    "Date", "Time", "Timestamp", "Binary", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks",
]
