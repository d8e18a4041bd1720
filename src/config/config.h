#pragma once
// The machine configuration (config.json in the home): the root domain and
// every browser-facing name derived from it.
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::config {

inline constexpr std::string_view kDefaultRootDomain = "test";

struct Config {
  std::string RootDomain{kDefaultRootDomain};

  // Trims white space and outer dots and lower-cases the root domain, then
  // refuses empty values and anything but DNS labels.
  Status Normalize();

  // The formulas below assume a normalised root domain.
  std::string ServiceHost(std::string_view service) const;     // <service>.<root>
  std::string ProjectDomain() const;                            // vesk.<root>
  std::string ProjectHost(std::string_view project) const;     // <project>.vesk.<root>
  std::string StorePublicURL(std::string_view bucket) const;   // https://store.<root>/<bucket>
  std::string QuilloPublicURL() const;                          // https://sms.<root>
  std::string SMTPFrom(std::string_view project) const;        // hello@<project>.vesk.<root>
  // Certificate files as mkcert names them.
  std::string ServiceCertFile() const;             // traefik.<root>+3.pem
  std::string ServiceCertKeyFile() const;          // traefik.<root>+3-key.pem
  std::string ProjectWildcardCertFile() const;     // _wildcard.vesk.<root>+1.pem
  std::string ProjectWildcardCertKeyFile() const;  // _wildcard.vesk.<root>+1-key.pem
};

// Decodes and normalises the text of config.json.
Result<Config> Decode(const std::string& text);
// Reads and normalises config.json; a missing file is the default.
Result<Config> Load(const std::string& path);
// Normalises cfg and replaces config.json with it atomically.
Status Save(const std::string& path, Config cfg);

}  // namespace vesk::config
