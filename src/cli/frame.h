#pragma once
// What the command frame offers the handlers that drive Compose.
#include "dockercompose/progress.h"
#include "dockercompose/runner.h"
#include "support/error.h"

namespace vesk::cli {

// JSON with --json; else the interactive display when standard output is a
// terminal that takes colour (even though it draws on standard error);
// else plain lines.
dockercompose::Display eventProcessor();

// Fails with "vesk not installed — run 'vesk install' first" only when the
// home's compose.yml does not exist; any other stat failure counts as
// installed, so a permission problem surfaces later with its real cause.
Status checkInstalled();

// Variables for Compose runs of the shared stack: the home's certs and
// data directories, unless the user set them or they are Compose's own
// defaults.
Result<dockercompose::Environment> stackEnvironment();

// The gate before a project's Compose work: installed, and the shared
// stack's lb service up (the project attaches to the stack's network).
Status checkVeskStackRunning();

// A Compose step's error, reported as a loading failure when Compose could
// not load the project's files (it validates them only when it runs).
Status composeStepResult(Status st);

}  // namespace vesk::cli
