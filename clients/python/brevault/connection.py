"""Connections and cursors over Brevault's line protocol.

The server greets a new connection with one line and then answers each request line with one
reply. The connection asks for typed replies (SET reply_format = 'json'), in which a result
is a line of column names, a line of column types and one JSON array per row, each a line of
its own, then a blank line and "Affected rows: N"; a statement without a result answers with
the blank line and the count alone; a failure is one line "Error: <message>".

Rows are read from the socket as they are fetched: a cursor never holds more of a result
than the socket's read buffer and the rows asked for.
"""

import json
import re
import socket

from .exceptions import Error, InterfaceError, OperationalError, ProgrammingError, error_for_message
from .sql_text import render

GREETING = b"Welcome to Brevault server!\n"
_AFFECTED_PREFIX = b"Affected rows: "
_ERROR_PREFIX = b"Error: "
_READ_BUFFER_BYTES = 256 * 1024
_DATABASE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

_FLOAT_TYPES = frozenset(("Float32", "Float64"))
_SPECIAL_FLOATS = {"NaN": float("nan"), "+Inf": float("inf"), "-Inf": float("-inf")}


def _decode_rows(lines, float_columns):
    """The rows of `lines` (one JSON array each), decoded in one call: a JSON array of them."""
    try:
        rows = json.loads(b"".join((b"[", b",".join(lines), b"]")))
    except ValueError:
        raise InterfaceError("malformed rows from the server, first %r" % lines[0][:200]) from None
    if float_columns:
        for row in rows:
            for c in float_columns:
                cell = row[c]
                if cell.__class__ is str:
                    row[c] = _SPECIAL_FLOATS.get(cell, cell)
    return list(map(tuple, rows))


class Connection:
    """One connection to a Brevault server. Not safe to share between threads."""

    def __init__(self, host="localhost", port=9000, database=None, timeout=None):
        self._sock = None
        self._rfile = None
        self._streaming = None  # the cursor whose result is still on the socket
        try:
            self._sock = socket.create_connection((host, port), timeout=timeout)
            self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._rfile = self._sock.makefile("rb", buffering=_READ_BUFFER_BYTES)
            greeting = self._rfile.readline()
        except OSError as e:
            self._abandon()
            raise OperationalError("cannot connect to Brevault at %s:%s: %s" % (host, port, e)) from None
        if greeting.startswith(_ERROR_PREFIX):
            self._abandon()
            raise OperationalError(greeting[len(_ERROR_PREFIX):].rstrip(b"\n").decode("utf-8", "replace"))
        if greeting != GREETING:
            self._abandon()
            raise OperationalError("%s:%s did not greet as a Brevault server: %r" % (host, port, greeting[:100]))
        try:
            self._run("SET reply_format = 'json'")
            if database is not None:
                if not _DATABASE_NAME.match(database):
                    raise ProgrammingError("invalid database name %r" % database)
                self._run("USE " + database)
        except Error:
            self.close()
            raise

    # -- DB-API ---------------------------------------------------------------------------

    def cursor(self):
        self._check_open()
        return Cursor(self)

    def close(self):
        """Closes the connection; a second close does nothing."""
        self._streaming = None
        self._abandon()

    def commit(self):
        """Does nothing: Brevault has no transactions yet, and every statement takes effect
        when the server answers it."""
        self._check_open()

    def rollback(self):
        """Does nothing: Brevault has no transactions yet, so there is nothing to undo."""
        self._check_open()

    @property
    def closed(self):
        return self._sock is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- the wire -------------------------------------------------------------------------

    def _abandon(self):
        for closable in (self._rfile, self._sock):
            if closable is not None:
                try:
                    closable.close()
                except OSError:
                    pass
        self._rfile = None
        self._sock = None

    def _check_open(self):
        if self._sock is None:
            raise InterfaceError("connection is closed")

    def _lost(self, why):
        self.close()
        return OperationalError("connection to the server lost: %s" % why)

    def _readline(self):
        try:
            line = self._rfile.readline()
        except socket.timeout:
            raise self._lost("timed out waiting for the server") from None
        except OSError as e:
            raise self._lost(e) from None
        if not line.endswith(b"\n"):
            raise self._lost("the server closed the connection")
        return line

    def _send(self, text):
        self._check_open()
        if self._streaming is not None:
            self._streaming._drain()
        try:
            self._sock.sendall(text.encode("utf-8") + b"\n")
        except socket.timeout:
            raise self._lost("timed out sending to the server") from None
        except OSError as e:
            raise self._lost(e) from None

    def _raise_error_line(self, line):
        message = line[len(_ERROR_PREFIX):].rstrip(b"\n").decode("utf-8", "replace")
        raise error_for_message(message)

    def _read_affected(self):
        line = self._readline()
        if not line.startswith(_AFFECTED_PREFIX):
            raise self._lost("unexpected reply line %r" % line[:100])
        return int(line[len(_AFFECTED_PREFIX):])

    def _run(self, request):
        """Sends a request without a result; returns its affected-rows count."""
        self._send(request)
        line = self._readline()
        if line.startswith(_ERROR_PREFIX):
            self._raise_error_line(line)
        if line != b"\n":
            raise self._lost("unexpected reply line %r" % line[:100])
        return self._read_affected()


