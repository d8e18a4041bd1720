#include "postgres/session.h"

#include <fmt/format.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "docker/engine.h"
#include "docker/exec.h"
#include "postgres/admin.h"
#include "support/interrupt.h"
#include "support/random.h"
#include "support/strings.h"
#include "support/fs.h"
#include "support/term.h"

namespace vesk::postgres {
namespace {

// More of a failed clone's output than this says nothing more.
constexpr size_t kMaxCloneOutput = size_t{1} << 20;

// One word sh takes literally: single quotes, each ' written as '\''.
std::string shellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A database name as the tools' dbname argument. libpq expands a dbname
// with "=" or a URL prefix into connection settings; a quoted dbname
// setting keeps such a name a name.
std::string dbnameArgument(std::string_view name) {
  if (name.find('=') == std::string_view::npos && name.rfind("postgresql://", 0) != 0 &&
      name.rfind("postgres://", 0) != 0) {
    return std::string(name);
  }
  std::string out = "dbname='";
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences as bytes, as libpq reads a URL's parts; anything else kept.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 && (lo = hexValue(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Session {
  std::unique_ptr<docker::Client> client;
  std::string container;
};

// The client and the one running db container of the project.
Result<Session> findContainer(std::string_view compose_project) {
  Session s;
  auto client = docker::NewClient();
  if (!client) return client.error().wrap("creating Docker client");
  s.client = std::move(*client);
  auto found = s.client->ListContainers({"com.docker.compose.project=" + std::string(compose_project),
                                         "com.docker.compose.service=db"},
                                        docker::Client::Which::Running);
  if (!found) return found.error().wrap("finding Vesk Postgres container");
  if (found->size() != 1) {
    return Error(
        "could not find exactly one running Vesk Postgres container \u2014 run 'vesk up' first");
  }
  s.container = found->front().id;
  return s;
}

// How long the server may take to let the sessions of an ended copy go.
constexpr auto kSessionsGone = std::chrono::seconds(5);

// "exited with status 1", with the signal a status above 128 stands for.
std::string endedWith(int code) {
  std::string out = "exited with status " + std::to_string(code);
  if (code > 128 && code < 128 + 65) out += " (" + interrupt::signalName(code - 128) + ")";
  return out;
}

// Runs cmd in the container to its end, its output dropped.
Status runQuietly(docker::Client& client, const std::string& container, std::vector<std::string> cmd) {
  docker::ExecConfig config{std::move(cmd), docker::Terminal::Off, docker::Input::Detached};
  VESK_TRY_ASSIGN(std::string exec, client.CreateExec(container, config));
  VESK_TRY_ASSIGN(auto stream, client.StartExec(exec, docker::Terminal::Off));
  docker::SessionIO io;
  io.output = [](docker::Channel, std::string_view) { return Status::Ok(); };
  (void)docker::Pump(*stream, docker::Terminal::Off, io);
  stream.reset();
  VESK_TRY_ASSIGN(int code, client.ExecExitCode(exec));
  if (code != 0) return Error(endedWith(code));
  return Status::Ok();
}

// Ends a copy that the exec's end would leave running: every process in
// the container with the copy's tag in its environment, then the server
// sessions named after the tag, which finish their statement otherwise.
Status endCopy(docker::Client& client, const std::string& container, const std::string& tag) {
  static const char* kKillTagged =
      "for d in /proc/[0-9]*; do "
      "if tr '\\000' '\\n' <\"$d/environ\" 2>/dev/null | grep -qx \"PGAPPNAME=$1\"; then "
      "kill -KILL \"${d#/proc/}\" 2>/dev/null || true; fi; done";
  Status killed = runQuietly(client, container, {"sh", "-c", kKillTagged, "sh", tag});
  if (!killed) killed = killed.error().wrap("killing the copy's processes");

  auto terminated = [&]() -> Status {
    VESK_TRY_ASSIGN(Connection conn, ConnectAdmin());
    const auto deadline = std::chrono::steady_clock::now() + kSessionsGone;
    for (;;) {
      VESK_TRY(conn.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1", tag));
      VESK_TRY_ASSIGN(int64_t left,
                      conn.queryInt("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", tag));
      if (left == 0) return Status::Ok();
      if (std::chrono::steady_clock::now() > deadline)
        return Error(std::to_string(left) + " server sessions named " + tag + " are still there");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }();
  if (!terminated) return terminated.error().wrap("ending the copy's server sessions");
  return killed;
}

docker::OutputSink writeTo(const Streams& streams) {
  return [streams](docker::Channel ch, std::string_view data) {
    const bool out = ch == docker::Channel::Stdout;
    return fs::write_all(out ? streams.output : streams.error,
                         out ? "standard output" : "standard error", data);
  };
}

// Whether stop is readable now.
bool interruptRequested(int stop) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(stop, &readable);
  struct timeval now {};
  return ::select(stop + 1, &readable, nullptr, nullptr, &now) > 0;
}

}  // namespace

std::string DatabaseArgument(std::string_view name) { return dbnameArgument(name); }

PSQLTarget SplitPassword(std::string_view target) {
  size_t start = 0;
  for (std::string_view scheme : {"postgresql://", "postgres://"})
    if (target.starts_with(scheme)) start = scheme.size();
  if (start == 0) return {std::string(target), ""};
  const size_t end = std::min(target.find_first_of("/?#", start), target.size());
  const size_t at = target.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return {std::string(target), ""};
  const size_t colon = target.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, colon)) + std::string(target.substr(at)),
          percentDecode(target.substr(colon + 1, at - colon - 1))};
}

