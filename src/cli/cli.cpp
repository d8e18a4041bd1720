#include "cli/cli.h"

#include "cli/options.h"
#include "cli/tree.h"

#include <cstdio>

#include "state/state.h"

namespace vesk::cli {

Options& opts() {
  static Options o;
  return o;
}

Status Execute(const std::vector<std::string>& args) {
  // Fresh defaults each run, so repeated runs in one process start alike.
  opts() = Options{};
  state::SetLockWaitNotice([] {
    std::fputs("Waiting for another vesk command to finish...\n", stderr);
    std::fflush(stderr);
  });
  auto root = BuildCommandTree();
  return Dispatch(*root, args);
}

}  // namespace vesk::cli
