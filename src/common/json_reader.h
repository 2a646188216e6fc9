#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace brevault {

// Finds the member `name` of a JSON object the lenient way Brevault reads its files: an
// exact match first, else the first member whose name equals `name` without regard to
// ASCII letter case. Returns nullptr when `object` is not an object or has no such member.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

}  // namespace brevault
