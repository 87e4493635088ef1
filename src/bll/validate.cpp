#include "bll/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "entity/param.h"
#include "logger/logger.h"
#include "util/json/json.h"
#include "util/jsonpath/jsonpath.h"

namespace marlit::bll {
namespace {

using util::json::TextForm;
using util::json::Value;

// The largest model text whose property table a thread keeps for the next job.
constexpr std::size_t kKeptModelBytes = std::size_t{64} << 10;

// What a field-type rule sees: the property, its field type as stored, and the value it may change.
struct FieldCheck {
  const std::string& key;
  const std::string& fieldType;
  Value& value;
};

errors::Error TypeMismatch(const FieldCheck& c) {
  return errors::Error(
      fmt::format("属性{}的类型应为{}，实际输入值为{}", c.key, c.fieldType, TextForm(c.value)));
}

// A whole number: an optional sign, then decimal digits only, within the signed 64-bit range.
bool IsWholeNumberText(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
  }
  std::string signed_digits = negative ? "-" : "";
  signed_digits.append(digits);
  std::int64_t parsed = 0;
  const char* end = signed_digits.data() + signed_digits.size();
  auto [ptr, ec] = std::from_chars(signed_digits.data(), end, parsed);
  return ec == std::errc() && ptr == end;
}

errors::Status CheckInput(const FieldCheck& c) {
  c.value = Value(TextForm(c.value));
  return errors::Ok();
}

errors::Status CheckSelect(const FieldCheck& c) {
  const std::string text = TextForm(c.value);
  if (IsWholeNumberText(text)) return errors::Ok();
  return errors::Error(fmt::format("属性{}的类型应为{}，无法被解析为数字，实际输入值为{}", c.key,
                                   c.fieldType, text));
}

errors::Status CheckCheckbox(const FieldCheck& c) {
  if (c.value.is_bool()) return errors::Ok();
  return TypeMismatch(c);
}

errors::Status CheckDatePicker(const FieldCheck& c) {
  if (!c.value.is_string()) return TypeMismatch(c);
  if (IsDatePickerText(c.value.as_string())) return errors::Ok();
  return errors::Error(
      fmt::format("属性{}无法被解析为有效的时间，实际输入值为{}", c.key, c.value.as_string()));
}

errors::Status CheckInputNumber(const FieldCheck& c) {
  if (c.value.is_number()) return errors::Ok();
  return TypeMismatch(c);
}

errors::Status CheckMap(const FieldCheck& c) {
  if (!c.value.is_object()) return TypeMismatch(c);
  auto text = util::json::Marshal(c.value);
  if (!text.ok()) {
    return errors::Error(fmt::format("属性{}的类型应为{}，实际输入值为{}，解析为json错误:{}", c.key,
                                     c.fieldType, TextForm(c.value), text.error().message()));
  }
  entity::MapProperty location;
  if (auto st = util::json::Unmarshal(*text, &location); !st.ok()) {
    return errors::Error(fmt::format("属性{}的类型应为{}，实际输入值为{}，转化为map错误:{}", c.key,
                                     c.fieldType, TextForm(c.value), st.error().message()));
  }
  return errors::Ok();
}

struct FieldRule {
  std::string_view fieldType;  // lower case
  errors::Status (*check)(const FieldCheck&);
};

// Every field type that is checked; any other type passes unchecked.
constexpr FieldRule kFieldRules[] = {
    {"input", CheckInput},           {"select", CheckSelect},           {"checkbox", CheckCheckbox},
    {"datepicker", CheckDatePicker}, {"inputnumber", CheckInputNumber}, {"map", CheckMap},
};

const FieldRule* FindRule(std::string_view fieldType) {
  std::string lower(fieldType);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const FieldRule& rule : kFieldRules) {
    if (rule.fieldType == lower) return &rule;
  }
  return nullptr;
}

// Model keys come from the platform; escaping keeps a key such as "a.b" or "*" one literal path
// element instead of a nested lookup or a wildcard. The path reader has no escaping helper.
std::string EscapePathKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    const auto u = static_cast<unsigned char>(ch);
    const bool plain = u >= 0x80 || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                       (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
    if (!plain) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// A form element's key: a text's content, empty for null, the JSON text of anything else.
std::string FormKey(const util::jsonpath::Result& element) {
  switch (element.type) {
    case util::jsonpath::Type::kString:
      return element.str;
    case util::jsonpath::Type::kNull:
      return "";
    default:
      return element.raw;
  }
}

// Whether the encoder writes `a` and `b` alike: the same kinds, texts and keys, number literals,
// and the same bits of numbers without one. Anything but what a decoder builds counts as unlike.
bool WritesAlike(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case util::json::Kind::kNull:
      return true;
    case util::json::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case util::json::Kind::kNumber:
      return a.as_number().literal == b.as_number().literal &&
             std::bit_cast<std::uint64_t>(a.as_number().value) ==
                 std::bit_cast<std::uint64_t>(b.as_number().value);
    case util::json::Kind::kString:
      return a.as_string() == b.as_string();
    case util::json::Kind::kArray:
      return std::equal(a.as_array().begin(), a.as_array().end(), b.as_array().begin(),
                        b.as_array().end(), WritesAlike);
    case util::json::Kind::kObject:
      return std::equal(a.as_object().begin(), a.as_object().end(), b.as_object().begin(),
                        b.as_object().end(), [](const auto& x, const auto& y) {
                          return x.first == y.first && WritesAlike(x.second, y.second);
                        });
    default:
      return false;
  }
}

