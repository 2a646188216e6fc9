#pragma once

// Small in-memory tables for the executor's tests, and helpers that run SQL over them and
// render the result as text.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/exec/executor_factory.h"
#include "sql/parser.h"

namespace brevault::engine::exec::testing {

// Tables by name; a missing one fails with "table not found: %s".
class FakeTables final : public TableResolver {
 public:
  void Add(const std::string& name, std::vector<std::string> columns, std::vector<Row> rows) {
    auto table = std::make_shared<storage::SimpleTable>(std::make_shared<storage::TableSchema>(name));
    for (std::string& column : columns) {
      auto def = std::make_shared<storage::ColumnDef>();
      def->Name = std::move(column);
      table->Schema->Columns.push_back(std::move(def));
    }
    table->Rows = std::move(rows);
    table->RowCount = static_cast<std::int64_t>(table->Rows.size());
    tables_[name] = std::move(table);
  }

  std::shared_ptr<storage::SimpleTable> Get(const std::string& name) const { return tables_.at(name); }

  Result<TableSource> ResolveTable(const std::string& /*database*/, const std::string& name) override {
    auto it = tables_.find(name);
    if (it == tables_.end()) return NotFoundError("table not found: " + name);
    TableSource source;
    for (const auto& column : it->second->Schema->Columns) source.columns.push_back(column->Name);
    source.rows = it->second;
    return source;
  }

 private:
  std::map<std::string, std::shared_ptr<storage::SimpleTable>> tables_;
};

inline Value I(std::int64_t i) { return Value::Int(i); }
inline Value F(double d) { return Value::Float(d); }
inline Value T(std::string s) { return Value::Text(std::move(s)); }
inline Value N() { return Value(); }

// "col1|col2" then one line per row, cells in their text form, joined by "\n".
inline std::string Render(const ResultSet& result) {
  std::string out;
  for (std::size_t i = 0; i < result.columns.size(); ++i) out += (i ? "|" : "") + result.columns[i];
  for (const Row& row : result.rows) {
    out += "\n";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].ToText();
  }
  return out;
}

// The rendered result of `sql`, or "error: <message>".
inline std::string Query(TableResolver& tables, const std::string& sql) {
  Result<sql::NodePtr> parsed = sql::ParseSQL(sql);
  if (!parsed) return "parse error: " + parsed.error().Message();
  const auto* select = dynamic_cast<const sql::SelectStatement*>(parsed->get());
  if (select == nullptr) return "not a select";
  QueryContext context{&tables, nullptr};
  Result<ResultSet> result = RunSelect(*select, context);
  if (!result) return "error: " + result.error().Message();
  return Render(*result);
}

}  // namespace brevault::engine::exec::testing
