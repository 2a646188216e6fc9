// Generated SELECTs over small random tables, run by Brevault's query pipeline and by SQLite
// over the same data, the results compared as multisets (as lists when ORDER BY fixes the
// order). The generator keeps to what the two agree on: it writes "=" and "<>" as SQLite's
// null-safe IS and IS NOT (in Brevault null = null holds), uses no NOT and no "/" (SQLite
// divides integers as integers), compares numbers with numbers and texts with texts, and
// makes floats multiples of 0.5. Cells compare by value: an integral float equals the
// integer (Brevault writes 2.0 as "2", SQLite as "2.0").

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "engine/exec/test_tables.h"

namespace brevault::engine::exec {
namespace {

using namespace testing;

struct ColumnSpec {
  std::string name;
  char kind;  // 'i' integer, 'f' float, 's' text
};

const std::vector<ColumnSpec> kColumnsA = {{"id", 'i'}, {"x", 'i'}, {"y", 'f'}, {"s", 's'}};
const std::vector<ColumnSpec> kColumnsB = {{"id", 'i'}, {"a_id", 'i'}, {"z", 'i'}, {"t", 's'}};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(Int(0, static_cast<int>(items.size()) - 1))];
  }

  Value Cell(char kind) {
    if (Chance(15)) return Value();
    switch (kind) {
      case 'i':
        return Value::Int(Int(-3, 6));
      case 'f':
        return Value::Float(Int(-4, 12) * 0.5);
      default:
        return Value::Text(Pick(std::vector<std::string>{"a", "b", "ab", "B", "c", ""}));
    }
  }

  std::vector<Row> Rows(const std::vector<ColumnSpec>& columns) {
    std::vector<Row> rows(static_cast<std::size_t>(Chance(5) ? 0 : Int(3, 20)));
    for (Row& row : rows) {
      for (const ColumnSpec& column : columns) row.push_back(Cell(column.kind));
    }
    return rows;
  }

 private:
  std::mt19937 rng_;
};

// One generated query in both dialects.
struct Query {
  std::string brevault;
  std::string sqlite;
  bool ordered = false;
};

// Builds a query from fragments that each have a Brevault and a SQLite spelling.
class QueryBuilder {
 public:
  explicit QueryBuilder(Generator& gen) : gen_(gen) {}

  Query Make() {
    switch (gen_.Int(0, 5)) {
      case 0:
      case 1:
        return simple();
      case 2:
        return grouped();
      case 3:
        return joined();
      case 4:
        return fromSubquery();
      default:
        return inSubquery();
    }
  }

 private:
  struct Text {
    std::string b, s;  // Brevault, SQLite
    Text& operator+=(const Text& other) {
      b += other.b;
      s += other.s;
      return *this;
    }
  };
  static Text same(const std::string& text) { return {text, text}; }

  std::string column(const std::string& table, char kind, const std::vector<ColumnSpec>& columns) {
    std::vector<std::string> names;
    for (const ColumnSpec& c : columns) {
      if (c.kind == kind || (kind == 'n' && c.kind != 's')) names.push_back(c.name);
    }
    std::string name = gen_.Pick(names);
    return table.empty() ? name : table + "." + name;
  }

  std::string numberLiteral() { return gen_.Chance(70) ? std::to_string(gen_.Int(-2, 5)) : std::to_string(gen_.Int(-2, 5)) + ".5"; }

  Text numeric(const std::string& table, const std::vector<ColumnSpec>& columns, int depth = 0) {
    if (depth < 2 && gen_.Chance(30)) {
      std::string op = gen_.Pick(std::vector<std::string>{"+", "-", "*"});
      Text left = numeric(table, columns, depth + 1);
      Text right = gen_.Chance(50) ? same(std::to_string(gen_.Int(0, 3))) : numeric(table, columns, depth + 1);
      return {"(" + left.b + " " + op + " " + right.b + ")", "(" + left.s + " " + op + " " + right.s + ")"};
    }
    return same(column(table, 'n', columns));
  }

