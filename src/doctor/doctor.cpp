/*
 * Examines a vesk installation and returns a report in which a failed check carries a cause and a
 * fix. Run drives it: ports are probed first, then the home directory and config.json are read
 * into HomeFacts, which decides what later checks can look at. Host lookups and the Compose plugin
 * run on other threads while the engine is asked. Engine remembers why the engine could not be
 * reached and one container listing, shared by the port and service checks, so its check() has to
 * come before them. The report's order differs from the order of the work.
 */
#include "doctor/doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "compose/installer.h"
#include "paths/paths.h"
#include "state/state.h"
#include "support/crypto.h"
#include "support/fs.h"
#include "support/quote.h"
#include "support/subprocess.h"

namespace vesk::doctor {

namespace dc = vesk::dockercompose;

bool Report::ok() const {
  // A report without checks counts as ok, since all_of is true for an empty range.
  return std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok(); });
}

namespace {

constexpr const char* kInstallDocker = "Install Docker with the Compose v2 plugin (docker compose 2.29 or later).";

// The separator goes in once out holds text, so there is none before the first item: {"a", "b"}
// gives "a, b", and no items give an empty string.
std::string joined(const std::vector<std::string>& items, const char* sep = ", ") {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// "80 and 443", "80, 443 and 8080".
std::string listed(const std::vector<std::string>& items) {
  // With fewer than two items there is nothing to put "and" between, and items.end() - 1 below
  // needs at least one item.
  if (items.size() < 2) return joined(items);
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return joined(head) + " and " + items.back();
}

// The day in UTC, so near midnight it can differ from the local date.
std::string date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Takes the check by value and returns the filled copy, so a caller's own c stays as it was and
// the name and title set at its start are kept.
Check failed(Check c, std::string cause, std::string fix) {
  c.cause = std::move(cause);
  c.fix = std::move(fix);
  return c;
}

// ---- Tools ----

Check checkDocker() {
  Check c{.name = "docker", .title = "docker command"};
  std::string path = proc::find_program("docker");
  if (path.empty()) return failed(c, "docker is not on PATH", kInstallDocker);
  c.detail = path;
  return c;
}

// Run calls this on a second thread, so it works from its argument and locals alone. The steps go
// from the plugin's answer to a parsed version to the comparison with the minimum, and stop at the
// first that fails.
Check checkCompose(bool docker_found) {
  Check c{.name = "compose", .title = "Docker Compose plugin"};
  if (!docker_found) return failed(c, "it needs the docker command", kInstallDocker);
  auto version = dc::PluginVersion();
  if (!version) return failed(c, version.error().message(), kInstallDocker);
  auto parsed = dc::parseComposeVersion(*version);
  if (!parsed) return failed(c, "unrecognised version " + quote(*version), kInstallDocker);
  const auto& min = dc::kMinComposeVersion;
  if (*parsed < min) {
    return failed(c,
                  "version " + *version + " is older than " + std::to_string(min.major) + "." +
                      std::to_string(min.minor) + ", which vesk needs for JSON progress",
                  "Update the Docker Compose plugin to 2.29 or later.");
  }
  c.detail = *version;
  return c;
}

// ---- Home ----

struct HomeFacts {
  // home and cfg start out as errors, so a check that runs before they are filled in takes the
  // failure path instead of reading a value. checkHome fills home and installed; checkConfig fills
  // cfg.
  Result<std::string> home = Error("");
  bool installed = false;
  Result<config::Config> cfg = Error("");
};

// Installed means that compose.yml can be found in the home directory. facts.home is filled in
// even when that file is missing, so checkAssets can still list which stack files are absent.
Check checkHome(HomeFacts& facts) {
  Check c{.name = "home", .title = "vesk home"};
  facts.home = paths::Base();
  if (!facts.home) return failed(c, facts.home.error().message(), "Set HOME, or VESK_HOME to an absolute path.");
  std::string compose = fs::join(*facts.home, "compose.yml");
  auto st = fs::stat_path(compose);
  if (!st && st.error().is_not_exist())
    return failed(c, "not installed: " + compose + " is missing", "Run 'vesk install'.");
  // A failure other than "does not exist" says nothing about whether the stack is installed.
  // installed stays false here too, and checkServices then stops early.
  if (!st) return failed(c, st.error().message(), "Make " + *facts.home + " readable for your user.");
  facts.installed = true;
  c.detail = *facts.home;
  return c;
}

Check checkConfig(HomeFacts& facts) {
  Check c{.name = "config", .title = "config.json"};
  auto path = paths::Config();
  if (!path) {
    // The path's error is passed on as the config's, so later checks see one failed cfg whichever
    // step went wrong.
    facts.cfg = path.error();
    return failed(c, path.error().message(), "Set HOME, or VESK_HOME to an absolute path.");
  }
  facts.cfg = config::Load(*path);
  if (!facts.cfg) {
    return failed(c, facts.cfg.error().message(),
                  "Correct " + *path + " by hand, or remove it to go back to the root domain 'test'.");
  }
  // Looked up just to word the detail: the configuration has loaded by now, and this tells a root
  // domain read from the file from the default one.
  auto st = fs::stat_path(*path);
  c.detail = (st ? "root domain " : "no config.json, default root domain ") + facts.cfg->RootDomain;
  return c;
}

Check checkState(std::optional<state::State>& found) {
  Check c{.name = "state", .title = "state.json"};
  auto path = paths::State();
  if (!path) return failed(c, path.error().message(), "Set HOME, or VESK_HOME to an absolute path.");
  // Without the lock: taking it could wait on another run, or create the
  // lock file. Writes replace the file whole, so this reads a complete one.
  auto s = state::Manager{*path, ""}.readUnlocked();
  const std::string fix =
      "Repair " + *path + " by hand, or move it aside ('vesk install' writes an empty one; the databases and buckets it recorded are then forgotten).";
  if (!s) return failed(c, s.error().message(), fix);
  // Handed out before the version check below, so Run can still list the hosts of recorded
  // projects and forks when this vesk may read the state but not write it.
  found = *s;
  if (auto st = state::checkWritable(*s); !st) return failed(c, st.error().message(), "Upgrade vesk.");
  c.detail = std::to_string(s->Databases.size()) + " databases, " + std::to_string(s->Buckets.size()) +
             " buckets, " + std::to_string(s->Projects.size()) + " projects, " + std::to_string(s->Forks.size()) +
             " forks";
  return c;
}

// Compares the files in the home directory with what an install would write for the configured
// root domain, so it needs both facts and gives up without either.
Check checkAssets(const HomeFacts& facts) {
  Check c{.name = "assets", .title = "stack files"};
  if (!facts.home) return failed(c, facts.home.error().message(), "Set HOME, or VESK_HOME to an absolute path.");
  if (!facts.cfg) return failed(c, "the root domain is unknown without a valid config.json", "Fix config.json first (see above).");
  auto assets = compose::CompareInstalled(*facts.home, *facts.cfg);
  if (!assets) return failed(c, assets.error().message(), "Make the files in " + *facts.home + " readable for your user.");
  std::vector<std::string> missing, differ;
  for (const auto& a : *assets) {
    if (a.State == compose::AssetState::Missing) missing.push_back(a.Rel);
    if (a.State == compose::AssetState::Differs) differ.push_back(a.Rel);
  }
  std::vector<std::string> causes;
  if (!missing.empty()) causes.push_back("missing: " + joined(missing));
  if (!differ.empty()) causes.push_back("differ from what 'vesk install' writes now: " + joined(differ));
  if (causes.empty()) {
    c.detail = "as 'vesk install' writes them for " + facts.cfg->RootDomain;
    return c;
  }
  // A differing file decides the advice even when others are missing: one missing and one
  // differing file are both named in the cause, but the fix is the forced install. With missing
  // files alone a plain install is advised.
  if (!differ.empty()) {
    return failed(c, joined(causes, "; "),
                  "Run 'vesk install --force' (your compose.local.yml is kept), then 'vesk down' and 'vesk up'.");
  }
  return failed(c, joined(causes, "; "), "Run 'vesk install'.");
}

// ---- Engine ----

// An engine answers /version in milliseconds; this long is worth a word.
constexpr std::chrono::milliseconds kSlowVersion{1000};

// "3.4s".
std::string seconds(std::chrono::milliseconds d) {
  // Rounds to the nearest tenth by adding half of one: 3449 ms gives 34 tenths, "3.4s", and 3450
  // ms gives 35, "3.5s".
  const long long tenths = (d.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

constexpr const char* kEngineFix =
    "Start Docker, or point DOCKER_HOST or the docker context (docker context ls) at a running engine.";

// The engine as far as the doctor got with it: asked once, and the stack's
// containers listed once when it answered.
class Engine {
 public:
  explicit Engine(Result<std::unique_ptr<dc::Service>> stack) : stack_(std::move(stack)) {}

  // Reachable is what /_ping says; /version, slow on some engines, only
  // names the engine and is reported as slow rather than as unreachable.
  Check check() {
    Check c{.name = "engine", .title = "container engine"};
    if (!stack_) {
      unreachable_ = stack_.error();
      return failed(c, stack_.error().message(), kEngineFix);
    }
    docker::Client& client = (*stack_)->Engine();
    // A failed ping settles that the engine is unreachable. The error is kept so that the later
    // checks give up without asking again.
    if (auto st = client.Ping(); !st) {
      unreachable_ = st.error();
      return failed(c, st.error().message(), kEngineFix);
    }
    // Asked before the clock starts, so that the time measured below is that of /version alone. A
    // failure here just leaves the API version out of the detail.
    auto api = client.APIVersion();
    const auto start = std::chrono::steady_clock::now();
    auto v = client.EngineVersion();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!v) {
      // The error is told apart by its text, and that changes nothing but the wording. Either way
      // the check returns without a cause, because the ping has been answered.
      const bool timed_out = v.error().message().find("timed out") != std::string::npos;
      c.detail = "answers /_ping" + (api ? ", API " + *api : std::string()) + "; " +
                 (timed_out ? "slow: /version took more than " + seconds(took)
                            : "/version failed: " + v.error().message());
      return c;
    }
    c.detail = v->name + " " + v->version + ", API " + v->api_version;
    if (api && *api != v->api_version) c.detail += " (vesk uses API " + *api + ")";
    if (took >= kSlowVersion) c.detail += "; slow: /version took " + seconds(took);
    return c;
  }

  // Why the engine cannot be asked; nullopt when it answered.
  const std::optional<Error>& unreachable() const { return unreachable_; }

  // Dereferences the stack without a test, so call it after check() and when unreachable() is
  // empty, as checkServices does.
  dc::Service& stack() { return **stack_; }

  // The first call fetches the listing or its error, and later calls return the same one, so the
  // port and service checks judge the same moment. The reference points into this object. Call
  // check() first: without it unreachable_ is unset and a failed stack_ would be dereferenced.
  const Result<std::vector<docker::Container>>& containers() {
    if (!containers_) {
      if (unreachable_) {
        containers_.emplace(*unreachable_);
      } else {
        // A project with nothing but its name set is enough here, so the listing does not depend
        // on the Compose files loading. checkPorts can thus look for the lb even when LoadProject
        // would fail.
        dc::Project stack;
        stack.name = dc::kStackProject;
        containers_.emplace((*stack_)->Containers(stack));
      }
    }
    return *containers_;
  }

 private:
  Result<std::unique_ptr<dc::Service>> stack_;
  std::optional<Error> unreachable_;
  // Two layers: the outer optional says whether the question was put, the inner Result how it
  // went. A failed listing is therefore remembered as well and not tried again.
  std::optional<Result<std::vector<docker::Container>>> containers_;
};

// Matches the services the project names against the containers listed, and sorts those not
// healthy into three groups. Each group adds a cause, and the fixes are picked from the groups
// that are not empty.
Check checkServices(Engine& engine, const HomeFacts& facts) {
  Check c{.name = "services", .title = "stack services"};
  if (!facts.installed) return failed(c, "the stack is not installed", "Run 'vesk install', then 'vesk up'.");
  if (engine.unreachable()) return failed(c, "the Docker engine is not reachable", "Start Docker, then run 'vesk up'.");
  auto project = engine.stack().LoadProject();
  if (!project) {
    return failed(c, project.error().wrap("loading project").message(),
                  "Correct the file the message names ('vesk install --force' restores compose.yml).");
  }
  const auto& containers = engine.containers();
  if (!containers) return failed(c, containers.error().message(), kEngineFix);
  std::vector<std::string> down, unhealthy, starting;
  auto statuses = dc::serviceStatuses(*project, *containers);
  for (const auto& s : statuses) {
    // An empty state is worded as "not created"; otherwise the container's state is shown beside
    // the name, as in "mail (exited)".
    if (s.Status == dc::kStatusDown) down.push_back(s.Name + " (" + (s.State.empty() ? "not created" : s.State) + ")");
    if (s.Status == dc::kStatusUnhealthy) unhealthy.push_back(s.Name);
    if (s.Status == dc::kStatusStarting) starting.push_back(s.Name);
  }
  std::vector<std::string> causes;
  if (!down.empty()) causes.push_back("down: " + joined(down));
  if (!unhealthy.empty()) causes.push_back("unhealthy: " + joined(unhealthy));
  if (!starting.empty()) causes.push_back("starting: " + joined(starting));
  if (causes.empty()) {
    c.detail = std::to_string(statuses.size()) + " healthy";
    return c;
  }
  std::vector<std::string> fixes;
  if (!down.empty()) fixes.push_back("Run 'vesk up'.");
  if (!unhealthy.empty())
    fixes.push_back("See why in the logs: docker compose -p vesk logs " + joined(unhealthy, " ") + ".");
  // Waiting is advised when starting services are the sole trouble. With one service down and
  // another starting, the advice is just 'vesk up'.
  if (down.empty() && unhealthy.empty()) fixes.push_back("Wait a few seconds and run 'vesk doctor' again.");
  return failed(c, joined(causes, "; "), joined(fixes, " "));
}

// The host ports the stack's running lb publishes.
Result<std::vector<int>> lbPorts(Engine& engine) {
  if (engine.unreachable()) return *engine.unreachable();
  const auto& containers = engine.containers();
  if (!containers) return containers.error();
  std::vector<int> ports;
  for (const auto& c : *containers) {
    // A stopped lb holds no port, so its container is passed over. The list then comes back empty,
    // and checkPorts counts a port in use as another program's.
    if (dc::serviceOf(c) != "lb" || c.state != "running") continue;
    for (const auto& p : c.ports)
      if (p.public_port != 0 && (p.type.empty() || p.type == "tcp")) ports.push_back(p.public_port);
  }
  // A port may be in the list twice, for instance when it is published on IPv4 and on IPv6. That
  // does no harm, as checkPorts merely searches the list.
  return ports;
}

// ---- Hosts ----

// localhost and every name below it.
bool isLocalhostDomain(std::string_view domain) {
  // The dot belongs to the test: "app.localhost" matches and "mylocalhost" does not. The
  // comparison is case-sensitive.
  return domain == "localhost" || domain.ends_with(".localhost");
}

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // An IPv4 address mapped into IPv6 keeps its four bytes at the end, at indexes 12 to 15, so
    // byte 12 is the one that has to be 127.
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string addressText(const sockaddr* sa, socklen_t len) {
  char buf[NI_MAXHOST];
  // NI_NUMERICHOST gives the address as digits and avoids a reverse lookup, which could wait on
  // the very resolver under test.
  if (::getnameinfo(sa, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return buf;
}

struct Answer {
  // False marks a slot whose lookup has not come back. Each return in resolve sets it, so
  // checkHosts can tell silence from a bad answer.
  bool done = false;
  bool missing = false;  // the name does not resolve at all
  std::string problem;   // else what is wrong; empty: every address is loopback
};

Answer resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // These codes say that the name has no address. Other failures, such as a resolver that cannot
    // be reached, are reported as a problem with their own text. EAI_NODATA is not defined on all
    // systems, hence the guard.
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    )
      return {true, true, ""};
    return {true, false, host + ": " + ::gai_strerror(rc)};
  }
  std::vector<std::string> elsewhere;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (isLoopback(a->ai_addr)) continue;
    std::string text = addressText(a->ai_addr, a->ai_addrlen);
    if (std::find(elsewhere.begin(), elsewhere.end(), text) == elsewhere.end()) elsewhere.push_back(text);
  }
  ::freeaddrinfo(list);
  if (!elsewhere.empty()) return {true, false, host + " resolves to " + joined(elsewhere) + ", not to this machine"};
  return {true, false, ""};
}

// ---- Ports ----

// One bind attempt: 0 when it worked, else the errno.
// Probe sockets never outlive the probe, not even in a child started meanwhile.
fs::Fd probeSocket(int family) {
  // Callers have to test valid(), because a socket that could not be made is returned as it is. An
  // IPv6 socket, for example, fails where the system has no IPv6.
  fs::Fd s(::socket(family, SOCK_STREAM, 0));
  if (s.valid()) ::fcntl(s.get(), F_SETFD, FD_CLOEXEC);
  return s;
}

// Tries the wildcard address of one family without listening. The socket is closed on return, so
// the port is held for no longer than the call, and a success in one attempt does not get in the
// way of the next.
int tryBind(int family, int port) {
  fs::Fd s = probeSocket(family);
  if (!s.valid()) return errno;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *in;
  } else {
    // Restricts the socket to IPv6, so this attempt does not also claim the port on IPv4, which is
    // tried separately. Without it an IPv4 listener could make the IPv6 attempt fail.
    int one = 1;
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_any;
    len = sizeof *in6;
  }
  // errno is copied into the return value before s goes out of scope, so closing the socket cannot
  // change the result.
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

int tryBindLoopback(int port) {
  fs::Fd s = probeSocket(AF_INET);
  if (!s.valid()) return errno;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 ? 0 : errno;
}

// Where binding is not allowed: does anything accept on 127.0.0.1?
PortUse connectProbe(int port) {
  fs::Fd s = probeSocket(AF_INET);
  if (!s.valid()) return PortUse::Unknown;
  ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
  if (rc == 0) return PortUse::Held;
  if (errno == ECONNREFUSED) return PortUse::Free;
  // A non-blocking connect normally reports EINPROGRESS, and its outcome is then read below.
  // Another error tells nothing about a listener.
  if (errno != EINPROGRESS) return PortUse::Unknown;
  pollfd p{s.get(), POLLOUT, 0};
  // Waits at most half a second. A timeout and a failed or interrupted poll both count as Unknown.
  if (::poll(&p, 1, 500) != 1) return PortUse::Unknown;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  // Becoming writable just means that the attempt has ended, in success or not. SO_ERROR holds the
  // outcome: 0 is a connection, so something listens.
  if (err == 0) return PortUse::Held;
  return err == ECONNREFUSED ? PortUse::Free : PortUse::Unknown;
}

}  // namespace

