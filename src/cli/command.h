#pragma once
// A small command-line parser: a tree of commands with local and inherited
// flags, argument rules, generated help, suggestions and a completion
// engine that the shell scripts call back into.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"

namespace vesk::cli {

using Args = std::vector<std::string>;

enum class FlagScope { Local, Inherited };
// What a flag's value names, so completion can offer the right things.
enum class ValueHint { None, Directory };

struct Flag {
  std::string name = {};
  char shorthand = 0;  // 0: none
  std::string help = {};
  FlagScope scope = FlagScope::Local;
  std::variant<bool*, std::string*, long long*> target = {};
  ValueHint hint = ValueHint::None;
  std::string default_text = {};  // the bound value when the flag was declared
  bool changed = false;      // set by the flag parser

  bool is_bool() const { return std::holds_alternative<bool*>(target); }
  // "string" or "int"; empty for booleans, which take no separate value.
  std::string value_name() const;
  // The flag as the parser's messages name it: "-v, --volumes" or "--tail".
  std::string display_name() const;
  bool zero_default() const;
};

struct ArgRule {
  enum class Kind { Any, None, Exactly, AtMost, ExactlyValid, Range };
  Kind kind = Kind::Any;
  int n = 0;
  int max = 0;  // Range only

  static ArgRule any() { return {}; }
  static ArgRule none() { return {Kind::None, 0}; }
  static ArgRule exactly(int n) { return {Kind::Exactly, n}; }
  static ArgRule at_most(int n) { return {Kind::AtMost, n}; }
  static ArgRule range(int min, int max) { return {Kind::Range, min, max}; }
  // Exactly n arguments, each one of the command's valid arguments.
  static ArgRule exactly_valid(int n) { return {Kind::ExactlyValid, n}; }
};

enum class Visibility { Shown, Hidden };
// The completion callback takes raw words, flags included.
enum class FlagParsing { On, Off };

class Command;
using RunFn = std::function<Status(const Args&)>;

struct Candidate {
  std::string value;
  std::string description;
};
// Completes a positional argument from the positionals given so far.
using ArgCompleter = std::function<std::vector<Candidate>(const Command&, const Args&, const std::string&)>;

// Every member has an initializer so designated initializers may skip any.
struct CommandDef {
  std::string use = {};
  std::vector<std::string> aliases = {};
  std::string summary = {};
  std::string long_help = {};
  std::vector<std::string> valid_args = {};
  ArgRule rule = {};
  RunFn handler = {};  // empty: the command only groups its children
  Visibility visibility = Visibility::Shown;
  FlagParsing flag_parsing = FlagParsing::On;
  ArgCompleter complete_args = {};
};

class Command {
 public:
  explicit Command(CommandDef def);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const CommandDef& def() const { return def_; }
  std::string name() const;
  // "vesk project fork create".
  std::string path() const;
  Command* parent() const { return parent_; }
  bool has_handler() const { return static_cast<bool>(def_.handler); }
  bool hidden() const { return def_.visibility == Visibility::Hidden; }

  Command& add(CommandDef def);
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  // The child named name or aliased so; nullptr when none.
  Command* child(std::string_view name) const;
  // The children, hidden ones excluded, sorted by name.
  std::vector<const Command*> visible_children() const;

  Command& flag(std::string name, char shorthand, bool* target, std::string help, FlagScope scope = FlagScope::Local);
  Command& flag(std::string name, char shorthand, std::string* target, std::string help,
                FlagScope scope = FlagScope::Local, ValueHint hint = ValueHint::None);
  Command& flag(std::string name, char shorthand, long long* target, std::string help,
                FlagScope scope = FlagScope::Local);

  // Own flags (local and inherited) followed by those inherited from the
  // ancestors, nearer ones shadowing farther ones of the same name.
  std::vector<Flag*> all_flags();
  std::vector<const Flag*> local_flags() const;
  std::vector<const Flag*> inherited_flags() const;
  bool help_requested() const { return help_requested_; }

 private:
  Command& add_flag(Flag f);

  CommandDef def_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  bool help_requested_ = false;
};

// The command named by the leading words and what is left of the
// arguments once those words are taken out.
struct Found {
  Command* cmd = nullptr;
  Args rest;
};
// Flags may come before subcommand names; known value flags skip their
// value. Lookup stops at the first word that is not a subcommand, or at "--".
Found Lookup(Command& root, const Args& args);

// Fails with the root's "unknown command" message when a word is left
// at the root after lookup.
Status CheckUnknownCommand(const Command& root, const Found& found);

// Parses the command's flags into their variables and returns the
// positional arguments.
Result<Args> ParseFlags(Command& cmd, const Args& args);

Status CheckArgs(const Command& cmd, const Args& positionals);

// "\n\nDid you mean this?\n\t<name>\n..." or empty.
std::string SuggestionBlock(const std::vector<std::string>& names);
// Names within edit distance 2 of typed (ignoring case) or starting with it.
std::vector<std::string> Suggestions(const std::string& typed, const std::vector<std::string>& names);
std::vector<std::string> SuggestCommands(const Command& cmd, const std::string& typed);

std::string HelpText(const Command& cmd);

// One run: lookup, flags, help, argument rule, handler. The only printer
// of a failure: "Error: <message>" on standard error.
Status Dispatch(Command& root, const Args& args);

// Completion protocol: words typed after the program name, the last one
// being the word under the cursor (possibly empty). Answers one candidate
// per line ("value\tdescription") and a final ":<directive>" line.
enum class Directive { Default = 0, NoFiles = 1, Directories = 2 };
std::string Complete(Command& root, const Args& words);

}  // namespace vesk::cli
