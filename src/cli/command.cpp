/*
 * Turns a word list into one handler call on a tree of commands, or into completion candidates for
 * a shell. Dispatch runs the steps in a fixed order: Lookup picks the command, CheckUnknownCommand
 * rejects stray words at the root, ParseFlags writes values through the pointers bound to each
 * Flag, CheckArgs tests the positionals, and then the handler runs. Complete reuses Lookup and
 * ParseFlags on the words before the cursor, so both paths share one reading of the line. Parsing
 * changes state that lasts: the bound variables and each flag's changed mark stay set, and nothing
 * here resets them.
 */
#include "cli/command.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <set>

#include "support/quote.h"
#include "support/strings.h"
#include "support/term.h"

namespace vesk::cli {

// ---- Flags ----

std::string Flag::value_name() const {
  if (std::holds_alternative<std::string*>(target)) return "string";
  if (std::holds_alternative<long long*>(target)) return "int";
  return "";
}

std::string Flag::display_name() const {
  if (shorthand) return std::string("-") + shorthand + ", --" + name;
  return "--" + name;
}

// Decides whether flag_table adds "(default ...)". The test is on the text saved by add_flag, so
// an int declared with 0, a bool with false and an empty string count as zero, while an int
// declared with 10 is printed.
bool Flag::zero_default() const {
  if (std::holds_alternative<std::string*>(target)) return default_text.empty();
  return default_text == "false" || default_text == "0";
}

namespace {

// Reads through the bound pointer, so the target must already point at a live variable.
std::string current_text(const Flag& f) {
  if (auto b = std::get_if<bool*>(&f.target)) return **b ? "true" : "false";
  if (auto s = std::get_if<std::string*>(&f.target)) return **s;
  return std::to_string(*std::get<long long*>(f.target));
}

bool parse_bool(const std::string& s, bool& out) {
  static const std::set<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(s)) {
    out = true;
    return true;
  }
  if (no.count(s)) {
    out = false;
    return true;
  }
  return false;
}

// Decimal with an optional sign; the error wording is the one users of
// the conventional flag parser know.
Result<long long> parse_int(const std::string& s) {
  // The message quotes the whole input, not just the character that failed.
  auto fail = [&](const char* why) {
    return Error("strconv.ParseInt: parsing " + quote(s) + ": " + why);
  };
  size_t i = 0;
  bool neg = false;
  // The sign is consumed here, so a lone "-" or "+" reaches the end of the string and fails on the
  // next line, just as an empty string does.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return fail("invalid syntax");
  unsigned long long v = 0;
  bool overflow = false;
  // The magnitude is gathered unsigned because the negative range is one larger: up to
  // 9223372036854775808 after "-", but 9223372036854775807 otherwise.
  const unsigned long long limit = neg ? 1ULL + LLONG_MAX : LLONG_MAX;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return fail("invalid syntax");
    unsigned d = s[i] - '0';
    // Tests v * 10 + d > limit without computing it, since the product itself could wrap. With v =
    // 922337203685477580 and the positive limit, d = 7 gives (limit - 7) / 10 = 922337203685477580
    // and passes, while d = 8 gives 922337203685477579 and overflows. The scan goes on after an
    // overflow, so a later bad character is still reported as invalid syntax.
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  // LLONG_MIN is returned by name because its magnitude does not fit in a long long and so cannot
  // be converted first and negated afterwards.
  if (neg) return v == 1ULL + LLONG_MAX ? LLONG_MIN : -static_cast<long long>(v);
  return static_cast<long long>(v);
}

// Converts the text by the type of the bound pointer and stores it. A bool or int is parsed into a
// temporary first, so bad input leaves both the variable and the changed mark as they were. When a
// flag is repeated, the last value wins.
Status set_flag(Flag& f, const std::string& value) {
  auto invalid = [&](const std::string& why) {
    return Error("invalid argument " + quote(value) + " for " + quote(f.display_name()) + " flag: " + why);
  };
  if (auto b = std::get_if<bool*>(&f.target)) {
    bool v = false;
    if (!parse_bool(value, v)) return invalid("strconv.ParseBool: parsing " + quote(value) + ": invalid syntax");
    **b = v;
  } else if (auto s = std::get_if<std::string*>(&f.target)) {
    **s = value;
  } else {
    auto v = parse_int(value);
    if (!v.ok()) return invalid(v.error().message());
    *std::get<long long*>(f.target) = *v;
  }
  f.changed = true;
  return Status::Ok();
}

Flag* find_long(const std::vector<Flag*>& flags, std::string_view name) {
  for (Flag* f : flags) {
    if (f->name == name) return f;
  }
  return nullptr;
}

// Returns the first match. With the order all_flags builds, a command's own shorthand therefore
// wins over an ancestor's use of the same letter.
Flag* find_short(const std::vector<Flag*>& flags, char c) {
  for (Flag* f : flags) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

// A lone "-" and the empty string are ordinary words, so they end up as positionals. "--" does
// count as a flag word, so callers must test for it separately.
bool is_flag_word(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

// The flag whose value is the next word, when word is a flag given
// without its value ("--path" or "-vt"); nullptr otherwise.
Flag* flag_awaiting_value(const std::vector<Flag*>& flags, const std::string& word) {
  if (!is_flag_word(word) || word == "--" || word.find('=') != std::string::npos) return nullptr;
  if (word[1] == '-') {
    Flag* f = find_long(flags, std::string_view(word).substr(2));
    return f && !f->is_bool() ? f : nullptr;
  }
  // Walks a cluster as ParseFlags would. If v is a bool and t takes a value, "-vt" waits for the
  // next word, but in "-tv" the "v" is already the value of t, so nothing is awaited.
  for (size_t i = 1; i < word.size(); ++i) {
    Flag* f = find_short(flags, word[i]);
    if (!f) return nullptr;
    if (!f->is_bool()) return i + 1 == word.size() ? f : nullptr;
  }
  return nullptr;
}

// Whether the word after this flag word belongs to it while commands are
// looked up. An unknown flag is assumed to take one, so that "--bogus x"
// reports the flag rather than an unknown command "x".
bool takes_next_word(const std::vector<Flag*>& flags, const std::string& word) {
  if (!is_flag_word(word) || word == "--" || word.find('=') != std::string::npos) return false;
  if (flag_awaiting_value(flags, word)) return true;
  // A known long flag that gets this far is a bool, because one needing a value was caught above.
  // What remains is the unknown name.
  if (word[1] == '-') return !find_long(flags, std::string_view(word).substr(2));
  for (size_t i = 1; i < word.size(); ++i) {
    if (!find_short(flags, word[i])) return true;
  }
  return false;
}

// Levenshtein distance kept in two rows instead of a full table. prev[j] is the cost of turning
// the part of a handled so far into the first j characters of b. "stat" to "start" costs 1 for one
// insertion; "lits" to "list" costs 2, because a swap of neighbours counts as two substitutions.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    // After the swap the finished row is in prev, which is why the result is read from there. It
    // also holds when a is empty and the loop never runs.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// An empty prefix matches everything, which is how Complete lists all candidates when nothing has
// been typed yet.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string trim_right(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

// ---- Commands ----

Command::Command(CommandDef def) : def_(std::move(def)) {
  // Each command gets its own local help flag bound to its own member. The flag keeps that
  // member's address, which is one reason a Command must not be copied.
  flag("help", 'h', &help_requested_, "help for " + name());
}

// The name is the text of use before its first space, so "create <name>" gives "create". Without a
// space, find returns npos and substr keeps the whole string.
std::string Command::name() const { return def_.use.substr(0, def_.use.find(' ')); }

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

Command& Command::add(CommandDef def) {
  // Children are held by pointer, so the reference returned here and the parent_ links stay valid
  // when the vector grows.
  children_.push_back(std::make_unique<Command>(std::move(def)));
  children_.back()->parent_ = this;
  return *children_.back();
}

// Searches in the order the children were added, hidden ones included, and checks a child's name
// and aliases before moving on. If two children share a word, the earlier one wins.
Command* Command::child(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->name() == word) return c.get();
    for (const auto& a : c->def_.aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

std::vector<const Command*> Command::visible_children() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) {
    if (!c->hidden()) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

Command& Command::add_flag(Flag f) {
  // The default is captured at declaration, so the variable must hold its default before the flag
  // is bound. A later assignment would not show in the help.
  f.default_text = current_text(f);
  // Growing this vector can move the Flag objects, so pointers from all_flags and its const
  // counterparts must not be kept across another declaration.
  flags_.push_back(std::move(f));
  return *this;
}

Command& Command::flag(std::string name, char shorthand, bool* target, std::string help, FlagScope scope) {
  return add_flag({std::move(name), shorthand, std::move(help), scope, target});
}

Command& Command::flag(std::string name, char shorthand, std::string* target, std::string help, FlagScope scope,
                       ValueHint hint) {
  return add_flag({std::move(name), shorthand, std::move(help), scope, target, hint});
}

Command& Command::flag(std::string name, char shorthand, long long* target, std::string help, FlagScope scope) {
  return add_flag({std::move(name), shorthand, std::move(help), scope, target});
}

std::vector<Flag*> Command::all_flags() {
  std::vector<Flag*> out;
  for (Flag& f : flags_) out.push_back(&f);
  for (Command* p = parent_; p; p = p->parent_) {
    for (Flag& f : p->flags_) {
      // An ancestor's Local flags are left out. Because out already holds the command's own flags
      // and those of nearer ancestors, the name test makes the nearest declaration win.
      if (f.scope == FlagScope::Inherited && !find_long(out, f.name)) out.push_back(&f);
    }
  }
  return out;
}

std::vector<const Flag*> Command::local_flags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  return out;
}

std::vector<const Flag*> Command::inherited_flags() const {
  std::vector<const Flag*> out;
  // Applies the same shadowing rule as all_flags. The own flags need a separate check here because
  // out holds nothing but the ancestors' flags; if the two functions drift apart, help will list
  // flags that parsing resolves differently.
  auto shadowed = [&](const std::string& name) {
    if (std::any_of(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; })) return true;
    return std::any_of(out.begin(), out.end(), [&](const Flag* f) { return f->name == name; });
  };
  for (Command* p = parent_; p; p = p->parent_) {
    for (const Flag& f : p->flags_) {
      if (f.scope == FlagScope::Inherited && !shadowed(f.name)) out.push_back(&f);
    }
  }
  return out;
}

// ---- Lookup and parsing ----

Found Lookup(Command& root, const Args& args) {
  Found found{&root, {}};
  bool searching = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (!searching) {
      found.rest.push_back(s);
    } else if (s == "--") {
      searching = false;
      found.rest.push_back(s);
    } else if (is_flag_word(s)) {
      found.rest.push_back(s);
      // Uses the flags of the command reached so far, whereas ParseFlags later uses those of the
      // final command. A Local flag placed before a subcommand is thus skipped here and then
      // rejected as unknown. When the value is missing, the flag goes into rest alone and
      // ParseFlags reports it.
      if (takes_next_word(found.cmd->all_flags(), s) && i + 1 < args.size()) found.rest.push_back(args[++i]);
    } else if (Command* c = found.cmd->child(s)) {
      found.cmd = c;
    } else {
      searching = false;
      found.rest.push_back(s);
    }
  }
  return found;
}

Status CheckUnknownCommand(const Command& root, const Found& found) {
  // Applies to the root alone, and not at all when the root has no children, since its words are
  // then plain arguments. A leftover word at a deeper command is left to CheckArgs or the help
  // output.
  if (found.cmd != &root || root.children().empty()) return Status::Ok();
  auto flags = found.cmd->all_flags();
  for (size_t i = 0; i < found.rest.size(); ++i) {
    const std::string& s = found.rest[i];
    // Words after "--" are arguments by request, so they are not judged as command names.
    if (s == "--") break;
    if (is_flag_word(s)) {
      if (takes_next_word(flags, s)) ++i;
      continue;
    }
    return Error("unknown command " + quote(s) + " for " + quote(root.path()) +
                 SuggestionBlock(SuggestCommands(root, s)));
  }
  return Status::Ok();
}

// Flags and positionals may be mixed in any order. Values are stored as they are met, so when a
// later word fails, the flags before it have already changed their variables.
Result<Args> ParseFlags(Command& cmd, const Args& args) {
  auto flags = cmd.all_flags();
  Args positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (!is_flag_word(s)) {
      positionals.push_back(s);
      continue;
    }
    if (s == "--") {
      // Everything after the first "--" is taken as it stands, even words that begin with a dash;
      // the "--" itself is dropped.
      positionals.insert(positionals.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string name = s.substr(2);
      if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
      size_t eq = name.find('=');
      std::string value;
      bool has_value = eq != std::string::npos;
      if (has_value) {
        // The split is at the first "=", so "--name=a=b" gives the value "a=b", and "--name="
        // gives an empty value that still counts as given. The value must be copied out before
        // name is cut short.
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = find_long(flags, name);
      if (!f) return Error("unknown flag: --" + name);
      if (!has_value) {
        // A bool does not take the next word: "--all false" sets the flag to true and leaves
        // "false" as a positional. Turning it off needs "--all=false".
        if (f->is_bool()) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next word is taken whatever it looks like, so "--tail -5" passes "-5" as the
          // value.
          value = args[++i];
        } else {
          return Error("flag needs an argument: " + s);
        }
      }
      if (Status st = set_flag(*f, value); !st) return st.error();
      continue;
    }
    // One or more shorthands: "-vy", "-t5", "-t=5", "-t 5".
    std::string rest = s.substr(1);
    // Each pass either removes one bool letter or lets a value flag use up the rest. With bool v
    // and int t, "-vt5" sets v, leaves "t5", then sets t to 5.
    while (!rest.empty()) {
      char c = rest[0];
      Flag* f = find_short(flags, c);
      if (!f) return Error("unknown shorthand flag: " + quote_char(c) + " in -" + rest);
      std::string value;
      if (rest.size() > 2 && rest[1] == '=') {
        value = rest.substr(2);
        rest.clear();
      } else if (f->is_bool()) {
        value = "true";
        rest.erase(0, 1);
      } else if (rest.size() > 1) {
        value = rest.substr(1);
        rest.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
        rest.clear();
      } else {
        return Error("flag needs an argument: " + quote_char(c) + " in -" + rest);
      }
      if (Status st = set_flag(*f, value); !st) return st.error();
    }
  }
  return positionals;
}

Status CheckArgs(const Command& cmd, const Args& args) {
  const ArgRule& rule = cmd.def().rule;
  const int n = static_cast<int>(args.size());
  // The prefix passed in ends with its own space, so "at most " and "" both read correctly before
  // the number.
  auto count_error = [&](const char* what) {
    return Error(std::string("accepts ") + what + std::to_string(rule.n) + " arg(s), received " + std::to_string(n));
  };
  switch (rule.kind) {
    case ArgRule::Kind::Any:
      return Status::Ok();
    case ArgRule::Kind::None:
      // Reports the first extra word as an unknown command even on a command without children.
      if (n > 0) return Error("unknown command " + quote(args[0]) + " for " + quote(cmd.path()));
      return Status::Ok();
    case ArgRule::Kind::Exactly:
      if (n != rule.n) return count_error("");
      return Status::Ok();
    case ArgRule::Kind::AtMost:
      if (n > rule.n) return count_error("at most ");
      return Status::Ok();
    case ArgRule::Kind::Range:
      if (n < rule.n || n > rule.max) {
        return Error("accepts between " + std::to_string(rule.n) + " and " + std::to_string(rule.max) +
                     " arg(s), received " + std::to_string(n));
      }
      return Status::Ok();
    case ArgRule::Kind::ExactlyValid: {
      // The count is checked first, so a wrong number of arguments is reported ahead of a
      // misspelled one.
      if (n != rule.n) return count_error("");
      const auto& valid = cmd.def().valid_args;
      for (const auto& a : args) {
        if (std::find(valid.begin(), valid.end(), a) == valid.end()) {
          return Error("invalid argument " + quote(a) + " for " + quote(cmd.path()) +
                       SuggestionBlock(Suggestions(a, valid)));
        }
      }
      return Status::Ok();
    }
  }
  return Status::Ok();
}

// ---- Suggestions ----

std::vector<std::string> Suggestions(const std::string& typed, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  const std::string t = strings::to_lower(typed);
  for (const auto& name : names) {
    const std::string n = strings::to_lower(name);
    if (edit_distance(t, n) <= 2 || starts_with(n, t)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> SuggestCommands(const Command& cmd, const std::string& typed) {
  std::vector<std::string> names;
  // Hidden commands and aliases are not suggested.
  for (const Command* c : cmd.visible_children()) names.push_back(c->name());
  return Suggestions(typed, names);
}

std::string SuggestionBlock(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& n : names) out += "\t" + n + "\n";
  return out;
}

// ---- Help ----

namespace {

// Takes its list by value because sorting would otherwise reorder the caller's copy. The heads are
// built first, since the column width is known only after the longest one.
std::string flag_table(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : flags) {
    // A flag without a shorthand gets six leading spaces, the width of "  -v, ", so the long names
    // line up.
    std::string head = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (!f->value_name().empty()) head += " " + f->value_name();
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = *flags[i];
    // The longest head gets three spaces and shorter ones more. width is the maximum, so the
    // subtraction cannot wrap.
    out += heads[i] + std::string(width - heads[i].size() + 3, ' ') + f.help;
    if (!f.zero_default()) {
      bool is_string = std::holds_alternative<std::string*>(f.target);
      out += " (default " + (is_string ? quote(f.default_text) : f.default_text) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::string HelpText(const Command& cmd) {
  std::string out = trim_right(cmd.def().long_help.empty() ? cmd.def().summary : cmd.def().long_help);
  out += "\n\nUsage:\n";
  const auto children = cmd.visible_children();
  if (cmd.has_handler()) {
    // The usage line needs the argument pattern, which path() leaves out, so it joins the parent's
    // path with the full use text.
    std::string use = cmd.parent() ? cmd.parent()->path() + " " + cmd.def().use : cmd.def().use;
    out += "  " + use + " [flags]\n";
  }
  if (!children.empty()) out += "  " + cmd.path() + " [command]\n";
  if (!cmd.def().aliases.empty()) {
    out += "\nAliases:\n  " + cmd.name();
    for (const auto& a : cmd.def().aliases) out += ", " + a;
    out += "\n";
  }
  if (!children.empty()) {
    // The name column is at least 11 wide and grows for longer names. A two-letter name is
    // followed by 11 - 2 + 1 = 10 spaces.
    size_t pad = 11;
    for (const Command* c : children) pad = std::max(pad, c->name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : children) {
      out += "  " + c->name() + std::string(pad - c->name().size() + 1, ' ') + c->def().summary + "\n";
    }
  }
  out += "\nFlags:\n" + flag_table(cmd.local_flags());
  if (auto inherited = cmd.inherited_flags(); !inherited.empty()) {
    out += "\nGlobal Flags:\n" + flag_table(inherited);
  }
  if (!children.empty()) {
    out += "\nUse \"" + cmd.path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// ---- Dispatch ----

namespace {

Status report(const Status& st) {
  // What the command printed comes before its error, even in one shared file.
  term::flush_stdout();
  // A nonzero silent exit code means that the failure is passed to the caller without a message.
  if (!st.ok() && st.error().silent_exit_code() == 0) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
  }
  return st;
}

}  // namespace

Status Dispatch(Command& root, const Args& args) {
  Found found = Lookup(root, args);
  // Comes before flag parsing, so an unknown word at the root fails even when --help is also
  // given.
  if (Status st = CheckUnknownCommand(root, found); !st) {
    (void)report(st);
    std::fprintf(stderr, "Run '%s --help' for usage.\n", root.path().c_str());
    return st;
  }
  Command& cmd = *found.cmd;
  // With parsing off the handler gets the raw words, and neither --help nor the argument rule is
  // looked at. Such a command must have a handler, because has_handler is not consulted on this
  // path.
  if (cmd.def().flag_parsing == FlagParsing::Off) return report(cmd.def().handler(found.rest));

  auto positionals = ParseFlags(cmd, found.rest);
  if (!positionals.ok()) return report(positionals.error());
  // Help is decided before CheckArgs, so "--help" works without the required arguments. A command
  // that only groups others prints its help and succeeds.
  if (cmd.help_requested() || !cmd.has_handler()) {
    std::fputs(HelpText(cmd).c_str(), stdout);
    return Status::Ok();
  }
  if (Status st = CheckArgs(cmd, *positionals); !st) return report(st);
  term::flush_stdout();
  return report(cmd.def().handler(*positionals));
}

// ---- Completion ----

namespace {

// given counts the positionals before the cursor. With exactly(1), 0 still allows a candidate and
// 1 does not. The default branch serves the kinds whose upper bound is n.
bool can_take_more(const ArgRule& rule, size_t given) {
  switch (rule.kind) {
    case ArgRule::Kind::Any:
      return true;
    case ArgRule::Kind::None:
      return false;
    case ArgRule::Kind::Range:
      return given < static_cast<size_t>(rule.max);
    default:
      return given < static_cast<size_t>(rule.n);
  }
}

// The directive line is written even with no candidates, so the reply is never empty: one
// candidate "ls" with NoFiles gives "ls\tsummary\n:1\n", and none gives ":1\n".
std::string answer(const std::vector<Candidate>& candidates, Directive directive) {
  std::string out;
  for (const auto& c : candidates) {
    out += c.value;
    if (!c.description.empty()) out += "\t" + c.description;
    out += "\n";
  }
  return out + ":" + std::to_string(static_cast<int>(directive)) + "\n";
}

Directive value_directive(const Flag& f) {
  return f.hint == ValueHint::Directory ? Directive::Directories : Directive::NoFiles;
}

}  // namespace

std::string Complete(Command& root, const Args& words) {
  const std::string current = words.empty() ? "" : words.back();
  // The word under the cursor is kept out of lookup, since it may be half typed. For {"project",
  // ""} the lookup sees just "project" and the empty word lists what can follow.
  const Args typed = words.empty() ? Args{} : Args(words.begin(), words.end() - 1);
  Found found = Lookup(root, typed);
  Command& cmd = *found.cmd;
  auto flags = cmd.all_flags();
  const bool flags_ended = std::find(found.rest.begin(), found.rest.end(), "--") != found.rest.end();

  if (!flags_ended && !found.rest.empty()) {
    // The cursor is on a flag's value, so command names and positionals do not apply; the shell is
    // told whether to offer directories.
    if (Flag* f = flag_awaiting_value(flags, found.rest.back())) return answer({}, value_directive(*f));
  }

  Args positionals;
  // Parsing also marks the given flags as changed, which the flag listing below relies on. An
  // unfinished line may not parse; the fallback then keeps the words without a leading dash, which
  // can include flag values.
  if (auto parsed = ParseFlags(cmd, found.rest); parsed.ok()) {
    positionals = *parsed;
  } else {
    for (const auto& w : found.rest) {
      if (!is_flag_word(w)) positionals.push_back(w);
    }
  }

  std::vector<Candidate> out;
  if (!flags_ended && !current.empty() && current[0] == '-') {
    if (size_t eq = current.find('='); eq != std::string::npos) {
      // For "--path=/t" the "=" is at 6, so substr(2, 4) yields "path". A single-dash word with
      // "=" gets no directory offer.
      Flag* f = starts_with(current, "--") ? find_long(flags, current.substr(2, eq - 2)) : nullptr;
      return answer({}, f ? value_directive(*f) : Directive::NoFiles);
    }
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : flags) {
      if (f->changed) continue;
      // A lone "-" matches both spellings, so it lists "--help" and "-h"; "--h" matches the long
      // one alone.
      if (starts_with("--" + f->name, current)) out.push_back({"--" + f->name, f->help});
      std::string shorthand = f->shorthand ? std::string("-") + f->shorthand : "";
      if (!shorthand.empty() && starts_with(shorthand, current)) out.push_back({shorthand, f->help});
    }
    return answer(out, Directive::NoFiles);
  }

  if (!cmd.children().empty()) {
    // Once a positional is present a subcommand can no longer follow, so the answer has no
    // candidates.
    if (positionals.empty()) {
      for (const Command* c : cmd.visible_children()) {
        if (starts_with(c->name(), current)) out.push_back({c->name(), c->def().summary});
      }
      // Aliases only once something is typed, so a bare listing stays short.
      for (const Command* c : cmd.visible_children()) {
        for (const auto& a : c->def().aliases) {
          if (!current.empty() && starts_with(a, current)) out.push_back({a, c->def().summary});
        }
      }
    }
    return answer(out, Directive::NoFiles);
  }
  // A completer replaces valid_args and the argument rule, so it must itself stop offering values
  // when enough are given. Its results are filtered by prefix here, so it may return more than
  // matches.
  if (cmd.def().complete_args) {
    for (auto& c : cmd.def().complete_args(cmd, positionals, current)) {
      if (starts_with(c.value, current)) out.push_back(std::move(c));
    }
  } else if (can_take_more(cmd.def().rule, positionals.size())) {
    for (const auto& v : cmd.def().valid_args) {
      if (starts_with(v, current)) out.push_back({v, ""});
    }
  }
  return answer(out, Directive::NoFiles);
}

}  // namespace vesk::cli
