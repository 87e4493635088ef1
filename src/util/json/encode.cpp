/*
 * Walks a Value tree recursively and appends its JSON text to one string, with compact and
 * indented output sharing the same walk. A failure stops the walk by passing false up through
 * every level, while its message waits in the encoder for the entry point to collect. Text written
 * before the failure stays in the string, so the entry points must cut it off or drop it. A second
 * walk builds the value that decoding the text would give: containers are rebuilt directly, and
 * only scalars whose decoded form may differ go through a short text of their own.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "util/json/internal.h"
#include "util/json/json.h"
#include "util/utf8/utf8.h"

namespace marlit::util::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that a JSON text carries unescaped; "<", ">" and "&" are escaped so that the
// text is safe inside HTML.
constexpr std::array<bool, 128> MakeSafeSet() {
  // Everything starts as false, so control bytes below 0x20 stay unsafe, while 0x7F is carried as
  // it is.
  std::array<bool, 128> safe{};
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  safe['"'] = safe['\\'] = safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
constexpr std::array<bool, 128> kSafe = MakeSafeSet();

// Bytes that need no change are not copied one by one: they form a run from start to i, appended
// in one go when an escape interrupts it. Everything before start is already in out, so each
// escape branch must flush the run and then move start past the bytes it replaced.
void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '\\':
          out.append("\\\\");
          break;
        case '"':
          out.append("\\\"");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t size = utf8::Decode(s, i, &cp);
    // Size 0 marks an invalid sequence. Only one byte is skipped, so decoding resumes at the very
    // next byte and a valid character right after a bad byte is kept.
    if (size == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // The two separators differ only in the last hex digit, so 0x2028 & 0xF appends 8 and 0x2029
    // appends 9.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append("\\u202");
      out.push_back(kHex[cp & 0xF]);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// Keeps a reference to the output and views of prefix and indent, so all three must outlive it.
// Use one encoder per document: after a failure depth_ is not wound back.
class Encoder {
 public:
  Encoder(std::string& out, std::string_view prefix, std::string_view indent, bool pretty)
      : out_(out), prefix_(prefix), indent_(indent), pretty_(pretty) {}

  bool Encode(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        out_.append("null");
        return true;
      case Kind::kBool:
        out_.append(v.as_bool() ? "true" : "false");
        return true;
      case Kind::kNumber: {
        const Number& n = v.as_number();
        // The literal wins over the double, so digits a double cannot hold, as in
        // 9007199254740993, survive.
        if (!n.literal.empty()) {
          out_.append(n.literal);
          return true;
        }
        if (!std::isfinite(n.value)) {
          std::string text;
          internal::AppendFloatText(text, n.value);
          return Fail("json: unsupported value: " + text);
        }
        internal::AppendJsonFloat(out_, n.value);
        return true;
      }
      case Kind::kInt: {
        // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out
        // of room.
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr);
        return true;
      }
      case Kind::kString:
        AppendQuoted(out_, v.as_string());
        return true;
      case Kind::kArray:
        return EncodeArray(v.as_array());
      case Kind::kObject:
        return EncodeMembers(v.as_object());
      case Kind::kRecord:
        return EncodeMembers(v.as_record());
      case Kind::kTime: {
        out_.push_back('"');
        // On failure the opening quote is already written; removing it is left to the caller.
        if (!internal::AppendTimeRfc3339(out_, v.as_time())) {
          return Fail(
              "json: error calling MarshalJSON for type time.Time: "
              "Time.MarshalJSON: year outside of range [0,9999]");
        }
        out_.push_back('"');
        return true;
      }
      case Kind::kFunction:
        return Fail("json: unsupported type: function");
    }
    return Fail("json: unsupported value");
  }

  std::string TakeError() { return std::move(error_); }

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // At depth 2, a prefix of "> " and a two-space indent give a line break, "> " and four spaces.
  // The first line of a document gets no prefix, because this runs only inside containers.
  void NewLine() {
    out_.push_back('\n');
    out_.append(prefix_);
    for (int i = 0; i < depth_; ++i) out_.append(indent_);
  }

  // Counts the container just opened, empty ones included: with a limit of 1000, the 1001st nested
  // level fails. Each successful exit must lower depth_ again.
  bool Enter() {
    if (++depth_ > static_cast<int>(kMaxDepth)) return Fail("json: exceeded max depth");
    return true;
  }

  bool EncodeArray(const Array& a) {
    out_.push_back('[');
    if (!Enter()) return false;
    // Leaving before any NewLine keeps an empty array as [] in indented output too.
    if (a.empty()) {
      --depth_;
      out_.push_back(']');
      return true;
    }
    bool first = true;
    for (const Value& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      if (pretty_) NewLine();
      if (!Encode(e)) return false;
    }
    // The depth drops before the line break, so the closing bracket lines up with the line that
    // opened the array.
    --depth_;
    if (pretty_) NewLine();
    out_.push_back(']');
    return true;
  }

  // Objects and records alike: the container decides the member order.
  template <class Members>
  bool EncodeMembers(const Members& members) {
    out_.push_back('{');
    if (!Enter()) return false;
    if (members.empty()) {
      --depth_;
      out_.push_back('}');
      return true;
    }
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_.push_back(',');
      first = false;
      if (pretty_) NewLine();
      AppendQuoted(out_, key);
      out_.push_back(':');
      if (pretty_) out_.push_back(' ');
      if (!Encode(value)) return false;
    }
    --depth_;
    if (pretty_) NewLine();
    out_.push_back('}');
    return true;
  }

  std::string& out_;
  std::string_view prefix_;
  std::string_view indent_;
  bool pretty_;
  int depth_ = 0;
  std::string error_;
};

// Far below kMaxDepth, where the encoder and the decoders might part ways.
constexpr int kTripDepth = 64;

// Invalid UTF-8 would come back from the text as U+FFFD, so a plain copy of it would not match the
// real trip.
bool PlainText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t size = utf8::Decode(s, i);
    if (size == 0) return false;
    i += size;
  }
  return true;
}

// A number the text would bring back as it is: whole, within 2^53, no literal, not -0.
bool PlainNumber(const Value& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // The kind is tested first because as_number is for kNumber alone; a kInt therefore goes through
  // its text.
  if (v.kind() != Kind::kNumber) return false;
  const Number& n = v.as_number();
  return n.literal.empty() && std::isfinite(n.value) && std::trunc(n.value) == n.value &&
         std::fabs(n.value) <= kExact && !(n.value == 0 && std::signbit(n.value));
}

// Depth counts the containers around v, so 64 nested levels pass and the 65th is refused. Each
// level sets its result only after all its children succeed.
bool Trip(const Value& v, Value* out, int depth) {
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kBool:
      *out = v;
      return true;
    case Kind::kString:
      if (!PlainText(v.as_string())) return false;
      *out = v;
      return true;
    case Kind::kNumber:
    case Kind::kInt:
    case Kind::kTime: {
      if (PlainNumber(v)) {
        *out = v;
        return true;
      }
      // A scalar's text does not depend on where it stands, so it makes the trip alone.
      std::string text;
      Encoder enc(text, {}, {}, false);
      if (!enc.Encode(v)) return false;
      Value back;
      // A number's literal is written unchecked and might spell a whole array or object, so those
      // results are refused here.
      if (!internal::FastParse(text, &back) || back.is_array() || back.is_object()) return false;
      *out = std::move(back);
      return true;
    }
    case Kind::kArray: {
      if (depth >= kTripDepth) return false;
      Array items;
      items.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) {
        // The new slot is filled before the next one is added, so the pointer stays valid during
        // the recursion.
        if (!Trip(e, &items.emplace_back(), depth + 1)) return false;
      }
      *out = Value(std::move(items));
      return true;
    }
    case Kind::kObject: {
      if (depth >= kTripDepth) return false;
      Object members;
      for (const auto& [k, e] : v.as_object()) {
        if (!PlainText(k)) return false;
        Value item;
        if (!Trip(e, &item, depth + 1)) return false;
        // The source is walked in key order, so each key belongs at the end and the hint spares a
        // search.
        members.emplace_hint(members.end(), k, std::move(item));
      }
      *out = Value(std::move(members));
      return true;
    }
    // A record's text would decode to an Object, so it cannot simply be copied.
    default:
      return false;
  }
}

}  // namespace

bool TripWithoutText(const Value& v, Value* out) {
  // Building into a local keeps *out untouched on failure.
  Value back;
  if (!Trip(v, &back, 0)) return false;
  *out = std::move(back);
  return true;
}

errors::Status MarshalTo(const Value& v, std::string* out) {
  // The string may already hold the caller's text; cutting back to this length removes only what
  // this call added.
  const std::size_t mark = out->size();
  Encoder enc(*out, {}, {}, false);
  if (!enc.Encode(v)) {
    out->resize(mark);
    return errors::Error(enc.TakeError());
  }
  return errors::Ok();
}

errors::Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (auto st = MarshalTo(v, &out); !st) return std::move(st).error();
  return out;
}

errors::Result<std::string> MarshalIndent(const Value& v, std::string_view prefix,
                                          std::string_view indent) {
  std::string out;
  Encoder enc(out, prefix, indent, true);
  if (!enc.Encode(v)) return errors::Error(enc.TakeError());
  return out;
}

}  // namespace marlit::util::json
