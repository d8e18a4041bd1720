// vesk project fork: isolated environments for worktrees.
#include "cli/fork_cmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "cli/frame.h"
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/output.h"
#include "state/json.h"
#include "support/quote.h"
#include "support/term.h"

namespace vesk::cli {
namespace {

constexpr const char* kForkLong =
    R"(Manage isolated environments for project worktrees.

A fork gives a worktree its own copy of the project's Postgres database and
its own Compose configuration, so it can run beside the main checkout.)";

// Why a copy goes the slower way, on its own line; on a terminal that can
// redraw a line (and never with --json), the copy's progress on one line,
// redrawn in place and cleared at the end.
class CopyDisplay : public forks::CopyWatcher {
 public:
  explicit CopyDisplay(bool redraw) : redraw_(redraw) {}
  // Without redraw_ the display asks for no progress reports and only passes notes on.
  bool watchesProgress() const override { return redraw_; }
  void note(const std::string& line) override {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  void progress(const forks::CopyProgress& p) override {
    // The line is cut to one column less than the window, so at 80 columns at most 79 code points
    // are drawn. If the window size can't be read, the line goes out whole.
    std::string line = copyProgressLine(p);
    // A line that wraps could no longer be redrawn in place.
    if (auto size = term::window_size(STDERR_FILENO); size && size->cols > 1) line = fitColumns(line, size->cols - 1);
    // The carriage return and erase-to-end-of-line come first, so a shorter line leaves no tail of
    // a longer one. No newline is written, which keeps the cursor on the line the next call
    // overwrites.
    std::fputs(("\r\x1b[K" + line).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  void finished() override {
    // With nothing drawn there is nothing to clear, so no escape codes end up in a log or pipe.
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }

 private:
  // The first cols code points of line.
  static std::string fitColumns(const std::string& line, unsigned cols) {
    size_t points = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a UTF-8 sequence and aren't counted, so the cut falls
      // in front of a code point, not inside one. With "a→bc" and cols 2, 'a' and the arrow are
      // counted, and 'b' at byte 4 ends the result as "a→".
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && points++ == cols) return line.substr(0, i);
    }
    return line;
  }
  bool redraw_;
  bool drawn_ = false;
};

std::unique_ptr<forks::CopyWatcher> copyDisplay() {
  // The terminal test is on standard error, where the line is drawn, so progress still shows when
  // standard output is redirected.
  return std::make_unique<CopyDisplay>(!opts().json && term::stderr_is_terminal() && term::terminal_redraws());
}

Status printFork(const state::Fork& fork) {
  if (opts().json) {
    printJSON(state::toJSON(fork));
    return {};
  }
  fmt::print("Created fork {}: https://{}\n", quote(fork.ID), fork.Hostname);
  return {};
}

// An empty list gives an empty array with --json and no output at all otherwise. Text rows are
// tab-separated without a heading.
Status printForkLs(const std::vector<state::Fork>& forks) {
  if (opts().json) {
    json::Value out = json::Value::array();
    for (const auto& f : forks) out.push_back(state::toJSON(f));
    printJSON(out);
    return {};
  }
  for (const auto& f : forks) fmt::print("{}\t{}\t{}\n", f.ID, f.Database, f.Path);
  return {};
}

}  // namespace

std::string formatBytes(int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 0) bytes = 0;
  size_t unit = 0;
  int64_t scale = 1;
  // The bound on unit ends the loop at EB, with scale at 10^18, which still fits int64_t. For
  // 1234567 the loop runs twice, leaving unit at MB and scale at 1000000.
  while (unit + 1 < std::size(kUnits) && bytes / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  // Rounded down, so a unit never shows 1000.
  int64_t whole = bytes / scale;
  // The remainder supplies the single decimal, truncated like the whole part: 1234567 has whole 1
  // and 234567 * 10 / 1000000 = 2, giving "1.2 MB". Plain bytes never get a decimal.
  if (unit > 0 && whole < 10) return fmt::format("{}.{} {}", whole, bytes % scale * 10 / scale, kUnits[unit]);
  return fmt::format("{} {}", whole, kUnits[unit]);
}

std::string copyProgressLine(const forks::CopyProgress& p) {
  // The copy may end up larger than its source; it is done at 100%.
  int64_t copied = std::min(p.Copied, p.Total);
  return fmt::format("Copying {} \u2192 {}: {} of {}", p.Source, p.Target, formatBytes(copied),
                     formatBytes(p.Total));
}

std::string transferProgressLine(const std::string& verb, const postgres::TransferProgress& p, double seconds) {
  std::string line = verb + ": " + formatBytes(p.bytes);
  // A total of zero or less counts as unknown; the percentage and the time left are then omitted.
  const bool known = p.total > 0;
  if (known) {
    // Only the percentage is capped, so it stops at 100 even if more bytes than the total have
    // moved.
    int64_t done = std::min(p.bytes, p.total);
    line += fmt::format(" of {} ({}%)", formatBytes(p.total), done * 100 / p.total);
  }
  // The first half second says little about the rate.
  if (seconds < 0.5 || p.bytes <= 0) return line;
  const double rate = static_cast<double>(p.bytes) / seconds;
  line += ", " + formatBytes(static_cast<int64_t>(rate)) + "/s";
  if (known && p.bytes < p.total) {
    // The early return above guarantees a rate above zero. Adding 0.5 before truncating rounds to
    // the nearest second: 788 MB left at 80 MB/s is 9.85, shown as "10s left", while 125 seconds
    // become "2m05s left".
    auto left = static_cast<int64_t>(static_cast<double>(p.total - p.bytes) / rate + 0.5);
    line += left >= 60 ? fmt::format(", {}m{:02}s left", left / 60, left % 60) : fmt::format(", {}s left", left);
  }
  return line;
}

Status runForkCreate(const Args& args) {
  // Owned here and lent as a raw pointer, so it must live until createFork returns.
  auto display = copyDisplay();
  VESK_TRY_ASSIGN(state::Fork fork, forks::createFork(args.at(0), opts().forkPath, display.get()));
  return printFork(fork);
}

Status runForkSync(const Args& args) {
  // Refused before any work starts, so a run without --yes leaves the fork as it was.
  if (!opts().forkYes) return Error("fork sync replaces all data in the fork database \u2014 rerun with --yes");
  auto display = copyDisplay();
  VESK_TRY_ASSIGN(forks::Synced synced, forks::syncFork(args.at(0), eventProcessor(), display.get()));
  // This goes to standard error, so the JSON document stays alone on standard output.
  if (synced.into == forks::Synced::Into::Recreated) {
    std::fputs(fmt::format("The fork's database {} was missing; it was made anew from the project's.\n",
                           quote(synced.fork.Database))
                   .c_str(),
               stderr);
  }
  return printFork(synced.fork);
}

Status runForkUp(const Args& args) {
  // The stack check is handed over as a callback instead of being run here; runForkDown passes
  // none, so stopping a fork doesn't ask for the shared stack.
  return forks::runForkCompose(args.at(0), forks::Direction::Up, eventProcessor(),
                               [] { return checkVeskStackRunning(); });
}

Status runForkDown(const Args& args) {
  return forks::runForkCompose(args.at(0), forks::Direction::Down, eventProcessor(), {});
}

Status runForkRm(const Args& args) {
  const std::string& id = args.at(0);
  if (!opts().forkYes)
    return Error("fork rm deletes the fork database, its snapshots and generated config \u2014 rerun with --yes");
  // The returned names are what went along with the fork, one line each on standard error.
  VESK_TRY_ASSIGN(std::vector<std::string> alongside, forks::removeFork(id, eventProcessor()));
  for (const auto& what : alongside) std::fputs(("Removed its " + what + ".\n").c_str(), stderr);
  // The same line with --json.
  fmt::print("Removed fork {}.\n", quote(id));
  return {};
}

Status runForkLs(const Args&) {
  VESK_TRY_ASSIGN(std::vector<state::Fork> forks, forks::listForks());
  return printForkLs(forks);
}

void addForkCommands(Command& project) {
  Options& o = opts();
  Command& fork = project.add(
      {.use = "fork", .summary = "Manage isolated project worktree environments", .long_help = kForkLong});
  // Both flags are inherited by the subcommands. This --path fills forkPath, not the projectPath
  // that the parent command's own --path fills; create reads it, while sync and rm read forkYes.
  fork.flag("path", 0, &o.forkPath, "Path to the fork worktree", FlagScope::Inherited, ValueHint::Directory)
      .flag("yes", 'y', &o.forkYes, "Confirm destructive operation", FlagScope::Inherited);
  fork.add({
      .use = "create <id>",
      .summary = "Create an isolated environment for a worktree",
      .rule = ArgRule::exactly(1),
      .handler = runForkCreate,
  });
  fork.add({
      .use = "sync <id>",
      .summary = "Replace a fork database with a fresh copy of its source database",
      .rule = ArgRule::exactly(1),
      .handler = runForkSync,
  });
  fork.add({
      .use = "up <id>",
      .summary = "Start a fork's Compose project",
      .rule = ArgRule::exactly(1),
      .handler = runForkUp,
  });
  fork.add({
      .use = "down <id>",
      .summary = "Stop a fork's Compose project",
      .rule = ArgRule::exactly(1),
      .handler = runForkDown,
  });
  fork.add({
      .use = "rm <id>",
      .summary = "Remove an isolated fork environment",
      .rule = ArgRule::exactly(1),
      .handler = runForkRm,
  });
  fork.add({
      .use = "ls",
      .summary = "List isolated fork environments",
      .rule = ArgRule::none(),
      .handler = runForkLs,
  });
}

}  // namespace vesk::cli
