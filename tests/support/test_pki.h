#pragma once
// Certificates made at test time with openssl: a private CA and a server certificate signed by
// it, for 127.0.0.1 and localhost, in a new temporary directory (mode 0700) removed with the
// object. Nothing secret is ever committed.
//
//   auto pki = marlit::support::TestPki::Make();
//   ASSERT_TRUE(pki.ok()) << pki.error().message();
//   GatewayStandin gateway({.tls_cert_file = (*pki)->server_cert(),
//                           .tls_key_file = (*pki)->server_key()});
//   // clients trust (*pki)->ca_cert() (a PEM file; support::ReadFile gives its text)
//
// Two Make() calls give two unrelated CAs: a certificate of one is refused by the other's clients.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "support/temp_dir.h"

namespace marlit::support {

struct TestPkiOptions {
  std::string common_name = "localhost";
  // subjectAltName entries of the server certificate.
  std::vector<std::string> subject_alt_names = {"IP:127.0.0.1", "DNS:localhost"};
  std::chrono::milliseconds openssl_timeout{30'000};  // each openssl run
};

class TestPki {
 public:
  static errors::Result<std::unique_ptr<TestPki>> Make(TestPkiOptions options = {});
  ~TestPki() = default;
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string ca_cert() const { return dir_ + "/ca.pem"; }          // PEM file
  std::string server_cert() const { return dir_ + "/server.pem"; }  // PEM file, signed by the CA
  std::string server_key() const { return dir_ + "/server.key"; }   // PEM file, unencrypted

 private:
  explicit TestPki(TempDir scratch) : scratch_(std::move(scratch)), dir_(scratch_.string()) {}
  TempDir scratch_;
  std::string dir_;
};

}  // namespace marlit::support
