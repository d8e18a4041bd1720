/*
 * Turns a directory into a project identity, and the identity into the Compose and env files that
 * run it. resolveProjectIdentity climbs to the nearest vesk.yml and decodes it;
 * resolveProjectConfigForIdentity then looks for the generated files, central before local, and
 * records in LegacyConfig whether a local one was used. warnLegacyProjectConfig reads that flag,
 * while checkVeskStackRunning stands apart and asks only about the shared stack.
 */
#include "projects/identity.h"

#include <yaml-cpp/yaml.h>

#include "dockercompose/status.h"
#include "paths/paths.h"
#include "projects/compose_files.h"
#include "projects/files.h"
#include "support/fs.h"
#include "support/quote.h"

namespace vesk::projects {
namespace {

// yaml-cpp counts lines from zero, hence the added one.
Error typeError(const YAML::Node& node, const std::string& what) {
  return Error("yaml: line " + std::to_string(node.Mark().line + 1) + ": " + what);
}

// A key left without a value, as in "project:", is treated like a missing key and not as a type
// error.
bool isNull(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

}  // namespace

Result<VeskFile> decodeVeskYAML(const std::string& text) {
  VeskFile out;
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document is no error here; the empty Project it leaves is for the caller to refuse.
    if (isNull(root)) return out;
    if (!root.IsMap()) return typeError(root, "the document is not a mapping");
    if (YAML::Node project = root["project"]; !isNull(project)) {
      if (!project.IsScalar()) return typeError(project, "project is not a string");
      out.Project = project.Scalar();
    }
    YAML::Node resources = root["resources"];
    if (isNull(resources)) return out;
    if (!resources.IsMap()) return typeError(resources, "resources is not a mapping");
    if (YAML::Node postgres = resources["postgres"]; !isNull(postgres)) {
      // The conversion takes YAML's boolean words such as true, yes and on; a number such as 1 is
      // refused.
      if (!postgres.IsScalar() || !YAML::convert<bool>::decode(postgres, out.Postgres))
        return typeError(postgres, "resources.postgres is not a boolean");
    }
  } catch (const YAML::Exception& e) {
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  return out;
}

Result<Identity> resolveProjectIdentity(const std::string& start) {
  std::string dir;
  if (start.empty()) {
    VESK_TRY_ASSIGN(dir, fs::absolute(".").wrap_error("getting current directory"));
  } else {
    VESK_TRY_ASSIGN(dir, fs::absolute(start).wrap_error("resolving project path"));
  }
  // dir moves upward in the loop, so the starting point is kept for the error messages.
  const std::string startPath = dir;
  for (;;) {
    std::string file = fs::join(dir, "vesk.yml");
    if (fileExists(file)) {
      VESK_TRY_ASSIGN(std::string text, fs::read_file(file).wrap_error("reading vesk.yml"));
      VESK_TRY_ASSIGN(VeskFile decl, decodeVeskYAML(text).wrap_error("parsing vesk.yml"));
      if (decl.Project.empty()) return Error("no vesk.yml in " + startPath + " \u2014 is this a vesk project?");
      return Identity{decl.Project, dir, decl.Postgres};
    }
    std::string parent = fs::dir_name(dir);
    // The root is its own parent, which ends the walk. From /srv/app it looks in /srv/app, /srv
    // and then /.
    if (parent == dir)
      return Error("no vesk.yml in " + startPath + " or its parents \u2014 is this a vesk project?");
    dir = parent;
  }
}

Result<Config> resolveProjectConfigForIdentity(const Identity& identity) {
  Config cfg{identity.Name, identity.Path, {}, "", {}, false};
  // The list is discarded and built again below; asking first makes a checkout without a Compose
  // file fail with that error before any overlay or env file is looked for.
  VESK_TRY(checkoutComposeFiles(identity.Path));

  VESK_TRY_ASSIGN(std::string centralCompose,
                  paths::ProjectCompose(identity.Name).wrap_error("resolving project compose path"));
  std::string localCompose = fs::join(identity.Path, "compose.vesk.yml"), overlay;
  // Finding neither overlay is allowed: overlay stays empty and composeFilesWith leaves it out. A
  // missing env file, by contrast, ends in an error below.
  if (fileExists(centralCompose)) {
    overlay = centralCompose;
  } else if (fileExists(localCompose)) {
    overlay = localCompose;
    cfg.LegacyConfig = true;
  }
  VESK_TRY_ASSIGN(cfg.ComposeFiles, composeFilesWith(identity.Path, overlay));

  VESK_TRY_ASSIGN(std::string centralEnv, paths::ProjectEnv(identity.Name).wrap_error("resolving project env path"));
  std::string localEnv = fs::join(identity.Path, ".env.vesk");
  if (fileExists(centralEnv)) {
    cfg.EnvFile = centralEnv;
  } else if (fileExists(localEnv)) {
    cfg.EnvFile = localEnv;
    // Either local file alone sets the flag, so a central overlay with a local .env.vesk still
    // counts as legacy.
    cfg.LegacyConfig = true;
  } else {
    return Error("no vesk env file for project " + quote(identity.Name) + " \u2014 expected " + centralEnv + " or " +
                 localEnv + ". Run 'vesk project migrate' to move checkout-local config into ~/.config/vesk");
  }
  cfg.EnvFiles = composeEnvFiles(identity.Path, cfg.EnvFile);
  return cfg;
}

Result<Config> resolveProjectConfig(const std::string& start) {
  VESK_TRY_ASSIGN(Identity identity, resolveProjectIdentity(start));
  return resolveProjectConfigForIdentity(identity);
}

std::string warnLegacyProjectConfig(const Config& config) {
  if (!config.LegacyConfig) return "";
  return "This project uses the old checkout-local Vesk layout. Run 'vesk project migrate --path " + config.Path +
         "' to move generated config into ~/.config/vesk/projects/" + config.Name + "/.\n";
}

Status checkVeskStackRunning(dockercompose::Service& stack) {
  VESK_TRY_ASSIGN(dockercompose::Project project, stack.LoadProject().wrap_error("checking vesk stack"));
  VESK_TRY_ASSIGN(auto services, stack.Status(project).wrap_error("checking vesk stack"));
  for (const auto& s : services) {
    // An lb that is missing from the list falls through to the same error as one that is down.
    if (s.Name == "lb" && s.Status != dockercompose::kStatusDown) return {};
  }
  return Error("the vesk stack is not running \u2014 run 'vesk up' first");
}

}  // namespace vesk::projects
