#pragma once
// The status report of the shared stack, as text and JSON.
#include <string>
#include <vector>

#include "dockercompose/status.h"
#include "support/term.h"

namespace vesk::cli {

using term::Colour;

// True when every service is "healthy" (also when there are none).
bool overallHealthy(const std::vector<dockercompose::ServiceStatus>& services);

// The JSON document, two-space indented, with a final newline.
std::string statusJSON(const std::vector<dockercompose::ServiceStatus>& services,
                       const std::vector<dockercompose::ProjectStatus>& projects);

// The text report for standard output.
std::string statusText(const std::vector<dockercompose::ServiceStatus>& services,
                       const std::vector<dockercompose::ProjectStatus>& projects, Colour colour);

// The summary line for standard error; empty when all is well.
std::string statusSummary(const std::vector<dockercompose::ServiceStatus>& services);

}  // namespace vesk::cli
