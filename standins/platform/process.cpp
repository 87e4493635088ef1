#include "process.h"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "standins/launcher/launcher.h"

namespace marlit::standins::platform {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kStopWait{5};
// Applied separately to connecting, reading and writing, so one control call can take longer than
// ten seconds in total.
constexpr std::chrono::seconds kControlTimeout{10};

bool EqualFold(const std::string& a, const std::string& b) {
  // The size check must come first: the three-iterator std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // can be, hence the cast.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Finds a header by scanning the keys without regard to case. The pointer refers into this
// record's headers, so it is valid only while the record lives and its headers are unchanged;
// nullptr means no key matched.
const nlohmann::json* RecordedRequest::Header(const std::string& name) const {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

errors::Result<std::unique_ptr<PlatformStandin>> PlatformStandin::Start(
    PlatformStandinOptions options) {
  std::unique_ptr<PlatformStandin> self(new PlatformStandin());
  // The fixture goes through a file so any size passes.
  char fixture_path[] = "/tmp/platform-standin-fixture-XXXXXX";
  // mkstemp replaces the X characters in place, so the path must be a writable array, and it is
  // the final file name from here on.
  int ffd = mkstemp(fixture_path);
  if (ffd < 0) return errors::Error("platform-standin: cannot create fixture file");
  std::string text = options.fixture.dump();
  // A short write counts as failure, so the child is never handed truncated JSON.
  bool written = write(ffd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(ffd);
  if (!written) {
    unlink(fixture_path);
    return errors::Error("platform-standin: cannot write fixture file");
  }

  std::vector<std::string> args = {MARLIT_PLATFORM_STANDIN_PATH,
                                   "--port",
                                   std::to_string(options.port),
                                   "--fixture",
                                   fixture_path,
                                   "--exit-on-stdin-eof"};
  // Zero means the flag is left out, and the child's own default applies.
  if (options.delay.count() > 0) {
    args.insert(args.end(), {"--delay-ms", std::to_string(options.delay.count())});
  }
  if (options.hang) args.emplace_back("--hang");
  // Tested for presence rather than for a positive value, so an explicit 0 is still passed on.
  if (options.answer_bytes) {
    args.insert(args.end(), {"--answer-bytes", std::to_string(*options.answer_bytes)});
  }
  if (options.max_requests_per_connection > 0) {
    args.insert(args.end(), {"--max-requests-per-connection",
                             std::to_string(options.max_requests_per_connection)});
  }
  if (options.idle_timeout.count() > 0) {
    args.insert(args.end(), {"--idle-timeout-s", std::to_string(options.idle_timeout.count())});
  }
  // An empty Redis address selects --no-auth, and then the password and token cache options have
  // no effect.
  if (options.redis_addr.empty()) {
    args.emplace_back("--no-auth");
  } else {
    args.insert(args.end(), {"--redis", options.redis_addr});
    if (!options.redis_password.empty()) {
      args.insert(args.end(), {"--redis-password", options.redis_password});
    }
    if (options.token_cache.count() > 0) {
      args.insert(args.end(), {"--token-cache-ms", std::to_string(options.token_cache.count())});
    }
  }
  launcher::Child child;
  auto line = launcher::SpawnListening({.argv = std::move(args), .stdin_pipe = true},
                                       options.ready_timeout, &child);
  // Done before the result is checked, so the file is removed whether or not the launch succeeded.
  unlink(fixture_path);  // read at start only
  if (!line.ok()) return errors::Error("platform-standin: " + line.error().message());
  // The child is handed to self before its output is checked, so each error return below destroys
  // self and thereby stops the child.
  self->pid_ = child.pid;
  self->stdin_fd_ = std::move(child.stdin_fd);
  self->stdout_fd_ = std::move(child.stdout_fd);
  constexpr std::string_view kPrefix = "listening 127.0.0.1:";
  if (!line->starts_with(kPrefix)) {
    return errors::Error("platform-standin: unexpected first line: " + *line);
  }
  self->port_ = std::atoi(line->c_str() + kPrefix.size());
  if (self->port_ <= 0) return errors::Error("platform-standin: bad port in: " + *line);
  return self;
}

PlatformStandin::~PlatformStandin() {
  // Members are destroyed only after this body, so the stdin pipe is released here by hand. The
  // child was started with --exit-on-stdin-eof and can begin to exit by itself before Stop waits
  // for it.
  stdin_fd_ = util::file::UniqueFd();
  launcher::Stop(pid_, kStopWait);
}

std::string PlatformStandin::Address() const { return fmt::format("127.0.0.1:{}", port_); }

errors::Result<std::string> PlatformStandin::Control(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(kControlTimeout);
  cli.set_read_timeout(kControlTimeout);
  cli.set_write_timeout(kControlTimeout);
  // Anything other than "GET" is sent as a POST, and a GET ignores the body.
  auto res = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
  if (!res) {
    return errors::Error(fmt::format("platform-standin control {} {}: {}", method, path,
                                     httplib::to_string(res.error())));
  }
  // Only 200 is success; even a 201 or 204 becomes an error, with the response body in its
  // message.
  if (res->status != 200) {
    return errors::Error(
        fmt::format("platform-standin control {} {}: {} {}", method, path, res->status, res->body));
  }
  return res->body;
}

errors::Result<std::vector<RecordedRequest>> PlatformStandin::Requests() const {
  auto body = Control("GET", "/_standin/requests", "");
  if (!body) return std::move(body).error();
  json all = json::parse(*body, nullptr, false);
  // Parsing runs with exceptions off, so malformed JSON yields a discarded value, which also fails
  // this check.
  if (!all.is_array()) return errors::Error("platform-standin: requests are not a list");
  std::vector<RecordedRequest> out;
  for (const auto& r : all) {
    // A missing key falls back to an empty value or zero. The default for connection is typed as
    // uint64_t because value() returns the type of its default, and a plain 0 would narrow the
    // number to int.
    out.push_back({r.value("method", ""), r.value("target", ""), r.value("path", ""),
                   r.value("query", ""), r.value("headers", json::object()), r.value("body", ""),
                   r.value("connection", std::uint64_t{0})});
  }
  return out;
}

errors::Status PlatformStandin::Override(const std::string& method, const std::string& path,
                                         int status, const std::string& body,
                                         const std::string& content_type,
                                         std::chrono::milliseconds delay) const {
  return Override(
      method, path,
      Answer{.status = status, .body = body, .content_type = content_type, .delay = delay});
}

errors::Status PlatformStandin::Override(const std::string& method, const std::string& path,
                                         const Answer& answer) const {
  json o = {{"method", method},
            {"path", path},
            {"status", answer.status},
            {"body", answer.body},
            {"content_type", answer.content_type},
            {"delay_ms", answer.delay.count()},
            {"hang", answer.hang},
            {"drop", answer.drop},
            {"chunked", answer.chunked},
            {"headers", answer.headers}};
  // The key is sent only when a value is set, so the server can tell "no limit given" from 0.
  if (answer.answer_bytes) o["answer_bytes"] = *answer.answer_bytes;
  auto r = Control("POST", "/_standin/override", o.dump());
  if (!r) return std::move(r).error();
  return errors::Ok();
}

errors::Result<ConnectionCounts> PlatformStandin::Connections() const {
  auto body = Control("GET", "/_standin/connections", "");
  if (!body) return std::move(body).error();
  json c = json::parse(*body, nullptr, false);
  // value() throws on anything but an object, so this check must precede the reads below.
  if (!c.is_object()) return errors::Error("platform-standin: connections are not an object");
  return ConnectionCounts{c.value("accepted", 0), c.value("open", 0), c.value("platform", 0)};
}

errors::Status PlatformStandin::LoadFixture(const nlohmann::json& fixture) const {
  auto r = Control("POST", "/_standin/fixture", fixture.dump());
  if (!r) return std::move(r).error();
  return errors::Ok();
}

errors::Status PlatformStandin::Reset() const {
  auto r = Control("POST", "/_standin/reset", "{}");
  if (!r) return std::move(r).error();
  return errors::Ok();
}

errors::Result<nlohmann::json> PlatformStandin::Node(const std::string& project,
                                                     const std::string& id) const {
  auto body = Control("GET", "/_standin/nodes/" + id + "?project=" + project, "");
  if (!body) return std::move(body).error();
  json node = json::parse(*body, nullptr, false);
  // Only unparsable text is an error here; any valid JSON, including null, is returned to the
  // caller as it is.
  if (node.is_discarded()) return errors::Error("platform-standin: node is not JSON");
  return node;
}

}  // namespace marlit::standins::platform
