/*
 * Registers the install command and turns one run of the installer into a report. runInstall reads
 * the flags from opts(), calls Install and hands the summary to one of two printers, JSON or text.
 * The outcome comes in two parts, an optional summary and a status, and the status is returned
 * even after a summary has been printed. Writing the files is left entirely to the installer.
 */
#include "cli/groups.h"
#include <fmt/core.h>

#include "cli/handlers.h"
#include "cli/options.h"
#include "compose/installer.h"
#include "support/home_dir.h"
#include "support/json_out.h"

namespace vesk::cli {
namespace {

// Lists are left out when empty; the two flags are always present.
json::Value installOutput(const compose::Summary& sum) {
  json::Value out = json::Value::object();
  auto list = [&](const char* key, const std::vector<std::string>& items) {
    // An empty list adds no key, so a reader of the JSON must treat a missing key as an empty
    // list.
    if (!items.empty()) out[key] = items;
  };
  list("dirs_created", sum.DirsCreated);
  list("files_written", sum.FilesWritten);
  list("files_skipped", sum.FilesSkipped);
  out["state_init"] = sum.StateInit;
  out["config_init"] = sum.ConfigInit;
  if (!sum.FileReports.empty()) {
    json::Value reports = json::Value::array();
    for (const auto& r : sum.FileReports) {
      json::Value item = json::Value::object();
      item["path"] = r.Path;
      item["status"] = r.Status;
      reports.push_back(std::move(item));
    }
    out["file_reports"] = std::move(reports);
  }
  return out;
}

void printInstallSummary(compose::DryRun dryRun, const compose::Summary& sum, const compose::Installer& in) {
  bool printed = false;
  // Called at the start of each section: the first call prints nothing, later ones a blank line,
  // so sections are separated whichever of them are present.
  auto gap = [&] {
    if (printed) fmt::print("\n");
    printed = true;
  };
  // This heading brings its own blank line and doesn't count as a section, so the first section
  // adds no second one.
  if (dryRun == compose::DryRun::Yes) fmt::print("Dry run \u2014 no changes made.\n\n");
  if (!sum.FileReports.empty()) {
    gap();
    fmt::print("Files:\n");
    for (const auto& r : sum.FileReports) fmt::print("  {:<15} {}\n", r.Status, r.Path);
  }
  if (!sum.DirsCreated.empty()) {
    gap();
    fmt::print("Created directories:\n");
    for (const auto& d : sum.DirsCreated) fmt::print("  {}\n", d);
  }
  if (sum.ConfigInit) {
    gap();
    fmt::print("Initialised config: {}\n", tilde_path(in.ConfigPath));
  }
  if (sum.StateInit) {
    gap();
    fmt::print("Initialised state: {}\n", tilde_path(in.StatePath));
  }
  // Skipped files are counted only for a real run, and the line carries its own leading newline
  // instead of using gap.
  if (dryRun == compose::DryRun::No && !sum.FilesSkipped.empty())
    fmt::print("\nSkipped {} unchanged file(s).\n", sum.FilesSkipped.size());
}

}  // namespace

Status runInstall(const Args&) {
  auto installer = compose::NewDefaultInstaller();
  if (!installer) return installer.error().wrap("creating installer");
  auto dryRun = opts().installDryRun ? compose::DryRun::Yes : compose::DryRun::No;
  auto force = opts().installForce ? compose::Force::Yes : compose::Force::No;
  auto result = installer->Install(force, dryRun);
  // Without a summary there is nothing to report, and the status alone explains the run.
  if (!result.summary) return result.status;
  if (opts().json) {
    fmt::print("{}\n", json::encode(installOutput(*result.summary), json::Layout::Indent4));
  } else {
    // The installer is passed along because the config and state paths come from it, not from the
    // summary.
    printInstallSummary(dryRun, *result.summary, *installer);
  }
  // Returned after printing, so a run that failed partway still shows what its summary holds.
  return result.status;
}

namespace {

constexpr const char* kInstallLong =
    R"(Install the shared stack's configuration files into ~/.config/vesk.

Creates the home directory tree and writes the files embedded in this
program: compose.yml, traefik/traefik.yml and traefik/dynamic/tls.yml, plus
the configuration and state files when they are missing. compose.local.yml
is written once as a stub for your own overrides and never overwritten.

USAGE
  vesk install [--dry-run] [--force]

OPTIONS
  --dry-run   Print what would happen without making changes.
  --force     Overwrite files that differ from the embedded versions.

EXAMPLES
  vesk install
  vesk install --dry-run
  vesk install --force

NOTES
  Byte-identical files are skipped, so install is safe to repeat. The home
  is ~/.config/vesk unless VESK_HOME or XDG_CONFIG_HOME says otherwise.)";

}  // namespace

void addInstallCommand(Command& root) {
  Options& o = opts();
  // add returns the new command, so the chained flags belong to install and not to the root.
  root.add({
          .use = "install",
          .summary = "Install vesk configuration files into ~/.config/vesk",
          .long_help = kInstallLong,
          .handler = runInstall,
      })
      .flag("dry-run", 0, &o.installDryRun, "Print what would happen without making changes")
      .flag("force", 0, &o.installForce, "Overwrite existing files that differ from embedded versions");
}

}  // namespace vesk::cli