Result<std::string> CloneCommandLine(std::string_view source, std::string_view target, std::string_view owner) {
  for (std::string_view name : {source, target, owner}) {
    if (name.find('\0') != std::string_view::npos) {
      return Error("database name " + shellWord(name.substr(0, name.find('\0'))) +
                   "... contains a NUL byte");
    }
  }
  // An archive carries its owners and grants whatever pg_dump was told;
  // only pg_restore can leave them out.
  std::string restoreAs = owner.empty() ? std::string()
                                        : " --no-owner --no-privileges --role " + shellWord(owner);
  // Names go in as --dbname values: a name starting with "-" is never an option.
  return "pg_dump -U " + std::string(kAdminUser) + " -Fc --no-owner --no-privileges " +
         shellWord("--dbname=" + dbnameArgument(source)) + " | pg_restore -U " + std::string(kAdminUser) + restoreAs + " " +
         shellWord("--dbname=" + dbnameArgument(target));
}

Status CloneDatabase(std::string_view compose_project, const std::string& source, const std::string& target,
                     std::string_view owner, int stop) {
  VESK_TRY_ASSIGN(Session s, findContainer(compose_project));
  VESK_TRY_ASSIGN(std::string line, CloneCommandLine(source, target, owner));
  // The tag names the copy's processes (by their environment) and its
  // server sessions (by application name), so that exactly these can be ended.
  VESK_TRY_ASSIGN(std::string nonce, randomBytes(6));
  std::string tag = "vesk-copy-";
  for (unsigned char c : nonce) tag += fmt::format("{:02x}", c);
  line = "PGAPPNAME=" + tag + "; export PGAPPNAME; " + line;
  docker::ExecConfig config{{"sh", "-ec", line}, docker::Terminal::Off, docker::Input::Detached};
  auto exec = s.client->CreateExec(s.container, config);
  if (!exec) return exec.error().wrap("creating database clone command");
  auto stream = s.client->StartExec(*exec, docker::Terminal::Off);
  if (!stream) return stream.error().wrap("attaching database clone command");

  // Both channels in arrival order, as the tools wrote them.
  std::string output;
  docker::SessionIO io;
  io.output = [&output](docker::Channel, std::string_view data) {
    output.append(data.substr(0, kMaxCloneOutput - std::min(kMaxCloneOutput, output.size())));
    return Status::Ok();
  };
  io.stop = stop;
  // A broken stream ends the reading; the exit code tells the outcome.
  Status pumped = docker::Pump(**stream, docker::Terminal::Off, io);
  stream->reset();
  if (stop >= 0 && interruptRequested(stop)) {
    VESK_TRY_WRAP(endCopy(*s.client, s.container, tag), "stopping the copy of " + source);
    return Error("copy of " + source + " stopped");
  }

  std::string failure = "cloning database " + source + ": pg_dump | pg_restore ";
  auto code = s.client->ExecExitCode(*exec);
  if (!code) {
    // The container went away under the copy, or the engine stopped answering.
    failure += "ended without an exit status (" + code.error().message() + ")";
    if (!pumped) failure += "; " + pumped.error().message();
  } else if (*code == 0) {
    return Status::Ok();
  } else {
    failure += endedWith(*code);
  }
  std::string last = strings::last_lines(output, kFailureLines);
  return Error(failure + (last.empty() ? " and wrote nothing" : ":\n" + last));
}