PortUse probePort(int port) {
  bool bound = false, denied = false;
  // All three attempts are made, in this order, before the loop looks at a result. One EADDRINUSE
  // decides for Held, even after a denial: EACCES, EACCES, EADDRINUSE gives Held.
  for (int err : {tryBind(AF_INET, port), tryBindLoopback(port), tryBind(AF_INET6, port)}) {
    if (err == EADDRINUSE) return PortUse::Held;
    if (err == 0) bound = true;
    if (err == EACCES || err == EPERM) denied = true;
  }
  // A denial outweighs a bind that worked, because the denied address is still an open question.
  // Without one, a single success is enough: 0, 0 and EAFNOSUPPORT on a system without IPv6 gives
  // Free.
  if (denied) return connectProbe(port);
  return bound ? PortUse::Free : PortUse::Unknown;
}

// The ports were probed earlier and arrive as results. lb_ports is a callback so that the engine's
// listing is wanted only when a port turns out to be held.
Check checkPorts(const std::vector<std::pair<int, PortUse>>& uses,
                 const std::function<Result<std::vector<int>>()>& lb_ports) {
  std::vector<std::string> names;
  for (const auto& [p, _] : uses) names.push_back(std::to_string(p));
  Check c{.name = "ports", .title = (uses.size() == 1 ? "port " : "ports ") + listed(names)};
  std::vector<int> held, unknown;
  for (const auto& [p, use] : uses) {
    if (use == PortUse::Held) held.push_back(p);
    if (use == PortUse::Unknown) unknown.push_back(p);
  }
  // "port 80 is", "ports 80 and 443 are".
  auto text = [](const std::vector<int>& ps) {
    std::vector<std::string> out;
    for (int p : ps) out.push_back(std::to_string(p));
    return (ps.size() == 1 ? "port " : "ports ") + listed(out);
  };
  auto is = [](const std::vector<int>& ps) { return ps.size() == 1 ? " is " : " are "; };
  // An undecided port comes first and ends the check, even if another port is known to be held.
  if (!unknown.empty()) {
    return failed(c, "cannot tell whether " + text(unknown) + is(unknown) + "free",
                  "Check by hand: lsof -nP -iTCP -sTCP:LISTEN lists the programs that listen.");
  }
  if (held.empty()) {
    c.detail = "free";
    return c;
  }
  auto lb = lb_ports();
  if (!lb) {
    return failed(c,
                  text(held) + is(held) + "in use, and whether by the stack's lb is unknown: " +
                      lb.error().message(),
                  "Start Docker and run 'vesk doctor' again; if the port is still taken, stop the program that "
                  "listens on it (lsof -nP -iTCP:" + std::to_string(held.front()) + " -sTCP:LISTEN names it).");
  }
  // Held ports that the lb does not publish. With 80 and 443 held and the lb publishing 443, this
  // leaves 80, and the cause reads "port 80 is held by another program".
  std::vector<int> foreign;
  for (int p : held)
    if (std::find(lb->begin(), lb->end(), p) == lb->end()) foreign.push_back(p);
  if (foreign.empty()) {
    c.detail = "held by the stack's lb";
    return c;
  }
  return failed(c, text(foreign) + is(foreign) + "held by another program",
                "Stop the program that listens on it (lsof -nP -iTCP:" + std::to_string(foreign.front()) +
                    " -sTCP:LISTEN names it); the stack's lb needs ports " + listed(names) + ".");
}

