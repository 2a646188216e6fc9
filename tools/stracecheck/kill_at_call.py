#!/usr/bin/env python3
"""Kills the real server at the k-th write, flush, rename or unlink of a short script, for
every k, and checks the restart.

A dry run attaches strace to a running server and counts, per system call, the calls the
script's statements make (the server's own start-up and shutdown are not counted). Then,
for each of those system calls and each k, a fresh server is started, strace attaches with
`-e inject=<call>:signal=KILL:when=<k>` (the server dies on entering its k-th such call;
strace counts per thread, and one client means one thread does the statements' file work),
the script runs until the connection drops, and a plain restart must:
  - start and listen, with no "Warning:" about the data (no manual repair);
  - hold every row of every acknowledged INSERT exactly once, with its values;
  - hold no row that was never sent, and a statement's rows all or none;
  - have every acknowledged CREATE TABLE / CREATE DATABASE, and no acknowledged DROP undone.

    tools/stracecheck/kill_at_call.py --build-dir build [--calls write,fdatasync] [--k 1,5] [--verbose]

Exits 0 when every run was clean, 1 when a fault was found, 2 (or 77 with --skip-code 77)
when it could not run (no strace, attaching not allowed).
"""

import argparse
import re
import select
import signal
import shutil
import subprocess
import sys
import time

sys.path.insert(0, __import__("os").path.dirname(__file__))
import brevault_run  # noqa: E402

CLASSES = {
    "write": ["write", "pwrite64", "pwritev", "writev"],
    "flush": ["fdatasync", "fsync"],
    "rename": ["rename", "renameat", "renameat2"],
    "unlink": ["unlink", "unlinkat", "rmdir"],
}
ALL_CALLS = [c for calls in CLASSES.values() for c in calls]


def name_for(i):
    return None if i % 4 == 0 else ("O''Brien" if i % 4 == 1 else f"n{i}")


def value_sql(i):
    n = name_for(i)
    return f"({i}, {'NULL' if n is None else repr(n).replace(chr(34), chr(39))})".replace("\\'", "''")


def row_text(i):
    n = name_for(i)
    return f"{i}\t{'<nil>' if n is None else n.replace(chr(39) * 2, chr(39))}"


def insert(db, table, ids):
    return ("insert", db, table, ids, f"INSERT INTO {table} VALUES " + ", ".join(value_sql(i) for i in ids))


# The script: (kind, database, table, ids, sql). Kinds: use, create_db, drop_db, create_table,
# drop_table, insert.
SCRIPT = [
    ("create_db", "a", None, None, "CREATE DATABASE a"),
    ("use", "a", None, None, "USE a"),
    ("create_table", "a", "t", None, "CREATE TABLE t (id BIGINT, name TEXT)"),
    insert("a", "t", [1]),
    insert("a", "t", [2, 3, 4]),
    ("create_table", "a", "u", None, "CREATE TABLE u (id BIGINT, name TEXT)"),
    insert("a", "u", [5]),
    insert("a", "t", [6]),
    ("create_db", "b", None, None, "CREATE DATABASE b"),
    ("use", "b", None, None, "USE b"),
    ("create_table", "b", "t", None, "CREATE TABLE t (id BIGINT, name TEXT)"),
    insert("b", "t", [7, 8]),
    ("create_table", "b", "gone", None, "CREATE TABLE gone (id BIGINT, name TEXT)"),
    insert("b", "gone", [9]),
    ("drop_table", "b", "gone", None, "DROP TABLE gone"),
    insert("b", "t", [10]),
    ("create_db", "c", None, None, "CREATE DATABASE c"),
    ("use", "c", None, None, "USE c"),
    ("create_table", "c", "t", None, "CREATE TABLE t (id BIGINT, name TEXT)"),
    insert("c", "t", [11]),
    ("use", "a", None, None, "USE a"),
    ("drop_db", "c", None, None, "DROP DATABASE c"),
    insert("a", "t", [12, 13]),
]


