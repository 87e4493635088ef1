#include "app/config/formats.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "util/json/json.h"

namespace marlit::app::config {

namespace {

using util::json::Array;
using util::json::Number;
using util::json::Object;
using util::json::Value;

// Deeper documents are refused: they are no configuration, and YAML aliases can loop.
constexpr int kMaxDepth = 64;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

errors::Error TooDeep() { return errors::Error("document nested too deeply"); }

// Keys that differ only in letter case name the same field: their objects are merged, and for
// anything else the later value wins.
void Merge(Object& into, std::string key, Value v) {
  auto it = into.find(key);
  if (it != into.end() && it->second.is_object() && v.is_object()) {
    for (auto& [k, child] : v.as_object()) Merge(it->second.as_object(), k, std::move(child));
    return;
  }
  into.insert_or_assign(std::move(key), std::move(v));
}

// Objects get lower-case keys at every level; a later key wins over an earlier one that differs
// only in letter case.
errors::Result<Value> LowerKeys(const Value& v, int depth = 0) {
  if (depth > kMaxDepth) return TooDeep();
  if (v.is_object()) {
    Object out;
    for (const auto& [k, child] : v.as_object()) {
      auto c = LowerKeys(child, depth + 1);
      if (!c.ok()) return std::move(c).error();
      Merge(out, Lower(k), std::move(c).value());
    }
    return Value(std::move(out));
  }
  if (v.is_array()) {
    Array out;
    for (const auto& child : v.as_array()) {
      auto c = LowerKeys(child, depth + 1);
      if (!c.ok()) return std::move(c).error();
      out.push_back(std::move(c).value());
    }
    return Value(std::move(out));
  }
  return v;
}

// Flat formats name nested keys with dots ("log.level"): build the nested objects.
void SetPath(Object& root, std::string_view key, std::string value) {
  Object* at = &root;
  while (true) {
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) break;
    Value& next = (*at)[std::string(key.substr(0, dot))];
    if (!next.is_object()) next = Value(Object{});
    at = &next.as_object();
    key.remove_prefix(dot + 1);
  }
  (*at).insert_or_assign(std::string(key), Value(std::move(value)));
}

// ---- JSON

errors::Result<Value> ParseJSON(std::string_view text) {
  auto v = util::json::Parse(text);
  if (!v.ok()) return std::move(v).error();
  if (!v->is_object()) return errors::Error("the document is not a JSON object");
  return std::move(v).value();
}

// ---- YAML (core schema resolution of plain scalars, as YAML 1.2 decoders give them)

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
            : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                           : 99;
    if (d >= base) return false;
  }
  return true;
}

std::optional<Value> YamlInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    if (s[0] == '-' || s[0] == '+') return std::nullopt;  // the core schema signs decimals only
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
  }
  if (!IsDigits(body, base)) return std::nullopt;
  unsigned __int128 acc = 0;
  for (char c : body) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    acc = acc * base + d;
    if (acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Value(Number{std::strtod(std::string(s).c_str(), nullptr), ""});
    }
  }
  if (!neg && acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return Value(Number{static_cast<double>(acc), ""});
  }
  auto i =
      static_cast<std::int64_t>(neg ? -static_cast<__int128>(acc) : static_cast<__int128>(acc));
  return Value::Int(i);
}

std::optional<Value> YamlFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Value(Number{std::numeric_limits<double>::infinity(), ""});
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return Value(Number{-std::numeric_limits<double>::infinity(), ""});
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(Number{std::numeric_limits<double>::quiet_NaN(), ""});
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = digits();
    if (whole == 0 && frac == 0) return std::nullopt;
  } else if (whole == 0) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return Value(Number{std::strtod(std::string(s).c_str(), nullptr), ""});
}

Value YamlScalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag != "?" && tag.rfind("tag:yaml.org,2002:", 0) != 0) return Value(s);  // quoted or custom
  if (tag == "tag:yaml.org,2002:str") return Value(s);
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return tag == "?" || tag == "tag:yaml.org,2002:null" ? Value() : Value(s);
  }
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (auto i = YamlInt(s)) return *i;
  if (auto f = YamlFloat(s)) return *f;
  return Value(s);
}

