/*
 * Builds the form body once at construction, then posts it afresh on each Fetch and turns curl's
 * result code, the HTTP status and the collected body into one FetchResult. New has to come first:
 * it initialises curl for the whole process and parses the extra roots before the constructor
 * makes a handle. During a transfer the callbacks work on a Transfer that lives on Fetch's stack,
 * and Fetch itself only reads the members. An aborted request returns before the metric is
 * counted.
 */
#include "init/oauth/token_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <mutex>

#include "init/oauth/answer.h"
#include "monitor/metrics.h"

namespace marlit::init::oauth {
namespace {

constexpr char kUserAgent[] = "marlit-oauth/3";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EscapedDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// The result is kept beside the flag because the initialisation runs once: after a failure, later
// calls of New report the same code and do not try again.
std::once_flag g_init_once;
CURLcode g_init_code = CURLE_OK;

// Percent-encodes a value so that it cannot break out of its form field: "a&b" becomes "a%26b". A
// length of zero makes curl measure the text itself, which for an empty string still gives an
// empty result.
std::string Escaped(CURL* easy, const std::string& value) {
  std::unique_ptr<char, EscapedDeleter> out(
      curl_easy_escape(easy, value.data(), static_cast<int>(value.size())));
  return out ? std::string(out.get()) : std::string();
}

struct Transfer {
  std::string body{};
  std::size_t cap = 0;
  bool too_large = false;
  const std::atomic<bool>* abort = nullptr;
  const Certificates* extra_roots = nullptr;
};

// The cap is tested before anything is stored. With a cap of 65536 and 65000 bytes held, a piece
// of 1000 would make 66000, so none of it is kept; a body of exactly 65536 still fits.
std::size_t OnData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->body.size() + len > t->cap) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. curl also calls this while it
// waits for data, so an abort is noticed on a silent connection too.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abort->load() ? 1 : 0;
}

// curl has loaded the system's roots into the context's store by now; the operator's CA joins them.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* t = static_cast<Transfer*>(user);
  // The cast holds only where curl uses OpenSSL, or a library with its API, as the TLS backend.
  if (t->extra_roots) t->extra_roots->AddTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

// kAborted is listed to name every outcome, although Fetch returns before it would count one.
monitor::TokenOutcome Counted(FetchOutcome outcome) {
  switch (outcome) {
    case FetchOutcome::kOk:
      return monitor::TokenOutcome::kOk;
    case FetchOutcome::kRefused:
      return monitor::TokenOutcome::kRefused;
    case FetchOutcome::kInvalid:
      return monitor::TokenOutcome::kInvalid;
    case FetchOutcome::kUnreachable:
    case FetchOutcome::kAborted:
      break;
  }
  return monitor::TokenOutcome::kUnreachable;
}

// The reason goes into the error text, while the kind stays a short label such as "unreachable
// timeout" or "unreachable curl 7".
FetchResult Unreachable(const std::string& why, const std::string& kind) {
  return {.outcome = FetchOutcome::kUnreachable,
          .error = "no answer from the authorization server: " + why,
          .kind = "unreachable " + kind};
}

}  // namespace

TokenClient::TokenClient(TokenClientOptions options, std::optional<Certificates> extra_roots)
    : options_(std::move(options)), extra_roots_(std::move(extra_roots)) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  const Credentials& c = options_.credentials;
  form_ = "grant_type=client_credentials&client_id=" + Escaped(easy.get(), c.client_id) +
          "&client_secret=" + Escaped(easy.get(), c.client_secret);
  // Optional fields are left out when empty, not sent as "audience=" with no value.
  if (!c.audience.empty()) form_ += "&audience=" + Escaped(easy.get(), c.audience);
  if (!c.scope.empty()) form_ += "&scope=" + Escaped(easy.get(), c.scope);
}

errors::Result<std::unique_ptr<TokenClient>> TokenClient::New(TokenClientOptions options) {
  // curl needs its global set-up before any handle is made; threads that call New at the same time
  // wait here until it is done.
  std::call_once(g_init_once, [] { g_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_init_code != CURLE_OK) {
    return errors::Error(fmt::format("curl_global_init: {}", curl_easy_strerror(g_init_code)));
  }
  std::optional<Certificates> roots;
  if (!options.extra_roots_pem.empty()) {
    auto parsed = Certificates::FromPem(options.extra_roots_pem);
    if (!parsed.ok()) return std::move(parsed).error();
    roots = std::move(*parsed);
  }
  return std::unique_ptr<TokenClient>(new TokenClient(std::move(options), std::move(roots)));
}

FetchResult TokenClient::Fetch(const std::atomic<bool>& abort) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Unreachable("cannot make an HTTP request handle", "handle");
  Transfer t{.cap = options_.max_answer_bytes,
             .abort = &abort,
             .extra_roots = extra_roots_ ? &*extra_roots_ : nullptr};
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  // curl_slist_append returns the head of the same list, so the old owner must let go first, or
  // reset would free the list it is being given.
  headers.reset(
      curl_slist_append(headers.release(), "Content-Type: application/x-www-form-urlencoded"));
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, options_.endpoint.url.c_str());
  // Limits the request to the endpoint's own scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.endpoint.scheme.c_str());
  // A redirect would carry the secret to wherever the answer points: refused, not followed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer and makes no copy, so the body has to be a member that stays unchanged
  // during the transfer.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form_.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Zero would mean no total limit to curl, so the timeout has to be above zero to bound the
  // request.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line OnProgress would not run and the abort
  // flag would go unseen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (t.extra_roots) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    // A cached store would skip the callback, or keep the added roots for other requests.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }

  // curl's own words name the host and the reason (refused, unknown name, certificate problem).
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  FetchResult result;
  if (rc == CURLE_ABORTED_BY_CALLBACK && abort.load()) {
    return {.outcome = FetchOutcome::kAborted, .error = "token request aborted", .kind = "aborted"};
  } else if (t.too_large) {
    // Tested ahead of the curl code because the refusal in OnData also ends as CURLE_WRITE_ERROR,
    // which would otherwise read as unreachable. Outside 200 to 299 the status decides: an
    // oversized 503 page goes to ReadAnswer with an empty body.
    result = status >= 200 && status <= 299
                 ? FetchResult{.outcome = FetchOutcome::kInvalid,
                               .error = fmt::format(
                                   "the authorization server's answer is larger than {} bytes",
                                   options_.max_answer_bytes),
                               .kind = "invalid too large"}
                 : ReadAnswer(status, "");
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    result =
        Unreachable(fmt::format("no answer within {} ms", options_.timeout.count()), "timeout");
  } else if (rc != CURLE_OK) {
    result = Unreachable(detail[0] != '\0' ? detail : curl_easy_strerror(rc),
                         fmt::format("curl {}", static_cast<int>(rc)));
  } else {
    result = ReadAnswer(status, t.body);
  }
  monitor::TokenRequested(Counted(result.outcome));
  return result;
}

}  // namespace marlit::init::oauth
