// Writers under stress: many at once on one home, and writers killed at
// random moments. Every file must stay whole and every update must land.
// VESK_KILLS sets the number of writers killed at work (default 100);
// scripts/killtest.sh kills a thousand and more, VESK_KILL_SEED repeats a
// sequence.
#include <gtest/gtest.h>

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "harness/run_vesk.h"
#include "state/state.h"
#include "support/fs.h"

namespace vesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isTemporary(const std::string& path) { return path.find(".tmp.") != std::string::npos; }

// Every regular file under root by its path relative to root, with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& root) {
  static std::map<std::string, std::string>* out;
  static size_t prefix;
  std::map<std::string, std::string> files;
  out = &files;
  prefix = root.size() + 1;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int flag, struct FTW*) {
        if (flag == FTW_F) (*out)[std::string(p).substr(prefix)] = read_text(p);
        return 0;
      },
      16, FTW_PHYS);
  return files;
}

std::vector<std::string> temporariesIn(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [path, _] : files)
    if (isTemporary(path)) out.push_back(path);
  return out;
}

// A checkout of project name, ready for `project migrate`, which records
// the project in state.json under the state lock.
std::string makeCheckout(const Sandbox& sb, const std::string& name) {
  const std::string dir = sb.root() + "/src/" + name;
  EXPECT_TRUE(fs::mkdir_all(dir, 0755).ok());
  write_text(dir + "/vesk.yml", "project: " + name + "\n");
  write_text(dir + "/.env.vesk", "APP_URL=https://" + name + ".vesk.test\n");
  return dir;
}

// The state with the times of project records left out: a run that was
// killed after its write stamped its own time.
Result<state::State> stateWithoutTimes(const std::string& text) {
  auto st = state::decode(text);
  if (!st) return st.error();
  for (auto& [_, p] : st->Projects) p.UpdatedAt = Time{};
  return st;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Fifty processes at once on one home, each with twenty read-modify-write
// cycles of the state store (counting up a record of its own under the
// lock, as every command that changes the state does) and twenty runs of
// `vesk config set-domain`.
TEST(FaultHarness, ConcurrentWritersLoseNoUpdate) {
  Sandbox sb;
  const std::string H = sb.vesk_home();
  const state::Manager store{H + "/state.json", H + "/state.json.lock"};
  ASSERT_TRUE(fs::mkdir_all(H, 0755).ok());
  constexpr int kProcs = 50, kCycles = 20;
  auto record = [](int p) { return "p" + std::to_string(p); };
  // Domains of different lengths, so interleaved bytes could not pass for a whole file.
  auto domain = [](int p, int c) { return std::string(1 + (p * 7 + c) % 40, 'd') + ".example"; };

  // The count kept in a record: every cycle must find the one before it.
  auto countUp = [&](const std::string& name, int from) -> Status {
    VESK_TRY_ASSIGN(state::Locked locked, store.Read());
    auto& r = locked.state.Databases[name];
    const std::string want = from == 0 ? "" : std::to_string(from);
    if (r.Password != want) return Error(name + ": found \"" + r.Password + "\" after writing \"" + want + "\"");
    r.Password = std::to_string(from + 1);
    return store.Write(locked.state);
  };

  const auto start = Clock::now();
  std::vector<pid_t> writers;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int c = 0; c < kCycles; ++c) {
        if (Status written = countUp(record(p), c); !written) {
          ++failures;
          std::fprintf(stderr, "state: %s\n", written.error().message().c_str());
        }
        auto r = sb.run({"config", "set-domain", domain(p, c)});
        if (r.exit_code != 0) {
          ++failures;
          std::fprintf(stderr, "config set-domain: %s", r.err.c_str());
        }
      }
      ::_exit(failures > 100 ? 100 : failures);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = waitFor(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed cycles of one writer";
  }
  std::fprintf(stderr, "concurrent writers: %d processes x %d cycles of the state store and config set-domain in %.1fs\n",
               kProcs, kCycles, secondsSince(start));

  auto files = filesUnder(H);
  auto st = state::decode(files["state.json"]);
  ASSERT_TRUE(st.ok()) << st.error().message();
  int lost = 0;
  for (int p = 0; p < kProcs; ++p) lost += kCycles - std::atoi(st->Databases[record(p)].Password.c_str());
  EXPECT_EQ(lost, 0) << "updates lost of " << kProcs * kCycles;
  auto cfg = config::Decode(files["config.json"]);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::set<std::string> written;
  for (int p = 0; p < kProcs; ++p)
    for (int c = 0; c < kCycles; ++c) written.insert(domain(p, c));
  EXPECT_TRUE(written.count(cfg->RootDomain)) << cfg->RootDomain;
  EXPECT_EQ(temporariesIn(files), std::vector<std::string>{});
}

