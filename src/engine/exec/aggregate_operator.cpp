// GROUP BY and aggregates, by hashing the group keys.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "engine/exec/accumulator.h"
#include "common/statement_control.h"
#include "engine/exec/operators.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

struct AggregateSpec {
  AggregateKind kind;
  bool distinct;
  BoundExpr argument;  // unused for COUNT(*)
};

// Group numbers by the bytes of one text key: open addressing (linear probing) over a
// power-of-two table kept at most half full. Keys of up to 16 bytes are held in the slot
// itself and compared as two words; longer ones are kept beside the table. The standard
// unordered_map spent most of a GROUP BY in its bucket division and node chasing, and a
// byte comparison per probe was a tenth of what was left.
class TextGroupIndex {
 public:
  // A text key, hashed: made once, then looked up (FindOrAdd) and prefetched (Prefetch).
  struct Key {
    std::uint64_t hash = 0;
    std::uint64_t words[2] = {0, 0};  // the bytes of a short key, zero-padded
    std::string_view text;
  };
  // Sets `key` to the key of `text`, in place (a key built aside and copied in stalls on
  // the copy). `readable` bytes from text.data() on may be read (at least text.size()):
  // with 16, a short key is loaded as two words rather than copied byte by byte.
  [[gnu::always_inline]] static void MakeKey(std::string_view text, std::size_t readable, Key& key) {
    key.text = text;
    std::uint64_t low = 0, high = 0;
    const bool inline_key = text.size() <= kInlineBytes;
    if (inline_key && readable >= kInlineBytes && std::endian::native == std::endian::little) {
      std::memcpy(&low, text.data(), 8);
      std::memcpy(&high, text.data() + 8, 8);
      low &= lowBytes(text.size());
      high &= lowBytes(text.size() < 8 ? 0 : text.size() - 8);
    } else if (inline_key) {
      char bytes[kInlineBytes] = {};
      std::memcpy(bytes, text.data(), text.size());
      std::memcpy(&low, bytes, 8);
      std::memcpy(&high, bytes + 8, 8);
    }
    key.words[0] = low;
    key.words[1] = high;
    key.hash = inline_key ? hashWords(low, high, text.size()) : hashText(text);
  }

  // Starts loading the slot where a lookup of `key` begins.
  void Prefetch(const Key& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[key.hash & (slots_.size() - 1)]);
  }

  // The group of `text`; when it has none yet, the number `add()` returns becomes it.
  template <typename Add>
  std::size_t FindOrAdd(std::string_view text, std::size_t readable, Add&& add) {
    Key key;
    MakeKey(text, readable, key);
    return FindOrAdd(key, std::forward<Add>(add));
  }
  template <typename Add>
  std::size_t FindOrAdd(const Key& key, Add&& add) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::string_view text = key.text;
    const bool inline_key = text.size() <= kInlineBytes;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.group == kEmpty) [[unlikely]] {
        const std::size_t group = add();
        slot = Slot{key.hash, key.words[0], key.words[1], static_cast<std::uint32_t>(text.size()),
                    static_cast<std::uint32_t>(group)};
        if (!inline_key) {
          slot.words[0] = long_keys_.size();
          long_keys_.emplace_back(text);
        }
        ++count_;
        return group;
      }
      if (slot.hash != key.hash || slot.length != text.size()) continue;
      if (inline_key ? slot.words[0] == key.words[0] && slot.words[1] == key.words[1]
                     : long_keys_[slot.words[0]] == text) {
        return slot.group;
      }
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::size_t kInlineBytes = 16;
  static constexpr std::uint64_t kMul = 0xff51afd7ed558ccdULL;

  // A mask of the first `n` bytes of a little-endian word (all of it from 8 on).
  static std::uint64_t lowBytes(std::size_t n) { return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1; }
  static std::uint64_t finish(std::uint64_t h) {
    h *= kMul;
    return h ^ (h >> 29);
  }
  static std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * kMul;
    return h ^ (h >> 32);
  }
  // A key of up to 16 bytes, as two zero-padded words.
  static std::uint64_t hashWords(std::uint64_t low, std::uint64_t high, std::size_t size) {
    return finish(mix(mix(0x9e3779b97f4a7c15ULL ^ size, low), high));
  }
  // A multiply-xorshift hash over 8-byte words: the library's byte-at-a-time hash was a
  // tenth of a GROUP BY.
  [[gnu::noinline]] static std::uint64_t hashText(std::string_view text) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      h = mix(h, word);
    }
    if (i < text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, text.size() - i);
      h = mix(h, word);
    }
    return finish(h);
  }
  struct Slot {
    std::uint64_t hash = 0;
    // The key's bytes, zero-padded, when it is short; else words[0] is its place in
    // long_keys_.
    std::uint64_t words[2] = {0, 0};
    std::uint32_t length = 0;
    std::uint32_t group = kEmpty;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.group == kEmpty) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].group != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::vector<std::string> long_keys_;
};

