#include "storage/key_index.h"

#include <algorithm>
#include <bit>
#include <unordered_set>
#include <utility>

#include <cstring>

#include "common/statement_control.h"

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

// One entry of a hash index: the node (next pointer, key string, row number, cached hash)
// as the allocator hands it out.
constexpr std::int64_t kEntryBytes = 64;
// Memory is counted against the server's limit in steps of this much, not per row.
constexpr std::int64_t kChargeStep = std::int64_t{256} << 10;

// The heap bytes of a key string of `size` bytes: none while it fits inside the string.
std::int64_t longKeyBytes(std::size_t size) {
  constexpr std::size_t kInline = 15;
  if (size <= kInline) return 0;
  return static_cast<std::int64_t>(std::max<std::size_t>(32, (size + 1 + 8 + 15) / 16 * 16));
}

}  // namespace

std::unexpected<Error> DuplicateKeyError(std::string_view table, const TableKey& key) {
  std::string columns;
  for (const std::string& column : key.Columns) columns += (columns.empty() ? "" : ", ") + column;
  return InvalidArgumentError("duplicate key value violates unique constraint on " + std::string(table) + " (" +
                              columns + ")");
}

KeyIndex::KeyIndex(KeyIndex&& other) noexcept
    : table_(std::move(other.table_)), keys_(std::move(other.keys_)), indexed_(other.indexed_),
      charged_(std::exchange(other.charged_, 0)) {}

KeyIndex& KeyIndex::operator=(KeyIndex&& other) noexcept {
  if (this == &other) return *this;
  releaseAll();
  table_ = std::move(other.table_);
  keys_ = std::move(other.keys_);
  indexed_ = other.indexed_;
  charged_ = std::exchange(other.charged_, 0);
  return *this;
}

KeyIndex::~KeyIndex() { releaseAll(); }

void KeyIndex::releaseAll() {
  if (charged_ > 0) StatementControl::ReleaseServer(charged_);
  charged_ = 0;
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
    if (entry.columns.size() != key.Columns.size()) entry.columns.clear();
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
  std::vector<std::string> taken;
  for (const Entry& entry : keys_) {
    if (!entry.key.Unique || entry.columns.empty()) continue;
    std::unordered_set<std::string> freed;
    for (const Row& row : removed) {
      if (encodeRow(entry, row, bytes)) freed.insert(bytes);
    }
    taken.clear();
    for (const Row& row : added) {
      if (!encodeRow(entry, row, bytes)) continue;
      if (entry.rows.contains(bytes) && !freed.contains(bytes)) return DuplicateKeyError(table_, entry.key);
      if (added.size() > 1) taken.push_back(bytes);
    }
    // Two rows of the statement itself with one key: neighbours once sorted (cheaper than
    // a set for the thousand rows of a bulk INSERT).
    std::ranges::sort(taken);
    if (std::ranges::adjacent_find(taken) != taken.end()) return DuplicateKeyError(table_, entry.key);
  }
  return OkStatus();
}

std::int64_t KeyIndex::Bytes() const {
  std::int64_t bytes = 0;
  for (const Entry& entry : keys_) {
    bytes += static_cast<std::int64_t>(entry.rows.size()) * kEntryBytes +
             static_cast<std::int64_t>(entry.rows.bucket_count() * sizeof(void*)) + entry.long_bytes;
  }
  return bytes;
}

Status KeyIndex::Reserve(std::size_t rows) {
  if (!indexed_ || rows == 0) return OkStatus();
  std::int64_t per_row = 0;
  for (const Entry& entry : keys_) {
    if (entry.columns.empty()) continue;
    // An entry, its share of the buckets (which double as the index grows), and a long
    // key value as long as those before it.
    per_row += kEntryBytes + 2 * static_cast<std::int64_t>(sizeof(void*));
    if (!entry.rows.empty()) per_row += entry.long_bytes / static_cast<std::int64_t>(entry.rows.size());
  }
  const std::int64_t need = Bytes() + static_cast<std::int64_t>(rows) * per_row;
  if (need <= charged_) return OkStatus();
  const std::int64_t more = need - charged_ + kChargeStep;
  BV_TRY(StatementControl::ChargeServer(more, "the key index of table " + table_));
  charged_ += more;
  return OkStatus();
}

void KeyIndex::addOne(Entry& entry, const std::string& bytes, std::uint64_t number) {
  // No lookup first: Check has found no row holding a unique key of the new rows (the
  // removed ones taken out), which saves one of two hash lookups per row and key.
  entry.long_bytes += longKeyBytes(bytes.size());
  entry.rows.emplace(bytes, number);
}

void KeyIndex::Add(std::span<const Row> rows, std::uint64_t first) {
  std::string bytes;
  for (Entry& entry : keys_) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (encodeRow(entry, rows[i], bytes)) addOne(entry, bytes, first + i);
    }
  }
}

void KeyIndex::Add(std::span<const Row> rows, std::span<const std::uint64_t> numbers) {
  std::string bytes;
  for (Entry& entry : keys_) {
    for (std::size_t i = 0; i < rows.size() && i < numbers.size(); ++i) {
      if (encodeRow(entry, rows[i], bytes)) addOne(entry, bytes, numbers[i]);
    }
  }
}

void KeyIndex::Remove(std::span<const Row> rows, std::span<const std::uint64_t> numbers) {
  std::string bytes;
  for (Entry& entry : keys_) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!encodeRow(entry, rows[i], bytes)) continue;
      auto [begin, end] = entry.rows.equal_range(bytes);
      // A unique key has one entry, whichever row it names; of a plain index's entries
      // only the row's own goes.
      for (auto it = begin; it != end; ++it) {
        if (entry.key.Unique || (i < numbers.size() && it->second == numbers[i])) {
          entry.long_bytes -= longKeyBytes(bytes.size());
          entry.rows.erase(it);
          break;
        }
      }
    }
  }
}

void KeyIndex::Clear() {
  for (Entry& entry : keys_) {
    entry.rows = {};
    entry.long_bytes = 0;
  }
  releaseAll();
}

void KeyIndex::Find(std::size_t key, std::span<const Value> values, std::vector<std::uint64_t>& out) const {
  std::string bytes;
  if (key >= keys_.size() || keys_[key].columns.empty() || !encodeValues(values, bytes)) return;
  auto [begin, end] = keys_[key].rows.equal_range(bytes);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
}

}  // namespace brevault::storage