errors::Result<Value> FromYaml(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar:
      return YamlScalar(node);
    case YAML::NodeType::Sequence: {
      Array out;
      for (const auto& child : node) {
        auto c = FromYaml(child, depth + 1);
        if (!c.ok()) return std::move(c).error();
        out.push_back(std::move(c).value());
      }
      return Value(std::move(out));
    }
    case YAML::NodeType::Map: {
      Object out;
      for (const auto& kv : node) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        auto c = FromYaml(kv.second, depth + 1);
        if (!c.ok()) return std::move(c).error();
        out.insert_or_assign(std::move(key), std::move(c).value());
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

errors::Result<Value> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::Error(e.what());
  }
  if (root.IsNull() || !root.IsDefined()) return Value(Object{});
  if (!root.IsMap()) return errors::Error("the document is not a YAML mapping");
  try {
    return FromYaml(root, 0);
  } catch (const YAML::Exception& e) {
    return errors::Error(e.what());
  }
}

// ---- TOML

errors::Result<Value> FromToml(const toml::node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  if (const auto* t = node.as_table()) {
    Object out;
    for (const auto& [k, child] : *t) {
      auto c = FromToml(child, depth + 1);
      if (!c.ok()) return std::move(c).error();
      out.insert_or_assign(std::string(k.str()), std::move(c).value());
    }
    return Value(std::move(out));
  }
  if (const auto* a = node.as_array()) {
    Array out;
    for (const auto& child : *a) {
      auto c = FromToml(child, depth + 1);
      if (!c.ok()) return std::move(c).error();
      out.push_back(std::move(c).value());
    }
    return Value(std::move(out));
  }
  if (const auto* i = node.as_integer()) return Value::Int(i->get());
  if (const auto* f = node.as_floating_point()) return Value(Number{f->get(), ""});
  if (const auto* b = node.as_boolean()) return Value(b->get());
  if (const auto* s = node.as_string()) return Value(s->get());
  // Dates and times are kept as their TOML text.
  std::ostringstream out;
  node.visit([&](const auto& n) { out << n; });
  return Value(out.str());
}

errors::Result<Value> ParseTOML(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return FromToml(table, 0);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return errors::Error(
        fmt::format("toml: line {}, column {}: {}", where.line, where.column, e.description()));
  }
}

// ---- Java-style properties: key=value, key:value or key value; # and ! comments; a trailing
// backslash continues the line; \t \n \r \f \uXXXX escapes. Hand-written: no Debian library reads
// this format, and it is a few lines.

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

errors::Result<std::string> Unescape(std::string_view s, size_t line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        std::string_view hex = s.substr(i + 1, 4);
        if (hex.size() != 4 || !IsDigits(hex, 16)) {
          return errors::Error(fmt::format("properties: line {}: invalid unicode escape", line));
        }
        AppendUtf8(out, static_cast<unsigned>(std::stoul(std::string(hex), nullptr, 16)));
        i += 4;
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

errors::Result<Value> ParseProperties(std::string_view text) {
  Object root;
  auto lines = Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    size_t first_line = n + 1;
    std::string_view head = Trim(lines[n]);
    if (head.empty() || head[0] == '#' || head[0] == '!') continue;
    // Join continued lines: an odd number of trailing backslashes continues.
    std::string logical(lines[n].substr(lines[n].find_first_not_of(" \t\f")));
    auto continues = [](const std::string& s) {
      size_t k = 0;
      while (k < s.size() && s[s.size() - 1 - k] == '\\') ++k;
      return k % 2 == 1;
    };
    while (continues(logical) && n + 1 < lines.size()) {
      logical.pop_back();
      std::string_view next = lines[++n];
      size_t start = next.find_first_not_of(" \t\f");
      if (start != std::string_view::npos) logical.append(next.substr(start));
    }
    if (continues(logical)) logical.pop_back();
    // The key ends at the first unescaped '=', ':' or white space.
    size_t i = 0;
    while (i < logical.size()) {
      char c = logical[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f') break;
      ++i;
    }
    i = std::min(i, logical.size());
    std::string_view raw_key = std::string_view(logical).substr(0, i);
    std::string_view rest = std::string_view(logical).substr(i);
    size_t v = 0;
    while (v < rest.size() && (rest[v] == ' ' || rest[v] == '\t' || rest[v] == '\f')) ++v;
    if (v < rest.size() && (rest[v] == '=' || rest[v] == ':')) ++v;
    while (v < rest.size() && (rest[v] == ' ' || rest[v] == '\t' || rest[v] == '\f')) ++v;
    auto key = Unescape(raw_key, first_line);
    if (!key.ok()) return std::move(key).error();
    auto value = Unescape(rest.substr(v), first_line);
    if (!value.ok()) return std::move(value).error();
    SetPath(root, *key, std::move(value).value());
  }
  return Value(std::move(root));
}

// ---- INI: [section] headers (dots nest), key = value or key: value, ; and # comments, quoted
// values, and inline comments after white space. Keys before any section are top-level.

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 6 && v.substr(0, 3) == "\"\"\"" && v.substr(v.size() - 3) == "\"\"\"") {
    return v.substr(3, v.size() - 6);
  }
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Cuts a comment that starts after white space (a '#' or ';' inside a value is kept).
std::string_view CutInlineComment(std::string_view v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '#' || v[i] == ';') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return Trim(v.substr(0, i));
    }
  }
  return v;
}

