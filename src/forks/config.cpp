#include "config/config.h"
#include "forks/forks.h"
#include "paths/paths.h"
#include "projects/files.h"
#include "support/fs.h"

namespace vesk::forks {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kEnvMode = 0600;
constexpr mode_t kComposeMode = 0644;

}  // namespace

std::string forkEnvText(std::string_view projectEnv, std::string_view database, std::string_view password,
                        std::string_view host) {
  const std::string databaseURL =
      "DATABASE_URL=postgres://" + std::string(database) + ":" + std::string(password) + "@db:5432/" +
      std::string(database) + "?sslmode=disable";
  const std::string appURL = "APP_URL=https://" + std::string(host);
  const std::string smtpFrom = "SMTP_FROM=hello@" + std::string(host);

  std::string out;
  out.reserve(projectEnv.size() + 128);
  for (size_t start = 0;;) {
    size_t end = projectEnv.find('\n', start);
    std::string_view line = projectEnv.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.starts_with("DATABASE_URL=")) {
      out += databaseURL;
    } else if (line.starts_with("APP_URL=")) {
      out += appURL;
    } else if (line.starts_with("SMTP_FROM=")) {
      out += smtpFrom;
    } else {
      out += line;
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string forkComposeText(std::string_view projectOverlay, std::string_view project, std::string_view id) {
  if (project.empty()) return std::string(projectOverlay);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = projectOverlay.find(project, from)) != std::string_view::npos; from = at + project.size()) {
    out += projectOverlay.substr(from, at - from);
    out += id;
  }
  out += projectOverlay.substr(from);
  return out;
}

Status writeForkConfig(const std::string& project, const std::string& id, const std::string& database,
                       const std::string& password, const std::string& configDir, const std::string& rootDomain) {
  VESK_TRY_ASSIGN(std::string projectEnv, paths::ProjectEnv(project));
  VESK_TRY_ASSIGN(std::string envText, fs::read_file(projectEnv).wrap_error("reading source project env"));
  config::Config machine;
  machine.RootDomain = rootDomain;
  std::string forkEnv = forkEnvText(envText, database, password, machine.ProjectHost(id));

  VESK_TRY(fs::mkdir_all(configDir, kDirMode));
  VESK_TRY(projects::writeGeneratedFile(fs::join(configDir, "env"), forkEnv, kEnvMode));

  VESK_TRY_ASSIGN(std::string projectCompose, paths::ProjectCompose(project));
  VESK_TRY_ASSIGN(std::string overlay,
                  fs::read_file(projectCompose).wrap_error("reading source project compose config"));
  return projects::writeGeneratedFile(fs::join(configDir, "compose.vesk.yml"),
                                      forkComposeText(overlay, project, id), kComposeMode);
}

}  // namespace vesk::forks