// What an aggregation computes, bound to its input's schema.
struct AggregateShape {
  std::vector<BoundExpr> keys;
  std::vector<AggregateSpec> specs;
  std::vector<std::size_t> carried;  // input positions of the columns carried from a group's first row
  bool global = false;               // no GROUP BY: exactly one group
};

// The groups of the rows aggregated so far, in the order of their first rows: keys,
// accumulators and carried columns. Parallel aggregation keeps one per worker thread and
// merges them (MergeFrom).
class GroupTable {
 public:
  // Rows a table takes before Mergeable() judges it by its number of groups.
  static constexpr std::uint64_t kRowsBeforeJudging = 8 * kBatchRows;

  // `shape` is complete and outlives the table.
  explicit GroupTable(const AggregateShape& shape) : shape_(&shape), max_abs_(shape.specs.size(), 0) {}

  std::size_t Groups() const { return keys_.size(); }
  // Aggregate `a` of group `group`.
  Accumulator& At(std::size_t group, std::size_t a) { return accumulators_[group * shape_->specs.size() + a]; }

  // Adds a group with its first row (numbered `first_row` in the input) and that row's
  // carried values; returns its number.
  std::size_t NewGroup(Row key, Row carried, std::uint64_t first_row) {
    for (const AggregateSpec& aggregate : shape_->specs) accumulators_.emplace_back(aggregate.kind, aggregate.distinct);
    // The key is held twice (here and in an index), the accumulators once, and a batch's
    // count and sum for the group (countBatchRows, batch_sums_).
    unpaid_bytes_ += 2 * RowBytes(key) + RowBytes(carried) +
                     static_cast<std::int64_t>(2 * sizeof(Row) + shape_->specs.size() * sizeof(Accumulator) + 64 +
                                               2 * sizeof(std::int64_t));
    keys_.push_back(std::move(key));
    carried_.push_back(std::move(carried));
    first_rows_.push_back(first_row);
    return keys_.size() - 1;
  }

  // Adds one built row (the rows' own order numbers them).
  void AddRow(const Row& row) {
    std::size_t found = 0;
    if (!shape_->global || keys_.empty()) {
      scratch_.clear();
      for (const BoundExpr& key : shape_->keys) scratch_.push_back(key.Eval(row));
      found = groupIn(index_, scratch_, [&] {
        Row carried;
        for (std::size_t c : shape_->carried) carried.push_back(c < row.size() ? row[c] : Value());
        return NewGroup(scratch_, std::move(carried), rows_);
      });
    }
    ++rows_;
    for (std::size_t i = 0; i < shape_->specs.size(); ++i) {
      const AggregateSpec& aggregate = shape_->specs[i];
      if (aggregate.kind == AggregateKind::AggregateCountRows) {
        At(found, i).Add(Value());
      } else {
        At(found, i).Add(aggregate.argument.Eval(row));
      }
    }
  }