errors::Result<Value> ParseINI(std::string_view text) {
  Object root;
  std::string section;
  auto lines = Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = Trim(lines[n]);
    if (n == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line = Trim(line.substr(3));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return errors::Error(fmt::format("ini: line {}: unclosed section: {}", n + 1, line));
      }
      section = std::string(Trim(line.substr(1, close - 1)));
      continue;
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return errors::Error(
          fmt::format("ini: line {}: key-value delimiter not found: {}", n + 1, line));
    }
    std::string_view key = Unquote(Trim(line.substr(0, sep)));
    if (key.empty()) return errors::Error(fmt::format("ini: line {}: empty key", n + 1));
    std::string_view value = Trim(line.substr(sep + 1));
    bool quoted = !value.empty() && (value[0] == '"' || value[0] == '\'');
    value = quoted ? Unquote(value) : CutInlineComment(value);
    std::string path = section.empty() ? std::string(key) : section + "." + std::string(key);
    SetPath(root, path, std::string(value));
  }
  return Value(std::move(root));
}

// ---- dotenv: NAME=VALUE lines, optional "export ", # comments, single quotes literal, double
// quotes with \n \r \t \" \\ escapes, inline comments after white space. Names may hold dots.

errors::Result<Value> ParseDotenv(std::string_view text) {
  Object root;
  auto lines = Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = Trim(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 7) == "export ") line = Trim(line.substr(7));
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return errors::Error(fmt::format("dotenv: line {}: no '=' after the name: {}", n + 1, line));
    }
    std::string_view key = Trim(line.substr(0, sep));
    if (key.empty()) return errors::Error(fmt::format("dotenv: line {}: empty name", n + 1));
    std::string_view raw = Trim(line.substr(sep + 1));
    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      char q = raw[0];
      size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == q) {
          closed = true;
          break;
        }
        if (q == '"' && c == '\\' && i + 1 < raw.size()) {
          char e = raw[++i];
          value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          continue;
        }
        value += c;
      }
      if (!closed) {
        return errors::Error(fmt::format("dotenv: line {}: unterminated quoted value", n + 1));
      }
    } else {
      value = std::string(CutInlineComment(raw));
    }
    SetPath(root, key, std::move(value));
  }
  return Value(std::move(root));
}

}  // namespace

errors::Result<Value> ParseDocument(std::string_view format, std::string_view text) {
  errors::Result<Value> doc = errors::Error(fmt::format("Unsupported Config Type \"{}\"", format));
  if (format == "json") {
    doc = ParseJSON(text);
  } else if (format == "yaml" || format == "yml") {
    doc = ParseYAML(text);
  } else if (format == "toml") {
    doc = ParseTOML(text);
  } else if (format == "properties" || format == "props" || format == "prop") {
    doc = ParseProperties(text);
  } else if (format == "ini") {
    doc = ParseINI(text);
  } else if (format == "env" || format == "dotenv") {
    doc = ParseDotenv(text);
  }
  if (!doc.ok()) return doc;
  return LowerKeys(*doc);
}

}  // namespace marlit::app::config
