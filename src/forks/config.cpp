/*
 * Derives a fork's env file and Compose overlay from those of its source project and writes both
 * into the fork's config directory. The two text functions work on strings alone: one swaps whole
 * env lines, the other swaps the project's name for the fork's id where the overlay uses it in a
 * path, host or Traefik label. writeForkConfig reads the sources, runs them through these
 * functions and stores the results under the file names runForkCompose later opens.
 */
#include <algorithm>

#include "config/config.h"
#include "forks/forks.h"
#include "paths/paths.h"
#include "projects/files.h"
#include "support/fs.h"
#include "support/strings.h"

namespace vesk::forks {
namespace {

constexpr mode_t kDirMode = 0755;
// The env file holds the fork's database password, so only its owner may read it.
constexpr mode_t kEnvMode = 0600;
constexpr mode_t kComposeMode = 0644;

}  // namespace

// Works line by line and matches keys only at the start of a line, so "# APP_URL=x" is copied as
// it is. A key the project's env lacks is not added, and a repeated one is replaced each time.
std::string forkEnvText(std::string_view projectEnv, std::string_view database, std::string_view password,
                        std::string_view host) {
  // One name serves as both role and database, as createFork makes them. Encoding keeps a
  // character such as "@" in the password from being read as a URL delimiter.
  const std::string user = strings::percent_encode(database);
  const std::string databaseURL = "DATABASE_URL=postgres://" + user + ":" + strings::percent_encode(password) +
                                  "@db:5432/" + user + "?sslmode=disable";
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
    // Tested before the newline is added, so the text keeps its ending: "A=1\n" splits into "A=1"
    // and an empty last line, and gains no second newline.
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

namespace {

bool endsToken(std::string_view text, size_t at) {
  return at >= text.size() || std::string_view("\"' \t\r\n,]}#").find(text[at]) != std::string_view::npos;
}

// Whether the project's name starts at text[at] as what the overlay derives
// from it: followed by one of the bytes in next, or by the end of a token
// when endOK. A name followed by "-" is a name derived from it in turn
// ("myapp-api") where dashOK.
bool nameAt(std::string_view text, size_t at, std::string_view project, std::string_view next, bool dashOK,
            bool endOK) {
  // substr stops at the end of the text, so a name cut short there compares unequal.
  if (text.substr(at, project.size()) != project) return false;
  const size_t after = at + project.size();
  if (endOK && endsToken(text, after)) return true;
  if (after >= text.size()) return false;
  // For project "myapp", "myapp2" fails here whatever the flags, as "2" is neither in next nor a
  // dash.
  return next.find(text[after]) != std::string_view::npos || (dashOK && text[after] == '-');
}

// The value of a router's "service" label starts here: after "=" (a list
// item) or ":" and blanks (a mapping), and an opening quote.
size_t serviceValueAt(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '=') return at + 1;
  if (at >= text.size() || text[at] != ':') return std::string_view::npos;
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
  return at;
}

}  // namespace

// Copies the overlay in one pass. With project "myapp" and id "fix",
// "traefik.http.routers.myapp-api.service=myapp-api" becomes
// "traefik.http.routers.fix-api.service=fix-api".
std::string forkComposeText(std::string_view overlay, std::string_view project, std::string_view id) {
  // An empty name would match at places that hold no name and insert the id there.
  if (project.empty()) return std::string(overlay);
  constexpr std::string_view kPath = "/projects/", kHost = "`";
  constexpr std::string_view kLabels[] = {"traefik.http.routers.", "traefik.http.services."};
  std::string out;
  out.reserve(overlay.size() + 256);
  // i is the start of the source text not yet copied and never passes the scan position at.
  // Scanning reads the source, not out, so an inserted id is not matched again.
  size_t i = 0;
  auto replaceAt = [&](size_t at) {
    out.append(overlay.substr(i, at - i));
    out.append(id);
    i = at + project.size();
  };
  for (size_t at = 0; at < overlay.size();) {
    std::string_view rest = overlay.substr(at);
    if (rest.starts_with(kPath) && nameAt(overlay, at + kPath.size(), project, "/", false, true)) {
      replaceAt(at + kPath.size());
      at = i;
      continue;
    }
    if (rest.starts_with(kHost) && nameAt(overlay, at + 1, project, ".", false, false) &&
        overlay.substr(at + 1 + project.size()).starts_with(".vesk.")) {
      replaceAt(at + 1);
      at = i;
      continue;
    }
    bool matched = false;
    for (std::string_view label : kLabels) {
      if (!rest.starts_with(label)) continue;
      size_t nameStart = at + label.size();
      // Stopping at a newline too keeps a label without a further dot from running into the next
      // line.
      size_t nameEnd = overlay.find_first_of(".\n", nameStart);
      if (nameEnd == std::string_view::npos) nameEnd = overlay.size();
      size_t next = nameEnd;
      if (nameAt(overlay, nameStart, project, ".", true, false)) {
        replaceAt(nameStart);
      }
      // A router naming its service: that name is derived likewise.
      constexpr std::string_view kService = ".service";
      // Looks from nameEnd, past the whole router name, so a suffix such as "-api" does not hide
      // the ".service" after it.
      if (label == kLabels[0] && overlay.substr(nameEnd).starts_with(kService)) {
        size_t value = serviceValueAt(overlay, nameEnd + kService.size());
        if (value != std::string_view::npos && nameAt(overlay, value, project, "", true, true)) {
          out.append(overlay.substr(i, value - i));
          out.append(id);
          i = value + project.size();
          next = i;
        }
      }
      at = std::max(next, at + 1);
      matched = true;
      break;
    }
    if (!matched) ++at;
  }
  out.append(overlay.substr(i));
  return out;
}

Status writeForkConfig(const std::string& project, const std::string& id, const std::string& database,
                       const std::string& password, const std::string& configDir, const std::string& rootDomain) {
  VESK_TRY_ASSIGN(std::string projectEnv, paths::ProjectEnv(project));
  VESK_TRY_ASSIGN(std::string envText, fs::read_file(projectEnv).wrap_error("reading source project env"));
  config::Config machine;
  machine.RootDomain = rootDomain;
  std::string forkEnv = forkEnvText(envText, database, password, machine.ProjectHost(id));

  // Created only once the project's env has been read, so a failure there leaves no directory. A
  // later failure can leave the env file behind; createFork then removes the whole directory.
  VESK_TRY(fs::mkdir_all(configDir, kDirMode));
  VESK_TRY(projects::writeGeneratedFile(fs::join(configDir, "env"), forkEnv, kEnvMode));

  VESK_TRY_ASSIGN(std::string projectCompose, paths::ProjectCompose(project));
  VESK_TRY_ASSIGN(std::string overlay,
                  fs::read_file(projectCompose).wrap_error("reading source project compose config"));
  return projects::writeGeneratedFile(fs::join(configDir, "compose.vesk.yml"),
                                      forkComposeText(overlay, project, id), kComposeMode);
}

}  // namespace vesk::forks