  // Adds the selected rows of a column batch whose keys and arguments are plain columns.
  void AddColumns(const ColumnBatch& batch) {
    groupRows(batch);
    rows_ += batch_groups_.size();
    batch_counted_ = false;
    const std::size_t width = shape_->specs.size();
    for (std::size_t a = 0; a < width; ++a) {
      const AggregateSpec& aggregate = shape_->specs[a];
      if (aggregate.kind == AggregateKind::AggregateCountRows) {
        if (shape_->global) {
          if (!keys_.empty()) At(0, a).AddRows(static_cast<std::int64_t>(batch_groups_.size()));
          continue;
        }
        countBatchRows();
        for (std::size_t group : batch_touched_) At(group, a).AddRows(batch_rows_[group]);
        continue;
      }
      const storage::ColumnVector& values = batch.columns[static_cast<std::size_t>(aggregate.argument.Column())];
      Accumulator* const accumulators = accumulators_.data() + a;
      if (aggregate.kind != AggregateKind::AggregateCount && values.type != storage::ColumnType::ColumnTypeInt) {
        mergeable_ = false;
      }
      if (values.type == storage::ColumnType::ColumnTypeInt && values.nulls.empty()) {
        const std::int64_t* const cells = values.ints.data();
        std::uint64_t max_abs = max_abs_[a];
        if (summableByGroup(aggregate)) {
          // Summed per group over the batch, then added to each group's accumulator once,
          // when the magnitudes allow it. The sums wrap around as unsigned integers: they
          // are used only when no sum can leave the 64-bit integers.
          countBatchRows();
          batch_sums_.resize(keys_.size());
          for (std::size_t group : batch_touched_) batch_sums_[group] = 0;
          for (std::size_t j = 0; j < batch_groups_.size(); ++j) {
            const std::int64_t value = cells[batch.selected[j]];
            max_abs = std::max(max_abs, absolute(value));
            batch_sums_[batch_groups_[j]] += static_cast<std::uint64_t>(value);
          }
          max_abs_[a] = max_abs;
          if (sumsStayIntegers(max_abs)) {
            for (std::size_t group : batch_touched_) {
              At(group, a).AddIntRun(static_cast<std::int64_t>(batch_sums_[group]), batch_rows_[group]);
            }
            continue;
          }
        } else {
          for (std::uint32_t i : batch.selected) max_abs = std::max(max_abs, absolute(cells[i]));
          max_abs_[a] = max_abs;
        }
        for (std::size_t j = 0; j < batch_groups_.size(); ++j) {
          accumulators[batch_groups_[j] * width].AddInt(cells[batch.selected[j]]);
        }
        continue;
      }
      for (std::size_t j = 0; j < batch_groups_.size(); ++j) {
        Accumulator& into = accumulators[batch_groups_[j] * width];
        const std::uint32_t i = batch.selected[j];
        if (values.type == storage::ColumnType::ColumnTypeInt && !values.IsNull(i)) {
          max_abs_[a] = std::max(max_abs_[a], absolute(values.ints[i]));
          into.AddInt(values.ints[i]);
        } else {
          into.Add(values.ValueAt(i));
        }
      }
    }
  }

  // Adds `rows` rows, unseen, to a global aggregate whose aggregates all count rows
  // (COUNT(*)) and which carries no columns.
  void AddCountedRows(std::uint64_t rows) {
    if (rows == 0) return;
    if (keys_.empty()) NewGroup(Row{}, Row{}, rows_);
    for (std::size_t a = 0; a < shape_->specs.size(); ++a) At(0, a).AddRows(static_cast<std::int64_t>(rows));
    rows_ += rows;
  }

  // Whether MergeFrom may yet merge this table, and gain by it: no aggregate but COUNT has
  // taken values other than integers, and the rows are not mostly groups of their own
  // (merging those would cost about what aggregating them did).
  bool Mergeable() const {
    return mergeable_ && (rows_ < kRowsBeforeJudging || Groups() * 2 <= rows_);
  }

  // Counts the groups made since the last call against the statement's memory budget.
  Status PayForGroups() {
    const std::int64_t bytes = std::exchange(unpaid_bytes_, 0);
    BV_TRY(ChargeStatementMemory(bytes));
    paid_bytes_ += bytes;
    return OkStatus();
  }
  // Gives back to the statement what PayForGroups counted.
  void Release() {
    if (StatementControl* statement = CurrentStatement()) statement->Release(std::exchange(paid_bytes_, 0));
  }

