// The HTTP client on the wire, and its limits against peers that misbehave
// on purpose.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/http.h"

namespace vesk::http {
namespace {

// A listening socket on a free loopback port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/b/"; }
};

TEST(HTTPClient, APeerThatNeverAnswersTimesOut) {
  Listener silent;  // accepts into its backlog, never answers
  auto t = NewTransport({.connect_timeout_ms = 1000, .total_timeout_ms = 300, .max_body_bytes = 1024});
  ASSERT_TRUE(t.ok());
  auto start = std::chrono::steady_clock::now();
  auto r = (*t)->send({"GET", silent.url(), {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.error().message().rfind("GET " + silent.url() + ": ", 0), 0u) << r.error().message();
}

TEST(HTTPClient, AnEndlessAnswerIsCutAtTheCap) {
  // The peer writes until the client hangs up; its last write must fail,
  // not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  Listener endless;
  std::thread peer([&] {
    int c = ::accept(endless.fd, nullptr, nullptr);
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    // The body starts in the header's write, as a parser reading eagerly
    // sees it.
    std::string chunk(4096, 'x');
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + chunk;
    (void)::write(c, head.data(), head.size());
    while (::write(c, chunk.data(), chunk.size()) > 0) {
    }
    ::close(c);
  });
  auto t = NewTransport({.connect_timeout_ms = 1000, .total_timeout_ms = 10000, .max_body_bytes = 64 * 1024});
  ASSERT_TRUE(t.ok());
  auto r = (*t)->send({"GET", endless.url(), {}, ""});
  t->reset();  // closes the connection, which ends the peer's writes
  peer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GET " + endless.url() + ": answer larger than 65536 bytes");
}

// Reads one request (head and a body of its Content-Length) from c.
std::string readRequest(int c) {
  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  if (auto at = in.find("Content-Length: "); at != std::string::npos) length = std::stoul(in.substr(at + 16));
  while (in.size() < end + 4 + length) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

void writeAll(int c, const std::string& s) { (void)::write(c, s.data(), s.size()); }

// A peer that serves each accepted connection with its own script; every
// script gets the connection and the requests seen so far.
struct ScriptedPeer {
  using Script = std::function<void(int c, std::vector<std::string>& seen)>;
  Listener l;
  std::vector<std::string> seen;
  std::thread t;
  explicit ScriptedPeer(std::vector<Script> scripts) {
    ::signal(SIGPIPE, SIG_IGN);
    t = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        int c = ::accept(l.fd, nullptr, nullptr);
        if (c < 0) return;
        script(c, seen);
        ::close(c);
      }
    });
  }
  ~ScriptedPeer() { t.join(); }
};

TEST(HTTPClient, SpeaksHTTPOneOneAndKeepsTheConnection) {
  // One connection serves three requests: an answer after an interim one,
  // a chunked answer, and the answer to a HEAD whose length has no body.
  ScriptedPeer peer({[](int c, std::vector<std::string>& seen) {
    seen.push_back(readRequest(c));
    writeAll(c, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nX-Twice: a\r\nx-twice: b\r\n"
                "Content-Length: 4\r\n\r\ngone");
    seen.push_back(readRequest(c));
    writeAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    seen.push_back(readRequest(c));
    writeAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n");
  }});
  auto t = NewTransport({.connect_timeout_ms = 5000, .total_timeout_ms = 10000, .max_body_bytes = 1024});
  ASSERT_TRUE(t.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.l.port);
  auto missing = (*t)->send({"GET", base + "/b/?list-type=2", {{"X-Amz-Date", "20260101T000000Z"}}, ""});
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->headers["x-twice"], "a, b");
  EXPECT_EQ(missing->body, "gone");
  auto chunked = (*t)->send({"PUT", base + "/b/", {{"Host", "store:9000"}}, ""});
  ASSERT_TRUE(chunked.ok()) << chunked.error().message();
  EXPECT_EQ(chunked->body, "abcde");
  auto head = (*t)->send({"HEAD", base + "/b/", {}, ""});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  t->reset();
  peer.t.join();
  peer.t = std::thread([] {});
  ASSERT_EQ(peer.seen.size(), 3u);
  // Exactly the headers given, a Host unless given, a length for a body.
  EXPECT_EQ(peer.seen[0], "GET /b/?list-type=2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.l.port) +
                              "\r\nX-Amz-Date: 20260101T000000Z\r\n\r\n");
  EXPECT_EQ(peer.seen[1], "PUT /b/ HTTP/1.1\r\nHost: store:9000\r\nContent-Length: 0\r\n\r\n");
}

TEST(HTTPClient, RetriesAKeptConnectionTheServerClosedAndNamesPeersThatDoNotAnswer) {
  ScriptedPeer peer({
      [](int c, std::vector<std::string>& seen) {
        seen.push_back(readRequest(c));
        writeAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // Then the server drops the kept connection while it is idle.
      },
      [](int c, std::vector<std::string>& seen) {
        seen.push_back(readRequest(c));
        writeAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
      },
      [](int c, std::vector<std::string>& seen) { seen.push_back(readRequest(c)); },  // hangs up unanswered
  });
  auto t = NewTransport({.connect_timeout_ms = 5000, .total_timeout_ms = 10000, .max_body_bytes = 1024});
  ASSERT_TRUE(t.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.l.port) + "/";
  auto first = (*t)->send({"GET", url, {}, ""});
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the close arrive
  auto second = (*t)->send({"GET", url, {}, ""});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->body, "again");
  // The third connection closes unanswered: a reset, as curl reported it.
  auto closed = (*t)->send({"POST", url, {}, "x"});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().sys_errno(), ECONNRESET) << closed.error().message();
  EXPECT_EQ(closed.error().message().rfind("POST " + url + ": ", 0), 0u) << closed.error().message();
}

TEST(HTTPClient, ARefusedConnectionKeepsItsCause) {
  int port;
  {
    Listener gone;  // a port that was free a moment ago
    port = gone.port;
  }
  auto t = NewTransport({.connect_timeout_ms = 1000, .total_timeout_ms = 1000, .max_body_bytes = 1024});
  ASSERT_TRUE(t.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/b/";
  auto r = (*t)->send({"HEAD", url, {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sys_errno(), ECONNREFUSED);
  EXPECT_EQ(r.error().message(), "HEAD " + url + ": connecting to 127.0.0.1:" + std::to_string(port) +
                                     ": connection refused");
}

}  // namespace
}  // namespace vesk::http
