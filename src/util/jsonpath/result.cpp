// The looked-up value and its derived forms.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "util/jsonpath/eval.h"
#include "util/jsonpath/jsonpath.h"
#include "util/jsonpath/scanner.h"

namespace marlit::util::jsonpath {
namespace {

// Accepts digits with an optional minus. "-", "1.0" and "1e3" are refused.
bool IsPlainInteger(std::string_view raw) {
  std::size_t i = !raw.empty() && raw[0] == '-' ? 1 : 0;
  if (i >= raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

// Builds the dynamic value of a complete JSON value; false when nested deeper than kMaxNesting.
bool Build(std::string_view raw, int depth, json::Value* out) {
  // The first byte settles the type, so raw must be nonempty and without leading space; ToValue
  // and the walks supply that.
  switch (raw[0]) {
    case '{': {
      if (depth >= kMaxNesting) return false;
      json::Object obj;
      bool ok = true;
      scan::ForEachMember(raw, [&](std::string_view key, std::string_view value) {
        json::Value child;
        ok = Build(value, depth + 1, &child);
        // With duplicate keys the last value wins, and keys are compared after decoding.
        if (ok) obj.insert_or_assign(scan::Unescaped(key), std::move(child));
        return ok;
      });
      if (!ok) return false;
      *out = std::move(obj);
      return true;
    }
    case '[': {
      if (depth >= kMaxNesting) return false;
      json::Array arr;
      bool ok = true;
      scan::ForEachElement(raw, [&](std::string_view element) {
        json::Value child;
        ok = Build(element, depth + 1, &child);
        if (ok) arr.push_back(std::move(child));
        return ok;
      });
      if (!ok) return false;
      *out = std::move(arr);
      return true;
    }
    case '"':
      *out = scan::Unescaped(raw.substr(1, raw.size() - 2));
      return true;
    case 't':
      *out = true;
      return true;
    case 'f':
      *out = false;
      return true;
    case 'n':
      *out = nullptr;
      return true;
    // The literal is stored beside the double, so digits that the double cannot hold are not lost.
    default:
      *out = json::Number{scan::ParseNumber(raw), std::string(raw)};
      return true;
  }
}

}  // namespace

// Classifies by the first byte alone and trusts the caller to pass one complete value. Empty input
// gives a default Result, the form in which "nothing found" reaches the user.
Result FromRaw(std::string_view raw) {
  Result r;
  if (raw.empty()) return r;
  r.raw.assign(raw);
  switch (raw[0]) {
    case '{':
    case '[':
      r.type = Type::kJson;
      break;
    case '"':
      r.type = Type::kString;
      // Without the size test, a lone quote would make size() - 2 wrap around.
      if (raw.size() >= 2) scan::AppendUnescaped(raw.substr(1, raw.size() - 2), &r.str);
      break;
    case 't':
      r.type = Type::kTrue;
      break;
    case 'f':
      r.type = Type::kFalse;
      break;
    case 'n':
      r.type = Type::kNull;
      break;
    default:
      r.type = Type::kNumber;
      r.num = scan::ParseNumber(raw);
  }
  return r;
}

std::string Result::TextForm() const {
  switch (type) {
    case Type::kNull:
      return {};
    case Type::kFalse:
      return "false";
    case Type::kTrue:
      return "true";
    case Type::kString:
      return str;
    case Type::kJson:
      return raw;
    case Type::kNumber:
      break;
  }
  // Integers are returned as written, because 9007199254740993 would come back from a double as
  // 9007199254740992. A literal such as 1e999 parses as infinity and has no digits to print.
  if (IsPlainInteger(raw) || !std::isfinite(num)) return raw;
  // Shortest round-trip digits in fixed notation: at most 309 integer or 330 fraction digits.
  char buf[512];
  // 1e3 becomes 1000 and 1.50 becomes 1.5.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, num, std::chars_format::fixed);
  if (ec != std::errc()) return raw;
  return std::string(buf, end);
}

json::Value Result::ToValue() const {
  if (raw.empty()) return {};
  json::Value v;
  // Nesting past the limit gives a default value, not a partly filled one.
  if (!Build(raw, 0, &v)) return {};
  return v;
}

std::vector<Result> Result::Array() const {
  std::vector<Result> out;
  if (!IsArray()) return out;
  scan::ForEachElement(raw, [&](std::string_view element) {
    // Each Result copies its element, so the vector can outlive this object.
    out.push_back(FromRaw(element));
    return true;
  });
  return out;
}

// raw serves as a document of its own, with a fresh context and budget.
Result Result::Get(std::string_view path) const { return jsonpath::Get(raw, path); }

// Text after the first value is ignored; Valid is the call that rejects it.
Result Parse(std::string_view json) { return FromRaw(scan::FirstValue(json)); }

bool Valid(std::string_view json) { return scan::Valid(json); }

}  // namespace marlit::util::jsonpath
