/*
 * Checks RS256 bearer tokens against RSA public keys published as a JWKS. A token is split and
 * decoded, its key is looked up under the mutex, with a download of the key set when the key is
 * unknown, and the signature is verified after the lock is released; the times and the audience
 * are judged last. Calls share the key map and the record of the last fetch. Keys are held by
 * shared pointers, so a download can replace the map while another call still verifies with an old
 * key.
 */
#include "token_check.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

namespace marlit::standins::gateway {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Longer texts are no token of an authorization server.
constexpr std::size_t kTokenCap = 16 * 1024;

// These deleters let unique_ptr own OpenSSL's C objects, so the early returns below free whatever
// was made up to that point.
struct FreeBn {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct FreeParamBld {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct FreeParams {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct FreePkeyCtx {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct FreePkey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeMdCtx {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// BN_bin2bn reads the bytes as big-endian, the order a JWK uses: the common exponent "AQAB"
// decodes to 01 00 01, which is 65537.
std::unique_ptr<BIGNUM, FreeBn> Bignum(const std::string& bytes) {
  return std::unique_ptr<BIGNUM, FreeBn>(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<int>(bytes.size()), nullptr));
}

// An RSA public key from a JWK's modulus and exponent; null when they do not make one.
std::unique_ptr<EVP_PKEY, FreePkey> RsaPublicKey(const std::string& n64, const std::string& e64) {
  std::string n;
  std::string e;
  // Empty text decodes successfully, hence the separate tests for empty numbers.
  if (!Base64UrlDecode(n64, n) || !Base64UrlDecode(e64, e) || n.empty() || e.empty()) return {};
  auto bn_n = Bignum(n);
  auto bn_e = Bignum(e);
  // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them, so
  // bn_n and bn_e must live past that call.
  std::unique_ptr<OSSL_PARAM_BLD, FreeParamBld> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return {};
  }
  std::unique_ptr<OSSL_PARAM, FreeParams> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, FreePkeyCtx> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // Null on entry, so that EVP_PKEY_fromdata allocates the key; the unique_ptr in the return takes
  // ownership.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return {};
  }
  return std::unique_ptr<EVP_PKEY, FreePkey>(key);
}

// A number claim as whole seconds; false when present but not a number.
bool SecondsClaim(const json& claims, const char* name, std::int64_t& out) {
  // An absent claim counts as success and leaves out as it was, so a caller that requires the
  // claim has to test for it separately.
  if (!claims.contains(name)) return true;
  const json& v = claims[name];
  if (!v.is_number()) return false;
  // Fractions are cut off: 1000.9 becomes 1000.
  out = v.is_number_float() ? static_cast<std::int64_t>(v.get<double>()) : v.get<std::int64_t>();
  return true;
}

// The host of an IPv6 literal is kept without its brackets; the path begins with a slash and keeps
// any query after it.
struct Url {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string path;
};

// By hand rather than with std::regex, whose construction on a call's thread races (as
// ThreadSanitizer sees it) with the regular expressions the admin side builds.
std::optional<Url> ParseUrl(std::string_view text) {
  Url url;
  if (text.starts_with("https://")) {
    url.tls = true;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  url.port = url.tls ? 443 : 80;
  // A colon separates a port only when it follows the closing bracket. In [::1]:8443 the last
  // colon is at 5 and the bracket at 4; in [::1] the last colon, at 2, belongs to the address.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view digits = authority.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), url.port);
    // The port must be digits to the end, so "host:" and "host:80x" are refused, as are 0 and
    // 65536.
    if (ec != std::errc() || end != digits.data() + digits.size() || url.port <= 0 ||
        url.port > 65535) {
      return std::nullopt;
    }
    authority = authority.substr(0, colon);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  if (authority.empty()) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

}  // namespace

// One public key, shared by concurrent calls; each verification makes a digest context of its own,
// so no digest state is shared.
class TokenVerifier::Key {
 public:
  explicit Key(std::unique_ptr<EVP_PKEY, FreePkey> key) : key_(std::move(key)) {}

  bool VerifyRs256(std::string_view signed_part, const std::string& signature) const {
    std::unique_ptr<EVP_MD_CTX, FreeMdCtx> md(EVP_MD_CTX_new());
    // Compared with 1 because OpenSSL reports a mismatch as 0 and other failures possibly as
    // negative values. No padding is set: RSA keys default to PKCS #1 v1.5, which RS256 uses.
    return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
           EVP_DigestVerify(
               md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  }

 private:
  std::unique_ptr<EVP_PKEY, FreePkey> key_;
};

// OpenSSL's decoder reads the standard alphabet with padding only; JWTs use neither.
bool Base64UrlDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() * 3 / 4);
  // Each character adds six bits and a byte is taken as soon as eight are there. For "TQ", 19 and
  // 16 give 1232 in 12 bits; shifted right by 4 that is 77, the letter M, with 4 bits left over.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    unsigned v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<unsigned>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<unsigned>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0' + 52);
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      // Padding and the standard alphabet's + and / end here too; out then holds the bytes decoded
      // so far.
      return false;
    }
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xffu));
    }
  }
  return bits < 6;  // a lone trailing character carries no whole byte
}

