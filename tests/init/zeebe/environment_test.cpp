/*
 * Checks how gateway connection settings are built from environment variables laid over a file
 * configuration. The tests pass SettingsFromEnvironment a lookup into an in-memory map, so the
 * variables of the process running them play no part. A complete, valid set of OAuth variables is
 * the usual starting point; a test overrides or erases entries and then compares either the
 * resulting settings or the exact error text. Errors and warnings are also searched for the values
 * that went in, since they must not repeat a secret.
 */
#include "init/zeebe/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace marlit::init::zeebe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string, std::less<>>;

// Both fields differ from what OAuth() sets (another address, and plaintext true against false),
// so a result shows whether the file or the environment supplied it.
const config::Zeebe kFile{.GatewayAddress = "zeebe.file:26500", .UsePlaintextConnection = true};
constexpr char kSecret[] = "very-secret-value";

// An absent variable gives nullopt and one set to "" gives an empty string, so the two reach the
// code under test as different inputs; treating them alike is its job, not this helper's.
errors::Result<ConnectionSettings> Read(const Env& env) {
  return SettingsFromEnvironment(kFile, [&](std::string_view name) -> std::optional<std::string> {
    // The map's transparent comparator, std::less<>, lets find take the string_view directly; with
    // the default comparator this would not compile.
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// A complete set that is accepted without warnings. The connection is explicitly not insecure
// because kFile is plaintext, and a client id on a plaintext connection to this host would add a
// warning.
Env OAuth(Env extra = {}) {
  Env env = {{"ZEEBE_ADDRESS", "gw.example.internal:443"},
             {"ZEEBE_INSECURE_CONNECTION", "false"},
             {"ZEEBE_CLIENT_ID", "worker"},
             {"ZEEBE_CLIENT_SECRET", kSecret},
             {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://id.example.internal/token"}};
  // Assignment through operator[] lets an extra entry replace a default; insert would keep the
  // default and the case would test nothing.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

struct BadCase {
  const char* name;
  Env env;
  // The whole message, compared for equality rather than as a substring.
  std::string error;
};

class RefusedEnvironment : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusedEnvironment, NamesTheVariableNotItsValue) {
  const BadCase& c = GetParam();
  auto s = Read(c.env);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), c.error);
  for (const auto& [name, value] : c.env) {
    // The empty string is a substring of every message, so EmptySecretIsNoSecret would fail
    // without this guard. Very short values such as "0" are skipped too, as they could turn up in
    // a message by chance.
    if (value.size() > 3) {
      EXPECT_THAT(s.error().message(), Not(HasSubstr(value))) << name;
    }
  }
}

// Takes the map by value, so erasing leaves the caller's copy alone. A misspelled name erases
// nothing, and the case would then fail because the full set is accepted.
Env Without(Env env, const std::string& name) {
  env.erase(name);
  return env;
}

// The first five cases leave the id, secret and server trio incomplete, and the message names one
// missing variable and one that is present. 99999999999 fits in 64 bits but not in 32, so its
// refusal shows a tighter bound than a 64-bit parse alone would give. Case names become part of
// the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedEnvironment,
    ::testing::Values(
        BadCase{"IdWithoutSecret", Without(OAuth(), "ZEEBE_CLIENT_SECRET"),
                "ZEEBE_CLIENT_SECRET is not set, but ZEEBE_CLIENT_ID is"},
        BadCase{"IdWithoutServer", Without(OAuth(), "ZEEBE_AUTHORIZATION_SERVER_URL"),
                "ZEEBE_AUTHORIZATION_SERVER_URL is not set, but ZEEBE_CLIENT_ID is"},
        BadCase{"SecretWithoutId", Without(OAuth(), "ZEEBE_CLIENT_ID"),
                "ZEEBE_CLIENT_ID is not set, but ZEEBE_CLIENT_SECRET is"},
        BadCase{"ServerAlone",
                {{"ZEEBE_AUTHORIZATION_SERVER_URL", "https://id.example/token"}},
                "ZEEBE_CLIENT_ID is not set, but ZEEBE_AUTHORIZATION_SERVER_URL is"},
        BadCase{"EmptySecretIsNoSecret", OAuth({{"ZEEBE_CLIENT_SECRET", ""}}),
                "ZEEBE_CLIENT_SECRET is not set, but ZEEBE_CLIENT_ID is"},
        BadCase{"ServerNotAUrl", OAuth({{"ZEEBE_AUTHORIZATION_SERVER_URL", "id.example/token"}}),
                "ZEEBE_AUTHORIZATION_SERVER_URL is not a URL"},
        BadCase{"ServerOtherScheme",
                OAuth({{"ZEEBE_AUTHORIZATION_SERVER_URL", "ldap://id.example/token"}}),
                "ZEEBE_AUTHORIZATION_SERVER_URL is not an http(s) URL"},
        BadCase{"InsecureNotABoolean",
                {{"ZEEBE_INSECURE_CONNECTION", "maybe"}},
                "ZEEBE_INSECURE_CONNECTION is neither true nor false"},
        BadCase{"KeepAliveNotANumber",
                {{"ZEEBE_KEEP_ALIVE", "45s"}},
                "ZEEBE_KEEP_ALIVE is not a positive whole number of milliseconds"},
        BadCase{"KeepAliveZero",
                {{"ZEEBE_KEEP_ALIVE", "0"}},
                "ZEEBE_KEEP_ALIVE is not a positive whole number of milliseconds"},
        BadCase{"KeepAliveTooLarge",
                {{"ZEEBE_KEEP_ALIVE", "99999999999"}},
                "ZEEBE_KEEP_ALIVE is not a positive whole number of milliseconds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Environment, NothingSetKeepsTheConfiguration) {
  auto s = Read({});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->address, "zeebe.file:26500");
  EXPECT_TRUE(s->plaintext);
  // kFile gives no keep-alive, so this is the value used when neither source names one.
  EXPECT_EQ(s->keep_alive, 45000ms);
  EXPECT_TRUE(s->ca_file.empty());
  EXPECT_TRUE(s->override_authority.empty());
  EXPECT_FALSE(s->oauth);
  EXPECT_TRUE(s->warnings.empty());
  // Set but empty counts as not set.
  s = Read({{"ZEEBE_ADDRESS", ""}, {"ZEEBE_INSECURE_CONNECTION", ""}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->address, "zeebe.file:26500");
  EXPECT_TRUE(s->plaintext);
}

TEST(Environment, EveryVariableTakesEffect) {
  // The audience differs from the gateway's host, so finding it in the result proves that the
  // variable beat the derived value.
  auto s = Read(OAuth({{"ZEEBE_INSECURE_CONNECTION", "false"},
                       {"ZEEBE_CA_CERTIFICATE_PATH", "/etc/marlit/ca.pem"},
                       {"ZEEBE_OVERRIDE_AUTHORITY", "zeebe.internal"},
                       {"ZEEBE_KEEP_ALIVE", "20000"},
                       {"ZEEBE_TOKEN_AUDIENCE", "zeebe-api"},
                       {"ZEEBE_TOKEN_SCOPE", "jobs"}}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->address, "gw.example.internal:443");
  EXPECT_FALSE(s->plaintext);
  EXPECT_EQ(s->ca_file, "/etc/marlit/ca.pem");
  EXPECT_EQ(s->override_authority, "zeebe.internal");
  EXPECT_EQ(s->keep_alive, 20000ms);
  // Must stop the test here, since the lines below dereference oauth.
  ASSERT_TRUE(s->oauth);
  EXPECT_EQ(s->oauth->client_id, "worker");
  EXPECT_EQ(s->oauth->client_secret, kSecret);
  EXPECT_EQ(s->oauth->authorization_server.url, "https://id.example.internal/token");
  EXPECT_EQ(s->oauth->audience, "zeebe-api");
  EXPECT_EQ(s->oauth->scope, "jobs");
  EXPECT_TRUE(s->warnings.empty());
}

TEST(Environment, TheAudienceIsTheGatewaysHostUnlessGiven) {
  struct Case {
    std::string address;
    std::string audience;
  };
  // The port goes, and so do the brackets of an IPv6 literal: "[fd00::7]:26500" gives "fd00::7",
  // not a cut at the first colon. An address without a port is taken whole.
  for (const Case& c :
       {Case{"gw.example.internal:443", "gw.example.internal"}, Case{"10.0.0.7:26500", "10.0.0.7"},
        Case{"[fd00::7]:26500", "fd00::7"}, Case{"gateway", "gateway"}}) {
    auto s = Read(OAuth({{"ZEEBE_ADDRESS", c.address}}));
    ASSERT_TRUE(s.ok()) << c.address;
    EXPECT_EQ(s->oauth->audience, c.audience) << c.address;
  }
}

TEST(Environment, BooleansAsTheEngineClientsWriteThem) {
  for (const char* yes : {"true", "TRUE", "True", "t", "1"}) {
    // Reads over a configuration other than kFile, which is already plaintext: there the check
    // would pass even if the variable were ignored.
    auto s = SettingsFromEnvironment({.GatewayAddress = "a:1"}, [&](std::string_view n) {
      return n == "ZEEBE_INSECURE_CONNECTION" ? std::optional<std::string>(yes) : std::nullopt;
    });
    ASSERT_TRUE(s.ok()) << yes;
    EXPECT_TRUE(s->plaintext) << yes;
  }
  for (const char* no : {"false", "FALSE", "False", "f", "0"}) {
    // Here kFile's plaintext setting helps: false can only have come from the variable.
    auto s = Read({{"ZEEBE_INSECURE_CONNECTION", no}});
    ASSERT_TRUE(s.ok()) << no;
    EXPECT_FALSE(s->plaintext) << no;
  }
}

TEST(Environment, SecretsInTheClearAreWarnedAboutOnce) {
  struct Case {
    Env env;
    std::vector<std::string> warnings;
  };
  const std::string http_warning =
      "ZEEBE_AUTHORIZATION_SERVER_URL is a plain http URL to another host: the client secret "
      "travels unencrypted";
  const std::string plaintext_warning =
      "ZEEBE_CLIENT_ID is set on a plaintext gateway connection: the access tokens travel "
      "unencrypted";
  // Each leg is judged by its own host. A loopback token server silences only the http warning, so
  // the third case still warns about the remote plaintext gateway; in the fourth the gateway is
  // loopback and the token URL https, so nothing is reported.
  for (const Case& c : {
           Case{OAuth({{"ZEEBE_AUTHORIZATION_SERVER_URL", "http://id.example.internal/token"}}),
                {http_warning}},
           Case{OAuth({{"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:8080/token"}}), {}},
           Case{OAuth({{"ZEEBE_AUTHORIZATION_SERVER_URL", "http://localhost:8080/token"},
                       {"ZEEBE_INSECURE_CONNECTION", "true"}}),
                {plaintext_warning}},
           Case{OAuth({{"ZEEBE_ADDRESS", "127.0.0.1:26500"}, {"ZEEBE_INSECURE_CONNECTION", "1"}}),
                {}},
       }) {
    auto s = Read(c.env);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Comparing whole vectors also catches a repeated or additional warning.
    EXPECT_EQ(s->warnings, c.warnings);
    for (const auto& w : s->warnings) EXPECT_THAT(w, Not(HasSubstr(kSecret)));
  }
}

}  // namespace
}  // namespace marlit::init::zeebe
