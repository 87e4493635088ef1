/*
 * Leaves the splitting of the URL to libcurl, then builds the origin and the loopback flag from
 * the parts it returns. The request URL is kept as given, not reassembled.
 */
#include "init/oauth/endpoint.h"

#include <curl/curl.h>

#include <memory>

namespace marlit::init::oauth {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};

std::string Part(CURLU* url, CURLUPart what) {
  char* raw = nullptr;
  // curl reports an absent part as an error; it becomes an empty string here, which ParseEndpoint
  // reads as "not given".
  if (curl_url_get(url, what, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  // curl allocated the text, so it must go back through curl_free once the returned string has
  // copied it.
  std::unique_ptr<char, PartDeleter> owned(raw);
  return owned.get();
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  // A name such as "127.0.0.1.example" fails at its first letter, and "127.1" fails with one dot.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

errors::Result<Endpoint> ParseEndpoint(std::string_view text) {
  // curl needs a terminated string, which a string_view does not promise.
  const std::string url(text);
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return errors::Error("out of memory");
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return errors::Error("is not a URL");
  }
  Endpoint e;
  e.url = url;
  e.scheme = Part(parsed.get(), CURLUPART_SCHEME);  // curl gives it in lower case
  if (e.scheme != "http" && e.scheme != "https") return errors::Error("is not an http(s) URL");
  const std::string host = Part(parsed.get(), CURLUPART_HOST);
  if (host.empty()) return errors::Error("has no host");
  const std::string port = Part(parsed.get(), CURLUPART_PORT);
  // Built from host and port alone, so a user name or password in the URL stays out of it. The
  // port appears only when the URL states one.
  e.origin = e.scheme + "://" + host + (port.empty() ? "" : ":" + port);
  e.loopback = IsLoopbackHost(host);
  return e;
}

}  // namespace marlit::init::oauth
