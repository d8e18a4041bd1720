#include "cli/frame.h"

#include "cli/options.h"
#include "dockercompose/service.h"
#include "paths/paths.h"
#include "projects/identity.h"
#include "support/fs.h"
#include "support/term.h"

namespace vesk::cli {

dockercompose::Display eventProcessor() {
  if (opts().json) return dockercompose::Display::JSON;
  if (term::stdout_is_terminal()) return dockercompose::Display::TTY;
  return dockercompose::Display::Plain;
}

Status checkInstalled() {
  auto compose = paths::Compose();
  if (!compose.ok()) return compose.error();
  auto st = fs::stat_path(*compose);
  if (!st.ok() && st.error().is_not_exist()) return Error("vesk not installed \u2014 run 'vesk install' first");
  return Status::Ok();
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
