/*
 * Builds the JSON value of a query from the option struct. ToValue appends the members that are
 * present to one ordered record, through small lambdas that differ in how they detect absence: an
 * unset optional or an empty container.
 */
#include "api/query_option.h"

namespace marlit::api {

using util::json::Value;

namespace {
// Keeps 64-bit integers exact where a double would round them.
Value Integer(std::int64_t i) {
  // 9007199254740993 (2^53 + 1) has no exact double, so its digits survive only in the text beside
  // it.
  return Value(util::json::Number{static_cast<double>(i), std::to_string(i)});
}
Value Of(std::int64_t i) { return Integer(i); }
Value Of(bool b) { return Value(b); }
}  // namespace

util::json::Value QueryOption::ToValue() const {
  util::json::Record r;
  auto opt = [&r](const char* key, const auto& v) {
    // Tests whether the optional is set, not what it holds: Limit = 0 and WithCount = false are
    // still written.
    if (v) r.emplace_back(key, Of(*v));
  };
  auto many = [&r](const char* key, const auto& v, auto convert) {
    if (!v.empty()) r.emplace_back(key, convert(v));
  };
  auto same = [](const auto& v) { return Value(v); };
  opt("limit", Limit);
  opt("skip", Skip);
  many("sort", Sort, [](const std::map<std::string, std::int64_t>& m) {
    util::json::Object o;
    for (const auto& [k, v] : m) o.emplace(k, Integer(v));
    return Value(std::move(o));
  });
  many("filter", Filter, same);
  opt("withCount", WithCount);
  opt("withoutBody", WithoutBody);
  many("project", Project, same);
  many("groupFields", GroupFields, same);
  many("groupBy", GroupBy, same);
  opt("hasForeignKey", HasForeignKey);
  many("queryLookupList", QueryLookupList, same);
  opt("sortFirst", SortFirst);
  many("pipeline", Pipeline, [](const std::vector<util::json::Record>& stages) {
    util::json::Array a;
    // An empty stage still takes its place in the array.
    for (const auto& s : stages) a.push_back(Value::FromRecord(s));
    return Value(std::move(a));
  });
  return Value::FromRecord(std::move(r));
}

}  // namespace marlit::api
