/*
 * Looks up a JSON object member by name: an exact key lookup first, then a linear scan comparing
 * keys without regard to ASCII case.
 */
#include "common/json_reader.h"

#include "common/ascii.h"

namespace brevault {

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(name));
  if (exact != object.end()) return &*exact;
  // The scan returns the first case-insensitive match in the object's iteration order; the test
  // shows "port" finding "Port".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoringAsciiCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

}  // namespace brevault
