/*
 * Waits on a descriptor against a fixed deadline and handles the text of an HTTP/1.1 upgrade
 * exchange. upgradeHead writes the request head; parseAnswerHead turns an answer's head into a
 * status and a header map, passing each line after the first to addHeader. No state is kept
 * between calls.
 */
#include "docker/wire.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "support/quote.h"
#include "support/strings.h"

namespace vesk::docker {

namespace wire {

// Waits until fd is ready for events, up to deadline; ETIMEDOUT past it.
Status await(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("timed out", ETIMEDOUT);
    pollfd p{fd, events, 0};
    // The cast above drops fractions, so 1 is added to keep poll from waking early: 1.6 ms left
    // counts as 1 and waits 2. A poll that returns 0 goes round again and meets the deadline
    // check.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno_text(errno), errno);
    // An error or hang-up also counts as ready; the caller's next read or write reports it.
    if (n > 0) return Status::Ok();
  }
}


std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string formatSize(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

void addHeader(std::map<std::string, std::string>& headers, std::string_view line) {
  // Only the first colon splits, so a value may hold colons itself.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value(strings::trim_space(line.substr(colon + 1)));
  auto [it, inserted] = headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
}

std::string upgradeHead(const std::string& method, const std::string& target,
                        const std::string& authority, size_t body_size) {
  return method + " " + target + " HTTP/1.1\r\nHost: " + authority +
         "\r\nUser-Agent: vesk\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body_size) +
         "\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
}

}  // namespace wire

Result<HTTPResponse> parseAnswerHead(std::string_view head) {
  HTTPResponse out;
  std::string_view status_line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 101 UPGRADED"
  auto sp = status_line.find(' ');
  // The size check keeps three characters after the space readable: in "HTTP/1.1 101" the space is
  // at 8 and the size is 12, just enough.
  if (status_line.rfind("HTTP/", 0) != 0 || sp == std::string_view::npos || status_line.size() < sp + 4) {
    return Error("malformed answer " + quote(status_line));
  }
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) return Error("malformed answer " + quote(status_line));
    out.status = out.status * 10 + (status_line[i] - '0');
  }
  // p stands on the line break before each header, so a head of only a status line yields no
  // headers.
  for (size_t p = head.find("\r\n"); p != std::string_view::npos;) {
    size_t next = head.find("\r\n", p + 2);
    wire::addHeader(out.headers,
                    head.substr(p + 2, next == std::string_view::npos ? std::string_view::npos : next - p - 2));
    p = next;
  }
  return out;
}

}  // namespace vesk::docker
