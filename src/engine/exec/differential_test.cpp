// Generated SELECTs over small random tables, run by Brevault's query pipeline and by SQLite
// over the same data, the results compared as multisets (as lists when ORDER BY fixes the
// order). The generator keeps to what the two agree on: it writes "=" and "<>" as SQLite's
// null-safe IS and IS NOT (in Brevault null = null holds), uses no NOT and no "/" (SQLite
// divides integers as integers), compares numbers with numbers and texts with texts, and
// makes floats multiples of 0.5. Cells compare by value: an integral float equals the
// integer (Brevault writes 2.0 as "2", SQLite as "2.0"; so ROUND, FLOOR, CEIL and MOD, which
// give SQLite floats where Brevault keeps integers, compare by value too).
//
// Built-in functions stand wherever a value does (select list, WHERE, ORDER BY, GROUP BY keys,
// aggregate arguments, around aggregates, HAVING, join output), spelled for SQLite where it
// differs:
//   CONCAT(a, b)        -> (COALESCE(a, '') || COALESCE(b, ''))   SQLite has no CONCAT
//   GREATEST(a, b, c)   -> max(coalesce(a, b, c), coalesce(b, c, a), coalesce(c, a, b)):
//                          SQLite's max/min give null when any argument is null, Brevault
//                          skips nulls; each rotation is null only when all are
//   FLOOR, CEIL, CEILING, POWER, SQRT, MOD are SQLite's optional math functions: probed once,
//                          left out when the library lacks them
// and kept off the corners where the two differ on purpose:
//   - text functions (LOWER, UPPER, LENGTH, SUBSTR, TRIM, REPLACE) take texts only, CONCAT
//     texts and integers: the text form of a float differs ("2" against "2.0");
//   - numeric functions take numbers only: no text-to-number conversions;
//   - texts are ASCII: both map letter case for ASCII only, and beyond ASCII LENGTH and
//     SUBSTR would meet byte sequences that are not UTF-8, which each engine counts its way;
//   - SUBSTR has no negative start or length (SQLite counts those from the end, backwards);
//     start 0 is kept: both count it as the position before the first;
//   - ROUND has no negative digits (SQLite takes them as 0, Brevault rounds to tens), and
//     digits 1 or 2 only on a plain column, whose multiples of 0.5 never round half-way
//     there (SQLite rounds the decimal text, Brevault the binary value: ROUND(0.285, 2) is
//     0.29 in SQLite, 0.28 in Brevault); digits 0 meets exact halves (x.5), which both
//     round away from zero, but never a mean (AVG), which may fall a hair off a half;
//   - POWER has exponents 0 to 3 (no NaN from a negative base, no large values);
//   - no SQRT inside SUM or AVG: summing inexact floats in another order can change the
//     last digits;
//   - GREATEST, LEAST and COALESCE take two or three arguments (SQLite reads max(a) as the
//     aggregate and refuses COALESCE(a));
//   - TYPEOF is left out: the type names differ by design (Brevault says "Int64").
//
// A second test writes one mistake into a generated query (an unknown column or function, a
// wrong argument count, an aggregate in WHERE, a JOIN condition, GROUP BY or another
// aggregate's argument) and checks that Brevault refuses every query SQLite refuses, with
// its own message for each mistake, and nothing SQLite accepts.
//
// A third test runs generated UPDATE and DELETE statements through the engine, on a memory
// table and on a disk table, and through SQLite, comparing the affected-row counts and the
// rows after each statement (MakeChange says what the generated values keep to).
//
// BREVAULT_DIFFERENTIAL_DATASETS (12 unless set) datasets are generated from seeds counting
// up from BREVAULT_DIFFERENTIAL_SEED (1000 unless set); each test prints its counts. A long
// offline run sets a few hundred datasets.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

#include "engine/engine_impl.h"
#include "engine/engine_test_fixture.h"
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

bool HasText(const std::vector<ColumnSpec>& columns) {
  return std::ranges::any_of(columns, [](const ColumnSpec& c) { return c.kind == 's'; });
}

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
        return Value::Text(Pick(std::vector<std::string>{"a", "b", "ab", "B", "c", "", " a", "b "}));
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

// One generated query in both dialects. `refusal` is Brevault's message when the query
// holds a mistake that must fail with a known message.
struct Query {
  std::string brevault;
  std::string sqlite;
  bool ordered = false;
  std::string refusal{};
};

// The one mistake a query may be generated with.
enum class Fault {
  FaultNone,
  FaultUnknownColumn,
  FaultUnknownFunction,
  FaultArgumentCount,
  FaultAggregateInWhere,
  FaultAggregateInJoin,
  FaultAggregateInGroupBy,
  FaultNestedAggregate,
};

// Builds a query from fragments that each have a Brevault and a SQLite spelling. With
// `math`, SQLite has its math functions (FLOOR, CEIL, POWER, SQRT, MOD).
class QueryBuilder {
 public:
  QueryBuilder(Generator& gen, bool math) : gen_(gen), math_(math) {}

  Query Make() {
    switch (gen_.Int(0, 10)) {
      case 0:
      case 1:
        return simple();
      case 2:
        return grouped();
      case 3:
        return joined();
      case 4:
        return fromSubquery();
      case 5:
        return inSubquery();
      case 6:
        return commaJoin();
      case 7:
        return setOperation();
      case 8:
        return withQuery();
      case 9:
        return subqueryExpression();
      default:
        return windowed();
    }
  }

