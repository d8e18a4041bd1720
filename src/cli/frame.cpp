#include "cli/frame.h"

#include <cstdlib>
#include <string>
#include <tuple>

#include "cli/options.h"
#include "dockercompose/service.h"
#include "paths/paths.h"
#include "projects/identity.h"
#include "support/fs.h"
#include "support/term.h"

namespace vesk::cli {

dockercompose::Display eventProcessor() {
  if (opts().json) return dockercompose::Display::JSON;
  // Compose's interactive display draws in colour and redraws in place,
  // neither of which a dumb terminal or NO_COLOR wants.
  if (term::stdout_colour() == term::Colour::On) return dockercompose::Display::TTY;
  return dockercompose::Display::Plain;
}

Status checkInstalled() {
  auto compose = paths::Compose();
  if (!compose.ok()) return compose.error();
  auto st = fs::stat_path(*compose);
  if (!st.ok() && st.error().is_not_exist()) return Error("vesk not installed \u2014 run 'vesk install' first");
  return Status::Ok();
}

// The installed compose.yml mounts $VESK_CERTS_DIR and $VESK_DATA_DIR,
// defaulting to ~/.config/vesk/certs and data: a home placed elsewhere
// passes its own, unless the user has set them.
Result<dockercompose::Environment> stackEnvironment() {
  const char* home = std::getenv("HOME");
  dockercompose::Environment env;
  for (auto [name, dir, leaf] : {std::tuple{"VESK_CERTS_DIR", &paths::Certs, "certs"},
                                 std::tuple{"VESK_DATA_DIR", &paths::Data, "data"}}) {
    if (const char* set = std::getenv(name); set && *set) continue;
    auto path = dir();
    if (!path.ok()) return path.error();
    if (home && *path == std::string(home) + "/.config/vesk/" + leaf) continue;  // Compose's own default
    env.emplace_back(name, *path);
  }
  return env;
}

Status checkVeskStackRunning() {
  VESK_TRY(checkInstalled());
  VESK_TRY_ASSIGN(auto stack, dockercompose::NewService(dockercompose::AssumeYes::Yes, dockercompose::Display::None));
  return projects::checkVeskStackRunning(*stack);
}

Status composeStepResult(Status st) {
  if (!st && dockercompose::IsLoadError(st.error())) return st.error().wrap("loading project");
  return st;
}

}  // namespace vesk::cli
