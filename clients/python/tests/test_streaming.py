"""A large SELECT is read as it arrives: fetching every row keeps the client's memory flat.

The number of rows is BREVAULT_STREAM_ROWS (default 1,000,000; the test suite under the
sanitizers runs fewer, bench/python_driver_bench.py the full million)."""

import os
import unittest

from server import Server

ROWS = int(os.environ.get("BREVAULT_STREAM_ROWS", "1000000"))
PAD = "p" * 40
INSERT_BATCH = 5000
# Far less than the rows would take held as Python objects (about 180 bytes a row: 18 MB for
# the 100,000 rows of a sanitizer run, 180 MB for a million).
RSS_GROWTH_LIMIT = 8 * 1024 * 1024


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class StreamingTest(unittest.TestCase):
    def test_fetching_every_row_keeps_memory_bounded(self):
        server = Server().start()
        try:
            with server.connect() as conn:
                cur = conn.cursor()
                cur.execute("CREATE DATABASE big")
                cur.execute("USE big")
                cur.execute("CREATE TABLE t (id INT, pad STRING)")
                for start in range(0, ROWS, INSERT_BATCH):
                    stop = min(ROWS, start + INSERT_BATCH)
                    cur.execute("INSERT INTO t VALUES " + ",".join("(%d, '%s')" % (i, PAD) for i in range(start, stop)))

                cur.execute("SELECT id, pad FROM t")
                before = resident_bytes()
                peak = before
                seen = 0
                while True:
                    rows = cur.fetchmany(1000)
                    if not rows:
                        break
                    for row in rows:
                        if row != (seen, PAD):
                            self.fail("row %d is %r" % (seen, row))
                        seen += 1
                    peak = max(peak, resident_bytes())
                self.assertEqual(seen, ROWS)
                self.assertEqual(cur.rowcount, ROWS)
                self.assertLess(peak - before, RSS_GROWTH_LIMIT,
                                "client memory grew by %.1f MiB over %d rows" % ((peak - before) / 2**20, ROWS))
        finally:
            server.remove()


if __name__ == "__main__":
    unittest.main()
