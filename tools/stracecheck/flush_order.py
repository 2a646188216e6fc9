#!/usr/bin/env python3
"""Log flushes against replies, seen by strace on the real server.

Starts the server under strace, runs N clients (16 by default) that each send single-row
INSERTs with a unique tag and wait for each reply, then reads the trace and checks, for
every "Affected rows: 1" reply, that a log flush (fdatasync/fsync of a wal_*.log file) began
after the write that put the row's record in the log and ended before the reply was sent.
Prints the number of violations (must be 0) and the log flushes per insert (group commit
should keep it at or below 0.5 with 16 clients).

    tools/stracecheck/flush_order.py --build-dir build [--clients 16] [--inserts 50] [--keep]

Exits 0 when there are no violations and the flushes per insert are at most --max-ratio,
1 otherwise, 2 when it could not run (no strace, no server).
"""

import argparse
import re
import shutil
import sys
import threading

sys.path.insert(0, __import__("os").path.dirname(__file__))
import brevault_run  # noqa: E402

# "1234 1700000000.123456 name(args) = result <0.000012>", and the unfinished/resumed halves.
LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
DURATION = re.compile(r"<(\d+\.\d+)>\s*$")
CALL = re.compile(r"^(\w+)\((.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")


def parse_trace(path):
    """Syscalls as dicts: pid, name, text (all arguments and result), start, end."""
    calls, pending = [], {}
    with open(path, errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, stamp, rest = int(m.group(1)), float(m.group(2)), m.group(3)
            if rest.endswith("<unfinished ...>"):
                c = CALL.match(rest)
                if c:
                    pending[pid] = {"pid": pid, "name": c.group(1), "text": c.group(2)[: -len("<unfinished ...>")], "start": stamp}
                continue
            r = RESUMED.match(rest)
            if r:
                call = pending.pop(pid, None)
                if call is None or call["name"] != r.group(1):
                    continue
                call["text"] += r.group(2)
            else:
                c = CALL.match(rest)
                if not c:
                    continue
                call = {"pid": pid, "name": c.group(1), "text": c.group(2), "start": stamp}
            d = DURATION.search(call["text"])
            call["end"] = call["start"] + (float(d.group(1)) if d else 0.0)
            calls.append(call)
    return calls


def is_log_path(text):
    return re.search(r"wal_\d+\.log", text.split(",")[0]) is not None


def analyse(calls, tags):
    """Returns (violations, flushes, acknowledged, problems)."""
    flushes = [c for c in calls if c["name"] in ("fdatasync", "fsync") and is_log_path(c["text"])]
    log_writes = [c for c in calls if c["name"] in ("write", "pwrite64", "writev", "pwritev", "pwritev2")
                  and is_log_path(c["text"])]
    replies = [c for c in calls if c["name"] in ("sendto", "write", "sendmsg") and "Affected rows: 1" in c["text"]]
    # The reply for a tag is the first "Affected rows: 1" sent on that thread after the
    # thread read the statement carrying the tag.
    reads = [c for c in calls if c["name"] in ("recvfrom", "read", "recvmsg")]
    violations, problems, acknowledged = 0, [], 0
    for tag in tags:
        needle = tag
        write = next((w for w in log_writes if needle in w["text"]), None)
        request = next((r for r in reads if needle in r["text"]), None)
        if request is None:
            problems.append(f"{tag}: the statement is not in the trace")
            continue
        reply = next((s for s in replies if s["pid"] == request["pid"] and s["start"] >= request["end"]), None)
        if reply is None:
            problems.append(f"{tag}: no reply in the trace")
            continue
        acknowledged += 1
        if write is None:
            violations += 1
            problems.append(f"{tag}: acknowledged but its record was never written to the log")
            continue
        covered = any(f["start"] >= write["end"] and f["end"] <= reply["start"] for f in flushes)
        if not covered:
            violations += 1
            problems.append(f"{tag}: reply sent at {reply['start']:.6f} before any log flush that began after "
                            f"its write ({write['end']:.6f})")
    return violations, len(flushes), acknowledged, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--inserts", type=int, default=50, help="single-row INSERTs per client")
    parser.add_argument("--max-ratio", type=float, default=0.5)
    parser.add_argument("--keep", action="store_true", help="keep the data directory and the trace")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("flush_order: strace is not installed", file=sys.stderr)
        return 2

    server = brevault_run.Server(args.build_dir)
    trace = server.dir + "/trace.txt"
    strace_args = ["-ttt", "-T", "-s", "4096", "-y", "-qq", "-e", "signal=none",
                   "-e", "trace=fdatasync,fsync,write,pwrite64,writev,pwritev,pwritev2,sendto,sendmsg,recvfrom,read,recvmsg"]
    if server.start(strace_args, trace) is None:
        print("flush_order: the server did not start: " + server.output().decode(errors="replace"), file=sys.stderr)
        return 2
    setup = server.connect()
    for sql in ("CREATE DATABASE flushes", "USE flushes", "CREATE TABLE t (id BIGINT, tag TEXT)"):
        reply = setup.ask(sql)
        if reply is None or reply.startswith("Error: "):
            print(f"flush_order: {sql}: {reply}", file=sys.stderr)
            return 2
    setup.close()

    tags, failures, lock = [], [], threading.Lock()

    def client(number):
        c = server.connect()
        c.ask("USE flushes")
        for i in range(args.inserts):
            tag = f"tag{number:02d}x{i:05d}q"
            reply = c.ask(f"INSERT INTO t VALUES ({number * 100000 + i}, '{tag}')")
            with lock:
                if reply is not None and reply.endswith("Affected rows: 1\n"):
                    tags.append(tag)
                else:
                    failures.append(f"{tag}: {reply!r}")
        c.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    status = server.stop()

    violations, flushes, acknowledged, problems = analyse(parse_trace(trace), tags)
    inserts = len(tags)
    ratio = flushes / inserts if inserts else float("inf")
    print(f"clients {args.clients}, inserts acknowledged {inserts}, failed {len(failures)}, server exit {status}")
    print(f"replies matched in the trace {acknowledged}, log flushes {flushes}, flushes per insert {ratio:.3f}")
    print(f"violations (reply before the flush covering it) {violations}")
    for line in (failures + problems)[:20]:
        print("  " + line)
    if args.keep:
        print("kept: " + server.dir)
    else:
        server.cleanup()
    ok = violations == 0 and not failures and acknowledged == inserts and ratio <= args.max_ratio
    print("flush_order: " + ("clean" if ok else "FAULTS FOUND"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
