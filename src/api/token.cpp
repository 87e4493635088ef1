/*
 * Turns a project name into a usable access token. A lookup first tries the copy kept in memory;
 * when that is missing or close to expiry, it reads the hash field through the token source,
 * decodes the JSON text into a record and keeps the result for the next caller. One mutex guards
 * the map and spans the whole lookup, so callers for different projects also wait for each other.
 * Kept records are shared as const, so a caller may go on using one after a newer token has
 * replaced it in the map.
 */
#include "api/token.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "api/call_scope.h"
#include "util/context/context.h"
#include "util/json/json.h"
#include "util/text/text.h"

namespace marlit::api {
namespace {

using util::json::Value;

errors::Status DecodeText(const Value& v, const char* key, std::string* out) {
  // Null counts as absent: the member keeps what it had, and no error is raised.
  if (v.is_null()) return errors::Ok();
  if (!v.is_string()) {
    return errors::Error(fmt::format("cannot unmarshal {} into AuthToken.{} of type string",
                                     util::json::KindWord(v), key));
  }
  *out = v.as_string();
  return errors::Ok();
}

errors::Status DecodeInt(const Value& v, const char* key, std::int64_t* out) {
  if (v.is_null()) return errors::Ok();
  auto wrong = [&](const std::string& what) {
    return errors::Error(
        fmt::format("cannot unmarshal {} into AuthToken.{} of type int64", what, key));
  };
  if (v.kind() == util::json::Kind::kInt) {
    *out = v.as_int();
    return errors::Ok();
  }
  if (!v.is_number()) return wrong(std::string(util::json::KindWord(v)));
  // The number's own digits are parsed when they are at hand, since a double cannot hold every
  // 64-bit integer exactly.
  const std::string& lit = v.as_number().literal;
  if (!lit.empty()) {
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), parsed);
    // The whole literal must be consumed: for "1.5" the parse stops at the dot, so it is refused
    // rather than cut to 1. Values outside 64 bits fail through ec.
    if (ec != std::errc() || end != lit.data() + lit.size()) return wrong("number " + lit);
    *out = parsed;
    return errors::Ok();
  }
  double d = v.as_double();
  if (d != static_cast<double>(static_cast<std::int64_t>(d)) || d >= 9.3e18 || d <= -9.3e18) {
    return wrong(fmt::format("number {}", d));
  }
  *out = static_cast<std::int64_t>(d);
  return errors::Ok();
}

bool Fresh(const AuthToken& t, std::int64_t now) {
  // With a margin of 5 and an expiry of 1000, a token is fresh up to second 995 and stale from
  // 996. The 128-bit sum keeps the subtraction from overflowing when the decoded expiry is near
  // the lowest 64-bit value.
  return static_cast<__int128>(now) <= static_cast<__int128>(t.ExpiresAt) - kTokenMarginSeconds;
}

}  // namespace

errors::Result<AuthToken> DecodeToken(std::string_view text) {
  auto parsed = util::json::Parse(text);
  if (!parsed) return std::move(parsed).error();
  const Value& v = parsed.value();
  AuthToken t;
  if (v.is_null()) return t;
  if (!v.is_object()) {
    return errors::Error(
        fmt::format("cannot unmarshal {} into AuthToken", util::json::KindWord(v)));
  }
  std::optional<errors::Error> first;
  // The loop goes on after a bad member but keeps the first error, so the message names the
  // earliest one met. When two keys differ only in letter case, the later non-null one wins.
  for (const auto& [key, member] : v.as_object()) {
    errors::Status st;
    if (util::text::EqualFold(key, "tokenType")) {
      st = DecodeText(member, "tokenType", &t.TokenType);
    } else if (util::text::EqualFold(key, "expiresAt")) {
      st = DecodeInt(member, "expiresAt", &t.ExpiresAt);
    } else if (util::text::EqualFold(key, "accessToken")) {
      st = DecodeText(member, "accessToken", &t.AccessToken);
    }
    if (!st && !first) first = st.error();
  }
  if (first) return *first;
  return t;
}

TokenCache::TokenCache(std::shared_ptr<TokenSource> source, Clock now)
    : source_(std::move(source)), now_(std::move(now)) {}

errors::Result<std::shared_ptr<const AuthToken>> TokenCache::Find(std::string_view project) {
  // Held for the whole lookup, the cache exchange included: one reload at a time.
  std::lock_guard lock(mu_);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  auto it = tokens_.find(project);
  // A token decoded without an expiry has 0 here, so with a present-day clock it is read again on
  // each lookup.
  if (it != tokens_.end() && Fresh(*it->second, now)) return it->second;
  // Only the cache client's own limits bound the lookup, unless the call is scoped.
  const util::Context* scope = CallScope::Current();
  auto raw =
      source_->HGet(scope != nullptr ? *scope : util::Context::Background(), kTokenHash, project);
  if (!raw) {
    if (raw.error().Is(errors::Code::kRedisNil)) return std::move(raw).error();
    // The code stays, so a call cut by its context is known as such.
    return errors::Error(fmt::format("token查询错误: {}", raw.error().message()),
                         raw.error().code());
  }
  // The token read is handed out without a freshness test; if it is already near expiry, the next
  // lookup simply reads again. A failed read or decode leaves the old map entry in place, but it
  // is not returned.
  auto decoded = DecodeToken(raw.value());
  if (!decoded) return errors::Error(fmt::format("token解析错误: {}", decoded.error().message()));
  auto token = std::make_shared<const AuthToken>(std::move(decoded).value());
  tokens_.insert_or_assign(std::string(project), token);
  return token;
}

}  // namespace marlit::api
