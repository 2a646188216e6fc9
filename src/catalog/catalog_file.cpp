/*
 * Converts a Metadata catalog to and from the metadata.json text. Encoding walks tables, views and
 * functions in that order through a JsonWriter, with one write helper per record kind. The view
 * and function writers first scan for non-finite floats and fail before opening their object, and
 * EncodeMetadata passes that failure up so no text is returned. Decoding parses with
 * nlohmann::json without exceptions. readList then replaces each top-level list with records built
 * by readTable, readView or readFunction, whose field readers leave a field untouched when its
 * member is absent and fail on a member of the wrong JSON kind.
 */
#include "catalog/catalog_file.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/json_value.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brevault::catalog {
namespace {

using nlohmann::json;

// --- Writing ---

void writeTime(JsonWriter& writer, std::string_view key, const Timestamp& time) {
  writer.Key(key);
  writer.String(time.ToRfc3339());
}

void writeString(JsonWriter& writer, std::string_view key, std::string_view text) {
  writer.Key(key);
  writer.String(text);
}

// A null schema pointer becomes JSON null, which readSchema on the reading side turns back into a
// null pointer.
void writeSchema(JsonWriter& writer, const std::shared_ptr<storage::TableSchema>& schema) {
  if (schema == nullptr) {
    writer.Null();
  } else {
    storage::WriteTableSchema(writer, *schema);
  }
}

// Writes the keys TableSchemaFromJson reads back in readTable, with "Database" added beside them.
// A table with no schema is written as null and so is skipped when read back.
void writeTable(JsonWriter& writer, const CatalogTable& table) {
  if (table.Schema == nullptr) {
    writer.Null();
    return;
  }
  // A schema.json object with "Database" after "Name".
  writer.BeginObject();
  writeString(writer, "Name", table.Schema->Name);
  writeString(writer, "Database", table.Database);
  writer.Key("Columns");
  writer.BeginArray();
  // A null column pointer is written as a null array element, so the array keeps its length.
  for (const auto& def : table.Schema->Columns) {
    if (def == nullptr) {
      writer.Null();
      continue;
    }
    writer.BeginObject();
    writeString(writer, "Name", def->Name);
    writeString(writer, "DataType", def->DataType);
    writer.Key("Nullable");
    writer.Bool(def->Nullable);
    writeString(writer, "Default", def->Default);
    writer.EndObject();
  }
  writer.EndArray();
  storage::WriteTableKeys(writer, *table.Schema);
  writer.EndObject();
}

// All rows are scanned before the object is opened, so on a NaN or infinity nothing of this view's
// data is written. The error, e.g. "unsupported value: NaN", reaches EncodeMetadata, which returns
// it instead of text.
Status writeData(JsonWriter& writer, const std::shared_ptr<storage::SimpleTable>& data) {
  if (data == nullptr) {
    writer.Null();
    return OkStatus();
  }
  for (const storage::Row& row : data->Rows) {
    for (const Value& cell : row) {
      if (const Value* bad = FindNonFiniteFloat(cell)) {
        return InvalidArgumentError("unsupported value: " + bad->ToText());
      }
    }
  }
  writer.BeginObject();
  writer.Key("Schema");
  writeSchema(writer, data->Schema);
  writer.Key("Rows");
  writer.BeginArray();
  for (const storage::Row& row : data->Rows) {
    writer.BeginArray();
    for (const Value& cell : row) writer.WriteValue(cell);
    writer.EndArray();
  }
  writer.EndArray();
  writer.Key("RowCount");
  // RowCount is written as stored, not recomputed from Rows; readData likewise reads it as a
  // separate member.
  writer.Int(data->RowCount);
  writer.EndObject();
  return OkStatus();
}

Status writeView(JsonWriter& writer, const View& view) {
  // Held shared for the whole object, so a refresh that swaps Data under the unique lock cannot
  // change the view between its fields.
  std::shared_lock lock(view.mu);
  writer.BeginObject();
  writeString(writer, "Name", view.Name);
  writeString(writer, "Database", view.Database);
  writer.Key("Type");
  // The enum is stored as its integer, e.g. a materialized view writes "Type": 1, and readView
  // casts the integer back.
  writer.Int(static_cast<std::int64_t>(view.Type));
  writeTime(writer, "CreatedAt", view.CreatedAt);
  writeTime(writer, "LastUpdated", view.LastUpdated);
  writeString(writer, "QueryText", view.QueryText);
  writeString(writer, "TargetTable", view.TargetTable);
  writeString(writer, "TargetDatabase", view.TargetDatabase);
  writer.Key("Schema");
  writeSchema(writer, view.Schema);
  writer.Key("Data");
  // On failure the writer is left inside an open object; EncodeMetadata returns the error and
  // never hands out that text.
  BV_TRY(writeData(writer, view.Data));
  // Subscribers live only as long as their connection; none is ever stored.
  writer.Key("Subscribers");
  writer.BeginObject();
  writer.EndObject();
  writer.Key("IsPersisted");
  writer.Bool(view.IsPersisted);
  writeString(writer, "Comment", view.Comment);
  writer.EndObject();
  return OkStatus();
}

Status writeFunction(JsonWriter& writer, const UDF& udf) {
  // Argument defaults get the same non-finite float check as view rows, before any output.
  for (const UDFArgument& argument : udf.Arguments) {
    if (const Value* bad = FindNonFiniteFloat(argument.Default)) {
      return InvalidArgumentError("unsupported value: " + bad->ToText());
    }
  }
  writer.BeginObject();
  writeString(writer, "Name", udf.Name);
  writeString(writer, "Database", udf.Database);
  writeString(writer, "Description", udf.Description);
  writeTime(writer, "CreatedAt", udf.CreatedAt);
  writeTime(writer, "UpdatedAt", udf.UpdatedAt);
  writer.Key("Type");
  writer.Int(static_cast<std::int64_t>(udf.Type));
  writeString(writer, "SQLExpression", udf.SQLExpression);
  writeString(writer, "Executable", udf.Executable);
  writeString(writer, "HTTPURL", udf.HTTPURL);
  writeString(writer, "HTTPMethod", udf.HTTPMethod);
  writer.Key("HTTPTimeout");
  // The timeout is written as a count of nanoseconds, so a 5-second timeout gives 5000000000.
  writer.Int(udf.HTTPTimeout.count());
  writer.Key("Arguments");
  writer.BeginArray();
  for (const UDFArgument& argument : udf.Arguments) {
    writer.BeginObject();
    writeString(writer, "Name", argument.Name);
    writeString(writer, "Type", argument.Type);
    writer.Key("Default");
    writer.WriteValue(argument.Default);
    writer.EndObject();
  }
  writer.EndArray();
  writeString(writer, "ReturnType", udf.ReturnType);
  writer.Key("IsVariadic");
  writer.Bool(udf.IsVariadic);
  writer.Key("IsPersisted");
  writer.Bool(udf.IsPersisted);
  writeString(writer, "Language", udf.Language);
  writeString(writer, "Version", udf.Version);
  writeString(writer, "Comment", udf.Comment);
  writer.EndObject();
  return OkStatus();
}

// --- Reading ---

// The member `name` of `object` when present and not null.
const json* member(const json& object, std::string_view name) {
  // Null is folded into absent here, so the scalar readers keep a field's value in both cases.
  const json* found = FindMember(object, name);
  return found == nullptr || found->is_null() ? nullptr : found;
}

// Builds messages such as: member "Type" of a view is not an integer.
std::unexpected<Error> wrongKind(std::string_view what, std::string_view name, std::string_view kind) {
  return InvalidArgumentError(fmt::format("member \"{}\" of {} is not {}", name, what, kind));
}

Status readString(const json& object, std::string_view what, std::string_view name, std::string& out) {
  const json* found = member(object, name);
  if (found == nullptr) return OkStatus();
  // A present member of another kind fails; an absent or null one returns before out is touched.
  if (!found->is_string()) return wrongKind(what, name, "a string");
  out = found->get<std::string>();
  return OkStatus();
}

Status readBool(const json& object, std::string_view what, std::string_view name, bool& out) {
  const json* found = member(object, name);
  if (found == nullptr) return OkStatus();
  if (!found->is_boolean()) return wrongKind(what, name, "a boolean");
  out = found->get<bool>();
  return OkStatus();
}

Status readInt(const json& object, std::string_view what, std::string_view name, std::int64_t& out) {
  const json* found = member(object, name);
  if (found == nullptr) return OkStatus();
  // is_number_integer holds for signed and unsigned JSON integers but not for 1.5, which falls
  // through to the failure below.
  if (found->is_number_integer()) {
    out = found->get<std::int64_t>();
    // An unsigned value above 2^63 - 1 turns negative when read as int64_t, so the sign marks it
    // as out of range.
    if (found->is_number_unsigned() && out < 0) return wrongKind(what, name, "a 64-bit integer");
    return OkStatus();
  }
  return wrongKind(what, name, "an integer");
}

Status readTime(const json& object, std::string_view what, std::string_view name, Timestamp& out) {
  const json* found = member(object, name);
  if (found == nullptr) return OkStatus();
  if (!found->is_string()) return wrongKind(what, name, "a time string");
  // A string Timestamp::Parse rejects, such as "yesterday", fails the read; on success out is
  // overwritten.
  BV_ASSIGN_OR_RETURN(out, Timestamp::Parse(found->get<std::string>()));
  return OkStatus();
}

// A schema member: absent leaves `out`, null clears it.
Status readSchema(const json& object, std::string_view name,
                  std::shared_ptr<storage::TableSchema>& out) {
  // FindMember is used directly rather than member(), because null must be told apart from absent
  // here.
  const json* found = FindMember(object, name);
  if (found == nullptr) return OkStatus();
  if (found->is_null()) {
    out = nullptr;
    return OkStatus();
  }
  BV_ASSIGN_OR_RETURN(storage::TableSchema schema, storage::TableSchemaFromJson(*found));
  out = std::make_shared<storage::TableSchema>(std::move(schema));
  return OkStatus();
}

// The elements of the list member `name`, or nullptr when it is absent (the list stays as
// it was). A null list reads as empty.
Result<const json*> listMember(const json& object, std::string_view what, std::string_view name) {
  // A shared empty array lets a null list be iterated like a real one, so readList replaces the
  // list with an empty one.
  static const json kEmpty = json::array();
  const json* found = FindMember(object, name);
  if (found == nullptr) return nullptr;
  if (found->is_null()) return &kEmpty;
  if (!found->is_array()) return wrongKind(what, name, "an array");
  return found;
}

Result<CatalogTable> readTable(const json& item) {
  CatalogTable table;
  // A table entry is itself the schema object: Name and Columns come from it, and Database is an
  // extra member beside them.
  BV_ASSIGN_OR_RETURN(storage::TableSchema schema, storage::TableSchemaFromJson(item));
  table.Schema = std::make_shared<storage::TableSchema>(std::move(schema));
  // An absent Database keeps the empty string of a default CatalogTable, which marks a
  // memory-store table.
  BV_TRY(readString(item, "a table", "Database", table.Database));
  return table;
}

Result<std::shared_ptr<storage::SimpleTable>> readData(const json& item) {
  if (!item.is_object()) return InvalidArgumentError("a view's \"Data\" is not an object");
  auto data = std::make_shared<storage::SimpleTable>();
  BV_TRY(readSchema(item, "Schema", data->Schema));
  BV_ASSIGN_OR_RETURN(const json* rows, listMember(item, "a view's data", "Rows"));
  if (rows != nullptr) {
    for (const json& row : *rows) {
      // A null row becomes an empty row rather than being skipped, so the other rows keep their
      // positions.
      if (row.is_null()) {
        data->Rows.emplace_back();
        continue;
      }
      if (!row.is_array()) return InvalidArgumentError("a row of a view's data is not an array");
      storage::Row cells;
      cells.reserve(row.size());
      // Each cell goes through ValueFromJson; e.g. a JSON integer 1 comes back as Float(1).
      for (const json& cell : row) cells.push_back(ValueFromJson(cell));
      data->Rows.push_back(std::move(cells));
    }
  }
  // RowCount is taken from the file and is not compared with the number of rows read.
  BV_TRY(readInt(item, "a view's data", "RowCount", data->RowCount));
  return data;
}

Result<std::shared_ptr<View>> readView(const json& item) {
  if (!item.is_object()) return InvalidArgumentError("a view is not a JSON object");
  constexpr std::string_view kWhat = "a view";
  auto view = std::make_shared<View>();
  // Only a true "IsPersisted" in the file marks the restored view persisted; an absent or null
  // member leaves false.
  view->IsPersisted = false;  // as the file says, below
  BV_TRY(readString(item, kWhat, "Name", view->Name));
  BV_TRY(readString(item, kWhat, "Database", view->Database));
  std::int64_t type = 0;
  BV_TRY(readInt(item, kWhat, "Type", type));
  // Any integer is accepted here; LoadPersistedObjects later resets a type whose name is Unknown
  // to a normal view.
  view->Type = static_cast<ViewType>(type);
  BV_TRY(readTime(item, kWhat, "CreatedAt", view->CreatedAt));
  BV_TRY(readTime(item, kWhat, "LastUpdated", view->LastUpdated));
  BV_TRY(readString(item, kWhat, "QueryText", view->QueryText));
  BV_TRY(readString(item, kWhat, "TargetTable", view->TargetTable));
  BV_TRY(readString(item, kWhat, "TargetDatabase", view->TargetDatabase));
  BV_TRY(readSchema(item, "Schema", view->Schema));
  // An absent or null Data leaves the view's Data at its default; otherwise readData builds a
  // fresh table.
  if (const json* data = member(item, "Data")) {
    BV_ASSIGN_OR_RETURN(view->Data, readData(*data));
  }
  // Subscribers are only checked for kind and never read, matching the writer's always empty
  // object; null is accepted.
  if (const json* subscribers = member(item, "Subscribers"); subscribers != nullptr &&
                                                              !subscribers->is_object()) {
    return wrongKind(kWhat, "Subscribers", "an object");
  }
  BV_TRY(readBool(item, kWhat, "IsPersisted", view->IsPersisted));
  BV_TRY(readString(item, kWhat, "Comment", view->Comment));
  return view;
}

Result<std::shared_ptr<UDF>> readFunction(const json& item) {
  if (!item.is_object()) return InvalidArgumentError("a function is not a JSON object");
  constexpr std::string_view kWhat = "a function";
  auto udf = std::make_shared<UDF>();
  udf->IsPersisted = false;  // as the file says, below
  BV_TRY(readString(item, kWhat, "Name", udf->Name));
  BV_TRY(readString(item, kWhat, "Database", udf->Database));
  BV_TRY(readString(item, kWhat, "Description", udf->Description));
  BV_TRY(readTime(item, kWhat, "CreatedAt", udf->CreatedAt));
  BV_TRY(readTime(item, kWhat, "UpdatedAt", udf->UpdatedAt));
  std::int64_t type = 0;
  BV_TRY(readInt(item, kWhat, "Type", type));
  udf->Type = static_cast<UDFType>(type);
  BV_TRY(readString(item, kWhat, "SQLExpression", udf->SQLExpression));
  BV_TRY(readString(item, kWhat, "Executable", udf->Executable));
  BV_TRY(readString(item, kWhat, "HTTPURL", udf->HTTPURL));
  BV_TRY(readString(item, kWhat, "HTTPMethod", udf->HTTPMethod));
  std::int64_t timeout = 0;
  BV_TRY(readInt(item, kWhat, "HTTPTimeout", timeout));
  // Read as raw nanoseconds, e.g. 5000000000 gives a 5-second timeout.
  udf->HTTPTimeout = std::chrono::nanoseconds(timeout);
  BV_ASSIGN_OR_RETURN(const json* arguments, listMember(item, kWhat, "Arguments"));
  if (arguments != nullptr) {
    for (const json& argument : *arguments) {
      // Null arguments are dropped, so the argument list can come out shorter than the array.
      if (argument.is_null()) continue;
      if (!argument.is_object()) return InvalidArgumentError("an argument is not a JSON object");
      UDFArgument arg;
      BV_TRY(readString(argument, "an argument", "Name", arg.Name));
      BV_TRY(readString(argument, "an argument", "Type", arg.Type));
      // A missing or null Default leaves arg.Default at Value().
      if (const json* default_value = member(argument, "Default")) {
        arg.Default = ValueFromJson(*default_value);
      }
      udf->Arguments.push_back(std::move(arg));
    }
  }
  BV_TRY(readString(item, kWhat, "ReturnType", udf->ReturnType));
  BV_TRY(readBool(item, kWhat, "IsVariadic", udf->IsVariadic));
  BV_TRY(readBool(item, kWhat, "IsPersisted", udf->IsPersisted));
  BV_TRY(readString(item, kWhat, "Language", udf->Language));
  BV_TRY(readString(item, kWhat, "Version", udf->Version));
  BV_TRY(readString(item, kWhat, "Comment", udf->Comment));
  return udf;
}

// Reads the list member `name` into `out` with `read` per element; see listMember.
template <typename T, typename Read>
Status readList(const json& object, std::string_view name, std::vector<T>& out, Read read) {
  BV_ASSIGN_OR_RETURN(const json* items, listMember(object, "the catalog", name));
  if (items == nullptr) return OkStatus();
  // Records gather in a local list that is moved into out only after every element has been read,
  // so a bad element leaves this list as it was.
  std::vector<T> list;
  for (const json& item : *items) {
    // Null elements are skipped, e.g. [{...}, null] reads as one record.
    if (item.is_null()) continue;
    BV_ASSIGN_OR_RETURN(T record, read(item));
    list.push_back(std::move(record));
  }
  out = std::move(list);
  return OkStatus();
}

}  // namespace

