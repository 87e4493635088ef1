// TLS towards the gateway, with a test CA made by openssl at run time. gRPC reads the roots file
// named by GRPC_DEFAULT_SSL_ROOTS_FILE_PATH once, at the first TLS channel, so these tests live in
// their own binary and set it before any.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "init/zeebe/client.h"
#include "standins/gateway/gateway_standin.h"
#include "standins/gateway/process.h"
#include "support/test_pki.h"

namespace marlit::init::zeebe {
namespace {

using standins::gateway::GatewayStandin;
using standins::gateway::JobState;
using standins::gateway::StandinProcess;
using namespace std::chrono_literals;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = support::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = std::move(*pki);
    // The final 1 overwrites a value already set in the environment, so roots configured on the
    // machine cannot replace the test CA.
    ASSERT_EQ(setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki_->ca_cert().c_str(), 1), 0);
  }
  static void TearDownTestSuite() { pki_.reset(); }

  static std::string Cert() { return pki_->server_cert(); }
  static std::string Key() { return pki_->server_key(); }

  static std::unique_ptr<support::TestPki> pki_;
};

std::unique_ptr<support::TestPki> TlsTest::pki_;

// The deadline starts at each call of this function, so build a new context per request instead of
// sharing one.
util::Context Live() { return util::Context::Background().WithTimeout(10s); }

TEST_F(TlsTest, TheWorkerTakesAndCompletesJobsOverTls) {
  GatewayStandin standin({.tls_cert_file = Cert(), .tls_key_file = Key()});
  ASSERT_TRUE(standin.Start().ok());
  auto made = NewZeebe({.GatewayAddress = standin.address(), .UsePlaintextConnection = false});
  ASSERT_TRUE(made.ok()) << made.error().message();
  const auto key = standin.CreateJob({.type = "tls-job", .variables = R"({"a":1})"});
  {
    // The inner block destroys the worker before cleanup() ends the client it came from.
    auto worker = made->client->NewJobWorker(
        {.job_type = "tls-job", .request_timeout = 1s},
        [](const util::Context&, JobClient& client, const ActivatedJob& job) {
          // Echoing the input lets the later comparison of completionVariables show that the
          // payload crossed TLS intact in both directions.
          client.Complete(job, job.variables);
        });
    ASSERT_TRUE(worker.ok());
    EXPECT_TRUE(standin.WaitUntil(
        [](const auto& jobs, const auto&) { return jobs[0].state == JobState::kCompleted; }, 30s));
  }
  EXPECT_EQ(standin.Job(key)->completionVariables, R"({"a":1})");
  made->cleanup();
}

TEST_F(TlsTest, EachSideRefusesTheOtherKindOfConnection) {
  GatewayStandin tls({.tls_cert_file = Cert(), .tls_key_file = Key()});
  GatewayStandin plain;
  ASSERT_TRUE(tls.Start().ok());
  ASSERT_TRUE(plain.Start().ok());
  struct Case {
    std::string address;
    bool plaintext;
  };
  for (const Case& c : {Case{tls.address(), true}, Case{plain.address(), false}}) {
    auto made = NewZeebe({.GatewayAddress = c.address, .UsePlaintextConnection = c.plaintext});
    // Creating a client succeeds even with the wrong kind of connection; the mismatch shows only
    // at the first call.
    ASSERT_TRUE(made.ok());
    auto status = made->client->CompleteJob(util::Context::Background().WithTimeout(5s), 1, "{}");
    ASSERT_FALSE(status.ok());
    // Only NotFound is ruled out, as the wording of the failure may differ between the two
    // directions.
    EXPECT_EQ(status.error().message().find("rpc error: code = NotFound"), std::string::npos)
        << status.error().message();
    made->cleanup();
  }
}

TEST_F(TlsTest, TheBinaryServesTlsWithTheGivenCertificate) {
  auto spawned = StandinProcess::Spawn({"--tls-cert", Cert(), "--tls-key", Key()});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  // UsePlaintextConnection is left at its default, which has to mean TLS for this call to get
  // through.
  auto made = NewZeebe({.GatewayAddress = (*spawned)->grpc_address()});
  ASSERT_TRUE(made.ok());
  // An unknown key: the call went through the handshake and reached the stand-in.
  auto status = made->client->CompleteJob(Live(), 1, "{}");
  ASSERT_FALSE(status.ok());
  // rfind with position 0 is a prefix test: it gives 0 when the message starts with the text and
  // npos otherwise.
  EXPECT_EQ(status.error().message().rfind("rpc error: code = NotFound", 0), 0u)
      << status.error().message();
  made->cleanup();
}

// The CA file replaces the roots for the gateway: the test CA (the process's roots file) no longer
// serves, the other CA does, and a refused certificate is named in the error.
TEST_F(TlsTest, TheCaFileDecidesWhichGatewayCertificatesAreTrusted) {
  GatewayStandin standin({.tls_cert_file = Cert(), .tls_key_file = Key()});
  ASSERT_TRUE(standin.Start().ok());
  auto other_ca = support::TestPki::Make();
  ASSERT_TRUE(other_ca.ok()) << other_ca.error().message();
  auto other =
      NewZeebe(ConnectionSettings{.address = standin.address(), .ca_file = (*other_ca)->ca_cert()});
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto status = other->client->CompleteJob(util::Context::Background().WithTimeout(5s), 1, "{}");
  ASSERT_FALSE(status.ok());
  // The refusal is named: a handshake that failed on the certificate.
  EXPECT_THAT(status.error().message(), ::testing::HasSubstr("Ssl handshake failed"));
  EXPECT_THAT(status.error().message(), ::testing::HasSubstr("certificate verify failed"));
  other->cleanup();

  auto own = NewZeebe(ConnectionSettings{.address = standin.address(), .ca_file = pki_->ca_cert()});
  ASSERT_TRUE(own.ok());
  status = own->client->CompleteJob(Live(), 1, "{}");
  EXPECT_EQ(status.error().message().rfind("rpc error: code = NotFound", 0), 0u)
      << status.error().message();
  own->cleanup();
}

TEST_F(TlsTest, TheOverrideAuthorityIsTheNameTheCertificateMustCarry) {
  auto named = support::TestPki::Make(
      {.common_name = "gateway.test", .subject_alt_names = {"DNS:gateway.test"}});
  ASSERT_TRUE(named.ok()) << named.error().message();
  GatewayStandin standin(
      {.tls_cert_file = (*named)->server_cert(), .tls_key_file = (*named)->server_key()});
  ASSERT_TRUE(standin.Start().ok());
  struct Case {
    std::string authority;
    bool reaches;
  };
  for (const Case& c : {Case{"", false}, Case{"gateway.test", true}, Case{"other.test", false}}) {
    // Every case trusts the issuing CA, so a refusal here comes from the name and not from the
    // chain.
    auto made = NewZeebe(ConnectionSettings{.address = standin.address(),
                                            .ca_file = (*named)->ca_cert(),
                                            .override_authority = c.authority});
    ASSERT_TRUE(made.ok());
    auto status = made->client->CompleteJob(util::Context::Background().WithTimeout(5s), 1, "{}");
    ASSERT_FALSE(status.ok());
    // Compares two booleans, so a case that must not reach the gateway is checked too: for
    // other.test rfind gives npos, the left side is false, and that equals reaches.
    EXPECT_EQ(status.error().message().rfind("rpc error: code = NotFound", 0) == 0, c.reaches)
        << c.authority << ": " << status.error().message();
    made->cleanup();
  }
}

}  // namespace
}  // namespace marlit::init::zeebe