  // Merges `parts`, tables of the same input's rows split among worker threads, into this
  // empty table: the groups in the order of their first rows, each with the carried
  // columns of its first row. False when the outcome could differ from aggregating the
  // rows in order on one table (a sum that might have overflowed on the way, or values
  // that Accumulator::Merge cannot merge exactly).
  bool MergeFrom(std::vector<GroupTable>& parts) {
    if (!std::ranges::all_of(parts, &GroupTable::Mergeable)) return false;
    // A table too small for several threads went to one part, in order: it is the outcome.
    if (std::ranges::count_if(parts, [](const GroupTable& part) { return part.rows_ > 0; }) <= 1) {
      for (GroupTable& part : parts) {
        if (part.rows_ == 0) continue;
        *this = std::move(part);
        part.paid_bytes_ = 0;  // now this table's to hold
      }
      return true;
    }
    std::uint64_t rows = 0;
    for (const GroupTable& part : parts) rows += part.rows_;
    // A sum of integers leaves the integers when some running total does; no running
    // total in any order can go past rows * the largest magnitude summed.
    for (std::size_t a = 0; a < shape_->specs.size(); ++a) {
      std::uint64_t max_abs = 0;
      for (const GroupTable& part : parts) max_abs = std::max(max_abs, part.max_abs_[a]);
      std::uint64_t bound;
      if (__builtin_mul_overflow(rows, max_abs, &bound) || bound > static_cast<std::uint64_t>(INT64_MAX)) return false;
    }
    // Each part's groups are in the order of their first rows: the parts' next groups are
    // taken, least first row first, so that a key first met is met at its first row.
    std::vector<std::size_t> next(parts.size(), 0);
    while (true) {
      std::size_t from = parts.size();
      for (std::size_t p = 0; p < parts.size(); ++p) {
        if (next[p] == parts[p].Groups()) continue;
        if (from == parts.size() || parts[p].first_rows_[next[p]] < parts[from].first_rows_[next[from]]) from = p;
      }
      if (from == parts.size()) break;
      GroupTable& part = parts[from];
      const std::size_t group = next[from]++;
      const std::size_t into = findOrAdd(std::move(part.keys_[group]), std::move(part.carried_[group]),
                                         part.first_rows_[group]);
      for (std::size_t a = 0; a < shape_->specs.size(); ++a) {
        if (!At(into, a).Merge(part.At(group, a))) return false;
      }
    }
    rows_ = rows;
    return true;
  }

  // Writes one output row per group (one for a global aggregate even over no rows): the
  // keys, the aggregates, the carried columns.
  Status Emit(RowSink& sink) {
    if (shape_->global && keys_.empty()) NewGroup(Row{}, Row{}, 0);
    BatchWriter out(sink);
    for (std::size_t g = 0; g < keys_.size(); ++g) {
      Row row = std::move(keys_[g]);
      for (std::size_t a = 0; a < shape_->specs.size(); ++a) row.push_back(At(g, a).Finish());
      Row& carried = carried_[g];
      if (carried.empty()) carried.resize(shape_->carried.size());
      for (Value& value : carried) row.push_back(std::move(value));
      BV_ASSIGN_OR_RETURN(bool more, out.Add(std::move(row)));
      if (!more) return OkStatus();
    }
    BV_TRY(out.Flush());
    return OkStatus();
  }

 private:
  static std::uint64_t absolute(std::int64_t value) {
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  }

  // Whether `aggregate` may take a batch's integers summed per group
  // (Accumulator::AddIntRun): it counts them or adds them up, without DISTINCT. The sums
  // are right only when sumsStayIntegers.
  static bool summableByGroup(const AggregateSpec& aggregate) {
    using enum AggregateKind;
    return !aggregate.distinct &&
           (aggregate.kind == AggregateCount || aggregate.kind == AggregateSum || aggregate.kind == AggregateAvg);
  }
  // Whether no running total of the rows taken so far, integers of magnitude at most
  // `max_abs`, in any order, can leave the 64-bit integers: a sum per group is then the
  // one adding the values one by one would reach.
  bool sumsStayIntegers(std::uint64_t max_abs) const {
    std::uint64_t bound;
    return !__builtin_mul_overflow(rows_, max_abs, &bound) && bound <= static_cast<std::uint64_t>(INT64_MAX);
  }

