#include "init/oauth/certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "pki.h"
#include "support/files.h"

namespace marlit::init::oauth {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class CertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/marlit-oauth-certs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(testing::MakePki(dir_, "one"));
    ASSERT_TRUE(testing::MakePki(dir_, "two"));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static std::string Path(const std::string& name) { return (dir_ / name).string(); }
  static std::string Text(const std::string& name) { return support::ReadFile(dir_ / name); }
  static fs::path dir_;
};

fs::path CertificatesTest::dir_;

TEST_F(CertificatesTest, EveryCertificateOfABundleIsTaken) {
  auto both = Certificates::FromPem(Text("one-ca.pem") + Text("two-ca.pem"));
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->size(), 2u);
  X509_STORE* store = X509_STORE_new();
  both->AddTo(store);
  both->AddTo(store);  // again: no error, no duplicate trouble
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 2);
  X509_STORE_free(store);
}

TEST_F(CertificatesTest, FilesThatAreNoCaBundle) {
  struct Case {
    std::string path;
    std::string error;
  };
  std::ofstream(Path("empty.pem")).flush();
  std::ofstream(Path("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nnot base64!\n";
  for (const Case& c : {Case{Path("missing.pem"), "cannot be read: No such file or directory"},
                        Case{Path("empty.pem"), "holds no PEM certificate"},
                        Case{Path("garbage.pem"), "holds no PEM certificate"},
                        Case{Path("one-ca.key"), "holds no PEM certificate"},
                        Case{dir_.string(), "cannot be read"}}) {
    auto r = ReadCaFile(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.path;
    EXPECT_EQ(r.error().message().find(c.path), std::string::npos);
  }
  auto good = ReadCaFile(Path("one-ca.pem"));
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(*good, Text("one-ca.pem"));
}

}  // namespace
}  // namespace marlit::init::oauth