// The writers of the home: each run changes what the one before it wrote.
struct Writer {
  std::string name;
  std::vector<std::string> args;
};

TEST(FaultHarness, KilledWritersLeaveWholeFiles) {
  const char* kills_env = std::getenv("VESK_KILLS");
  const int kKills = kills_env && *kills_env ? std::atoi(kills_env) : 100;
  const char* seed_env = std::getenv("VESK_KILL_SEED");
  const unsigned seed = seed_env && *seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10))
                                              : std::random_device{}();
  std::mt19937 rng(seed);
  Sandbox sb;
  const std::string H = sb.vesk_home();
  const std::vector<std::string> domains = {"a.test", "a-much-longer-root-domain.example"};
  std::vector<std::string> checkouts;
  for (int k = 0; k < 3; ++k) checkouts.push_back(makeCheckout(sb, "q" + std::to_string(k)));
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);

  std::vector<Writer> writers;
  for (const auto& d : domains) {
    writers.push_back({"config set-domain", {"config", "set-domain", d}});
    writers.push_back({"install --force", {"install", "--force"}});
    for (const auto& c : checkouts) writers.push_back({"project migrate", {"project", "migrate", "--path", c}});
  }
  // How long a whole run takes, per writer, so kills spread over it.
  std::map<std::string, double> runTime;
  for (const auto& w : writers) {
    auto t = Clock::now();
    auto r = sb.run(w.args);
    ASSERT_EQ(r.exit_code, 0) << w.name << ": " << r.err;
    runTime[w.name] = std::max(runTime[w.name], secondsSince(t));
  }

  struct Figures {
    int signals = 0, killed = 0, changed = 0, leftTemporary = 0;
  };
  std::map<std::string, Figures> figures;
  int killed = 0;
  const auto start = Clock::now();
  // Kills count when they caught the writer at work; a signal that comes
  // after it finished counts only as a run.
  for (int i = 0; killed < kKills; ++i) {
    ASSERT_LT(i, 5 * kKills + 100) << "writers keep finishing before the kill";
    const Writer& w = writers[static_cast<size_t>(i) % writers.size()];
    const std::string at = "run " + std::to_string(i) + " (" + w.name + ")";
    Figures& fig = figures[w.name];
    const auto before = filesUnder(H);
    ASSERT_EQ(temporariesIn(before), std::vector<std::string>{});

    pid_t pid = sb.start(w.args);
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::uniform_real_distribution<double>(0, runTime[w.name])(rng)));
    ::kill(pid, SIGKILL);
    ++fig.signals;
    if (WIFSIGNALED(waitFor(pid))) {
      ++fig.killed;
      ++killed;
    }
    const auto mid = filesUnder(H);

    // The same run again, whole: the next write of every file it touches.
    auto t = Clock::now();
    auto r = sb.run(w.args);
    ASSERT_EQ(r.exit_code, 0) << at << ": the run after the kill: " << r.err;
    runTime[w.name] = 0.5 * runTime[w.name] + 0.5 * secondsSince(t);
    const auto after = filesUnder(H);

    if (!temporariesIn(mid).empty()) ++fig.leftTemporary;
    EXPECT_EQ(temporariesIn(after), std::vector<std::string>{}) << at;
    bool changed = false;
    for (const auto& [path, text] : mid) {
      if (isTemporary(path)) continue;
      const auto old = before.find(path), now = after.find(path);
      if (old != before.end() && text == old->second) continue;
      changed = true;
      ASSERT_NE(now, after.end()) << at << ": " << path << " came and went";
      if (path == "state.json") {
        auto killedState = stateWithoutTimes(text), nextState = stateWithoutTimes(now->second);
        ASSERT_TRUE(killedState.ok()) << at << ": state.json: " << killedState.error().message();
        ASSERT_TRUE(nextState.ok()) << at << ": state.json: " << nextState.error().message();
        EXPECT_TRUE(*killedState == *nextState) << at << ": state.json neither old nor new";
        continue;
      }
      EXPECT_EQ(text, now->second) << at << ": " << path << " neither old nor new";
    }
    for (const auto& [path, _] : before) EXPECT_TRUE(mid.count(path)) << at << ": " << path << " went missing";
    if (changed) ++fig.changed;
    if (::testing::Test::HasFailure()) break;
  }

  auto cfg = config::Load(H + "/config.json");
  EXPECT_TRUE(cfg.ok());
  std::fprintf(stderr, "%d writers killed at work (seed %u) in %.1fs:\n", killed, seed, secondsSince(start));
  for (const auto& [name, f] : figures)
    std::fprintf(stderr, "  %-18s %4d killed of %4d signalled, %4d after changing a file, %4d leaving a temporary file\n",
                 name.c_str(), f.killed, f.signals, f.changed, f.leftTemporary);
}

}  // namespace
}  // namespace vesk::testing
