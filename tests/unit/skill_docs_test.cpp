// The skill documents teach agents exact command lines; each one must parse
// against the program's own command tree, so the documents cannot drift
// from the commands they describe.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/options.h"
#include "cli/tree.h"
#include "support/embed.h"

namespace vesk::cli {
namespace {

// One command taken from a document. The line number counts from 1 and is used in failure
// messages, so several commands cut from one shell line share it.
struct CommandLine {
  std::string doc;
  int line = 0;
  std::string text;
  bool synopsis = false;  // from prose: may hold <placeholders> and [optional] words
};

// Strips spaces and tabs but no other white space. For a blank line b is npos, and the empty
// result is chosen before substr could be called with it.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? "" : std::string(s.substr(b, e - b + 1));
}

// A shell line cut into simple commands at |, ||, &&, ; and a comment.
std::vector<std::string> shellSegments(std::string_view line) {
  // Quotes stay in the segment because shellWords still has to see them. For example, vesk status
  // --json | jq . && vesk ps # now gives "vesk status --json", "jq ." and "vesk ps". A line that
  // is only a comment gives one empty segment.
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Within quotes a separator or # is plain text, and only the same quote character ends the
    // span.
    if (quote) {
      if (c == quote) quote = 0;
      cur += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      cur += c;
    } else if (c == '#' && (cur.empty() || cur.back() == ' ')) {
      // A # inside a word, as in a#b, does not start a comment.
      break;
    } else if (c == '|' || c == ';' || (c == '&' && i + 1 < line.size() && line[i + 1] == '&')) {
      out.push_back(trim(cur));
      cur.clear();
      // Skips the second character of || and &&. Otherwise || would cut an extra empty segment,
      // and the second & would stick to the front of the next command.
      if (i + 1 < line.size() && line[i + 1] == c) ++i;
    } else {
      cur += c;
    }
  }
  out.push_back(trim(cur));
  return out;
}

// Words as a POSIX shell splits them, for the quoting these documents use.
std::vector<std::string> shellWords(std::string_view s) {
  // Backslashes and $ get no special treatment here.
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur so that '' still counts as a word, though an empty one.
  bool inWord = false;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) quote = 0;
      else cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(cur);
  return words;
}

// The trailing blank rules out a bare "vesk" and longer names that begin with it, and it ensures
// checkLine gets at least one word to drop.
bool isVeskCommand(std::string_view s) { return s.starts_with("vesk "); }

// Shell blocks hold runnable lines; other blocks hold outputs and files.
// Inline code that starts with "vesk " is a synopsis.
std::vector<CommandLine> extractCommands(const std::string& doc, std::string_view text,
                                         std::vector<std::string>& problems) {
  std::vector<CommandLine> out;
  bool inBlock = false, shellBlock = false;
  int n = 0;
  size_t pos = 0;
  // With <=, a text ending in a newline gets one more pass over an empty line, which adds nothing.
  // On the last line pos becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++n;
    std::string t = trim(line);
    if (t.starts_with("```")) {
      // Only an opening fence is asked for a language; the closing fence is bare by nature.
      if (!inBlock) {
        std::string lang = t.substr(3);
        if (lang.empty()) problems.push_back(doc + ":" + std::to_string(n) + ": code block without a language");
        shellBlock = lang == "sh" || lang == "bash";
      }
      inBlock = !inBlock;
      continue;
    }
    if (inBlock) {
      if (!shellBlock) {
        // A line such as "vesk version dev" may be output, so in these blocks only the "$ " prompt
        // marks it as a command.
        if (t.starts_with("$ vesk"))
          problems.push_back(doc + ":" + std::to_string(n) + ": command in a non-shell block: " + t);
        continue;
      }
      // The prompt has to go first, or the segment would not start with "vesk ".
      if (t.starts_with("$ ")) t = t.substr(2);
      for (const auto& seg : shellSegments(t))
        if (isVeskCommand(seg)) out.push_back({doc, n, seg, false});
      continue;
    }
    // Backticks are paired within a single line, so a span that wraps onto the next line is not
    // picked up.
    for (size_t open = line.find('`'); open != std::string_view::npos;) {
      size_t close = line.find('`', open + 1);
      if (close == std::string_view::npos) break;
      std::string span(line.substr(open + 1, close - open - 1));
      if (isVeskCommand(span)) out.push_back({doc, n, span, true});
      open = line.find('`', close + 1);
    }
  }
  return out;
}

// The brackets must enclose the whole word. In "[--db name]" the split leaves "[--db" and "name]",
// and neither counts.
bool isPlaceholder(const std::string& w) {
  return (w.starts_with("<") && w.ends_with(">")) || (w.starts_with("[") && w.ends_with("]"));
}

// How many positional words the use line names after the command's name.
size_t useArgs(const Command& cmd) {
  auto words = shellWords(cmd.def().use);
  return words.empty() ? 0 : words.size() - 1;
}

