"""The driver against a real server: types, hostile parameters, errors, cursors, restarts."""

import http.server
import json
import math
import threading
import unittest

from server import Server, brevault, free_port

SERVER = None


def setUpModule():
    global SERVER
    SERVER = Server().start()


def tearDownModule():
    SERVER.remove()


class DriverTestCase(unittest.TestCase):
    """Each test gets a connection in a database of its own."""

    database = None

    @classmethod
    def setUpClass(cls):
        cls.database = "db_" + cls.__name__.lower()
        with SERVER.connect() as conn:
            conn.cursor().execute("CREATE DATABASE " + cls.database)

    def setUp(self):
        self.conn = SERVER.connect(database=self.database)
        self.cur = self.conn.cursor()

    def tearDown(self):
        self.conn.close()

    def one(self, sql, params=None):
        self.cur.execute(sql, params)
        rows = self.cur.fetchall()
        self.assertEqual(len(rows), 1, rows)
        return rows[0]


def same_float(a, b):
    return type(a) is float and (math.isnan(a) and math.isnan(b) or (a == b and math.copysign(1, a) == math.copysign(1, b)))


class TypeRoundTripTest(DriverTestCase):
    INTS = [0, 1, -1, 42, 2**53 + 1, 2**63 - 1, -(2**63)]
    FLOATS = [0.0, -0.0, 2.5, -2.5, 0.1, 1e16, 1.5e300, -1.5e-300, 5e-324, float("inf"), float("-inf"), float("nan")]
    TEXTS = ["", "plain", "a'b", "日本語", "emoji \U0001F600"]

    def test_parameters_come_back_as_the_same_python_values(self):
        cases = [(None, None), (True, True), (False, False)]
        cases += [(i, i) for i in self.INTS] + [(f, f) for f in self.FLOATS] + [(t, t) for t in self.TEXTS]
        for sent, expected in cases:
            with self.subTest(sent=sent):
                (got,) = self.one("SELECT ?", [sent])
                if isinstance(expected, float):
                    self.assertTrue(same_float(got, expected), (got, expected))
                else:
                    self.assertEqual((type(got), got), (type(expected), expected))

    def test_typed_columns_store_and_return_exact_values(self):
        self.cur.execute("CREATE TABLE typed (i INT, f DOUBLE, s STRING, b BOOL)")
        rows = [(i, f, s, b) for i, f, s, b in zip(self.INTS, self.FLOATS, self.TEXTS * 3, [True, False] * 4)]
        rows.append((None, None, None, None))
        self.cur.executemany("INSERT INTO typed VALUES (?, ?, ?, ?)", rows)
        self.assertEqual(self.cur.rowcount, len(rows))
        self.cur.execute("SELECT i, f, s, b FROM typed")
        self.assertEqual([d[:2] for d in self.cur.description],
                         [("i", "Int64"), ("f", "Float64"), ("s", "String"), ("b", "Bool")])
        self.assertEqual(self.cur.description[0][1], brevault.NUMBER)
        got = self.cur.fetchall()
        self.assertEqual(self.cur.rowcount, len(rows))
        self.assertEqual(len(got), len(rows))
        for want, have in zip(rows, got):
            self.assertEqual((want[0], want[2], want[3]), (have[0], have[2], have[3]))
            if want[1] is None:
                self.assertIsNone(have[1])
            else:
                self.assertTrue(same_float(have[1], want[1]), (have[1], want[1]))

    def test_lists_and_maps_from_an_http_function(self):
        answers = {"/list": [1, "two", None, True, [3.5]], "/map": {"a": {"b": ["c"]}, "n": None}}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                body = json.dumps({"value": answers[self.path]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        httpd = http.server.HTTPServer(("127.0.0.1", free_port()), Handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        try:
            for name in answers:
                self.cur.execute("CREATE FUNCTION %s_fn AS HTTP 'http://127.0.0.1:%d/%s' METHOD POST"
                                 % (name[1:], httpd.server_port, name[1:]))
            # Numbers in an HTTP function's answer are floats.
            self.assertEqual(self.one("SELECT list_fn()"), ([1.0, "two", None, True, [3.5]],))
            self.assertEqual(self.one("SELECT map_fn()"), ({"a": {"b": ["c"]}, "n": None},))
        finally:
            httpd.shutdown()
            httpd.server_close()

    def test_values_that_cannot_be_sent_are_refused_before_sending(self):
        cases = [
            ("nul \x00 inside", brevault.DataError, "NUL"),
            ("lone \udc80 surrogate", brevault.DataError, "Unicode"),
            (b"bytes", brevault.NotSupportedError, "binary"),
            (bytearray(b"x"), brevault.NotSupportedError, "binary"),
            ([1, 2], brevault.NotSupportedError, "list"),
            ({"a": 1}, brevault.NotSupportedError, "map"),
            (2**63, brevault.DataError, "64-bit"),
            (object(), brevault.NotSupportedError, "object"),
        ]
        for value, error, words in cases:
            with self.subTest(value=value):
                with self.assertRaisesRegex(error, words):
                    self.cur.execute("SELECT ?", [value])
        # The connection is still in step with the server.
        self.assertEqual(self.one("SELECT 1"), (1,))


HOSTILE = [
    "'",
    "''",
    "\\",
    "\\'",
    "'\\",
    "x'); DROP TABLE canary; --",
    "'; DROP TABLE canary; SELECT '",
    "E'\\'; DROP TABLE canary; --",
    "line one\nDROP TABLE canary\n",
    "cr\r\nlf\n\r",
    "tab\there",
    "".join(chr(c) for c in range(1, 32)) + "\x7f",
    "/* not a comment */ -- nor this",
    "? :name ?",
    "\\u0041 is not A",
    "\\n is not a newline",
    "naïve façade ½ — ☃ \U0001F4A9 \u2028 \u0085",
    '"double" `back`',
    "x" * 50000,
]


class HostileParameterTest(DriverTestCase):
    def setUp(self):
        super().setUp()
        self.cur.execute("CREATE TABLE canary (id INT)")
        self.cur.execute("INSERT INTO canary VALUES (7)")
        self.cur.execute("CREATE TABLE hostile (id INT, s STRING)")

    def tearDown(self):
        self.cur.execute("DROP TABLE hostile")
        self.cur.execute("DROP TABLE canary")
        super().tearDown()

    def test_each_string_arrives_byte_for_byte_and_nothing_else_runs(self):
        for i, text in enumerate(HOSTILE):
            with self.subTest(i=i):
                self.cur.execute("INSERT INTO hostile VALUES (?, ?)", (i, text))
                self.assertEqual(self.cur.rowcount, 1)
                self.assertEqual(self.one("SELECT s FROM hostile WHERE id = :id", {"id": i}), (text,))
                self.assertEqual(self.one("SELECT ?", [text]), (text,))
        self.cur.execute("SELECT id, s FROM hostile")
        self.assertEqual(self.cur.fetchall(), list(enumerate(HOSTILE)))
        self.assertEqual(self.one("SELECT id FROM canary"), (7,))

    def test_placeholders_inside_literals_names_and_comments_stay_text(self):
        row = self.one("SELECT '?', E'\\'?', \"?\", ? /* ? */ -- ?\n , ':x'", ["real"])
        self.assertEqual(row, ("?", "'?", "?", "real", ":x"))
        self.assertEqual(self.one("SELECT ':a', :a -- :a", {"a": "A"}), (":a", "A"))


class ErrorMappingTest(DriverTestCase):
    def test_server_errors_raise_their_class_with_the_server_message(self):
        self.cur.execute("CREATE TABLE e (id INT, name STRING NOT NULL)")
        cases = [
            ("SELEC 1", brevault.ProgrammingError, None),
            ("SELECT * FROM nosuch", brevault.ProgrammingError, "table not found: nosuch"),
            ("SELECT nosuch FROM e", brevault.ProgrammingError, "column not found: nosuch"),
            ("CREATE TABLE e (id INT)", brevault.ProgrammingError, None),
            ("INSERT INTO e VALUES ('abc', 'x')", brevault.DataError, None),
            ("SELECT CAST('abc' AS INT)", brevault.DataError, "cannot cast 'abc' to INT"),
            ("INSERT INTO e VALUES (1, NULL)", brevault.IntegrityError, "cannot store null in NOT NULL column name"),
        ]
        for sql, error, message in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(error) as caught:
                    self.cur.execute(sql)
                self.assertIsInstance(caught.exception, brevault.DatabaseError)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)
        # Every error was one reply: the connection goes on.
        self.assertEqual(self.one("SELECT 1"), (1,))

    def test_misuse_of_the_interface(self):
        cases = [
            (lambda: self.cur.execute("SELECT ?, ?", [1]), brevault.ProgrammingError),
            (lambda: self.cur.execute("SELECT ?", [1, 2]), brevault.ProgrammingError),
            (lambda: self.cur.execute("SELECT :a", {"b": 1}), brevault.ProgrammingError),
            (lambda: self.cur.execute("SELECT ?", "x"), brevault.ProgrammingError),
            (lambda: self.cur.execute("SELECT 'open"), brevault.ProgrammingError),
            (lambda: self.cur.execute("SELECT 'a\nb'"), brevault.ProgrammingError),
            (lambda: (self.cur.execute("CREATE TABLE m (id INT)"), self.cur.fetchone()), brevault.ProgrammingError),
        ]
        for call, error in cases:
            with self.subTest(error=error.__name__):
                self.assertRaises(error, call)
        self.cur.close()
        self.assertRaises(brevault.InterfaceError, self.cur.execute, "SELECT 1")
        self.conn.close()
        self.assertRaises(brevault.InterfaceError, self.conn.cursor)

    def test_connecting_where_no_server_listens(self):
        with self.assertRaises(brevault.OperationalError):
            brevault.connect(host="127.0.0.1", port=free_port(), timeout=5)
        with self.assertRaises(brevault.ProgrammingError):
            SERVER.connect(database="no_such_db")


class CursorTest(DriverTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with SERVER.connect(database=cls.database) as conn:
            cur = conn.cursor()
            cur.execute("CREATE TABLE n (id INT, s STRING)")
            cur.execute("INSERT INTO n VALUES " + ", ".join("(%d, 's%d')" % (i, i) for i in range(10)))

    def test_fetch_styles_and_rowcount(self):
        self.cur.execute("SELECT id FROM n")
        self.assertEqual(self.cur.rowcount, -1)
        self.assertEqual(self.cur.fetchone(), (0,))
        self.assertEqual(self.cur.fetchmany(), [(1,)])
        self.cur.arraysize = 3
        self.assertEqual(self.cur.fetchmany(), [(2,), (3,), (4,)])
        self.assertEqual(self.cur.fetchmany(2), [(5,), (6,)])
        self.assertEqual(list(self.cur), [(7,), (8,), (9,)])
        self.assertEqual(self.cur.fetchone(), None)
        self.assertEqual(self.cur.fetchall(), [])
        self.assertEqual(self.cur.rowcount, 10)

    def test_a_new_statement_skips_the_unread_rows_of_the_last(self):
        other = self.conn.cursor()
        self.cur.execute("SELECT id FROM n")
        self.assertEqual(self.cur.fetchone(), (0,))
        other.execute("SELECT s FROM n WHERE id = ?", [4])
        self.assertEqual(other.fetchall(), [("s4",)])
        self.assertEqual(self.cur.fetchall(), [])
        self.cur.execute("SELECT COUNT(*) FROM n")
        self.assertEqual(self.cur.fetchall(), [(10,)])

    def test_statements_without_rows(self):
        self.cur.execute("CREATE TABLE w (id INT)")
        self.assertIsNone(self.cur.description)
        self.cur.executemany("INSERT INTO w VALUES (:id)", [{"id": i} for i in range(5)])
        self.assertEqual(self.cur.rowcount, 5)
        self.cur.execute("INSERT INTO w VALUES (1), (2)")
        self.assertEqual(self.cur.rowcount, 2)
        self.conn.commit()
        self.conn.rollback()
        with self.assertRaises(brevault.ProgrammingError):
            self.cur.executemany("SELECT ?", [[1]])

    def test_module_globals(self):
        self.assertEqual((brevault.apilevel, brevault.threadsafety, brevault.paramstyle), ("2.0", 1, "qmark"))
        for name in ("Warning", "InterfaceError", "DatabaseError"):
            self.assertTrue(issubclass(getattr(brevault, name), Exception))
        for name in ("DataError", "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                     "NotSupportedError"):
            self.assertTrue(issubclass(getattr(brevault, name), brevault.DatabaseError))


class RestartTest(unittest.TestCase):
    def test_old_connection_fails_and_a_new_one_works_after_restart(self):
        server = Server().start()
        try:
            conn = server.connect()
            cur = conn.cursor()
            cur.execute("CREATE DATABASE r")
            cur.execute("USE r")
            cur.execute("CREATE TABLE t (id INT)")
            cur.execute("INSERT INTO t VALUES (?)", [1])
            server.stop()
            server.start()
            with self.assertRaises(brevault.OperationalError):
                cur.execute("SELECT id FROM t")
            self.assertTrue(conn.closed)
            with self.assertRaises(brevault.InterfaceError):
                cur.execute("SELECT id FROM t")
            with server.connect(database="r") as again:
                c = again.cursor()
                c.execute("SELECT id FROM t")
                self.assertEqual(c.fetchall(), [(1,)])
        finally:
            server.remove()


if __name__ == "__main__":
    unittest.main()
