#include "cli/handlers.h"

// Commands whose behaviour has not landed yet answer with a clear error.
namespace vesk::cli {
namespace {
Status pending(const char* command) { return Error(std::string("'") + command + "' is not available in this build yet"); }
}  // namespace

Status runConfigGet(const Args&) { return pending("vesk config get"); }
Status runConfigSetDomain(const Args&) { return pending("vesk config set-domain"); }
Status runInstall(const Args&) { return pending("vesk install"); }
}  // namespace vesk::cli