Check checkHosts(const std::vector<std::string>& hosts, const std::string& root_domain,
                 std::chrono::milliseconds wait) {
  Check c{.name = "hosts", .title = "host names"};
  // Each lookup on its own thread: a resolver that never answers is given
  // up on after wait, its thread left to finish or die with the process.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Answer> answers;
    size_t done = 0;
  };
  // Owned jointly with the threads, which may still write their answer after this function has
  // returned. For the same reason each thread gets its own copy of the host name.
  auto shared = std::make_shared<Shared>();
  // Sized before a thread starts: each writes to its own index, and the vector must not grow under
  // them.
  shared->answers.resize(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::thread([shared, i, host = hosts[i]] {
      Answer a = resolve(host);
      std::lock_guard<std::mutex> lock(shared->m);
      shared->answers[i] = std::move(a);
      ++shared->done;
      shared->cv.notify_all();
    }).detach();
  }
  std::vector<Answer> answers;
  {
    std::unique_lock<std::mutex> lock(shared->m);
    // Whether the wait ended by completion or timeout is not looked at, since the done flags say
    // which lookups are in. With no hosts the condition holds at once.
    shared->cv.wait_for(lock, wait, [&] { return shared->done == hosts.size(); });
    // Copied, not moved: a late thread still writes to its index in the shared vector, which a
    // move would leave empty.
    answers = shared->answers;
  }
  std::vector<std::string> problems, missing, silent;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!answers[i].done) {
      silent.push_back(hosts[i]);
    } else if (answers[i].missing) {
      missing.push_back(hosts[i]);
    } else if (!answers[i].problem.empty()) {
      problems.push_back(answers[i].problem);
    }
  }
  // Whole seconds are shown as such, other waits in milliseconds: 3000 gives "3s" and 1500 gives
  // "1500ms".
  const std::string within = wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + "s"
                                                      : std::to_string(wait.count()) + "ms";
  // Browsers (and curl) answer *.localhost themselves, whatever the system
  // resolver says; only an answer pointing elsewhere is wrong there.
  if (isLocalhostDomain(root_domain) && problems.empty()) {
    std::vector<std::string> unanswered = missing;
    unanswered.insert(unanswered.end(), silent.begin(), silent.end());
    c.detail = "browsers resolve *." + root_domain + " to this machine by themselves";
    // When the system resolver answered for all hosts as well, the plainer detail replaces the one
    // about browsers.
    if (unanswered.empty()) {
      c.detail = joined(hosts) + " on loopback";
    } else {
      c.detail += "; the system resolver does not answer " + joined(unanswered) +
                  ", so programs that ask it need /etc/hosts lines";
    }
    return c;
  }
  // Put at the front so that names without an address are read before wrong answers; silent ones
  // follow last.
  if (!missing.empty())
    problems.insert(problems.begin(), listed(missing) + (missing.size() == 1 ? " does" : " do") + " not resolve");
  if (!silent.empty()) problems.push_back("no answer within " + within + " for " + joined(silent));
  if (problems.empty()) {
    c.detail = joined(hosts) + " on loopback";
    return c;
  }
  std::string fix = "Make " + root_domain + " and every name below it resolve to 127.0.0.1, in one of the ways below.";
  // Under a localhost domain that alternative would suggest what is already set, so it is left
  // out.
  if (!isLocalhostDomain(root_domain)) {
    fix += " Or use the root domain localhost, which browsers and curl resolve to this machine with no set-up: "
           "vesk config set-domain localhost, then vesk install --force.";
  }
  return failed(c, joined(problems, "; "), fix);
}

