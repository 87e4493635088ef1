#pragma once
// Request targets: the URL record the verbs send to, and the encodings the operations build it
// with (path, one path segment, form-encoded parameters).

#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace marlit::api {

struct Url {
  std::string scheme;
  std::string host;       // with the port when there is one
  std::string path;       // decoded form; encoded by String() unless raw_path is set
  std::string raw_path;   // the encoded path as it goes on the wire; empty: derived from path
  std::string raw_query;  // without the "?"

  // scheme "://" host "/" path ["?" raw_query]; no second "/" when the path starts with one.
  std::string String() const;
};

// Letters, digits and - _ . ~ $ & + , / : ; = @ stay; every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// One path segment: as EscapePath, and "/" becomes %2F too, so the value cannot add segments.
// An empty value, "." and ".." would address another resource and are refused.
errors::Result<std::string> EscapePathSegment(std::string_view segment);

// Parameters sorted by name, name=value joined by "&"; letters, digits and - _ . ~ stay, a space
// becomes "+", every other byte %XX (upper-case hex).
std::string FormEncode(const std::map<std::string, std::string>& params);
std::string QueryEscape(std::string_view s);

}  // namespace marlit::api
