#pragma once
// What endpoint resolution reads from the docker client's files and host
// strings, apart from finding and reading them.
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::docker {

enum class DefaultPort { Plain, TLS };

// Validates a host and completes it as the docker client does before
// dialling: tcp gets its default host and port, bare unix:// the default
// socket; ssh, npipe and fd hosts are refused.
Result<std::string> normaliseHost(std::string_view raw, DefaultPort default_port);

// currentContext of the client's config.json (text read from path); empty
// when the key is missing or null.
Result<std::string> currentContextOf(const std::string& text, const std::string& path);

struct ContextMeta {
  std::string host;  // as written; empty when not set
  bool skip_tls_verify = false;
};

// The docker endpoint of context name's meta.json (text read from path).
Result<ContextMeta> parseContextMeta(const std::string& text, const std::string& name, const std::string& path);

}  // namespace vesk::docker
