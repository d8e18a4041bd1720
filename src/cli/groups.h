#pragma once
// Each command group registers its commands, flags and help on the tree;
// the root only assembles them.
#include <string>

#include "cli/command.h"
#include "support/error.h"

namespace vesk::cli {

void addBucketCommands(Command& root);
void addConfigCommands(Command& root);
void addDBCommands(Command& root);
void addDoctorCommand(Command& root);
void addStackCommands(Command& root);  // up, down, status
void addInstallCommand(Command& root);
void addProjectCommands(Command& root);
void addForkCommands(Command& project);
void addSkillCommands(Command& root);
void addSQLCommands(Command& root);
void addVersionCommand(Command& root);

// The answer of a command whose behaviour has not landed yet.
inline Status pending(const char* command) {
  return Error(std::string("'") + command + "' is not available in this build yet");
}

}  // namespace vesk::cli
