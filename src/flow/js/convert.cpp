/*
 * Carries values across the interpreter boundary in both directions. On the way in, ArgumentTable
 * builds script values recursively and tags each object and array with the index of its source
 * value. On the way out, Exporter walks the script value, looks that tag up and passes the
 * source's members down as hints, so that an unchanged number returns in its original form. Text
 * passes through PushText going in and Utf8FromInterpreter coming out. The table that pushed the
 * arguments must therefore be the one given to Export.
 */
#include "flow/js/convert.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "util/utf8/utf8.h"

namespace marlit::flow::js {
namespace {

using util::json::Value;

constexpr int kMaxDepth = 1000;
constexpr const char* kSourceKey = DUK_HIDDEN_SYMBOL("marlitSource");
constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The hint wins only when its double has the same bits, or both are NaN. A source of
// 9007199254740993 reaches the script as 9007199254740992; if that number comes back, the hint
// restores the last digit. A number the script changed no longer matches and is converted afresh.
Value ExportNumber(double d, const Value* hint) {
  if (hint != nullptr && hint->is_number()) {
    double h = hint->as_double();
    if (std::bit_cast<std::uint64_t>(h) == std::bit_cast<std::uint64_t>(d) ||
        (std::isnan(h) && std::isnan(d))) {
      return *hint;
    }
  }
  // 3.0 becomes the integer 3, while 0.5 stays a double. Negative zero also stays one, since an
  // integer would lose its sign. The magnitude test rejects infinities, which pass the trunc
  // comparison, before the cast to int64.
  if (std::trunc(d) == d && std::fabs(d) <= kMaxExactInteger && !(d == 0 && std::signbit(d))) {
    return Value::Int(static_cast<std::int64_t>(d));
  }
  return Value(d);
}

const Value* MemberHint(const Value* source, std::string_view key) {
  if (source == nullptr) return nullptr;
  if (source->is_object()) return source->Find(key);
  if (source->is_record()) {
    for (const auto& [name, member] : source->as_record()) {
      if (name == key) return &member;
    }
  }
  return nullptr;
}

// Serves a single Export call: spent_ adds up over the whole result, and on_path_ holds the
// objects between the root and the current one. Run dispatches on the type and recurses through
// ExportArray and ExportMembers, and each step leaves the interpreter's stack as it found it.
class Exporter {
 public:
  Exporter(duk_context* ctx, const ArgumentTable& args, std::size_t budget)
      : ctx_(ctx), args_(args), budget_(budget) {}

  Value Run(duk_idx_t idx, const Value* hint, int depth) {
    Charge(sizeof(Value));
    switch (duk_get_type(ctx_, idx)) {
      case DUK_TYPE_BOOLEAN:
        return Value(duk_get_boolean(ctx_, idx) != 0);
      case DUK_TYPE_NUMBER:
        return ExportNumber(duk_get_number(ctx_, idx), hint);
      case DUK_TYPE_STRING: {
        std::string s;
        // The interpreter reports symbols as strings too, but their raw bytes are an internal
        // form, so they are exported as their descriptive text.
        if (duk_is_symbol(ctx_, idx)) {
          PushJsString(ctx_, idx);
          s = DukString(ctx_, -1);
          duk_pop(ctx_);
        } else {
          s = DukString(ctx_, idx);
        }
        Charge(s.size());
        return Value(std::move(s));
      }
      case DUK_TYPE_LIGHTFUNC:
        return ExportFunction(idx);
      case DUK_TYPE_BUFFER: {
        // A plain buffer behaves as a Uint8Array.
        duk_dup(ctx_, idx);
        duk_to_object(ctx_, -1);
        Value v = Run(-1, nullptr, depth);
        duk_pop(ctx_);
        return v;
      }
      case DUK_TYPE_OBJECT:
        return ExportObject(duk_normalize_index(ctx_, idx), depth);
      default:  // undefined, null, pointer
        return Value();
    }
  }

 private:
  // An estimate from value sizes and text lengths, not a measured allocation. An object reachable
  // by two paths is copied twice and so charged twice.
  void Charge(std::size_t bytes) {
    spent_ += bytes;
    if (budget_ != 0 && spent_ > budget_) {
      (void)duk_error(ctx_, DUK_ERR_RANGE_ERROR, "script result too large to export");
    }
  }

  Value ExportFunction(duk_idx_t idx) {
    PushJsString(ctx_, idx);
    util::json::Function f{DukString(ctx_, -1)};
    duk_pop(ctx_);
    Charge(f.source.size());
    return Value(std::move(f));
  }

