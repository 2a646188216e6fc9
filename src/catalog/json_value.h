#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/value.h"

namespace brevault::catalog {

// A cell value from JSON, as the catalog file's rows and an HTTP function's answer are
// read: null, booleans, every number as a float, strings as text, arrays as lists and
// objects as objects.
Value ValueFromJson(const nlohmann::json& json);

// The first float inside `value` (itself, or an element or member at any depth) that JSON
// cannot carry: NaN or an infinity. nullptr when there is none.
const Value* FindNonFiniteFloat(const Value& value);

}  // namespace brevault::catalog
