#pragma once
// Where the libraries opened on first use (libcurl, libcrypto, libpq) are
// looked for: the install name the build recorded for each (its SONAME,
// or on macOS the absolute name the library itself carries), then the
// usual places of the platform.
#include <string>
#include <vector>

namespace vesk::libraries {

enum class Library { Curl, Crypto, Pq };
enum class Platform { MacOS, Other };

#ifdef __APPLE__
inline constexpr Platform kPlatform = Platform::MacOS;
#else
inline constexpr Platform kPlatform = Platform::Other;
#endif

// The names dlopen tries, in order, without duplicates. built is the name
// the build recorded. On macOS only absolute paths are kept: dlopen there
// looks for a bare name in the current directory too, and the program
// runs inside project checkouts.
std::vector<std::string> candidates(Library library, Platform platform, const std::string& built);
// The candidates of this build on this platform.
std::vector<std::string> candidates(Library library);

}  // namespace vesk::libraries