  // Fills batch_rows_ with the number of rows of the batch in each group and
  // batch_touched_ with the groups that have some, once per batch.
  void countBatchRows() {
    if (batch_counted_) return;
    batch_counted_ = true;
    for (std::size_t group : batch_touched_) batch_rows_[group] = 0;
    batch_rows_.resize(keys_.size(), 0);
    // Written for every row, kept only for a group's first: no branch on it.
    batch_touched_.resize(batch_groups_.size());
    std::size_t touched = 0;
    for (std::size_t group : batch_groups_) {
      batch_touched_[touched] = group;
      touched += batch_rows_[group]++ == 0 ? 1 : 0;
    }
    batch_touched_.resize(touched);
  }

  // The group of row `i` of a column batch. A single text or integer key is looked up by
  // its raw value; other keys (and a null key) go through the row index.
  std::size_t groupOf(const ColumnBatch& batch, std::uint32_t i) {
    auto carried = [&] { return carriedOf(batch, i); };
    const std::uint64_t row = batch.first_row + i;
    if (shape_->global) return keys_.empty() ? NewGroup(Row{}, carried(), row) : 0;
    if (shape_->keys.size() == 1) {
      const storage::ColumnVector& column = batch.columns[static_cast<std::size_t>(shape_->keys.front().Column())];
      if (!column.IsNull(i) && column.type == storage::ColumnType::ColumnTypeString) {
        TextGroupIndex::Key key;
        makeTextKey(column, i, key);
        return textGroup(batch, i, key);
      }
      if (!column.IsNull(i) && column.type == storage::ColumnType::ColumnTypeInt) {
        const std::int64_t value = column.ints[i];
        return groupIn(int_groups_, value, [&] { return NewGroup(Row{Value::Int(value)}, carried(), row); });
      }
    }
    scratch_.clear();
    for (const BoundExpr& key : shape_->keys) {
      scratch_.push_back(batch.columns[static_cast<std::size_t>(key.Column())].ValueAt(i));
    }
    return groupIn(index_, scratch_, [&] { return NewGroup(scratch_, carried(), row); });
  }

  // The group of `key`, made with `carried` and `first_row` when there is none yet. The key
  // goes to the index a column batch would have used for it.
  std::size_t findOrAdd(Row key, Row carried, std::uint64_t first_row) {
    if (key.size() == 1 && key.front().IsText()) {
      const std::string text = key.front().AsText();
      return text_groups_.FindOrAdd(text, text.size(), [&] {
        return NewGroup(std::move(key), std::move(carried), first_row);
      });
    }
    if (key.size() == 1 && key.front().IsInt()) {
      const std::int64_t value = key.front().AsInt();
      return groupIn(int_groups_, value, [&] { return NewGroup(std::move(key), std::move(carried), first_row); });
    }
    return groupIn(index_, key, [&] { return NewGroup(key, std::move(carried), first_row); });
  }

  // The group `index` holds for `key`; when it holds none, the one `make()` returns
  // becomes it.
  template <typename Index, typename Key, typename Make>
  static std::size_t groupIn(Index& index, const Key& key, Make&& make) {
    auto it = index.find(key);
    if (it != index.end()) return it->second;
    const std::size_t group = make();
    index.emplace(key, group);
    return group;
  }

  // The carried columns of row `i` of a column batch.
  Row carriedOf(const ColumnBatch& batch, std::uint32_t i) const {
    Row values;
    for (std::size_t c : shape_->carried) values.push_back(batch.columns[c].ValueAt(i));
    return values;
  }

  // The group of row `i` of a column batch, whose single key is column `key`.
  // Sets `out` to the text key of row `i` of text column `key`.
  static void makeTextKey(const storage::ColumnVector& key, std::uint32_t i, TextGroupIndex::Key& out) {
    const std::string_view text = key.TextAt(i);
    const std::size_t readable = static_cast<std::size_t>(key.text.data() + key.text.size() - text.data());
    TextGroupIndex::MakeKey(text, readable, out);
  }
  // The group of row `i` of `batch`, whose text key is `key`.
  std::size_t textGroup(const ColumnBatch& batch, std::uint32_t i, const TextGroupIndex::Key& key) {
    return text_groups_.FindOrAdd(key, [&] {
      return NewGroup(Row{Value::Text(std::string(key.text))}, carriedOf(batch, i), batch.first_row + i);
    });
  }

