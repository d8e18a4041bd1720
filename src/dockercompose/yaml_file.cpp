/*
 * Reads a file and parses it as YAML, turning the parser's exceptions into returned errors.
 */
#include "dockercompose/yaml_file.h"

#include "support/fs.h"

namespace vesk::dockercompose {

Result<YAML::Node> parseYAMLFile(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text.ok()) return text.error();
  try {
    return YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return Error(path + ": yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
}

}  // namespace vesk::dockercompose
