#include "support/libraries.h"

#include <algorithm>

// Set by the build from each library's install name; a package recipe may
// override them.
#ifndef VESK_LIBCURL_NAME
#define VESK_LIBCURL_NAME ""
#endif
#ifndef VESK_LIBCRYPTO_NAME
#define VESK_LIBCRYPTO_NAME ""
#endif
#ifndef VESK_LIBPQ_NAME
#define VESK_LIBPQ_NAME ""
#endif

namespace vesk::libraries {
namespace {

std::vector<std::string> usual(Library library, Platform platform) {
  if (platform == Platform::MacOS) {
    // Homebrew's stable opt links (Apple silicon, then Intel), never the
    // versioned Cellar directories an upgrade removes. Apple's own
    // libcrypto is not usable by programs (it aborts them).
    switch (library) {
      case Library::Curl:
        return {"/opt/homebrew/opt/curl/lib/libcurl.4.dylib", "/usr/local/opt/curl/lib/libcurl.4.dylib",
                "/usr/lib/libcurl.4.dylib"};
      case Library::Crypto:
        return {"/opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib",
                "/usr/local/opt/openssl@3/lib/libcrypto.3.dylib"};
      case Library::Pq:
        return {"/opt/homebrew/opt/libpq/lib/libpq.5.dylib", "/usr/local/opt/libpq/lib/libpq.5.dylib"};
    }
  }
  switch (library) {
    case Library::Curl:
      return {"libcurl.so.4", "libcurl.so"};
    case Library::Crypto:
      return {"libcrypto.so.3", "libcrypto.so"};
    case Library::Pq:
      return {"libpq.so.5", "libpq.so"};
  }
  return {};
}

}  // namespace

std::vector<std::string> candidates(Library library, Platform platform, const std::string& built) {
  std::vector<std::string> all{built};
  for (auto& name : usual(library, platform)) all.push_back(std::move(name));
  std::vector<std::string> out;
  for (auto& name : all) {
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (platform == Platform::MacOS && name.front() != '/') continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> candidates(Library library) {
  switch (library) {
    case Library::Curl:
      return candidates(library, kPlatform, VESK_LIBCURL_NAME);
    case Library::Crypto:
      return candidates(library, kPlatform, VESK_LIBCRYPTO_NAME);
    case Library::Pq:
      return candidates(library, kPlatform, VESK_LIBPQ_NAME);
  }
  return {};
}

}  // namespace vesk::libraries