// Settled when the program is built, not by asking the running system.
Platform currentPlatform() {
#if defined(__APPLE__)
  return Platform::MacOS;
#elif defined(__linux__)
  return Platform::Linux;
#else
  return Platform::Other;
#endif
}

// Builds text for the user to read and runs none of it. The steps are alternatives, with the
// /etc/hosts lines last, and Platform::Other gets those alone.
std::vector<Step> hostSteps(Platform platform, const std::string& root_domain,
                            const std::vector<std::string>& known_hosts) {
  const std::string& d = root_domain;
  std::vector<Step> steps;
  if (platform == Platform::MacOS) {
    steps.push_back({"A local resolver for *." + d + " (dnsmasq from Homebrew) that macOS asks for " + d + " alone:",
                     {"brew install dnsmasq",
                      "echo 'address=/" + d + "/127.0.0.1' >> \"$(brew --prefix)/etc/dnsmasq.conf\"",
                      "sudo brew services start dnsmasq", "sudo mkdir -p /etc/resolver",
                      "echo 'nameserver 127.0.0.1' | sudo tee /etc/resolver/" + d}});
  }
  if (platform == Platform::Linux) {
    // The "~" in Domains makes it a routing domain: systemd-resolved sends queries below it to
    // this server and does not use it as a search suffix. The doubled backslashes leave \n for the
    // shell's printf to turn into line breaks.
    steps.push_back(
        {"Where systemd-resolved runs (resolvectl status answers): dnsmasq answering *." + d +
             " on port 5354, asked for " + d + " alone (install dnsmasq with your package manager first):",
         {"printf 'listen-address=127.0.0.1\\nport=5354\\nbind-interfaces\\naddress=/" + d +
              "/127.0.0.1\\n' | sudo tee /etc/dnsmasq.d/vesk.conf",
          "sudo mkdir -p /etc/systemd/resolved.conf.d",
          "printf '[Resolve]\\nDNS=127.0.0.1:5354\\nDomains=~" + d +
              "\\n' | sudo tee /etc/systemd/resolved.conf.d/vesk.conf",
          "sudo systemctl restart dnsmasq systemd-resolved"}});
    steps.push_back({"Where NetworkManager manages DNS: its own dnsmasq, answering *." + d + ":",
                     {"printf '[main]\\ndns=dnsmasq\\n' | sudo tee /etc/NetworkManager/conf.d/vesk.conf",
                      "echo 'address=/" + d + "/127.0.0.1' | sudo tee /etc/NetworkManager/dnsmasq.d/vesk.conf",
                      "sudo systemctl restart NetworkManager"}});
  }
  // /etc/hosts has no wildcards, which is why each host needs a line here while the resolver steps
  // cover the whole domain.
  Step hosts{"These lines in /etc/hosts (sudo), one per host; a new project or fork needs its own:", {}};
  for (const auto& h : known_hosts) hosts.lines.push_back("127.0.0.1 " + h);
  steps.push_back(std::move(hosts));
  return steps;
}

