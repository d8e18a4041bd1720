#include "cli/config_cmd.h"

#include <fmt/core.h>

#include "cli/handlers.h"
#include "cli/options.h"
#include "paths/paths.h"
#include "support/json_out.h"

namespace vesk::cli {

Result<config::Config> loadVeskConfig() {
  auto path = paths::Config();
  if (!path) return path.error().wrap("resolving config path");
  return config::Load(*path);
}

Status printConfig(const config::Config& cfg) {
  if (opts().json) {
    json::Value out = json::Value::object();  // configOutput
    out["root_domain"] = cfg.RootDomain;
    out["traefik_host"] = cfg.ServiceHost("traefik");
    out["mail_host"] = cfg.ServiceHost("mail");
    out["store_host"] = cfg.ServiceHost("store");
    out["sms_host"] = cfg.ServiceHost("sms");
    out["project_domain"] = cfg.ProjectDomain();
    out["service_cert"] = cfg.ServiceCertFile();
    out["service_cert_key"] = cfg.ServiceCertKeyFile();
    out["project_wildcard_cert"] = cfg.ProjectWildcardCertFile();
    out["project_wildcard_cert_key"] = cfg.ProjectWildcardCertKeyFile();
    fmt::print("{}\n", json::encode(out, json::Layout::Indent4));
    return {};
  }
  fmt::print("root_domain: {}\n", cfg.RootDomain);
  fmt::print("vesk services: https://{} https://{} https://{} https://{}\n", cfg.ServiceHost("traefik"),
             cfg.ServiceHost("mail"), cfg.ServiceHost("store"), cfg.ServiceHost("sms"));
  fmt::print("project hosts: <project>.{}\n", cfg.ProjectDomain());
  fmt::print("cert files: {}, {}\n", cfg.ServiceCertFile(), cfg.ProjectWildcardCertFile());
  return {};
}

Status runConfigGet(const Args&) {
  auto cfg = loadVeskConfig();
  if (!cfg) return cfg.error();
  return printConfig(*cfg);
}

Status runConfigSetDomain(const Args& args) {
  if (args.size() != 1) return Error(fmt::format("accepts 1 arg(s), received {}", args.size()));
  auto path = paths::Config();
  if (!path) return path.error().wrap("resolving config path");
  auto cfg = config::Load(*path);
  if (!cfg) return cfg.error();
  cfg->RootDomain = args[0];
  if (auto st = cfg->Normalize(); !st) return st;
  if (auto st = config::Save(*path, *cfg); !st) return st;
  if (auto st = printConfig(*cfg); !st) return st;
  if (!opts().json) fmt::print("Run 'vesk install --force' to rewrite installed Traefik config for this domain.\n");
  return {};
}

}  // namespace vesk::cli
