#!/usr/bin/env python3
"""The Python driver beside Python's sqlite3 module and psycopg2, one run.

    python3 bench/python_driver_bench.py [--server build-perf/apps/server/server]
                                         [--inserts 100000] [--fetch-rows 1000000]

Workloads, the same for every database:
  insert  N single-row INSERT statements with parameters, each its own statement and commit
          (sqlite3 in autocommit mode, psycopg2 with autocommit on);
  fetch   one SELECT of M rows (id, name, age), iterated to the end with fetchmany(1000); the
          client's peak resident memory during the fetch is reported beside the time
          (psycopg2 through a named, server-side cursor, so it streams too).
Durability as in bench/compare: SQLite in WAL mode with synchronous=FULL, PostgreSQL with
fsync and synchronous_commit on (a private cluster on a loopback port, started as the
postgres user), Brevault with its log synced before every reply.

Build the server in Release first:
    cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-perf -j2 --target server
psycopg2 comes from the Debian package python3-psycopg2 (for /usr/bin/python3); without it, or
without PostgreSQL 15 in /usr/lib/postgresql/15/bin, that column is skipped.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "clients", "python"))
import brevault  # noqa: E402

PG_BIN = "/usr/lib/postgresql/15/bin"
FETCH_BATCH = 1000
LOAD_BATCH = 5000


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def row(i):
    return (i, "user%d" % (i % 1000), i % 100)


def time_inserts(cur, sql, count, after=None):
    start = time.perf_counter()
    for i in range(count):
        cur.execute(sql, row(i))
        if after is not None:
            after()
    return time.perf_counter() - start


def time_fetch(cur, sql, expected):
    base = resident_bytes()
    peak = base
    seen = 0
    start = time.perf_counter()
    cur.execute(sql)
    while True:
        rows = cur.fetchmany(FETCH_BATCH)
        if not rows:
            break
        seen += len(rows)
        peak = max(peak, resident_bytes())
    elapsed = time.perf_counter() - start
    if seen != expected:
        raise RuntimeError("fetched %d rows, expected %d" % (seen, expected))
    return elapsed, peak - base


def load_values(count):
    """Multi-row VALUES lists of literals, for loading the fetch table quickly (untimed)."""
    for start in range(0, count, LOAD_BATCH):
        yield ",".join("(%d, '%s', %d)" % row(i) for i in range(start, min(count, start + LOAD_BATCH)))


# -- Brevault ----------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_brevault(args, work):
    home = os.path.join(work, "brevault")
    os.makedirs(os.path.join(home, "configs"))
    port = free_port()
    with open(os.path.join(home, "configs", "config.json"), "w") as f:
        json.dump({"server": {"host": "127.0.0.1", "port": port}, "storage": {"data_dir": "./data"}}, f)
    server = subprocess.Popen([os.path.abspath(args.server)], cwd=home, stdout=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        with brevault.connect(host="127.0.0.1", port=port) as conn:
            cur = conn.cursor()
            cur.execute("CREATE DATABASE bench")
            cur.execute("USE bench")
            cur.execute("CREATE TABLE ins (id INT, name STRING, age INT)")
            insert = time_inserts(cur, "INSERT INTO ins VALUES (?, ?, ?)", args.inserts)
            cur.execute("CREATE TABLE big (id INT, name STRING, age INT)")
            for values in load_values(args.fetch_rows):
                cur.execute("INSERT INTO big VALUES " + values)
            fetch = time_fetch(cur, "SELECT id, name, age FROM big", args.fetch_rows)
        return insert, fetch
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(60)


# -- SQLite ------------------------------------------------------------------------------

def run_sqlite(args, work):
    conn = sqlite3.connect(os.path.join(work, "sqlite.db"), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    cur = conn.cursor()
    cur.execute("CREATE TABLE ins (id INTEGER, name TEXT, age INTEGER)")
    insert = time_inserts(cur, "INSERT INTO ins VALUES (?, ?, ?)", args.inserts)
    cur.execute("CREATE TABLE big (id INTEGER, name TEXT, age INTEGER)")
    for values in load_values(args.fetch_rows):
        cur.execute("INSERT INTO big VALUES " + values)
    fetch = time_fetch(cur, "SELECT id, name, age FROM big", args.fetch_rows)
    conn.close()
    return insert, fetch


# -- PostgreSQL --------------------------------------------------------------------------

def as_postgres(command):
    if os.getuid() == 0:
        return subprocess.run(["su", "postgres", "-s", "/bin/bash", "-c", command], check=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return subprocess.run(["bash", "-c", command], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_postgres(args, work):
    try:
        import psycopg2
    except ImportError:
        log("psycopg2 not importable (apt-get install python3-psycopg2, run with /usr/bin/python3): skipped")
        return None
    if not os.path.exists(os.path.join(PG_BIN, "initdb")):
        log("PostgreSQL 15 not installed: skipped")
        return None
    pg = os.path.join(work, "pg")
    sock = os.path.join(work, "pgsock")
    os.makedirs(pg)
    os.makedirs(sock)
    if os.getuid() == 0:
        shutil.chown(work, "postgres")
        shutil.chown(pg, "postgres")
        shutil.chown(sock, "postgres")
    port = free_port()
    as_postgres("%s/initdb -D '%s/data' -U postgres --auth=trust" % (PG_BIN, pg))
    as_postgres("%s/pg_ctl -D '%s/data' -l '%s/server.log' -w start -o '-p %d -c listen_addresses=127.0.0.1 "
                "-c unix_socket_directories=%s -c fsync=on -c synchronous_commit=on -c full_page_writes=on'"
                % (PG_BIN, pg, pg, port, sock))
    try:
        conn = psycopg2.connect(host="127.0.0.1", port=port, user="postgres", dbname="postgres")
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("CREATE TABLE ins (id INT, name TEXT, age INT)")
        insert = time_inserts(cur, "INSERT INTO ins VALUES (%s, %s, %s)", args.inserts)
        cur.execute("CREATE TABLE big (id INT, name TEXT, age INT)")
        for values in load_values(args.fetch_rows):
            cur.execute("INSERT INTO big VALUES " + values)
        conn.autocommit = False
        named = conn.cursor(name="fetch")
        named.itersize = FETCH_BATCH
        fetch = time_fetch(named, "SELECT id, name, age FROM big", args.fetch_rows)
        named.close()
        conn.commit()
        conn.close()
        return insert, fetch
    finally:
        as_postgres("%s/pg_ctl -D '%s/data' -m fast -w stop" % (PG_BIN, pg))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", default=os.path.join(REPO, "build-perf", "apps", "server", "server"))
    parser.add_argument("--inserts", type=int, default=100000)
    parser.add_argument("--fetch-rows", type=int, default=1000000)
    parser.add_argument("--dir", default="/tmp/brevault-pybench")
    args = parser.parse_args()

    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    results = {}
    for name, run in (("brevault", run_brevault), ("sqlite3", run_sqlite), ("psycopg2", run_postgres)):
        log("running %s ..." % name)
        work = os.path.join(args.dir, name)
        os.makedirs(work)
        results[name] = run(args, work)

    base_insert, (base_fetch, _) = results["brevault"]
    print("%d single-row INSERTs, then a fetch of %d rows (fetchmany(%d)); one run; Python %s"
          % (args.inserts, args.fetch_rows, FETCH_BATCH, sys.version.split()[0]))
    print("%-10s %12s %10s %14s %12s %10s %16s" % ("driver", "insert s", "rows/s", "x brevault", "fetch s",
                                                  "x brevault", "fetch peak MiB"))
    for name, result in results.items():
        if result is None:
            print("%-10s %12s" % (name, "skipped"))
            continue
        insert, (fetch, peak) = result
        print("%-10s %12.2f %10.0f %14.2f %12.2f %10.2f %16.1f" % (
            name, insert, args.inserts / insert, insert / base_insert, fetch, fetch / base_fetch, peak / 2**20))
    print("x brevault: that driver's time divided by the Brevault driver's (below 1: faster than Brevault)")


if __name__ == "__main__":
    main()
