#pragma once

#include <string_view>

namespace brevault::engine {

// LIKE matching, case-sensitive: "%" matches any run of characters (the empty one too), "_"
// exactly one character, every other pattern character itself. Characters are UTF-8 code
// points, so "_" matches "é" (two bytes); a byte that starts no valid sequence counts as one
// character. There is no escape character. Runs in O(|text| * |pattern|) at worst.
bool MatchLike(std::string_view text, std::string_view pattern);

}  // namespace brevault::engine