  Text comparison(const std::string& table, const std::vector<ColumnSpec>& columns) {
    std::string op = gen_.Pick(std::vector<std::string>{"=", "<>", "<", "<=", ">", ">="});
    auto sqliteOp = [](const std::string& o) { return o == "=" ? std::string("IS") : o == "<>" ? "IS NOT" : o; };
    bool has_text = std::any_of(columns.begin(), columns.end(), [](const ColumnSpec& c) { return c.kind == 's'; });
    switch (gen_.Int(has_text ? 0 : 1, 4)) {
      case 0: {
        std::string text = gen_.Pick(std::vector<std::string>{"'a'", "'ab'", "'b'", "''"});
        std::string col = column(table, 's', columns);
        return {col + " " + op + " " + text, col + " " + sqliteOp(op) + " " + text};
      }
      case 1: {
        std::string col = column(table, 'n', columns);
        return same(col + (gen_.Chance(50) ? " IS NULL" : " IS NOT NULL"));
      }
      case 2: {
        std::string col = column(table, 'n', columns);
        std::string low = std::to_string(gen_.Int(-2, 2)), high = std::to_string(gen_.Int(2, 6));
        return same(col + " BETWEEN " + low + " AND " + high);
      }
      default: {
        Text left = numeric(table, columns);
        std::string right = gen_.Chance(70) ? numberLiteral() : column(table, 'n', columns);
        return {left.b + " " + op + " " + right, left.s + " " + sqliteOp(op) + " " + right};
      }
    }
  }

  Text condition(const std::string& table, const std::vector<ColumnSpec>& columns, int depth = 0) {
    if (depth < 2 && gen_.Chance(35)) {
      std::string op = gen_.Chance(40) ? " AND " : " OR ";
      Text left = condition(table, columns, depth + 1);
      Text right = condition(table, columns, depth + 1);
      return {"(" + left.b + op + right.b + ")", "(" + left.s + op + right.s + ")"};
    }
    return comparison(table, columns);
  }

  // ORDER BY every output column, so that LIMIT picks a fixed set of rows.
  void orderAndLimit(Query& query, std::size_t items) {
    if (!gen_.Chance(45)) return;
    std::string order = " ORDER BY ";
    for (std::size_t i = 1; i <= items; ++i) {
      order += (i > 1 ? ", " : "") + std::to_string(i) + (gen_.Chance(40) ? " DESC" : "");
    }
    if (gen_.Chance(60)) {
      order += " LIMIT " + std::to_string(gen_.Int(gen_.Chance(10) ? 0 : 1, 6));
      if (gen_.Chance(40)) order += " OFFSET " + std::to_string(gen_.Int(0, 3));
    }
    query.brevault += order;
    query.sqlite += order;
    query.ordered = true;
  }

