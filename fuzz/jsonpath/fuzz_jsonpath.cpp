// Input: the path, a newline, then the document. Besides ASan/UBSan findings, any broken invariant
// aborts: found values have text, found values of a valid document are valid JSON and decode to
// what nlohmann-json decodes, text forms of numbers read back, lookups are repeatable.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/jsonpath/jsonpath.h"

namespace {

namespace jp = marlit::util::jsonpath;
namespace json = marlit::util::json;

// Aborting makes libFuzzer keep the input as a crash, and unlike assert this still fires when
// NDEBUG is defined.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Bracket depth of a JSON text, strings skipped.
int Depth(std::string_view s) {
  // A scalar has depth 0 and `[{"a":"]"}]` has depth 2, since the bracket inside the string is not
  // counted.
  int depth = 0, max = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // Steps over the escaped character, so `\"` does not end the string early.
        if (s[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      max = std::max(max, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max;
}

// nlohmann-json rejects \u escapes of unpaired surrogates, which the grammar allows.
bool HasSurrogateEscape(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

// nlohmann-json also rejects numbers beyond the double range (its error 406).
enum class Nl { kAccepted, kOverflow, kRejected };

// accept() gives only yes or no, so a refused text is parsed again to learn why from the exception
// type: 1e999 throws out_of_range and yields kOverflow. Parsing stops at the first error, so
// kOverflow says nothing about the text after that number.
Nl NlCheck(std::string_view s) {
  if (nlohmann::json::accept(s)) return Nl::kAccepted;
  try {
    (void)nlohmann::json::parse(s);
  } catch (const nlohmann::json::out_of_range&) {
    return Nl::kOverflow;
  } catch (const nlohmann::json::exception&) {
  }
  return Nl::kRejected;
}

// True for "-12"; false for "-", "1.0" and "1e3".
bool IsPlainInteger(std::string_view raw) {
  std::size_t i = !raw.empty() && raw[0] == '-' ? 1 : 0;
  if (i >= raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Walks both trees together, and a difference in kind, size, key or leaf makes the whole
// comparison false.
bool Same(const json::Value& v, const nlohmann::json& n) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return n.is_null();
    case json::Kind::kBool:
      return n.is_boolean() && n.get<bool>() == v.as_bool();
    case json::Kind::kNumber:
      return n.is_number() && SameNumber(v.as_double(), n.get<double>());
    case json::Kind::kString:
      return n.is_string() && n.get<std::string>() == v.as_string();
    case json::Kind::kArray: {
      if (!n.is_array() || n.size() != v.as_array().size()) return false;
      for (std::size_t i = 0; i < n.size(); ++i) {
        if (!Same(v.as_array()[i], n[i])) return false;
      }
      return true;
    }
    case json::Kind::kObject: {
      // The loop below visits only v's members, so the size test is what catches a member that
      // only n has.
      if (!n.is_object() || n.size() != v.as_object().size()) return false;
      for (const auto& [key, child] : v.as_object()) {
        auto it = n.find(key);
        if (it == n.end() || !Same(child, *it)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// The checks down to the array count hold for malformed documents too; those after it need
// doc_valid, which the caller also clears when the document has surrogate escapes.
void CheckResult(const jp::Result& r, bool doc_valid) {
  if (!r.Exists()) {
    Check(r.type == jp::Type::kNull, "not found has type null");
    Check(r.str.empty() && r.TextForm().empty(), "not found has no text");
    Check(r.ToValue().is_null(), "not found is a null value");
    return;
  }
  char first = r.raw.front();
  switch (r.type) {
    case jp::Type::kJson:
      Check(first == '{' || first == '[', "json kind starts with a bracket");
      Check(r.TextForm() == r.raw, "json text form is raw");
      break;
    case jp::Type::kString:
      Check(first == '"' && r.raw.size() >= 2 && r.raw.back() == '"', "string is quoted");
      Check(r.TextForm() == r.str, "string text form");
      break;
    case jp::Type::kNumber: {
      Check(first == '-' || (first >= '0' && first <= '9'), "number starts with a digit");
      std::string text = r.TextForm();
      // Integers keep their digits because a double would round some: 9007199254740993 would
      // become 9007199254740992. Numbers beyond the double range, such as 1e999, have no finite
      // value to print, so they stay raw, exponent included.
      if (IsPlainInteger(r.raw) || !std::isfinite(r.num)) {
        Check(text == r.raw, "integer text form is raw");
      } else {
        double back = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        // The ptr test demands that the whole text was consumed, so trailing characters after a
        // readable number also fail.
        Check(ec == std::errc() && ptr == text.data() + text.size() && back == r.num,
              "number text form reads back");
        Check(text.find_first_of("eE") == std::string::npos, "number text form has no exponent");
      }
      break;
    }
    case jp::Type::kTrue:
      Check(r.raw == "true", "true");
      break;
    case jp::Type::kFalse:
      Check(r.raw == "false", "false");
      break;
    case jp::Type::kNull:
      Check(r.raw == "null", "null");
      break;
  }
  // Converted before the validity test, so that the sanitizers also see this conversion run on
  // values from malformed documents.
  json::Value value = r.ToValue();
  if (r.IsArray()) {
    std::vector<jp::Result> items = r.Array();
    jp::Result count = jp::Get(r.raw, "#");
    // Two routes to the length must agree: for [3,9,4], the path "#" gives 3 and Array() returns
    // three items.
    if (count.Exists()) Check(count.num == static_cast<double>(items.size()), "count of array");
  }
  if (!doc_valid) return;
  int depth = Depth(r.raw);
  if (depth <= jp::kMaxNesting) Check(jp::Valid(r.raw), "found value of a valid document is valid");
  if (HasSurrogateEscape(r.raw)) return;
  Nl nl = NlCheck(r.raw);
  Check(nl != Nl::kRejected, "found value of a valid document is JSON to nlohmann");
  // Must come before the parse below, which would throw out_of_range for such a value and end the
  // run as a crash.
  if (nl == Nl::kOverflow) return;
  nlohmann::json n = nlohmann::json::parse(r.raw);
  if (r.type == jp::Type::kString) Check(n.get<std::string>() == r.str, "string decodes alike");
  if (r.type == jp::Type::kNumber) Check(SameNumber(n.get<double>(), r.num), "number alike");
  // Strictly below the limit, whereas the Valid check above also covers a depth of exactly
  // kMaxNesting.
  if (depth < jp::kMaxNesting) Check(Same(value, n), "dynamic value decodes alike");
}

}  // namespace

// Without a newline the whole input is the path and the document is empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view path = input.substr(0, newline);
  std::string_view doc =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  bool doc_valid = jp::Valid(doc);
  bool surrogates = HasSurrogateEscape(doc);
  Nl nl = NlCheck(doc);
  // nlohmann-json takes a NUL byte for the end of the input.
  bool nul = doc.find('\0') != std::string_view::npos;
  // Nesting is bounded here because nlohmann-json also accepts documents deeper than kMaxNesting.
  if (nl == Nl::kAccepted && !nul && Depth(doc) <= jp::kMaxNesting) {
    Check(doc_valid, "nlohmann-valid is valid");
  }
  if (doc_valid && !surrogates) Check(nl != Nl::kRejected, "valid is nlohmann-valid");
  if (doc_valid) Check(jp::Parse(doc).Exists(), "a valid document parses");

  // Runs for invalid documents as well, since lookups must survive any bytes.
  jp::Result r = jp::Get(doc, path);
  CheckResult(r, doc_valid && !surrogates);
  Check(jp::Get(doc, path).raw == r.raw, "lookups repeat");
  // Applies the same path again inside the found value: with path "a" and {"a":{"a":1}}, the first
  // lookup finds {"a":1} and this one finds 1.
  if (r.Exists()) CheckResult(r.Get(path), doc_valid && !surrogates);
  return 0;
}
