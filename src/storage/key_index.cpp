#include "storage/key_index.h"

#include <algorithm>
#include <bit>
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
    case ValueKindText:
      appendRaw(out, value.AsText().size());
      out.append(value.AsText());
      return;
    default: {
      const std::string text = value.ToText();
      appendRaw(out, text.size());
      out.append(text);
      return;
    }
  }
}

// Memory is counted against the server's limit in steps of this much, not per row.
constexpr std::int64_t kChargeStep = std::int64_t{256} << 10;
constexpr std::uint64_t kNoRow = ~std::uint64_t{0};

// Where a key value is held: not at all (a null in a key column), as an integer, or encoded.
enum class KeyForm : std::uint8_t { KeyFormNone, KeyFormInteger, KeyFormEncoded };

// The form of the key of `count` values, `value(i)` the i-th; sets `integer` or `bytes`.
template <typename ValueAt>
KeyForm formOf(std::size_t count, ValueAt value, std::int64_t& integer, std::string& bytes) {
  using enum KeyForm;
  if (count == 0) return KeyFormNone;
  if (count == 1) {
    const Value& only = value(0);
    if (only.IsNull()) return KeyFormNone;
    if (only.Kind() == ValueKind::ValueKindInt) {
      integer = only.AsInt();
      return KeyFormInteger;
    }
  }
  bytes.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const Value& v = value(i);
    if (v.IsNull()) return KeyFormNone;
    appendValue(v, bytes);
  }
  return KeyFormEncoded;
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
    Entry entry{key, {}, {}, {}};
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

namespace {

// The form of `row`'s key of `columns` (none when the row lacks a column).
KeyForm rowKey(std::span<const std::size_t> columns, const Row& row, std::int64_t& integer, std::string& bytes) {
  for (std::size_t c : columns) {
    if (c >= row.size()) return KeyForm::KeyFormNone;
  }
  return formOf(columns.size(), [&](std::size_t i) -> const Value& { return row[columns[i]]; }, integer, bytes);
}

// `use(table, key)` for the table of `entry` that holds `row`'s key, and the key; `none` for a
// row with a null key column.
template <typename KeyEntry, typename Use, typename Answer>
Answer onRowKey(KeyEntry& entry, const Row& row, std::string& scratch, Use use, Answer none) {
  std::int64_t integer = 0;
  switch (rowKey(entry.columns, row, integer, scratch)) {
    using enum KeyForm;
    case KeyFormNone:
      return none;
    case KeyFormInteger:
      return use(entry.integers, integer);
    case KeyFormEncoded:
      return use(entry.encoded, std::string_view(scratch));
  }
  return none;
}

}  // namespace

bool KeyIndex::insert(Entry& entry, const Row& row, std::uint64_t number, std::string& scratch) {
  return onRowKey(
      entry, row, scratch, [&](auto& table, auto key) { return table.Insert(key, number, entry.key.Unique); }, true);
}

std::uint64_t KeyIndex::erase(Entry& entry, const Row& row, std::uint64_t number, std::string& scratch) {
  return onRowKey(
      entry, row, scratch, [&](auto& table, auto key) { return table.Erase(key, number, entry.key.Unique); }, kNoRow);
}

