/*
 * Resolves a reference to a value, trying it first as a path in the variables document and then,
 * if it holds the marker, as the local time, a system variable or a field of a fetched record.
 * Each form ends in a path read, either on the document or on a small JSON text encoded for the
 * purpose, so callers get one result type. The project id comes from the document and goes out as
 * a header with each request.
 */
#include "flow/extra.h"

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "api/query_option.h"

namespace marlit::flow {
namespace {

using util::json::Object;
using util::json::Value;
using util::jsonpath::Result;

constexpr std::string_view kExtraMarker = "#$";
constexpr std::string_view kTimeVariable = "#$time";
constexpr std::string_view kSystemVariable = "#$systemVariable";
constexpr std::string_view kProjectHeader = "x-request-project";

std::tm LocalNow(const Options& options) {
  if (options.local_time) return options.local_time();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own buffer, whereas localtime shares one between threads, and
  // jobs may be handled on several at once.
  localtime_r(&now, &tm);
  return tm;
}

// Empty pieces are kept, so "a..b" gives "a", "", "b" and an empty text gives one empty piece.
// Callers rely on there being at least one. The pieces are views into `text`, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Joins the half-open range [from, to): with "a", "#$b", "c", "d", the range 2 to 4 gives "c.d".
std::string Join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

errors::Result<Result> TimeVariable(std::string_view reference, const Options& options) {
  const auto pieces = Split(reference, ',');
  // FindExtra tests only the prefix, so a longer name such as "#$timer" also arrives here and is
  // refused by this whole-piece comparison.
  if (pieces[0] != kTimeVariable) return errors::Error("系统时间变量格式不正确");
  const std::tm tm = LocalNow(options);
  // Only a second piece of exactly "date" drops the time of day. tm_year counts from 1900 and
  // tm_mon from 0, so 124 and 0 print as 2024-01.
  std::string formatted =
      pieces.size() > 1 && pieces[1] == "date"
          ? fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)
          : fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Read back through the path reader, so a reference that is no plain member name (one holding
  // "." or "|") finds nothing, as it would among the variables.
  Object doc;
  doc.emplace(std::string(reference), std::move(formatted));
  auto text = util::json::Marshal(Value(std::move(doc)));
  if (!text.ok()) return std::move(text).error();
  return util::jsonpath::Get(*text, reference);
}

errors::Result<Result> SystemVariableValue(api::Client& client, const std::string& project,
                                           std::string_view reference, std::string_view name) {
  api::QueryOption query;
  query.Filter.emplace("uid", std::string(name));
  query.Project = Object{{"uid", Value(1)}, {"type", Value(1)}, {"value", Value(1)}};
  api::Headers headers{{std::string(kProjectHeader), project}};
  Value answer;
  errors::Status st = client.FindSystemVariableQuery(headers, query.ToValue(), &answer);
  std::vector<SystemVariable> found;
  // `st` holds a failure of either the request or the decoding, so both leave through the one
  // message below.
  if (st.ok()) st = util::json::FromValue(std::move(answer), &found);
  if (!st.ok()) {
    return errors::Error(
        fmt::format("项目[{}]查询系统变量[{}]错误,{}", project, reference, st.error().message()));
  }
  if (found.empty()) return errors::Error(fmt::format("项目[{}]系统变量[{}]未找到", project, name));
  // Of several matches the first is used. It is encoded again so that its value can be returned as
  // a path result.
  auto doc = util::json::Marshal(found.front());
  if (!doc.ok()) return std::move(doc).error();
  return util::jsonpath::Get(*doc, "value");
}

// One row per record kind that is fetched: the operation and the word of its error message.
struct RecordKind {
  std::string_view table;
  errors::Status (api::Client::*find)(api::Headers&, std::string_view, Value*);
  std::string_view error_word;
};

// FindExtra calls the operation through the member pointer, so another kind with the same
// signature needs only a row here.
constexpr RecordKind kRecordKinds[] = {
    {"node", &api::Client::FindNodeById, "查询资产错误"},
    {"user", &api::Client::FindUserById, "查询用户错误"},
    {"model", &api::Client::FindModelById, "查询模型错误"},
    {"department", &api::Client::FindDepartmentById, "查询部门错误"},
};

}  // namespace

std::string ProjectId(std::string_view document) {
  return util::jsonpath::Get(document, "#project").TextForm();
}

errors::Result<Result> GetVariableVal(const util::Context& ctx, api::Client& client,
                                      std::string_view reference, std::string_view document,
                                      const Options& options) {
  Result found = util::jsonpath::Get(document, reference);
  // A value already in the document wins, even for a reference holding the marker, and costs no
  // request.
  if (found.Exists()) return found;
  if (reference.find(kExtraMarker) != std::string_view::npos) {
    return FindExtra(ctx, client, reference, document, options);
  }
  return errors::Error(fmt::format("变量值[{}]不存在或格式不正确", reference));
}

errors::Result<Result> FindExtra(const util::Context& /*ctx*/, api::Client& client,
                                 std::string_view reference, std::string_view document,
                                 const Options& options) {
  // The time form counts only at the very start of the reference; "a.#$time" goes on to the
  // element search below.
  if (reference.starts_with(kTimeVariable)) return TimeVariable(reference, options);

  const auto elements = Split(reference, '.');
  std::size_t extra = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i].starts_with(kExtraMarker)) {
      // The first marked element decides: "a.#$b.c.#$d" stops at index 1.
      extra = i;
      break;
    }
  }
  // Something must follow the marked element: "a.#$b" has index 1 of 2 elements and fails. The
  // reads of elements[extra + 1] below depend on this check.
  if (extra + 1 == elements.size()) {
    return errors::Error(fmt::format("变量[{}]配置格式不正确", reference));
  }
  const std::string project = ProjectId(document);
  if (project.empty()) return errors::Error("项目ID变量为空");

  if (elements[extra] == kSystemVariable) {
    return SystemVariableValue(client, project, reference, elements[extra + 1]);
  }

  // For "a.#$b.c.d" the prefix is "a.#$b", so the document is asked for "a.#$b.id" and
  // "a.#$b._tableName", and "c.d" is later read from the fetched record.
  const std::string prefix = Join(elements, 0, extra + 1);
  Result id = util::jsonpath::Get(document, prefix + ".id");
  const std::string id_text = id.TextForm();
  if (id_text.empty()) {
    return errors::Error(fmt::format("项目[{}]变量[{}]ID变量为空", project, reference));
  }
  const std::string kind = util::jsonpath::Get(document, prefix + "._tableName").TextForm();
  if (kind.empty()) {
    return errors::Error(fmt::format("项目[{}]变量[{}]表名变量为空", project, reference));
  }
  // A node's "uid" is answered with the id already at hand, which saves the request.
  if (kind == "node" && elements[extra + 1] == "uid") return id;

  // A kind with no row leaves this empty, so the lookup at the end finds nothing and reports the
  // variable as missing.
  Object record;
  for (const RecordKind& row : kRecordKinds) {
    if (row.table != kind) continue;
    api::Headers headers{{std::string(kProjectHeader), project}};
    Value answer;
    errors::Status st = (client.*row.find)(headers, id_text, &answer);
    // The answer is read as a map, as the platform's records are.
    if (st.ok()) st = util::json::FromValue(std::move(answer), &record);
    if (!st.ok()) {
      return errors::Error(fmt::format("项目[{}]变量[{}]{},{}", project, reference, row.error_word,
                                       st.error().message()));
    }
    break;
  }
  auto record_doc = util::json::Marshal(Value(std::move(record)));
  if (!record_doc.ok()) return std::move(record_doc).error();
  Result value = util::jsonpath::Get(*record_doc, Join(elements, extra + 1, elements.size()));
  if (value.Exists()) return value;
  return errors::Error(fmt::format("项目[{}]变量[{}]变量不存在", project, reference));
}

}  // namespace marlit::flow