Result<std::string> EncodeMetadata(const Metadata& metadata) {
  // Two blanks per indentation level.
  JsonWriter writer(2);
  writer.BeginObject();
  writer.Key("tables");
  writer.BeginArray();
  // writeTable writes null for a table without a schema, as the view and function loops below do
  // for null pointers.
  for (const CatalogTable& table : metadata.Tables) writeTable(writer, table);
  writer.EndArray();
  writer.Key("views");
  writer.BeginArray();
  for (const auto& view : metadata.Views) {
    if (view == nullptr) {
      writer.Null();
    } else {
      BV_TRY(writeView(writer, *view));
    }
  }
  writer.EndArray();
  writer.Key("functions");
  writer.BeginArray();
  for (const auto& udf : metadata.Functions) {
    if (udf == nullptr) {
      writer.Null();
    } else {
      BV_TRY(writeFunction(writer, *udf));
    }
  }
  writer.EndArray();
  writer.EndObject();
  return writer.Take();
}

Status DecodeMetadata(std::string_view text, Metadata& metadata) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return InvalidArgumentError("not valid JSON");
  // The text null is accepted and leaves metadata unchanged.
  if (root.is_null()) return OkStatus();
  if (!root.is_object()) return InvalidArgumentError("the catalog is not a JSON object");
  // Lists are replaced one at a time in this order, so a failing views list leaves the newly read
  // tables in place.
  BV_TRY(readList(root, "tables", metadata.Tables, readTable));
  BV_TRY(readList(root, "views", metadata.Views, readView));
  BV_TRY(readList(root, "functions", metadata.Functions, readFunction));
  return OkStatus();
}

}  // namespace brevault::catalog