def attach(server, args, log_path, attached_timeout=30):
    """strace attached to every thread of the running server; returns its process."""
    pid = server.proc.pid
    command = ["strace", "-f", "-p", str(pid), "-o", log_path] + args
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # strace says "Process N attached [with M threads]" on stderr once every thread is
    # traced; a statement sent before that would go unseen.
    deadline = time.time() + attached_timeout
    line = ""
    while time.time() < deadline and proc.poll() is None:
        ready, _, _ = select.select([proc.stderr], [], [], 0.5)
        if ready:
            line = proc.stderr.readline()
            if "attached" in line:
                return proc
    proc.kill()
    proc.wait()
    raise RuntimeError("strace could not attach: " + line)


def run_script(server):
    """Runs SCRIPT on one connection until it drops; returns the acknowledged steps."""
    client = server.connect()
    acknowledged = []
    for step in SCRIPT:
        reply = client.ask(step[4])
        if reply is None:
            break
        # A statement answered with an error counts as answered, with no effect required.
        acknowledged.append(step if not reply.startswith("Error: ") else ("failed",) + step[1:])
    client.close()
    return acknowledged


def count_calls(build_dir):
    server = brevault_run.Server(build_dir)
    try:
        server.start()
        log = server.dir + "/count.txt"
        tracer = attach(server, ["-e", "trace=" + ",".join(ALL_CALLS), "-e", "signal=none"], log)
        run_script(server)
        # Count before the shutdown, whose flushes are not the statements'.
        time.sleep(0.2)
        tracer.terminate()
        tracer.wait()
        counts = {}
        with open(log) as f:
            for line in f:
                m = re.match(r"^\d+\s+(\w+)\(", line)
                if m and m.group(1) in ALL_CALLS:
                    counts[m.group(1)] = counts.get(m.group(1), 0) + 1
        # Calls per thread: the k-th of a call is counted per thread, so the script's thread
        # (the one connection) sets the range.
        per_thread = {}
        with open(log) as f:
            for line in f:
                m = re.match(r"^(\d+)\s+(\w+)\(", line)
                if m and m.group(2) in ALL_CALLS:
                    key = (m.group(2), m.group(1))
                    per_thread[key] = per_thread.get(key, 0) + 1
        most = {}
        for (call, _), n in per_thread.items():
            most[call] = max(most.get(call, 0), n)
        return most
    finally:
        server.stop()
        server.cleanup()


def expected_state(acknowledged):
    """What must (and what may) be there after the restart. The statement the server died
    in may have taken effect or not: a DROP in flight excuses what it drops."""
    must_rows, must_tables, must_dbs, gone_dbs, gone_tables = {}, set(), set(), set(), set()
    in_flight = SCRIPT[len(acknowledged)] if len(acknowledged) < len(SCRIPT) else None
    for kind, db, table, ids, _ in acknowledged + ([in_flight] if in_flight and in_flight[0].startswith("drop") else []):
        if kind == "create_db":
            must_dbs.add(db)
        elif kind == "drop_db":
            must_dbs.discard(db)
            must_tables = {t for t in must_tables if t[0] != db}
            must_rows = {k: v for k, v in must_rows.items() if k[0] != db}
            if in_flight is None or in_flight[0] != "drop_db" or in_flight[1] != db:
                gone_dbs.add(db)
        elif kind == "create_table":
            must_tables.add((db, table))
        elif kind == "drop_table":
            must_tables.discard((db, table))
            if in_flight is None or in_flight[0] != "drop_table" or in_flight[2] != table:
                gone_tables.add((db, table))
            for key in [k for k in must_rows if k == (db, table)]:
                del must_rows[key]
        elif kind == "insert":
            must_rows.setdefault((db, table), []).extend(ids)
    return must_rows, must_tables, must_dbs, gone_dbs, gone_tables