  Value ExportObject(duk_idx_t idx, int depth) {
    // The root has depth 0, so containers at depths 0 to 999 pass and one at 1000 throws. A plain
    // number or string at depth 1000 still passes, as only objects get here.
    if (depth >= kMaxDepth) {
      (void)duk_error(ctx_, DUK_ERR_RANGE_ERROR, "script result nests too deeply to export");
    }
    duk_require_stack(ctx_, 4);
    // Functions and dates leave before the cycle check and the member walk, so properties a script
    // set on them are not exported.
    if (duk_is_function(ctx_, idx)) return ExportFunction(idx);
    double time = 0;
    if (marlit_duk_date_value(ctx_, idx, &time)) {
      if (std::isnan(time)) return Value();  // Invalid Date
      return Value(util::json::Time(std::chrono::milliseconds(static_cast<std::int64_t>(time))));
    }
    void* self = duk_get_heapptr(ctx_, idx);
    // Only ancestors count as a cycle. In {a: x, b: x} the first x is erased from on_path_ before
    // the second is met, so sharing is allowed; x.self = x finds x still there and throws.
    if (!on_path_.insert(self).second) {
      (void)duk_error(ctx_, DUK_ERR_TYPE_ERROR, "script result contains itself, cannot export");
    }
    const Value* source = args_.SourceOf(ctx_, idx);
    Value out = duk_is_array(ctx_, idx) ? ExportArray(idx, source, depth)
                                        : ExportMembers(idx, source, depth);
    on_path_.erase(self);
    return out;
  }

  Value ExportArray(duk_idx_t idx, const Value* source, int depth) {
    const util::json::Array* hints =
        source != nullptr && source->is_array() ? &source->as_array() : nullptr;
    auto length = static_cast<std::size_t>(duk_get_length(ctx_, idx));
    util::json::Array out;
    for (std::size_t i = 0; i < length; ++i) {
      // A hole reads as undefined and usually exports as null, but is charged like any element.
      // With a budget set, a nearly empty array of enormous length thus stops at the budget
      // instead of filling memory.
      Charge(sizeof(Value));
      duk_get_prop_index(ctx_, idx, static_cast<duk_uarridx_t>(i));
      const Value* hint = hints != nullptr && i < hints->size() ? &(*hints)[i] : nullptr;
      out.push_back(Run(-1, hint, depth + 1));
      duk_pop(ctx_);
    }
    return Value(std::move(out));
  }

  // Own enumerable string-keyed properties, in the interpreter's enumeration order.
  Value ExportMembers(duk_idx_t idx, const Value* source, int depth) {
    util::json::Object out;
    duk_enum(ctx_, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(ctx_, -1, 1) != 0) {
      std::string key = DukString(ctx_, -2);
      Charge(key.size());
      Value v = Run(-1, MemberHint(source, key), depth + 1);
      out.insert_or_assign(std::move(key), std::move(v));
      duk_pop_2(ctx_);
    }
    duk_pop(ctx_);
    return Value(std::move(out));
  }