TokenVerifier::TokenVerifier(TokenCheckOptions options) : options_(std::move(options)) {
  // Only the token's times are read from this clock. Fetch intervals and deadlines use the steady
  // clock, so setting the wall clock does not disturb them.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

TokenVerifier::~TokenVerifier() = default;

int TokenVerifier::fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

// The caller holds mu_ throughout the download, so other calls wait for its outcome. On any error
// the earlier keys stay in use.
errors::Status TokenVerifier::FetchLocked() {
  // Recorded before anything can fail, so a failed attempt also counts and starts the refetch
  // interval.
  ++fetches_;
  fetched_ = true;
  last_fetch_ = SteadyClock::now();
  auto url = ParseUrl(options_.jwks_url);
  if (!url) return errors::Error("JWKS: the URL is not http(s)://host[:port]/path");
  std::unique_ptr<httplib::ClientImpl> client;
  if (url->tls) {
    auto tls = std::make_unique<httplib::SSLClient>(url->host, url->port);
    if (!options_.jwks_ca_file.empty()) tls->set_ca_cert_path(options_.jwks_ca_file.c_str());
    tls->enable_server_certificate_verification(true);
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url->host, url->port);
  }
  client->set_connection_timeout(options_.jwks_timeout);
  client->set_read_timeout(options_.jwks_timeout);
  client->set_write_timeout(options_.jwks_timeout);
  // The socket timeouts cover single operations, which a slow trickle of data could keep
  // satisfying; this deadline is compared after each chunk to bound the whole body.
  const auto deadline = SteadyClock::now() + options_.jwks_timeout;
  std::string body;
  bool too_large = false;
  int status = 0;
  auto res = client->Get(
      url->path,
      [&](const httplib::Response& r) {
        // Kept outside the response because returning false cancels the request, after which res
        // carries an error and no status.
        status = r.status;
        return r.status == 200;
      },
      [&](const char* data, std::size_t len) {
        if (body.size() + len > options_.jwks_size_cap) {
          too_large = true;
          return false;
        }
        body.append(data, len);
        return SteadyClock::now() < deadline;
      });
  // The causes noted by the callbacks come first, since a cancelled request would otherwise be
  // reported only as a general client error.
  if (too_large) {
    return errors::Error(fmt::format("JWKS: answer over {} bytes", options_.jwks_size_cap));
  }
  if (status != 0 && status != 200) return errors::Error(fmt::format("JWKS: HTTP {}", status));
  if (!res) {
    const bool late = SteadyClock::now() >= deadline;
    return errors::Error(fmt::format(
        "JWKS: {}", late ? fmt::format("no answer within {} ms", options_.jwks_timeout.count())
                         : httplib::to_string(res.error())));
  }
  std::map<std::string, std::shared_ptr<const Key>> keys;
  try {
    const json jwks = json::parse(body);
    for (const json& jwk : jwks.at("keys")) {
      // Keys of other kinds are skipped, and an absent use or alg is accepted because both are
      // optional in a JWK. A field of the wrong JSON type throws instead and rejects the whole
      // set.
      if (jwk.value("kty", "") != "RSA" || jwk.value("use", "sig") != "sig" ||
          jwk.value("alg", "RS256") != "RS256") {
        continue;
      }
      auto key = RsaPublicKey(jwk.value("n", ""), jwk.value("e", ""));
      if (key) keys[jwk.value("kid", "")] = std::make_shared<const Key>(std::move(key));
    }
  } catch (const std::exception&) {
    return errors::Error("JWKS: not a JSON key set");
  }
  // Replaces the whole map, so a key withdrawn from the set is not found by later calls.
  keys_ = std::move(keys);
  return errors::Ok();
}

