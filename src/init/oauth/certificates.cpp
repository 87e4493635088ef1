/*
 * Parses PEM text into certificates owned by this class and adds them to an OpenSSL store.
 * ReadCaFile runs the same parser only as a check and returns the text, so whoever uses that text
 * has to parse it again.
 */
#include "init/oauth/certificates.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace marlit::init::oauth {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

void Certificates::Free::operator()(X509* cert) const { X509_free(cert); }

errors::Result<Certificates> Certificates::FromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return errors::Error("out of memory");
  Certificates out;
  // Each call returns a new certificate, owned by certs_ from here on. Even a normal end of text
  // leaves an entry in the thread's OpenSSL error queue, which later calls could mistake for their
  // own.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.certs_.emplace_back(cert);
  }
  // The loop ends on the first block that is not a certificate, or at the end of the text.
  ERR_clear_error();
  if (out.certs_.empty()) return errors::Error("holds no PEM certificate");
  return out;
}

void Certificates::AddTo(X509_STORE* store) const {
  // The store takes its own reference, so it may outlive this object.
  for (const auto& cert : certs_) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
}

errors::Result<std::string> ReadCaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Error(fmt::format("cannot be read: {}", std::strerror(errno)));
  std::string text;
  // One byte over the limit: a file of exactly kMaxCaFileBytes passes, and a longer one is noticed
  // without reading it whole.
  text.resize(kMaxCaFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so it goes on and gcount gives
  // its length.
  if (in.bad()) return errors::Error(fmt::format("cannot be read: {}", std::strerror(errno)));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxCaFileBytes) {
    return errors::Error(fmt::format("is larger than {} bytes", kMaxCaFileBytes));
  }
  if (auto certs = Certificates::FromPem(text); !certs.ok()) return std::move(certs).error();
  return text;
}

}  // namespace marlit::init::oauth