// Checks two certificate and key pairs, one for the stack's services and one for projects, and
// gathers the problems of both before it reports. now is a parameter, so validity is judged
// against the caller's time.
Check checkCertificates(const std::string& dir, const config::Config& cfg, const std::string& sample_project,
                        std::chrono::system_clock::time_point now) {
  Check c{.name = "certificates", .title = "TLS certificates"};
  struct Pair {
    std::string cert, key;
    std::vector<std::string> hosts;
  } pairs[] = {
      {cfg.ServiceCertFile(),
       cfg.ServiceCertKeyFile(),
       {cfg.ServiceHost("traefik"), cfg.ServiceHost("mail"), cfg.ServiceHost("store"), cfg.ServiceHost("sms")}},
      {cfg.ProjectWildcardCertFile(), cfg.ProjectWildcardCertKeyFile(), {cfg.ProjectHost(sample_project)}},
  };
  std::vector<std::string> missing, problems;
  std::optional<std::chrono::system_clock::time_point> first_expiry;
  // A file that is absent goes to missing and an unreadable one to problems. Both yield nullopt,
  // so the callers below need not report it again.
  auto read = [&](const std::string& name) -> std::optional<std::string> {
    std::string path = fs::join(dir, name);
    auto text = fs::read_file(path);
    if (text) return *text;
    if (text.error().is_not_exist()) {
      missing.push_back(name);
    } else {
      problems.push_back(text.error().message());
    }
    return std::nullopt;
  };
  for (const auto& p : pairs) {
    auto cert_pem = read(p.cert);
    // Read before the certificate is tested, so that when both files are absent both are named.
    auto key_pem = read(p.key);
    if (!cert_pem) continue;
    auto cert = crypto::Certificate::parse_pem(*cert_pem);
    if (!cert) {
      problems.push_back(p.cert + ": " + cert.error().message());
      continue;
    }
    if (cert->not_after() < now) {
      problems.push_back(p.cert + " expired on " + date(cert->not_after()));
    } else if (cert->not_before() > now) {
      problems.push_back(p.cert + " is not valid before " + date(cert->not_before()));
    } else if (!first_expiry || cert->not_after() < *first_expiry) {
      first_expiry = cert->not_after();
    }
    std::vector<std::string> uncovered;
    for (const auto& h : p.hosts) {
      auto covered = cert->covers(h);
      if (!covered) {
        problems.push_back(p.cert + ": " + covered.error().message());
        // The failure concerns the certificate more than this host, and going on could repeat it
        // for the remaining ones.
        break;
      }
      if (!*covered) uncovered.push_back(h);
    }
    if (!uncovered.empty()) problems.push_back(p.cert + " does not cover " + joined(uncovered));
    if (!key_pem) continue;
    auto matches = cert->matches_key(*key_pem);
    if (!matches) {
      problems.push_back(p.key + ": " + matches.error().message());
    } else if (!*matches) {
      problems.push_back(p.key + " is not the key of " + p.cert);
    }
  }
  if (!missing.empty()) problems.insert(problems.begin(), "missing from " + dir + ": " + joined(missing));
  if (problems.empty()) {
    // first_expiry is set here: with no problems and nothing missing, both certificates were
    // parsed and found valid at now, and the first of them set it.
    c.detail = "in " + dir + ", valid until " + date(*first_expiry);
    return c;
  }
  const std::string& root = cfg.RootDomain;
  return failed(c, joined(problems, "; "),
                "Make them with mkcert in " + dir + ": mkcert traefik." + root + " mail." + root + " store." + root +
                    " sms." + root + " && mkcert '*.vesk." + root + "' vesk." + root +
                    " (mkcert names the files as vesk expects).");
}

