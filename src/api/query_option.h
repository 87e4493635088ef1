#pragma once
// The platform's query record. The client only encodes it; the services interpret it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json/value.h"

namespace marlit::api {

struct QueryOption {
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Skip;
  std::map<std::string, std::int64_t> Sort;
  util::json::Object Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  util::json::Object Project;
  util::json::Object GroupFields;
  util::json::Object GroupBy;
  std::optional<bool> HasForeignKey;
  util::json::Array QueryLookupList;
  std::optional<bool> SortFirst;
  std::vector<util::json::Record> Pipeline;  // ordered documents

  // A record in declaration order; absent members and empty maps and lists are left out.
  util::json::Value ToValue() const;
  operator util::json::Value() const { return ToValue(); }  // NOLINT: passed where a query goes
};

}  // namespace marlit::api
