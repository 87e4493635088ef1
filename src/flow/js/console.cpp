/*
 * Turns script values into text and hands it out two ways: the console functions send a
 * timestamped line to the host's console sink, and util.format returns the text to the script.
 * Both native entry points pass their whole argument list to FormatValues, which converts the
 * values on the interpreter's stack. Those conversions can run script code and throw; a console
 * call then ends before anything reaches the sink.
 */
#include "flow/js/console.h"

#include <fmt/format.h>

#include <ctime>

#include "flow/js/convert.h"
#include "flow/js/heap.h"
#include "flow/js/host.h"

namespace marlit::flow::js {
namespace {

void AppendJsString(duk_context* ctx, duk_idx_t idx, std::string& out) {
  PushJsString(ctx, idx);
  out.append(DukString(ctx, -1));
  duk_pop(ctx);
}

// Appends the conversion of the value at `idx` for verb `verb` (s, d or j).
void AppendVerb(duk_context* ctx, char verb, duk_idx_t idx, std::string& out) {
  if (verb == 's') {
    AppendJsString(ctx, idx, out);
    return;
  }
  // Works on a copy, because both conversions replace their stack entry in place. With %d, the
  // string "0x10" comes out as "16" and "abc" as "NaN".
  duk_dup(ctx, idx);
  if (verb == 'd') {
    duk_to_number(ctx, -1);
  } else {
    duk_json_encode(ctx, -1);  // undefined for undefined and functions, shown as "undefined"
  }
  AppendJsString(ctx, -1, out);
  duk_pop(ctx);
}

std::string LocalTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

duk_ret_t ConsoleWrite(duk_context* ctx) {
  std::string line = LocalTimePrefix();
  line.append(FormatValues(ctx, 0, duk_get_top(ctx)));
  // The time prefix keeps the line from being empty, so back() has a character to read.
  if (line.back() != '\n') line.push_back('\n');
  static_cast<const Host*>(HostOf(ctx))->console(line);
  return 0;
}

duk_ret_t UtilFormat(duk_context* ctx) {
  std::string text = FormatValues(ctx, 0, duk_get_top(ctx));
  PushText(ctx, text);
  return 1;
}

// Expects the target object on top of the stack. DUK_VARARGS makes duk_get_top the real argument
// count, on which ConsoleWrite and UtilFormat rely.
void PutFunction(duk_context* ctx, const char* name, duk_c_function fn) {
  duk_push_c_function(ctx, fn, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, name);
}

}  // namespace

// For example, ("%s=%d %x", "a", "0x10", 5) gives "a=16 %x 5": the unknown verb consumes nothing,
// so 5 is left over.
std::string FormatValues(duk_context* ctx, duk_idx_t first, duk_idx_t count) {
  std::string out;
  if (count <= 0) return out;
  std::string format;
  if (!duk_is_undefined(ctx, first)) AppendJsString(ctx, first, format);
  duk_idx_t next = first + 1;
  duk_idx_t end = first + count;
  bool verb = false;
  for (char c : format) {
    if (!verb) {
      if (c == '%') {
        verb = true;
      } else {
        out.push_back(c);
      }
      continue;
    }
    verb = false;
    if (c == '%') {
      out.push_back('%');
    } else if ((c == 's' || c == 'd' || c == 'j') && next < end) {
      AppendVerb(ctx, c, next++, out);
    } else {
      out.push_back('%');
      out.push_back(c);
    }
  }
  if (verb) out.push_back('%');
  for (; next < end; ++next) {
    out.push_back(' ');
    AppendJsString(ctx, next, out);
  }
  return out;
}

void PushConsole(duk_context* ctx) {
  duk_push_object(ctx);
  PutFunction(ctx, "log", ConsoleWrite);
  PutFunction(ctx, "warn", ConsoleWrite);
  PutFunction(ctx, "error", ConsoleWrite);
}

void PushUtil(duk_context* ctx) {
  duk_push_object(ctx);
  PutFunction(ctx, "format", UtilFormat);
}

}  // namespace marlit::flow::js
