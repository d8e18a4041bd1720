/*
 * Builds the whole command tree in memory: the root, the groups that other sources add, and the
 * help and completion commands defined here. Building runs no command; handlers are stored in the
 * nodes and called later. The help and completion handlers keep a plain pointer to the root and
 * search the tree when they run. The root must therefore stay at its address and outlive them,
 * which the heap allocation behind the returned unique_ptr ensures while the caller keeps it.
 */
#include "cli/tree.h"

#include <cstdio>

#include "cli/completion.h"
#include "cli/groups.h"
#include "cli/options.h"
#include "support/quote.h"

namespace vesk::cli {

namespace {

// ---- Long help texts ----

constexpr const char* kRootLong =
    R"(vesk creates and controls local development environments.

It runs one shared stack of infrastructure services (Postgres, Valkey,
MinIO, Mailpit, Traefik) under Docker, and projects join it over a shared
Docker network named "vesk" instead of each running their own copies.)";

constexpr const char* kHelpLong =
    R"(Show the help of any command.

Type 'vesk help' followed by the command's path, for example
'vesk help project fork create'.)";

constexpr const char* kCompletionLong =
    R"(Generate the autocompletion script for vesk for the specified shell.

The script completes commands, aliases, flags and arguments by asking vesk
itself. See each subcommand's help for how to load it.)";

// One row for each subcommand of "completion". The name is both the word the user types and,
// except for PowerShell, the spelling used in the summary.
struct ShellEntry {
  const char* name;
  Shell shell;
  const char* long_help;
};

// The help texts are raw strings, so quotes and $ need no escaping. The bash text contains )" in
// its eval line, which would end a plain R"( literal early; the TXT delimiter prevents that.
const ShellEntry kShells[] = {
    {"bash", Shell::Bash,
     R"TXT(Generate the autocompletion script for bash.

To load completions in the current shell:
  eval "$(vesk completion bash)"

To load them in every new shell, save the script where bash-completion
finds it, for example:
  vesk completion bash > ~/.local/share/bash-completion/completions/vesk)TXT"},
    {"zsh", Shell::Zsh,
     R"(Generate the autocompletion script for zsh.

To load completions in the current shell (compinit must have run):
  source <(vesk completion zsh)

To load them in every new shell, save the script as _vesk in a directory on
your $fpath, for example:
  vesk completion zsh > "${fpath[1]}/_vesk")"},
    {"fish", Shell::Fish,
     R"(Generate the autocompletion script for fish.

To load completions in the current shell:
  vesk completion fish | source

To load them in every new shell:
  vesk completion fish > ~/.config/fish/completions/vesk.fish)"},
    {"powershell", Shell::PowerShell,
     R"(Generate the autocompletion script for PowerShell.

To load completions in the current session:
  vesk completion powershell | Out-String | Invoke-Expression

To load them in every new session, add that line to your PowerShell profile.)"},
};

// Makes a handler that ignores its arguments and prints a fixed text. The text is moved into the
// closure, so the handler owns it and the caller's string may go away. It is written with fputs
// and not as a printf format, since a shell script may well contain % signs.
RunFn printing(std::string text) {
  return [text = std::move(text)](const Args&) -> Status {
    std::fputs(text.c_str(), stdout);
    return Status::Ok();
  };
}

void addHelpCommand(Command& root) {
  Command* r = &root;
  root.add({
      .use = "help [command]",
      .summary = "Help about any command",
      .long_help = kHelpLong,
      .rule = ArgRule::any(),
      .handler =
          [r](const Args& args) -> Status {
            // Lookup follows the words down the tree; whatever it could not match is left in rest.
            // With no arguments nothing is left over and the root's own help is printed.
            Found found = Lookup(*r, args);
            if (!found.rest.empty()) {
              std::string topic;
              // The message quotes the whole topic, but suggestions come from the command reached
              // so far and the first word that failed. For "project frok" the topic is "project
              // frok", and "frok" is compared with the commands under "project".
              for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
              return Error("unknown help topic " + quote(topic) +
                           SuggestionBlock(SuggestCommands(*found.cmd, found.rest.front())));
            }
            std::fputs(HelpText(*found.cmd).c_str(), stdout);
            return Status::Ok();
          },
      .complete_args =
          [r](const Command&, const Args& given, const std::string&) {
            std::vector<Candidate> out;
            Found found = Lookup(*r, given);
            // A word that matches no command leaves nothing to offer. The word still being typed
            // is not used here, so the candidates are not narrowed to its prefix at this point.
            if (!found.rest.empty()) return out;
            for (const Command* c : found.cmd->visible_children()) out.push_back({c->name(), c->def().summary});
            return out;
          },
  });
}

void addCompletionCommands(Command& root) {
  Command& completion = root.add({
      .use = "completion",
      .summary = "Generate the autocompletion script for the specified shell",
      .long_help = kCompletionLong,
  });
  for (const ShellEntry& s : kShells) {
    // CompletionScript runs here, while the tree is being built, and the handler only prints the
    // stored result.
    completion.add({
        .use = s.name,
        .summary = std::string("Generate the autocompletion script for ") + (s.shell == Shell::PowerShell ? "PowerShell" : s.name),
        .long_help = s.long_help,
        .rule = ArgRule::none(),
        .handler = printing(CompletionScript(s.shell)),
    });
  }
  Command* r = &root;
  // The generated shell scripts ask vesk for candidates through this command. It is hidden from
  // listings, and flag parsing is off so that a typed word such as "--json" reaches the handler as
  // data instead of being taken as a flag of this call.
  root.add({
      .use = "__complete [words...] <current>",
      .summary = "Print completion candidates for the words typed so far",
      .handler =
          [r](const Args& args) -> Status {
            std::fputs(Complete(*r, args).c_str(), stdout);
            return Status::Ok();
          },
      .visibility = Visibility::Hidden,
      .flag_parsing = FlagParsing::Off,
  });
}

}  // namespace

std::unique_ptr<Command> BuildCommandTree() {
  auto root = std::make_unique<Command>(CommandDef{
      .use = "vesk",
      .summary = "Local development environment manager",
      .long_help = kRootLong,
  });
  // Inherited scope makes --json available to the subcommands too. The flag writes straight into
  // opts(), where handlers such as runVersion read it.
  root->flag("json", 0, &opts().json, "Output in JSON format", FlagScope::Inherited);

  addBucketCommands(*root);
  addConfigCommands(*root);
  addDBCommands(*root);
  addDoctorCommand(*root);
  addStackCommands(*root);
  addInstallCommand(*root);
  addProjectCommands(*root);
  addSkillCommands(*root);
  addSQLCommands(*root);
  addVersionCommand(*root);

  addHelpCommand(*root);
  addCompletionCommands(*root);
  return root;
}

}  // namespace vesk::cli
