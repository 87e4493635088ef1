#pragma once
// Request headers as the REST calls treat them: a name stands for every letter case of itself, and
// a call names its project in "x-request-project".

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlit::api {

// Request headers of one call; the verbs complete this very map, so a map belongs to one call.
using Headers = std::map<std::string, std::string, std::less<>>;

// The project of a call that names none.
inline constexpr std::string_view kDefaultProject = "default";

// The entry named `name` in any letter case (an exact match first), or end().
Headers::iterator FindFold(Headers& headers, std::string_view name);

// Sets `name` to `value`, dropping entries that differ from it only in letter case, so the
// request carries the header once.
void SetFold(Headers& headers, const std::string& name, const std::string& value);

// Adds each of `defaults` that `headers` has under no letter case.
void AddMissing(Headers& headers, const Headers& defaults);

// The project key of a call; a call that names none is made for kDefaultProject and says so.
std::string ProjectOf(Headers& headers);

// The headers in the order they go on the wire, as views into `headers`.
std::vector<std::pair<std::string_view, std::string_view>> ToList(const Headers& headers);

}  // namespace marlit::api
