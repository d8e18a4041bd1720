#pragma once
// Pieces both engine transports share: the caps' wording and the opening
// exchange of a connection the engine takes over. Internal to the package.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docker/engine.h"

namespace vesk::docker::wire {

// Waits until fd is ready for events, up to deadline; ETIMEDOUT past it.
Status await(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Headers beyond this are not an engine's answer.
inline constexpr size_t kMaxHeaderBytes = size_t{256} << 10;

// "5s", or "250ms" below whole seconds.
std::string formatDuration(std::chrono::milliseconds d);
// "64 MiB", "256 KiB" or "<n> bytes".
std::string formatSize(size_t bytes);

// One header line into the map: names lower-cased, repeats joined by ", ".
void addHeader(std::map<std::string, std::string>& headers, std::string_view line);

// The request head asking the engine to take the connection over.
std::string upgradeHead(const std::string& method, const std::string& target,
                        const std::string& authority, size_t body_size);

// What the opening exchange of a taken-over connection left: the answer,
// and for 101 or 200 the bytes that arrived behind its headers.
struct Upgraded {
  HTTPResponse response;
  bool taken_over = false;
  std::string early;
};

// Sends head and body over conn and reads the answer's head (and, when
// the engine refuses, its body). Conn has sendAll(std::string_view) ->
// Status and receive(std::string&) -> Result<bool> (false at the end of
// the stream), both failing with ETIMEDOUT past their deadline. Errors
// are "engine request <method> <path> at <host>: ..." or "... timed out
// after <total>".
template <class Conn>
Result<Upgraded> upgrade(Conn& conn, const std::string& request, const std::string& method,
                         const std::string& path, const std::string& host,
                         const RequestLimits& limits) {
  auto fail = [&](const std::string& what) {
    return Error("engine request " + method + " " + path + " at " + host + ": " + what);
  };
  auto lost = [&](const Error& e) {
    if (e.sys_errno() == ETIMEDOUT) {
      return Error("engine request " + method + " " + path + " at " + host + " timed out after " +
                   formatDuration(limits.total));
    }
    return fail(e.message());
  };

  if (auto st = conn.sendAll(request); !st) return lost(st.error());
  std::string in;
  Upgraded out;
  // Interim answers (100 Continue and the like) come before the real one;
  // 101 is the real one here.
  do {
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHeaderBytes) return fail("answer headers larger than " + formatSize(kMaxHeaderBytes));
      auto more = conn.receive(in);
      if (!more) return lost(more.error());
      if (!*more) return fail("connection closed before the answer");
    }
    auto answer = parseAnswerHead(std::string_view(in.data(), head_end));
    if (!answer) return fail(answer.error().message());
    out.response = std::move(*answer);
    in.erase(0, head_end + 4);  // what follows belongs to the stream
  } while (out.response.status >= 100 && out.response.status < 200 && out.response.status != 101);

  if (out.response.status == 101 || out.response.status == 200) {
    out.taken_over = true;
    out.early = std::move(in);
    return out;
  }
  // A refusal: its body, by its length or up to the end.
  std::optional<size_t> length;
  if (auto it = out.response.headers.find("content-length"); it != out.response.headers.end()) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    if (ec == std::errc() && end == it->second.data() + it->second.size()) length = n;
  }
  while (!length || in.size() < *length) {
    if (in.size() > limits.max_answer) return fail("answer larger than " + formatSize(limits.max_answer));
    auto more = conn.receive(in);
    if (!more) return lost(more.error());
    if (!*more) break;
  }
  if (length && in.size() > *length) in.resize(*length);
  out.response.body = std::move(in);
  return out;
}

// Plain requests and taken-over connections to an engine on a unix
// socket, without libcurl: the socket code is ours, the answers are
// parsed by Boost.Beast.
Result<std::unique_ptr<Transport>> NewUnixTransport(const Endpoint& endpoint, std::string socket_path,
                                                    RequestLimits limits);

}  // namespace vesk::docker::wire
