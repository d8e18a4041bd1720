#pragma once
// Reading a Compose file as a YAML node tree, without interpolation.
#include <yaml-cpp/yaml.h>

#include <string>

#include "support/error.h"

namespace vesk::dockercompose {

// Read errors keep their errno; parse errors read "<path>: yaml: line N: ...".
Result<YAML::Node> parseYAMLFile(const std::string& path);

}  // namespace vesk::dockercompose
