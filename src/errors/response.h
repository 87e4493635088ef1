#pragma once
// The error a service answers a request with: an HTTP status, a numeric code and a message, plus
// the predefined errors of the platform's services.
//
// Messages are {fmt} format strings and are always formatted, also without values: "{{" becomes
// "{" and "%" has no meaning (a lone "%" is kept as written).
// A runtime format that {fmt} cannot parse is kept unchanged rather than throwing.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace marlit::errors {

struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::optional<errors::Error> ERR;  // when present, its text is the error text
  std::string Key;                   // set by no constructor here

  // The error text: ERR's when present, else Message.
  const std::string& message() const { return ERR ? ERR->message() : Message; }
  // As a plain error value for crossing module boundaries (the text above; ERR's stack if any).
  errors::Error ToError() const { return ERR ? *ERR : errors::Error(Message); }
};

namespace detail {
std::string FormatMessage(fmt::string_view format, fmt::format_args args);
}  // namespace detail

template <class... A>
ResponseError NewResponse(int code, int status, fmt::format_string<A...> format, A&&... args) {
  return ResponseError{code,
                       detail::FormatMessage(format, fmt::make_format_args(args...)),
                       status,
                       std::nullopt,
                       {}};
}

template <class... A>
ResponseError New400Response(fmt::format_string<A...> format, A&&... args) {
  return NewResponse(400, 400, format, std::forward<A>(args)...);
}

// Predefined errors, created at start-up in this order. Read them after main starts.
extern const ResponseError ErrBadRequest;
extern const ResponseError ErrInvalidParent;
extern const ResponseError ErrNotAllowDeleteWithChild;
extern const ResponseError ErrNotAllowDelete;
extern const ResponseError ErrInvalidUserName;
extern const ResponseError ErrInvalidPassword;
extern const ResponseError ErrInvalidUser;
extern const ResponseError ErrUserDisable;
extern const ResponseError ErrNoPerm;
extern const ResponseError ErrInvalidToken;
extern const ResponseError ErrNotToken;
extern const ResponseError ErrNotFound;
extern const ResponseError ErrMethodNotAllow;
extern const ResponseError ErrTooManyRequests;
extern const ResponseError ErrInternalServer;

}  // namespace marlit::errors