  // An UPDATE or DELETE of table a, with a WHERE most of the time. New values keep to
  // their column's kind as both store it: integer expressions for the integer columns
  // (SQLite would keep 2.5 in an INTEGER column, Brevault refuses it), numbers for y
  // and texts for s; null now and then.
  Query MakeChange() {
    Query q;
    if (gen_.Chance(35)) {
      q = Query{"DELETE FROM a", "DELETE FROM a"};
    } else {
      q = Query{"UPDATE a SET ", "UPDATE a SET "};
      std::vector<std::string> targets = {"x", "y", "s", "id"};
      for (std::size_t i = targets.size() - 1; i > 0; --i) {
        std::swap(targets[i], targets[static_cast<std::size_t>(gen_.Int(0, static_cast<int>(i)))]);
      }
      targets.resize(static_cast<std::size_t>(gen_.Int(1, 3)));
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& target = targets[i];
        Text value;
        if (gen_.Chance(10)) {
          value = same("NULL");
        } else if (target == "y") {
          value = numeric("", kColumnsA);
        } else if (target == "s") {
          value = textual("", kColumnsA);
        } else {
          value = same(gen_.Pick(std::vector<std::string>{"x", "id", "ABS(x)", "(x * 2)", "(id + x)"}) + " " +
                       gen_.Pick(std::vector<std::string>{"+", "-", "*"}) + " " + std::to_string(gen_.Int(0, 3)));
        }
        q.brevault += (i ? ", " : "") + target + " = " + value.b;
        q.sqlite += (i ? ", " : "") + target + " = " + value.s;
      }
    }
    if (gen_.Chance(80)) {
      Text cond = where("", kColumnsA);
      q.brevault += " WHERE " + cond.b;
      q.sqlite += " WHERE " + cond.s;
    }
    return q;
  }

  // A query holding exactly one `fault`, with Brevault's message for it in `refusal` (left
  // empty for a wrong argument count, whose wording depends on the function).
  Query MakeFaulty(Fault fault) {
    using enum Fault;
    for (;;) {
      fault_ = fault;
      refusal_.clear();
      Query q;
      switch (fault) {
        case FaultAggregateInJoin:
          q = joined();
          break;
        case FaultAggregateInGroupBy:
        case FaultNestedAggregate:
          q = grouped();
          break;
        default:
          q = Make();
          break;
      }
      if (fault_ == FaultNone) {
        q.refusal = refusal_;
        return q;
      }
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

  // True once, when the pending fault is `fault` and this site takes it (with `percent`
  // chance, so that the mistake lands anywhere in the query).
  bool injects(Fault fault, int percent) {
    if (fault_ != fault || !gen_.Chance(percent)) return false;
    fault_ = Fault::FaultNone;
    return true;
  }

  std::string column(const std::string& table, char kind, const std::vector<ColumnSpec>& columns) {
    std::vector<std::string> names;
    for (const ColumnSpec& c : columns) {
      if (c.kind == kind || (kind == 'n' && c.kind != 's')) names.push_back(c.name);
    }
    std::string name = gen_.Pick(names);
    if (injects(Fault::FaultUnknownColumn, 15)) {
      name = "nme";
      refusal_ = "column not found: " + (table.empty() ? name : table + "." + name);
    }
    return table.empty() ? name : table + "." + name;
  }

  // `fn(args)` in both dialects, the arguments joined by ", ".
  static Text call(const std::string& fn, const std::vector<Text>& args) {
    Text out = same(fn + "(");
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out += same(", ");
      out += args[i];
    }
    out += same(")");
    return out;
  }

  // GREATEST/LEAST for SQLite: max/min over the rotations of COALESCE(args), null only when
  // every argument is.
  static Text extreme(bool greatest, const std::vector<Text>& args) {
    Text out = call(greatest ? "GREATEST" : "LEAST", args);
    out.s = greatest ? "max(" : "min(";
    for (std::size_t i = 0; i < args.size(); ++i) {
      out.s += i > 0 ? ", coalesce(" : "coalesce(";
      for (std::size_t j = 0; j < args.size(); ++j) out.s += (j > 0 ? ", " : "") + args[(i + j) % args.size()].s;
      out.s += ")";
    }
    out.s += ")";
    return out;
  }

  // A misspelled call standing for a value: an unknown function or a known one with an
  // argument count it does not take (both refused by SQLite too).
  std::optional<Text> faultyCall(const std::string& arg) {
    if (injects(Fault::FaultUnknownFunction, 20)) {
      refusal_ = "function not found: FROB";
      return same("FROB(" + arg + ")");
    }
    if (injects(Fault::FaultArgumentCount, 20)) {
      std::vector<std::string> calls = {"ABS(" + arg + ", 1)", "ROUND(" + arg + ", 1, 2)", "NULLIF(" + arg + ")",
                                        "IFNULL(" + arg + ", 1, 2)", "LENGTH()", "REPLACE(" + arg + ", 'a')",
                                        "SUBSTR(" + arg + ")", "TRIM(" + arg + ", 'a', 'b')", "LOWER(" + arg + ", 1)"};
      if (math_) calls.insert(calls.end(), {"SQRT(" + arg + ", 2)", "MOD(" + arg + ")", "POWER(" + arg + ")"});
      return same(gen_.Pick(calls));
    }
    return std::nullopt;
  }

  std::string numberLiteral() { return gen_.Chance(70) ? std::to_string(gen_.Int(-2, 5)) : std::to_string(gen_.Int(-2, 5)) + ".5"; }

  Text numeric(const std::string& table, const std::vector<ColumnSpec>& columns, int depth = 0) {
    if (depth < 2 && gen_.Chance(30)) {
      std::string op = gen_.Pick(std::vector<std::string>{"+", "-", "*"});
      Text left = numeric(table, columns, depth + 1);
      Text right = gen_.Chance(50) ? same(std::to_string(gen_.Int(0, 3))) : numeric(table, columns, depth + 1);
      return {"(" + left.b + " " + op + " " + right.b + ")", "(" + left.s + " " + op + " " + right.s + ")"};
    }
    if (depth < 2 && gen_.Chance(30)) return numericCall(table, columns, depth + 1);
    std::string col = column(table, 'n', columns);
    if (std::optional<Text> faulty = faultyCall(col)) return *faulty;
    return same(col);
  }

  Text numericCall(const std::string& table, const std::vector<ColumnSpec>& columns, int depth) {
    auto arg = [&] { return numeric(table, columns, depth); };
    for (;;) {
      switch (gen_.Int(0, 12)) {
        case 0:
          return call("ABS", {arg()});
        case 1:
          if (gen_.Chance(50)) return call("ROUND", {arg()});
          return call("ROUND", {arg(), same("0")});
        case 2:  // digits only on a column: its halves never round half-way there
          return call("ROUND", {same(column(table, 'n', columns)), same(std::to_string(gen_.Int(1, 2)))});
        case 3:
          if (!math_) continue;
          return call(gen_.Pick(std::vector<std::string>{"FLOOR", "CEIL", "CEILING"}), {arg()});
        case 4: {
          if (!math_) continue;
          Text divisor = gen_.Chance(50) ? same(gen_.Pick(std::vector<std::string>{"2", "3", "-2", "0", "1.5"})) : arg();
          return call("MOD", {arg(), divisor});
        }
        case 5:
          if (!math_) continue;
          return call("POWER", {arg(), same(std::to_string(gen_.Int(0, 3)))});
        case 6:
          if (!math_ || exact_) continue;
          return call("SQRT", {arg()});
        case 7:
          if (!HasText(columns)) continue;
          return call("LENGTH", {textual(table, columns, depth)});
        case 8:
          return call(gen_.Chance(50) ? "COALESCE" : "IFNULL", {arg(), arg()});
        case 9:
          return call("COALESCE", {arg(), arg(), arg()});
        case 10:
          return call("NULLIF", {arg(), gen_.Chance(50) ? same(numberLiteral()) : arg()});
        default: {
          std::vector<Text> args = {arg(), arg()};
          if (gen_.Chance(40)) args.push_back(gen_.Chance(50) ? same(numberLiteral()) : arg());
          return extreme(gen_.Chance(50), args);
        }
      }
    }
  }

  std::string textLiteral() { return gen_.Pick(std::vector<std::string>{"'a'", "'ab'", "'b'", "''", "' '", "'b '"}); }

  // A text-valued expression; `columns` must hold a text column.
  Text textual(const std::string& table, const std::vector<ColumnSpec>& columns, int depth = 0) {
    if (depth < 2 && gen_.Chance(35)) return textCall(table, columns, depth + 1);
    std::string col = column(table, 's', columns);
    if (std::optional<Text> faulty = faultyCall(col)) return *faulty;
    return same(col);
  }

  Text textCall(const std::string& table, const std::vector<ColumnSpec>& columns, int depth) {
    auto arg = [&] { return textual(table, columns, depth); };
    switch (gen_.Int(0, 9)) {
      case 0:
        return call(gen_.Chance(50) ? "LOWER" : "UPPER", {arg()});
      case 1: {
        // No negative start or length: SQLite counts those from the end.
        Text start = gen_.Chance(70) ? same(std::to_string(gen_.Int(0, 4))) : call("ABS", {same(column(table, 'i', columns))});
        std::vector<Text> args = {arg(), start};
        if (gen_.Chance(60)) args.push_back(same(std::to_string(gen_.Int(0, 3))));
        return call(gen_.Chance(50) ? "SUBSTR" : "SUBSTRING", args);
      }
      case 2: {
        std::vector<Text> args = {arg()};
        if (gen_.Chance(50)) args.push_back(same(textLiteral()));
        return call(gen_.Pick(std::vector<std::string>{"TRIM", "LTRIM", "RTRIM"}), args);
      }
      case 3:
        return call("REPLACE", {arg(), same(textLiteral()), same(gen_.Pick(std::vector<std::string>{"'x'", "''", "'ba'"}))});
      case 4: {
        std::vector<Text> args = {arg(), gen_.Chance(30) ? same(column(table, 'i', columns)) : arg()};
        if (gen_.Chance(30)) args.push_back(arg());
        Text out = call("CONCAT", args);
        out.s = "(";
        for (std::size_t i = 0; i < args.size(); ++i) out.s += (i > 0 ? " || COALESCE(" : "COALESCE(") + args[i].s + ", '')";
        out.s += ")";
        return out;
      }
      case 5:
        return call(gen_.Chance(50) ? "COALESCE" : "IFNULL", {arg(), gen_.Chance(50) ? same(textLiteral()) : arg()});
      case 6:
        return call("NULLIF", {arg(), gen_.Chance(50) ? same(textLiteral()) : arg()});
      case 7:
        return extreme(gen_.Chance(50), {arg(), arg()});
      default:
        return arg();
    }
  }

  // An aggregate in WHERE (of the query or a subquery), refused by both.
  std::optional<Text> aggregateInWhere(const std::string& table, const std::vector<ColumnSpec>& columns) {
    if (!in_where_ || !injects(Fault::FaultAggregateInWhere, 40)) return std::nullopt;
    refusal_ = "aggregate functions are not allowed in WHERE";
    std::string agg = gen_.Pick(std::vector<std::string>{"SUM", "COUNT", "MAX", "AVG"});
    return same(agg + "(" + column(table, 'n', columns) + ") > 1");
  }

  Text comparison(const std::string& table, const std::vector<ColumnSpec>& columns) {
    if (std::optional<Text> misuse = aggregateInWhere(table, columns)) return *misuse;
    std::string op = gen_.Pick(std::vector<std::string>{"=", "<>", "<", "<=", ">", ">="});
    auto sqliteOp = [](const std::string& o) { return o == "=" ? std::string("IS") : o == "<>" ? "IS NOT" : o; };
    switch (gen_.Int(HasText(columns) ? 0 : 1, 4)) {
      case 0: {
        std::string text = gen_.Pick(std::vector<std::string>{"'a'", "'ab'", "'b'", "''"});
        Text left = textual(table, columns);
        return {left.b + " " + op + " " + text, left.s + " " + sqliteOp(op) + " " + text};
      }
      case 1: {
        std::string col = column(table, 'n', columns);
        return same(col + (gen_.Chance(50) ? " IS NULL" : " IS NOT NULL"));
      }
      case 2: {
        Text value = gen_.Chance(70) ? same(column(table, 'n', columns)) : numeric(table, columns);
        std::string low = std::to_string(gen_.Int(-2, 2)), high = std::to_string(gen_.Int(2, 6));
        value += same(" BETWEEN " + low + " AND " + high);
        return value;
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

  // A condition for a WHERE clause, where an aggregate mistake may land.
  Text where(const std::string& table, const std::vector<ColumnSpec>& columns) {
    in_where_ = true;
    Text out = condition(table, columns);
    in_where_ = false;
    return out;
  }

  // ORDER BY every output column, so that LIMIT picks a fixed set of rows; now and then a
  // key from `lead` sorts first (rows equal in every output column are alike whatever it
  // says).
  void orderAndLimit(Query& query, std::size_t items, const std::function<Text()>& lead = nullptr) {
    if (!gen_.Chance(45)) return;
    Text order = same(" ORDER BY ");
    if (lead && gen_.Chance(30)) {
      order += lead();
      order += same(gen_.Chance(40) ? " DESC, " : ", ");
    }
    for (std::size_t i = 1; i <= items; ++i) {
      order += same((i > 1 ? ", " : "") + std::to_string(i) + (gen_.Chance(40) ? " DESC" : ""));
    }
    if (gen_.Chance(60)) {
      order += same(" LIMIT " + std::to_string(gen_.Int(gen_.Chance(10) ? 0 : 1, 6)));
      if (gen_.Chance(40)) order += same(" OFFSET " + std::to_string(gen_.Int(0, 3)));
    }
    query.brevault += order.b;
    query.sqlite += order.s;
    query.ordered = true;
  }

  Query simple() {
    std::size_t count = static_cast<std::size_t>(gen_.Int(1, 3));
    Text items;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) items += same(", ");
      int pick = gen_.Int(0, 9);
      items += pick < 5 ? same(gen_.Pick(kColumnsA).name) : pick < 8 ? numeric("", kColumnsA) : textual("", kColumnsA);
    }
    std::string distinct = gen_.Chance(25) ? "DISTINCT " : "";
    Query q{"SELECT " + distinct + items.b + " FROM a", "SELECT " + distinct + items.s + " FROM a"};
    if (gen_.Chance(75)) {
      Text cond = where("", kColumnsA);
      q.brevault += " WHERE " + cond.b;
      q.sqlite += " WHERE " + cond.s;
    }
    std::function<Text()> lead;
    if (distinct.empty()) lead = [&] { return gen_.Chance(50) ? numeric("", kColumnsA) : textual("", kColumnsA); };
    orderAndLimit(q, count, lead);
    return q;
  }

  // The argument of an aggregate: a column or, now and then, an expression over columns.
  Text aggregateArgument(const std::string& table, char kind, const std::vector<ColumnSpec>& columns, bool exact) {
    if (!gen_.Chance(40)) return same(column(table, kind, columns));
    exact_ = exact;
    Text out = kind == 's' ? textual(table, columns) : numeric(table, columns);
    exact_ = false;
    return out;
  }

  Text aggregate(const std::string& table, const std::vector<ColumnSpec>& columns) {
    if (injects(Fault::FaultNestedAggregate, 50)) {
      refusal_ = "aggregate functions are not allowed in aggregate arguments";
      Text inner = aggregate(table, columns);
      if (gen_.Chance(30)) inner = call("ABS", {inner});
      return call(gen_.Pick(std::vector<std::string>{"SUM", "COUNT", "MAX", "MIN", "AVG"}), {inner});
    }
    switch (gen_.Int(0, 6)) {
      case 0:
        return same("COUNT(*)");
      case 1:
        return call("COUNT", {aggregateArgument(table, 'n', columns, false)});
      case 2:
        return same("COUNT(DISTINCT " + column(table, 'n', columns) + ")");
      case 3:
        return call("SUM", {aggregateArgument(table, 'n', columns, true)});
      case 4:
        return call("AVG", {aggregateArgument(table, 'n', columns, true)});
      case 5:
        return call("MIN", {aggregateArgument(table, gen_.Chance(50) ? 's' : 'n', columns, false)});
      default:
        return call("MAX", {aggregateArgument(table, gen_.Chance(50) ? 's' : 'n', columns, false)});
    }
  }

  // An aggregate under a scalar function, evaluated once per group.
  Text aggregateInCall(const std::string& table, const std::vector<ColumnSpec>& columns) {
    auto number = [&](const std::string& fn, bool exact) { return call(fn, {aggregateArgument(table, 'n', columns, exact)}); };
    auto text = [&](const std::string& fn) { return call(fn, {aggregateArgument(table, 's', columns, false)}); };
    switch (gen_.Int(0, 7)) {
      case 0:
        return call("ABS", {number("SUM", true)});
      case 1:
        return call("COALESCE", {number("MAX", false), same("0")});
      case 2:
        return call(gen_.Chance(50) ? "LOWER" : "UPPER", {text(gen_.Chance(50) ? "MIN" : "MAX")});
      case 3:
        return call("LENGTH", {text("MAX")});
      case 4:  // not over AVG: a mean may fall a hair off a half, where the two round apart
        return call("ROUND", {number("SUM", true)});
      case 5:
        return extreme(gen_.Chance(50), {number("MIN", false), number("MAX", false)});
      case 6:
        return call("NULLIF", {same("COUNT(*)"), same("1")});
      default: {
        Text least = text("MIN");
        Text out = call("CONCAT", {least, same("COUNT(*)")});
        out.s = "(COALESCE(" + least.s + ", '') || COUNT(*))";
        return out;
      }
    }
  }

  Query grouped() {
    bool by_key = fault_ == Fault::FaultAggregateInGroupBy || gen_.Chance(70);
    // The key is a column or an expression over columns, repeated in the select list.
    Text key = same(gen_.Pick(std::vector<std::string>{"x", "s", "y"}));
    if (by_key && gen_.Chance(30)) key = gen_.Chance(50) ? numeric("", kColumnsA) : textual("", kColumnsA);
    Text items = by_key ? key : same("");
    if (by_key) items += same(", ");
    std::size_t count = static_cast<std::size_t>(gen_.Int(1, 3));
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) items += same(", ");
      items += gen_.Chance(25) ? aggregateInCall("", kColumnsA) : aggregate("", kColumnsA);
    }
    Query q{"SELECT " + items.b + " FROM a", "SELECT " + items.s + " FROM a"};
    if (gen_.Chance(50)) {
      Text cond = where("", kColumnsA);
      q.brevault += " WHERE " + cond.b;
      q.sqlite += " WHERE " + cond.s;
    }
    if (by_key) {
      Text group = same(" GROUP BY ");
      group += key;
      if (injects(Fault::FaultAggregateInGroupBy, 100)) {
        refusal_ = "aggregate functions are not allowed in GROUP BY";
        group += same(", ");
        group += aggregate("", kColumnsA);
      }
      q.brevault += group.b;
      q.sqlite += group.s;
      if (gen_.Chance(40)) {
        Text having = same(" HAVING ");
        if (gen_.Chance(50)) {
          having += same("COUNT(*) > " + std::to_string(gen_.Int(0, 2)));
        } else {
          std::string fn = gen_.Pick(std::vector<std::string>{"SUM", "MIN", "MAX", "COUNT"});
          having += call(fn, {aggregateArgument("", 'n', kColumnsA, true)});
          having += same(gen_.Pick(std::vector<std::string>{" > ", " < ", " >= "}) + numberLiteral());
        }
        q.brevault += having.b;
        q.sqlite += having.s;
      }
      orderAndLimit(q, count + 1, [&] { return aggregate("", kColumnsA); });
    }
    return q;
  }

  Query joined() {
    std::vector<std::string> kinds = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
    if (fault_ != Fault::FaultAggregateInJoin) kinds.push_back("CROSS JOIN");
    std::string kind = gen_.Pick(kinds);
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
      if (injects(Fault::FaultAggregateInJoin, 100)) {
        refusal_ = "aggregate functions are not allowed in JOIN conditions";
        on += same(" AND " + gen_.Pick(std::vector<std::string>{"COUNT(*) > 0", "MAX(b.z) > 1", "SUM(a.x) < 3"}));
      }
    }
    Text items = same("COUNT(*)");
    std::size_t count = 1;
    if (!gen_.Chance(20)) {
      count = 4;
      items = gen_.Chance(60) ? same("a.id, a.s, b.id, b.z") : same("a.id, ");
      if (items.b == "a.id, ") {
        items += textual("a", kColumnsA);
        items += same(", b.id, ");
        items += numeric("b", kColumnsB);
      }
    }
    Query q{"SELECT " + items.b + " FROM a " + kind + " b" + on.b, "SELECT " + items.s + " FROM a " + kind + " b" + on.s};
    if (gen_.Chance(40)) {
      Text cond = where("a", kColumnsA);
      q.brevault += " WHERE " + cond.b;
      q.sqlite += " WHERE " + cond.s;
    }
    if (count > 1) orderAndLimit(q, count);
    return q;
  }

  Query fromSubquery() {
    Text inner = where("", kColumnsA);
    Text outer = gen_.Chance(50) ? where("s", {{"x", 'i'}, {"y", 'f'}}) : same("s.x IS NOT NULL");
    std::string distinct = gen_.Chance(30) ? "DISTINCT " : "";
    Query q{"SELECT s.x, s.y FROM (SELECT " + distinct + "x, y FROM a WHERE " + inner.b + ") AS s WHERE " + outer.b,
            "SELECT s.x, s.y FROM (SELECT " + distinct + "x, y FROM a WHERE " + inner.s + ") AS s WHERE " + outer.s};
    orderAndLimit(q, 2);
    return q;
  }

  Query inSubquery() {
    Text inner = gen_.Chance(50) ? where("", kColumnsB) : same("id IS NOT NULL");
    std::string tail = "SELECT z FROM b WHERE z IS NOT NULL AND ";
    Query q{"SELECT id, x FROM a WHERE x IN (" + tail + inner.b + ")", "SELECT id, x FROM a WHERE x IN (" + tail + inner.s + ")"};
    orderAndLimit(q, 2);
    return q;
  }

  void appendWhere(Query& q, const Text& cond) {
    q.brevault += " WHERE " + cond.b;
    q.sqlite += " WHERE " + cond.s;
  }

  // FROM a, b [, a AS c]: the WHERE links the tables (an equality becomes a hash join) and
  // filters them; now and then grouped.
  Query commaJoin() {
    bool three = gen_.Chance(40);
    Text cond = gen_.Chance(80) ? Text{"a.x = b.a_id", "a.x IS b.a_id"} : same("a.y < b.z");
    if (three) cond += gen_.Chance(70) ? Text{" AND c.id = b.z", " AND c.id IS b.z"} : same(" AND c.y > a.y");
    for (int i = gen_.Int(0, 2); i > 0; --i) {
      Text extra = gen_.Chance(50) ? comparison("a", kColumnsA) : comparison("b", kColumnsB);
      cond += same(" AND ");
      cond += extra;
    }
    std::string from = three ? " FROM b, a, a AS c" : gen_.Chance(50) ? " FROM a, b" : " FROM b, a";
    if (gen_.Chance(30)) {
      Text items = same("a.s, COUNT(*), SUM(b.z), MAX(b.t)");
      Query q{"SELECT " + items.b + from, "SELECT " + items.s + from};
      appendWhere(q, cond);
      q.brevault += " GROUP BY a.s";
      q.sqlite += " GROUP BY a.s";
      orderAndLimit(q, 4);
      return q;
    }
    std::string items = three ? "a.id, b.id, b.z, c.x" : "a.id, a.s, b.id, b.z";
    Query q{"SELECT " + items + from, "SELECT " + items + from};
    appendWhere(q, cond);
    orderAndLimit(q, 4);
    return q;
  }

  // One SELECT of a compound: `columns` of table a or b, now and then filtered or joined.
  Text compoundPart(bool from_a, int shape) {
    static const std::vector<std::string> kA = {"x", "s", "x, s"}, kB = {"z", "t", "z, t"};
    std::string items = (from_a ? kA : kB)[static_cast<std::size_t>(shape)];
    std::string distinct = gen_.Chance(20) ? "DISTINCT " : "";
    Text part = same("SELECT " + distinct + items + (from_a ? " FROM a" : " FROM b"));
    if (gen_.Chance(50)) {
      Text cond = from_a ? where("", kColumnsA) : where("", kColumnsB);
      part += same(" WHERE ");
      part += cond;
    }
    return part;
  }

  // UNION [ALL], INTERSECT and EXCEPT of two or three SELECTs, ordered and cut as a whole.
  Query setOperation() {
    int shape = gen_.Int(0, 2);
    Text text = compoundPart(gen_.Chance(50), shape);
    for (int parts = gen_.Chance(30) ? 2 : 1; parts > 0; --parts) {
      text += same(" " + gen_.Pick(std::vector<std::string>{"UNION", "UNION ALL", "INTERSECT", "EXCEPT"}) + " ");
      text += compoundPart(gen_.Chance(50), shape);
    }
    Query q{text.b, text.s};
    orderAndLimit(q, shape == 2 ? 2 : 1);
    return q;
  }

  // WITH: a filtered table, a joined and renamed one, a name hiding table b, a chain.
  Query withQuery() {
    switch (gen_.Int(0, 3)) {
      case 0: {
        Text inner = where("", kColumnsA);
        Text outer = where("c", {{"x", 'i'}, {"y", 'f'}, {"s", 's'}});
        Text text = same("WITH c AS (SELECT x, y, s FROM a WHERE ");
        text += inner;
        text += same(") SELECT c.x, c.s FROM c WHERE ");
        text += outer;
        Query q{text.b, text.s};
        orderAndLimit(q, 2);
        return q;
      }
      case 1: {
        Text text{"WITH c(k, v) AS (SELECT a.x, b.z FROM a JOIN b ON a.id = b.id) SELECT k, COUNT(*), SUM(v) FROM c "
                  "GROUP BY k",
                  "WITH c(k, v) AS (SELECT a.x, b.z FROM a JOIN b ON a.id IS b.id) SELECT k, COUNT(*), SUM(v) FROM c "
                  "GROUP BY k"};
        Query q{text.b, text.s};
        orderAndLimit(q, 3);
        return q;
      }
      case 2: {
        Text inner = where("", kColumnsA);
        Text text = same("WITH b AS (SELECT id, x AS a_id, x AS z, s AS t FROM a WHERE ");
        text += inner;
        text += Text{") SELECT a.id, b.z FROM a, b WHERE a.id = b.id", ") SELECT a.id, b.z FROM a, b WHERE a.id IS b.id"};
        Query q{text.b, text.s};
        orderAndLimit(q, 2);
        return q;
      }
      default: {
        Text inner = where("", kColumnsA);
        Text text = same("WITH c AS (SELECT x, y FROM a WHERE ");
        text += inner;
        text += same("), d AS (SELECT x FROM c WHERE x > " + std::to_string(gen_.Int(-2, 3)) +
                     ") SELECT x FROM d UNION ALL SELECT x FROM c WHERE y > 1");
        Query q{text.b, text.s};
        orderAndLimit(q, 1);
        return q;
      }
    }
  }

  // Subqueries standing for values: scalar (an aggregate, so never more than one row),
  // EXISTS and IN, correlated with the outer row or not. Brevault's IN is true or false,
  // never null, with its null-safe "=": SQLite spells it as EXISTS over IS.
  Query subqueryExpression() {
    switch (gen_.Int(0, 4)) {
      case 0: {
        std::string agg = gen_.Pick(std::vector<std::string>{"COUNT(*)", "MAX(b.z)", "SUM(b.z)", "MIN(b.t)"});
        Text text{"SELECT id, x, (SELECT " + agg + " FROM b WHERE b.a_id = a.x) FROM a",
                  "SELECT id, x, (SELECT " + agg + " FROM b WHERE b.a_id IS a.x) FROM a"};
        Query q{text.b, text.s};
        if (gen_.Chance(40)) appendWhere(q, where("a", kColumnsA));
        orderAndLimit(q, 3);
        return q;
      }
      case 1: {
        std::string agg = gen_.Pick(std::vector<std::string>{"AVG(z)", "MAX(z)", "MIN(z)", "COUNT(*)"});
        std::string op = gen_.Pick(std::vector<std::string>{">", "<", ">="});
        Query q{"SELECT id, x FROM a WHERE x " + op + " (SELECT " + agg + " FROM b)",
                "SELECT id, x FROM a WHERE x " + op + " (SELECT " + agg + " FROM b)"};
        orderAndLimit(q, 2);
        return q;
      }
      case 2: {
        std::string negate = gen_.Chance(50) ? "NOT " : "";
        Text cond = gen_.Chance(50) ? comparison("b", kColumnsB) : same("b.z IS NOT NULL");
        Text text{"SELECT id, x FROM a WHERE " + negate + "EXISTS (SELECT 1 FROM b WHERE b.a_id = a.x AND " + cond.b + ")",
                  "SELECT id, x FROM a WHERE " + negate + "EXISTS (SELECT 1 FROM b WHERE b.a_id IS a.x AND " + cond.s + ")"};
        Query q{text.b, text.s};
        orderAndLimit(q, 2);
        return q;
      }
      case 3: {
        std::string negate = gen_.Chance(50) ? "NOT " : "";
        Text cond = gen_.Chance(60) ? comparison("b", kColumnsB) : same("b.id > 0");
        bool correlated = gen_.Chance(40);
        std::string link_b = correlated ? " AND b.id = a.id" : "", link_s = correlated ? " AND b.id IS a.id" : "";
        Text text{"SELECT id, x FROM a WHERE x " + negate + "IN (SELECT z FROM b WHERE " + cond.b + link_b + ")",
                  "SELECT id, x FROM a WHERE " + negate + "EXISTS (SELECT 1 FROM b WHERE " + cond.s + link_s +
                      " AND b.z IS a.x)"};
        Query q{text.b, text.s};
        orderAndLimit(q, 2);
        return q;
      }
      default: {
        Query q{"SELECT s, COUNT(*), (SELECT MAX(z) FROM b) FROM a GROUP BY s",
                "SELECT s, COUNT(*), (SELECT MAX(z) FROM b) FROM a GROUP BY s"};
        orderAndLimit(q, 3);
        return q;
      }
    }
  }

  // A frame for an aggregate, FIRST_VALUE or LAST_VALUE; empty for the default one.
  std::string frame() {
    return gen_.Pick(std::vector<std::string>{
        "", "", " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW", " ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING",
        " ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING", " ROWS BETWEEN 2 PRECEDING AND 1 PRECEDING",
        " ROWS 1 PRECEDING", " ROWS BETWEEN 1 FOLLOWING AND 3 FOLLOWING",
        " RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING", " RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING"});
  }

  // Window functions over a's rows. Functions that depend on the order within peers order by
  // every column, so that only rows alike in every column can trade places.
  Query windowed() {
    if (gen_.Chance(20)) {
      std::string fn = gen_.Pick(std::vector<std::string>{"RANK()", "DENSE_RANK()", "ROW_NUMBER()", "SUM(SUM(x))"});
      std::string order = fn == "ROW_NUMBER()" ? "SUM(x) DESC, s" : "SUM(x) DESC";
      Query q{"SELECT s, SUM(x), " + fn + " OVER (ORDER BY " + order + ") FROM a GROUP BY s",
              "SELECT s, SUM(x), " + fn + " OVER (ORDER BY " + order + ") FROM a GROUP BY s"};
      orderAndLimit(q, 3);
      return q;
    }
    std::string partition = gen_.Chance(50) ? "PARTITION BY " + gen_.Pick(std::vector<std::string>{"s", "x"}) + " " : "";
    std::string key = gen_.Pick(std::vector<std::string>{"x", "y", "s", "id"}) + (gen_.Chance(40) ? " DESC" : "");
    std::string all = ", id, x, y, s";
    std::string fn, order, tail;
    switch (gen_.Int(0, 6)) {
      case 0:
        fn = gen_.Pick(std::vector<std::string>{"ROW_NUMBER()", "NTILE(" + std::to_string(gen_.Int(1, 4)) + ")"});
        order = key + all;
        break;
      case 1:
        fn = gen_.Pick(std::vector<std::string>{"RANK()", "DENSE_RANK()"});
        order = key;
        break;
      case 2: {
        bool text = gen_.Chance(30);
        std::string column = text ? "s" : gen_.Pick(std::vector<std::string>{"x", "y"});
        std::string args = column;
        if (gen_.Chance(60)) {
          args += ", " + std::to_string(gen_.Int(0, 2));
          if (gen_.Chance(50)) args += ", " + (text ? textLiteral() : numberLiteral());
        }
        fn = gen_.Pick(std::vector<std::string>{"LAG", "LEAD"}) + "(" + args + ")";
        order = key + all;
        break;
      }
      case 3:
        fn = gen_.Pick(std::vector<std::string>{"FIRST_VALUE", "LAST_VALUE"}) + "(" +
             gen_.Pick(std::vector<std::string>{"x", "y", "s"}) + ")";
        order = key + all;
        tail = frame();
        break;
      default: {
        fn = gen_.Pick(std::vector<std::string>{"COUNT(*)", "COUNT(x)", "SUM(x)", "SUM(y)", "AVG(y)", "AVG(x)",
                                                "MIN(s)", "MAX(y)", "MIN(x)"});
        int ordering = gen_.Int(0, 2);
        if (ordering == 0) {
          order = key + all;
          tail = frame();
        } else if (ordering == 1) {
          order = key;  // the default frame takes the current row's peers
        }
        break;
      }
    }
    std::string over = partition + (order.empty() ? "" : "ORDER BY " + order) + tail;
    std::string text = "SELECT id, x, y, s, " + fn + " OVER (" + over + ") FROM a";
    Query q{text, text};
    if (gen_.Chance(30)) appendWhere(q, where("", kColumnsA));
    orderAndLimit(q, 5);
    return q;
  }

  Generator& gen_;
  bool math_;
  Fault fault_ = Fault::FaultNone;  // the mistake still to be written
  std::string refusal_;              // Brevault's message for the mistake written
  bool in_where_ = false;            // generating a WHERE condition
  bool exact_ = false;               // generating a SUM or AVG argument: no inexact floats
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

  // Rows as canonical lines; "error: ..." when the statement fails to compile or to run.
  std::vector<std::string> Run(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    }
    std::vector<std::string> rows;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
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
    std::string failure = step == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) return {"error: " + failure};
    return rows;
  }

  // Rows changed by the last UPDATE or DELETE.
  int Changes() { return sqlite3_changes(db_); }

  // Whether `sql` compiles (e.g. names only functions this library has).
  bool Accepts(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
    sqlite3_finalize(stmt);
    return ok;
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

bool IsError(const std::vector<std::string>& rows) {
  return rows.size() == 1 && (rows.front().starts_with("error: ") || rows.front().starts_with("parse error: "));
}

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// SQLite's math functions are a compile-time option of the library.
bool SqliteHasMath() {
  static const bool has_math = Sqlite().Accepts("SELECT floor(1.5), ceil(1.5), ceiling(1.5), power(2, 3), sqrt(4), mod(7, 2)");
  return has_math;
}

// One generated pair of tables a and b, loaded into Brevault's fake tables and into SQLite.
struct Dataset {
  explicit Dataset(std::uint32_t seed) : gen(seed), builder(gen, SqliteHasMath()) {
    rows_a = gen.Rows(kColumnsA);
    std::vector<Row> rows_b = gen.Rows(kColumnsB);
    auto names = [](const std::vector<ColumnSpec>& columns) {
      std::vector<std::string> out;
      for (const ColumnSpec& c : columns) out.push_back(c.name);
      return out;
    };
    tables.Add("a", names(kColumnsA), rows_a);
    tables.Add("b", names(kColumnsB), rows_b);
    sqlite.Load("a", kColumnsA, rows_a);
    sqlite.Load("b", kColumnsB, rows_b);
  }

  Generator gen;
  QueryBuilder builder;
  FakeTables tables;
  Sqlite sqlite;
  std::vector<Row> rows_a;
};

// Calls `body` with each dataset of the run and its seed.
template <typename Body>
void ForEachDataset(Body body) {
  const int datasets = EnvInt("BREVAULT_DIFFERENTIAL_DATASETS", 12);
  const int first_seed = EnvInt("BREVAULT_DIFFERENTIAL_SEED", 1000);
  for (int i = 0; i < datasets; ++i) {
    auto seed = static_cast<std::uint32_t>(first_seed + i);
    Dataset dataset(seed);
    body(dataset, seed);
  }
}

std::string Trace(std::uint32_t seed, const Query& query) {
  return "seed " + std::to_string(seed) + "\nBrevault: " + query.brevault + "\nSQLite:   " + query.sqlite;
}

TEST(DifferentialTest, GeneratedQueriesAgreeWithSqlite) {
  constexpr int kQueriesPerDataset = 420;
  int queries = 0, agreements = 0, sqlite_errors = 0, brevault_errors = 0;
  ForEachDataset([&](Dataset& data, std::uint32_t seed) {
    for (int i = 0; i < kQueriesPerDataset; ++i) {
      Query query = data.builder.Make();
      SCOPED_TRACE(Trace(seed, query));
      std::vector<std::string> expected = data.sqlite.Run(query.sqlite);
      std::vector<std::string> actual = RunBrevault(data.tables, query.brevault);
      ++queries;
      if (IsError(expected)) {
        ++sqlite_errors;
        ADD_FAILURE() << "SQLite refused a generated query: " << expected.front();
        continue;
      }
      if (IsError(actual)) ++brevault_errors;
      if (!query.ordered) {
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
      }
      EXPECT_EQ(actual, expected);
      if (actual == expected) ++agreements;
    }
  });
  std::printf("differential: %d queries, %d agree, %d disagree (SQLite refused %d, Brevault refused %d)\n", queries,
              agreements, queries - agreements, sqlite_errors, brevault_errors);
  EXPECT_EQ(agreements, queries);
}

TEST(DifferentialTest, MistakesSqliteRefusesBrevaultRefuses) {
  using enum Fault;
  const std::vector<Fault> faults = {FaultUnknownColumn,    FaultUnknownFunction,    FaultArgumentCount,
                                     FaultAggregateInWhere, FaultAggregateInJoin,    FaultAggregateInGroupBy,
                                     FaultNestedAggregate};
  constexpr int kQueriesPerDataset = 21;
  int queries = 0, refused_by_both = 0, refused_by_sqlite_only = 0, refused_by_brevault_only = 0;
  ForEachDataset([&](Dataset& data, std::uint32_t seed) {
    for (int i = 0; i < kQueriesPerDataset; ++i) {
      Query query = data.builder.MakeFaulty(faults[static_cast<std::size_t>(i) % faults.size()]);
      SCOPED_TRACE(Trace(seed, query));
      std::vector<std::string> expected = data.sqlite.Run(query.sqlite);
      std::vector<std::string> actual = RunBrevault(data.tables, query.brevault);
      ++queries;
      bool sqlite_refused = IsError(expected), brevault_refused = IsError(actual);
      if (sqlite_refused && brevault_refused) ++refused_by_both;
      if (sqlite_refused && !brevault_refused) ++refused_by_sqlite_only;
      if (!sqlite_refused && brevault_refused) ++refused_by_brevault_only;
      EXPECT_TRUE(sqlite_refused) << "SQLite accepted a query with a mistake";
      EXPECT_TRUE(brevault_refused) << "Brevault accepted a query SQLite refuses: " << expected.front();
      if (brevault_refused && !query.refusal.empty()) {
        EXPECT_EQ(actual.front(), "error: " + query.refusal);
      }
    }
  });
  std::printf("differential mistakes: %d queries, %d refused by both, %d by SQLite only, %d by Brevault only\n",
              queries, refused_by_both, refused_by_sqlite_only, refused_by_brevault_only);
  EXPECT_EQ(refused_by_both, queries);
}

// A cell as a SQL literal (the generated cells need no escapes but quotes).
std::string Literal(const Value& value) {
  if (value.IsNull()) return "NULL";
  if (!value.IsText()) return value.ToText();
  std::string out = "'";
  for (char c : value.AsText()) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Each line of a Brevault reply's rows in canonical form, sorted; "error: ..." on failure.
std::vector<std::string> CanonicalRows(const Result<QueryResult>& result) {
  if (!result) return {"error: " + result.error().Message()};
  std::vector<std::string> rows;
  for (const Row& row : result->rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + Canonical(row[i]);
    rows.push_back(std::move(line));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// "INSERT INTO a (id, x, y, s) VALUES ..." for `rows` of table a.
std::string InsertRowsOfA(const std::vector<Row>& rows) {
  std::string insert = "INSERT INTO a (id, x, y, s) VALUES ";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    insert += r ? ", (" : "(";
    for (std::size_t c = 0; c < rows[r].size(); ++c) insert += (c ? ", " : "") + Literal(rows[r][c]);
    insert += ")";
  }
  return insert;
}

// Table a of a dataset in the engine twice, as a memory table and as a disk table, for
// statements that change it.
struct ChangedTables {
  explicit ChangedTables(const Dataset& data) : memory(storageConfig(dir)) {
    config::Config config;
    config.Storage.DataDir = dir.Path();
    engine = NewEngine(memory, config);
    EXPECT_TRUE(engine->ExecuteSQL(on_disk, "CREATE DATABASE d").has_value());
    EXPECT_TRUE(engine->ExecuteSQL(on_disk, "USE d").has_value());
    for (Session* session : {&in_memory, &on_disk}) {
      EXPECT_TRUE(engine->ExecuteSQL(*session, "CREATE TABLE a (id INT, x INT, y FLOAT, s TEXT)").has_value());
      if (!data.rows_a.empty()) {
        EXPECT_TRUE(engine->ExecuteSQL(*session, InsertRowsOfA(data.rows_a)).has_value());
      }
    }
  }

  static storage::StorageConfig storageConfig(const TempDir& dir) {
    storage::StorageConfig config;
    config.DataDir = dir.Path();
    return config;
  }

  // Runs `brevault` on both tables and `sqlite` in SQLite: the affected-row counts (when
  // `counted`) and the rows after it must agree. Whether they did.
  bool Agree(Sqlite& sqlite, const std::string& brevault, const std::string& sqlite_text, bool counted) {
    std::vector<std::string> refused = sqlite.Run(sqlite_text);
    if (IsError(refused)) {
      ADD_FAILURE() << "SQLite refused a generated statement: " << refused.front();
      return false;
    }
    const std::string expected_affected = counted ? std::to_string(sqlite.Changes()) : "0";
    std::vector<std::string> expected = sqlite.Run("SELECT * FROM a");
    std::sort(expected.begin(), expected.end());
    bool agree = true;
    for (Session* session : {&in_memory, &on_disk}) {
      SCOPED_TRACE(session == &in_memory ? "memory table" : "disk table");
      Result<QueryResult> changed = engine->ExecuteSQL(*session, brevault);
      const std::string affected =
          changed ? std::to_string(changed->affected_rows) : "error: " + changed.error().Message();
      EXPECT_EQ(affected, expected_affected);
      std::vector<std::string> actual = CanonicalRows(engine->ExecuteSQL(*session, "SELECT * FROM a"));
      EXPECT_EQ(actual, expected);
      agree = agree && affected == expected_affected && actual == expected;
    }
    return agree;
  }

  TempDir dir;
  storage::MemoryStorageEngine memory;
  std::unique_ptr<Engine> engine;
  Session in_memory;
  Session on_disk;
};

// Generated UPDATE and DELETE statements over table a, run by SQLite and by the engine on
// a memory table and on a disk table alike; after each the affected-row counts (rows the
// WHERE picks) and the tables' rows must agree.
TEST(DifferentialTest, GeneratedChangesAgreeWithSqlite) {
  constexpr int kStatementsPerDataset = 15;
  int statements = 0, agreements = 0;
  ForEachDataset([&](Dataset& data, std::uint32_t seed) {
    ChangedTables tables(data);
    for (int i = 0; i < kStatementsPerDataset; ++i) {
      Query change = data.builder.MakeChange();
      SCOPED_TRACE(Trace(seed, change));
      ++statements;
      if (tables.Agree(data.sqlite, change.brevault, change.sqlite, true)) ++agreements;
    }
  });
  std::printf("differential changes: %d statements, %d agree\n", statements, agreements);
  EXPECT_EQ(agreements, statements);
}

// ALTER TABLE ADD, RENAME and DROP COLUMN and TRUNCATE between generated changes: the
// rows must agree with SQLite's after each (SQLite spells TRUNCATE as DELETE without WHERE).
// A column dropped and added again under its name reads null.
TEST(DifferentialTest, ShapeChangesAndTruncateAgreeWithSqlite) {
  struct Step {
    std::string brevault;
    std::string sqlite;  // empty: as brevault
    bool counted;        // compare the affected-row counts
  };
  const std::vector<Step> steps = {
      {"", "", true},  // a generated change
      {"ALTER TABLE a ADD COLUMN e INT DEFAULT 7", "", false},
      {"UPDATE a SET e = x + 1 WHERE id > 3", "", true},
      {"", "", true},
      {"ALTER TABLE a RENAME COLUMN s TO s2", "", false},
      {"UPDATE a SET s2 = 'r' WHERE x > 0", "", true},
      {"ALTER TABLE a RENAME COLUMN s2 TO s", "", false},
      {"", "", true},
      {"ALTER TABLE a DROP COLUMN e", "", false},
      {"ALTER TABLE a ADD COLUMN e TEXT", "", false},
      {"", "", true},
      {"TRUNCATE TABLE a", "DELETE FROM a", true},
      {"", "", true},
      {"ALTER TABLE a DROP COLUMN e", "", false},
  };
  int statements = 0, agreements = 0;
  ForEachDataset([&](Dataset& data, std::uint32_t seed) {
    ChangedTables tables(data);
    auto run = [&](const std::string& brevault, const std::string& sqlite, bool counted) {
      SCOPED_TRACE("seed " + std::to_string(seed) + "\nBrevault: " + brevault + "\nSQLite:   " + sqlite);
      ++statements;
      if (tables.Agree(data.sqlite, brevault, sqlite, counted)) ++agreements;
    };
    for (const Step& step : steps) {
      if (step.brevault.empty()) {
        for (int i = 0; i < 2; ++i) {
          Query change = data.builder.MakeChange();
          run(change.brevault, change.sqlite, true);
        }
        continue;
      }
      run(step.brevault, step.sqlite.empty() ? step.brevault : step.sqlite, step.counted);
      if (step.brevault.starts_with("TRUNCATE") && !data.rows_a.empty()) {
        const std::string refill = InsertRowsOfA(data.rows_a);
        run(refill, refill, true);
      }
    }
  });
  std::printf("differential shape changes: %d statements, %d agree\n", statements, agreements);
  EXPECT_EQ(agreements, statements);
}

// An engine over a fresh directory and two sessions: `in_memory` in the default database
// (memory tables), `on_disk` in database d (disk tables).
struct MemoryAndDisk {
  MemoryAndDisk() {
    config::Config config;
    config.Storage.DataDir = dir.Path();
    storage::StorageConfig storage_config;
    storage_config.DataDir = dir.Path();
    memory = std::make_unique<storage::MemoryStorageEngine>(storage_config);
    engine = NewEngine(*memory, config);
    EXPECT_TRUE(engine->ExecuteSQL(on_disk, "CREATE DATABASE d").has_value());
    EXPECT_TRUE(engine->ExecuteSQL(on_disk, "USE d").has_value());
  }

  TempDir dir;
  std::unique_ptr<storage::MemoryStorageEngine> memory;
  std::unique_ptr<Engine> engine;
  Session in_memory;
  Session on_disk;
};

// Generated INSERT, single-row UPDATE and DELETE statements over a table with a primary
// key, a UNIQUE column and a two-column UNIQUE constraint, run by SQLite and by the engine
// on a memory and a disk table: the same statements must fail (a failing one changing
// nothing) and the tables' rows must agree after each. (An UPDATE of several rows is left
// out: SQLite checks keys row by row, Brevault at the end of the statement.)
TEST(DifferentialTest, KeyedTablesRefuseWhatSqliteRefuses) {
  constexpr std::string_view kCreate = "CREATE TABLE k (id INT NOT NULL PRIMARY KEY, u TEXT UNIQUE, a INT, b INT, "
                                       "UNIQUE (a, b))";
  constexpr int kStatements = 300;
  MemoryAndDisk both;
  Engine* const engine = both.engine.get();
  Session& in_memory = both.in_memory;
  Session& on_disk = both.on_disk;
  Sqlite sqlite;
  ASSERT_FALSE(IsError(sqlite.Run(std::string(kCreate))));
  for (Session* session : {&in_memory, &on_disk}) {
    ASSERT_TRUE(engine->ExecuteSQL(*session, kCreate).has_value());
  }

  std::mt19937 random(EnvInt("BREVAULT_DIFF_SEED", 7));
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  auto small = [&](int n) { return pick(5) == 0 ? std::string("NULL") : std::to_string(pick(n)); };
  auto text = [&] { return pick(4) == 0 ? std::string("NULL") : "'" + std::string(1, static_cast<char>('p' + pick(6))) + "'"; };
  auto statement = [&]() -> std::string {
    switch (pick(4)) {
      case 0:
        return "DELETE FROM k WHERE id = " + std::to_string(pick(12));
      case 1:
        return "UPDATE k SET id = " + std::to_string(pick(12)) + " WHERE id = " + std::to_string(pick(12));
      case 2:
        return "UPDATE k SET u = " + text() + ", a = " + small(3) + " WHERE id = " + std::to_string(pick(12));
      default: {
        std::string insert = "INSERT INTO k VALUES ";
        for (int row = pick(3); row >= 0; --row) {
          insert += "(" + std::to_string(pick(12)) + ", " + text() + ", " + small(3) + ", " + small(3) + ")";
          insert += row > 0 ? ", " : "";
        }
        return insert;
      }
    }
  };
  // Joins that read k through an index (its keys, and a plain index on a) from a small
  // table s, after the changes so far: the index join must give SQLite's rows (SQLite
  // writes Brevault's = of possibly null values as IS).
  std::vector<std::string> setup = {"CREATE INDEX ka ON k (a)", "CREATE TABLE s (x INT, y TEXT)"};
  for (int row = 0; row < 10; ++row) {
    // No nulls in s: a null key value is looked up by reading k whole.
    setup.push_back("INSERT INTO s VALUES (" + std::to_string(pick(12)) + ", '" +
                    std::string(1, static_cast<char>('p' + pick(6))) + "')");
  }
  for (const std::string& sql : setup) {
    ASSERT_FALSE(IsError(sqlite.Run(sql))) << sql;
    for (Session* session : {&in_memory, &on_disk}) ASSERT_TRUE(engine->ExecuteSQL(*session, sql).has_value()) << sql;
  }
  auto join = [&] {
    static constexpr std::array<std::string_view, 6> kOn = {
        "k.id = s.x", "s.x = k.id", "k.u = s.y", "k.a = s.x", "k.a = s.x AND k.b = s.x", "k.id = s.x AND k.a > 0"};
    return "SELECT s.x, s.y, k.id, k.u, k.a, k.b FROM s " + std::string(pick(2) == 0 ? "JOIN" : "LEFT JOIN") +
           " k ON " + std::string(kOn[static_cast<std::size_t>(pick(kOn.size()))]);
  };
  for (Session* session : {&in_memory, &on_disk}) {
    Result<QueryResult> plan = engine->ExecuteSQL(*session, "EXPLAIN SELECT * FROM s JOIN k ON k.id = s.x");
    std::string lines;
    for (const std::string& line : CanonicalRows(plan)) lines += line + "\n";
    EXPECT_NE(lines.find("index join k (id)"), std::string::npos) << lines;
  }
  int refused = 0;
  for (int i = 0; i < kStatements; ++i) {
    const std::string sql = pick(4) == 0 ? join() : statement();
    SCOPED_TRACE(sql);
    if (sql.starts_with("SELECT")) {
      std::string sqlite_sql = sql;
      for (std::size_t at = 0; (at = sqlite_sql.find(" = ", at)) != std::string::npos;) sqlite_sql.replace(at, 3, " IS ");
      std::vector<std::string> expected = sqlite.Run(sqlite_sql);
      std::sort(expected.begin(), expected.end());
      for (Session* session : {&in_memory, &on_disk}) {
        SCOPED_TRACE(session == &in_memory ? "memory table" : "disk table");
        EXPECT_EQ(CanonicalRows(engine->ExecuteSQL(*session, sql)), expected);
      }
      continue;
    }
    const bool sqlite_refused = IsError(sqlite.Run(sql));
    refused += sqlite_refused ? 1 : 0;
    std::vector<std::string> expected = sqlite.Run("SELECT * FROM k");
    std::sort(expected.begin(), expected.end());
    for (Session* session : {&in_memory, &on_disk}) {
      SCOPED_TRACE(session == &in_memory ? "memory table" : "disk table");
      Result<QueryResult> changed = engine->ExecuteSQL(*session, sql);
      EXPECT_EQ(!changed.has_value(), sqlite_refused) << (changed ? "" : changed.error().Message());
      if (!changed) {
        EXPECT_TRUE(changed.error().Message().starts_with("duplicate key value violates unique constraint on k ("))
            << changed.error().Message();
      }
      EXPECT_EQ(CanonicalRows(engine->ExecuteSQL(*session, "SELECT * FROM k")), expected);
    }
  }
  std::printf("differential keys: %d statements, %d refused by both\n", kStatements, refused);
  EXPECT_GT(refused, kStatements / 10);  // the generator does reach the keys
}

// The tests a scan runs on column batches (comparisons, BETWEEN, IN lists, IS NULL, LIKE,
// each possibly under NOT) and the zones it passes over by their value ranges, against
// SQLite: a table of three zones and a partial fourth, with nulls, a zone of null v only,
// ascending v (so zones have ranges of their own) and deleted rows, on a memory and a disk
// table; each query runs twice, the second time with the zone ranges known. Brevault's
// NOT is true where its operand is null, written for SQLite as NOT COALESCE(p, 0).
TEST(DifferentialTest, ColumnTestsAgreeWithSqliteAcrossZones) {
  constexpr int kRows = 3 * 4096 + 100;
  const std::vector<ColumnSpec> columns = {{"id", 'i'}, {"v", 'i'}, {"f", 'f'}, {"s", 's'}};
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i) {
    const bool null_v = i % 7 == 0 || (i >= 8192 && i < 2 * 4096 + 4096);
    rows.push_back({Value::Int(i), null_v ? Value() : Value::Int(i / 3),
                    i % 11 == 0 ? Value() : Value::Float((i % 200) * 0.5),
                    i % 13 == 0 ? Value() : Value::Text("k" + std::to_string(i % 50))});
  }
  Sqlite sqlite;
  sqlite.Load("z", columns, rows);
  MemoryAndDisk both;
  Engine* const engine = both.engine.get();
  Session& in_memory = both.in_memory;
  Session& on_disk = both.on_disk;
  const std::string deletion = "DELETE FROM z WHERE id % 5 = 1 OR id BETWEEN 4000 AND 4500";
  ASSERT_TRUE(sqlite.Run(deletion).empty());
  for (Session* session : {&in_memory, &on_disk}) {
    ASSERT_TRUE(engine->ExecuteSQL(*session, "CREATE TABLE z (id INT, v INT, f FLOAT, s TEXT)").has_value());
    for (std::size_t first = 0; first < rows.size(); first += 1000) {
      std::string insert = "INSERT INTO z VALUES ";
      for (std::size_t r = first; r < std::min(rows.size(), first + 1000); ++r) {
        insert += r != first ? ", (" : "(";
        for (std::size_t c = 0; c < rows[r].size(); ++c) insert += (c ? ", " : "") + Literal(rows[r][c]);
        insert += ")";
      }
      ASSERT_TRUE(engine->ExecuteSQL(*session, insert).has_value());
    }
    ASSERT_TRUE(engine->ExecuteSQL(*session, deletion).has_value());
  }
  struct Case {
    std::string brevault;
    std::string sqlite;  // empty: the same text
  };
  const std::vector<Case> cases = {
      {"v BETWEEN 100 AND 2000", ""},
      {"v BETWEEN 2000 AND 100", ""},
      {"v BETWEEN NULL AND 5", ""},
      {"v NOT BETWEEN 100 AND 3000", "NOT COALESCE(v BETWEEN 100 AND 3000, 0)"},
      {"NOT v BETWEEN 100 AND 3000", "NOT COALESCE(v BETWEEN 100 AND 3000, 0)"},
      {"v IN (5, 1400, 3999, 99999)", ""},
      {"v NOT IN (5, 1400)", "NOT COALESCE(v IN (5, 1400), 0)"},
      {"v IN ('5', 7)", "v IN (5, 7)"},
      {"v IS NULL", ""},
      {"v IS NOT NULL", ""},
      {"NOT v IS NULL", "v IS NOT NULL"},
      {"v = 1365", ""},
      {"v > 4000", ""},
      {"4000 >= v", ""},
      {"NOT v < 2000", "NOT COALESCE(v < 2000, 0)"},
      {"NOT (v >= 2000 AND v < 2100)", "NOT COALESCE(v >= 2000 AND v < 2100, 0)"},
      {"v <> 700", "v IS NOT 700"},
      {"v > 2.5 AND v < 9", ""},
      {"f BETWEEN 10 AND 20.5", ""},
      {"f > 99", ""},
      {"f IN (0.5, 3)", ""},
      {"NOT f = 0.5", "NOT COALESCE(f = 0.5, 0)"},
      {"s LIKE 'k1%'", ""},
      {"s NOT LIKE 'k1%'", "NOT COALESCE(s LIKE 'k1%', 0)"},
      {"s >= 'k3' AND s < 'k4'", ""},
      {"id BETWEEN 4090 AND 4100 AND v IS NOT NULL", ""},
      {"id BETWEEN 12280 AND 20000", ""},
      {"id >= 12288", ""},
      {"id < 4096 AND v BETWEEN 1300 AND 1400", ""},
  };
  for (const Case& c : cases) {
    const std::string tail = " FROM z WHERE ";
    const std::string select = "SELECT COUNT(*), SUM(id), MIN(id), MAX(id)";
    std::vector<std::string> expected = sqlite.Run(select + tail + (c.sqlite.empty() ? c.brevault : c.sqlite));
    ASSERT_FALSE(IsError(expected)) << c.brevault << ": " << expected.front();
    for (Session* session : {&in_memory, &on_disk}) {
      for (int run = 0; run < (session == &on_disk ? 2 : 1); ++run) {
        SCOPED_TRACE(c.brevault + (session == &in_memory ? " (memory table)" : " (disk table)") +
                     (run ? ", zones known" : ""));
        EXPECT_EQ(CanonicalRows(engine->ExecuteSQL(*session, select + tail + c.brevault)), expected);
      }
    }
  }
}

// Aggregates that a disk table's scan runs on several threads (one group table per
// thread, merged in the order of the groups' first rows) and top-n sorts that pass over
// zones by the ranges of their keys, against the same statements on a memory table, which
// aggregate and sort row by row: the same rows in the same order, carried columns from
// each group's first row, integer sums that overflow into floats, nulls, deleted rows
// (two whole zones among them, past the batches the first thread reads alone; too few
// rows for the table to be compacted). Each query runs twice on the disk table, the second time
// with the zone ranges known.
TEST(DifferentialTest, ParallelAggregatesAndZoneTopNAgreeWithRowPaths) {
  // Enough rows for two threads once the first has read its first few batches alone.
  constexpr std::int64_t kRows = 2 * static_cast<std::int64_t>(kRowsPerScanWorker) + 3 * 4096 + 3000;
  // b: a running sum in row order leaves the integers at row 40001, a sum of the rows from
  // 40001 on alone would not.
  auto b = [](std::int64_t i) -> std::int64_t {
    constexpr std::int64_t kBig = 5'000'000'000'000'000'000;
    return i == 3 || i == 40001 ? kBig : i == 40002 ? -kBig : -(i % 5);
  };
  MemoryAndDisk both;
  Engine* const engine = both.engine.get();
  Session& in_memory = both.in_memory;
  Session& on_disk = both.on_disk;
  for (Session* session : {&in_memory, &on_disk}) {
    ASSERT_TRUE(
        engine->ExecuteSQL(*session, "CREATE TABLE p (id INT, g TEXT, k INT, v INT, b INT, f FLOAT)").has_value());
    for (std::int64_t first = 0; first < kRows; first += 2000) {
      std::string insert = "INSERT INTO p VALUES ";
      for (std::int64_t i = first; i < std::min(kRows, first + 2000); ++i) {
        // k has nulls in every third zone only, so that other zones can be passed over.
        const bool null_k = (i / 4096) % 3 == 1 && i % 50 == 0;
        insert += (i != first ? ", (" : "(") + std::to_string(i) + ", " +
                  (i % 101 == 0 ? "NULL" : "'g" + std::to_string(i * 7919 % 613) + "'") + ", " +
                  (null_k ? "NULL" : std::to_string(i % 97)) + ", " + std::to_string(i % 1000) + ", " +
                  std::to_string(b(i)) + ", " +
                  std::to_string(i % 37) + ".25)";
      }
      ASSERT_TRUE(engine->ExecuteSQL(*session, insert).has_value());
    }
    ASSERT_TRUE(
        engine->ExecuteSQL(*session, "DELETE FROM p WHERE id % 31 = 4 OR id BETWEEN 20480 AND 28671").has_value());
  }
  const std::vector<std::string> queries = {
      "SELECT g, COUNT(*), SUM(v), MIN(k), MAX(k), AVG(v), COUNT(k) FROM p GROUP BY g",
      "SELECT k, COUNT(*), SUM(id) FROM p GROUP BY k",
      "SELECT k, g, COUNT(*) FROM p GROUP BY k, g",
      "SELECT COUNT(*), SUM(v), MIN(id), g FROM p WHERE k > 50",
      "SELECT COUNT(*) FROM p WHERE v >= 990",
      "SELECT COUNT(*) FROM p",
      "SELECT COUNT(*) FROM p WHERE k > 50",
      "SELECT COUNT(*), COUNT(*) FROM p WHERE NOT k >= 50",
      "SELECT COUNT(*) FROM p WHERE k <> 7 AND v < 500",
      "SELECT COUNT(*) FROM p WHERE k IS NULL",
      "SELECT COUNT(*) FROM p WHERE g > 'g300'",
      // Summed per group over a batch while the magnitudes seen allow it (row 3 is left
      // out), value by value from row 40001 on.
      "SELECT g, SUM(b), COUNT(v), AVG(b) FROM p WHERE id > 100 GROUP BY g",
      "SELECT g, SUM(b), COUNT(*) FROM p GROUP BY g",
      "SELECT SUM(b), AVG(b) FROM p",
      "SELECT g, SUM(f), MAX(g) FROM p GROUP BY g",
      "SELECT COUNT(DISTINCT k), SUM(v) FROM p",
      "SELECT * FROM p ORDER BY k DESC, id LIMIT 7",
      "SELECT * FROM p ORDER BY k, id DESC LIMIT 7",
      "SELECT id, k FROM p ORDER BY v DESC, k DESC LIMIT 5",
      "SELECT id, v FROM p WHERE v < 500 ORDER BY k DESC, id DESC LIMIT 3",
  };
  for (const std::string& query : queries) {
    const std::string expected = Reply(engine->ExecuteSQL(in_memory, query));
    ASSERT_FALSE(expected.starts_with("Error")) << query << ": " << expected;
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(query + (run ? " (zones known)" : ""));
      EXPECT_EQ(Reply(engine->ExecuteSQL(on_disk, query)), expected);
    }
  }
}

}  // namespace
}  // namespace brevault::engine::exec
