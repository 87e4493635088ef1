#pragma once
// CA certificates from a PEM file given by the operator: checked once at start, then added to
// the roots a TLS connection trusts.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

using X509 = struct x509_st;
using X509_STORE = struct x509_store_st;

namespace marlit::init::oauth {

// Far above any real bundle (the whole system bundle is about 200 KiB).
inline constexpr std::size_t kMaxCaFileBytes = std::size_t{4} * 1024 * 1024;

class Certificates {
 public:
  // Every certificate of the PEM text; an error when there is none.
  static errors::Result<Certificates> FromPem(std::string_view pem);

  std::size_t size() const { return certs_.size(); }
  // Adds them as trusted roots; one already there is no error.
  void AddTo(X509_STORE* store) const;

 private:
  struct Free {
    void operator()(X509* cert) const;
  };
  std::vector<std::unique_ptr<X509, Free>> certs_;
};

// The PEM text of the file, once it is known to hold at least one certificate. The error says
// why (unreadable, too large, no certificate) without the path: callers name the setting.
errors::Result<std::string> ReadCaFile(const std::string& path);

}  // namespace marlit::init::oauth