errors::Error Logged(std::string text) {
  logger::Warnf("{}", text);
  return errors::Error(std::move(text));
}

// Fixed-width decimal digits at text[pos..pos+n).
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "yyyy-mm-dd" of a day that exists.
bool IsDate(std::string_view text) {
  constexpr std::size_t kLength = 10;
  if (text.size() < kLength || text[4] != '-' || text[7] != '-') return false;
  auto year = Digits(text, 0, 4);
  auto month = Digits(text, 5, 2);
  auto day = Digits(text, 8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12) return false;
  return *day >= 1 && *day <= DaysInMonth(*year, *month);
}

// " h:mm:ss" or " hh:mm:ss", then an optional fraction ".d+", and nothing else.
bool IsTimeOfDay(std::string_view text) {
  if (text.empty() || text[0] != ' ') return false;
  std::size_t pos = 1;
  int hour = 0;
  std::size_t hour_digits = 0;
  while (hour_digits < 2 && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    hour = hour * 10 + (text[pos] - '0');
    ++pos;
    ++hour_digits;
  }
  if (hour_digits == 0 || hour > 23) return false;
  if (pos >= text.size() || text[pos] != ':') return false;
  auto minute = Digits(text, pos + 1, 2);
  if (!minute || *minute > 59) return false;
  pos += 3;
  if (pos >= text.size() || text[pos] != ':') return false;
  auto second = Digits(text, pos + 1, 2);
  if (!second || *second > 59) return false;
  pos += 3;
  if (pos == text.size()) return true;
  if (text[pos] != '.' || pos + 1 == text.size()) return false;
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] < '0' || text[pos] > '9') return false;
  }
  return true;
}

}  // namespace

// A date, optionally followed by a time of day; hours may have one digit and fractions of a second
// any length, and nothing else is accepted.
bool IsDatePickerText(std::string_view text) {
  if (!IsDate(text)) return false;
  const std::string_view rest = text.substr(10);
  return rest.empty() || IsTimeOfDay(rest);
}

errors::Result<ModelPropertyTable> queryModelProperties(api::Client& client,
                                                        const std::string& projectId,
                                                        const std::string& modelId) {
  api::Headers headers{{"x-request-project", projectId}};
  Value model = util::json::Object{};
  if (auto st = client.FindModelById(headers, modelId, &model); !st.ok()) {
    logger::Warnln({"根据ID查询模型出错:", st.error().message()});
    return errors::Error(fmt::format("根据ID查询模型出错:{}", st.error().message()));
  }
  // Jobs read the same model over and over: the table of the model last read on this thread is
  // kept, its text (which a model the same to the last literal writes alike) being all it
  // depends on.
  thread_local std::optional<Value> last_model;
  thread_local ModelPropertyTable last_table;
  if (last_model && WritesAlike(model, *last_model)) return last_table;

  // An unencodable model reads as no document, so the schema lookup below reports it.
  auto encoded = util::json::Marshal(model);
  const std::string text = encoded.ok() ? std::move(*encoded) : std::string();

  if (!util::jsonpath::Get(text, "custom.schema").Exists()) {
    return Logged(fmt::format("模型{}没有自定义属性", modelId));
  }
  const auto form = util::jsonpath::Get(text, "custom.schema.form");
  if (!form.Exists()) return Logged(fmt::format("模型{}没有自定义属性form", modelId));
  const auto elements = form.Array();
  if (!form.IsArray() || elements.empty()) {
    return Logged(fmt::format("模型{}s属性form为空", modelId));
  }

  const auto properties = util::jsonpath::Get(text, "custom.schema.properties");
  ModelPropertyTable table;
  for (const auto& element : elements) {
    std::string key = FormKey(element);
    std::string fieldType = properties.Get(EscapePathKey(key) + ".fieldType").TextForm();
    table.emplace(std::move(key), std::move(fieldType));
  }
  if (text.size() <= kKeptModelBytes) {
    last_model = std::move(model);
    last_table = table;
  }
  return table;
}

errors::Status validateProperty(api::Client& client, const std::string& projectId,
                                const std::string& modelId, PropertyTable& properties,
                                ModelCache& modelProperties) {
  auto cached = modelProperties.find(modelId);
  if (cached == modelProperties.end()) {
    auto read = queryModelProperties(client, projectId, modelId);
    if (!read.ok()) return std::move(read).error();
    cached = modelProperties.emplace(modelId, std::move(*read)).first;
  }
  const ModelPropertyTable& model = cached->second;

  std::vector<std::string> keys2Delete;
  for (auto& [key, value] : properties) {
    auto found = model.find(key);
    if (found == model.end()) {
      logger::Infof("模型{}没有属性{}，删除", modelId, key);
      keys2Delete.push_back(key);
      continue;
    }
    const std::string& fieldType = found->second;
    const FieldRule* rule = FindRule(fieldType);
    if (rule == nullptr) {
      logger::Debugf("fieldType={}，无法验证", fieldType);
      continue;
    }
    if (auto st = rule->check({key, fieldType, value}); !st.ok()) return st;
  }
  for (const auto& key : keys2Delete) properties.erase(key);
  return errors::Ok();
}

}  // namespace marlit::bll
