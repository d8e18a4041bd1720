#pragma once
// Compose's variable interpolation: "$$", "$VAR", "${VAR}" and the
// operators ":-", "-", ":?", "?", ":+", "+" (their arguments interpolated
// in turn, so defaults nest), over a set of variables; and the env files
// those variables come from.
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::dockercompose {

using Variables = std::map<std::string, std::string, std::less<>>;

struct Substitution {
  enum class Fault { None, Invalid, Required };
  std::string value;
  Fault fault = Fault::None;
  std::string message;  // for Required: "required variable X is missing a value[: reason]"
};

// One string. An unset variable without a default reads as empty; a "$"
// that starts no variable is kept.
Substitution substitute(std::string_view text, const Variables& vars);

// Every scalar value of the tree, in place (keys are left alone). Errors
// name the value's path the way Compose does ("services.a.environment.X",
// "[]" for list items).
Status interpolateTree(YAML::Node& node, const Variables& vars);

// Reads a Compose env file into values, over what they hold: "KEY=VALUE"
// lines, optional "export ", comments, single quotes (literal), double
// quotes (escapes, interpolation), unquoted values (interpolated, " #"
// starts a comment), and a bare KEY copied from the environment. Values
// are interpolated from the environment, then from values.
Status readEnvFile(const std::string& path, const Variables& environment, Variables& values);

}  // namespace vesk::dockercompose
