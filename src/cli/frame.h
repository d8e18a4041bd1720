#pragma once
// What the command frame offers the handlers that drive Compose.
#include "support/error.h"

namespace vesk::cli {

// The progress display handed to the Compose engine.
enum class Progress { JSON, TTY, Plain };

// JSON with --json; else the interactive display when standard output is a
// terminal (even though it draws on standard error); else plain lines.
Progress eventProcessor();

// Fails with "vesk not installed — run 'vesk install' first" only when the
// home's compose.yml does not exist; any other stat failure counts as
// installed, so a permission problem surfaces later with its real cause.
Status checkInstalled();

}  // namespace vesk::cli
