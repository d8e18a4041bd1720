// The HTTP client's limits against peers that misbehave on purpose.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <string>
#include <thread>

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
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    (void)::write(c, head.data(), head.size());
    std::string chunk(4096, 'x');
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

}  // namespace
}  // namespace vesk::http
