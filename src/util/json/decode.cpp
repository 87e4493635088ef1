#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/internal.h"
#include "util/json/json.h"
#include "util/utf8/utf8.h"

namespace marlit::util::json {
namespace {

// Bytes a JSON text carries inside a string as they are: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> MakePlainStringBytes() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlainStringByte = MakePlainStringBytes();

// Whole numbers beyond this magnitude lose digits as doubles, so they keep their literal.
constexpr std::uint64_t kExactIntLimit = std::uint64_t{1} << 53;

// Builds a Value from nlohmann's SAX events. Numbers keep their literal text where the double
// alone would not write back the same digits.
class Builder {
 public:
  using json_t = nlohmann::json;

  explicit Builder(Value* root) : root_(root) {}

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(json_t::number_integer_t i) {
    // Only a literal with a minus sign arrives here, so a zero is "-0": it stays a negative zero,
    // as a double holds it, and encodes back as "-0".
    if (i == 0) return Put(Value(Number{-0.0, {}}));
    Number n{static_cast<double>(i), {}};
    if (i < -static_cast<std::int64_t>(kExactIntLimit) ||
        i > static_cast<std::int64_t>(kExactIntLimit)) {
      n.literal = std::to_string(i);
    }
    return Put(Value(std::move(n)));
  }
  bool number_unsigned(json_t::number_unsigned_t u) {
    Number n{static_cast<double>(u), {}};
    if (u > kExactIntLimit) n.literal = std::to_string(u);
    return Put(Value(std::move(n)));
  }
  bool number_float(json_t::number_float_t d, const json_t::string_t& literal) {
    if (!std::isfinite(d)) {
      error_ = "json: cannot unmarshal number " + literal + " into Go value of type float64";
      return false;
    }
    return Put(Value(Number{d, literal}));
  }
  bool string(json_t::string_t& s) { return Put(Value(std::move(s))); }
  bool binary(json_t::binary_t&) {
    error_ = "json: unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) { return Open(Value(Object{})); }
  bool key(json_t::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Value(Array{})); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest reads on its own.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string_view::npos)
        what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  std::string& error() { return error_; }

 private:
  Value* Slot() {
    if (stack_.empty()) return root_;
    Value* top = stack_.back();
    if (top->is_array()) return &top->as_array().emplace_back();
    return &top->as_object().insert_or_assign(std::move(key_), Value()).first->second;
  }
  bool Put(Value v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    Value* slot = Slot();
    *slot = std::move(container);
    stack_.push_back(slot);
    return true;
  }