  duk_context* ctx_;
  const ArgumentTable& args_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::unordered_set<void*> on_path_;
};

}  // namespace

std::string Utf8FromInterpreter(std::string_view s) {
  if (IsAscii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = util::utf8::DecodeWithSurrogates(s, i, &cp);
    if (len == 0) {
      out.append(util::utf8::kReplacement);
      ++i;
      continue;
    }
    // A high surrogate is joined with the low one right after it: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and both sequences are skipped. Without a low one, only the high
    // surrogate is replaced and skipped, so the text after it is decoded on its own.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      const std::size_t low_len = util::utf8::DecodeWithSurrogates(s, i + len, &low);
      if (low_len != 0 && low >= 0xDC00 && low <= 0xDFFF) {
        util::utf8::Append(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        i += len + low_len;
        continue;
      }
      out.append(util::utf8::kReplacement);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out.append(util::utf8::kReplacement);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string DukString(duk_context* ctx, duk_idx_t idx) {
  duk_size_t len = 0;
  const char* p = duk_get_lstring(ctx, idx, &len);
  return p == nullptr ? std::string() : Utf8FromInterpreter(std::string_view(p, len));
}

void PushText(duk_context* ctx, std::string_view text) {
  bool astral = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0xF0) {
      astral = true;
      break;
    }
  }
  // Up to U+FFFF the two encodings agree byte for byte, so text with no lead byte from 0xF0 up is
  // pushed unchanged.
  if (!astral) {
    duk_push_lstring(ctx, text.data(), text.size());
    return;
  }
  std::string cesu;
  cesu.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = static_cast<unsigned char>(text[i]) >= 0xF0
                                ? util::utf8::DecodeWithSurrogates(text, i, &cp)
                                : 0;
    if (len != 0) {
      // The reverse of the joining in Utf8FromInterpreter: 0x1F600 leaves 0xF600, whose upper bits
      // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      util::utf8::Append(cesu, 0xD800 + (cp >> 10));
      util::utf8::Append(cesu, 0xDC00 + (cp & 0x3FF));
      i += len;
    } else {
      cesu.push_back(text[i]);
      ++i;
    }
  }
  duk_push_lstring(ctx, cesu.data(), cesu.size());
}

// Leaves exactly one new string on top and the original untouched, since duk_to_string converts in
// place and so gets a copy. Symbols need their own path because duk_to_string throws a TypeError
// on them, whereas String(symbol) does not.
void PushJsString(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  if (duk_is_symbol(ctx, idx)) {
    marlit_duk_push_symbol_string(ctx, idx);
    return;
  }
  duk_dup(ctx, idx);
  duk_to_string(ctx, -1);
}

void ArgumentTable::Push(duk_context* ctx, const Value& v) { PushValue(ctx, v, 0); }

void ArgumentTable::PushValue(duk_context* ctx, const Value& v, int depth) {
  if (depth >= kMaxDepth) {
    (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "argument nests too deeply");
  }
  duk_require_stack(ctx, 4);
  switch (v.kind()) {
    case util::json::Kind::kNull:
      duk_push_null(ctx);
      return;
    case util::json::Kind::kBool:
      duk_push_boolean(ctx, v.as_bool() ? 1 : 0);
      return;
    case util::json::Kind::kNumber:
    case util::json::Kind::kInt:
      duk_push_number(ctx, v.as_double());
      return;
    case util::json::Kind::kString:
      PushText(ctx, v.as_string());
      return;
    case util::json::Kind::kArray: {
      duk_idx_t array = duk_push_array(ctx);
      Mark(ctx, array, v);
      duk_uarridx_t i = 0;
      for (const Value& e : v.as_array()) {
        // Defined, not assigned: setters a script put on Array.prototype must not see arguments.
        duk_push_uint(ctx, i++);
        PushValue(ctx, e, depth + 1);
        duk_def_prop(ctx, array, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC);
      }
      return;
    }
    case util::json::Kind::kObject:
    case util::json::Kind::kRecord: {
      duk_idx_t object = duk_push_object(ctx);
      Mark(ctx, object, v);
      // Defining the member also makes a key such as "__proto__" an ordinary own property instead
      // of changing the object's prototype.
      auto add = [&](const std::string& key, const Value& member) {
        PushText(ctx, key);
        PushValue(ctx, member, depth + 1);
        duk_def_prop(ctx, object, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC);
      };
      if (v.is_object()) {
        for (const auto& [key, member] : v.as_object()) add(key, member);
      } else {
        for (const auto& [key, member] : v.as_record()) add(key, member);
      }
      return;
    }
    case util::json::Kind::kTime:
      marlit_duk_push_date(ctx, static_cast<double>(v.as_time().time_since_epoch().count()));
      return;
    case util::json::Kind::kFunction:
      // A function value of an earlier script cannot be called here.
      duk_push_undefined(ctx);
      return;
  }
}

// The index is the table's size before the push_back, so the first container gets 0. The table
// keeps a bare pointer, so the source value must not be moved or changed while the table is in
// use. Enumeration skips the hidden key, which keeps the tag out of exported members.
void ArgumentTable::Mark(duk_context* ctx, duk_idx_t idx, const Value& v) {
  duk_push_uint(ctx, static_cast<duk_uint_t>(sources_.size()));
  duk_put_prop_string(ctx, idx, kSourceKey);
  sources_.push_back(&v);
}

const Value* ArgumentTable::SourceOf(duk_context* ctx, duk_idx_t idx) const {
  if (sources_.empty()) return nullptr;
  // Own property only: an object whose prototype is an argument is not that argument.
  duk_push_string(ctx, kSourceKey);
  // Replaces the key with the property's descriptor, or with undefined when the object has no tag,
  // so one entry remains to pop either way.
  duk_get_prop_desc(ctx, idx, 0);
  const Value* source = nullptr;
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "value");
    if (duk_is_number(ctx, -1)) {
      double index = duk_get_number(ctx, -1);
      // An index outside the table, or NaN, yields no source, and the object is then exported
      // without hints.
      if (index >= 0 && index < static_cast<double>(sources_.size())) {
        source = sources_[static_cast<std::size_t>(index)];
      }
    }
    duk_pop(ctx);
  }
  duk_pop(ctx);
  return source;
}

Value Export(duk_context* ctx, duk_idx_t idx, const ArgumentTable& args, std::size_t budget) {
  Exporter exporter(ctx, args, budget);
  return exporter.Run(duk_normalize_index(ctx, idx), nullptr, 0);
}

}  // namespace marlit::flow::js
