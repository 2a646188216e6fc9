#include "catalog/udf/sql_function.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sql/ast/select.h"
#include "sql/parser.h"

namespace brevault::catalog {
namespace {

// The body with each placeholder of the call replaced by its argument's SQL literal
// (formatSQLValue), quoted strings (', ", `, with doubled quotes and backslash escapes as
// the lexer reads them) copied unchanged. The literal goes in as text, touching what is
// around it: "$1$2" of 1 and 2 is "12".
std::string fillPlaceholders(std::string_view body, std::span<const Value> arguments) {
  const std::size_t argument_count = arguments.size();
  std::string out;
  out.reserve(body.size() + 16);
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t start = i++;
      while (i < body.size()) {
        if (body[i] == '\\') {
          i += 2;
        } else if (body[i] == c) {
          if (i + 1 < body.size() && body[i + 1] == c) {
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
      i = std::min(i, body.size());
      out.append(body.substr(start, i - start));
      continue;
    }
    if (c == '$' && i + 1 < body.size() && body[i + 1] >= '1' && body[i + 1] <= '9') {
      std::size_t end = i + 1;
      std::size_t k = 0;
      bool too_big = false;
      while (end < body.size() && body[end] >= '0' && body[end] <= '9') {
        if (k > argument_count) too_big = true;  // stop counting; the run is no placeholder
        if (!too_big) k = k * 10 + static_cast<std::size_t>(body[end] - '0');
        ++end;
      }
      if (!too_big && k >= 1 && k <= argument_count) {
        out += formatSQLValue(arguments[k - 1]);
        i = end;
        continue;
      }
      out.append(body.substr(i, end - i));
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// How many filled-in bodies a function keeps parsed; past it the cache starts again.
constexpr std::size_t kMaxCachedBodies = 256;

thread_local int sql_function_depth = 0;

class DepthGuard {
 public:
  DepthGuard() { ++sql_function_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  ~DepthGuard() { --sql_function_depth; }
};

}  // namespace

std::string formatSQLValue(const Value& value) {
  switch (value.Kind()) {
    case ValueKind::ValueKindNull:
      return "NULL";
    case ValueKind::ValueKindBool:
      return value.AsBool() ? "TRUE" : "FALSE";
    case ValueKind::ValueKindInt:
      return std::to_string(value.AsInt());
    case ValueKind::ValueKindFloat: {
      double d = value.AsFloat();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return fmt::format("{:.6f}", d);
    }
    case ValueKind::ValueKindText: {
      // The lexer reads a backslash as taking the next byte as it is, so a backslash of
      // the text is written twice.
      std::string out = "'";
      for (char c : value.AsText()) {
        if (c == '\'' || c == '\\') out += c;
        out += c;
      }
      out += '\'';
      return out;
    }
    default:
      return value.ToText();
  }
}

Result<std::shared_ptr<const SqlFunctionBody::Compiled>> SqlFunctionBody::compile(const std::string& text) const {
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(text);
    if (it != cache_.end()) return it->second;
  }
  // Parsed outside the lock: two threads may both parse a new text; the first stored wins.
  auto parse = [&]() -> Result<std::shared_ptr<const Compiled>> {
    auto parsed = sql::ParseSQL("SELECT " + text);
    if (!parsed) return Propagate(parsed.error(), "SQL function body");
    auto* select = dynamic_cast<const sql::SelectStatement*>(parsed->get());
    if (select == nullptr || select->SelectList.size() != 1 || select->From != nullptr ||
        !select->Joins.empty() || select->Where != nullptr || !select->GroupBy.empty() ||
        select->Having != nullptr || !select->OrderBy.empty() || select->Limit.has_value() ||
        select->Union.has_value() || select->With.has_value() || select->Distinct ||
        select->SelectList[0].Expr == nullptr) {
      return InvalidArgumentError("SQL function body: not one expression: " + expression_);
    }
    auto compiled = std::make_shared<Compiled>();
    compiled->statement = *parsed;
    compiled->expression = select->SelectList[0].Expr.get();
    return std::shared_ptr<const Compiled>(std::move(compiled));
  };
  Result<std::shared_ptr<const Compiled>> result = parse();
  std::lock_guard lock(mu_);
  if (cache_.size() >= kMaxCachedBodies) cache_.clear();
  return cache_.emplace(text, std::move(result)).first->second;
}

Result<Value> SqlFunctionBody::Call(SqlEvaluator& evaluator, std::span<const Value> arguments) const {
  if (sql_function_depth >= kMaxSqlFunctionDepth) {
    return InvalidArgumentError(
        fmt::format("SQL functions nested more than {} calls deep", kMaxSqlFunctionDepth));
  }
  DepthGuard guard;
  BV_ASSIGN_OR_RETURN(auto compiled, compile(fillPlaceholders(expression_, arguments)));
  return evaluator.Evaluate(*compiled->expression, {}, {});
}

}  // namespace brevault::catalog
