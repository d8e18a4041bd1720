#include "cli/cli.h"

#include "cli/options.h"

namespace vesk::cli {

Options& opts() {
  static Options o;
  return o;
}

Status Execute(const std::vector<std::string>& args) { return Error("command tree not built yet"); }

}  // namespace vesk::cli
