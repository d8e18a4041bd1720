#include "projects/init.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

extern char** environ;

#include "dockercompose/interpolation.h"
#include "dockercompose/project.h"
#include "dockercompose/status.h"
#include "dockercompose/yaml_file.h"
#include "minio/minio.h"
#include "paths/paths.h"
#include "postgres/provision.h"
#include "projects/env.h"
#include "projects/files.h"
#include "projects/identity.h"
#include "projects/migrate.h"
#include "support/fs.h"
#include "support/quote.h"
#include "support/strings.h"

namespace vesk::projects {
namespace {

namespace dc = vesk::dockercompose;

// Postgres truncates longer identifiers, which would make two names one.
constexpr size_t kMaxDatabaseName = 63;

// Where containers on the shared network reach the stack's services.
constexpr const char* kStoreEndpoint = "http://store:9000";
constexpr const char* kStoreRegion = "us-east-1";

constexpr const char* kGenerated = "what vesk project init generates";

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A port as Compose writes it: a number, or the first of a range.
std::optional<int> parsePort(std::string_view text) {
  if (size_t dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// A YAML scalar for a path: plain when that reads back the same, else
// double-quoted. '$' is doubled, since Compose interpolates these values.
std::string yamlPath(std::string_view path) {
  std::string text;
  for (char c : path) {
    text += c;
    if (c == '$') text += '$';
  }
  bool plain = !text.empty() && text.front() != '-' && text.front() != '@';
  for (char c : text)
    if (!(lowerOrDigit(c) || (c >= 'A' && c <= 'Z') || std::string_view("/._+-~").find(c) != std::string_view::npos))
      plain = false;
  if (plain) return text;
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The container side of a short-syntax port ("[[ip:]host:]container[/proto]",
// the ip possibly in brackets), or the target of the long syntax.
std::string containerPort(const YAML::Node& entry) {
  if (entry.IsMap()) {
    YAML::Node target = entry["target"];
    return target.IsScalar() ? target.Scalar() : std::string();
  }
  if (!entry.IsScalar()) return {};
  std::string text = entry.Scalar();
  if (size_t slash = text.find('/'); slash != std::string::npos) text.resize(slash);
  size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  auto kind = fs::kind_of(path);
  return !kind.ok() || *kind != fs::Kind::Missing;
}

// The project's own Compose files, which name its services.
std::vector<std::string> ownComposeFiles(const std::string& dir) {
  std::vector<std::string> files{fs::join(dir, "compose.yml")};
  for (const char* optional : {"compose.dev.yml", "compose.local.yml"})
    if (fileExists(fs::join(dir, optional))) files.push_back(fs::join(dir, optional));
  return files;
}

// A checkout file init writes only when it is missing or lacks lines: it
// is the user's, so it is never refused or replaced.
install::FileReport checkoutFileReport(const std::string& path, bool current, install::DryRun dryRun) {
  if (current) return {path, std::string(install::kStatusUpToDate)};
  return {path, std::string(dryRun == install::DryRun::Yes ? install::kStatusWouldWrite : install::kStatusWritten)};
}

}  // namespace

Result<std::string> deriveProjectName(std::string_view base) {
  std::string name;
  for (char c : base) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowerOrDigit(lower)) {
      name += lower;
    } else if (!name.empty() && name.back() != '-') {
      name += '-';
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.empty())
    return Error(fmt::format("cannot derive a project name from directory {}; pass --name", quote(base)));
  if (name.size() > kMaxDatabaseName) {
    name.resize(kMaxDatabaseName);
    while (name.back() == '-') name.pop_back();
  }
  if (Status st = checkInitName(name, WithDatabase::Yes, WithBucket::Yes); !st)
    return st.error().wrap(fmt::format("deriving a project name from directory {} (pass --name)", quote(base)));
  return name;
}

Status checkInitName(std::string_view name, WithDatabase db, WithBucket bucket) {
  VESK_TRY(paths::validateProjectName(name));
  if (db == WithDatabase::Yes && name.size() > kMaxDatabaseName)
    return Error(fmt::format("invalid database name {}: must be at most {} characters long", quote(name),
                             kMaxDatabaseName));
  if (bucket == WithBucket::Yes) VESK_TRY(minio::ValidateBucketName(name));
  return {};
}

Result<ComposeServices> readComposeServices(const std::string& name, const std::string& dir,
                                            const std::vector<std::string>& files,
                                            const std::vector<std::string>& envFiles) {
  // Loading checks the files and says which services the active profiles
  // select; their ports are read from each file in turn.
  VESK_TRY_ASSIGN(dc::Project project, dc::loadProjectFiles(name, dir, files, envFiles));
  ComposeServices out;
  out.Order = dc::serviceNamesInOrder(project);
  dc::Variables vars;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (size_t eq = entry.find('='); eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> sources = envFiles;
  if (sources.empty() && fileExists(fs::join(dir, ".env"))) sources.push_back(fs::join(dir, ".env"));
  dc::Variables fromFiles;
  for (const auto& f : sources) VESK_TRY(dc::readEnvFile(f, vars, fromFiles));
  for (auto& [k, v] : fromFiles) vars.emplace(k, v);  // the environment wins

  for (const auto& svc : out.Order) out.Services[svc];
  for (const auto& file : files) {
    VESK_TRY_ASSIGN(YAML::Node doc, dc::parseYAMLFile(file));
    try {
      YAML::Node services = doc.IsMap() ? doc["services"] : YAML::Node();
      if (!services.IsMap()) continue;
      for (const auto& kv : services) {
        auto it = out.Services.find(kv.first.as<std::string>(""));
        if (it == out.Services.end() || !kv.second.IsMap()) continue;
        YAML::Node def = YAML::Clone(kv.second);
        VESK_TRY(dc::interpolateTree(def, vars));
        ComposeService& s = it->second;
        if (def["network_mode"].IsScalar()) s.NetworkMode = def["network_mode"].Scalar();
        if (YAML::Node expose = def["expose"]; expose.IsSequence())
          for (const auto& e : expose)
            if (e.IsScalar()) s.Expose.push_back(e.Scalar());
        if (YAML::Node ports = def["ports"]; ports.IsSequence())
          for (const auto& p : ports)
            if (std::string port = containerPort(p); !port.empty()) s.Ports.push_back(port);
      }
    } catch (const YAML::Exception& e) {
      return Error(file + ": " + e.msg);
    }
  }
  return out;
}

Result<Route> chooseRoute(const ComposeServices& services, const std::string& serviceFlag,
                          const std::string& portFlag) {
  std::vector<std::string> names;
  for (const auto& [svc, _] : services.Services) names.push_back(svc);
  Route route;
  if (!serviceFlag.empty()) {
    if (services.Services.count(serviceFlag) == 0)
      return Error(fmt::format("no service {} in the project's Compose files (services: {})", quote(serviceFlag),
                               join(names, ", ")));
    route.Service = serviceFlag;
  } else if (names.size() == 1) {
    route.Service = names.front();
  } else {
    return Error(fmt::format("the project has {} services ({}); pass --service to choose the one to route",
                             names.size(), join(names, ", ")));
  }
  const ComposeService& svc = services.Services.at(route.Service);
  if (!svc.NetworkMode.empty())
    return Error(fmt::format("service {} sets network_mode {} and cannot join the vesk network", quote(route.Service),
                             quote(svc.NetworkMode)));

  if (!portFlag.empty()) {
    auto port = parsePort(portFlag);
    if (!port || portFlag.find('-') != std::string::npos)
      return Error(fmt::format("invalid port {}: must be a number from 1 to 65535", quote(portFlag)));
    route.Port = *port;
    return route;
  }
  for (const auto* list : {&svc.Expose, &svc.Ports}) {
    for (const auto& text : *list) {
      if (auto port = parsePort(text)) {
        route.Port = *port;
        return route;
      }
    }
  }
  return Error(
      fmt::format("service {} names no container port (expose or ports); pass --port", quote(route.Service)));
}

std::string renderEnvFile(const Layout& l) {
  const config::Config& cfg = l.Config;
  std::string out = fmt::format("# Generated for vesk: project {}. Holds credentials; never commit.\n", l.Project);
  auto line = [&](std::string_view key, std::string_view value) { out += fmt::format("{}={}\n", key, value); };
  line("APP_URL", "https://" + cfg.ProjectHost(l.Project));
  if (l.DatabasePassword) {
    // Containers reach Postgres by its service name, not the host's loopback.
    std::string url = postgres::ConnectionString(l.Project, *l.DatabasePassword);
    if (size_t at = url.find("@localhost:5432/"); at != std::string::npos) url.replace(at, 16, "@db:5432/");
    line("DATABASE_URL", url);
  }
  line("REDIS_URL", "redis://cache:6379");
  line("CACHE_KEY_PREFIX", l.Project + ":");
  if (l.BucketSecret) {
    line("S3_ENDPOINT", kStoreEndpoint);
    line("S3_REGION", kStoreRegion);
    line("S3_ACCESS_KEY_ID", l.Project);
    line("S3_SECRET_ACCESS_KEY", *l.BucketSecret);
    line("S3_BUCKET", l.Project);
    line("S3_PUBLIC_URL", cfg.StorePublicURL(l.Project));
    line("S3_FORCE_PATH_STYLE", "true");
  }
  line("SMTP_HOST", "mail");
  line("SMTP_PORT", "1025");
  line("SMTP_FROM", cfg.SMTPFrom(l.Project));
  line("SMS_API_URL", "http://sms:8080");
  line("SMS_PUBLIC_URL", cfg.QuilloPublicURL());
  return out;
}

std::string renderComposeOverlay(const Layout& l) {
  std::string out =
      fmt::format("# Generated for vesk: project {}. Lives in the vesk home; never commit.\nservices:\n", l.Project);
  const std::string& p = l.Project;
  for (const auto& svc : l.Services) {
    out += fmt::format("    {}:\n        env_file:\n            - {}\n", svc, yamlPath(l.EnvFile));
    if (l.OwnNetwork.count(svc) == 0) out += "        networks:\n            - default\n            - vesk\n";
    if (svc != l.Routed.Service) continue;
    out += "        labels:\n";
    auto label = [&](const std::string& text) { out += fmt::format("            - \"{}\"\n", text); };
    label("traefik.enable=true");
    label(fmt::format("traefik.http.routers.{}.rule=Host(`{}`)", p, l.Config.ProjectHost(p)));
    label(fmt::format("traefik.http.routers.{}.entrypoints=websecure", p));
    label(fmt::format("traefik.http.routers.{}.tls=true", p));
    label(fmt::format("traefik.http.services.{}.loadbalancer.server.port={}", p, l.Routed.Port));
  }
  out += "\nnetworks:\n    vesk:\n        external: true\n";
  return out;
}

std::string renderVeskYAML(const std::string& project, WithDatabase db) {
  std::string out = fmt::format("project: {}\n", project);
  if (db == WithDatabase::Yes) out += "resources:\n    postgres: true\n";
  return out;
}

namespace {

constexpr const char* kIgnored[] = {".env.vesk", "compose.vesk.yml", "compose.local.yml"};

}  // namespace

std::string gitignoreWith(const std::string& text) {
  std::set<std::string> present;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line(strings::trim_space(std::string_view(text).substr(pos, end - pos)));
    if (line.starts_with("/")) line.erase(0, 1);
    present.insert(line);
    pos = end + 1;
  }
  std::string out = text;
  for (const char* name : kIgnored) {
    if (present.count(name)) continue;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += name;
    out += '\n';
  }
  return out;
}

Result<InitResult> initProject(const InitOptions& o, const InitHooks& hooks) {
  InitResult r;
  r.DryRun = o.DryRun == install::DryRun::Yes;

  // The checkout and its name.
  std::string dir;
  if (o.Dir.empty()) {
    dir = projectPathOrWorkingDir("");
    if (dir.empty()) return Error("getting current directory: cannot resolve the working directory");
  } else {
    VESK_TRY_ASSIGN(dir, fs::absolute(o.Dir).wrap_error("resolving project path"));
  }
  VESK_TRY_ASSIGN(fs::Kind kind, fs::kind_of(dir).wrap_error("resolving project path"));
  if (kind != fs::Kind::Directory) return Error(fmt::format("{} is not a directory", dir));
  r.Path = dir;

  const std::string veskFile = fs::join(dir, "vesk.yml");
  bool haveVeskFile = fileExists(veskFile);
  if (haveVeskFile) {
    VESK_TRY_ASSIGN(std::string text, fs::read_file(veskFile).wrap_error("reading vesk.yml"));
    VESK_TRY_ASSIGN(VeskFile declared, decodeVeskYAML(text).wrap_error("parsing vesk.yml"));
    if (declared.Project.empty()) return Error(fmt::format("{} does not name its project", veskFile));
    if (!o.Name.empty() && o.Name != declared.Project)
      return Error(fmt::format("{} names project {}, not {}", veskFile, quote(declared.Project), quote(o.Name)));
    r.Project = declared.Project;
  } else if (!o.Name.empty()) {
    r.Project = o.Name;
  } else {
    VESK_TRY_ASSIGN(r.Project, deriveProjectName(baseName(dir)));
  }
  VESK_TRY(checkInitName(r.Project, o.Database, o.Bucket));

  // The services to join and the one to route.
  const std::string composeFile = fs::join(dir, "compose.yml");
  if (!exists(composeFile)) return Error(fmt::format("no compose.yml in {}", dir));
  VESK_TRY_ASSIGN(CentralPaths central, centralPaths(r.Project));
  std::vector<std::string> envFiles;
  if (fileExists(central.EnvFile)) envFiles.push_back(central.EnvFile);
  VESK_TRY_ASSIGN(ComposeServices services, readComposeServices(r.Project, dir, ownComposeFiles(dir), envFiles)
                                                 .wrap_error("loading project"));
  VESK_TRY_ASSIGN(r.Routed, chooseRoute(services, o.Service, o.Port));

  VESK_TRY_ASSIGN(std::string configPath, paths::Config().wrap_error("resolving config path"));
  VESK_TRY_ASSIGN(config::Config cfg, config::Load(configPath));
  r.URL = "https://" + cfg.ProjectHost(r.Project);

  // What the state already holds; a state this version cannot write back
  // stops the run before anything is made.
  VESK_TRY_ASSIGN(state::Manager store, stateStore());
  std::optional<state::Database> trackedDB;
  std::optional<state::Bucket> trackedBucket;
  std::optional<state::Project> record;
  {
    // A snapshot for the plan: the file is only ever replaced whole, and
    // provisioning reads it again under the lock.
    VESK_TRY_ASSIGN(state::State st, store.readUnlocked().wrap_error("reading state"));
    VESK_TRY_WRAP(state::checkWritable(st), "reading state");
    if (auto it = st.Databases.find(r.Project); it != st.Databases.end()) trackedDB = it->second;
    if (auto it = st.Buckets.find(r.Project); it != st.Buckets.end()) trackedBucket = it->second;
    if (auto it = st.Projects.find(r.Project); it != st.Projects.end()) record = it->second;
    if (st.Forks.count(r.Project)) return Error(fmt::format("{} is a fork, not a project", quote(r.Project)));
  }
  // A name another checkout already runs under is that checkout's project,
  // with its database and files, unless this checkout declares it too.
  if (!haveVeskFile && record && !record->ActivePath.empty() && record->ActivePath != dir)
    return Error(fmt::format("project {} is already set up for {}; pass --name to give this checkout another name",
                             quote(r.Project), record->ActivePath));
  if (o.Database == WithDatabase::Yes) r.Database = r.Project;
  if (o.Bucket == WithBucket::Yes) r.Bucket = r.Project;

  Layout layout{r.Project, cfg, central.EnvFile, services.Order, {}, r.Routed, {}, {}};
  for (const auto& [name, svc] : services.Services)
    if (!svc.NetworkMode.empty()) layout.OwnNetwork.insert(name);

  // The plan, with the credentials known so far: a credential still to be
  // made cannot match an existing file, so a placeholder decides the same.
  auto render = [&](Layout l) {
    std::vector<std::pair<std::string, std::string>> files{
        {central.EnvFile, renderEnvFile(l)},
        {central.ComposeFile, renderComposeOverlay(l)},
    };
    return files;
  };
  if (r.Database) layout.DatabasePassword = trackedDB ? trackedDB->Password : std::string("<new password>");
  if (r.Bucket) layout.BucketSecret = trackedBucket ? trackedBucket->SecretKey : std::string("<new secret key>");
  for (const auto& [path, content] : render(layout)) {
    install::FileStep plan = install::WriteFile(path, content, o.Force, install::DryRun::Yes, kGenerated);
    if (!plan.status) return plan.status.error();
    if (r.DryRun) r.Files.push_back(plan.report);
  }
  std::string gitignorePath = fs::join(dir, ".gitignore"), gitignoreText;
  if (fileExists(gitignorePath)) {
    VESK_TRY_ASSIGN(gitignoreText, fs::read_file(gitignorePath).wrap_error("reading .gitignore"));
  }
  std::string gitignore = gitignoreWith(gitignoreText);
  bool gitignoreCurrent = fileExists(gitignorePath) && gitignore == gitignoreText;
  if (r.DryRun) {
    r.Files.push_back(checkoutFileReport(veskFile, haveVeskFile, o.DryRun));
    r.Files.push_back(checkoutFileReport(gitignorePath, gitignoreCurrent, o.DryRun));
    return r;
  }

  // Provisioning, once every check has passed.
  bool create = (r.Database && !trackedDB) || (r.Bucket && !trackedBucket);
  if (create && hooks.stackGate) VESK_TRY(hooks.stackGate());
  if (r.Database) {
    VESK_TRY_ASSIGN(postgres::Provisioned db,
                    postgres::ProvisionDatabase(store, r.Project).wrap_error("provisioning database"));
    layout.DatabasePassword = db.record.Password;
  }
  if (r.Bucket) {
    VESK_TRY_ASSIGN(buckets::Created bucket,
                    buckets::Create(r.Project, store, hooks.store).wrap_error("provisioning bucket"));
    layout.BucketSecret = bucket.secret_key;
  }

  // The files: central ones first, then the checkout's.
  VESK_TRY_WRAP(fs::mkdir_all(central.ConfigDir, 0755), "creating project config dir");
  auto files = render(layout);
  const mode_t modes[] = {0600, 0644};
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [path, content] = files[i];
    install::FileStep step =
        install::WriteFile(path, content, o.Force, install::DryRun::No, kGenerated, modes[i], fs::NewMode::Exactly);
    if (!step.status) return step.status.error();
    // An identical file may still have been made readable to others.
    if (step.action == install::Action::Skipped) {
      VESK_TRY_ASSIGN(struct stat st, fs::stat_path(path).wrap_error("checking " + path));
      if ((st.st_mode & 07777) != modes[i] && ::chmod(path.c_str(), modes[i]) != 0)
        return Error(fmt::format("setting permissions on {}: {}", path, std::strerror(errno)), errno);
    }
    r.Files.push_back(step.report);
  }
  if (!haveVeskFile)
    VESK_TRY_WRAP(fs::write_file_atomic(veskFile, renderVeskYAML(r.Project, o.Database), 0644), "writing " + veskFile);
  r.Files.push_back(checkoutFileReport(veskFile, haveVeskFile, o.DryRun));
  if (!gitignoreCurrent) VESK_TRY_WRAP(fs::write_file_atomic(gitignorePath, gitignore, 0644), "writing " + gitignorePath);
  r.Files.push_back(checkoutFileReport(gitignorePath, gitignoreCurrent, o.DryRun));

  // The first checkout becomes the project's active one; moving a running
  // project to another checkout is for project switch.
  if (!record) {
    Identity identity{r.Project, dir, o.Database == WithDatabase::Yes};
    VESK_TRY(recordProjectActivePath(identity, central.ConfigDir, DryRun::No));
  }
  return r;
}

Result<std::vector<ProjectSummary>> listProjects(const std::set<std::string>& running) {
  VESK_TRY_ASSIGN(std::string configPath, paths::Config().wrap_error("resolving config path"));
  VESK_TRY_ASSIGN(config::Config cfg, config::Load(configPath));
  VESK_TRY_ASSIGN(state::Manager store, stateStore());
  // Only read, and the file is only ever replaced whole: no lock needed.
  VESK_TRY_ASSIGN(state::State st, store.readUnlocked().wrap_error("reading state"));

  std::set<std::string> names;
  for (const auto& [name, _] : st.Projects) names.insert(name);
  VESK_TRY_ASSIGN(std::string projectsDir, paths::Projects().wrap_error("resolving projects dir"));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(projectsDir.c_str()), ::closedir);
  if (!d && errno != ENOENT)
    return Error(fmt::format("reading {}: {}", projectsDir, std::strerror(errno)), errno);
  while (d) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Error(fmt::format("reading {}: {}", projectsDir, std::strerror(errno)), errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == ".." || st.Forks.count(name)) continue;
    auto kind = fs::kind_of(fs::join(projectsDir, name));
    if (kind.ok() && *kind == fs::Kind::Directory) names.insert(name);
  }

  std::vector<ProjectSummary> out;
  for (const auto& name : names) {
    ProjectSummary p;
    p.Name = name;
    if (auto it = st.Projects.find(name); it != st.Projects.end()) p.Path = it->second.ActivePath;
    p.URL = "https://" + cfg.ProjectHost(name);
    p.Running = running.count(name) != 0;
    if (st.Databases.count(name)) p.Database = name;
    if (st.Buckets.count(name)) p.Bucket = name;
    for (const auto& [id, fork] : st.Forks)
      if (fork.SourceProject == name) p.Forks.push_back(id);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vesk::projects
