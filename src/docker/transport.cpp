// HTTP to an engine over TCP (with optional TLS) through libcurl; a unix
// socket goes through the transport in unix_transport.cpp.
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docker/engine.h"
#include "docker/wire.h"
#include "support/strings.h"
#include "support/quote.h"
#include "support/term.h"

namespace vesk::docker {
namespace {

using wire::formatDuration;
using wire::formatSize;
using wire::kMaxHeaderBytes;

// curl_global_init is not thread-safe; a function-local static runs it once.
Status initCurl() {
  // The result is kept along with the one call, so a failed initialisation is reported again on
  // every later call and is not retried.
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

Slist append(Slist list, const char* line) {
  // curl_slist_append returns null when it cannot allocate and leaves the old list as it was. The
  // caller then gets that list back, still owned, without the new line.
  if (curl_slist* grown = curl_slist_append(list.get(), line)) {
    (void)list.release();  // grown now owns the old entries
    return Slist(grown);
  }
  return list;
}

// What one request has received so far, with the caps that end it.
struct Received {
  // Borrowed from the caller, which must keep it alive until the transfer has ended.
  HTTPResponse* resp;
  size_t max_body;
  // Runs over all header blocks of one request; a fresh status line clears the collected headers
  // but not this count.
  size_t header_bytes = 0;
  enum class Overflow { None, Body, Headers } overflow = Overflow::None;
};

// libcurl calls this for each piece of the body. Returning any count other than n makes it abort
// the transfer, and the overflow mark tells request() why.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* in = static_cast<Received*>(user);
  const size_t n = size * count;
  // Compares n with the room left, so no sum can wrap round. With max_body 100 and 90 bytes held
  // the room is 10: a piece of 10 is taken, one of 11 is refused. The inner min keeps the room
  // from going below zero.
  if (n > in->max_body - std::min(in->max_body, in->resp->body.size())) {
    in->overflow = Received::Overflow::Body;
    return 0;  // curl ends the transfer with a write error
  }
  in->resp->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* in = static_cast<Received*>(user);
  const size_t n = size * count;
  in->header_bytes += n;
  // Counted before the line is looked at, so status lines and the headers of interim answers use
  // up the cap too.
  if (in->header_bytes > kMaxHeaderBytes) {
    in->overflow = Received::Overflow::Headers;
    return 0;
  }
  std::string_view line(data, n);
  // A new status line (after 100 Continue, say) starts a fresh set.
  if (line.rfind("HTTP/", 0) == 0) {
    in->resp->headers.clear();
    return n;
  }
  wire::addHeader(in->resp->headers, line);
  return n;
}

// The opening exchange on a connection curl has only connected: whole
// writes and partial reads, each bounded by one deadline. A time-out is
// an error with ETIMEDOUT.
struct Exchange {
  CURL* h;
  curl_socket_t sock;
  // A fixed point in time rather than a span for each wait: an engine that trickles bytes does not
  // gain time with each one.
  std::chrono::steady_clock::time_point deadline;

  // Waits until sock is ready for events, up to the deadline.
  Status await(short events) const { return wire::await(sock, events, deadline); }

  Status sendAll(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      // curl may take only part of the data and reports how much in n; with 1000 bytes offered and
      // 600 taken, the next round offers the remaining 400.
      CURLcode rc = curl_easy_send(h, data.data(), data.size(), &n);
      if (rc == CURLE_AGAIN) {
        VESK_TRY(await(POLLOUT));
        continue;
      }
      if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
      data.remove_prefix(n);
    }
    return Status::Ok();
  }

  // Appends what arrives to in; false at the end of the stream.
  Result<bool> receive(std::string& in) {
    char buf[16384];
    for (;;) {
      size_t n = 0;
      CURLcode rc = curl_easy_recv(h, buf, sizeof buf, &n);
      // Under TLS a readable socket may hold only part of a record, so curl can ask for another
      // wait even after await succeeded; hence the loop.
      if (rc == CURLE_AGAIN) {
        VESK_TRY(await(POLLIN));
        continue;
      }
      if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
      in.append(buf, n);
      // Success with zero bytes is how curl reports that the other side has closed.
      return n > 0;
    }
  }
};

// A connection the engine took over, with the bytes that arrived behind
// the answer's headers served first.
class CurlStream : public RawStream {
 public:
  // The socket belongs to the curl handle, which closes it on cleanup. Owning the handle here
  // keeps sock_ valid for as long as the stream lives.
  CurlStream(EasyHandle easy, curl_socket_t sock, std::string early)
      : easy_(std::move(easy)), sock_(sock), early_(std::move(early)) {}

  int fd() const override { return static_cast<int>(sock_); }