Report Run(Result<std::unique_ptr<dc::Service>> stack, const Settings& settings) {
  // Probed before any thread starts a child, which would inherit sockets
  // made meanwhile.
  std::vector<std::pair<int, PortUse>> ports;
  for (int p : settings.ports) ports.emplace_back(p, probePort(p));

  HomeFacts facts;
  Check home = checkHome(facts);
  Check conf = checkConfig(facts);

  // The lookups run while the rest is checked.
  std::future<Check> hosts;
  // Without a valid configuration there are no host names to look up. hosts then stays without a
  // state, which hosts.valid() tells apart further down.
  if (facts.cfg) {
    std::vector<std::string> names = {facts.cfg->ServiceHost("traefik"), facts.cfg->ServiceHost("mail"),
                                      facts.cfg->ServiceHost("store"), facts.cfg->ServiceHost("sms"),
                                      facts.cfg->ProjectHost(settings.sample_project)};
    hosts = std::async(std::launch::async, checkHosts, names, facts.cfg->RootDomain, settings.lookup_time);
  }

  // So does the Compose plugin, slow to start, while the engine is asked.
  Check docker = checkDocker();
  // Needs the result of checkDocker, so that one runs first and not beside it.
  std::future<Check> compose = std::async(std::launch::async, checkCompose, docker.ok());

  Report r;
  r.checks.push_back(docker);
  Engine engine(std::move(stack));
  // Has to come before checkPorts and checkServices, which rely on what it learned. It also comes
  // before compose.get(), which blocks; the other way round the two would run one after the other.
  Check engine_check = engine.check();
  r.checks.push_back(compose.get());
  r.checks.push_back(engine_check);
  r.checks.push_back(home);
  r.checks.push_back(conf);
  std::optional<state::State> recorded;
  r.checks.push_back(checkState(recorded));
  r.checks.push_back(checkAssets(facts));

  Check certs{.name = "certificates", .title = "TLS certificates"};
  if (!facts.cfg) {
    certs = failed(certs, "the root domain is unknown without a valid config.json", "Fix config.json first (see above).");
  } else if (auto dir = paths::StackCerts(); !dir) {
    certs = failed(certs, dir.error().message(), "Set HOME, or VESK_HOME to an absolute path.");
  } else {
    certs = checkCertificates(*dir, *facts.cfg, settings.sample_project, std::chrono::system_clock::now());
  }
  r.checks.push_back(certs);

  if (hosts.valid()) {
    // Waits for the lookups if they are still running. checkHosts stops waiting after
    // settings.lookup_time, so a silent resolver cannot hold the report up for good.
    Check c = hosts.get();
    if (!c.ok()) {
      // Every host known: the stack's, each recorded project's and fork's.
      std::vector<std::string> known = {facts.cfg->ServiceHost("traefik"), facts.cfg->ServiceHost("mail"),
                                        facts.cfg->ServiceHost("store"), facts.cfg->ServiceHost("sms")};
      // Empty when the state could not be read; the steps then list just the four service hosts.
      if (recorded) {
        for (const auto& [name, _] : recorded->Projects) known.push_back(facts.cfg->ProjectHost(name));
        for (const auto& [_, fork] : recorded->Forks)
          if (!fork.Hostname.empty()) known.push_back(fork.Hostname);
      }
      c.steps = hostSteps(currentPlatform(), facts.cfg->RootDomain, known);
    }
    r.checks.push_back(std::move(c));
  } else {
    r.checks.push_back(failed({.name = "hosts", .title = "host names"}, "the root domain is unknown without a valid config.json",
                              "Fix config.json first (see above)."));
  }
  // engine is captured by reference, which is enough because checkPorts calls the function before
  // it returns.
  r.checks.push_back(checkPorts(ports, [&] { return lbPorts(engine); }));
  r.checks.push_back(checkServices(engine, facts));
  return r;
}

}  // namespace vesk::doctor
