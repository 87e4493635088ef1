#include "flow/template_script.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "flow/extra.h"
#include "flow/placeholders.h"
#include "flow/template.h"

namespace marlit::flow {
namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Keywords after which a "/" starts a regular expression rather than a division.
bool BeforeOperand(std::string_view word) {
  for (std::string_view k : {"return", "typeof", "void", "delete", "throw", "case", "in", "of",
                             "else", "do", "instanceof", "new", "yield", "await"}) {
    if (word == k) return true;
  }
  return false;
}

// For each byte of `code`, whether it lies in the text of a template literal (not in one of its
// ${...} expressions, nor in strings, comments or regular expressions of the code).
std::vector<bool> TemplateText(std::string_view code) {
  std::vector<bool> text(code.size(), false);
  // One entry per template literal being read: how many braces its current ${...} expression has
  // open, or -1 while in its text.
  std::vector<int> templates;
  char last = 0;               // last significant character of code
  std::string_view last_word;  // the word it ended, if it ended one
  std::size_t i = 0;
  auto code_char = [&](char c, std::size_t begin) {
    last = c;
    last_word = {};
    if (IsWordChar(c)) {
      std::size_t b = begin;
      while (b > 0 && IsWordChar(code[b - 1])) --b;
      last_word = code.substr(b, begin + 1 - b);
    }
  };
  while (i < code.size()) {
    char c = code[i];
    if (!templates.empty() && templates.back() < 0) {  // template text
      text[i] = true;
      if (c == '\\') {
        if (i + 1 < code.size()) text[i + 1] = true;
        i += 2;
      } else if (c == '`') {
        templates.pop_back();
        code_char(')', i);  // a finished literal is an operand
        ++i;
      } else if (c == '$' && i + 1 < code.size() && code[i + 1] == '{') {
        text[i + 1] = true;
        templates.back() = 0;
        last = '{';
        last_word = {};
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '`') {
      templates.push_back(-1);
      ++i;
    } else if (c == '\'' || c == '"') {
      for (++i; i < code.size() && code[i] != c && code[i] != '\n'; ++i) {
        if (code[i] == '\\') ++i;
      }
      ++i;
      code_char(')', i - 1);
    } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
      while (i < code.size() && code[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
      std::size_t end = code.find("*/", i + 2);
      i = end == std::string_view::npos ? code.size() : end + 2;
    } else if (c == '/' &&
               (last == 0 ||
                std::string_view("(,=:[!&|?{};+-*%<>~^").find(last) != std::string_view::npos ||
                BeforeOperand(last_word))) {
      bool in_class = false;
      for (++i; i < code.size() && code[i] != '\n'; ++i) {
        if (code[i] == '\\') {
          ++i;
        } else if (code[i] == '[') {
          in_class = true;
        } else if (code[i] == ']') {
          in_class = false;
        } else if (code[i] == '/' && !in_class) {
          break;
        }
      }
      ++i;
      code_char(')', i - 1);
    } else {
      if (!templates.empty() && c == '{') {
        ++templates.back();
      } else if (!templates.empty() && c == '}') {
        if (templates.back() == 0) {
          templates.back() = -1;  // back in the template's text
          ++i;
          continue;
        }
        --templates.back();
      }
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') code_char(c, i);
      ++i;
    }
  }
  return text;
}

// `body` with every occurrence of the placeholder `whole` replaced by `access`, or, inside the
// text of a template literal, by the interpolation of `access`: the placeholder stands for the
// job variable's value there too.
std::string ReplacePlaceholder(const std::string& body, std::string_view whole,
                               std::string_view access) {
  if (body.find('`') == std::string::npos) return ReplaceAll(body, whole, access);
  std::vector<bool> text = TemplateText(body);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = body.find(whole, start)) != std::string::npos;
       start = at + whole.size()) {
    out.append(body, start, at - start);
    if (text[at]) {
      out.append("${").append(access).append("}");
    } else {
      out.append(access);
    }
  }
  out.append(body, start);
  return out;
}

}  // namespace

errors::Result<js::ScriptValue> TemplateScript(const util::Context& ctx, api::Client& client,
                                               std::string_view script, std::string_view document,
                                               const Options& options) {
  std::vector<std::string> params;
  std::string body(script);
  auto rewrite = [&](std::string_view whole, std::string_view reference) {
    params.emplace_back(reference);
    body = ReplacePlaceholder(body, whole, fmt::format(R"(c["{}"])", reference));
  };
  ForEachMatch(Reg, script, rewrite);
  ForEachMatch(RegTemplate, script, rewrite);

  util::json::Object args;
  for (const std::string& reference : params) {
    auto found = GetVariableVal(ctx, client, reference, document, options);
    if (!found.ok()) return std::move(found).error();
    args.insert_or_assign(reference, found->ToValue());
  }
  if (args.empty()) {
    // Both forms built from their own copy (ScriptValue::FromString moves its text into one
    // argument while the other may still read it).
    return js::ScriptValue(util::json::Value(script), std::string(script));
  }

  const std::string program = fmt::format("function handler(c) {{ return {} }}", body);
  return js::DoScript(program, {util::json::Value(std::move(args))}, options.script);
}

}  // namespace marlit::flow