Result<int> RunInContainer(std::string_view compose_project, std::vector<std::string> cmd,
                           std::vector<std::string> env, const docker::SessionIO& io) {
  VESK_TRY_ASSIGN(Session s, findContainer(compose_project));
  VESK_TRY_ASSIGN(std::string nonce, randomBytes(6));
  std::string tag = "vesk-run-";
  for (unsigned char c : nonce) tag += fmt::format("{:02x}", c);
  env.push_back("PGAPPNAME=" + tag);
  const auto input = io.input >= 0 ? docker::Input::Attached : docker::Input::Detached;
  docker::ExecConfig config{std::move(cmd), docker::Terminal::Off, input, std::move(env)};
  VESK_TRY_ASSIGN(std::string exec, s.client->CreateExec(s.container, config));
  VESK_TRY_ASSIGN(auto stream, s.client->StartExec(exec, docker::Terminal::Off));
  Status pumped = docker::Pump(*stream, docker::Terminal::Off, io);
  stream.reset();
  const bool stopped = io.stop >= 0 && interruptRequested(io.stop);
  if (stopped || !pumped) {
    // Closing the stream leaves the processes running; they are ended here.
    VESK_TRY_WRAP(endCopy(*s.client, s.container, tag), "ending the command in the container");
    if (stopped) return Error("stopped");
    return pumped.error();
  }
  return s.client->ExecExitCode(exec);
}

Status OpenPSQL(std::string_view compose_project, const std::string& target, Streams streams) {
  const bool tty = ::isatty(streams.input) == 1;
  const auto terminal = tty ? docker::Terminal::On : docker::Terminal::Off;
  VESK_TRY_ASSIGN(Session s, findContainer(compose_project));
  // The password goes through the environment: a command line inside the
  // container is visible to every local user of the host.
  PSQLTarget split = SplitPassword(target);
  docker::ExecConfig config{{"psql", "--dbname=" + split.dbname}, terminal, docker::Input::Attached};
  if (!split.password.empty()) config.env.push_back("PGPASSWORD=" + split.password);
  auto exec = s.client->CreateExec(s.container, config);
  if (!exec) return exec.error().wrap("creating psql session");

  // Raw before the start, so nothing typed meanwhile is echoed here too.
  std::unique_ptr<term::RawMode> raw;
  std::unique_ptr<term::ResizeSignal> resizes;
  if (tty) {
    auto r = term::RawMode::enter(streams.input);
    if (!r) return r.error().wrap("attaching psql session");
    raw = std::move(*r);
    auto w = term::ResizeSignal::watch();
    if (!w) return w.error().wrap("attaching psql session");
    resizes = std::move(*w);
  }
  auto stream = s.client->StartExec(*exec, terminal);
  if (!stream) return stream.error().wrap("attaching psql session");

  auto sendSize = [&] {
    auto size = term::window_size(streams.input);
    if (!size) size = term::window_size(streams.output);
    // A failed resize leaves the old size; the session goes on.
    if (size) (void)s.client->ResizeExec(*exec, size->rows, size->cols);
  };
  docker::SessionIO io;
  io.input = streams.input;
  io.output = writeTo(streams);
  if (tty) {
    sendSize();
    io.wake = resizes->fd();
    io.on_wake = [&] {
      resizes->drain();
      sendSize();
    };
  }
  // Copy failures end the copying; psql's exit decides the outcome.
  (void)docker::Pump(**stream, terminal, io);
  stream->reset();
  resizes.reset();
  raw.reset();

  auto code = s.client->ExecExitCode(*exec);
  if (!code) return code.error().wrap("checking psql session");
  if (*code != 0) return Error("psql exited with status " + std::to_string(*code));
  return Status::Ok();
}

}  // namespace vesk::postgres
