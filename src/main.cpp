#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vesk::Status st = vesk::cli::Execute(args);
  std::fflush(stdout);
  if (st.ok()) return 0;
  if (int code = st.error().silent_exit_code(); code != 0) return code;
  std::fprintf(stderr, "%s\n", st.error().message().c_str());
  return 1;
}