class Cursor:
    """Runs statements on its connection and fetches their rows as they arrive.

    `rowcount` is the affected-rows count of an INSERT or other statement without a result;
    for a SELECT it is -1 until the last row has been read, then the number of rows.
    """

    def __init__(self, connection):
        self._connection = connection
        self.arraysize = 1
        self.description = None
        self.rowcount = -1
        self._closed = False
        self._float_columns = ()
        self._pending = False  # rows of the current result still on the socket
        self._fetched = 0

    @property
    def connection(self):
        return self._connection

    @property
    def lastrowid(self):
        return None

    def close(self):
        if self._closed:
            return
        if self._pending and not self._connection.closed:
            self._drain()
        self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    def execute(self, operation, parameters=None):
        self._check_usable()
        request = render(operation, parameters)
        self._reset()
        conn = self._connection
        conn._send(request)
        line = conn._readline()
        if line.startswith(_ERROR_PREFIX):
            conn._raise_error_line(line)
        if line == b"\n":
            self.rowcount = conn._read_affected()
            return self
        try:
            names = json.loads(line)
            types = json.loads(conn._readline())
        except ValueError:
            raise conn._lost("malformed result header %r" % line[:100]) from None
        self.description = tuple((name, type_code, None, None, None, None, None)
                                 for name, type_code in zip(names, types))
        self._float_columns = tuple(i for i, t in enumerate(types) if t in _FLOAT_TYPES)
        self._pending = True
        conn._streaming = self
        return self

    def executemany(self, operation, seq_of_parameters):
        """Runs `operation` once per parameter set; rowcount is the sum of their counts.
        Statements that return rows are not allowed here."""
        self._check_usable()
        total = 0
        for parameters in seq_of_parameters:
            self.execute(operation, parameters)
            if self.description is not None:
                self._drain()
                raise ProgrammingError("executemany() cannot run a statement that returns rows")
            total += self.rowcount
        self.rowcount = total
        return self

    def fetchone(self):
        rows = self._read_rows(1)
        return rows[0] if rows else None

    def fetchmany(self, size=None):
        return self._read_rows(self.arraysize if size is None else size)

    def fetchall(self):
        return self._read_rows(None)

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    # -- internals ------------------------------------------------------------------------

    def _reset(self):
        if self._pending:
            self._drain()
        self.description = None
        self.rowcount = -1
        self._float_columns = ()
        self._fetched = 0

    def _read_rows(self, limit):
        """Up to `limit` (None: all) further rows of the current result, read off the socket."""
        self._check_result()
        if not self._pending:
            return []
        readline = self._connection._readline
        lines = []
        while limit is None or len(lines) < limit:
            line = readline()
            if line[:1] != b"[":
                self._finish(line)
                break
            lines.append(line)
        rows = _decode_rows(lines, self._float_columns) if lines else []
        self._fetched += len(rows)
        if not self._pending:
            self.rowcount = self._fetched
        return rows

    def _finish(self, line):
        """Takes the line after the last row: the blank line and count, or an error."""
        conn = self._connection
        self._pending = False
        conn._streaming = None
        if line.startswith(_ERROR_PREFIX):
            # The server ends the connection after an error in the middle of rows.
            conn.close()
            conn._raise_error_line(line)
        if line != b"\n":
            raise conn._lost("unexpected reply line %r" % line[:100])
        conn._read_affected()

    def _drain(self):
        """Reads and drops the rest of the current result, so the connection is free."""
        conn = self._connection
        try:
            while self._pending:
                line = conn._readline()
                if line[:1] == b"[":
                    self._fetched += 1
                    continue
                self._pending = False
                conn._streaming = None
                if line.startswith(_ERROR_PREFIX):
                    conn.close()
                    return
                conn._read_affected()
                self.rowcount = self._fetched
        finally:
            self._pending = False
            if conn._streaming is self:
                conn._streaming = None

    def _check_usable(self):
        if self._closed:
            raise InterfaceError("cursor is closed")
        self._connection._check_open()

    def _check_result(self):
        if self._closed:
            raise InterfaceError("cursor is closed")
        if self.description is None:
            raise ProgrammingError("no result to fetch from: the last statement returned no rows")
