/*
 * Exercises the set-up checks one at a time and then the whole run, comparing the exact wording of
 * each cause, detail and piece of advice. The single-check tests hand over real certificate files,
 * real listening sockets and literal addresses. The whole-run tests build a Machine, which points
 * the environment at a temporary home and a scripted docker, and pass doctor::Run either a service
 * backed by FakeEngine or an Error in its place. FakeEngine writes its requests to a vector owned
 * by the test, so the number and order of engine calls can be asserted too. A Machine must be
 * alive, and installed where the test needs it, before Run is called.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compose/installer.h"
#include "config/config.h"
#include "doctor/doctor.h"
#include "harness/certs.h"
#include "harness/fixtures.h"
#include "state/state.h"
#include "support/fs.h"

namespace vesk::doctor {
namespace {

using testing::CertSpec;
using testing::make_certificate;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Returns a copy of the first check with this name. When there is none, the placeholder carries a
// cause naming the missing check, so a failed comparison of causes prints what was looked for
// instead of crashing the test.
Check find(const Report& r, const std::string& name) {
  for (const auto& c : r.checks)
    if (c.name == name) return c;
  return {.name = "(none)", .cause = "no check named " + name};
}

// Listens on a TCP port of the loopback or wildcard address while alive.
class Listener {
 public:
  explicit Listener(uint32_t address = INADDR_LOOPBACK) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zero-initialising leaves sin_port at 0, which asks the kernel to pick an unused port. Tests
    // therefore never compete for a fixed number, and the chosen one has to be read back with
    // getsockname.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof in;
    // The order matters: the port is chosen by bind, and getsockname can report it only
    // afterwards. If a step fails the constructor throws, and fd_, already built by then, is still
    // destroyed.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&in), len) != 0 || ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&in), &len) != 0)
      throw std::runtime_error("listening failed");
    port_ = ntohs(in.sin_port);
  }
  int port() const { return port_; }
  // Only the socket goes; port_ keeps its number. Tests rely on this to get a port that was valid
  // a moment ago and now has no listener.
  void close() { fd_.reset(); }

 private:
  fs::Fd fd_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// Certificates

TEST(DoctorCertificates, NamesEachProblem) {
  // One moment serves as the current time for all cases, and the check takes it as an argument
  // instead of reading the clock.
  auto now = std::chrono::system_clock::now();
  const std::string svc = "traefik.test+3.pem", svc_key = "traefik.test+3-key.pem";
  const std::string wild = "_wildcard.vesk.test+1.pem", wild_key = "_wildcard.vesk.test+1-key.pem";
  const std::vector<std::string> service_names = {"traefik.test", "mail.test", "store.test", "sms.test"};
  // Each case starts from a full set of valid files and spoils one aspect, so the cause reported
  // can be traced to that single change. The lambdas capture the file names by reference, which is
  // sound because the table does not outlive them.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;  // after all four files are made
    std::string cause;                                    // "" for a pass; "$D" is the directory
  } cases[] = {
      {"all valid", [](const std::string&) {}, ""},
      {"none there",
       [&](const std::string& d) {
         for (const auto& f : {svc, svc_key, wild, wild_key}) ::unlink((d + "/" + f).c_str());
       },
       "missing from $D: traefik.test+3.pem, traefik.test+3-key.pem, _wildcard.vesk.test+1.pem, "
       "_wildcard.vesk.test+1-key.pem"},
      {"key missing", [&](const std::string& d) { ::unlink((d + "/" + wild_key).c_str()); },
       "missing from $D: _wildcard.vesk.test+1-key.pem"},
      {"not yet valid",
       [&](const std::string& d) { make_certificate(d + "/" + svc, d + "/" + svc_key, {service_names, 2, 30}); },
       "traefik.test+3.pem is not valid before "},
      {"a service name left out",
       [&](const std::string& d) {
         // The file keeps its +3 name although it now holds three names instead of four. The cause
         // must come from the names inside the certificate, where sms.test is absent, and not from
         // the file name.
         make_certificate(d + "/" + svc, d + "/" + svc_key, {{"traefik.test", "mail.test", "store.test"}});
       },
       "traefik.test+3.pem does not cover sms.test"},
      {"the wildcard of another domain",
       [&](const std::string& d) { make_certificate(d + "/" + wild, d + "/" + wild_key, {{"*.vesk.other", "vesk.test"}}); },
       "_wildcard.vesk.test+1.pem does not cover example.vesk.test"},
      {"the name in the subject only, as browsers refuse it",
       [&](const std::string& d) {
         // With no DNS names the certificate carries *.vesk.test only as its common name. The
         // check must not fall back to that, so the result is the same as for a wildcard of the
         // wrong domain.
         make_certificate(d + "/" + wild, d + "/" + wild_key, {.dns = {}, .common_name = "*.vesk.test"});
       },
       "_wildcard.vesk.test+1.pem does not cover example.vesk.test"},
      {"the key of another certificate",
       [&](const std::string& d) {
         // Makes a second valid pair for the same names and moves its key over the expected one.
         // Certificate and key are then both well formed, and only comparing the two can show the
         // mismatch.
         make_certificate(d + "/other.pem", d + "/other-key.pem", {service_names});
         ::rename((d + "/other-key.pem").c_str(), (d + "/" + svc_key).c_str());
       },
       "traefik.test+3-key.pem is not the key of traefik.test+3.pem"},
      {"a key that is no key", [&](const std::string& d) { write_text(d + "/" + svc_key, "not a key\n"); },
       "traefik.test+3-key.pem: no unencrypted PEM private key"},
      {"no certificate in the file", [&](const std::string& d) { write_text(d + "/" + svc, "hello\n"); },
       "traefik.test+3.pem: no PEM certificate"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one case's damage from reaching the next.
    TempDir dir;
    testing::make_stack_certificates(dir.path(), "test");
    c.spoil(dir.path());
    // The argument "example" is the label tried under the wildcard: with the default domain it
    // becomes example.vesk.test, the name seen in the wildcard cases' causes.
    Check got = checkCertificates(dir.path(), config::Config{}, "example", now);
    std::string want = c.cause;
    // Fills in the temporary directory, whose path is not known when the table is written. Only
    // the first $D is replaced, which is enough as no cause holds more than one.
    if (auto p = want.find("$D"); p != std::string::npos) want.replace(p, 2, dir.path());
    if (want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.cause;
      EXPECT_TRUE(got.detail.starts_with("in " + dir.path() + ", valid until ")) << got.detail;
      continue;
    }
    // A prefix is compared because some causes go on with text the table leaves out, such as the
    // date after "is not valid before ". The advice below is compared whole and is the same for
    // each kind of problem.
    EXPECT_TRUE(got.cause.starts_with(want)) << c.name << ": " << got.cause;
    EXPECT_EQ(got.fix,
              "Make them with mkcert in " + dir.path() +
                  ": mkcert traefik.test mail.test store.test sms.test && mkcert '*.vesk.test' vesk.test (mkcert "
                  "names the files as vesk expects).");
  }
}

// The root domain decides which file names are looked for: with "pi" the set made here passes,
// while the default configuration looks for other names in the same directory and finds none.
TEST(DoctorCertificates, ExpiryAndRootDomain) {
  TempDir dir;
  testing::make_stack_certificates(dir.path(), "pi");
  config::Config pi{"pi"};
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(checkCertificates(dir.path(), pi, "example", now).ok());
  // The default domain's files are not there.
  EXPECT_TRUE(checkCertificates(dir.path(), config::Config{}, "example", now).cause.starts_with("missing from "));

  // Formats a time as a UTC date, the form the causes use. Ten characters and the terminating null
  // fit in the 16-byte buffer.
  auto day = [](std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&secs));
    return std::string(buf);
  };
  // Both run out together, 30 days from now.
  const std::string end = day(now + std::chrono::hours(24 * 30));
  // Time is moved by passing a later moment, not by making new files: 31 days ahead is past the
  // 30-day end of both certificates. Both problems must appear, service certificate first, joined
  // by a semicolon.
  EXPECT_EQ(checkCertificates(dir.path(), pi, "example", now + std::chrono::hours(24 * 31)).cause,
            "traefik.pi+3.pem expired on " + end + "; _wildcard.vesk.pi+1.pem expired on " + end);

  // One made expired: its end date is named.
  make_certificate(dir / "traefik.pi+3.pem", dir / "traefik.pi+3-key.pem",
                   {{"traefik.pi", "mail.pi", "store.pi", "sms.pi"}, -30, -2});
  // The numbers -30 and -2 are days relative to today, so this certificate ended two days ago,
  // which is the 48 hours subtracted here. The wildcard is still valid and must not be mentioned.
  EXPECT_EQ(checkCertificates(dir.path(), pi, "example", now).cause,
            "traefik.pi+3.pem expired on " + day(now - std::chrono::hours(48)));
}

// ---------------------------------------------------------------------------
// Ports and hosts

std::vector<std::pair<int, PortUse>> probed(const std::vector<int>& ports) {
  // Pairs each port with the result of a real probe, in the order given, which is the form
  // checkPorts takes. The sockets must be open or closed as wanted before this is called.
  std::vector<std::pair<int, PortUse>> out;
  for (int p : ports) out.emplace_back(p, probePort(p));
  return out;
}

TEST(DoctorPorts, FreeOrHeldByTheStacksLB) {
  // A port counts as held whether its listener is bound to loopback alone or to all addresses, so
  // both kinds are tried.
  for (uint32_t address : {INADDR_LOOPBACK, INADDR_ANY}) {
    Listener held(address);
    EXPECT_EQ(probePort(held.port()), PortUse::Held);
    Listener gone;
    gone.close();
    EXPECT_EQ(probePort(gone.port()), PortUse::Free);
  }

  Listener held;
  Listener held2;
  Listener gone;
  gone.close();
  const std::string p = std::to_string(held.port());
  const std::string p2 = std::to_string(held2.port());
  int asked = 0;
  // Wraps a ready answer as the callback checkPorts uses to learn the lb's ports. The answer is
  // copied into the callback, while the counter is shared by reference so the test can tell how
  // often it was called.
  auto lb = [&](Result<std::vector<int>> answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  // Exactly one of detail and cause is filled in: detail for a pass, cause for a failure. An Error
  // in lb_ports stands for an engine that could not say, which must be worded as unknown and not
  // as another program holding the port.
  struct Case {
    std::vector<int> ports;
    Result<std::vector<int>> lb_ports;
    std::string detail, cause;
  } cases[] = {
      {{gone.port()}, std::vector<int>{}, "free", ""},
      {{held.port()}, std::vector<int>{held.port(), 443}, "held by the stack's lb", ""},
      {{gone.port(), held.port()}, std::vector<int>{}, "", "port " + p + " is held by another program"},
      {{held.port()}, Error("Cannot connect to the Docker daemon"), "",
       "port " + p + " is in use, and whether by the stack's lb is unknown: Cannot connect to the Docker daemon"},
      {{held.port(), held2.port()}, std::vector<int>{}, "", "ports " + p + " and " + p2 + " are held by another program"},
      {{held.port(), held2.port()}, Error("Cannot connect to the Docker daemon"), "",
       "ports " + p + " and " + p2 +
           " are in use, and whether by the stack's lb is unknown: Cannot connect to the Docker daemon"},
  };
  for (const auto& c : cases) {
    // The counter is shared by all cases, so it is cleared before each to count that case's calls
    // alone.
    asked = 0;
    Check got = checkPorts(probed(c.ports), lb(c.lb_ports));
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(got.cause, c.cause);
    // A lone free port needs no question to the engine. Once a port is taken, one question must do
    // for all of them: the cases with two held ports still expect a count of 1.
    EXPECT_EQ(asked, c.ports == std::vector<int>{gone.port()} ? 0 : 1) << "the engine is asked only about a taken port";
  }
  // With one free and one held port, the title names both, but the lsof command in the advice is
  // for the held one.
  Check two = checkPorts(probed({gone.port(), held.port()}), lb(std::vector<int>{}));
  EXPECT_EQ(two.title, "ports " + std::to_string(gone.port()) + " and " + p);
  EXPECT_NE(two.fix.find("lsof -nP -iTCP:" + p + " -sTCP:LISTEN"), std::string::npos) << two.fix;
}

TEST(DoctorHosts, OnlyLoopbackAnswersPass) {
  auto wait = std::chrono::milliseconds(3000);
  Check good = checkHosts({"localhost", "127.0.0.2", "::1"}, "test", wait);
  EXPECT_TRUE(good.ok()) << good.cause;

  Check elsewhere = checkHosts({"localhost", "192.0.2.7"}, "test", wait);
  EXPECT_EQ(elsewhere.cause, "192.0.2.7 resolves to 192.0.2.7, not to this machine");
  EXPECT_EQ(elsewhere.fix,
            "Make test and every name below it resolve to 127.0.0.1, in one of the ways below. Or use the root "
            "domain localhost, which browsers and curl resolve to this machine with no set-up: vesk config "
            "set-domain localhost, then vesk install --force.");

  // Names reserved never to resolve, grouped; a resolver that cannot be
  // reached is given up on in time instead.
  Check none = checkHosts({"nosuch.invalid", "localhost", "other.invalid", "192.0.2.7"}, "test", wait);
  // The exact wording is compared only if the resolver answered in time. The two unresolvable
  // names are given apart, at positions one and three, yet must be joined in one phrase ahead of
  // the host that points elsewhere.
  if (none.cause.find("no answer within 3s for nosuch.invalid, other.invalid") == std::string::npos) {
    EXPECT_EQ(none.cause,
              "nosuch.invalid and other.invalid do not resolve; 192.0.2.7 resolves to 192.0.2.7, not to this machine");
  }
}

// Browsers answer *.localhost themselves: the system resolver's silence is
// no fault there, an answer pointing elsewhere still is.
TEST(DoctorHosts, UnderLocalhostTheBrowserPathNeedsNoResolver) {
  auto wait = std::chrono::milliseconds(3000);
  struct Case {
    const char* root;
    std::vector<std::string> hosts;
    bool ok;
    std::string said;  // in the detail when ok, else in the cause
  } cases[] = {
      {"localhost", {"localhost", "nosuch.invalid"}, true,
       "browsers resolve *.localhost to this machine by themselves; the system resolver does not answer "
       "nosuch.invalid, so programs that ask it need /etc/hosts lines"},
      {"dev.localhost", {"nosuch.invalid"}, true, "browsers resolve *.dev.localhost to this machine"},
      {"localhost", {"localhost", "192.0.2.7"}, false, "192.0.2.7 resolves to 192.0.2.7, not to this machine"},
      {"test", {"nosuch.invalid"}, false, "nosuch.invalid does not resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    Check got = checkHosts(c.hosts, c.root, wait);
    EXPECT_EQ(got.ok(), c.ok) << got.cause;
    const std::string& text = c.ok ? got.detail : got.cause;
    if (text.find("no answer within") == std::string::npos) {  // else a resolver that cannot be reached
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
    }
    if (!c.ok) {
      // Advising a move to the root domain localhost makes sense only when it is not the root
      // already. So the advice must hold that command for "test" and leave it out for "localhost".
      EXPECT_EQ(got.fix.find("set-domain localhost") != std::string::npos, std::string(c.root) != "localhost")
          << got.fix;
    }
  }
}

TEST(DoctorHosts, StepsForEachPlatform) {
  const std::vector<std::string> known = {"traefik.test", "app.vesk.test", "app-feature.vesk.test"};
  const std::vector<std::string> hosts_lines = {"127.0.0.1 traefik.test", "127.0.0.1 app.vesk.test",
                                                "127.0.0.1 app-feature.vesk.test"};
  // The number of steps includes the hosts-file way at the end. That is why Other has one step and
  // no lines listed here, while Linux has two dnsmasq ways before it.
  struct Case {
    Platform platform;
    size_t steps;
    std::vector<std::string> lines;  // some lines the steps must hold, in order
  } cases[] = {
      {Platform::MacOS, 2,
       {"brew install dnsmasq", "echo 'address=/test/127.0.0.1' >> \"$(brew --prefix)/etc/dnsmasq.conf\"",
        "sudo brew services start dnsmasq", "sudo mkdir -p /etc/resolver",
        "echo 'nameserver 127.0.0.1' | sudo tee /etc/resolver/test"}},
      {Platform::Linux, 3,
       {"printf 'listen-address=127.0.0.1\\nport=5354\\nbind-interfaces\\naddress=/test/127.0.0.1\\n' | sudo tee "
        "/etc/dnsmasq.d/vesk.conf",
        "printf '[Resolve]\\nDNS=127.0.0.1:5354\\nDomains=~test\\n' | sudo tee /etc/systemd/resolved.conf.d/vesk.conf",
        "sudo systemctl restart dnsmasq systemd-resolved",
        "printf '[main]\\ndns=dnsmasq\\n' | sudo tee /etc/NetworkManager/conf.d/vesk.conf",
        "echo 'address=/test/127.0.0.1' | sudo tee /etc/NetworkManager/dnsmasq.d/vesk.conf"}},
      {Platform::Other, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.platform));
    std::vector<Step> steps = hostSteps(c.platform, "test", known);
    ASSERT_EQ(steps.size(), c.steps);
    std::vector<std::string> all;
    // Joins the lines of every step but the last, which is compared separately below. Writing the
    // bound as i + 1 < size avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < steps.size(); ++i) all.insert(all.end(), steps[i].lines.begin(), steps[i].lines.end());
    auto at = all.begin();
    for (const auto& want : c.lines) {
      // Each search starts where the previous one ended, so the wanted lines must appear in this
      // order, though others may stand between them. After a miss the position stays at the end,
      // and the lines that follow are reported as well.
      at = std::find(at, all.end(), want);
      EXPECT_NE(at, all.end()) << "missing or out of order: " << want;
    }
    // The last way is always the hosts file, with every known host.
    EXPECT_EQ(steps.back().lines, hosts_lines);
  }
}

// ---------------------------------------------------------------------------
// The whole run

// The engine's side of the wire: the version, and one listing of the
// stack's containers; every request recorded. With failure set, every
// request fails with it.
// How the engine answers /version: its body, after a delay, or a failure.
struct VersionAnswer {
  std::string body = R"({"Version":"20.10.24","ApiVersion":"1.41","Os":"linux"})";
  // The delay is served before the failure is returned, so the two together imitate a request that
  // runs for a while and then times out.
  std::chrono::milliseconds delay{0};
  std::optional<Error> failure = std::nullopt;
};

class FakeEngine : public docker::Transport {
 public:
  // The vector is borrowed and must outlive the engine. It belongs to the test because the engine
  // itself is handed over to the client and can no longer be reached from outside.
  FakeEngine(std::vector<std::string>* seen, std::string containers, std::optional<Error> failure = std::nullopt,
             VersionAnswer version = {})
      : seen_(seen), containers_(std::move(containers)), failure_(std::move(failure)), version_(std::move(version)) {}
  Result<docker::HTTPResponse> request(const std::string& method, const std::string& path,
                                       const std::string&) override {
    // Recorded before any failure is returned, so a request that fails still counts as asked.
    seen_->push_back(method + " " + path);
    if (failure_) return *failure_;
    docker::HTTPResponse r{200, {}, ""};
    if (path == "/_ping") {
      // The ping announces API version 1.41 in a header, and the paths below carry the same
      // number. Changing one without the other would send the later requests to the 404 branch.
      r.headers["api-version"] = "1.41";
      r.body = "OK";
    } else if (path == "/v1.41/version") {
      std::this_thread::sleep_for(version_.delay);
      if (version_.failure) return *version_.failure;
      r.body = version_.body;
    } else if (path.starts_with("/v1.41/containers/json?all=1&filters=")) {
      r.body = containers_;
    } else {
      // Any other path gets a 404 in the engine's error form. The request for a single container's
      // record, /v1.41/containers/id-lb/json, ends up here too.
      r.status = 404;
      r.body = R"({"message":"page not found"})";
    }
    return r;
  }

 private:
  std::vector<std::string>* seen_;
  std::string containers_;
  std::optional<Error> failure_;
  VersionAnswer version_;
};

std::string container(const std::string& service, const std::string& state, const std::string& status,
                      const std::string& ports = "[]") {
  // Builds one entry of the engine's container listing by joining raw strings. The service name
  // goes into the id, the name and the label, and ports is pasted in as ready JSON, so it must be
  // valid by itself.
  return R"({"Id":"id-)" + service + R"(","Names":["/vesk-)" + service + R"(-1"],"State":")" + state +
         R"(","Status":")" + status + R"(","Ports":)" + ports +
         R"(,"Labels":{"com.docker.compose.project":"vesk","com.docker.compose.service":")" + service + R"("}})";
}

Result<std::unique_ptr<dockercompose::Service>> fakeStack(std::vector<std::string>* seen, std::string containers,
                                                          std::optional<Error> failure = std::nullopt,
                                                          VersionAnswer version = {}) {
  // Ownership runs from the service to the client to the fake transport. Only the seen vector
  // stays with the caller, which must keep it alive as long as the service.
  return std::make_unique<dockercompose::Service>(
      dockercompose::NewCommandRunner(dockercompose::Display::None),
      std::make_unique<docker::Client>(
          std::make_unique<FakeEngine>(seen, std::move(containers), failure, std::move(version))),
      dockercompose::AssumeYes::No);
}

// A temporary home (installed when asked) and a PATH whose docker is a
// script answering `docker compose version --short`.
struct Machine {
  // The order of the members matters: home and env are initialised from dir, so dir comes first.
  // Destruction runs the other way round, so the environment is put back before the directory
  // goes.
  TempDir dir;
  std::string home = dir / "home";
  ScopedEnv env{{"VESK_HOME", home},
                {"VESK_CERTS_DIR", std::nullopt},
                {"DOCKER_API_VERSION", std::nullopt},
                {"PATH", dir / "bin"},
                // Only the stand-in docker answers: no Compose plugin of
                // this machine's is found and run directly.
                {"DOCKER_CONFIG", dir / "docker"},
                {"VESK_TEST_DOCKER_PLUGIN_DIRS", dir / "system-plugins"}};

  explicit Machine(const std::string& compose_script = "echo 2.40.3") {
    ::mkdir((dir / "bin").c_str(), 0755);
    // The script answers one command and for other arguments prints nothing and succeeds. PATH
    // holds only this directory, so compose_script should keep to what the shell has built in,
    // such as echo and exit.
    write_text(dir / "bin/docker",
               "#!/bin/sh\nif [ \"$1 $2 $3\" = 'compose version --short' ]; then " + compose_script + "; fi\n");
    ::chmod((dir / "bin/docker").c_str(), 0755);
  }
  // Runs the real installer, so the files checked later are those it writes now, and then adds
  // certificates for the root domain test. A failed ASSERT leaves only this method, not the test
  // that called it.
  void install() {
    auto in = compose::NewDefaultInstaller();
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(in->Install(compose::Force::No, compose::DryRun::No).status.ok());
    testing::make_stack_certificates(home + "/certs", "test");
  }
};

Settings quick(std::vector<int> ports) {
  Settings s;
  s.ports = std::move(ports);
  // Shortens the wait for name lookups to one second, so that a machine without a working resolver
  // does not hold up each run.
  s.lookup_time = std::chrono::milliseconds(1000);
  return s;
}

TEST(Doctor, AsksTheEngineOnceAndReportsTheStack) {
  Machine m;
  m.install();
  // The probe looks at real sockets, so the port in the fake listing must truly be in use. The
  // listing below publishes this same number for the lb, which makes the two accounts agree.
  Listener port80;  // stands for a port the stack's lb publishes
  std::string list = "[" +
                     container("lb", "running", "Up 2 minutes",
                               R"([{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":)" + std::to_string(port80.port()) +
                                   R"(,"Type":"tcp"},{"PrivatePort":8080,"Type":"tcp"}])") +
                     "," + container("db", "running", "Up (healthy)") + "," +
                     container("cache", "exited", "Exited (0) 1 minute ago") + "," +
                     container("store", "running", "Up (unhealthy)") + "," +
                     container("mail", "running", "Up (health: starting)") + "]";
  std::vector<std::string> seen;
  Report r = doctor::Run(fakeStack(&seen, list), quick({port80.port()}));

  std::vector<std::string> names;
  for (const auto& c : r.checks) names.push_back(c.name);
  // The order is part of what is tested, since the names are compared as a list.
  EXPECT_EQ(names, (std::vector<std::string>{"docker", "compose", "engine", "home", "config", "state", "assets",
                                             "certificates", "hosts", "ports", "services"}));
  EXPECT_EQ(find(r, "docker").detail, m.dir / "bin/docker");
  EXPECT_EQ(find(r, "compose").detail, "2.40.3");
  EXPECT_EQ(find(r, "engine").detail, "Docker Engine 20.10.24, API 1.41");
  EXPECT_EQ(find(r, "home").detail, m.home);
  EXPECT_EQ(find(r, "config").detail, "root domain test");
  EXPECT_EQ(find(r, "state").detail, "0 databases, 0 buckets, 0 projects, 0 forks");
  EXPECT_EQ(find(r, "assets").detail, "as 'vesk install' writes them for test");
  EXPECT_TRUE(find(r, "certificates").ok()) << find(r, "certificates").cause;
  EXPECT_EQ(find(r, "ports").detail, "held by the stack's lb");
  const Check& services = find(r, "services");
  // Each container shows one outcome: cache has exited, sms is absent from the listing and so was
  // not created, store is unhealthy and mail is starting. The lb and db are not mentioned, and the
  // log command in the advice names only store.
  EXPECT_EQ(services.cause, "down: cache (exited), sms (not created); unhealthy: store; starting: mail");
  EXPECT_EQ(services.fix, "Run 'vesk up'. See why in the logs: docker compose -p vesk logs store.");
  EXPECT_FALSE(r.ok());
  // The lb's listing says nothing of its health: its record is asked.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /_ping", "GET /v1.41/version", seen[2],
                                            "GET /v1.41/containers/id-lb/json"}));
  EXPECT_TRUE(seen[2].starts_with("GET /v1.41/containers/json?all=1&filters=")) << seen[2];
}

// The hosts-file way lists every host known: the stack's, and each
// recorded project's and fork's.
TEST(Doctor, HostStepsNameEveryRecordedHost) {
  Machine m;
  m.install();
  state::State st = state::DefaultState();
  // The project records no hostname, so its host must be built from the name as shop.vesk.test.
  // The fork's host is taken as recorded.
  st.Projects["shop"].Name = "shop";
  st.Forks["shop-feat"].ID = "shop-feat";
  st.Forks["shop-feat"].Hostname = "shop-feat.vesk.test";
  auto text = state::encode(st);
  ASSERT_TRUE(text.ok());
  // Replaces the empty state the installer wrote. The recorded hosts are expected after the four
  // service hosts, project before fork.
  write_text(m.home + "/state.json", *text);
  Report r = doctor::Run(Error("no engine"), quick({}));
  const Check& hosts = find(r, "hosts");
  // The steps are given only when the check fails. A machine that already resolves these names has
  // nothing to show, so the test is skipped there.
  if (hosts.ok()) GTEST_SKIP() << "this machine resolves *.test: " << hosts.detail;
  ASSERT_FALSE(hosts.steps.empty());
  EXPECT_EQ(hosts.steps.back().lines,
            (std::vector<std::string>{"127.0.0.1 traefik.test", "127.0.0.1 mail.test", "127.0.0.1 store.test",
                                      "127.0.0.1 sms.test", "127.0.0.1 shop.vesk.test",
                                      "127.0.0.1 shop-feat.vesk.test"}));
}

// Reachable is what /_ping says. A slow or failing /version is reported
// as that, and the engine is named as it names itself.
TEST(Doctor, TheEngineAsItAnswers) {
  Machine m;
  m.install();
  using std::chrono::milliseconds;
  // The platform name here is only a system description, so the engine must be named after its
  // component, Podman Engine.
  const std::string podman =
      R"({"Platform":{"Name":"linux/amd64/debian-12"},"Components":[{"Name":"Podman Engine","Version":"4.3.1"}],)"
      R"("Version":"4.3.1","ApiVersion":"1.41"})";
  // The raw string uses the delimiter j because the text holds a closing bracket followed by a
  // quote, after 167172, which would end a plain raw string. Here the component is just called
  // Engine, and the platform name is the one to show.
  const std::string desktop =
      R"j({"Platform":{"Name":"Docker Desktop 4.34.2 (167172)"},"Components":[{"Name":"Engine","Version":"27.2.0"}],)j"
      R"("Version":"27.2.0","ApiVersion":"1.47"})";
  const Error timed_out("engine request GET /v1.41/version at unix:///run/podman.sock timed out after 3s");
  // The desktop body states API 1.47 while the ping says 1.41, so both numbers appear in the
  // detail. In the last two cases /version fails but the engine still passes, described by its
  // ping alone.
  struct Case {
    const char* name;
    VersionAnswer version;
    std::string detail;
  } cases[] = {
      {"docker", {}, "Docker Engine 20.10.24, API 1.41"},
      {"podman", {podman}, "Podman Engine 4.3.1, API 1.41"},
      {"docker desktop", {desktop}, "Docker Desktop 4.34.2 (167172) 27.2.0, API 1.47 (vesk uses API 1.41)"},
      {"slow", {podman, milliseconds(1100)}, "Podman Engine 4.3.1, API 1.41; slow: /version took 1.1s"},
      {"too slow", {podman, milliseconds(300), timed_out}, "answers /_ping, API 1.41; slow: /version took more than 0.3s"},
      {"failing", {podman, milliseconds(0), Error("Error response from daemon: boom")},
       "answers /_ping, API 1.41; /version failed: Error response from daemon: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    Report r = doctor::Run(fakeStack(&seen, "[]", std::nullopt, c.version), quick({}));
    const Check& engine = find(r, "engine");
    EXPECT_TRUE(engine.ok()) << engine.cause;
    // A time is at least the delay, and only a loaded machine makes it more.
    const size_t took = c.detail.find("took ");
    if (took == std::string::npos) {
      EXPECT_EQ(engine.detail, c.detail);
    } else {
      // Searching from "took " skips the digits of the version numbers before it. The text up to
      // the measured time must match exactly; the time itself, such as 1.1, is a lower bound, and
      // stod stops at the closing s.
      const size_t number = c.detail.find_first_of("0123456789", took);
      EXPECT_EQ(engine.detail.substr(0, number), c.detail.substr(0, number));
      EXPECT_GE(std::stod(engine.detail.substr(number)), std::stod(c.detail.substr(number))) << engine.detail;
      EXPECT_TRUE(engine.detail.ends_with("s")) << engine.detail;
    }
    // A /version that is slow or fails must not lead the later checks to treat the engine as
    // unreachable.
    EXPECT_NE(find(r, "services").cause, "the Docker engine is not reachable");
  }
}

TEST(Doctor, AnEngineThatDoesNotAnswerIsAskedOnce) {
  Machine m;
  m.install();
  Listener taken;
  const Error wedged("engine request GET /_ping at unix:///run/docker.sock timed out after 3s");
  // Covers both ways an engine can be out of reach: a client whose every request fails, and no
  // client at all. The reports must agree; only the number of requests differs, one ping against
  // none.
  for (bool with_client : {true, false}) {
    std::vector<std::string> seen;
    Report r = doctor::Run(with_client ? fakeStack(&seen, "[]", wedged) : Result<std::unique_ptr<dockercompose::Service>>(wedged),
                   quick({taken.port()}));
    EXPECT_EQ(seen.size(), with_client ? 1u : 0u);
    EXPECT_EQ(find(r, "engine").cause, wedged.message());
    EXPECT_EQ(find(r, "engine").fix,
              "Start Docker, or point DOCKER_HOST or the docker context (docker context ls) at a running engine.");
    EXPECT_EQ(find(r, "services").cause, "the Docker engine is not reachable");
    // The taken port is still found without the engine, because the probe is local. What stays
    // unknown is who holds it, and the engine's own error is given as the reason.
    EXPECT_EQ(find(r, "ports").cause, "port " + std::to_string(taken.port()) +
                                          " is in use, and whether by the stack's lb is unknown: " + wedged.message());
    // What needs no engine is still checked.
    EXPECT_TRUE(find(r, "assets").ok());
    EXPECT_TRUE(find(r, "certificates").ok());
  }
}

TEST(Doctor, ToolsAndTheirVersions) {
  // The version is judged by its leading numbers: v2.29.0-desktop.1 passes in spite of its prefix
  // and suffix, and 2.24.6+ds1 fails because 2.24 is below 2.29. A script that exits with 1 is
  // taken as a missing plugin.
  struct Case {
    const char* script;  // the fake docker's answer to `compose version --short`
    std::string compose_cause;
  } cases[] = {
      {"echo v2.29.0-desktop.1", ""},
      {"echo 2.24.6+ds1", "version 2.24.6+ds1 is older than 2.29, which vesk needs for JSON progress"},
      {"echo \"docker: 'compose' is not a docker command.\" >&2; exit 1",
       "the docker compose plugin is not installed: install Docker with the Compose v2 plugin (docker compose 2.29 "
       "or later)"},
      {"echo dev", "unrecognised version \"dev\""},
  };
  for (const auto& c : cases) {
    Machine m(c.script);
    Report r = doctor::Run(Error("no engine"), quick({}));
    EXPECT_TRUE(find(r, "docker").ok());
    EXPECT_EQ(find(r, "compose").cause, c.compose_cause) << c.script;
  }
  Machine m;
  // Hides even the scripted docker by pointing PATH at a directory that does not exist. Declared
  // after m, it is undone first, so the two changes of PATH unwind in the right order.
  ScopedEnv no_docker({{"PATH", m.dir / "nothing"}});
  Report r = doctor::Run(Error("no engine"), quick({}));
  EXPECT_EQ(find(r, "docker").cause, "docker is not on PATH");
  EXPECT_EQ(find(r, "docker").fix, "Install Docker with the Compose v2 plugin (docker compose 2.29 or later).");
  EXPECT_EQ(find(r, "compose").cause, "it needs the docker command");
}

// Every file below dir with its content, for telling that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keys are paths relative to dir, so a file in a subdirectory appears as traefik/traefik.yml.
  // Names and contents are compared, but not modes or times.
  std::map<std::string, std::string> out;
  for (const auto& name : testing::list_dir(dir)) {
    std::string path = dir + "/" + name;
    if (fs::kind_of(path).value() == fs::Kind::Directory) {
      // A directory gets an entry of its own, marked by the trailing slash, so that one created
      // empty would still show up as a change.
      out[name + "/"] = "";
      for (const auto& [k, v] : snapshot(path)) out[name + "/" + k] = v;
    } else {
      out[name] = testing::read_text(path);
    }
  }
  return out;
}

TEST(Doctor, HomeProblemsNameTheirFixAndChangeNothing) {
  // Only the checks named in causes and fixes are looked at, so a case need not list everything
  // else its damage affects. In the first case the missing config.json and state.json count as
  // passes, since defaults apply before an install.
  struct Case {
    const char* name;
    bool install;
    std::function<void(const std::string& home)> spoil;
    std::map<std::string, std::string> causes;  // check name to the start of its cause; "" for a pass
    std::map<std::string, std::string> fixes;
  } cases[] = {
      {"not installed", false, [](const std::string& home) { ::mkdir(home.c_str(), 0755); },
       {{"home", "not installed: $H/compose.yml is missing"},
        {"config", ""},
        {"state", ""},
        {"assets", "missing: compose.yml, traefik/dynamic/tls.yml, traefik/traefik.yml"},
        {"services", "the stack is not installed"}},
       {{"home", "Run 'vesk install'."}, {"assets", "Run 'vesk install'."}}},
      {"domain changed since install", true,
       [](const std::string& home) { ASSERT_TRUE(config::Save(home + "/config.json", config::Config{"pi"}).ok()); },
       {{"config", ""}, {"assets", "differ from what 'vesk install' writes now: compose.yml, traefik/dynamic/tls.yml"}},
       {{"assets", "Run 'vesk install --force' (your compose.local.yml is kept), then 'vesk down' and 'vesk up'."}}},
      {"a file edited and one removed", true,
       [](const std::string& home) {
         // Spoils two files in different ways at once: the single cause must list the missing one
         // first and then the one that differs.
         write_text(home + "/traefik/traefik.yml", "edited: true\n");
         ::unlink((home + "/compose.yml").c_str());
       },
       {{"assets", "missing: compose.yml; differ from what 'vesk install' writes now: traefik/traefik.yml"}},
       {}},
      {"config.json broken", true, [](const std::string& home) { write_text(home + "/config.json", "{\"root_domain\": 7}"); },
       {{"config", "parsing config file: "},
        {"assets", "the root domain is unknown without a valid config.json"},
        {"certificates", "the root domain is unknown without a valid config.json"},
        {"hosts", "the root domain is unknown without a valid config.json"},
        {"state", ""}},
       {{"config", "Correct $H/config.json by hand, or remove it to go back to the root domain 'test'."}}},
      {"state.json broken", true, [](const std::string& home) { write_text(home + "/state.json", "{\"databases\": ["); },
       {{"state", "parsing state file: "}, {"config", ""}, {"assets", ""}},
       {{"state",
         "Repair $H/state.json by hand, or move it aside ('vesk install' writes an empty one; the databases and "
         "buckets it recorded are then forgotten)."}}},
      {"state.json from a newer vesk", true,
       [](const std::string& home) { write_text(home + "/state.json", "{\"version\": 9}"); },
       {{"state", "state file version 9 is newer than this vesk (4); upgrade vesk"}},
       {{"state", "Upgrade vesk."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.install) m.install();
    c.spoil(m.home);
    // Taken after the damage and before the run, and over the whole temporary directory, not just
    // the home. A file the run created, repaired or removed anywhere below it makes the comparison
    // fail.
    auto before = snapshot(m.dir.path());
    std::vector<std::string> seen;
    Report r = doctor::Run(fakeStack(&seen, "[]"), quick({}));
    EXPECT_EQ(snapshot(m.dir.path()), before);
    auto expand = [&](std::string s) {
      if (auto p = s.find("$H"); p != std::string::npos) s.replace(p, 2, m.home);
      return s;
    };
    for (const auto& [name, cause] : c.causes) {
      const Check& got = find(r, name);
      if (cause.empty()) {
        EXPECT_TRUE(got.ok()) << name << ": " << got.cause;
      } else {
        // Only the start is compared, because after a prefix such as "parsing config file: " comes
        // the parser's own message.
        EXPECT_TRUE(got.cause.starts_with(expand(cause))) << name << ": " << got.cause;
      }
    }
    // Advice is compared whole, unlike the causes, with $H replaced by this machine's home.
    for (const auto& [name, fix] : c.fixes) EXPECT_EQ(find(r, name).fix, expand(fix)) << name;
  }
}

}  // namespace
}  // namespace vesk::doctor
