#pragma once
// Checks of everything vesk depends on, each on its own, each failure with
// its cause and a fix. Nothing here changes anything or prints; a check
// that needs something an earlier one found missing fails saying so,
// without waiting on it again.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "dockercompose/service.h"
#include "support/error.h"

namespace vesk::doctor {

// One way to carry out a fix: what it is, and the exact lines to run or
// write, in order.
struct Step {
  std::string title;
  std::vector<std::string> lines;
  bool operator==(const Step&) const = default;
};

struct Check {
  std::string name = {};    // stable key: "docker", "compose", "engine", ...
  std::string title = {};   // what was checked, for people
  std::string detail = {};  // what was found, when it passed
  std::string cause = {};   // why it failed; empty when it passed
  std::string fix = {};     // what to do about the failure
  std::vector<Step> steps = {};  // ways to do it, where the fix needs more than a line
  bool ok() const { return cause.empty(); }
};

struct Report {
  std::vector<Check> checks;
  bool ok() const;
};

struct Settings {
  std::vector<int> ports{80, 443};
  // A project host stands for all of them: wildcard resolution.
  std::string sample_project = "example";
  // Host lookups run meanwhile; slower answers count as none.
  std::chrono::milliseconds lookup_time{2000};
};

// Every check. stack is the Compose service over an engine client whose
// requests are bounded in time (or why there is none): the engine is asked
// once for its version and, when it answers, once for the stack's
// containers.
Report Run(Result<std::unique_ptr<dockercompose::Service>> stack, const Settings& settings = {});

// ---- The checks that stand alone ----

// The four certificate files of cfg's root domain in dir: present,
// readable, valid at now, for the names they serve, with their keys.
Check checkCertificates(const std::string& dir, const config::Config& cfg, const std::string& sample_project,
                        std::chrono::system_clock::time_point now);

// Every host resolves, within wait, to loopback addresses only. Under the
// root domain localhost, names the system resolver does not answer still
// pass: browsers resolve *.localhost to this machine by themselves.
Check checkHosts(const std::vector<std::string>& hosts, const std::string& root_domain,
                 std::chrono::milliseconds wait);

enum class Platform { MacOS, Linux, Other };
Platform currentPlatform();

// The ways to make every name below root_domain resolve to this machine on
// the platform: a local resolver set up with exact commands, and the
// /etc/hosts lines for known_hosts (the stack's, each project's and fork's).
std::vector<Step> hostSteps(Platform platform, const std::string& root_domain,
                            const std::vector<std::string>& known_hosts);

enum class PortUse { Free, Held, Unknown };

// Host ports (as probePort found them) free, or held by the stack's lb.
// lb_ports is asked only when a port is taken: the host ports the running
// lb publishes, or why that is unknown.
Check checkPorts(const std::vector<std::pair<int, PortUse>>& uses,
                 const std::function<Result<std::vector<int>>()>& lb_ports);

// Whether something on this machine listens on the TCP port: a bind on the
// wildcard and loopback addresses, or a connection where binding is not
// allowed.
PortUse probePort(int port);

}  // namespace vesk::doctor
