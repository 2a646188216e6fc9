#!/usr/bin/env bash
# Runs the side-by-side benchmark: builds Brevault in Release, starts a private PostgreSQL 15
# cluster on a loopback port (fsync=on, synchronous_commit=on), and runs brevault_compare,
# which starts the Brevault server itself and uses SQLite embedded. DuckDB runs embedded in
# node (bench/compare/duckdb): its npm package is installed into BENCH_DIR/duckdb on first
# use and kept across runs; without node and npm the table has no DuckDB column.
#
#   bench/compare/run.sh [--quick] [--reps N] [--rows N] [--only W3,W5,...]
#
# --only runs just the named workloads (t is still loaded once: the reads need it).
#
# Environment: BUILD_DIR (default build-perf), BENCH_DIR (default /tmp/brevault-compare),
# PG_PORT (default 54329), BREVAULT_PORT (default 9390).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(realpath -m "${BUILD_DIR:-$repo/build-perf}")"  # the server runs from its own directory
work="${BENCH_DIR:-/tmp/brevault-compare}"
pg_port="${PG_PORT:-54329}"
brevault_port="${BREVAULT_PORT:-9390}"
pg_bin=/usr/lib/postgresql/15/bin

if [[ ! -x "$pg_bin/initdb" || ! -e /usr/include/postgresql/libpq-fe.h ]]; then
  echo "installing PostgreSQL 15 and libpq (benchmark only)" >&2
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y postgresql-15 libpq-dev >&2
fi

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVAULT_SANITIZE=OFF \
  -DBREVAULT_BENCH_COMPARE=ON >/dev/null
cmake --build "$build" -j2 --target server brevault_compare >&2

# initdb and the postmaster refuse to run as root: run them as the postgres user then.
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then
    su postgres -s /bin/bash -c "$*"
  else
    bash -c "$*"
  fi
}

# Everything but the installed DuckDB package is made afresh.
mkdir -p "$work"
find "$work" -mindepth 1 -maxdepth 1 ! -name duckdb -exec rm -rf {} +
mkdir -p "$work/pg" "$work/pgsock"
duckdb_args=()
if command -v node >/dev/null && command -v npm >/dev/null; then
  mkdir -p "$work/duckdb"
  cp "$repo/bench/compare/duckdb/duckdb_bench.mjs" "$work/duckdb/"
  if ! cmp -s "$repo/bench/compare/duckdb/package.json" "$work/duckdb/package.json" ||
     [[ ! -d "$work/duckdb/node_modules/@duckdb/node-api" ]]; then
    cp "$repo/bench/compare/duckdb/package.json" "$work/duckdb/"
    echo "installing @duckdb/node-api into $work/duckdb (benchmark only)" >&2
    (cd "$work/duckdb" && npm install --no-audit --no-fund >&2) || rm -rf "$work/duckdb/node_modules"
  fi
  [[ -d "$work/duckdb/node_modules/@duckdb/node-api" ]] && duckdb_args=(--duckdb "$work/duckdb/duckdb_bench.mjs")
else
  echo "node or npm not found: no DuckDB column" >&2
fi
if [[ $(id -u) -eq 0 ]]; then
  chown postgres "$work" "$work/pg" "$work/pgsock"
fi
as_pg "$pg_bin/initdb -D '$work/pg/data' -U postgres --auth=trust >'$work/pg/initdb.log' 2>&1"
as_pg "$pg_bin/pg_ctl -D '$work/pg/data' -l '$work/pg/server.log' -w start -o \
  '-p $pg_port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$work/pgsock \
   -c fsync=on -c synchronous_commit=on -c full_page_writes=on'" >&2
stop_pg() { as_pg "$pg_bin/pg_ctl -D '$work/pg/data' -m fast -w stop" >/dev/null 2>&1 || true; }
trap stop_pg EXIT

"$build/bench/compare/brevault_compare" --server "$build/apps/server/server" --dir "$work" \
  --port "$brevault_port" --pg "host=127.0.0.1 port=$pg_port user=postgres dbname=postgres" \
  "${duckdb_args[@]}" "$@"
