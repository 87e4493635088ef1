#include "api/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "util/json/json.h"

namespace marlit::api {
namespace {

constexpr std::string_view kUserAgent = "marlit-rest/3";

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Owns one easy handle and the header list it points at, for one call.
class Easy {
 public:
  static errors::Result<Easy> Make() {
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return errors::Error("curl_easy_init failed");
    return Easy(std::move(h));
  }
  Easy(Easy&&) = default;
  Easy& operator=(Easy&&) = default;

  CURL* get() const { return handle_.get(); }
  bool AddHeader(const std::string& line) {
    curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
    if (next == nullptr) return false;
    headers_.release();
    headers_.reset(next);
    return true;
  }
  curl_slist* headers() const { return headers_.get(); }

 private:
  explicit Easy(std::unique_ptr<CURL, EasyDeleter> h) : handle_(std::move(h)) {}
  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Response*>(user)->body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 1xx): only the last one counts.
    resp->headers.clear();
    resp->body.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    resp->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

bool HasBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::once_flag g_init_once;
CURLcode g_init_code = CURLE_OK;

}  // namespace

errors::Status GlobalInit() {
  std::call_once(g_init_once, [] { g_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_init_code != CURLE_OK) {
    return errors::Error(fmt::format("curl_global_init: {}", curl_easy_strerror(g_init_code)));
  }
  return errors::Ok();
}

const std::string* Response::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

bool IsJsonContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  media = Trim(media);
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type(media.substr(0, slash));
  std::string sub(media.substr(slash + 1));
  for (auto* s : {&type, &sub}) {
    std::transform(s->begin(), s->end(), s->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (type != "application" && type != "text") return false;
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

errors::Status Perform(const HttpRequest& request, Response* response) {
  *response = Response{};
  for (const auto& [name, value] : request.headers) {
    if (HasBreak(name) || HasBreak(value)) {
      return errors::Error(fmt::format("请求头{}含有回车或换行字符,请求未发送", name));
    }
  }
  if (auto st = GlobalInit(); !st) return st;
  auto made = Easy::Make();
  if (!made) return std::move(made).error();
  Easy easy = std::move(made).value();
  CURL* h = easy.get();

  bool has_accept = false;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    has_accept |= EqualFold(name, "Accept");
    has_content_type |= EqualFold(name, "Content-Type");
    has_expect |= EqualFold(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!easy.AddHeader(line)) return errors::Error("curl_slist_append failed");
  }
  if (!has_accept) {
    const std::string* ct = FindHeader(request.headers, "Content-Type");
    bool ok = ct != nullptr && IsJsonContentType(*ct) ? easy.AddHeader("Accept: " + *ct) : true;
    if (!ok) return errors::Error("curl_slist_append failed");
  }
  // libcurl would otherwise add headers the caller never asked for.
  if (!has_expect && !easy.AddHeader("Expect:")) return errors::Error("curl_slist_append failed");
  if (request.body != nullptr && !has_content_type && !easy.AddHeader("Content-Type:")) {
    return errors::Error("curl_slist_append failed");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method(request.method);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, response);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response->status_code = status;
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return errors::Error(fmt::format("{} \"{}\": {}", method, request.url, detail));
  }
  if (request.decode_into != nullptr && status >= 200 && status <= 299 && status != 204) {
    const std::string* ct = response->Header("Content-Type");
    if (ct != nullptr && IsJsonContentType(*ct)) {
      auto decoded = util::json::Parse(response->body);
      if (!decoded) return std::move(decoded).error();
      *request.decode_into = std::move(decoded).value();
    }
  }
  return errors::Ok();
}

}  // namespace marlit::api
