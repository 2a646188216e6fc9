// DuckDB as a peer of bench/compare: runs the workloads brevault_compare describes on its
// standard input, in-process (no network), and prints the samples of each on standard
// output, one line per workload: "id rows sample sample ...".
//
// The plan (one JSON object) names the database file and, per workload, what to run:
//   {"path": "...", "reps": N,
//    "workloads": [{"id": "W1", "kind": "statements", "setup": [sql...], "clients": 1,
//                   "statements": [[sql...] per client], "per": "statement"|"row", "rows": N},
//                  {"id": "W4", "kind": "query", "setup": [...], "sql": "..."},
//                  {"id": "W13", "kind": "statements", "setup": [...], "statements": [[...]],
//                   "check_rows": 1}, ...]}
// "statements" workloads are timed as a whole (throughput per second: statements, or rows
// when "rows" is given; with "unit": "ms", milliseconds per statement); "query" workloads are timed per run in milliseconds after one
// unmeasured run. Every result is read in full as values (getRows).
import { DuckDBInstance } from '@duckdb/node-api';

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

async function run(connection, sql) {
  const reader = await connection.runAndReadAll(sql);
  const rows = reader.getRows();
  let cells = 0;
  for (const row of rows) cells += row.length;
  return { rows: rows.length, cells };
}

async function statements(instance, w) {
  const connections = [];
  for (let k = 0; k < w.statements.length; ++k) connections.push(await instance.connect());
  const start = process.hrtime.bigint();
  await Promise.all(
    w.statements.map(async (list, k) => {
      for (const sql of list) {
        const { rows } = await run(connections[k], sql);
        if (w.check_rows !== undefined && rows !== w.check_rows) {
          throw new Error(`${w.id}: ${rows} rows from ${sql}`);
        }
      }
    }),
  );
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  for (const c of connections) c.closeSync();
  const count = w.rows ?? w.statements.reduce((n, list) => n + list.length, 0);
  return w.unit === 'ms' ? (seconds * 1000) / count : count / seconds;
}

async function main() {
  const plan = await readStdin();
  const instance = await DuckDBInstance.create(plan.path);
  const setup = await instance.connect();
  for (const w of plan.workloads) {
    const samples = [];
    const counts = [];
    if (w.kind === 'query') {
      for (const sql of w.setup ?? []) await run(setup, sql);
      const c = await instance.connect();
      counts.push((await run(c, w.sql)).rows);
      for (let rep = 0; rep < plan.reps; ++rep) {
        const start = process.hrtime.bigint();
        await run(c, w.sql);
        samples.push(Number(process.hrtime.bigint() - start) / 1e6);
      }
      c.closeSync();
    } else {
      for (let rep = 0; rep < plan.reps; ++rep) {
        for (const sql of w.setup ?? []) await run(setup, sql);
        samples.push(await statements(instance, w));
      }
    }
    process.stdout.write(`${w.id} ${counts[0] ?? -1} ${samples.join(' ')}\n`);
    process.stderr.write(`DuckDB ${w.id} done\n`);
  }
  setup.closeSync();
  instance.closeSync();
}

main().catch((error) => {
  process.stderr.write(`duckdb_bench: ${error.stack ?? error}\n`);
  process.exit(1);
});
