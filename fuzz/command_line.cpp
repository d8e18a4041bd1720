// The command line: the words after the program name, through the real
// command tree, up to the point where a handler would run (which it never
// does here), and the completion engine the shell scripts call with
// whatever the user has typed. Words are separated by NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/options.h"
#include "cli/tree.h"

using namespace vesk;
using namespace vesk::cli;

namespace {

Args words(const uint8_t* data, size_t size) {
  Args out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      out.emplace_back();
    } else {
      out.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) out.clear();
  return out;
}

// What Dispatch does before the handler.
void parse(const Args& args) {
  opts() = Options{};
  auto root = BuildCommandTree();
  Found found = Lookup(*root, args);
  if (!CheckUnknownCommand(*root, found)) return;
  Command& cmd = *found.cmd;
  if (cmd.def().flag_parsing == FlagParsing::Off) return;
  auto positionals = ParseFlags(cmd, found.rest);
  if (!positionals) return;
  if (cmd.help_requested() || !cmd.has_handler()) {
    (void)HelpText(cmd);
    return;
  }
  (void)CheckArgs(cmd, *positionals);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Args args = words(data, size);
  parse(args);
  opts() = Options{};
  auto root = BuildCommandTree();
  (void)Complete(*root, args);
  return 0;
}
