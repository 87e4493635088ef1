#pragma once
// Where the REST client finds the platform's access tokens.

#include <string>
#include <string_view>

#include "errors/error.h"
#include "util/context/context.h"

namespace marlit::api {

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The text kept under `field` of the hash `key`; an error with the code kRedisNil when there is
  // none. `ctx` bounds the one lookup.
  virtual errors::Result<std::string> HGet(const util::Context& ctx, std::string_view key,
                                           std::string_view field) = 0;
};

}  // namespace marlit::api
