#!/usr/bin/env python3
"""Start time of a server holding one large keyed table.

Loads ROWS rows (default 10,000,000) into `tk (id INT PRIMARY KEY, name TEXT, age INT)` of
database bench, stops the server, starts it again and reports, in milliseconds:
  start    from exec to the answer of "USE bench" (catalog, tables and log replay done);
  first    the first statement that needs the key's index (a read by key: it builds the
           index from the id column);
  second   the same statement once the index is built;
  insert   a single-row INSERT after that (its key checked against the index).
The server's resident size before and after the first keyed statement shows the index's
memory.

    bench/keyed_start.py --server build-perf/apps/server/server [--rows N] [--port P] [--dir D]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import time


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buffer = b""
        self._line()  # greeting

    def _line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def ask(self, sql):
        """Runs `sql`; returns its row lines (the header first)."""
        self.sock.sendall(sql.encode() + b"\n")
        lines = []
        while True:
            line = self._line()
            if not lines and line.startswith("Error: "):
                raise RuntimeError(f"{sql[:60]}: {line}")
            if lines and lines[-1] == "" and line.startswith("Affected rows: "):
                return lines[:-1]
            lines.append(line)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start(server, home, port):
    log = open(os.path.join(home, "server.log"), "ab")
    began = time.monotonic()
    process = subprocess.Popen([server], cwd=home, stdout=log, stderr=log)
    while True:
        try:
            connection = Connection(port)
            break
        except OSError:
            if process.poll() is not None:
                sys.exit(f"server exited at start (see {home}/server.log)")
            time.sleep(0.0005)
    connection.ask("USE bench")
    return process, connection, (time.monotonic() - began) * 1000


def timed(connection, sql):
    began = time.monotonic()
    rows = connection.ask(sql)
    return (time.monotonic() - began) * 1000, rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--port", type=int, default=9392)
    parser.add_argument("--dir", default="/tmp/brevault-keyed-start")
    args = parser.parse_args()
    server = os.path.abspath(args.server)
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(os.path.join(args.dir, "configs"))
    with open(os.path.join(args.dir, "configs", "config.json"), "w") as config:
        config.write('{"server": {"host": "127.0.0.1", "port": %d}, "storage": {"data_dir": "./data"}}\n' % args.port)

    process = subprocess.Popen([server], cwd=args.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            connection = Connection(args.port)
            break
        except OSError:
            time.sleep(0.01)
    connection.ask("CREATE DATABASE bench")
    connection.ask("USE bench")
    connection.ask("CREATE TABLE tk (id INT PRIMARY KEY, name TEXT, age INT)")
    began = time.monotonic()
    for first in range(0, args.rows, 10_000):
        values = ", ".join(f"({i}, 'user{i % 1000}', {i % 100})" for i in range(first, min(args.rows, first + 10_000)))
        connection.ask("INSERT INTO tk VALUES " + values)
    print(f"loaded {args.rows} rows in {time.monotonic() - began:.1f} s")
    process.terminate()
    process.wait()

    process, connection, start_ms = start(server, args.dir, args.port)
    rss_before = rss_kib(process.pid)
    key = args.rows // 2
    first_ms, rows = timed(connection, f"SELECT * FROM tk WHERE id = {key}")
    if len(rows) != 2:
        sys.exit(f"expected one row for id {key}, got {rows}")
    rss_after = rss_kib(process.pid)
    second_ms, _ = timed(connection, f"SELECT * FROM tk WHERE id = {key + 1}")
    insert_ms, _ = timed(connection, f"INSERT INTO tk VALUES ({args.rows}, 'new', 1)")
    print(f"start {start_ms:.1f} ms, first keyed statement {first_ms:.1f} ms, second {second_ms:.2f} ms, "
          f"insert {insert_ms:.2f} ms")
    print(f"server RSS {rss_before / 1024:.0f} MiB before the first keyed statement, {rss_after / 1024:.0f} MiB after "
          f"({(rss_after - rss_before) * 1024 / args.rows:.0f} bytes per row)")
    process.terminate()
    process.wait()
    shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
