/*
 * Turns an HTTP status and body into a FetchResult, with JSON parsed in the mode that does not
 * throw. ReadAnswer hands a status outside 2xx to Refused; otherwise it checks the token, its type
 * and its lifetime in that order, and the first failed check returns through Invalid. The JWT
 * expiry is an extra: when it cannot be read, expires_at stays empty and the token is still
 * accepted.
 */
#include "init/oauth/answer.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace marlit::init::oauth {
namespace {

// The largest access token accepted: it travels in a header of every gateway call.
constexpr std::size_t kMaxTokenBytes = std::size_t{16} * 1024;
// The server's own words are shown up to this length, printable ASCII only.
constexpr std::size_t kMaxShownChars = 200;

std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxShownChars)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > kMaxShownChars) out += "...";
  return out;
}

// A token goes into a header as it is: visible ASCII only (RFC 6750's b64token is narrower).
bool UsableInHeader(std::string_view token) {
  // Spaces and line breaks fail too, so a token cannot end its header line early. An empty token
  // would pass, which is why ReadAnswer tests for that first.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Callers pass fixed texts as `why`, so the same failure gives the same kind on each attempt.
FetchResult Invalid(const std::string& why) {
  return {.outcome = FetchOutcome::kInvalid,
          .error = "the authorization server's answer holds no usable token: " + why,
          .kind = "invalid " + why};
}

// Seconds from a number or a numeric text (some servers send "3600"); nullopt when neither.
std::optional<double> Seconds(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be a number: "3600s" leaves "s" unread and is refused. from_chars does
  // accept "inf" and "nan"; ReadAnswer rejects those with isfinite.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// The "exp" claim of a JWT (three base64url parts), read without checking the signature: the
// gateway checks it; this side only wants to know when the gateway will stop taking the token.
std::optional<std::chrono::system_clock::time_point> JwtExpiry(std::string_view token) {
  const auto first = token.find('.');
  // Without a first dot, npos is carried on, because npos + 1 would wrap to 0 and search from the
  // start again. For "a.b.c" the dots are at 1 and 3 and the middle part is "b".
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string b64(token.substr(first + 1, second - first - 1));
  // EVP_DecodeBlock takes the standard base64 alphabet in groups of four, while base64url uses '-'
  // and '_' and drops the padding.
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  // Three bytes for every four characters: a part of six characters is padded to eight and decodes
  // to six bytes, the last two being zeros from the padding.
  std::string payload(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(payload.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  payload.resize(static_cast<std::size_t>(n));  // padding bytes decode as zeros: JSON ignores none
  while (!payload.empty() && payload.back() == '\0') payload.pop_back();
  const auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto exp = json.find("exp");
  if (exp == json.end() || !exp->is_number()) return std::nullopt;
  const double seconds = exp->get<double>();
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e11) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

FetchResult Refused(long status, std::string_view body) {
  std::string code;
  std::string description;
  // A body that is not JSON, such as an HTML error page, parses to a discarded value, so only the
  // status is reported.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_object()) {
    if (auto it = json.find("error"); it != json.end() && it->is_string()) {
      code = Shown(it->get_ref<const std::string&>());
    }
    if (auto it = json.find("error_description"); it != json.end() && it->is_string()) {
      description = Shown(it->get_ref<const std::string&>());
    }
  }
  std::string error =
      fmt::format("the authorization server refused the token request: HTTP {}", status);
  if (!code.empty()) error += ", " + code;
  if (!description.empty()) error += " (" + description + ")";
  // The description stays out of the kind, since its wording may vary between attempts. Status 400
  // with "invalid_grant" gives "refused 400 invalid_grant".
  return {.outcome = FetchOutcome::kRefused,
          .error = std::move(error),
          .kind = fmt::format("refused {} {}", status, code)};
}

}  // namespace

FetchResult ReadAnswer(long status, std::string_view body) {
  if (status < 200 || status > 299) return Refused(status, body);
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return Invalid("not a JSON object");
  const auto token = json.find("access_token");
  if (token == json.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return Invalid("no access_token");
  }
  const auto& value = token->get_ref<const std::string&>();
  if (value.size() > kMaxTokenBytes) return Invalid("access_token is too long");
  if (!UsableInHeader(value)) return Invalid("access_token has characters a header cannot carry");
  if (auto type = json.find("token_type"); type != json.end()) {
    // A token_type that is not a string becomes empty and fails the comparison, so null is refused
    // although a missing member passes.
    std::string t = type->is_string() ? type->get<std::string>() : "";
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t != "bearer") return Invalid("token_type is not Bearer");
  }
  std::chrono::milliseconds lifetime = kUnstatedLifetime;
  // Here null counts as missing and keeps kUnstatedLifetime.
  if (auto expires = json.find("expires_in"); expires != json.end() && !expires->is_null()) {
    const auto seconds = Seconds(*expires);
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
      return Invalid("expires_in is not a positive number");
    }
    // The cap comes before the multiplication and rounding, so llround stays in range: 1e300
    // seconds becomes 86400, then 86400000 ms.
    lifetime = std::chrono::milliseconds(
        std::llround(std::min(*seconds, static_cast<double>(kMaxLifetime.count())) * 1000.0));
    // 0.0004 seconds rounds to 0 ms; raising it to 1 keeps the lifetime of an accepted token
    // positive.
    if (lifetime.count() == 0) lifetime = std::chrono::milliseconds(1);
  }
  return {.outcome = FetchOutcome::kOk,
          .token = {.access_token = value, .lifetime = lifetime, .expires_at = JwtExpiry(value)},
          .kind = "ok"};
}

}  // namespace marlit::init::oauth
