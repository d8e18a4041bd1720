/*
 * Writes result documents to standard output and holds the confirmation dialogue on standard
 * error, so neither the prompt nor "Aborted." mixes with output that a script reads.
 */
#include "cli/output.h"

#include <fmt/format.h>

#include <cstdio>

#include "support/strings.h"
#include "support/term.h"

namespace vesk::cli {

void printJSON(const json::Value& doc) { fmt::print("{}\n", json::encode(doc, json::Layout::Indent4)); }

Result<Confirmed> confirm(const std::string& warning_and_prompt) {
  std::fputs(warning_and_prompt.c_str(), stderr);
  std::fflush(stderr);
  auto line = term::read_line();
  if (!line.ok()) return line.error().wrap("reading confirmation");
  if (strings::trim_space(*line) != "yes") {
    std::fputs("Aborted.\n", stderr);
    return Confirmed::No;
  }
  return Confirmed::Yes;
}

}  // namespace vesk::cli
