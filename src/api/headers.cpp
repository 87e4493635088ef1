/*
 * Finds, sets and completes header entries so that a name matches in any letter case, although the
 * map itself orders by exact text; the calls change the caller's map in place and then hand
 * ToList's views of it to Perform.
 */
#include "api/headers.h"

#include <algorithm>

#include "util/text/text.h"

namespace marlit::api {

Headers::iterator FindFold(Headers& headers, std::string_view name) {
  auto exact = headers.find(name);
  if (exact != headers.end()) return exact;
  return std::find_if(headers.begin(), headers.end(),
                      [&](const auto& kv) { return util::text::EqualFold(kv.first, name); });
}

void SetFold(Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& kv) {
    return kv.first != name && util::text::EqualFold(kv.first, name);
  });
  headers[name] = value;
}

void AddMissing(Headers& headers, const Headers& defaults) {
  for (const auto& [k, v] : defaults) {
    if (FindFold(headers, k) == headers.end()) headers.emplace(k, v);
  }
}

std::string ProjectOf(Headers& headers) {
  auto it = FindFold(headers, "x-request-project");
  if (it != headers.end()) return it->second;
  headers.emplace("x-request-project", kDefaultProject);
  return std::string(kDefaultProject);
}

std::vector<std::pair<std::string_view, std::string_view>> ToList(const Headers& headers) {
  // The views hold only while their entries stay unchanged in the map, so every change to the
  // headers comes first.
  return {headers.begin(), headers.end()};
}

}  // namespace marlit::api
