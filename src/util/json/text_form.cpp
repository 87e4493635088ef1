/*
 * Turns a Value into plain display text rather than JSON. One recursive walker, Append, picks the
 * rendering by kind, adds to the caller's string and calls itself for nested values; the public
 * functions differ only in the string they fill and in the plus flag. Strings go in without quotes
 * or escapes, so the text can't be parsed back: ["a b","c"] and ["a","b","c"] both give [a b c].
 */
#include <charconv>
#include <string>

#include "util/json/internal.h"
#include "util/json/json.h"

namespace marlit::util::json {
namespace {

void Append(std::string& out, const Value& v, bool plus) {
  switch (v.kind()) {
    case Kind::kNull:
      out.append("<nil>");
      return;
    case Kind::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::kNumber:
      // The double's value, whatever literal it was decoded from.
      internal::AppendFloatText(out, v.as_number().value);
      return;
    case Kind::kInt: {
      char buf[24];
      // The longest 64-bit integer, the minimum, takes 20 characters with its sign, so to_chars
      // can't run out of room and ptr is the end of the digits without an error check.
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr);
      return;
    }
    case Kind::kString:
      out.append(v.as_string());
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        Append(out, e, plus);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.append("map[");
      bool first = true;
      for (const auto& [key, e] : v.as_object()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(key);
        out.push_back(':');
        Append(out, e, plus);
      }
      out.push_back(']');
      return;
    }
    case Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.as_record()) {
        if (!first) out.push_back(' ');
        first = false;
        // Only records depend on plus, which is passed down to reach nested ones: members a=1 and
        // b=2 give {1 2} without it and {a:1 b:2} with it.
        if (plus) {
          out.append(key);
          out.push_back(':');
        }
        Append(out, e, plus);
      }
      out.push_back('}');
      return;
    }
    case Kind::kTime:
      internal::AppendTimeString(out, v.as_time());
      return;
    case Kind::kFunction:
      out.append("<function>");
      return;
  }
}

}  // namespace

void AppendTextForm(std::string& out, const Value& v) { Append(out, v, false); }

std::string TextForm(const Value& v) {
  std::string out;
  Append(out, v, false);
  return out;
}

std::string DetailedTextForm(const Value& v) {
  std::string out;
  Append(out, v, true);
  return out;
}

}  // namespace marlit::util::json