  // Fills batch_groups_ with the group of each selected row of `batch`.
  void groupRows(const ColumnBatch& batch) {
    batch_groups_.clear();
    if (shape_->global) {
      // One group: made by the first row ever seen, then every row's.
      if (!batch.selected.empty()) (void)groupOf(batch, batch.selected.front());
      batch_groups_.assign(batch.selected.size(), 0);
      return;
    }
    batch_groups_.reserve(batch.selected.size());
    const storage::ColumnVector* key =
        shape_->keys.size() == 1 ? &batch.columns[static_cast<std::size_t>(shape_->keys.front().Column())] : nullptr;
    if (key != nullptr && key->type == storage::ColumnType::ColumnTypeString && key->nulls.empty()) {
      // The common case on its own loops: a text key without nulls. The keys are hashed
      // first, all of them, and then looked up, each lookup's slot loaded a few keys ahead:
      // the processor overlaps the lookups rather than waiting on each in turn.
      const std::span<const std::uint32_t> selected = batch.selected;
      batch_keys_.resize(selected.size());
      for (std::size_t j = 0; j < selected.size(); ++j) makeTextKey(*key, selected[j], batch_keys_[j]);
      constexpr std::size_t kAhead = 8;
      for (std::size_t j = 0; j < selected.size(); ++j) {
        if (j + kAhead < selected.size()) text_groups_.Prefetch(batch_keys_[j + kAhead]);
        batch_groups_.push_back(textGroup(batch, selected[j], batch_keys_[j]));
      }
      return;
    }
    for (std::uint32_t i : batch.selected) batch_groups_.push_back(groupOf(batch, i));
  }

  const AggregateShape* shape_;
  std::vector<Row> keys_;
  std::vector<Row> carried_;  // the carried columns of each group's first row
  std::vector<std::uint64_t> first_rows_;  // the number of each group's first row
  std::vector<Accumulator> accumulators_;  // by group, then aggregate: At()
  std::uint64_t rows_ = 0;  // rows added
  bool mergeable_ = true;
  // By aggregate: the largest magnitude of the integers it took from column batches.
  std::vector<std::uint64_t> max_abs_;
  std::int64_t unpaid_bytes_ = 0;
  std::int64_t paid_bytes_ = 0;
  std::unordered_map<Row, std::size_t, RowHash, RowEqual> index_;
  Row scratch_;
  // Column batches with one text or integer key: the groups by raw key value.
  TextGroupIndex text_groups_;
  std::unordered_map<std::int64_t, std::size_t> int_groups_;
  std::vector<std::size_t> batch_groups_;  // the group of each selected row of the batch
  std::vector<TextGroupIndex::Key> batch_keys_;  // the text key of each selected row of the batch
  // countBatchRows: by group, its rows in the batch; the groups that have some.
  bool batch_counted_ = false;
  std::vector<std::int64_t> batch_rows_;
  std::vector<std::size_t> batch_touched_;
  std::vector<std::uint64_t> batch_sums_;  // by group, the sum of one aggregate's integers in the batch
};

class AggregateSource final : public RowSource, private RowSink {
 public:
  explicit AggregateSource(SourcePtr input) : input_(std::move(input)) {}

