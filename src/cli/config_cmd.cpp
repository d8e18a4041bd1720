/*
 * Shows and changes the machine-wide vesk configuration. Both handlers resolve the config path and
 * load the file first, and both end in printConfig, so reading the configuration and changing the
 * domain report the same fields. Changing the domain edits only the loaded copy until the save, so
 * an error in any step before that returns with the file unwritten. The registration at the end
 * ties each handler to its command words, argument rule and help text.
 */
#include "cli/groups.h"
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

// Every value but root_domain comes from a method of cfg, so after a change the caller must pass
// the changed object and not one loaded earlier. The two key files appear only in the JSON form.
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
  // Repeats the exactly(1) rule of the command, so args[0] below stays in range even when the
  // handler is called some other way.
  if (args.size() != 1) return Error(fmt::format("accepts 1 arg(s), received {}", args.size()));
  auto path = paths::Config();
  if (!path) return path.error().wrap("resolving config path");
  auto cfg = config::Load(*path);
  if (!cfg) return cfg.error();
  cfg->RootDomain = args[0];
  // The domain went in as typed. Normalize has to run before Save, so that a domain it rejects
  // never reaches the file, and before printConfig, so that the names shown are the normalised
  // ones.
  if (auto st = cfg->Normalize(); !st) return st;
  if (auto st = config::Save(*path, *cfg); !st) return st;
  if (auto st = printConfig(*cfg); !st) return st;
  // Left out in JSON mode, where a line of text after the object would break whatever parses the
  // output.
  if (!opts().json) fmt::print("Run 'vesk install --force' to rewrite installed Traefik config for this domain.\n");
  return {};
}

namespace {

constexpr const char* kConfigLong =
    R"(View and update the machine-local vesk configuration.

The configuration is stored in ~/.config/vesk/config.json.)";

constexpr const char* kConfigGetLong =
    R"(Show the machine-local vesk configuration and the hostnames derived from it.

USAGE
  vesk config get

EXAMPLES
  vesk config get
  vesk config get --json

NOTES
  root_domain defaults to "test". Shared services answer at
  <service>.<root_domain> (for example db.test), projects at
  <project>.vesk.<root_domain> (for example myapp.vesk.test).)";

constexpr const char* kConfigSetDomainLong =
    R"(Set the root domain from which service and project hostnames are derived.

USAGE
  vesk config set-domain <root-domain>

EXAMPLES
  vesk config set-domain localhost
  vesk config set-domain .dev.internal    # the leading dot is stripped

NOTES
  The root domain is made of DNS labels: letters, digits and hyphens,
  separated by dots. A leading dot is accepted and stripped. After
  changing the domain, run
  'vesk install --force' so the stack files use the new names, regenerate
  the TLS certificates for them and restart the stack
  ('vesk down && vesk up').)";

}  // namespace

void addConfigCommands(Command& root) {
  // A reference to the command that add returns, so the subcommands below land under config and
  // not under root.
  Command& config =
      root.add({.use = "config", .summary = "View and update vesk configuration", .long_help = kConfigLong});
  config.add({
      .use = "get",
      .summary = "Show vesk configuration",
      .long_help = kConfigGetLong,
      .rule = ArgRule::none(),
      .handler = runConfigGet,
  });
  config.add({
      .use = "set-domain <root-domain>",
      .summary = "Set vesk's root domain",
      .long_help = kConfigSetDomainLong,
      .rule = ArgRule::exactly(1),
      .handler = runConfigSetDomain,
  });
}

}  // namespace vesk::cli