  Query simple() {
    std::size_t count = static_cast<std::size_t>(gen_.Int(1, 3));
    Text items;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) items += same(", ");
      items += gen_.Chance(60) ? same(gen_.Pick(kColumnsA).name) : numeric("", kColumnsA);
    }
    std::string distinct = gen_.Chance(25) ? "DISTINCT " : "";
    Query q{"SELECT " + distinct + items.b + " FROM a", "SELECT " + distinct + items.s + " FROM a"};
    if (gen_.Chance(75)) {
      Text where = condition("", kColumnsA);
      q.brevault += " WHERE " + where.b;
      q.sqlite += " WHERE " + where.s;
    }
    orderAndLimit(q, count);
    return q;
  }

  Text aggregate(const std::string& table, const std::vector<ColumnSpec>& columns) {
    switch (gen_.Int(0, 6)) {
      case 0:
        return same("COUNT(*)");
      case 1:
        return same("COUNT(" + column(table, 'n', columns) + ")");
      case 2:
        return same("COUNT(DISTINCT " + column(table, 'n', columns) + ")");
      case 3:
        return same("SUM(" + column(table, 'n', columns) + ")");
      case 4:
        return same("AVG(" + column(table, 'n', columns) + ")");
      case 5:
        return same("MIN(" + column(table, gen_.Chance(50) ? 's' : 'n', columns) + ")");
      default:
        return same("MAX(" + column(table, gen_.Chance(50) ? 's' : 'n', columns) + ")");
    }
  }

  Query grouped() {
    bool by_key = gen_.Chance(70);
    std::string key = by_key ? gen_.Pick(std::vector<std::string>{"x", "s", "y"}) : "";
    Text items = by_key ? same(key + ", ") : same("");
    std::size_t count = static_cast<std::size_t>(gen_.Int(1, 3));
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) items += same(", ");
      items += aggregate("", kColumnsA);
    }
    Query q{"SELECT " + items.b + " FROM a", "SELECT " + items.s + " FROM a"};
    if (gen_.Chance(50)) {
      Text where = condition("", kColumnsA);
      q.brevault += " WHERE " + where.b;
      q.sqlite += " WHERE " + where.s;
    }
    if (by_key) {
      q.brevault += " GROUP BY " + key;
      q.sqlite += " GROUP BY " + key;
      if (gen_.Chance(40)) {
        std::string having = " HAVING COUNT(*) > " + std::to_string(gen_.Int(0, 2));
        q.brevault += having;
        q.sqlite += having;
      }
      orderAndLimit(q, count + 1);
    }
    return q;
  }

  Query joined() {
    std::string kind = gen_.Pick(std::vector<std::string>{"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN"});
    Text on;
    if (kind != "CROSS JOIN") {
      if (gen_.Chance(75)) {
        on = {" ON a.x = b.a_id", " ON a.x IS b.a_id"};
      } else {
        on = same(" ON a.y < b.z");
      }
      if (gen_.Chance(30)) {
        Text extra = comparison("b", kColumnsB);
        on.b += " AND " + extra.b;
        on.s += " AND " + extra.s;
      }
    }
    std::string items = gen_.Chance(20) ? "COUNT(*)" : "a.id, a.s, b.id, b.z";
    std::size_t count = items == "COUNT(*)" ? 1 : 4;
    Query q{"SELECT " + items + " FROM a " + kind + " b" + on.b, "SELECT " + items + " FROM a " + kind + " b" + on.s};
    if (gen_.Chance(40)) {
      Text where = condition("a", kColumnsA);
      q.brevault += " WHERE " + where.b;
      q.sqlite += " WHERE " + where.s;
    }
    if (count > 1) orderAndLimit(q, count);
    return q;
  }

  Query fromSubquery() {
    Text where = condition("", kColumnsA);
    Text outer = gen_.Chance(50) ? condition("s", {{"x", 'i'}, {"y", 'f'}}) : same("s.x IS NOT NULL");
    std::string distinct = gen_.Chance(30) ? "DISTINCT " : "";
    Query q{"SELECT s.x, s.y FROM (SELECT " + distinct + "x, y FROM a WHERE " + where.b + ") AS s WHERE " + outer.b,
            "SELECT s.x, s.y FROM (SELECT " + distinct + "x, y FROM a WHERE " + where.s + ") AS s WHERE " + outer.s};
    orderAndLimit(q, 2);
    return q;
  }

  Query inSubquery() {
    Text inner = gen_.Chance(50) ? condition("", kColumnsB) : same("id IS NOT NULL");
    std::string tail = "SELECT z FROM b WHERE z IS NOT NULL AND ";
    Query q{"SELECT id, x FROM a WHERE x IN (" + tail + inner.b + ")", "SELECT id, x FROM a WHERE x IN (" + tail + inner.s + ")"};
    orderAndLimit(q, 2);
    return q;
  }

  Generator& gen_;
};

