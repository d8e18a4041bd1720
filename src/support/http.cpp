#include "support/http.h"

// Older asio looks for std::invoke_result only under MSVC and otherwise
// names std::result_of, which C++20's libc++ no longer has.
#ifndef BOOST_ASIO_HAS_STD_INVOKE_RESULT
#define BOOST_ASIO_HAS_STD_INVOKE_RESULT 1
#endif
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fmt/format.h>
#include <optional>

#include "support/fs.h"
#include "support/strings.h"

namespace vesk::http {
namespace {

// curl_global_init is not thread-safe; a function-local static runs it once.
Status initCurl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Error(std::string("initialising libcurl: ") + curl_easy_strerror(rc));
  return Status::Ok();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist append(Slist list, const std::string& line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
    (void)list.release();  // grown now owns the old entries
    return Slist(grown);
  }
  return list;
}

struct Sink {
  Response* resp;
  size_t cap;
  bool too_large = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->resp->body.size() + n > sink->cap) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->resp->body.append(data, n);
  return n;
}

std::string trim(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string line(data, size * count);
  // A new status line (after 100 Continue, say) starts a fresh set.
  if (line.rfind("HTTP/", 0) == 0) {
    resp->headers.clear();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    resp->reason = sp2 == std::string::npos ? "" : trim(line.substr(sp2 + 1));
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = trim(line.substr(colon + 1));
  auto [it, inserted] = resp->headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return size * count;
}

class CurlTransport : public Transport {
 public:
  CurlTransport(EasyHandle easy, Limits limits) : easy_(std::move(easy)), limits_(limits) {}

  Result<Response> send(const Request& req) override {
    CURL* h = easy_.get();
    // Reset keeps the open connection for reuse but clears the last request.
    curl_easy_reset(h);
    Response resp;
    Sink sink{&resp, limits_.max_body_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits_.total_timeout_ms);

    // Empty values remove curl's own Expect and Content-Type headers, so
    // the request carries exactly the headers that were signed.
    Slist headers = append(Slist(), "Expect:");
    headers = append(std::move(headers), "Content-Type:");
    headers = append(std::move(headers), "Accept:");
    for (const auto& [name, value] : req.headers) headers = append(std::move(headers), name + ": " + value);

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // Every other method sends its body, even an empty one, with a length.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);

    CURLcode rc = curl_easy_perform(h);
    if (sink.too_large)
      return Error(fmt::format("{} {}: answer larger than {} bytes", req.method, req.url, limits_.max_body_bytes));
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
      // A server that does not answer keeps a cause callers can test.
      int err = 0;
      if (rc == CURLE_COULDNT_CONNECT) err = ECONNREFUSED;
      if (rc == CURLE_OPERATION_TIMEDOUT) err = ETIMEDOUT;
      if (rc == CURLE_GOT_NOTHING) err = ECONNRESET;
      return Error(fmt::format("{} {}: {}", req.method, req.url, detail), err);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    return resp;
  }

 private:
  EasyHandle easy_;
  Limits limits_;
};

Result<std::unique_ptr<Transport>> newCurlTransport(Limits limits) {
  VESK_TRY(initCurl());
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error("initialising libcurl: cannot create a handle");
  return std::unique_ptr<Transport>(std::make_unique<CurlTransport>(std::move(easy), limits));
}

// Plain HTTP over a socket of our own, the answer parsed by Boost.Beast:
// loading libcurl and the libraries it pulls in would cost more than a
// short exchange with a local server.

using Clock = std::chrono::steady_clock;

// A peer that has gone must fail the write, not end the process.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

constexpr size_t kMaxHeaderBytes = size_t{256} << 10;

// Where a plain http:// URL points.
struct Target {
  std::string host, port, authority, path;  // path with its query
};

std::optional<Target> plainTarget(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  Target t;
  t.authority = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (t.authority.empty() || t.authority.find_first_of("@ ") != std::string::npos) return std::nullopt;
  std::string port;
  if (t.authority.front() == '[') {
    const size_t close = t.authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = t.authority.substr(1, close - 1);
    const std::string after = t.authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    port = after.empty() ? "" : after.substr(1);
  } else {
    const size_t colon = t.authority.rfind(':');
    t.host = t.authority.substr(0, colon);
    port = colon == std::string::npos ? "" : t.authority.substr(colon + 1);
  }
  if (port.empty()) port = "80";
  if (t.host.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  t.port = port;
  return t;
}

Status await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("timed out", ETIMEDOUT);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno_text(errno), errno);
    if (n > 0) return Status::Ok();
  }
}

