// The command frame as users meet it: the built binary's help, errors,
// exit statuses, version and shell completion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/version.h"
#include "harness/run_vesk.h"
#include "harness/wait.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace vesk::testing {
namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  // The length test comes first because the subtraction after it is unsigned and would wrap for a
  // suffix longer than the text.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// A label for failed checks. Arguments are joined with blanks and not quoted, so an empty one
// shows as an extra blank.
std::string args_text(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A failure is printed once, by the command frame.
std::string failure(const std::string& message) { return "Error: " + message + "\n"; }

TEST(CLI, NoArgumentsPrintsRootHelp) {
  Sandbox sb;
  auto r = sb.run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(starts_with(r.out, "vesk creates and controls local development environments.\n")) << r.out;
  // The first line and everything from "Usage" on are fixed; the description between them may
  // change without breaking the test. A new command has to be added to this list.
  EXPECT_TRUE(ends_with(r.out, R"(

Usage:
  vesk [command]

Available Commands:
  bucket      Manage vesk S3 buckets
  completion  Generate the autocompletion script for the specified shell
  config      View and update vesk configuration
  db          Manage vesk Postgres databases
  doctor      Check the machine for what vesk needs
  down        Stop and remove the vesk stack
  help        Help about any command
  install     Install vesk configuration files into ~/.config/vesk
  project     Manage a vesk project's compose stack
  skill       Install Vesk agent skills
  sql         Open psql for the current project's database
  status      Show vesk stack status
  up          Start the vesk stack
  version     Print version information

Flags:
  -h, --help   help for vesk
      --json   Output in JSON format

Use "vesk [command] --help" for more information about a command.
)")) << r.out;
  // A lone --json does not count as a command, and after "--" the word "status" is not taken as
  // one, so both end in the root help.
  for (std::vector<std::string> same : {std::vector<std::string>{"--help"}, {"help"}, {"--json"}, {"--", "status"}}) {
    auto s = sb.run(same);
    EXPECT_EQ(s.exit_code, 0) << args_text(same);
    EXPECT_EQ(s.out, r.out) << args_text(same);
  }
}

TEST(CLI, UnknownRootCommandPrintsThreeLines) {
  Sandbox sb;
  auto r = sb.run({"frobnicate"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // "frobnicate" is close to no command, so there is no suggestion, unlike "stauts" below.
  EXPECT_EQ(r.err,
            "Error: unknown command \"frobnicate\" for \"vesk\"\n"
            "Run 'vesk --help' for usage.\n");

  // --json does not change how an error is printed: it stays plain text on standard error.
  r = sb.run({"--json", "stauts"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"stauts\" for \"vesk\"\n\nDid you mean this?\n\tstatus\n\n"
            "Run 'vesk --help' for usage.\n");
}

TEST(CLI, GroupsPrintTheirHelpAndIgnoreArguments) {
  Sandbox sb;
  auto fork = sb.run({"project", "fork"});
  EXPECT_EQ(fork.exit_code, 0);
  EXPECT_EQ(fork.err, "");
  EXPECT_TRUE(starts_with(fork.out, "Manage isolated environments for project worktrees.\n")) << fork.out;
  // --path and --yes are the group's own flags here and --json comes from the root. On a command
  // below the group all three are listed as global flags.
  EXPECT_TRUE(ends_with(fork.out, R"(
Usage:
  vesk project fork [command]

Available Commands:
  create      Create an isolated environment for a worktree
  down        Stop a fork's Compose project
  ls          List isolated fork environments
  rm          Remove an isolated fork environment
  sync        Replace a fork database with a fresh copy of its source database
  up          Start a fork's Compose project

Flags:
  -h, --help          help for fork
      --path string   Path to the fork worktree
  -y, --yes           Confirm destructive operation

Global Flags:
      --json   Output in JSON format

Use "vesk project fork [command] --help" for more information about a command.
)")) << fork.out;
  // Words that name no subcommand are ignored and the help is the same, while the root treats an
  // unknown word as an error.
  auto stray = sb.run({"project", "fork", "x", "y"});
  EXPECT_EQ(stray.exit_code, 0);
  EXPECT_EQ(stray.err, "");
  EXPECT_EQ(stray.out, fork.out);

  // A group alone, a group with an unknown word and "help" with the group's name must all lead to
  // the same page.
  for (std::vector<std::string> args : {std::vector<std::string>{"project"}, {"project", "bogus"}, {"help", "project"}}) {
    auto r = sb.run(args);
    EXPECT_EQ(r.exit_code, 0) << args_text(args);
    EXPECT_EQ(r.err, "") << args_text(args);
    EXPECT_TRUE(starts_with(r.out, "Set up, list, start, stop, restart and show logs for vesk projects.\n"))
        << args_text(args) << "\n" << r.out;
    EXPECT_NE(r.out.find("\nUsage:\n  vesk project [command]\n"), std::string::npos) << r.out;
  }
}

TEST(CLI, ArgumentRuleAndFlagFailures) {
  // The message is written without the "Error: " prefix and the final newline, which failure()
  // adds. The "codx" message ends in a newline of its own, so that output closes with an empty
  // line.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"db", "create"}, "accepts 1 arg(s), received 0"},
      {{"db", "create", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"project", "rebuild", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"project", "sync", "x"}, R"(unknown command "x" for "vesk project sync")"},
      {{"skill"}, "accepts 1 arg(s), received 0"},
      {{"skill", "codx"}, "invalid argument \"codx\" for \"vesk skill\"\n\nDid you mean this?\n\tcodex\n"},
      {{"skill", "emacs"}, R"(invalid argument "emacs" for "vesk skill")"},
      {{"--version"}, "unknown flag: --version"},
      {{"status", "--bogus"}, "unknown flag: --bogus"},
      {{"down", "-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"project", "--path"}, "flag needs an argument: --path"},
      {{"project", "logs", "--tail", "abc"},
       R"(invalid argument "abc" for "--tail" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"down", "--volumes=x"},
       R"(invalid argument "x" for "-v, --volumes" flag: strconv.ParseBool: parsing "x": invalid syntax)"},
      // Flags belong to their command: --path is the project group's.
      {{"status", "--path", "."}, "unknown flag: --path"},
  };
  Sandbox sb;
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << args_text(c.args);
    // A rejected command line must leave standard output empty, so that a script reading it does
    // not take an error for data.
    EXPECT_EQ(r.out, "") << args_text(c.args);
    EXPECT_EQ(r.err, failure(c.message)) << args_text(c.args);
  }
}

TEST(CLI, ValidSkillArgumentReachesTheHandler) {
  Sandbox sb;
  auto r = sb.run({"skill", "codex", "--dry-run"});
  // Looks only for the absence of argument errors. The exit status is left unchecked because the
  // handler may fail for reasons of its own.
  EXPECT_EQ(r.err.find("invalid argument"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("accepts 1 arg"), std::string::npos) << r.err;
}

TEST(CLI, AliasRunsTheSameHandler) {
  Sandbox sb;
  // The two runs are compared with each other, not with fixed text, so this holds whatever state
  // the stack is in as long as it does not change between them.
  auto status = sb.run({"status"});
  auto ps = sb.run({"ps"});
  EXPECT_EQ(ps.exit_code, status.exit_code);
  EXPECT_EQ(ps.out, status.out);
  EXPECT_EQ(ps.err, status.err);
}

TEST(CLI, HelpOnLeavesComesBeforeTheArgumentRule) {
  Sandbox sb;
  // The command needs an <id>, so without the help flag this would fail the argument rule. Further
  // down two arguments, one too many, are given with --help and must print the same page.
  auto r = sb.run({"project", "fork", "rm", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The fork's --path replaces the project's in the inherited flags.
  EXPECT_EQ(r.out, R"(Remove an isolated fork environment

Usage:
  vesk project fork rm <id> [flags]

Flags:
  -h, --help   help for rm

Global Flags:
      --json          Output in JSON format
      --path string   Path to the fork worktree
  -y, --yes           Confirm destructive operation
)");
  auto extra = sb.run({"project", "fork", "rm", "a", "b", "--help"});
  EXPECT_EQ(extra.exit_code, 0);
  EXPECT_EQ(extra.out, r.out);

  auto status = sb.run({"status", "-h"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.err, "");
  EXPECT_TRUE(starts_with(status.out, "Show the status of the shared vesk stack.\n")) << status.out;
  EXPECT_TRUE(ends_with(status.out, R"(
Usage:
  vesk status [flags]

Aliases:
  status, ps

Flags:
  -h, --help   help for status

Global Flags:
      --json   Output in JSON format
)")) << status.out;
  // Asking through the alias shows the page of the real command, whose usage line says "status".
  for (std::vector<std::string> same : {std::vector<std::string>{"help", "status"}, {"help", "ps"}, {"ps", "--help"}}) {
    auto s = sb.run(same);
    EXPECT_EQ(s.exit_code, 0) << args_text(same);
    EXPECT_EQ(s.out, status.out) << args_text(same);
  }

  // An unknown topic is a failure even though help was asked for. It gets the suggestion but not
  // the "Run 'vesk --help'" line that an unknown command gets.
  auto unknown = sb.run({"help", "stauts"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, failure("unknown help topic \"stauts\"\n\nDid you mean this?\n\tstatus\n"));
}

TEST(CLI, VersionTextAndJSON) {
  // The expected text is built from the values compiled into this test, so a new version number
  // needs no change here.
  cli::versionInfo v = cli::currentVersionInfo();
  // Checked on their own because the comparison below would also pass if the test and the program
  // agreed on a wrong value.
  EXPECT_TRUE(v.Compiler.rfind("gcc ", 0) == 0 || v.Compiler.rfind("clang ", 0) == 0) << v.Compiler;
  EXPECT_TRUE(v.OS == "linux" || v.OS == "darwin") << v.OS;
  EXPECT_TRUE(v.Arch == "amd64" || v.Arch == "arm64") << v.Arch;

  Sandbox sb;
  auto text = sb.run({"version"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "vesk version " + v.Version + " (" + v.Compiler + " " + v.OS + "/" + v.Arch + ")\n");

  // The flag works before and after the command, and the extra argument "x" is ignored.
  for (std::vector<std::string> args : {std::vector<std::string>{"version", "--json"}, {"--json", "version", "x"}}) {
    auto json = sb.run(args);
    EXPECT_EQ(json.exit_code, 0) << args_text(args);
    EXPECT_EQ(json.err, "") << args_text(args);
    // One compact line with the keys in a fixed order, compared as text and not parsed.
    EXPECT_EQ(json.out, R"({"version":")" + v.Version + R"(","compiler":")" + v.Compiler + R"(","os":")" + v.OS +
                            R"(","arch":")" + v.Arch + "\"}\n")
        << args_text(args);
  }
}

// Output that cannot be written fails the run: a full disk and a pipe
// whose reader has gone.
TEST(CLI, UnwritableStandardOutputFails) {
  Sandbox sb;
  const std::string vesk = VESK_BINARY;
  // The script runs under sh with the program's path as $0; reason is the system's error text as
  // it must appear after "writing standard output: ".
  struct Case {
    const char* name;
    std::string script;
    const char* reason;
  };
  // In the second script descriptor 3 keeps the real standard output. "true" exits at once, and
  // the sleep gives it time to do so before the version is written to a pipe without a reader. The
  // exit status then goes through descriptor 3, since the status of the pipeline is that of
  // "true".
  const Case cases[] = {
      {"full disk", "\"$0\" config get >/dev/full", "no space left on device"},
      {"closed pipe", "exec 3>&1; { sleep 0.3; \"$0\" version; echo $? >&3; } | true", "broken pipe"},
  };
  for (const auto& c : cases) {
    proc::Options o;
    o.env = std::vector<std::string>{"HOME=" + sb.home(), "PATH=/usr/bin:/bin"};
    // The shell starts with SIGPIPE at its default, which would kill the program without a word.
    // The "broken pipe" message can appear only if the program does not die from that signal.
    auto r = proc::run({"sh", "-c", c.script, vesk}, o);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_NE(r->err.find(std::string("writing standard output: ") + c.reason), std::string::npos)
        << c.name << ": " << r->err;
    // Wrapped in a string so that the characters are compared and not the pointers.
    if (std::string(c.name) == "full disk") {
      EXPECT_EQ(r->exit_code, 1) << c.name;
    } else {
      // The captured text is the program's exit status, as echoed by the script.
      EXPECT_EQ(r->out, "1\n") << c.name;
    }
  }
}

// ---- Shell completion ----

// A sandbox whose PATH finds the built vesk, with the completion script for
// shell saved in it and a working directory holding one directory and one
// file, so directory-only completion can be told apart from file completion.
class ShellFixture {
 public:
  // A constructor cannot use the ASSERT macros, so a failure here is recorded and the setup goes
  // on; the tests then fail on their own checks as well.
  explicit ShellFixture(const std::string& shell) {
    auto r = sb_.run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    script_ = sb_.root() + "/vesk-completion." + shell;
    write_text(script_, r.out);
    work_ = sb_.root() + "/cwd";
    (void)fs::mkdir_all(work_ + "/dirA", 0755);
    // Both names start with "d", so completing "d" gives dirA alone only when files are left out.
    write_text(work_ + "/dfile", "");
  }
  const std::string& script() const { return script_; }
  const std::string& work() const { return work_; }
  std::string home() const { return sb_.home(); }
  std::string root() const { return sb_.root(); }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    // The built program's directory comes first, so an installed vesk is not picked up by mistake.
    // The rest of PATH is kept because the shells and tmux have to be found. These entries replace
    // the whole environment, so the user's other variables do not reach the shell.
    return {"PATH=" + fs::dir_name(VESK_BINARY) + ":" + (path ? path : "/usr/bin:/bin"), "HOME=" + sb_.home(),
            "TERM=xterm", "LANG=C.UTF-8"};
  }

  proc::Outcome run(const std::vector<std::string>& argv) const {
    proc::Options o;
    o.env = env();
    o.cwd = work_;
    auto r = proc::run(argv, o);
    // A shell that cannot be started is reported here, and the empty outcome returned below lets
    // the caller go on comparing without touching a missing result.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : proc::Outcome{};
  }

 private:
  Sandbox sb_;
  std::string script_, work_;
};

TEST(Completion, BashCompletesCommandsAliasesFlagsAndValues) {
  // The shell may be missing on the machine, which is not a fault of the completion script.
  if (proc::find_program("bash").empty()) GTEST_SKIP() << "bash not installed";
  ShellFixture f("bash");
  // COMP_WORDS as bash splits the line (it breaks words at "=").
  auto r = f.run({"bash", "--norc", "--noprofile", "-c", R"(
source "$1"
complete -p vesk
t() {
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
  __vesk_complete
  echo "${COMPREPLY[*]}"
}
t vesk sta
t vesk p
t vesk --json project fork ''
t vesk project fork rm x --
t vesk skill co
t vesk skill codex ''
t vesk project --path ''
t vesk project --path = d
t vesk project logs --tail ''
)", "bash", f.script()});
  // Errors from sourcing the script or from the completion function would show up here.
  EXPECT_EQ(r.err, "");
  // One line for each step of the script, in order: the registration first, then the candidates of
  // each call joined by blanks. An empty line means nothing was offered, as after a complete skill
  // name or for the number that --tail takes. The two --path calls offer dirA but not dfile.
  EXPECT_EQ(r.out,
            "complete -F __vesk_complete vesk\n"
            "status\n"
            "project ps\n"
            "create down ls rm sync up\n"
            "--help --json --path --yes\n"
            "codex\n"
            "\n"
            "dirA\n"
            "dirA\n"
            "\n");
}

TEST(Completion, FishCompletesWithDescriptions) {
  if (proc::find_program("fish").empty()) GTEST_SKIP() << "fish not installed";
  ShellFixture f("fish");
  // "complete -C" prints the candidates for a line as if Tab had been pressed, with a tab before
  // the description. Each line is echoed in brackets first, so one without candidates still shows
  // in the output and a mismatch can be traced to its line.
  auto r = f.run({"fish", "--no-config", "-c", R"(
source $argv[1]
for line in 'vesk sta' 'vesk p' 'vesk --json project fork l' 'vesk skill c' 'vesk skill pi ' \
    'vesk down --v' 'vesk project --path ' 'vesk project up --path=d' 'vesk db create '
  echo "[$line]"
  complete -C "$line"
end
)", f.script()});
  EXPECT_EQ(r.err, "");
  // The skill names carry no description. For "--path=d" the flag is part of the candidate,
  // because fish replaces the whole word.
  EXPECT_EQ(r.out,
            "[vesk sta]\nstatus\tShow vesk stack status\n"
            "[vesk p]\nproject\tManage a vesk project's compose stack\nps\tShow vesk stack status\n"
            "[vesk --json project fork l]\nls\tList isolated fork environments\n"
            "[vesk skill c]\nclaude\ncodex\n"
            "[vesk skill pi ]\n"
            "[vesk down --v]\n--volumes\tAlso remove Docker volumes (databases and buckets are kept)\n"
            "[vesk project --path ]\ndirA/\tDirectory\n"
            "[vesk project up --path=d]\n--path=dirA/\tDirectory\n"
            "[vesk db create ]\n");
}

// An interactive zsh in a detached tmux session: keys go in, the screen
// comes out, so the completion system runs exactly as for a user.
class ZshSession {
 public:
  // The socket lies in the sandbox, so this tmux server is separate from one the user may be
  // running, and kill-server ends nothing else.
  explicit ZshSession(const ShellFixture& f) : f_(f), socket_(f.root() + "/tmux.sock") {
    std::string zdot = f.root() + "/zdot";
    (void)fs::mkdir_all(zdot, 0755);
    // The fixed prompt is the text the screen checks wait for. compinit gets -u so that it does
    // not stop to ask about directory permissions, which would hang the session, and -D so that it
    // writes no dump file.
    write_text(zdot + "/.zshrc",
               "PS1='vesk-test> '\n"
               "autoload -U compinit && compinit -u -D\n"
               "source " + f.script() + "\n");
    // The pane is wide enough for the longest listing line the test looks for; a wrapped line
    // would not be found. "env -i" drops what tmux would pass on, so zsh sees just the entries
    // added below.
    std::vector<std::string> argv = {"tmux", "-S", socket_, "new-session", "-d", "-x", "160", "-y", "40", "-c", f.work(),
                                     "env", "-i"};
    for (const auto& e : f.env()) argv.push_back(e);
    // Makes zsh read the .zshrc written above and not the user's.
    argv.push_back("ZDOTDIR=" + zdot);
    argv.push_back("zsh");
    tmux(argv);
  }
  // Also runs when a failed ASSERT leaves the test early, so no server stays behind. It still
  // needs f_, so the fixture must be declared before the session.
  ~ZshSession() { tmux({"tmux", "-S", socket_, "kill-server"}); }

  std::string screen() { return tmux({"tmux", "-S", socket_, "capture-pane", "-p"}); }

  // Polls the screen until done; seen is the last screen.
  template <class Pred>
  bool wait_until(Pred done, std::string& seen) {
    // Each try stores the screen in seen, so after a timeout the caller can print what was there
    // last.
    return testing::eventually([&] { return done(seen = screen()); }, std::chrono::milliseconds(50));
  }
  bool wait_for(const std::string& text, std::string& seen) {
    return wait_until([&](const std::string& screen) { return screen.find(text) != std::string::npos; }, seen);
  }

  // Empties the line and clears the screen, listings included.
  void reset() {
    // Without -l tmux reads these as key names: C-u empties the input line and C-l clears the
    // screen. Neither call waits for zsh to act on the key, so the caller must poll for the
    // cleared screen.
    tmux({"tmux", "-S", socket_, "send-keys", "C-u"});
    tmux({"tmux", "-S", socket_, "send-keys", "C-l"});
  }

  void type(const std::string& text) {
    // With -l the text is sent as it stands, even where it spells a key name. Tab needs a call of
    // its own, since there it has to be read as a key.
    tmux({"tmux", "-S", socket_, "send-keys", "-l", text});
    tmux({"tmux", "-S", socket_, "send-keys", "Tab"});
  }

 private:
  // The exit status is ignored and a failed start gives an empty string. To the polling functions
  // that is a screen without the wanted text, so they try again until their time is up.
  std::string tmux(const std::vector<std::string>& argv) {
    proc::Options o;
    o.env = f_.env();
    auto r = proc::run(argv, o);
    return r.ok() ? r->out : "";
  }

  const ShellFixture& f_;
  std::string socket_;
};

TEST(Completion, ZshCompletesInARealTerminal) {
  // Both are needed: zsh is under test, and tmux supplies the terminal it draws on.
  if (proc::find_program("zsh").empty() || proc::find_program("tmux").empty()) {
    GTEST_SKIP() << "zsh or tmux not installed";
  }
  ShellFixture f("zsh");
  struct Case {
    std::string typed;
    std::vector<std::string> want;  // all on screen after Tab
  } cases[] = {
      {"vesk sta", {"vesk-test> vesk status"}},
      {"vesk --json skill co", {"vesk-test> vesk --json skill codex"}},
      {"vesk down --vo", {"vesk-test> vesk down --volumes"}},
      {"vesk project --path d", {"vesk-test> vesk project --path dirA/"}},
      {"vesk project fork ",
       {"ls      -- List isolated fork environments",
        "sync    -- Replace a fork database with a fresh copy of its source database"}},
      {"vesk p", {"project  -- Manage a vesk project's compose stack", "ps       -- Show vesk stack status"}},
  };
  ZshSession zsh(f);
  std::string seen;
  // The prompt appears after .zshrc has been read, so from here on the completion script is loaded
  // and keys can be sent.
  ASSERT_TRUE(zsh.wait_for("vesk-test>", seen)) << "no prompt:\n" << seen;
  for (const auto& c : cases) {
    zsh.reset();
    ASSERT_TRUE(zsh.wait_until([](const std::string& screen) {
      // Cleared means that the prompt is at the top with nothing but blanks and newlines after its
      // ten characters. An empty capture passes the first condition, and the second turns it down.
      // Without this wait, a listing left from the case before could satisfy the next one.
      return screen.find_first_not_of(" \n", std::string("vesk-test>").size()) == std::string::npos &&
             screen.rfind("vesk-test>", 0) == 0;
    }, seen)) << "screen not cleared:\n" << seen;
    zsh.type(c.typed);
    for (const auto& want : c.want) {
      // zsh draws at its own pace, so each text is waited for and not looked up once.
      EXPECT_TRUE(zsh.wait_for(want, seen)) << "[" << c.typed << "] wanted [" << want << "] on:\n" << seen;
    }
  }
}

}  // namespace
}  // namespace vesk::testing