// A cell in a form both sides agree on.
std::string Canonical(const Value& value) {
  if (value.IsNull()) return "NULL";
  if (value.IsText()) return "'" + value.AsText() + "'";
  double d = value.IsInt() ? static_cast<double>(value.AsInt()) : value.AsFloat();
  if (value.IsInt()) return std::to_string(value.AsInt());
  if (std::trunc(d) == d && std::abs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.12g", d);
  return buffer;
}

class Sqlite {
 public:
  Sqlite() { sqlite3_open(":memory:", &db_); }
  ~Sqlite() { sqlite3_close(db_); }

  void Load(const std::string& name, const std::vector<ColumnSpec>& columns, const std::vector<Row>& rows) {
    std::string create = "CREATE TABLE " + name + " (";
    std::string insert = "INSERT INTO " + name + " VALUES (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      create += (i ? ", " : "") + columns[i].name +
                (columns[i].kind == 'i' ? " INTEGER" : columns[i].kind == 'f' ? " REAL" : " TEXT");
      insert += i ? ", ?" : "?";
    }
    ASSERT_EQ(sqlite3_exec(db_, (create + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, (insert + ")").c_str(), -1, &stmt, nullptr), SQLITE_OK);
    for (const Row& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        const Value& v = row[i];
        int at = static_cast<int>(i + 1);
        if (v.IsNull()) sqlite3_bind_null(stmt, at);
        if (v.IsInt()) sqlite3_bind_int64(stmt, at, v.AsInt());
        if (v.IsFloat()) sqlite3_bind_double(stmt, at, v.AsFloat());
        if (v.IsText()) sqlite3_bind_text(stmt, at, v.AsText().c_str(), -1, SQLITE_TRANSIENT);
      }
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
  }

  // Rows as canonical lines; "error: ..." on failure.
  std::vector<std::string> Run(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    }
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        Value v;
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            v = Value::Int(sqlite3_column_int64(stmt, i));
            break;
          case SQLITE_FLOAT:
            v = Value::Float(sqlite3_column_double(stmt, i));
            break;
          case SQLITE_TEXT:
            v = Value::Text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
            break;
          default:
            break;
        }
        line += (i ? "|" : "") + Canonical(v);
      }
      rows.push_back(std::move(line));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> RunBrevault(TableResolver& tables, const std::string& text) {
  Result<sql::NodePtr> parsed = sql::ParseSQL(text);
  if (!parsed) return {"parse error: " + parsed.error().Message()};
  QueryContext context{&tables, nullptr};
  Result<ResultSet> result = RunSelect(dynamic_cast<const sql::SelectStatement&>(**parsed), context);
  if (!result) return {"error: " + result.error().Message()};
  std::vector<std::string> rows;
  for (const Row& row : result->rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + Canonical(row[i]);
    rows.push_back(std::move(line));
  }
  return rows;
}

TEST(DifferentialTest, GeneratedQueriesAgreeWithSqlite) {
  constexpr int kDatasets = 12;
  constexpr int kQueriesPerDataset = 30;
  int compared = 0;
  for (int dataset = 0; dataset < kDatasets; ++dataset) {
    Generator gen(static_cast<std::uint32_t>(1000 + dataset));
    std::vector<Row> a = gen.Rows(kColumnsA), b = gen.Rows(kColumnsB);
    FakeTables tables;
    std::vector<std::string> names_a, names_b;
    for (const ColumnSpec& c : kColumnsA) names_a.push_back(c.name);
    for (const ColumnSpec& c : kColumnsB) names_b.push_back(c.name);
    tables.Add("a", names_a, a);
    tables.Add("b", names_b, b);
    Sqlite sqlite;
    sqlite.Load("a", kColumnsA, a);
    sqlite.Load("b", kColumnsB, b);
    QueryBuilder builder(gen);
    for (int i = 0; i < kQueriesPerDataset; ++i) {
      Query query = builder.Make();
      SCOPED_TRACE("dataset " + std::to_string(dataset) + "\nBrevault: " + query.brevault + "\nSQLite:   " + query.sqlite);
      std::vector<std::string> expected = sqlite.Run(query.sqlite);
      std::vector<std::string> actual = RunBrevault(tables, query.brevault);
      ASSERT_FALSE(!expected.empty() && expected.front().starts_with("error:")) << expected.front();
      if (!query.ordered) {
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
      }
      EXPECT_EQ(actual, expected);
      ++compared;
    }
  }
  EXPECT_EQ(compared, kDatasets * kQueriesPerDataset);
}

}  // namespace
}  // namespace brevault::engine::exec
