#include "cli/cli.h"

#include "cli/options.h"
#include "cli/tree.h"

namespace vesk::cli {

Options& opts() {
  static Options o;
  return o;
}

Status Execute(const std::vector<std::string>& args) {
  // Fresh defaults each run, so repeated runs in one process start alike.
  opts() = Options{};
  auto root = BuildCommandTree();
  return Dispatch(*root, args);
}

}  // namespace vesk::cli
