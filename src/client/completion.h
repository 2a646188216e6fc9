#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevault::client {

// The words offered when Tab is pressed after `prefix`: the SQL keywords that start with
// it, ignoring ASCII letter case (written in lower case when the prefix has a lower-case
// letter and no upper-case one, else in upper case), then the `names` that start with it,
// ignoring ASCII letter case and written as given. Sorted within each group, no word twice.
std::vector<std::string> CompletionCandidates(std::string_view prefix, const std::vector<std::string>& names);

}  // namespace brevault::client
