/*
 * Checks that PEM text is turned into a set of CA certificates and that a CA file is turned down
 * when it holds none. Two generated PKIs provide genuine certificates, and the broken files are
 * written beside them.
 */
#include "init/oauth/certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/test_pki.h"

namespace marlit::init::oauth {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto one = support::TestPki::Make();
    auto two = support::TestPki::Make();
    ASSERT_TRUE(one.ok() && two.ok());
    one_ = std::move(*one);
    two_ = std::move(*two);
    // Tests put their own files into the directory of the first PKI.
    dir_ = one_->dir();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::unique_ptr<support::TestPki> one_, two_;
  fs::path dir_;
};

// Joins two CA files into one text, as a bundle would be, and expects both certificates, not just
// the first.
TEST_F(CertificatesTest, EveryCertificateOfABundleIsTaken) {
  auto both = Certificates::FromPem(support::ReadFile(one_->ca_cert()) +
                                    support::ReadFile(two_->ca_cert()));
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->size(), 2u);
  X509_STORE* store = X509_STORE_new();
  both->AddTo(store);
  // The store still holds two objects afterwards, not four, so adding to a store that already has
  // the certificates does no harm.
  both->AddTo(store);  // again: no error, no duplicate trouble
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 2);
  X509_STORE_free(store);
}

// The server key is well-formed PEM but of another type, so it counts as holding no certificate. A
// directory fails at reading.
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
                        Case{one_->server_key(), "holds no PEM certificate"},
                        Case{dir_.string(), "cannot be read"}}) {
    auto r = ReadCaFile(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.path;
    // The message leaves out the path, so a caller that wants it shown has to add it.
    EXPECT_EQ(r.error().message().find(c.path), std::string::npos);
  }
  auto good = ReadCaFile(one_->ca_cert());
  ASSERT_TRUE(good.ok()) << good.error().message();
  // The file's text comes back unchanged.
  EXPECT_EQ(*good, support::ReadFile(one_->ca_cert()));
}

}  // namespace
}  // namespace marlit::init::oauth
