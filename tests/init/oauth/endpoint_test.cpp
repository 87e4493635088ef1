/*
 * Checks how ParseEndpoint splits a token URL, row by row: an accepted URL keeps its full text and
 * yields an origin and a loopback flag, a refused one yields an exact message.
 */
#include "init/oauth/endpoint.h"

#include <gtest/gtest.h>

namespace marlit::init::oauth {
namespace {

// When error is set, origin and loopback are not looked at.
struct EndpointCase {
  const char* name;
  std::string url;
  std::string error;  // empty: accepted
  std::string origin;
  bool loopback;
};

class EndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTest, Parses) {
  const EndpointCase& c = GetParam();
  auto e = ParseEndpoint(c.url);
  if (!c.error.empty()) {
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), c.error);
    // A failed result has no value to read, so the test ends here.
    return;
  }
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->url, c.url);
  EXPECT_EQ(e->origin, c.origin);
  EXPECT_EQ(e->loopback, c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, EndpointTest,
    ::testing::Values(
        EndpointCase{"Https", "https://login.example.com/oauth/token", "",
                     "https://login.example.com", false},
        EndpointCase{"PortAndQueryNotShown", "https://id.internal:8443/realms/x/token?a=b", "",
                     "https://id.internal:8443", false},
        EndpointCase{"LoopbackName", "http://localhost:18080/token", "", "http://localhost:18080",
                     true},
        EndpointCase{"LoopbackV4", "http://127.0.0.2/token", "", "http://127.0.0.2", true},
        EndpointCase{"LoopbackV6", "http://[::1]:9000/token", "", "http://[::1]:9000", true},
        EndpointCase{"LookalikeIsNotLoopback", "http://127.0.0.1.evil.example/token", "",
                     "http://127.0.0.1.evil.example", false},
        EndpointCase{"NoScheme", "login.example.com/token", "is not a URL", "", false},
        EndpointCase{"Garbage", "https://exa mple.com/", "is not a URL", "", false},
        EndpointCase{"OtherScheme", "ftp://example.com/token", "is not an http(s) URL", "", false},
        EndpointCase{"Empty", "", "is not a URL", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marlit::init::oauth
