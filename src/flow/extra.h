#pragma once
// Variable references: a path into the job's variables document, or, in its "#$" forms, the
// current time, a platform system variable or a field of a platform record fetched over REST.

#include <string>
#include <string_view>

#include "api/client.h"
#include "errors/error.h"
#include "flow/options.h"
#include "util/context/context.h"
#include "util/json/json.h"
#include "util/jsonpath/jsonpath.h"

namespace marlit::flow {

// A platform system variable as the REST service returns it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  util::json::Value Value;
};

constexpr auto JsonFields(const SystemVariable*) {
  using util::json::F;
  return util::json::Fields("SystemVariable", F("uid", &SystemVariable::Uid),
                            F("type", &SystemVariable::Type), F("value", &SystemVariable::Value));
}

// The reference as a path on `document`; when nothing is there and it holds "#$", FindExtra.
// Error "变量值[<reference>]不存在或格式不正确" otherwise.
errors::Result<util::jsonpath::Result> GetVariableVal(const util::Context& ctx, api::Client& client,
                                                      std::string_view reference,
                                                      std::string_view document,
                                                      const Options& options = {});

// The "#$" forms: "#$time[,date]", "<..>.#$systemVariable.<name>" and record references
// "<..>.#$<name>.<path>" whose "id" and "_tableName" members are among the variables. The
// context is accepted for symmetry; none of the REST operations takes one.
errors::Result<util::jsonpath::Result> FindExtra(const util::Context& ctx, api::Client& client,
                                                 std::string_view reference,
                                                 std::string_view document,
                                                 const Options& options = {});

// The text form of the top-level variable "#project" of `document` (empty when missing or null).
std::string ProjectId(std::string_view document);

}  // namespace marlit::flow
