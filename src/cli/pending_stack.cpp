#include "cli/handlers.h"

// Commands whose behaviour has not landed yet answer with a clear error.
namespace vesk::cli {
namespace {
Status pending(const char* command) { return Error(std::string("'") + command + "' is not available in this build yet"); }
}  // namespace

Status runUp(const Args&) { return pending("vesk up"); }
Status runDown(const Args&) { return pending("vesk down"); }
Status runStatus(const Args&) { return pending("vesk status"); }
}  // namespace vesk::cli