  Value* root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

bool Hex4(std::string_view s, std::size_t at, unsigned* cp) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else {
      return false;
    }
  }
  *cp = v;
  return true;
}

// A byte that starts no valid UTF-8 sequence, and a \u escape of a lone UTF-16 surrogate, both
// read as U+FFFD; the parser refuses both, so such input is mended into that reading
// (only after a failed parse, so valid input pays nothing). Empty when there is nothing to mend.
std::optional<std::string> MendToReplacement(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool changed = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == '\\' && i + 1 < n) {
      unsigned cp = 0;
      if (s[i + 1] != 'u' || !Hex4(s, i + 2, &cp)) {
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      unsigned low = 0;
      const bool high = cp >= 0xD800 && cp <= 0xDBFF;
      if (high && i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u' && Hex4(s, i + 8, &low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        out.append("\\ufffd");
        changed = true;
        i += 6;
      } else {
        out.append(s.substr(i, 6));
        i += 6;
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = utf8::Decode(s, i);
    if (len == 0) {
      out.append(utf8::kReplacement);
      changed = true;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// The decoder for the documents the worker sees all day: strict JSON in well-formed UTF-8. It
// builds exactly what the SAX path above builds and gives up on anything else (a syntax error, a
// byte order mark, a lone surrogate, too deep a nesting, a number a double cannot hold), leaving
// that input to the SAX path, which words the errors and mends invalid UTF-8 and lone surrogates.
// By hand: of Debian's simdjson only the on-demand API yields a number's literal, and it builds to
// the portable kernel without -march flags; its documents have no end-of-input check in this
// version.
class FastParser {
 public:
  explicit FastParser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // Whether Run would succeed on the input, without building the value (a scalar and a key at a
  // time are still read, by the very code Run reads them with).
  bool Check() {
    std::vector<char> open;  // the closing bracket of each open container
    std::string key;
    Value scalar;
    while (true) {
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) return false;
        ++p_;
        open.push_back(c == '{' ? '}' : ']');
        SkipSpace();
        if (p_ < end_ && *p_ == open.back()) {
          ++p_;
          open.pop_back();
        } else {
          if (!NextMember(open.back(), &key)) return false;
          continue;
        }
      } else if (!Scalar(&scalar)) {
        return false;
      }
      while (true) {
        SkipSpace();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char d = *p_++;
        if (d == ',') {
          SkipSpace();
          if (!NextMember(open.back(), &key)) return false;
          break;
        }
        if (d != open.back()) return false;
        open.pop_back();
      }
    }
  }

  bool Run(Value* root) {
    std::vector<Value*> open;
    Value* slot = root;
    while (true) {
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) return false;
        ++p_;
        *slot = c == '{' ? Value(Object{}) : Value(Array{});
        open.push_back(slot);
        SkipSpace();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
        } else {
          if (!Next(open.back(), &slot)) return false;
          continue;
        }
      } else if (!Scalar(slot)) {
        return false;
      }
      // A value is complete: close what ends here, then go on with the next element.
      while (true) {
        SkipSpace();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        Value* top = open.back();
        const char d = *p_++;
        if (d == ',') {
          SkipSpace();
          if (!Next(top, &slot)) return false;
          break;
        }
        if (d != (top->is_object() ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The slot of the next element of `container`: a new array element, or the member whose key
  // and colon come next (a repeated key starts over, the last one wins).
  bool Next(Value* container, Value** slot) {
    if (container->is_array()) {
      *slot = &container->as_array().emplace_back();
      return true;
    }
    if (p_ == end_ || *p_ != '"') return false;
    std::string key;
    if (!String(&key)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    *slot = &container->as_object().insert_or_assign(std::move(key), Value()).first->second;
    return true;
  }

  // Next's reading for Check: nothing for a list, the key and its colon for an object.
  bool NextMember(char closing, std::string* key) {
    if (closing == ']') return true;
    if (p_ == end_ || *p_ != '"') return false;
    key->clear();
    if (!String(key)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool Scalar(Value* slot) {
    switch (*p_) {
      case '"': {
        std::string s;
        if (!String(&s)) return false;
        *slot = Value(std::move(s));
        return true;
      }
      case 't':
        *slot = Value(true);
        return Word("true");
      case 'f':
        *slot = Value(false);
        return Word("false");
      case 'n':
        *slot = Value();
        return Word("null");
      default:
        return NumberValue(slot);
    }
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Digits() {
    const char* start = p_;
    while (p_ < end_ && Digit(*p_)) ++p_;
    return p_ != start;
  }

  bool NumberValue(Value* slot) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    const char* int_end = p_;
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (whole) {
      const char* digits = start + (negative ? 1 : 0);
      std::uint64_t u = 0;
      auto [end, ec] = std::from_chars(digits, int_end, u);
      if (ec == std::errc() && end == int_end) {
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
          Number n{static_cast<double>(u), {}};
          if (u > kExactIntLimit) n.literal = std::string(token);
          *slot = Value(std::move(n));
          return true;
        }
        if (u <= kMinMagnitude) {
          if (u == 0) {
            *slot = Value(Number{-0.0, {}});
            return true;
          }
          const std::int64_t i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(u);
          Number n{static_cast<double>(i), {}};
          if (u > kExactIntLimit) n.literal = std::to_string(i);
          *slot = Value(std::move(n));
          return true;
        }
      }
      // Beyond 64 bits: a floating-point number that keeps its literal, as on the SAX path.
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    *slot = Value(Number{d, std::string(token)});
    return true;
  }

  bool Hex(unsigned* cp) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (Digit(c)) {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *cp = v;
    return true;
  }

  bool Escape(std::string* out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        out->push_back('"');
        return true;
      case '\\':
        out->push_back('\\');
        return true;
      case '/':
        out->push_back('/');
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned cp = 0;
    if (!Hex(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::Append(*out, cp);
    return true;
  }

  // At the opening quote.
  bool String(std::string* out) {
    ++p_;
    const char* run = p_;
    while (p_ < end_) {
      // The bytes that need no look of their own go by in one tight loop.
      while (p_ < end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out->append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out->append(run, p_);
        ++p_;
        if (!Escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        const std::size_t len =
            utf8::Decode(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (len == 0) return false;
        p_ += len;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

errors::Status ParseInto(std::string_view data, Value* out) {
  Builder builder(out);
  try {
    if (nlohmann::json::sax_parse(data.begin(), data.end(), &builder)) return errors::Ok();
  } catch (const std::exception& e) {
    if (builder.error().empty()) builder.error() = e.what();
  }
  if (builder.error().empty()) builder.error() = "json: invalid input";
  return errors::Error(std::move(builder.error()));
}

}  // namespace

bool internal::FastParse(std::string_view data, Value* out) {
  Value v;
  if (!FastParser(data).Run(&v)) return false;
  *out = std::move(v);
  return true;
}

errors::Status internal::SaxParse(std::string_view data, Value* out) {
  Value v;
  auto st = ParseInto(data, &v);
  if (!st) return st;
  *out = std::move(v);
  return errors::Ok();
}

errors::Status Unmarshal(std::string_view data, Value* out) {
  if (internal::FastParse(data, out)) return errors::Ok();
  Value v;
  auto st = ParseInto(data, &v);
  if (!st) {
    if (auto mended = MendToReplacement(data)) {
      v = Value();
      st = ParseInto(*mended, &v);
    }
  }
  if (!st) return st;
  *out = std::move(v);
  return errors::Ok();
}

bool internal::FastCheck(std::string_view data) { return FastParser(data).Check(); }

errors::Status Check(std::string_view data) {
  if (internal::FastCheck(data)) return errors::Ok();
  Value ignored;
  return Unmarshal(data, &ignored);
}

errors::Result<Value> Parse(std::string_view data) {
  Value v;
  if (auto st = Unmarshal(data, &v); !st) return std::move(st).error();
  return v;
}

errors::Result<std::string> Compact(std::string_view data) {
  // Invalid UTF-8 and lone surrogates inside strings are passed through, not refused.
  bool valid = nlohmann::json::accept(data.begin(), data.end());
  if (!valid) {
    auto mended = MendToReplacement(data);
    valid = mended && nlohmann::json::accept(*mended);
  }
  if (!valid) {
    // Report why, in the decoder's words.
    Value ignored;
    auto st = ParseInto(data, &ignored);
    return st ? errors::Error("json: invalid input") : std::move(st).error();
  }
  std::string out;
  out.reserve(data.size());
  bool in_string = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(data[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace marlit::util::json
