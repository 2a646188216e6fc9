#!/usr/bin/env bash
# \copy of a CSV file into a disk table through sqlterm, against the sqlite3 shell's
# .import of the same file into a WAL database. One run each; prints both times and the
# ratio (sqlite3 time / sqlterm time: above 1 means \copy was faster).
#
#   bench/copy/run.sh [ROWS]        (default 1000000)
#
# Environment: BUILD_DIR (default build-perf, Release), BENCH_DIR (default
# /tmp/brevault-copy), BREVAULT_PORT (default 9391).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$repo/build-perf}"
work="${BENCH_DIR:-/tmp/brevault-copy}"
port="${BREVAULT_PORT:-9391}"
rows="${1:-1000000}"

command -v sqlite3 >/dev/null || { echo "the sqlite3 shell is needed (Debian package sqlite3)" >&2; exit 2; }
cmake --build "$build" -j2 --target server sqlterm >&2

rm -rf "$work"
mkdir -p "$work/server/configs"
csv="$work/rows.csv"
# id, a text with a comma and a quote on every tenth row, a float, an empty (NULL) field
# on every seventh row.
awk -v n="$rows" 'BEGIN {
  print "id,name,score";
  for (i = 0; i < n; i++) {
    name = (i % 10 == 0) ? "\"name, \"\"" i "\"\"\"" : "name" i;
    score = (i % 7 == 0) ? "" : i * 0.5;
    print i "," name "," score;
  }
}' >"$csv"

cat >"$work/server/configs/config.json" <<JSON
{"server": {"host": "127.0.0.1", "port": $port}, "storage": {"data_dir": "./data"}}
JSON
(cd "$work/server" && exec "$build/apps/server/server" >server.log 2>&1) &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "Listening on" "$work/server/server.log" 2>/dev/null && break
  sleep 0.1
done

sqlterm=("$build/apps/sqlterm/sqlterm" -h 127.0.0.1 -p "$port")
"${sqlterm[@]}" -q -c "CREATE DATABASE bench" -c "USE bench" \
  -c "CREATE TABLE t (id INT, name STRING, score DOUBLE)" >/dev/null
start=$(date +%s.%N)
"${sqlterm[@]}" -q -d bench -c "\\copy t FROM '$csv' HEADER"
end=$(date +%s.%N)
brevault=$(echo "$end - $start" | bc)
count=$("${sqlterm[@]}" -q -d bench -c "SELECT COUNT(*) AS n FROM t" | tail -1)

db="$work/sqlite.db"
sqlite3 "$db" "PRAGMA journal_mode=WAL;" "CREATE TABLE t (id INTEGER, name TEXT, score REAL);" >/dev/null
start=$(date +%s.%N)
sqlite3 "$db" ".mode csv" ".import --skip 1 '$csv' t"
end=$(date +%s.%N)
sqlite=$(echo "$end - $start" | bc)
sqlite_count=$(sqlite3 "$db" "SELECT COUNT(*) FROM t;")

echo "rows: $rows (brevault $count, sqlite3 $sqlite_count)"
echo "sqlterm \\copy: ${brevault}s"
echo "sqlite3 .import (WAL): ${sqlite}s"
echo "ratio sqlite3/sqlterm: $(echo "scale=2; $sqlite / $brevault" | bc)"
