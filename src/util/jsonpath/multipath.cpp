/*
 * Evaluates the comma-separated parts of a multipath body against the same value and joins what
 * they find into one new array or object text, which the context keeps. A part that finds nothing
 * is left out together with its comma. In an object, a part may begin with its own quoted key and
 * a colon; otherwise LastName derives the key from the path.
 */
#include "util/jsonpath/multipath.h"

#include <string>

#include "util/jsonpath/scanner.h"
#include "util/text/text.h"

namespace marlit::util::jsonpath::eval {

using scan::kNpos;

std::string_view BuildMulti(Ctx& cx, std::string_view v, const Element& e) {
  std::string out(1, e.open);
  std::string_view body = e.body;
  bool any = false;
  while (true) {
    body = body.substr(scan::SkipSpace(body, 0));
    std::string key;
    bool has_key = false;
    if (e.open == '{' && !body.empty() && body[0] == '"') {
      std::size_t end = scan::StringEnd(body, 0);
      std::size_t colon = end == kNpos ? kNpos : scan::SkipSpace(body, end);
      if (colon != kNpos && colon < body.size() && body[colon] == ':') {
        // end is one past the closing quote: for "ab" it is 4, and substr(1, 2) gives ab.
        key = scan::Unescaped(body.substr(1, end - 2));
        has_key = true;
        body = body.substr(scan::SkipSpace(body, colon + 1));
      }
    }
    // The part runs to the first comma that ends an element.
    std::size_t len = 0;
    bool more = false;
    Element pe;
    while (true) {
      if (!ReadElement(body.substr(len), true, &pe)) return {};
      len += pe.next;
      if (pe.sep == ',') {
        more = true;
        break;
      }
      if (pe.sep == 0) break;
    }
    // len includes the separating comma, so it is taken off here, while the next round starts
    // after it.
    std::string_view part = text::Trim(body.substr(0, more ? len - 1 : len));
    if (!part.empty()) {
      std::string_view r = Eval(cx, v, part);
      if (!r.empty()) {
        if (any) out.push_back(',');
        any = true;
        if (e.open == '{') {
          scan::AppendQuoted(has_key ? key : LastName(part), &out);
          out.push_back(':');
        }
        out.append(r);
        if (out.size() > cx.budget()) return {};
      }
    }
    if (!more) break;
    body = body.substr(len);
  }
  out.push_back(e.open == '{' ? '}' : ']');
  return cx.Keep(std::move(out));
}

}  // namespace marlit::util::jsonpath::eval