// A non-blocking connection to one of the host's addresses, in the order
// the resolver gives them; the error of the last one tried.
Result<fs::Fd> dial(const Target& t, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0)
    return Error("resolving " + t.host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  Error last("no address for " + t.host);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    fs::Fd fd(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!fd.valid() || ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
      last = Error(errno_text(errno), errno);
      continue;
    }
#ifdef SO_NOSIGPIPE
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    int err = 0;
    while (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && (err = errno) == EINTR) {
    }
    if (err == 0) return fd;
    if (err == EINPROGRESS) {
      if (auto st = await(fd.get(), POLLOUT, deadline); !st) return st.error();
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return fd;
    }
    last = Error(errno_text(err), err);
  }
  return last;
}

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(Limits limits) : limits_(limits) {}

  Result<Response> send(const Request& req) override {
    auto target = plainTarget(req.url);
    if (!target) {
      // Anything but plain http (https) goes through libcurl.
      if (!curl_) {
        VESK_TRY_ASSIGN(curl_, newCurlTransport(limits_));
      }
      return curl_->send(req);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.total_timeout_ms);
    const std::string head = requestHead(req, *target);
    // A kept connection the server has since closed fails before any
    // answer arrives; the request then goes once more over a fresh one.
    for (;;) {
      const bool reused = idle_.valid() && idle_authority_ == target->authority && stillOpen(idle_.get());
      fs::Fd fd;
      if (reused) {
        fd = std::move(idle_);
      } else {
        idle_.reset();
        const auto connect_by =
            std::min(deadline, Clock::now() + std::chrono::milliseconds(limits_.connect_timeout_ms));
        auto dialled = dial(*target, connect_by);
        if (!dialled) return fail(req, "connecting to " + target->authority, dialled.error(), limits_.connect_timeout_ms);
        fd = std::move(*dialled);
      }
      Exchange x = exchange(fd.get(), deadline, req, head);
      if (!x.answer && reused && !x.heard) continue;
      if (x.answer && x.keep_alive) {
        idle_ = std::move(fd);
        idle_authority_ = target->authority;
      }
      return std::move(x.answer);
    }
  }

 private:
  struct Exchange {
    Result<Response> answer = Error("no answer");
    bool heard = false;  // some of an answer arrived
    bool keep_alive = false;
  };

  // The headers as given, in their order, and what HTTP needs besides:
  // Host unless given, and a length for every method that sends a body.
  static std::string requestHead(const Request& req, const Target& t) {
    bool has_host = false;
    std::string head = req.method + " " + t.path + " HTTP/1.1\r\n";
    std::string given;
    for (const auto& [name, value] : req.headers) {
      if (strings::to_lower(name) == "host") has_host = true;
      given += name + ": " + value + "\r\n";
    }
    if (!has_host) head += "Host: " + t.authority + "\r\n";
    head += given;
    if (req.method != "GET" && req.method != "HEAD") head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    return head + "\r\n";
  }

  // An idle kept connection that shows input or a hang-up has been closed
  // by the server (or holds bytes no request asked for): not reusable.
  static bool stillOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // "<method> <url>: <what>: <cause>", keeping the cause's errno; a time-out
  // names the bound it ran into (the whole exchange's unless given).
  Error fail(const Request& req, const std::string& what, const Error& cause, long bound_ms = 0) const {
    std::string detail = cause.message();
    if (cause.sys_errno() == ETIMEDOUT && detail == "timed out")
      detail = "timed out after " + std::to_string(bound_ms ? bound_ms : limits_.total_timeout_ms) + " ms";
    return Error(fmt::format("{} {}: {}: {}", req.method, req.url, what, detail), cause.sys_errno());
  }

  Status sendAll(int fd, std::string_view data, Clock::time_point deadline) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        VESK_TRY(await(fd, POLLOUT, deadline));
        continue;
      }
      if (n < 0) return Error(errno_text(errno), errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }

  // Appends what arrives to in; false at the end of the stream.
  static Result<bool> receive(int fd, std::string& in, Clock::time_point deadline) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        VESK_TRY(await(fd, POLLIN, deadline));
        continue;
      }
      if (n < 0) return Error(errno_text(errno), errno);
      in.append(buf, static_cast<size_t>(n));
      return n > 0;
    }
  }

  // One request and its final answer; interim (1xx) answers are skipped.
  Exchange exchange(int fd, Clock::time_point deadline, const Request& req, const std::string& head) const {
    namespace bhttp = boost::beast::http;
    Exchange x;
    if (auto st = sendAll(fd, head, deadline); !st) {
      x.answer = fail(req, "sending the request", st.error());
      return x;
    }
    if (auto st = sendAll(fd, req.body, deadline); !st) {
      x.answer = fail(req, "sending the request", st.error());
      return x;
    }
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    auto fresh = [&] {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
      parser->body_limit(static_cast<std::uint64_t>(limits_.max_body_bytes));
      parser->eager(true);
      if (req.method == "HEAD") parser->skip(true);
    };
    fresh();
    std::string in;
    bool ended = false;
    for (;;) {
      while (!parser->is_done()) {
        if (!in.empty()) {
          boost::beast::error_code ec;
          const size_t used = parser->put(boost::asio::const_buffer(in.data(), in.size()), ec);
          in.erase(0, used);
          // Boost 1.74's eager parse drops the body limit's error when the
          // body comes with the header: the declared length is checked here.
          if (!ec && req.method != "HEAD" && parser->is_header_done() && parser->content_length() &&
              *parser->content_length() > limits_.max_body_bytes)
            ec = bhttp::error::body_limit;
          if (ec == bhttp::error::body_limit) {
            x.answer = Error(fmt::format("{} {}: answer larger than {} bytes", req.method, req.url,
                                         limits_.max_body_bytes));
            return x;
          }
          if (ec && ec != bhttp::error::need_more) {
            x.answer = Error(fmt::format("{} {}: malformed answer: {}", req.method, req.url, ec.message()));
            return x;
          }
          if (!ec && used > 0) continue;
        }
        if (ended) {
          // A body that runs to the end of the stream ends here; any other
          // is cut short, and no answer at all is a reset connection.
          boost::beast::error_code ec;
          parser->put_eof(ec);
          if (!x.heard) {
            x.answer = Error(fmt::format("{} {}: the server closed the connection without answering", req.method,
                                         req.url),
                             ECONNRESET);
            return x;
          }
          if (ec || !parser->is_done()) {
            x.answer = Error(fmt::format("{} {}: connection closed before the end of the answer", req.method,
                                         req.url));
            return x;
          }
          break;
        }
        auto more = receive(fd, in, deadline);
        if (!more) {
          x.answer = fail(req, "reading the answer", more.error());
          return x;
        }
        ended = !*more;
        x.heard = x.heard || *more;
      }
      const unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200) {
        fresh();
        continue;
      }
      break;
    }
    auto& message = parser->get();
    Response out;
    out.status = static_cast<int>(message.result_int());
    out.reason = std::string(message.reason());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = trim(std::string(field.value()));
      auto [it, inserted] = out.headers.emplace(name, value);
      if (!inserted) it->second += ", " + value;
    }
    out.body = std::move(message.body());
    // Bytes behind the answer belong to nothing we asked for.
    x.keep_alive = !ended && in.empty() && message.keep_alive();
    x.answer = std::move(out);
    return x;
  }

  Limits limits_;
  fs::Fd idle_;  // the connection kept from the last answer
  std::string idle_authority_;  // where it leads
  std::unique_ptr<Transport> curl_;  // for what is not plain http, made on first use
};

}  // namespace

Result<std::unique_ptr<Transport>> NewTransport(Limits limits) {
  return std::unique_ptr<Transport>(std::make_unique<PlainTransport>(limits));
}

}  // namespace vesk::http
