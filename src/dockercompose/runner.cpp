#include "dockercompose/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "dockercompose/plugin.h"
#include "support/crypto.h"
#include "support/fs.h"
#include "support/strings.h"
#include "support/subprocess.h"

extern char** environ;

namespace vesk::dockercompose {
namespace {

constexpr const char* kInstallHint =
    "install Docker with the Compose v2 plugin (docker compose 2.29 or later)";

// Splits a byte stream into lines for a callback.
class LineSplitter {
 public:
  template <class F>
  void feed(std::string_view data, F&& on_line) {
    buf_.append(data);
    size_t start = 0, nl;
    while ((nl = buf_.find('\n', start)) != std::string::npos) {
      on_line(std::string_view(buf_).substr(start, nl - start));
      start = nl + 1;
    }
    buf_.erase(0, start);
  }
  template <class F>
  void finish(F&& on_line) {
    if (!buf_.empty()) on_line(std::string_view(buf_));
    buf_.clear();
  }

 private:
  std::string buf_;
};

std::string stripANSI(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    if (s[i] == '\r') continue;
    out += s[i];
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Compose settings the program decides itself. Left in place they would
// change what it prints or does: progress to standard output or another
// display, an interactive menu, orphans removed or silenced, v1 container
// names, or other files, env files or a project name than the ones the
// program passes (and reads itself). COMPOSE_PROFILES stays: profiles are
// the user's choice, and project loading honours it too.
constexpr std::array<std::string_view, 13> kOverriddenSettings = {
    "COMPOSE_ANSI",          "COMPOSE_COMPATIBILITY",  "COMPOSE_DISABLE_ENV_FILE", "COMPOSE_ENV_FILES",
    "COMPOSE_FILE",          "COMPOSE_IGNORE_ORPHANS", "COMPOSE_MENU",             "COMPOSE_PARALLEL_LIMIT",
    "COMPOSE_PATH_SEPARATOR", "COMPOSE_PROGRESS",     "COMPOSE_PROJECT_NAME",     "COMPOSE_REMOVE_ORPHANS",
    "COMPOSE_STATUS_STDOUT",
};

// The system plugin directories; the tests name their own instead, so that
// a Compose installed on the machine never answers for their stand-ins.
std::vector<std::string> systemPluginDirs() {
  const char* dirs = std::getenv("VESK_TEST_DOCKER_PLUGIN_DIRS");
  if (dirs == nullptr) return defaultSystemPluginDirs();
  std::vector<std::string> out;
  for (std::string_view rest = dirs; !rest.empty();) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) out.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return out;
}

// Runs `docker compose args...`: the Compose plugin directly where the
// docker client would run it, with the arguments and environment the client
// would give it, which spares starting the client and its metadata query
// of the plugin; through the client when no plugin is found or it cannot
// be started.
Result<proc::Outcome> runCompose(const std::vector<std::string>& args, const proc::Options& opt) {
  auto config = dockerConfigDir();
  std::string plugin = config.ok() ? findComposePlugin(*config, systemPluginDirs()) : "";
  if (!plugin.empty()) {
    std::vector<std::string> argv = {plugin, "compose"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options direct = opt;
    direct.env = pluginEnvironment(opt.env ? *opt.env : processEnvironment(), "docker");
    if (auto r = proc::run(argv, direct); r.ok()) return r;
  }
  std::vector<std::string> argv = {"docker", "compose"};
  argv.insert(argv.end(), args.begin(), args.end());
  return proc::run(argv, opt);
}

void writeLine(FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

class CommandRunner : public Runner {
 public:
  explicit CommandRunner(Display display) : display_(display) {}

  Result<std::string> identity(const Invocation& inv) override {
    auto config = dockerConfigDir();
    if (!config.ok()) return std::string();
    // Through the docker client, which plugin answers is its business.
    const std::string plugin = findComposePlugin(*config, systemPluginDirs());
    if (plugin.empty()) return std::string();
    struct stat st {};
    if (::stat(plugin.c_str(), &st) != 0) return std::string();
    std::string material = "compose\n" + plugin + '\0' + std::to_string(st.st_dev) + '\0' +
                           std::to_string(st.st_ino) + '\0' + std::to_string(st.st_size) + '\0' +
                           std::to_string(st.st_mtime) + '\0' + std::to_string(st.st_ctime) + "\nconfig\n";
    // The client's configuration (proxies, contexts) reaches Compose too.
    const std::string config_file = fs::join(*config, "config.json");
    if (auto bytes = fs::read_file(config_file); bytes.ok()) {
      material += *bytes;
    } else if (bytes.error().sys_errno() != ENOENT) {
      return std::string();
    } else {
      material += "(none)";
    }
    material += "\nargs\n";
    for (const auto& a : inv.global) material += a + '\0';
    material += '\n';
    for (const auto& a : inv.command) material += a + '\0';
    material += "\nenv\n";
    auto env = composeEnvironment(processEnvironment(), inv.environment);
    std::sort(env.begin(), env.end());
    for (const auto& e : env) material += e + '\0';
    VESK_TRY_ASSIGN(std::string digest, crypto::sha256(material));
    return crypto::hex(digest);
  }

  void show(const std::vector<Event>& events) override {
    for (const Event& e : events) {
      if (display_ == Display::JSON) writeLine(stdout, renderJSON(e));
      if (display_ == Display::Plain || display_ == Display::TTY) writeLine(stderr, renderPlain(e));
    }
  }

  Status run(const Invocation& inv) override {
    if (proc::find_program("docker").empty())
      return Error("docker command not found: " + std::string(kInstallHint));
    std::string sub = inv.command.empty() ? "" : inv.command.front();
    if (inv.output == Output::Logs) return runPassthrough(inv, "", sub);
    if (display_ == Display::TTY) return runPassthrough(inv, "tty", sub);
    Status st = runJSON(inv, sub);
    if (!st && display_ == Display::Plain && unsupportedJSON_) {
      // Compose before 2.29 has no JSON progress; its own plain display will do.
      return runPassthrough(inv, "plain", sub);
    }
    return st;
  }

 private:
  std::vector<std::string> argv(const Invocation& inv, const std::string& progress) const {
    std::vector<std::string> a;
    a.insert(a.end(), inv.global.begin(), inv.global.end());
    if (!progress.empty()) {
      a.push_back("--progress");
      a.push_back(progress);
    }
    a.insert(a.end(), inv.command.begin(), inv.command.end());
    return a;
  }

  Status finish(const Result<proc::Outcome>& r, const std::string& last_error,
                const std::string& printed, const std::string& sub) {
    if (!r.ok()) return r.error();
    // Interrupted from the terminal: Compose has had its say and cleaned up;
    // the run ends as an interrupted one, whatever Compose's own status.
    if (r->interrupt != 0) return Error::exit_status(128 + r->interrupt);
    if (r->exit_code == 0) return {};
    return Error(composeFailureMessage(last_error, printed, r->exit_code, sub));
  }

  // JSON progress from Compose, rendered as our JSON or plain display.
  Status runJSON(const Invocation& inv, const std::string& sub) {
    std::string error_message, last_raw, printed;
    LineSplitter lines;
    auto on_line = [&](std::string_view line) {
      ParsedLine p = parseProgressLine(line);
      switch (p.kind) {
        case LineKind::Error:
          error_message = p.message;
          break;
        case LineKind::Event:
          if (display_ == Display::JSON) writeLine(stdout, renderJSON(p.event));
          if (display_ == Display::Plain) writeLine(stderr, renderPlain(p.event));
          break;
        case LineKind::Other:
          if (trimmed(line).empty()) break;
          last_raw = trimmed(line);
          printed += last_raw + "\n";
          if (last_raw.find("unsupported --progress value") != std::string::npos ||
              last_raw.find("unknown flag: --progress") != std::string::npos)
            unsupportedJSON_ = true;
          // Not ours to hide (warnings, docker client messages); keep stdout JSON-only.
          if (!(display_ == Display::Plain && unsupportedJSON_)) writeLine(stderr, line);
          break;
      }
    };
    // What Compose prints on its standard output (BuildKit's records while
    // it builds, questions) stays off ours; the build records become events
    // of the display in use, like Compose's own.
    BuildProgress build;
    LineSplitter out_lines;
    std::vector<Event> build_events;
    auto showBuild = [&](const std::vector<Event>& events) {
      for (const Event& e : events) {
        if (display_ == Display::JSON) writeLine(stdout, renderJSON(e));
        if (display_ == Display::Plain) writeLine(stderr, renderPlain(e));
      }
    };
    auto on_out_line = [&](std::string_view line) {
      build_events.clear();
      if (!build.feed(line, build_events)) return writeLine(stderr, line);
      showBuild(build_events);
    };
    proc::Options opt;
    opt.env = composeEnvironment(processEnvironment(), inv.environment);
    opt.input = proc::Input::Null;
    opt.out = proc::Output::Stream;
    opt.on_out = [&](std::string_view chunk) { out_lines.feed(chunk, on_out_line); };
    opt.err = proc::Output::Stream;
    opt.on_err = [&](std::string_view chunk) { lines.feed(chunk, on_line); };
    auto r = runCompose(argv(inv, "json"), opt);
    lines.finish(on_line);
    out_lines.finish(on_out_line);
    build_events.clear();
    build.finish(build_events);
    showBuild(build_events);
    return finish(r, error_message.empty() ? last_raw : error_message, printed, sub);
  }

  // Compose draws its own display (or, for logs, container output goes to
  // our standard output) while its standard error is copied through to ours;
  // the last line it printed is kept as the error text.
  Status runPassthrough(const Invocation& inv, const std::string& progress,
                        const std::string& sub) {
    std::string last, printed;
    LineSplitter lines;
    auto on_line = [&](std::string_view line) {
      std::string clean = trimmed(stripANSI(line));
      if (clean.empty()) return;
      last = clean;
      printed += clean + "\n";
    };
    proc::Options opt;
    opt.env = composeEnvironment(processEnvironment(), inv.environment);
    opt.input = proc::Input::Null;
    opt.out = inv.output == Output::Logs ? proc::Output::Inherit : proc::Output::ToStderr;
    opt.err = proc::Output::Stream;
    opt.on_err = [&](std::string_view chunk) {
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
      std::fflush(stderr);
      lines.feed(chunk, on_line);
    };
    auto r = runCompose(argv(inv, progress), opt);
    lines.finish(on_line);
    return finish(r, last, printed, sub);
  }

  Display display_;
  bool unsupportedJSON_ = false;
};

}  // namespace

Result<std::string> Runner::identity(const Invocation&) { return std::string(); }

void Runner::show(const std::vector<Event>&) {}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> composeEnvironment(const std::vector<std::string>& ours, const Environment& extra) {
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto replaced = [&](std::string_view key) {
    for (auto s : kOverriddenSettings)
      if (s == key) return true;
    for (const auto& [k, v] : extra)
      if (k == key) return true;
    return false;
  };
  std::vector<std::string> out;
  for (const auto& entry : ours)
    if (!replaced(name(entry))) out.push_back(entry);
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  out.push_back("COMPOSE_PARALLEL_LIMIT=4");
  return out;
}

std::string composeFailureMessage(const std::string& last_error, const std::string& printed,
                                  int exit_code, const std::string& subcommand) {
  auto has = [&](const char* s) {
    return last_error.find(s) != std::string::npos || printed.find(s) != std::string::npos;
  };
  if (has("is not a docker command") || has("unknown command: docker compose") ||
      has("unknown docker command: \"compose\""))
    return "the docker compose plugin is not installed: " + std::string(kInstallHint);
  if (has("unsupported --progress value") || has("unknown flag: --progress"))
    return "docker compose is too old for progress reporting: " + std::string(kInstallHint);
  if (has("unknown flag: --yes") || has("unknown shorthand flag: 'y'"))
    return "docker compose is too old to answer its questions (--yes needs 2.34 or later): " +
           std::string(kInstallHint);
  if (!last_error.empty()) return last_error;
  return "docker compose " + subcommand + " failed with exit status " + std::to_string(exit_code);
}

std::optional<ComposeVersion> parseComposeVersion(std::string_view text) {
  text = strings::trim_space(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const bool digit = !text.empty() && text.front() >= '0' && text.front() <= '9';
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parts[i]);
    // Major and minor are required; the patch level may be missing.
    if (!digit || ec != std::errc()) {
      if (i < 2) return std::nullopt;
      break;
    }
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (i < 2) {
      if (text.empty() || text.front() != '.') {
        if (i == 0) return std::nullopt;
        break;
      }
      text.remove_prefix(1);
    }
  }
  return ComposeVersion{parts[0], parts[1], parts[2]};
}

Result<std::string> PluginVersion() {
  if (proc::find_program("docker").empty()) return Error("docker command not found: " + std::string(kInstallHint));
  VESK_TRY_ASSIGN(proc::Outcome r, runCompose({"version", "--short"}, {}));
  if (r.exit_code != 0) {
    return Error(composeFailureMessage("", r.err + r.out, r.exit_code, "version"));
  }
  std::string version(strings::trim_space(r.out));
  if (version.empty()) return Error("docker compose version printed nothing");
  return version;
}

std::unique_ptr<Runner> NewCommandRunner(Display display) {
  return std::make_unique<CommandRunner>(display);
}

}  // namespace vesk::dockercompose
