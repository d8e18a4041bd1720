/*
 * Expands $NAME and ${...} references in plain strings, in the scalars of a YAML tree and in the
 * values of env files. All three end in substituteWith, which copies literal text and hands each
 * braced body to braced; braced calls back into it for an operator's argument, so references nest.
 * Where a name is looked up is left to a Lookup, which differs between a single variable map and
 * an env file being read. Faults travel up as part of the Substitution, and the tree walk and the
 * env file reader turn them into errors that say where they arose.
 */
#include "dockercompose/interpolation.h"

#include <functional>
#include <vector>

#include "support/fs.h"

namespace vesk::dockercompose {
namespace {

// The value of a variable, or null when it is not set.
using Lookup = std::function<const std::string*(std::string_view)>;

bool nameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// The index of the "}" closing the "${" at open, counting nested "${".
size_t closingBrace(std::string_view s, size_t open) {
  // The scan starts on the opening "${" itself, which raises depth to 1. In "${A:-${B}}" depth
  // reaches 2 at index 5, falls to 1 at index 8 and to 0 at index 9, which is returned.
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      ++depth;
      ++i;
    } else if (s[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Declared ahead of its body because it and braced call each other.
Substitution substituteWith(std::string_view text, const Lookup& lookup);

// The body of one "${...}": a name and an optional operator with its
// argument, which is interpolated only when it is used.
Substitution braced(std::string_view body, const Lookup& lookup) {
  Substitution out;
  size_t n = 0;
  if (body.empty() || !nameStart(body[0])) {
    out.fault = Substitution::Fault::Invalid;
    return out;
  }
  while (n < body.size() && nameChar(body[n])) ++n;
  std::string name(body.substr(0, n));
  std::string_view rest = body.substr(n);
  const std::string* value = lookup(name);
  // A plain "${NAME}" that is not set gives an empty value and no fault.
  if (rest.empty()) {
    if (value) out.value = *value;
    return out;
  }
  bool colon = rest[0] == ':';
  if (colon) rest.remove_prefix(1);
  char op = rest.empty() ? '\0' : rest[0];
  // "${A:}" also ends here: nothing follows the colon, so op is '\0'.
  if (op != '-' && op != '?' && op != '+') {
    out.fault = Substitution::Fault::Invalid;
    return out;
  }
  std::string_view arg = rest.substr(1);
  // ":" makes an empty value count as unset.
  bool present = value && !(colon && value->empty());
  // With A set but empty, "${A-x}" gives "" and "${A:-x}" gives "x", while "${A+x}" gives "x" and
  // "${A:+x}" gives "".
  switch (op) {
    case '-':
      if (present) {
        out.value = *value;
        return out;
      }
      return substituteWith(arg, lookup);
    case '+':
      if (present) return substituteWith(arg, lookup);
      // Reached only when the variable is unset, or empty under ":+", so the result is empty
      // either way.
      if (value) out.value = *value;
      return out;
    default: {  // '?'
      if (present) {
        out.value = *value;
        return out;
      }
      Substitution reason = substituteWith(arg, lookup);
      // A fault inside the message's own text wins over the missing variable.
      if (reason.fault != Substitution::Fault::None) return reason;
      out.fault = Substitution::Fault::Required;
      out.message = "required variable " + name + " is missing a value";
      if (!reason.value.empty()) out.message += ": " + reason.value;
      return out;
    }
  }
}

// Goes through text once from left to right. Inserted values are not scanned again, so a variable
// whose value is "$B" leaves "$B" in the result. On a fault the text built so far is not returned
// with it for use: callers check fault before value.
Substitution substituteWith(std::string_view text, const Lookup& lookup) {
  Substitution out;
  size_t i = 0;
  while (i < text.size()) {
    size_t dollar = text.find('$', i);
    // With no dollar left, or one as the very last character, the remainder is copied unchanged.
    if (dollar == std::string_view::npos || dollar + 1 == text.size()) {
      out.value.append(text.substr(i));
      break;
    }
    out.value.append(text.substr(i, dollar - i));
    char next = text[dollar + 1];
    // "$$" is the escape for one dollar; stepping past both keeps "$$A" from being read as a
    // reference and gives "$A".
    if (next == '$') {
      out.value += '$';
      i = dollar + 2;
    } else if (nameStart(next)) {
      size_t end = dollar + 1;
      while (end < text.size() && nameChar(text[end])) ++end;
      if (const std::string* v = lookup(text.substr(dollar + 1, end - dollar - 1))) out.value += *v;
      i = end;
    } else if (next == '{') {
      // The matching brace has to be found first, since an argument may hold references with
      // braces of their own.
      size_t close = closingBrace(text, dollar);
      if (close == std::string_view::npos) {
        out.fault = Substitution::Fault::Invalid;
        return out;
      }
      Substitution part = braced(text.substr(dollar + 2, close - dollar - 2), lookup);
      if (part.fault != Substitution::Fault::None) return part;
      out.value += part.value;
      i = close + 1;
    } else {
      out.value += '$';  // starts no variable: kept as written
      i = dollar + 1;
    }
  }
  return out;
}

// The returned function refers to vars and hands out pointers into it, so vars must outlive it and
// stay unchanged while a pointer is in use.
Lookup lookupIn(const Variables& vars) {
  return [&vars](std::string_view name) -> const std::string* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
  };
}

// Walks the tree depth first, with path holding the keys down to the current node for error texts
// such as "services.web.image". Map keys are left as they are. An error return leaves path
// unpopped, which does no harm because the whole walk stops there.
Status interpolateAt(YAML::Node node, std::vector<std::string>& path, const Variables& vars) {
  auto where = [&] {
    std::string p;
    for (const auto& part : path) p += (p.empty() ? "" : ".") + part;
    return p;
  };
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (text.find('$') == std::string::npos) return {};
      Substitution s = substitute(text, vars);
      if (s.fault == Substitution::Fault::Invalid)
        return Error("invalid interpolation format for " + where() + ".\nYou may need to escape any $ with another $.\n" +
                     text);
      if (s.fault == Substitution::Fault::Required)
        return Error("error while interpolating " + where() + ": " + s.message);
      // A YAML::Node is a handle to shared data, so assigning to this by-value parameter changes
      // the tree itself. text refers into that same node and must not be used after this.
      node = s.value;
      return {};
    }
    case YAML::NodeType::Sequence:
      // Items add "[]" without their index, so each item of a list is reported under the same
      // path.
      path.push_back("[]");
      for (size_t k = 0; k < node.size(); ++k) {
        if (Status st = interpolateAt(node[k], path, vars); !st) return st;
      }
      path.pop_back();
      return {};
    case YAML::NodeType::Map:
      for (auto it = node.begin(); it != node.end(); ++it) {
        path.push_back(it->first.IsScalar() ? it->first.Scalar() : "?");
        if (Status st = interpolateAt(it->second, path, vars); !st) return st;
        path.pop_back();
      }
      return {};
    default:
      return {};
  }
}

// The closing quote of a quoted value; a double-quoted one may escape it.
size_t closingQuote(const std::string& s, char quote) {
  // s starts behind the opening quote, so an empty quoted value gives 0. Skipping the character
  // after a backslash keeps \" from ending the value.
  for (size_t k = 0; k < s.size(); ++k) {
    if (quote == '"' && s[k] == '\\') {
      ++k;
    } else if (s[k] == quote) {
      return k;
    }
  }
  return std::string::npos;
}

// '\r' is cut only at the end, which handles files with CRLF line ends.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Substitution substitute(std::string_view text, const Variables& vars) { return substituteWith(text, lookupIn(vars)); }

Status interpolateTree(YAML::Node& node, const Variables& vars) {
  std::vector<std::string> path;
  // yaml-cpp reports failures by throwing; they become a Status here so that callers have one way
  // to check.
  try {
    return interpolateAt(node, path, vars);
  } catch (const YAML::Exception& e) {
    return Error("interpolating: " + e.msg);
  }
}

// Adds the file's assignments to values, which may already hold entries; a repeated key takes the
// last one. When a line fails, the assignments before it stay in values.
Status readEnvFile(const std::string& path, const Variables& environment, Variables& values) {
  auto text = fs::read_file(path);
  if (!text.ok()) return text.error();
  Lookup lookup = [&](std::string_view name) -> const std::string* {
    // References see the environment before values, and values includes earlier lines of this same
    // file. This order affects lookups only: an assignment is stored even if the environment has
    // the same name.
    if (auto it = environment.find(name); it != environment.end()) return &it->second;
    if (auto it = values.find(name); it != values.end()) return &it->second;
    return nullptr;
  };
  std::string_view rest = *text;
  int line_no = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_no;
    std::string l = trim(line);
    if (l.empty() || l[0] == '#') continue;
    if (l.starts_with("export ")) l = trim(std::string_view(l).substr(7));
    // Whichever separator comes first splits the line, so "A:b=c" sets A to "b=c".
    size_t sep = l.find_first_of("=:");
    std::string key = trim(std::string_view(l).substr(0, sep));
    if (key.empty() || key.find_first_of(" \t") != std::string::npos)
      return Error("reading env file " + path + ": line " + std::to_string(line_no) + ": unexpected character in " +
                   "variable name " + std::string(key.empty() ? l : key));
    if (sep == std::string::npos) {
      // A bare name passes the environment's value through.
      if (const std::string* v = lookup(key)) values[key] = *v;
      continue;
    }
    std::string_view raw = std::string_view(l).substr(sep + 1);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    std::string value;
    if (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) {
      char quote = raw.front();
      // A quoted value may run over several lines.
      std::string quoted(raw.substr(1));
      size_t close;
      // Each further line is joined with its line break, untrimmed, and the search starts over
      // from the beginning of the value. rest and line_no move along, so the outer loop resumes
      // behind the closing quote's line.
      while ((close = closingQuote(quoted, quote)) == std::string::npos) {
        if (rest.empty())
          return Error("reading env file " + path + ": line " + std::to_string(line_no) + ": unterminated quoted value");
        size_t more = rest.find('\n');
        quoted += "\n" + std::string(rest.substr(0, more));
        rest = more == std::string_view::npos ? std::string_view() : rest.substr(more + 1);
        ++line_no;
      }
      // Text behind the closing quote is dropped: A="x" # note gives "x".
      std::string body = quoted.substr(0, close);
      // Single quotes keep the content literal, with neither escapes nor references expanded.
      if (quote == '\'') {
        value = body;
      } else {
        std::string unescaped;
        for (size_t k = 0; k < body.size(); ++k) {
          if (body[k] != '\\' || k + 1 == body.size()) {
            unescaped += body[k];
            continue;
          }
          char c = body[++k];
          switch (c) {
            case 'n': unescaped += '\n'; break;
            case 'r': unescaped += '\r'; break;
            case 't': unescaped += '\t'; break;
            case '"':
            case '\\': unescaped += c; break;
            case '$': unescaped += "$$"; break;  // a literal dollar, kept from interpolation
            default:
              // An unknown escape keeps its backslash: \d stays \d.
              unescaped += '\\';
              unescaped += c;
          }
        }
        // Escapes are resolved before references, so \$A turns into "$$A" and comes out as "$A".
        Substitution s = substituteWith(unescaped, lookup);
        if (s.fault != Substitution::Fault::None)
          return Error("reading env file " + path + ": " + (s.message.empty() ? "invalid interpolation" : s.message));
        value = s.value;
      }
    } else {
      std::string_view v = raw;
      // An unquoted value ends where a comment starts.
      for (size_t k = 0; k < v.size(); ++k) {
        // A '#' starts a comment only after a blank: "a#b" is kept whole, "a #b" becomes "a" once
        // trimmed.
        if (v[k] == '#' && k > 0 && (v[k - 1] == ' ' || v[k - 1] == '\t')) {
          v = v.substr(0, k);
          break;
        }
      }
      Substitution s = substituteWith(trim(v), lookup);
      if (s.fault != Substitution::Fault::None)
        return Error("reading env file " + path + ": " + (s.message.empty() ? "invalid interpolation" : s.message));
      value = s.value;
    }
    values[key] = value;
  }
  return {};
}

}  // namespace vesk::dockercompose