  Result<std::optional<size_t>> read(char* buf, size_t len) override {
    // These bytes have already left the socket, so polling fd() would not announce them. Ten early
    // bytes read with len 4 come out as 4, 4 and 2, and only then is curl asked.
    if (!early_.empty()) {
      size_t n = std::min(len, early_.size());
      early_.copy(buf, n);
      early_.erase(0, n);
      return std::optional<size_t>(n);
    }
    size_t n = 0;
    CURLcode rc = curl_easy_recv(easy_.get(), buf, len, &n);
    // Nothing ready is nullopt, kept apart from the 0 that a successful but empty receive returns
    // for the end of the stream.
    if (rc == CURLE_AGAIN) return std::optional<size_t>();
    if (rc != CURLE_OK) return Error(std::string("reading from the engine: ") + curl_easy_strerror(rc));
    return std::optional<size_t>(n);
  }

  Result<size_t> write(const char* buf, size_t len) override {
    size_t n = 0;
    CURLcode rc = curl_easy_send(easy_.get(), buf, len, &n);
    if (rc == CURLE_AGAIN) return size_t{0};
    if (rc != CURLE_OK) return Error(std::string("writing to the engine: ") + curl_easy_strerror(rc));
    return n;
  }

  Status close_write() override {
    // ENOTCONN means the connection is already gone, so there is no sending direction left to end
    // and the call counts as done.
    if (::shutdown(static_cast<int>(sock_), SHUT_WR) != 0 && errno != ENOTCONN) {
      return Error("closing the input of the engine stream: " + errno_text(errno), errno);
    }
    return Status::Ok();
  }

 private:
  EasyHandle easy_;
  curl_socket_t sock_;
  std::string early_;
};

// Keeps one curl handle for plain requests so that connections can be reused between them; a
// taken-over connection gets a handle of its own and leaves this one alone.
class CurlTransport : public Transport {
 public:
  CurlTransport(Endpoint endpoint, RequestLimits limits, EasyHandle easy, std::string base_url)
      : endpoint_(std::move(endpoint)),
        limits_(limits),
        easy_(std::move(easy)),
        base_url_(std::move(base_url)) {}

  Result<HTTPResponse> request(const std::string& method, const std::string& path,
                               const std::string& body) override {
    CURL* h = easy_.get();
    // Reset keeps the open connection for reuse but clears the last request.
    curl_easy_reset(h);
    HTTPResponse resp;
    // Starts empty so that failure() can tell whether curl wrote a message of its own or the
    // generic text for the code is needed.
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure(h, path, errbuf);
    // Set here and not in configure(), because hijack() bounds its exchange with its own deadline.
    // To curl a value of 0 means no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));

    // An empty "Expect:" stops curl from waiting for 100 Continue.
    Slist headers = append(Slist(), "Expect:");
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // Tells curl that no body follows; with only the verb changed to HEAD it would wait for the
      // body the headers announce.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // This changes only the verb; whether a body is sent is settled by the options below.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (method == "POST" || !body.empty()) {
        // A POST without a body still comes through here, so it carries a Content-Length of 0,
        // while an empty DELETE sends none. The explicit size also lets a body contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // curl keeps the pointer and does not copy the bytes, so body must stay unchanged until
        // curl_easy_perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      }
      if (!body.empty()) headers = append(std::move(headers), "Content-Type: application/json");
    }
    // curl does not copy the list either: it is handed over after the last append, and headers
    // must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    Received received{&resp, limits_.max_answer};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);

    CURLcode rc = curl_easy_perform(h);
    // Checked before rc: a callback that stops the transfer shows up there only as a general write
    // error, which would hide the real cause.
    if (received.overflow != Received::Overflow::None) {
      const bool in_body = received.overflow == Received::Overflow::Body;
      return Error("engine request " + method + " " + path + " at " + endpoint_.host + ": answer " +
                   (in_body ? "" : "headers ") + "larger than " +
                   formatSize(in_body ? limits_.max_answer : kMaxHeaderBytes));
    }
    if (rc != CURLE_OK) return failure(h, rc, errbuf, method, path);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    return resp;
  }

