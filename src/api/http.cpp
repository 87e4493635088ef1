#include "api/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "api/call_scope.h"
#include "util/json/json.h"
#include "util/text/text.h"

namespace marlit::api {
namespace {

constexpr std::string_view kUserAgent = "marlit-rest/3";
// Room made for an answer's headers at once, so a usual answer needs no more.
constexpr std::size_t kUsualAnswerHeaders = 8;
// How often a waiting call looks at its context; a cancelled call ends within this.
constexpr int kContextPollMs = 50;
// A call's timer and its context's deadline may fire this far apart.
constexpr std::chrono::milliseconds kSlack{2};

bool HasBreak(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

template <class Text>
const Text* FindHeader(const std::vector<std::pair<Text, Text>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (util::text::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// TLS sessions (and resolved names) shared by every thread's handle, so a new connection from
// any thread can resume a session another one negotiated.
class Shared {
 public:
  static CURLSH* Get() {
    static Shared* shared = new Shared();  // lives as long as the handles that use it
    return shared->share_.get();
  }

 private:
  Shared() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<Shared*>(user)->locks_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<Shared*>(user)->locks_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data data) {
    return std::min(static_cast<size_t>(data), kSlots - 1);
  }

  static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kSlots> locks_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
};

// What the callbacks of one call share with it. The callbacks never throw: libcurl is C.
struct CallState {
  Response* response = nullptr;
  size_t cap = 0;
  const util::Context* scope = nullptr;
  bool replayable = false;  // GET and HEAD may go out again on a fresh connection
  size_t received = 0;
  int attempts = 0;
  bool answered = false;     // a status line arrived since the last attempt began
  bool handshaking = false;  // a new connection is being set up, its request not yet sent
  curl_socket_t socket = CURL_SOCKET_BAD;  // the newest connection's
  bool too_large = false;
  bool no_memory = false;
  bool resend_refused = false;
  bool cut = false;
};

void SetFixedOptions(CURL* h, CallState* state, char* errbuf);

// One thread's handle and the connections it keeps. Calls on a thread never overlap, so each
// reuses the handle: the options every call has are set once, the rest by each call over the
// last call's (see SetCallOptions); the thread's exit closes the connections.
class Session {
 public:
  static Session* ForThisThread() {
    thread_local std::unique_ptr<Session> session;
    if (!session) {
      std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
      std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
      if (!multi || !easy) return nullptr;
      session.reset(new Session(std::move(multi), std::move(easy)));
      SetFixedOptions(session->easy(), &session->state_, session->errbuf_.data());
    }
    return session.get();
  }
  ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CURLM* multi() const { return multi_.get(); }
  CURL* easy() const { return easy_.get(); }
  // What the callbacks see: the call in progress, or nothing between calls.
  CallState& state() { return state_; }
  char* errbuf() { return errbuf_.data(); }

  // Where a call writes its header lines, kept so its capacity is.
  std::string& scratch_lines() { return scratch_lines_; }

  // libcurl's list of the header `lines` (each ended by a newline). Consecutive calls of a thread
  // mostly send the same lines, so the last list is kept and used again while they do. False when
  // libcurl cannot make the list.
  bool HeaderListOf(const std::string& lines, curl_slist** list) {
    if (lines != header_lines_ || !header_list_) {
      header_lines_.clear();
      header_list_.reset();
      HeaderList built;
      for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string line = lines.substr(start, end - start);
        curl_slist* next = curl_slist_append(built.get(), line.c_str());
        if (next == nullptr) return false;
        // The old head is now part of the list at `next`, which frees it with the rest.
        static_cast<void>(built.release());
        built.reset(next);
      }
      header_list_ = std::move(built);
      header_lines_ = lines;
    }
    *list = header_list_.get();
    return true;
  }

 private:
  Session(std::unique_ptr<CURLM, MultiDeleter> multi, std::unique_ptr<CURL, EasyDeleter> easy)
      : multi_(std::move(multi)), easy_(std::move(easy)) {}
  // Declared first so it goes last: the handle leaves the multi before the multi closes.
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  HeaderList header_list_;
  std::string header_lines_;
  std::string scratch_lines_;
  CallState state_{};
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

bool Take(CallState* s, size_t n) {
  if (n > s->cap - std::min(s->cap, s->received)) {
    s->too_large = true;
    return false;
  }
  s->received += n;
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* s = static_cast<CallState*>(user);
  const size_t n = size * count;
  if (!Take(s, n)) return 0;
  std::string& body = s->response->body;
  try {
    // Grow by doubling, but never reserve past the cap.
    if (body.size() + n > body.capacity()) {
      body.reserve(std::min(std::max(body.size() + n, body.capacity() * 2), s->cap));
    }
    body.append(data, n);
  } catch (const std::bad_alloc&) {
    s->no_memory = true;
    return 0;
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* s = static_cast<CallState*>(user);
  const size_t n = size * count;
  if (!Take(s, n)) return 0;
  std::string_view line(data, n);
  Response* resp = s->response;
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 1xx): only the last one counts.
    s->answered = true;
    resp->headers.clear();
    resp->headers.reserve(kUsualAnswerHeaders);
    resp->body.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = util::text::Trim(line.substr(0, colon));
  std::string_view value = util::text::Trim(line.substr(colon + 1));
  if (util::text::EqualFold(name, "Content-Length")) {
    // Refused before the body arrives when the server says it will not fit.
    unsigned long long length = 0;
    for (char c : value) {
      if (c < '0' || c > '9' || length > s->cap) break;
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length > s->cap - std::min(s->cap, s->received)) {
      s->too_large = true;
      return 0;
    }
  }
  try {
    resp->headers.emplace_back(std::string(name), std::string(value));
  } catch (const std::bad_alloc&) {
    s->no_memory = true;
    return 0;
  }
  return n;
}

// Runs before each attempt to send the request. libcurl sends a request again, on a fresh
// connection, when a kept one closed before any answer came back; that request may already have
// been acted on, so only GET and HEAD may go again.
int OnPrereq(void* user, char*, char*, int, int) noexcept {
  auto* s = static_cast<CallState*>(user);
  if (s->attempts++ > 0 && !s->answered && !s->replayable) {
    s->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  s->answered = false;
  s->handshaking = false;
  return CURL_PREREQFUNC_OK;
}

int OnSocket(void* user, curl_socket_t fd, curlsocktype) noexcept {
  auto* s = static_cast<CallState*>(user);
  s->handshaking = true;
  s->socket = fd;
  return CURL_SOCKOPT_OK;
}

bool Connected(curl_socket_t fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return fd != CURL_SOCKET_BAD && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// The first non-empty of the variables, as both spellings of the proxy settings are honoured.
const char* Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return "";
}

std::once_flag g_init_once;
CURLcode g_init_code = CURLE_OK;

// Drives one transfer to its end, looking at the context and the TLS handshake as it waits.
CURLcode Drive(Session& session, CallState& state, bool tls, std::chrono::milliseconds tls_limit,
               bool* handshake_timeout) {
  CURLM* multi = session.multi();
  CURL* h = session.easy();
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  // When the TCP connection was first seen up; kNotYet while it is not.
  constexpr auto kNotYet = std::chrono::steady_clock::time_point::min();
  auto tcp_connected = kNotYet;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      rc = CURLE_FAILED_INIT;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      break;
    }
    if (state.scope != nullptr && state.scope->Done()) {
      state.cut = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (tls && state.handshaking) {
      // From the TCP connection (as seen from here) to the request going out.
      const auto now = std::chrono::steady_clock::now();
      if (tcp_connected == kNotYet && Connected(state.socket)) tcp_connected = now;
      if (tcp_connected != kNotYet && now - tcp_connected > tls_limit) {
        *handshake_timeout = true;
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
    } else {
      tcp_connected = kNotYet;
    }
    if (curl_multi_poll(multi, nullptr, 0, kContextPollMs, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  // A transfer taken out unfinished closes its connection, so nothing of it is reused.
  curl_multi_remove_handle(multi, h);
  return rc;
}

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
  std::string_view media = util::text::Trim(content_type.substr(0, content_type.find(';')));
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view sub = media.substr(slash + 1);
  if (!util::text::EqualFold(type, "application") && !util::text::EqualFold(type, "text"))
    return false;
  auto fold_prefix = [&](std::string_view prefix) {
    return sub.size() >= prefix.size() &&
           util::text::EqualFold(sub.substr(0, prefix.size()), prefix);
  };
  auto fold_suffix = [&](std::string_view suffix) {
    return sub.size() >= suffix.size() &&
           util::text::EqualFold(sub.substr(sub.size() - suffix.size()), suffix);
  };
  return util::text::EqualFold(sub, "json") || fold_suffix("+json") || fold_prefix("json-");
}

namespace {

// The header lines libcurl is given for `request`, one per line: the caller's headers (an empty
// value as libcurl's "Name;"), an Accept that follows a JSON content type, and empty values that
// keep libcurl from adding headers the caller never asked for.
void HeaderLines(const HttpRequest& request, std::string& lines) {
  lines.clear();
  auto add = [&](std::string_view name, std::string_view separator, std::string_view value) {
    lines.append(name).append(separator).append(value).push_back('\n');
  };
  bool has_accept = false;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    has_accept |= util::text::EqualFold(name, "Accept");
    has_content_type |= util::text::EqualFold(name, "Content-Type");
    has_expect |= util::text::EqualFold(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    value.empty() ? add(name, ";", "") : add(name, ": ", value);
  }
  if (!has_accept) {
    // A JSON call asks for its own type back; any other call asks for nothing, so "Accept:"
    // with no value keeps libcurl's "Accept: */*" off it.
    const std::string_view* ct = FindHeader(request.headers, "Content-Type");
    const bool json = ct != nullptr && IsJsonContentType(*ct);
    json ? add("Accept", ": ", *ct) : add("Accept", ":", "");
  }
  // libcurl would otherwise add headers the caller never asked for.
  if (!has_expect) add("Expect", ":", "");
  if (request.body != nullptr && !has_content_type) add("Content-Type", ":", "");
}

// The call's own limit, shortened to what its context has left; zero: none.
std::chrono::milliseconds TimeLimit(const HttpRequest& request, const util::Context* scope) {
  std::chrono::milliseconds limit =
      request.timeout.count() > 0 ? request.timeout : std::chrono::milliseconds(0);
  if (auto left = scope != nullptr ? scope->Remaining() : std::nullopt) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
    if (ms.count() < 1) ms = std::chrono::milliseconds(1);
    if (limit.count() == 0 || ms < limit) limit = ms;
  }
  return limit;
}

// The options every call has; the callbacks read the session's state, which each call fills.
void SetFixedOptions(CURL* h, CallState* state, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_SHARE, Shared::Get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, state);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, state);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, state);
}

// Sets every option that differs between calls, each one whether or not this call needs it, so
// that nothing of the last call (its method, its body, its limit) carries over.
void SetCallOptions(CURL* h, const HttpRequest& request, const std::string& method, bool tls,
                    std::chrono::milliseconds limit, curl_slist* headers) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Both spellings of the environment's proxy settings; "" keeps libcurl from its own reading.
  curl_easy_setopt(h, CURLOPT_PROXY,
                   tls ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy"));
  curl_easy_setopt(h, CURLOPT_NOPROXY, Env("NO_PROXY", "no_proxy"));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(limit.count(), 0)));  // 0: none
  // Back to a fresh handle's method (GET, no body), then as on a fresh handle.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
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
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
}

}  // namespace

errors::Status Perform(const HttpRequest& request, Response* response) {
  *response = Response{};
  for (const auto& [name, value] : request.headers) {
    if (HasBreak(name) || HasBreak(value)) {
      return errors::Error(fmt::format("请求头{}含有回车或换行字符,请求未发送", name));
    }
  }
  const std::string method(request.method);
  auto fail = [&](std::string_view detail, errors::Code code = errors::Code::kUnknown) {
    return errors::Error(fmt::format("{} \"{}\": {}", method, request.url, detail), code);
  };
  const util::Context* scope = CallScope::Current();
  auto cut_off = [&] {
    auto err = scope->Err();
    if (!err) err = errors::Error("context deadline exceeded", errors::Code::kDeadlineExceeded);
    return fail("call cut off: " + err->message(), err->code());
  };
  if (scope != nullptr && scope->Done()) return cut_off();  // nothing sent
  const std::chrono::milliseconds limit = TimeLimit(request, scope);

  if (auto st = GlobalInit(); !st) return st;
  Session* session = Session::ForThisThread();
  if (session == nullptr) return errors::Error("curl_easy_init failed");
  CURL* h = session->easy();
  curl_slist* headers = nullptr;
  HeaderLines(request, session->scratch_lines());
  if (!session->HeaderListOf(session->scratch_lines(), &headers)) {
    return errors::Error("curl_slist_append failed");
  }

  const bool tls =
      request.url.size() >= 8 && util::text::EqualFold(request.url.substr(0, 8), "https://");
  CallState& state = session->state();
  state =
      CallState{.response = response,
                .cap = request.max_answer_bytes > 0 ? request.max_answer_bytes : kMaxAnswerBytes,
                .scope = scope,
                .replayable = method == "GET" || method == "HEAD"};
  char* errbuf = session->errbuf();
  errbuf[0] = '\0';
  SetCallOptions(h, request, method, tls, limit, headers);

  bool handshake_timeout = false;
  CURLcode rc = Drive(*session, state, tls, request.tls_handshake_timeout, &handshake_timeout);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response->status_code = status;
  // The handle keeps no pointer into this frame; the next call sets the body and URL anew.
  const CallState ended = state;
  state = CallState{};
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_URL, nullptr);
  if (rc != CURLE_OK) {
    if (ended.too_large) {
      response->body = std::string();
      return fail(fmt::format("answer larger than the limit of {} bytes", ended.cap));
    }
    if (ended.no_memory) {
      response->body = std::string();
      return fail("out of memory while reading the answer");
    }
    if (ended.resend_refused) {
      return fail(
          "connection closed before an answer; not sent again, as the server may have acted on "
          "it");
    }
    if (handshake_timeout) return fail("TLS handshake timeout");
    auto left = scope != nullptr ? scope->Remaining() : std::nullopt;
    const bool scope_over = scope != nullptr && (scope->Done() || (left && *left <= kSlack));
    if (ended.cut || (rc == CURLE_OPERATION_TIMEDOUT && scope_over)) return cut_off();
    return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  const bool decode = request.decode_into != nullptr || request.check_json;
  if (decode && status >= 200 && status <= 299 && status != 204) {
    const std::string* ct = response->Header("Content-Type");
    if (ct != nullptr && IsJsonContentType(*ct)) {
      if (request.decode_into == nullptr) return util::json::Check(response->body);
      auto decoded = util::json::Parse(response->body);
      if (!decoded) return std::move(decoded).error();
      *request.decode_into = std::move(decoded).value();
    }
  }
  return errors::Ok();
}

}  // namespace marlit::api
