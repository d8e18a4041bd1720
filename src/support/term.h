#pragma once
// Terminal test and reading a confirmation line.
#include <string>

#include "support/error.h"

namespace vesk::term {

bool stdout_is_terminal();
// Flushes standard output, remembering the first write failure's errno so
// the end of the run can report it; false when output was lost.
bool flush_stdout();
// The errno of the first lost output (EIO when its cause went unseen), or 0.
int stdout_write_error();
// Reads one line from standard input, up to and including the first
// newline. End of input before a newline is the error "EOF".
Result<std::string> read_line();

}  // namespace vesk::term
