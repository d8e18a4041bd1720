#pragma once
// Terminal test and reading a confirmation line.
#include <string>

#include "support/error.h"

namespace vesk::term {

bool stdout_is_terminal();
// Reads one line from standard input, up to and including the first
// newline. End of input before a newline is the error "EOF".
Result<std::string> read_line();
// Leading and trailing white space removed.
std::string trim(std::string_view s);

}  // namespace vesk::term
