/*
 * Checks the path from command-line words to a command, its flag values and the exact error text,
 * then help, completion and a whole Execute run. Many tests go through parse, on either a small
 * tree whose flags write into a local Vars or the real tree, whose flags write into the options
 * behind opts(). Those options are shared by the whole process, so the Tree fixture resets them
 * around each test. The last tests cover the compiler's name, the installation check and the
 * choice of display.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "cli/cli.h"
#include "cli/command.h"
#include "cli/frame.h"
#include "cli/options.h"
#include "cli/tree.h"
#include "cli/version.h"
#include "harness/fixtures.h"
#include "support/fs.h"

namespace vesk::cli {
namespace {

// Lookup, the root rule and flag parsing: what Dispatch does before help
// and handlers.
struct Parsed {
  Command* cmd = nullptr;
  Args positionals;
};

// Stops at the first step that fails, so an unknown root command is reported before flags are
// parsed. Flag values go straight into the variables bound in the tree. Argument counts are not
// checked here, which is why some tests call CheckArgs themselves. The returned cmd points into
// root.
Result<Parsed> parse(Command& root, const Args& args) {
  Found found = Lookup(root, args);
  if (Status st = CheckUnknownCommand(root, found); !st) return st.error();
  auto positionals = ParseFlags(*found.cmd, found.rest);
  if (!positionals.ok()) return positionals.error();
  return Parsed{found.cmd, *positionals};
}

// A small tree with every flag shape: app --json (inherited) > grp --path
// (inherited) > leaf with bool, shorthand bool, int and string flags.
struct Vars {
  // Flags that are not given leave these initial values, so a row's want names only the fields
  // that differ. Keep the field order: the designated initializers in the rows depend on it.
  bool json = false, volumes = false, yes = false;
  long long tail = 100;
  std::string path = {}, name = {};
};

// Each flag keeps a pointer into v, so v must outlive the tree. A 0 in a flag call means no
// shorthand letter.
std::unique_ptr<Command> fixture(Vars& v) {
  auto root = std::make_unique<Command>(CommandDef{.use = "app"});
  root->flag("json", 0, &v.json, "JSON output", FlagScope::Inherited);
  Command& grp = root->add({.use = "grp"});
  grp.flag("path", 0, &v.path, "a path", FlagScope::Inherited);
  grp.add({.use = "leaf [x]", .handler = [](const Args&) { return Status::Ok(); }})
      .flag("volumes", 'v', &v.volumes, "volumes")
      .flag("yes", 'y', &v.yes, "yes")
      .flag("tail", 0, &v.tail, "tail")
      .flag("name", 'n', &v.name, "name");
  return root;
}

// A value flag takes the next word whatever it looks like, so -n --tail gives the name "--tail". A
// bool flag does not, so in --json false the word false stays a positional. -vy is two flags, -nx
// is n with the value x, and a lone - is an ordinary word.
TEST(FlagParsing, AcceptsTheUsualForms) {
  struct Case {
    Args args;
    Vars want;
    Args positionals;
  } cases[] = {
      {{"grp", "leaf"}, {}, {}},
      {{"grp", "leaf", "--tail=5"}, {.tail = 5}, {}},
      {{"grp", "leaf", "--tail", "-5"}, {.tail = -5}, {}},
      {{"grp", "leaf", "--name", "x", "-n=y"}, {.name = "y"}, {}},
      {{"grp", "leaf", "-nx"}, {.name = "x"}, {}},
      {{"grp", "leaf", "-n", "--tail"}, {.name = "--tail"}, {}},
      {{"grp", "leaf", "-vy"}, {.volumes = true, .yes = true}, {}},
      {{"grp", "leaf", "-v", "--volumes=false", "--yes=1"}, {.yes = true}, {}},
      {{"grp", "leaf", "--json", "false"}, {.json = true}, {"false"}},
      {{"grp", "leaf", "a", "--tail", "3", "b", "-"}, {.tail = 3}, {"a", "b", "-"}},
      {{"grp", "leaf", "--", "-v", "--bogus"}, {}, {"-v", "--bogus"}},
      // Flags before the subcommand names, inherited ones included.
      {{"--json", "grp", "--path", "/p", "leaf", "x"}, {.json = true, .path = "/p"}, {"x"}},
      {{"grp", "--path=leaf", "leaf"}, {.path = "leaf"}, {}},
  };
  // A new Vars and tree for each row, so no value carries over from the row before.
  for (const auto& c : cases) {
    Vars v;
    auto root = fixture(v);
    auto p = parse(*root, c.args);
    ASSERT_TRUE(p.ok()) << ::testing::PrintToString(c.args) << ": " << p.error().message();
    EXPECT_EQ(p->cmd->name(), "leaf") << ::testing::PrintToString(c.args);
    EXPECT_EQ(p->positionals, c.positionals) << ::testing::PrintToString(c.args);
    EXPECT_EQ(v.json, c.want.json) << ::testing::PrintToString(c.args);
    EXPECT_EQ(v.volumes, c.want.volumes) << ::testing::PrintToString(c.args);
    EXPECT_EQ(v.yes, c.want.yes) << ::testing::PrintToString(c.args);
    EXPECT_EQ(v.tail, c.want.tail) << ::testing::PrintToString(c.args);
    EXPECT_EQ(v.path, c.want.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(v.name, c.want.name) << ::testing::PrintToString(c.args);
  }
}

// The text is compared whole, Go's strconv names included. A shorthand group is quoted from the
// letter that failed: in -vqy the v is already consumed, so the message says -qy. A flag that has
// a shorthand is named by both forms, as in "-v, --volumes".
TEST(FlagParsing, ReportsErrorsInTheConventionalWords) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"grp", "leaf", "--bogus"}, "unknown flag: --bogus"},
      {{"grp", "leaf", "--bogus=1"}, "unknown flag: --bogus"},
      {{"grp", "leaf", "-q"}, "unknown shorthand flag: 'q' in -q"},
      {{"grp", "leaf", "-vqy"}, "unknown shorthand flag: 'q' in -qy"},
      {{"grp", "leaf", "--tail"}, "flag needs an argument: --tail"},
      {{"grp", "leaf", "-vn"}, "flag needs an argument: 'n' in -n"},
      {{"grp", "leaf", "--tail=abc"},
       R"(invalid argument "abc" for "--tail" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"grp", "leaf", "--tail", "1x"},
       R"(invalid argument "1x" for "--tail" flag: strconv.ParseInt: parsing "1x": invalid syntax)"},
      {{"grp", "leaf", "--tail=99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "--tail" flag: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"grp", "leaf", "--volumes=x"},
       R"(invalid argument "x" for "-v, --volumes" flag: strconv.ParseBool: parsing "x": invalid syntax)"},
      {{"grp", "leaf", "--json="},
       R"(invalid argument "" for "--json" flag: strconv.ParseBool: parsing "": invalid syntax)"},
      {{"grp", "leaf", "---x"}, "bad flag syntax: ---x"},
      // A flag unknown at the root takes the next word with it, so the
      // flag is reported rather than an unknown command.
      {{"--path", "x"}, "unknown flag: --path"},
      {{"grp", "--volumes"}, "unknown flag: --volumes"},
  };
  for (const auto& c : cases) {
    Vars v;
    auto root = fixture(v);
    auto p = parse(*root, c.args);
    ASSERT_FALSE(p.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error().message(), c.want) << ::testing::PrintToString(c.args);
  }
}

// Lookup must step over /x as the value of --path although the root does not know that flag. Taken
// as a command name, /x would end the search before grp.
TEST(FlagParsing, KnownRootFlagValueDoesNotStopLookup) {
  Vars v;
  auto root = fixture(v);
  // --path is unknown at the root but known below grp, so it binds there.
  auto p = parse(*root, {"--path", "/x", "grp", "leaf"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->cmd->name(), "leaf");
  EXPECT_EQ(v.path, "/x");
}

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options are global, so they are reset before the tree is built and again in TearDown,
    // for tests that do not use this fixture.
    opts() = Options{};
    root = BuildCommandTree();
  }
  void TearDown() override { opts() = Options{}; }
  std::unique_ptr<Command> root;
};

// ps is an alias, and the path shows the real name, status. Lookup ends at the first word that
// names no subcommand: project bogus up stays at project, with both words as positionals and no
// error from parse.
TEST_F(Tree, LooksUpCommandsThroughFlagsAndAliases) {
  struct Case {
    Args args;
    std::string path;
    Args positionals;
  } cases[] = {
      {{}, "vesk", {}},
      {{"--json", "status"}, "vesk status", {}},
      {{"ps", "extra"}, "vesk status", {"extra"}},
      {{"project", "--path", "/p", "up"}, "vesk project up", {}},
      {{"project", "fork", "rm", "x", "-y"}, "vesk project fork rm", {"x"}},
      {{"project", "bogus", "up"}, "vesk project", {"bogus", "up"}},
      {{"project", "logs", "web", "api"}, "vesk project logs", {"web", "api"}},
      {{"-h", "db", "create"}, "vesk db create", {}},
  };
  for (const auto& c : cases) {
    auto p = parse(*root, c.args);
    ASSERT_TRUE(p.ok()) << ::testing::PrintToString(c.args) << ": " << p.error().message();
    EXPECT_EQ(p->cmd->path(), c.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p->positionals, c.positionals) << ::testing::PrintToString(c.args);
  }
}

// Two flags share the name --path. Below fork it sets forkPath, elsewhere under project it sets
// projectPath, and each half checks that the other variable stays empty.
TEST_F(Tree, ForkPathReplacesProjectPath) {
  auto p = parse(*root, {"project", "fork", "create", "x", "--path", "/wt", "-y"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(opts().forkPath, "/wt");
  EXPECT_EQ(opts().projectPath, "");
  EXPECT_TRUE(opts().forkYes);

  // Without this reset forkPath would still hold /wt from the first half.
  opts() = Options{};
  root = BuildCommandTree();
  ASSERT_TRUE(parse(*root, {"project", "--path", "/co", "url", "--db"}).ok());
  EXPECT_EQ(opts().projectPath, "/co");
  EXPECT_EQ(opts().forkPath, "");
  EXPECT_TRUE(opts().urlDB);
}

TEST_F(Tree, ProjectLogsTakesAnyWordsAndTailsHundredByDefault) {
  auto p = parse(*root, {"project", "logs", "web", "api"});
  ASSERT_TRUE(p.ok());
  // Two words pass even though the usage line shows a single [service].
  EXPECT_TRUE(CheckArgs(*p->cmd, p->positionals).ok());
  EXPECT_EQ(p->positionals.front(), "web");
  EXPECT_EQ(opts().projectLogsTail, 100);
  EXPECT_FALSE(opts().projectLogsFollow);
}

// Several commands have a --yes flag, each with its own variable, so confirming db rm must not
// also confirm a bucket removal, a down or a fork.
TEST_F(Tree, SameFlagNameBindsPerCommand) {
  ASSERT_TRUE(parse(*root, {"db", "rm", "x", "--yes"}).ok());
  EXPECT_TRUE(opts().dbRmYes);
  EXPECT_FALSE(opts().bucketRmYes);
  EXPECT_FALSE(opts().downYes);
  EXPECT_FALSE(opts().forkYes);
}

// Every row must parse; the refusal comes from CheckArgs. Where no arguments are allowed, the
// first extra word is reported, so fork ls a b names a. For skill, codx and Claud are close enough
// to a valid value to bring a suggestion, while vim-mode is not.
TEST_F(Tree, ArgumentRulesAndTheirMessages) {
  struct Case {
    Args args;
    std::string want;  // empty: passes
  } cases[] = {
      {{"db", "create"}, "accepts 1 arg(s), received 0"},
      {{"db", "create", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"db", "create", "a"}, ""},
      {{"bucket", "rm", "a", "--force"}, ""},
      {{"project", "rebuild", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"project", "rebuild"}, ""},
      {{"project", "rebuild", "web"}, ""},
      {{"project", "sync", "x"}, R"(unknown command "x" for "vesk project sync")"},
      {{"project", "fork", "ls", "a", "b"}, R"(unknown command "a" for "vesk project fork ls")"},
      {{"sql", "now"}, R"(unknown command "now" for "vesk sql")"},
      {{"status", "a", "b"}, ""},
      {{"skill"}, "accepts 1 arg(s), received 0"},
      {{"skill", "pi", "codex"}, "accepts 1 arg(s), received 2"},
      {{"skill", "codex"}, ""},
      {{"skill", "codx"}, "invalid argument \"codx\" for \"vesk skill\"\n\nDid you mean this?\n\tcodex\n"},
      {{"skill", "Claud"}, "invalid argument \"Claud\" for \"vesk skill\"\n\nDid you mean this?\n\tclaude\n"},
      {{"skill", "vim-mode"}, R"(invalid argument "vim-mode" for "vesk skill")"},
  };
  for (const auto& c : cases) {
    auto p = parse(*root, c.args);
    ASSERT_TRUE(p.ok()) << ::testing::PrintToString(c.args);
    Status st = CheckArgs(*p->cmd, p->positionals);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want) << ::testing::PrintToString(c.args);
  }
}

// Names a few edits away or starting with the typed word are suggested, whatever the case. s
// brings up skill, sql and status as prefixes, and db and up at two edits each; proj is three
// letters short of project and matches as a prefix.
TEST_F(Tree, UnknownRootCommandSuggestsSimilarNames) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"stats"}, "unknown command \"stats\" for \"vesk\"\n\nDid you mean this?\n\tstatus\n"},
      {{"--json", "STATUS"}, "unknown command \"STATUS\" for \"vesk\"\n\nDid you mean this?\n\tstatus\n"},
      {{"proj"}, "unknown command \"proj\" for \"vesk\"\n\nDid you mean this?\n\tproject\n"},
      {{"s"}, "unknown command \"s\" for \"vesk\"\n\nDid you mean this?\n\tdb\n\tskill\n\tsql\n\tstatus\n\tup\n"},
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"vesk\""},
      // Hidden commands are never suggested.
      {{"__completes"}, "unknown command \"__completes\" for \"vesk\""},
  };
  for (const auto& c : cases) {
    auto p = parse(*root, c.args);
    ASSERT_FALSE(p.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error().message(), c.want) << ::testing::PrintToString(c.args);
  }
  // After "--" nothing names a command.
  EXPECT_TRUE(parse(*root, {"--", "stats"}).ok());
}

// Asking for help is not a parse error: parse succeeds and the command it found remembers the
// request, at the root as well as below it.
TEST_F(Tree, HelpFlagOnEveryCommand) {
  for (Args args : {Args{"status", "-h"}, Args{"project", "fork", "create", "--help"}, Args{"--help"}}) {
    auto p = parse(*root, args);
    ASSERT_TRUE(p.ok()) << ::testing::PrintToString(args);
    EXPECT_TRUE(p->cmd->help_requested()) << ::testing::PrintToString(args);
  }
}

TEST(HelpText, ListsFlagsWithTypesAndDefaults) {
  opts() = Options{};
  auto root = BuildCommandTree();
  Found f = Lookup(*root, {"project", "logs"});
  std::string help = HelpText(*f.cmd);
  // The match starts at the blank line before Usage, so the description above it is not fixed
  // here. Each section pads to its own longest flag, --tail int in the first and --path string in
  // the second.
  EXPECT_NE(help.find("\n\nUsage:\n  vesk project logs [service] [flags]\n\nFlags:\n"
                      "  -f, --follow     Stream new log entries\n"
                      "  -h, --help       help for logs\n"
                      "      --tail int   Show only the last N lines (default 100)\n\n"
                      "Global Flags:\n"
                      "      --json          Output in JSON format\n"
                      "      --path string   Path to the vesk project directory\n"),
            std::string::npos)
      << help;
}

// The last word is the one being completed, and may be empty. Each candidate is a line, with a tab
// and description if it has one; the closing line is a colon and a number, 2 in the two rows that
// complete a --path value and 1 in the others. A shorthand counts as given, so after down -v the
// list has no --volumes.
TEST(Completion, OffersCommandsFlagsAndValues) {
  struct Case {
    Args words;
    std::string want;
  } cases[] = {
      {{"sta"}, "status\tShow vesk stack status\n:1\n"},
      {{"p"}, "project\tManage a vesk project's compose stack\nps\tShow vesk stack status\n:1\n"},
      {{"--json", "v"}, "version\tPrint version information\n:1\n"},
      {{"project", "fork", "l"}, "ls\tList isolated fork environments\n:1\n"},
      {{"__c"}, ":1\n"},
      {{"completion", "f"}, "fish\tGenerate the autocompletion script for fish\n:1\n"},
      {{"help", "project", "fork", "c"}, "create\tCreate an isolated environment for a worktree\n:1\n"},
      {{"skill", ""}, "pi\nopencode\nclaude\ncodex\n:1\n"},
      {{"skill", "c"}, "claude\ncodex\n:1\n"},
      {{"skill", "pi", ""}, ":1\n"},
      {{"db", "create", ""}, ":1\n"},
      {{"down", "-"},
       "--help\thelp for down\n-h\thelp for down\n--json\tOutput in JSON format\n"
       "--volumes\tAlso remove Docker volumes (databases and buckets are kept)\n-v\tAlso remove Docker volumes (databases and buckets are kept)\n"
       "--yes\tSkip confirmation prompt\n:1\n"},
      // Flags already given are not offered again.
      {{"down", "--yes", "--v"}, "--volumes\tAlso remove Docker volumes (databases and buckets are kept)\n:1\n"},
      {{"down", "-v", "--"}, "--help\thelp for down\n--json\tOutput in JSON format\n--yes\tSkip confirmation prompt\n:1\n"},
      {{"project", "fork", "up", "--pa"}, "--path\tPath to the fork worktree\n:1\n"},
      {{"project", "--path", ""}, ":2\n"},
      {{"project", "up", "--path=sr"}, ":2\n"},
      {{"project", "logs", "--tail", ""}, ":1\n"},
  };
  for (const auto& c : cases) {
    opts() = Options{};
    auto root = BuildCommandTree();
    EXPECT_EQ(Complete(*root, c.words), c.want) << ::testing::PrintToString(c.words);
  }
  opts() = Options{};
}

TEST(Execute, StartsEachRunFromDefaults) {
  // Stale values, as an earlier run could leave them. The unknown flag makes Execute fail while
  // parsing, so the options checked below are the starting values and nothing a command has set.
  opts().json = true;
  opts().projectLogsTail = 5;
  opts().forkPath = "/stale";
  ::testing::internal::CaptureStderr();
  Status st = Execute({"--bogus"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(err, "Error: unknown flag: --bogus\n");
  EXPECT_FALSE(opts().json);
  EXPECT_EQ(opts().projectLogsTail, 100);
  EXPECT_EQ(opts().forkPath, "");
}

TEST(Version, NamesTheToolchainTheWayUsersDo) {
  struct Case {
    std::string id, version, want;
  } cases[] = {
      {"GNU", "12.2.0", "gcc 12.2.0"},
      {"Clang", "15.0.7", "clang 15.0.7"},
      {"AppleClang", "15.0.0.15000040", "clang 15.0.0.15000040"},
      {"IntelLLVM", "2024.0.0", "intelllvm 2024.0.0"},
  };
  // The rows show the id lower-cased, except that GNU becomes gcc and AppleClang becomes clang.
  // The version is kept as it is.
  for (const auto& c : cases) EXPECT_EQ(toolchainVersion(c.id, c.version), c.want);
}

TEST(CheckInstalled, OnlyAMissingComposeFileMeansNotInstalled) {
  vesk::testing::TempDir tmp;
  // VESK_HOME names a directory that does not exist yet, which is the first state to be checked.
  vesk::testing::ScopedEnv env({{"VESK_HOME", tmp / "home"}, {"XDG_CONFIG_HOME", std::nullopt}});
  Status st = checkInstalled();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "vesk not installed \u2014 run 'vesk install' first");

  ASSERT_TRUE(fs::mkdir_all(tmp / "home", 0755).ok());
  testing::write_text(tmp / "home/compose.yml", "services: {}\n");
  EXPECT_TRUE(checkInstalled().ok());

  // A home that is a regular file fails the stat with ENOTDIR: some other
  // problem, not a missing installation.
  testing::write_text(tmp / "file", "");
  env.set("VESK_HOME", tmp / "file");
  EXPECT_TRUE(checkInstalled().ok());
}

// Points standard output at fd for the scope.
class RedirectStdout {
 public:
  // saved_ is a second descriptor for the real output, which the destructor puts back on 1 and
  // then closes. fd stays the caller's to close. Text still buffered in the C or C++ streams is
  // not flushed by the switch.
  explicit RedirectStdout(int fd) : saved_(::dup(1)) { ::dup2(fd, 1); }
  ~RedirectStdout() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(EventProcessor, JSONThenTerminalTestOnStandardOutput) {
  opts() = Options{};
  // A pseudo-terminal provides a real terminal even when the test run has none. O_NOCTTY keeps it
  // from becoming the controlling terminal, and grantpt and unlockpt must come before the other
  // side is opened.
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  int tty = ::open(::ptsname(pty), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int null = ::open("/dev/null", O_WRONLY);
  {
    RedirectStdout r(tty);
    EXPECT_EQ(eventProcessor(), dockercompose::Display::TTY);
    // JSON wins although the output is a terminal. It is turned off again so that the next block
    // reaches the terminal test.
    opts().json = true;
    EXPECT_EQ(eventProcessor(), dockercompose::Display::JSON);
    opts().json = false;
  }
  {
    RedirectStdout r(null);
    EXPECT_EQ(eventProcessor(), dockercompose::Display::Plain);
  }
  ::close(null);
  ::close(tty);
  ::close(pty);
}

}  // namespace
}  // namespace vesk::cli
