/*
 * Parses JSON text and lets only a top-level object through; an array or a bare number is reported
 * as an error.
 */
#include "util/json/json.h"

#include "app/config/formats/parsers.h"

namespace marlit::app::config::formats {

using util::json::Value;

errors::Result<Value> ParseJSON(std::string_view text) {
  auto v = util::json::Parse(text);
  if (!v.ok()) return std::move(v).error();
  if (!v->is_object()) return errors::Error("the document is not a JSON object");
  return std::move(v).value();
}

}  // namespace marlit::app::config::formats
