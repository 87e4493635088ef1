/*
 * Resolves the placeholders in a configuration tree by walking it depth first and rewriting each
 * text in place. ConvertVariable owns the tree and hands it to ConvertInPlace, which recurses
 * through maps, records and lists and passes each text that may hold a marker to TemplateParse.
 * That runs the script placeholders and gives the resulting text to TemplateVariable for the
 * lookups, unless a single script was the whole text. Unescaping comes last, on the finished text.
 * The first error ends the walk and travels back up as the result.
 */
#include "flow/template.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "flow/extra.h"
#include "flow/placeholders.h"
#include "flow/template_script.h"

namespace marlit::flow {
namespace {

using util::json::Value;

constexpr std::string_view kEscapeMarker = "@#$";

re2::RE2::Options PatternOptions() {
  // Byte semantics: "." takes any byte but a newline, so an invalid byte counts as one character;
  // on valid UTF-8 the matches are the same as in UTF-8 mode.
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The replacement is a single pass whose output is not scanned again: "a@#$b" gives "a$b", and
// "@#@#$$" gives "@#$$".
std::string Unescape(std::string_view text) {
  if (text.find(kEscapeMarker) == std::string_view::npos) return std::string(text);
  return ReplaceAll(text, kEscapeMarker, "$");
}

// The closing marker is looked for in what is left after the opening one is gone, so the two never
// share a character: "{#}" with "{#" and "#}" gives "}".
std::string Trim(std::string_view text, std::string_view open, std::string_view close) {
  if (text.starts_with(open)) text.remove_prefix(open.size());
  if (text.ends_with(close)) text.remove_suffix(close.size());
  return std::string(text);
}

// Declared ahead because ConvertMembers and ConvertInPlace call each other.
errors::Status ConvertInPlace(const util::Context& ctx, api::Client& client,
                              std::string_view document, Value& value, const Options& options);

// Serves both Object and Record. It stops at the first failure, leaving earlier members already
// converted.
template <class Members>
errors::Status ConvertMembers(const util::Context& ctx, api::Client& client,
                              std::string_view document, Members& members, const Options& options) {
  for (auto& [key, member] : members) {
    if (auto st = ConvertInPlace(ctx, client, document, member, options); !st.ok()) return st;
  }
  return errors::Ok();
}

errors::Status ConvertInPlace(const util::Context& ctx, api::Client& client,
                              std::string_view document, Value& value, const Options& options) {
  switch (value.kind()) {
    case util::json::Kind::kObject: {
      util::json::Object& members = value.as_object();
      if (auto st = ConvertMembers(ctx, client, document, members, options); !st.ok()) return st;
      // Keys are renamed after every value is converted, so no entry is converted twice.
      bool renamed = false;
      for (const auto& [key, member] : members) {
        if (key.find(kEscapeMarker) != std::string::npos) {
          renamed = true;
          break;
        }
      }
      if (renamed) {
        util::json::Object out;
        // Two keys that become equal once unescaped collapse into one entry, and the one visited
        // later wins.
        for (auto& [key, member] : members) out.insert_or_assign(Unescape(key), std::move(member));
        members = std::move(out);
      }
      return errors::Ok();
    }
    case util::json::Kind::kRecord: {
      util::json::Record& members = value.as_record();
      if (auto st = ConvertMembers(ctx, client, document, members, options); !st.ok()) return st;
      // Keys are rewritten where they stand, so the entries keep their order and number.
      for (auto& [key, member] : members) key = Unescape(key);
      return errors::Ok();
    }
    case util::json::Kind::kArray:
      for (Value& element : value.as_array()) {
        if (auto st = ConvertInPlace(ctx, client, document, element, options); !st.ok()) return st;
      }
      return errors::Ok();
    case util::json::Kind::kString: {
      // This refers into `value`, so it may be read only until `value` is assigned below; the
      // error message still quotes the unresolved text.
      const std::string& text = value.as_string();
      // Every placeholder form and the escape marker hold one of these; a text without them
      // resolves to itself.
      if (text.find_first_of("{$<") == std::string::npos) return errors::Ok();
      auto resolved = TemplateParse(ctx, client, text, document, options);
      if (!resolved.ok()) {
        return errors::Error(
            fmt::format("替换模版[{}]数据错误,{}", text, resolved.error().message()));
      }
      value = std::move(resolved).value();
      // A whole-text placeholder may have produced a number, map or list, which is left alone. In
      // a string, markers that came in with a substituted value are unescaped too.
      if (value.is_string()) value = Unescape(value.as_string());
      return errors::Ok();
    }
    default:
      return errors::Ok();
  }
}

}  // namespace

// Group 1 is the inner text that ForEachMatch hands on. It needs at least one character, so "${}}"
// matches with "}" as its inner text.
const re2::RE2 Reg(R"(\$\{(.+?)\})", PatternOptions());
const re2::RE2 RegTemplate(R"(\{\{(.+?)\}\})", PatternOptions());
const re2::RE2 RegScripts(R"(\{#(.+?)#\})", PatternOptions());
const re2::RE2 RegJS(R"(<js>(.+?)</js>)", PatternOptions());

std::string TrimSymbol(std::string_view text) { return Trim(text, "${", "}"); }
std::string TrimTemplateSymbol(std::string_view text) { return Trim(text, "{{", "}}"); }
std::string TrimScriptSymbol(std::string_view text) { return Trim(text, "{#", "#}"); }
std::string TrimJsSymbol(std::string_view text) { return Trim(text, "<js>", "</js>"); }

errors::Result<Value> ConvertVariable(const util::Context& ctx, api::Client& client,
                                      std::string_view document, Value config,
                                      const Options& options) {
  // `config` is this call's own value, so a half-converted tree is dropped on failure.
  if (auto st = ConvertInPlace(ctx, client, document, config, options); !st.ok()) {
    return std::move(st).error();
  }
  return config;
}

errors::Result<Value> TemplateParse(const util::Context& ctx, api::Client& client,
                                    std::string_view text, std::string_view document,
                                    const Options& options) {
  PlaceholderTable scripts;
  // The forms' patterns, scanned for without the pattern matcher (see ForEachMarked).
  RegisterMarked("{#", "#}", text, &scripts);
  RegisterMarked("<js>", "</js>", text, &scripts);
  if (scripts.empty()) return TemplateVariable(ctx, client, text, document, options);

  std::string current(text);
  // All {#...#} entries run before the <js> ones. Each distinct inner text is evaluated once,
  // however often it occurs.
  for (const Placeholder& script : scripts) {
    auto value = TemplateScript(ctx, client, script.inner, document, options);
    if (!value.ok()) return std::move(value).error();
    // Returning here keeps the script's own type and skips the variable pass, so placeholders
    // inside its result stay as they are.
    if (scripts.size() == 1 && text == script.text) return value->Export();
    const auto& str = value->String();
    if (!str.ok()) return str.error();
    current = ReplaceAll(current, script.text, *str);
  }
  // Placeholders that a script's result brought into the text are looked up here as well. A script
  // without variables yields its own source, so "n={#1+1#}" arrives as "n=1+1".
  return TemplateVariable(ctx, client, current, document, options);
}

errors::Result<Value> TemplateVariable(const util::Context& ctx, api::Client& client,
                                       std::string_view text, std::string_view document,
                                       const Options& options) {
  PlaceholderTable variables;
  RegisterMarked("${", "}", text, &variables);
  RegisterMarked("{{", "}}", text, &variables);
  if (variables.empty()) return Value(text);

  std::string current(text);
  for (const Placeholder& variable : variables) {
    auto found = GetVariableVal(ctx, client, variable.inner, document, options);
    if (!found.ok()) return std::move(found).error();
    // "${a}" alone keeps the type of a; "${a}${a}" also has one table entry but differs from its
    // placeholder, so it becomes text.
    if (variables.size() == 1 && text == variable.text) return found->ToValue();
    // The table was filled from the original text, so a placeholder carried in by a value gets no
    // lookup of its own.
    current = ReplaceAll(current, variable.text, found->TextForm());
  }
  return Value(std::move(current));
}

}  // namespace marlit::flow
