#pragma once
// What handlers share for talking to the user: JSON results and the
// confirmation of destructive commands.
#include <string>

#include "support/error.h"
#include "support/json_out.h"

namespace vesk::cli {

// The result document on standard output, indented by four spaces.
void printJSON(const json::Value& doc);

enum class Confirmed { Yes, No };

// Prints warning and prompt on standard error, reads one line and accepts
// only "yes" once trimmed; anything else prints "Aborted." and is No. A read
// failure, end of input included, is "reading confirmation: ...".
Result<Confirmed> confirm(const std::string& warning_and_prompt);

}  // namespace vesk::cli