errors::Result<TokenClaims> TokenVerifier::Verify(std::string_view token) {
  if (token.size() > kTokenCap) return errors::Error("token too long");
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the claims start at 2 with
  // length 3 - 1 - 1 = 1.
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return errors::Error("not a signed JWT");
  }
  std::string header_text;
  std::string claims_text;
  std::string signature;
  if (!Base64UrlDecode(token.substr(0, dot1), header_text) ||
      !Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), claims_text) ||
      !Base64UrlDecode(token.substr(dot2 + 1), signature)) {
    return errors::Error("not a signed JWT");
  }
  json header;
  json claims;
  try {
    header = json::parse(header_text);
    claims = json::parse(claims_text);
  } catch (const std::exception&) {
    return errors::Error("not a signed JWT");
  }
  if (!header.is_object() || !claims.is_object()) return errors::Error("not a signed JWT");
  // The algorithm is ours to choose, never the token's.
  if (!header.contains("alg") || header["alg"] != "RS256") {
    return errors::Error("the token is not signed with RS256");
  }
  TokenClaims out;
  // A kid that is not a string is treated like a missing one.
  if (header.contains("kid") && header["kid"].is_string()) out.kid = header["kid"];

  // Copies of the shared pointers keep the keys alive once the lock is released.
  std::vector<std::shared_ptr<const Key>> candidates;
  {
    std::lock_guard lock(mu_);
    // Without a kid, any published key may have signed the token, so one key in the map is enough
    // to go on.
    auto known = [&] { return out.kid.empty() ? !keys_.empty() : keys_.count(out.kid) > 0; };
    // An unknown kid may mean that the keys were rotated, so the set is fetched again, but no
    // sooner than the interval after the last attempt; tokens with made-up kids thus cannot cause
    // a request each.
    if (!known() &&
        (!fetched_ || SteadyClock::now() - last_fetch_ >= options_.jwks_refetch_interval)) {
      if (auto fetched = FetchLocked(); !fetched.ok()) return std::move(fetched).error();
    }
    if (!known()) return errors::Error("the token's signing key is not published");
    if (out.kid.empty()) {
      for (const auto& [kid, key] : keys_) candidates.push_back(key);
    } else {
      candidates.push_back(keys_.at(out.kid));
    }
  }
  // The signature covers the encoded text as received, header and claims with the dot between
  // them, not the decoded JSON.
  const std::string_view signed_part = token.substr(0, dot2);
  bool signed_ok = false;
  for (const auto& key : candidates)
    signed_ok = signed_ok || key->VerifyRs256(signed_part, signature);
  if (!signed_ok) return errors::Error("bad signature");

  std::int64_t nbf = 0;
  // Only exp is mandatory; iat and nbf may be absent but must be numbers when present.
  if (!SecondsClaim(claims, "exp", out.exp) || !SecondsClaim(claims, "iat", out.iat) ||
      !SecondsClaim(claims, "nbf", nbf) || !claims.contains("exp")) {
    return errors::Error("the token has no valid exp");
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
  const std::int64_t leeway = options_.leeway.count();
  // The leeway widens both ends. With a leeway of 30, an exp of 1000 is accepted through 1029 and
  // refused from 1030, and an nbf of 1000 is accepted from 970.
  if (now >= out.exp + leeway) return errors::Error("the token has expired");
  if (nbf != 0 && now + leeway < nbf) return errors::Error("the token is not valid yet");

  if (claims.contains("aud")) {
    // JWTs allow a single string or an array here; both end up in one list, and entries that are
    // not strings are ignored.
    const json& aud = claims["aud"];
    if (aud.is_string()) out.audience.push_back(aud);
    if (aud.is_array()) {
      for (const json& a : aud) {
        if (a.is_string()) out.audience.push_back(a);
      }
    }
  }
  // With an audience configured, a token that has no aud is refused too; without one, the claim is
  // collected but not judged.
  if (!options_.audience.empty() && std::find(out.audience.begin(), out.audience.end(),
                                              options_.audience) == out.audience.end()) {
    return errors::Error("the token is for another audience");
  }
  if (claims.contains("client_id") && claims["client_id"].is_string()) {
    out.client_id = claims["client_id"];
  }
  return out;
}

}  // namespace marlit::standins::gateway