Status KeyIndex::Take(std::span<const Row> added, RowNumbers numbers, std::span<const Row> removed,
                      std::span<const std::uint64_t> removed_numbers) {
  if (!indexed_) return OkStatus();
  BV_TRY(reserve(added));
  std::string scratch;
  // The keys taken out, to be put back should the added rows fail.
  struct TakenOut {
    std::size_t entry;
    std::size_t row;  // in `removed`
    std::uint64_t number;
  };
  std::vector<TakenOut> taken_out;
  for (std::size_t e = 0; e < keys_.size(); ++e) {
    if (keys_[e].columns.empty()) continue;
    for (std::size_t i = 0; i < removed.size(); ++i) {
      const std::uint64_t number = i < removed_numbers.size() ? removed_numbers[i] : kNoRow;
      const std::uint64_t gone = erase(keys_[e], removed[i], number, scratch);
      if (gone != kNoRow) taken_out.push_back(TakenOut{e, i, gone});
    }
  }
  // One probe per row and key checks and enters it; a taken key undoes the statement's
  // entries so far. The slots of integer keys a few rows ahead are loaded meanwhile: the
  // probes of a large index are mostly waits for memory.
  constexpr std::size_t kAhead = 8;
  for (std::size_t e = 0; e < keys_.size(); ++e) {
    if (keys_[e].columns.empty()) continue;
    const bool integers = keys_[e].columns.size() == 1;
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (integers && i + kAhead < added.size()) {
        const Row& ahead = added[i + kAhead];
        const std::size_t c = keys_[e].columns.front();
        if (c < ahead.size() && ahead[c].Kind() == ValueKind::ValueKindInt) keys_[e].integers.Prefetch(ahead[c].AsInt());
      }
      if (insert(keys_[e], added[i], numbers[i], scratch)) continue;
      for (std::size_t undo = 0; undo <= e; ++undo) {
        if (keys_[undo].columns.empty()) continue;
        const std::size_t entered = undo == e ? i : added.size();
        for (std::size_t j = 0; j < entered; ++j) erase(keys_[undo], added[j], numbers[j], scratch);
      }
      for (const TakenOut& out : taken_out) insert(keys_[out.entry], removed[out.row], out.number, scratch);
      return DuplicateKeyError(table_, keys_[e].key);
    }
  }
  return OkStatus();
}

std::int64_t KeyIndex::Bytes() const {
  std::int64_t bytes = 0;
  for (const Entry& entry : keys_) bytes += entry.integers.Bytes() + entry.encoded.Bytes();
  return bytes;
}

Status KeyIndex::reserve(std::span<const Row> rows) {
  if (rows.empty()) return OkStatus();
  // The rows of a statement have keys of one form, mostly: that of its first row.
  std::vector<bool> integer(keys_.size(), false);
  std::int64_t need = 0;
  std::string scratch;
  for (std::size_t e = 0; e < keys_.size(); ++e) {
    const Entry& entry = keys_[e];
    if (entry.columns.empty()) continue;
    std::int64_t number = 0;
    const KeyForm form = rowKey(entry.columns, rows.front(), number, scratch);
    integer[e] = form == KeyForm::KeyFormInteger ||
                 (form == KeyForm::KeyFormNone && entry.integers.Size() >= entry.encoded.Size());
    need += entry.integers.BytesWith(integer[e] ? rows.size() : 0) + entry.encoded.BytesWith(integer[e] ? 0 : rows.size());
  }
  if (need > charged_) {
    const std::int64_t more = need - charged_ + kChargeStep;
    BV_TRY(StatementControl::ChargeServer(more, "the key index of table " + table_));
    charged_ += more;
  }
  for (std::size_t e = 0; e < keys_.size(); ++e) {
    if (keys_[e].columns.empty()) continue;
    if (integer[e]) {
      keys_[e].integers.Reserve(rows.size());
    } else {
      keys_[e].encoded.Reserve(rows.size());
    }
  }
  return OkStatus();
}

void KeyIndex::Clear() {
  for (Entry& entry : keys_) {
    entry.integers.Clear();
    entry.encoded.Clear();
  }
  releaseAll();
}

void KeyIndex::Find(std::size_t key, std::span<const Value> values, std::vector<std::uint64_t>& out) const {
  if (key >= keys_.size() || keys_[key].columns.empty()) return;
  std::int64_t integer = 0;
  std::string bytes;
  switch (formOf(values.size(), [&](std::size_t i) -> const Value& { return values[i]; }, integer, bytes)) {
    using enum KeyForm;
    case KeyFormNone:
      return;
    case KeyFormInteger:
      keys_[key].integers.Find(integer, out);
      return;
    case KeyFormEncoded:
      keys_[key].encoded.Find(bytes, out);
      return;
  }
}

}  // namespace brevault::storage