  Status Bind(const plan::AggregatePlan& plan, FunctionCaller* functions) {
    const RowSchema& in = input_->Schema();
    BV_ASSIGN_OR_RETURN(shape_.keys, BindAll(plan.GroupExprs, in, functions));
    for (std::size_t i = 0; i < shape_.keys.size(); ++i) schema_.push_back({"", plan::HiddenColumnName("g", i)});
    for (std::size_t i = 0; i < plan.Calls.size(); ++i) {
      const sql::FunctionCall& call = *plan.Calls[i];
      const sql::NodePtr argument = call.Arguments.empty() ? nullptr : call.Arguments.front();
      bool counts_rows = argument == nullptr || argument->Type() == sql::NodeType::NodeStarExpr;
      std::optional<AggregateKind> kind = AggregateKindOf(call.Name, counts_rows);
      if (!kind) return InvalidArgumentError("not an aggregate function: " + call.Name);
      BV_ASSIGN_OR_RETURN(BoundExpr bound, BoundExpr::Bind(argument, in, functions));
      shape_.specs.push_back(AggregateSpec{*kind, call.Distinct, std::move(bound)});
      schema_.push_back({"", plan::HiddenColumnName("a", i)});
    }
    for (std::size_t c = 0; c < in.size(); ++c) {
      if (plan::IsHiddenColumnName(in[c].name)) continue;
      bool wanted = !plan.CarryPruned;
      for (const auto& [table, name] : plan.CarriedRefs) {
        wanted = wanted || SlotMatches(in[c], table, name);
      }
      if (!wanted) continue;
      shape_.carried.push_back(c);
      schema_.push_back(in[c]);
    }
    shape_.global = plan.GroupExprs.empty();
    table_ = GroupTable(shape_);
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    if (!readsPlainColumns()) {
      BV_TRY(input_->Run(*this));
    } else if (countsRowsOnly()) {
      BV_ASSIGN_OR_RETURN(std::uint64_t rows, input_->CountColumnRows(std::thread::hardware_concurrency()));
      table_.AddCountedRows(rows);
    } else if (!runParallel()) {
      BV_TRY(input_->RunColumns([this](const ColumnBatch& batch) -> Result<bool> {
        table_.AddColumns(batch);
        BV_TRY(table_.PayForGroups());
        return true;
      }));
    }
    if (error_) return std::unexpected<Error>(*error_);
    return table_.Emit(sink);
  }

 private:
  Result<bool> Push(RowBatch& rows) override {
    for (const Row& row : rows) table_.AddRow(row);
    BV_TRY(table_.PayForGroups());
    return true;
  }

  // Whether the input can be aggregated straight from its column batches: every key and
  // argument is a plain column.
  bool readsPlainColumns() const {
    if (!input_->HasColumnBatches()) return false;
    for (const BoundExpr& key : shape_.keys) {
      if (key.Column() < 0) return false;
    }
    for (const AggregateSpec& aggregate : shape_.specs) {
      if (aggregate.kind != AggregateKind::AggregateCountRows && aggregate.argument.Column() < 0) return false;
    }
    return true;
  }

  // Whether the output is one row of row counts (SELECT COUNT(*) ... without GROUP BY or
  // other columns): the input need only count its rows, not hand them over.
  bool countsRowsOnly() const {
    return shape_.global && shape_.carried.empty() && std::ranges::all_of(shape_.specs, [](const AggregateSpec& a) {
             return a.kind == AggregateKind::AggregateCountRows && !a.distinct;
           });
  }

  // Aggregates the column batches on every core, one GroupTable per worker thread merged
  // into table_ at the end. False when that was not done (no DISTINCT aggregates, more
  // than one core) or could not be merged exactly: table_ is then still empty and the
  // input may be run again, on one thread. Sets error_ when the run failed.
  bool runParallel() {
    const std::size_t workers = std::thread::hardware_concurrency();
    if (workers < 2) return false;
    for (const AggregateSpec& aggregate : shape_.specs) {
      if (aggregate.distinct) return false;
    }
    std::vector<GroupTable> parts(workers, GroupTable(shape_));
    std::vector<ColumnBatchSink> sinks;
    for (GroupTable& part : parts) {
      // A table that cannot be merged stops the scan: it is run again on one thread.
      sinks.push_back([&part](const ColumnBatch& batch) -> Result<bool> {
        part.AddColumns(batch);
        BV_TRY(part.PayForGroups());
        return part.Mergeable();
      });
    }
    Status ran = input_->RunColumnsParallel(sinks);
    const bool merged = ran && table_.MergeFrom(parts);
    for (GroupTable& part : parts) part.Release();
    if (!ran) {
      error_ = ran.error();
      return true;
    }
    if (!merged) {
      table_ = GroupTable(shape_);
      return false;
    }
    if (Status paid = table_.PayForGroups(); !paid) error_ = paid.error();
    return true;
  }

  SourcePtr input_;
  AggregateShape shape_;
  GroupTable table_{shape_};  // made again by Bind
  std::optional<Error> error_;
};

}  // namespace

Result<SourcePtr> MakeAggregate(SourcePtr input, const plan::AggregatePlan& aggregate, FunctionCaller* functions) {
  auto source = std::make_unique<AggregateSource>(std::move(input));
  BV_TRY(source->Bind(aggregate, functions));
  return source;
}

}  // namespace brevault::engine::exec
