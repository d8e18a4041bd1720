#pragma once
// The edge to the Compose engine: the `docker compose` v2 command run as a
// child process with its standard input closed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dockercompose/progress.h"
#include "support/error.h"

namespace vesk::dockercompose {

enum class Output {
  Progress,  // the command reports progress through the chosen display
  Logs,      // container output goes straight to our standard output
};

// Variables set for Compose over the program's own environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct Invocation {
  std::vector<std::string> global;   // -p, -f, --env-file, --project-directory
  std::vector<std::string> command;  // subcommand, its flags, service names
  Output output = Output::Progress;
  Environment environment;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs one Compose command; a failure carries Compose's own error text.
  virtual Status run(const Invocation& invocation) = 0;
  // A digest of what a run of invocation would be given apart from the
  // files it reads: the Compose program, the docker client's
  // configuration, the arguments and the environment. Empty when that
  // cannot be told, so that nothing is taken for unchanged.
  virtual Result<std::string> identity(const Invocation& invocation);
  // Shows events through the display a run would use.
  virtual void show(const std::vector<Event>& events);
};

// The real `docker compose`, reporting progress through display.
std::unique_ptr<Runner> NewCommandRunner(Display display);

// Compose's environment: ours ("K=V" entries) without the COMPOSE_*
// settings that would change its output or behaviour, with extra set over
// it and its parallelism limited to four operations.
std::vector<std::string> composeEnvironment(const std::vector<std::string>& ours, const Environment& extra);
// This process's environment as "K=V" entries.
std::vector<std::string> processEnvironment();

// The message for a failed run: Compose's own error (its error record or
// the last line it printed), else the exit status. Missing or outdated
// tools, recognised anywhere in what was printed, are named with what to
// install.
std::string composeFailureMessage(const std::string& last_error, const std::string& printed,
                                  int exit_code, const std::string& subcommand);

// The oldest Compose the program drives: JSON progress came in 2.29.
struct ComposeVersion {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const ComposeVersion&) const = default;
};
inline constexpr ComposeVersion kMinComposeVersion{2, 29, 0};

// "2.40.3", "v2.29.1-desktop.1", "2.24.6+ds1-0+deb12u1": the leading
// numbers; nullopt when the text does not start with a version.
std::optional<ComposeVersion> parseComposeVersion(std::string_view text);

// The installed plugin's version text (`docker compose version --short`);
// a missing docker command or plugin fails as a run would.
Result<std::string> PluginVersion();

}  // namespace vesk::dockercompose