def check_restart(build_dir, server, acknowledged):
    """Restarts over the same data; returns the problems found."""
    problems = []
    restarted = brevault_run.Server(build_dir, work_dir=server.dir)
    if restarted.start() is None:
        return ["the server did not start again: " + restarted.output().decode(errors="replace")[-500:]]
    try:
        out = restarted.output().decode(errors="replace")
        if "Warning:" in out:
            problems.append("the restart warned: " + out.strip().replace("\n", " | ")[-400:])
        must_rows, must_tables, must_dbs, gone_dbs, gone_tables = expected_state(acknowledged)
        sent = {}
        for kind, db, table, ids, _ in SCRIPT:
            if kind == "insert":
                sent.setdefault((db, table), []).append(ids)
        c = restarted.connect()
        dbs = c.ask("SHOW DATABASES")
        listed = set(dbs.split("\n")[1:-3]) if dbs and not dbs.startswith("Error: ") else set()
        for db in must_dbs:
            if db not in listed:
                problems.append(f"acknowledged database {db} is missing")
        for db in gone_dbs:
            if db in listed:
                problems.append(f"dropped database {db} is back")
        for (db, table), statements in sent.items():
            if db not in listed or c.ask(f"USE {db}") != "\nAffected rows: 0\n":
                if any(k[0] == db for k in must_rows):
                    problems.append(f"database {db} unusable")
                continue
            reply = c.ask(f"SELECT id, name FROM {table}")
            if reply is None:
                problems.append("the restarted server dropped the connection")
                break
            if reply.startswith("Error: "):
                if (db, table) in must_tables:
                    problems.append(f"acknowledged table {db}.{table}: {reply.strip()}")
                continue
            if (db, table) in gone_tables:
                problems.append(f"dropped table {db}.{table} is back")
            lines = reply.split("\n")[1:-3]
            present = {}
            for line in lines:
                present[line] = present.get(line, 0) + 1
            for line, n in present.items():
                if n > 1:
                    problems.append(f"{db}.{table}: row {line!r} {n} times")
            all_sent = {row_text(i) for ids in statements for i in ids}
            for line in present:
                if line not in all_sent:
                    problems.append(f"{db}.{table}: row {line!r} was never sent")
            for i in must_rows.get((db, table), []):
                if row_text(i) not in present:
                    problems.append(f"{db}.{table}: acknowledged row {i} lost")
            for ids in statements:
                got = [row_text(i) in present for i in ids]
                if any(got) and not all(got):
                    problems.append(f"{db}.{table}: statement with rows {ids} is partly there")
        # And it takes writes.
        if c.ask("CREATE DATABASE after_restart") != "\nAffected rows: 0\n":
            problems.append("the restarted server refuses CREATE DATABASE")
        c.close()
    finally:
        status = restarted.stop()
        if status != 0:
            problems.append(f"the restarted server exited with {status}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--calls", default="", help="comma-separated system calls (default: all the script makes)")
    parser.add_argument("--k", default="", help="comma-separated k values (default: every k)")
    parser.add_argument("--skip-code", type=int, default=2, help="exit status when it cannot run")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("kill_at_call: strace is not installed")
        return args.skip_code
    try:
        counts = count_calls(args.build_dir)
    except RuntimeError as e:
        print(f"kill_at_call: {e}")
        return args.skip_code
    wanted = [c for c in args.calls.split(",") if c] or sorted(counts)
    print("calls made by the script's thread: " + ", ".join(f"{c} {counts.get(c, 0)}" for c in sorted(counts)))

    runs, faults, outcomes = 0, [], {}
    for call in wanted:
        ks = [int(k) for k in args.k.split(",") if k] or list(range(1, counts.get(call, 0) + 1))
        for k in ks:
            if k > counts.get(call, 0):
                continue
            server = brevault_run.Server(args.build_dir)
            try:
                server.start()
                tracer = attach(server, ["-e", f"trace={call}", "-e", "signal=none", "-e", f"inject={call}:signal=KILL:when={k}"],
                                server.dir + "/inject.txt")
                acknowledged = run_script(server)
                try:
                    killed = server.proc.wait(10) == -signal.SIGKILL
                except subprocess.TimeoutExpired:
                    killed = False
                if not killed:
                    server.stop()
                tracer.wait(60)
                problems = check_restart(args.build_dir, server, acknowledged)
            finally:
                server.cleanup()
            runs += 1
            outcome = f"killed after {len(acknowledged)} of {len(SCRIPT)} statements" if killed else "not killed"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if args.verbose or problems:
                print(f"{call} #{k}: {outcome}; {'clean' if not problems else 'FAULT'}")
            for p in problems:
                print("  fault: " + p)
                faults.append(f"{call} #{k}: {p}")
    print(f"runs {runs}, faults {len(faults)}")
    kills = sum(n for o, n in outcomes.items() if o.startswith("killed"))
    print(f"killed {kills}, not killed {runs - kills}")
    print("kill_at_call: " + ("clean" if not faults else "FAULTS FOUND"))
    return 0 if not faults else 1


if __name__ == "__main__":
    sys.exit(main())