  Result<Hijacked> hijack(const std::string& method, const std::string& path,
                          const std::string& body) override {
    // A separate handle, since the stream may own this connection long after the call, while easy_
    // goes on serving requests.
    EasyHandle easy(curl_easy_init());
    if (!easy) return Error("initialising libcurl: cannot create a handle");
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure(h, path, errbuf);
    // curl only connects (and shakes hands for TLS); the exchange is ours.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      return failure(h, rc, errbuf, method, path);
    }
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
      return Error("engine request " + method + " " + path + " at " + endpoint_.host +
                   ": no connection to take over");
    }

    auto scheme_end = base_url_.find("://") + 3;
    auto slash = base_url_.find('/', scheme_end);
    std::string authority = base_url_.substr(scheme_end, slash - scheme_end);
    std::string prefix = slash == std::string::npos ? "" : base_url_.substr(slash);
    // The clock starts once connected, so the time spent connecting, which has its own limit, is
    // not taken from this one.
    Exchange x{h, sock, std::chrono::steady_clock::now() + limits_.total};
    VESK_TRY_ASSIGN(wire::Upgraded up,
                    wire::upgrade(x, wire::upgradeHead(method, prefix + path, authority, body.size()) + body,
                                  method, path, endpoint_.host, limits_));
    Hijacked out;
    out.response = std::move(up.response);
    // Ownership moves only on a takeover. Otherwise the handle is cleaned up on return, which
    // closes the connection, and the caller gets the response with a null stream.
    if (up.taken_over) out.stream = std::make_unique<CurlStream>(std::move(easy), sock, std::move(up.early));
    return out;
  }

 private:
  // Options shared by plain requests and taken-over connections.
  void configure(CURL* h, const std::string& path, char* errbuf) const {
    std::string url = base_url_ + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());  // curl copies it
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs; handlers are process-wide and would
    // disturb other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vesk");
    // The engine is reached directly, never through an HTTP proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    if (endpoint_.tls) {
      // Without a CA file curl falls back on its default set of certificate authorities.
      if (!endpoint_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, endpoint_.ca_file.c_str());
      if (!endpoint_.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, endpoint_.cert_file.c_str());
      if (!endpoint_.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, endpoint_.key_file.c_str());
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, endpoint_.tls_verify ? 1L : 0L);
      // 2 requires the certificate to name the host being contacted. This is a separate check from
      // the chain of trust above, so both follow tls_verify.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, endpoint_.tls_verify ? 2L : 0L);
    }
  }

  Error failure(CURL* h, CURLcode rc, const char* errbuf, const std::string& method,
                const std::string& path) const {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    const int err = static_cast<int>(os_errno);
    // Must come before the general connect failure below, which has the same curl code and would
    // advise starting a daemon that may well be running.
    if (rc == CURLE_COULDNT_CONNECT && err == EACCES) {
      return Error("permission denied while trying to connect to the Docker daemon socket at " +
                       endpoint_.host,
                   err);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t connected_us = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
      // Zero is taken to mean that no connection was made, so the connect limit is the one named;
      // otherwise the limit on the whole exchange is.
      if (connected_us == 0) {
        return Error("connecting to the Docker daemon at " + endpoint_.host + " timed out after " +
                     formatDuration(limits_.connect));
      }
      return Error("engine request " + method + " " + path + " at " + endpoint_.host +
                   " timed out after " + formatDuration(limits_.total));
    }
    if (rc == CURLE_COULDNT_CONNECT) {
      // The docker client's words, so the advice people search for matches.
      return Error("Cannot connect to the Docker daemon at " + endpoint_.host +
                       ". Is the docker daemon running?",
                   err);
    }
    // curl's own message is preferred because it usually carries details, such as a host name,
    // that the fixed text for the code lacks.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return Error(
        "error during connect: " + method + " " + path + " at " + endpoint_.host + ": " + detail,
        err);
  }

  Endpoint endpoint_;
  RequestLimits limits_;
  EasyHandle easy_;
  std::string base_url_;  // scheme and authority (and any base path)
};

}  // namespace

// The fallback for transports that do not override it: it fails without sending anything.
Result<Hijacked> Transport::hijack(const std::string& method, const std::string& path,
                                   const std::string&) {
  return Error("engine request " + method + " " + path + ": this transport cannot take over connections");
}

Result<std::unique_ptr<Transport>> NewTransport(const Endpoint& endpoint, RequestLimits limits) {
  // A local engine is reached without loading libcurl.
  if (endpoint.host.rfind("unix://", 0) == 0) {
    std::string socket_path = endpoint.host.substr(7);
    if (socket_path.empty()) return Error("docker host " + endpoint.host + ": missing socket path");
    return wire::NewUnixTransport(endpoint, std::move(socket_path), limits);
  }
  if (auto st = initCurl(); !st) return st.error();
  std::string base_url;
  if (endpoint.host.rfind("tcp://", 0) == 0) {
    base_url = (endpoint.tls ? "https://" : "http://") + endpoint.host.substr(6);
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  } else {
    return Error("docker host " + endpoint.host + ": unsupported endpoint type");
  }
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error("initialising libcurl: cannot create a handle");
  return std::unique_ptr<Transport>(std::make_unique<CurlTransport>(
      endpoint, limits, std::move(easy), std::move(base_url)));
}

}  // namespace vesk::docker
