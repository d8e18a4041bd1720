#pragma once
// Where the machine-local home is and how the files in it are named.
// Nothing here touches the file system; every call reads the environment
// afresh, so a changed VESK_HOME takes effect immediately.
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::paths {

// The home directory: $VESK_HOME (which must be absolute), else
// $XDG_CONFIG_HOME/vesk when that is absolute, else <user home>/.config/vesk.
Result<std::string> Base();

Result<std::string> Config();        // <home>/config.json
Result<std::string> State();         // <home>/state.json
Result<std::string> StateLock();     // <home>/state.json.lock
Result<std::string> Compose();       // <home>/compose.yml
Result<std::string> ComposeLocal();  // <home>/compose.local.yml
Result<std::string> StackUp();       // <home>/stack-up.json: what the last `up` of the stack gave Compose
Result<std::string> Certs();         // <home>/certs
Result<std::string> Data();          // <home>/data
Result<std::string> Projects();      // <home>/projects

// The certificate directory the installed compose.yml mounts into lb:
// $VESK_CERTS_DIR when set (relative to the home, as Compose resolves it),
// else Certs().
Result<std::string> StackCerts();

// <home>/projects/<name>[/...], after validateProjectName.
Result<std::string> Project(std::string_view name);
Result<std::string> ProjectEnv(std::string_view name);
Result<std::string> ProjectCompose(std::string_view name);

// Refuses names that could escape projects/: empty, ".", "..", or any
// name with a slash or backslash.
Status validateProjectName(std::string_view name);

}  // namespace vesk::paths
