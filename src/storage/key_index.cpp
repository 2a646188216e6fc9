#include "storage/key_index.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include <cstring>

namespace brevault::storage {
namespace {

// Appends the bytes of `number` as the machine holds them: the index lives in memory only.
void appendRaw(std::string& out, std::uint64_t number) {
  char bytes[sizeof number];
  std::memcpy(bytes, &number, sizeof number);
  out.append(bytes, sizeof number);
}

// Appends `value` so that two values of one column give equal bytes exactly when equal.
void appendValue(const Value& value, std::string& out) {
  out.push_back(static_cast<char>(value.Kind()));
  switch (value.Kind()) {
    using enum ValueKind;
    case ValueKindBool:
      out.push_back(value.AsBool() ? 1 : 0);
      return;
    case ValueKindInt:
      appendRaw(out, static_cast<std::uint64_t>(value.AsInt()));
      return;
    case ValueKindFloat: {
      const double number = value.AsFloat() == 0 ? 0.0 : value.AsFloat();  // -0 equals 0
      appendRaw(out, std::bit_cast<std::uint64_t>(number));
      return;
    }
    default: {
      const std::string text = value.IsText() ? value.AsText() : value.ToText();
      appendRaw(out, text.size());
      out.append(text);
      return;
    }
  }
}

}  // namespace

std::unexpected<Error> DuplicateKeyError(std::string_view table, const TableKey& key) {
  std::string columns;
  for (const std::string& column : key.Columns) columns += (columns.empty() ? "" : ", ") + column;
  return InvalidArgumentError("duplicate key value violates unique constraint on " + std::string(table) + " (" +
                              columns + ")");
}

KeyIndex::KeyIndex(std::string table, const Schema& schema) : table_(std::move(table)) {
  for (const TableKey& key : schema.Keys) {
    Entry entry{key, {}, {}};
    for (const std::string& name : key.Columns) {
      auto it = std::ranges::find_if(schema.Columns, [&](const Column& c) { return c.Name == name; });
      if (it == schema.Columns.end()) break;
      entry.columns.push_back(static_cast<std::size_t>(it - schema.Columns.begin()));
    }
    // A key it cannot index stays as an entry that holds nothing, so that key numbers
    // are those of the schema.
    if (entry.columns.size() != key.Columns.size() || !key.Unique) entry.columns.clear();
    if (!entry.columns.empty()) indexed_ = true;
    keys_.push_back(std::move(entry));
  }
}

bool KeyIndex::encodeRow(const Entry& entry, const Row& row, std::string& out) {
  out.clear();
  if (entry.columns.empty()) return false;
  for (std::size_t c : entry.columns) {
    if (c >= row.size() || row[c].IsNull()) return false;
    appendValue(row[c], out);
  }
  return true;
}

bool KeyIndex::encodeValues(std::span<const Value> values, std::string& out) {
  out.clear();
  for (const Value& value : values) {
    if (value.IsNull()) return false;
    appendValue(value, out);
  }
  return true;
}

Status KeyIndex::Check(std::span<const Row> added, std::span<const Row> removed) const {
  std::string bytes;
  for (const Entry& entry : keys_) {
    std::unordered_set<std::string> freed;
    for (const Row& row : removed) {
      if (encodeRow(entry, row, bytes)) freed.insert(bytes);
    }
    std::unordered_set<std::string> taken;
    for (const Row& row : added) {
      if (!encodeRow(entry, row, bytes)) continue;
      if (entry.rows.contains(bytes) && !freed.contains(bytes)) return DuplicateKeyError(table_, entry.key);
      if (!taken.insert(bytes).second) return DuplicateKeyError(table_, entry.key);
    }
  }
  return OkStatus();
}

void KeyIndex::Add(std::span<const Row> rows, std::uint64_t first) {
  std::string bytes;
  for (Entry& entry : keys_) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (encodeRow(entry, rows[i], bytes)) entry.rows.insert_or_assign(bytes, first + i);
    }
  }
}

void KeyIndex::Remove(std::span<const Row> rows) {
  std::string bytes;
  for (Entry& entry : keys_) {
    for (const Row& row : rows) {
      if (encodeRow(entry, row, bytes)) entry.rows.erase(bytes);
    }
  }
}

void KeyIndex::Clear() {
  for (Entry& entry : keys_) entry.rows.clear();
}

std::optional<std::uint64_t> KeyIndex::Find(std::size_t key, std::span<const Value> values) const {
  std::string bytes;
  if (key >= keys_.size() || keys_[key].columns.empty() || !encodeValues(values, bytes)) return std::nullopt;
  auto it = keys_[key].rows.find(bytes);
  if (it == keys_[key].rows.end()) return std::nullopt;
  return it->second;
}

}  // namespace brevault::storage