// Why the line would not run as written; empty when it parses.
std::string checkLine(const CommandLine& cl, std::set<std::string>& reached) {
  // Takes the line through lookup, flags and argument rules without running the handler.
  auto words = shellWords(cl.text);
  Args args(words.begin() + 1, words.end());
  // Parsed options live in shared state, so each line starts from the defaults rather than from
  // what the line before it set.
  opts() = Options{};
  auto root = BuildCommandTree();
  Found found = Lookup(*root, args);
  if (Status st = CheckUnknownCommand(*root, found); !st) return st.error().message();
  Command& cmd = *found.cmd;

  Args rest;
  for (const auto& w : found.rest) {
    if (!isPlaceholder(w)) {
      rest.push_back(w);
      continue;
    }
    if (!cl.synopsis) return "placeholder " + w + " in a runnable line";
    if (w.starts_with("[")) continue;  // optional: the bare command must parse too
    // A command that lists valid arguments gets the first of them, since "x" would fail its check;
    // others get "x". So "vesk db create <name>" is checked as "vesk db create x".
    rest.push_back(cmd.def().valid_args.empty() ? "x" : cmd.def().valid_args.front());
  }
  auto positionals = ParseFlags(cmd, rest);
  if (!positionals) return positionals.error().message();
  // Recorded before the argument checks, so a line that fails them still counts as reaching its
  // command.
  reached.insert(cmd.path());
  if (cmd.help_requested()) return "";
  if (cmd.name() == "help") {
    // Words that match no command stay in rest: "vesk help project frok" leaves "frok" there.
    Found topic = Lookup(*root, *positionals);
    return topic.rest.empty() ? "" : "unknown help topic";
  }
  // A command without a handler only groups others. "vesk db crate myapp" stops at db with two
  // words left over.
  if (!cmd.has_handler())
    return positionals->empty() ? "" : "group command " + cmd.path() + " would ignore its arguments and print help";
  if (Status st = CheckArgs(cmd, *positionals); !st) return st.error().message();
  // The Any rule lets extra words through, so the use line sets the limit. "vesk up now" has one
  // positional word where the use line names none.
  if (cmd.def().rule.kind == ArgRule::Kind::Any && positionals->size() > useArgs(cmd))
    return cmd.path() + " ignores extra arguments";
  return "";
}

class SkillDocuments : public ::testing::Test {
 protected:
  // checkLine leaves the options of its last line behind, and tests that follow in this process
  // must not see them.
  void TearDown() override { opts() = Options{}; }
};

TEST_F(SkillDocuments, EveryCommandLineParses) {
  // Problems are gathered across the documents and reported together, so one run shows the full
  // list.
  std::vector<std::string> problems;
  std::set<std::string> reachedByMain;
  for (const auto& f : embed::skill_assets()) {
    std::string doc(f.path);
    std::set<std::string> reached;
    for (const auto& cl : extractCommands(doc, f.data, problems)) {
      if (std::string why = checkLine(cl, reached); !why.empty())
        problems.push_back(cl.doc + ":" + std::to_string(cl.line) + ": " + cl.text + ": " + why);
    }
    // Coverage is judged by this document alone; a command shown just in another skill still
    // counts as missing.
    if (doc == "vesk/SKILL.md") reachedByMain = reached;
  }
  for (const auto& p : problems) ADD_FAILURE() << p;

  // The integration skill's quick reference covers every command.
  opts() = Options{};
  auto root = BuildCommandTree();
  // Walks the tree with a stack. A skipped child is not pushed, so its subcommands are left out
  // too, and groups are descended into without needing a mention themselves.
  std::vector<const Command*> stack{root.get()};
  while (!stack.empty()) {
    const Command* c = stack.back();
    stack.pop_back();
    for (const auto& child : c->children()) {
      if (child->hidden() || child->name() == "help" || child->name() == "completion") continue;
      stack.push_back(child.get());
      if (child->has_handler()) {
        EXPECT_TRUE(reachedByMain.count(child->path())) << child->path() << " is missing from vesk/SKILL.md";
      }
    }
  }
}

// The checker itself: lines that must fail, and why.
TEST_F(SkillDocuments, CheckerRejectsDrift) {
  struct Case {
    const char* text;
    bool synopsis;
    const char* want;  // found in the reason
  } cases[] = {
      {"vesk db crate myapp", false, "would ignore its arguments"},
      {"vesk dbs create myapp", false, "unknown command \"dbs\""},
      {"vesk db create", false, "accepts 1 arg(s), received 0"},
      {"vesk project up --detach", false, "unknown flag: --detach"},
      {"vesk project url --db myapp", false, "unknown command \"myapp\""},
      {"vesk up now", false, "ignores extra arguments"},
      {"vesk skill cursor", false, "invalid argument \"cursor\""},
      {"vesk db create <name>", false, "placeholder <name>"},
      {"vesk sql --path ../x", false, "unknown flag: --path"},
      {"vesk help project frok", false, "unknown help topic"},
  };
  for (const auto& c : cases) {
    std::set<std::string> reached;
    std::string why = checkLine({"doc", 1, c.text, c.synopsis}, reached);
    EXPECT_NE(why.find(c.want), std::string::npos) << c.text << " -> " << why;
  }
  // As synopses, these may hold placeholders: <agent> becomes a valid argument and [service] is
  // dropped.
  for (const char* ok : {"vesk db create <name>", "vesk skill <agent>", "vesk project logs [service]",
                         "vesk project fork rm <id> --yes", "vesk help project fork create", "vesk ps --json"}) {
    std::set<std::string> reached;
    EXPECT_EQ(checkLine({"doc", 1, ok, true}, reached), "") << ok;
  }

  // The sample takes each route through extractCommands. "jq ." and "vesk version dev" are passed
  // over, which leaves three commands, and the two problems come in text order.
  std::vector<std::string> problems;
  auto found = extractCommands("doc",
                               "Run `vesk up` first.\n```sh\n$ vesk status --json | jq . && vesk ps # now\n```\n"
                               "```text\nvesk version dev\n$ vesk up\n```\n```\nx\n```\n",
                               problems);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].text, "vesk up");
  EXPECT_TRUE(found[0].synopsis);
  EXPECT_EQ(found[1].text, "vesk status --json");
  EXPECT_EQ(found[2].text, "vesk ps");
  EXPECT_FALSE(found[2].synopsis);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("non-shell block"), std::string::npos);
  EXPECT_NE(problems[1].find("without a language"), std::string::npos);
}

}  // namespace
}  // namespace vesk::cli
