#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/libraries.h"

namespace vesk {
namespace {

using libraries::Library;
using libraries::Platform;

constexpr Library kAll[] = {Library::Curl, Library::Crypto, Library::Pq};

// On macOS a bare name (or one relative to the loader, @rpath/...) would
// also be looked for in the current directory, a project checkout: only
// absolute paths may be tried, whatever the build recorded.
TEST(LibraryCandidates, MacOSTriesOnlyAbsolutePaths) {
  for (Library lib : kAll) {
    for (std::string built : {"", "libcurl.4.dylib", "@rpath/libpq.5.dylib", "/opt/x/lib/libfoo.dylib"}) {
      auto names = libraries::candidates(lib, Platform::MacOS, built);
      ASSERT_FALSE(names.empty());
      for (const auto& name : names) EXPECT_EQ(name.front(), '/') << name;
      if (built.starts_with("/")) {
        EXPECT_EQ(names.front(), built);
      }
      for (const auto& name : names) EXPECT_EQ(name.find("/Cellar/"), std::string::npos) << name;
    }
    auto mine = libraries::candidates(lib, Platform::MacOS, libraries::candidates(lib).front());
    for (const auto& name : mine) EXPECT_EQ(name.front(), '/') << name;
  }
}

TEST(LibraryCandidates, BuiltNameFirstWithoutRepeats) {
  EXPECT_EQ(libraries::candidates(Library::Curl, Platform::Other, "libcurl.so.4"),
            (std::vector<std::string>{"libcurl.so.4", "libcurl.so"}));
  EXPECT_EQ(libraries::candidates(Library::Pq, Platform::Other, "/opt/pg/lib/libpq.so.5"),
            (std::vector<std::string>{"/opt/pg/lib/libpq.so.5", "libpq.so.5", "libpq.so"}));
  EXPECT_EQ(libraries::candidates(Library::Crypto, Platform::Other, ""),
            (std::vector<std::string>{"libcrypto.so.3", "libcrypto.so"}));
}

#ifdef __linux__
// The build recorded each library's SONAME, not a path of the build machine.
TEST(LibraryCandidates, ThisBuildRecordedTheSonames) {
  const std::pair<Library, std::string> want[] = {
      {Library::Curl, "libcurl.so."}, {Library::Crypto, "libcrypto.so."}, {Library::Pq, "libpq.so."}};
  for (const auto& [lib, prefix] : want) {
    auto names = libraries::candidates(lib);
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(names.front().starts_with(prefix)) << names.front();
  }
}
#endif

}  // namespace
}  // namespace vesk
