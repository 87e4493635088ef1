/*
 * Feeds HTTP statuses and bodies straight into ReadAnswer, without a server, and checks how they
 * become a token or a failure. The table covers accepted answers, unusable ones with status 200,
 * and refusals with another status. Two further tests look at the expiry carried inside a token
 * and at the kind value by which failures are compared.
 */
#include "init/oauth/answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace marlit::init::oauth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A row uses either lifetime or error_part, depending on outcome. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct AnswerCase {
  const char* name;
  long status;
  std::string body;
  FetchOutcome outcome;
  std::chrono::milliseconds lifetime;  // kOk
  std::string error_part;              // otherwise
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// A failed answer must carry an error and an empty token, so that a caller who overlooks the
// outcome has nothing to send.
TEST_P(AnswerTest, Reads) {
  const AnswerCase& c = GetParam();
  const FetchResult r = ReadAnswer(c.status, c.body);
  EXPECT_EQ(r.outcome, c.outcome) << r.error;
  if (c.outcome == FetchOutcome::kOk) {
    EXPECT_EQ(r.token.access_token, "eyJ.abc-_~+/=");
    EXPECT_EQ(r.token.lifetime, c.lifetime);
  } else {
    EXPECT_THAT(r.error, HasSubstr(c.error_part));
    EXPECT_TRUE(r.token.access_token.empty());
  }
}

// A member without braces, so each row can add further fields around it. The value includes the
// punctuation a bearer token may contain, to show that none of it is rejected.
const std::string kTok = R"("access_token":"eyJ.abc-_~+/=")";

// The type is compared without regard to case and may be absent. The lifetime is in seconds, as a
// number or as text, so 1.5 gives 1500 ms, and 1e15 is cut to kMaxLifetime instead of overflowing.
// A token with a line break is turned down because it could add a header of its own. In a refusal,
// the escape character of the server's text is shown as a question mark, so it cannot steer a
// terminal.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"Bearer", 200, "{" + kTok + R"(,"token_type":"Bearer","expires_in":300})",
                   FetchOutcome::kOk, 300s, ""},
        AnswerCase{"LowerCaseTypeAndTextLifetime", 200,
                   "{" + kTok + R"(,"token_type":"bearer","expires_in":"3600"})", FetchOutcome::kOk,
                   3600s, ""},
        AnswerCase{"FractionalLifetime", 200, "{" + kTok + R"(,"expires_in":1.5})",
                   FetchOutcome::kOk, 1500ms, ""},
        AnswerCase{"NoLifetime", 200, "{" + kTok + "}", FetchOutcome::kOk, kUnstatedLifetime, ""},
        AnswerCase{"HugeLifetimeIsCut", 200, "{" + kTok + R"(,"expires_in":1e15})",
                   FetchOutcome::kOk, kMaxLifetime, ""},
        AnswerCase{"OtherTokenType", 200, "{" + kTok + R"(,"token_type":"mac"})",
                   FetchOutcome::kInvalid, 0s, "token_type is not Bearer"},
        AnswerCase{"NoToken", 200, R"({"token_type":"Bearer"})", FetchOutcome::kInvalid, 0s,
                   "no access_token"},
        AnswerCase{"EmptyToken", 200, R"({"access_token":""})", FetchOutcome::kInvalid, 0s,
                   "no access_token"},
        AnswerCase{"TokenThatWouldBreakTheHeader", 200, R"({"access_token":"a\r\nx-evil: 1"})",
                   FetchOutcome::kInvalid, 0s, "characters a header cannot carry"},
        AnswerCase{"NegativeLifetime", 200, "{" + kTok + R"(,"expires_in":-5})",
                   FetchOutcome::kInvalid, 0s, "expires_in is not a positive number"},
        AnswerCase{"NotJson", 200, "<html>ok</html>", FetchOutcome::kInvalid, 0s,
                   "not a JSON object"},
        AnswerCase{
            "InvalidClient", 401,
            R"({"error":"invalid_client","error_description":"client authentication failed"})",
            FetchOutcome::kRefused, 0s,
            "refused the token request: HTTP 401, invalid_client (client authentication "
            "failed)"},
        AnswerCase{"UnauthorizedClient", 400, R"({"error":"unauthorized_client"})",
                   FetchOutcome::kRefused, 0s, "HTTP 400, unauthorized_client"},
        AnswerCase{"StatusOnly", 503, "<html>down</html>", FetchOutcome::kRefused, 0s,
                   "refused the token request: HTTP 503"},
        AnswerCase{"ControlCharactersShownAsMarks", 400, "{\"error\":\"bad\\u001b[31m\"}",
                   FetchOutcome::kRefused, 0s, "HTTP 400, bad?[31m"}),
    [](const auto& info) { return std::string(info.param.name); });

// The expiry inside a token is an extra: when the middle part has none or cannot be decoded, or
// the token has no parts at all, the answer is still accepted and expires_at stays empty.
TEST(Answer, AJwtsOwnExpiryIsRead) {
  struct Case {
    std::string token;
    std::optional<std::int64_t> exp;
  };
  for (const Case& c :
       {Case{"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ3IiwiZXhwIjoyMDAwMDAwMDAwfQ.sig", 2000000000},
        Case{"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ3In0.sig", std::nullopt},
        Case{"opaque-token", std::nullopt}, Case{"a.b!.c", std::nullopt}}) {
    const auto r = ReadAnswer(200, R"({"access_token":")" + c.token + R"(","expires_in":60})");
    ASSERT_EQ(r.outcome, FetchOutcome::kOk) << c.token;
    ASSERT_EQ(r.token.expires_at.has_value(), c.exp.has_value()) << c.token;
    if (c.exp) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::seconds>(r.token.expires_at->time_since_epoch())
              .count(),
          *c.exp);
    }
    // The stated lifetime is reported as it came, even when the token has an expiry of its own.
    EXPECT_EQ(r.token.lifetime, 60s);
  }
}

// Descriptions may change from one attempt to the next, such as a time of day, so they are left
// out of kind. Repeats of the same failure then compare equal, while another status and error code
// give a different kind.
TEST(Answer, KindsTellFailuresApartButNotAttempts) {
  const auto a = ReadAnswer(401, R"({"error":"invalid_client","error_description":"at 10:01"})");
  const auto b = ReadAnswer(401, R"({"error":"invalid_client","error_description":"at 10:02"})");
  const auto c = ReadAnswer(400, R"({"error":"invalid_scope"})");
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_NE(a.kind, c.kind);
}

}  // namespace
}  // namespace marlit::init::oauth
