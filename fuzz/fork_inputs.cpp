// What a fork is made from: the name the user types for it, and the
// project's env file and Compose overlay its own are derived from. The
// parts of an input are the name, the env file, the overlay and the
// project's name.
#include <algorithm>
#include <cstdint>
#include <string>

#include "forks/forks.h"
#include "parts.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(data, size, 4);
  std::string id = "fork-abcdef";
  if (auto named = forks::forkID(p[0])) {
    id = *named;
    // Ids name directories, hosts and Compose projects.
    bool plain = !id.empty() && id.front() != '-' && id.back() != '-' && id.find("--") == std::string::npos &&
                 id.size() <= 48 + 7;
    for (char c : id) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!plain) fuzz::fail("fork id " + id);
    if (forks::postgresName(id).size() > 63) fuzz::fail("database name too long for " + id);
  }

  const std::string env = forks::forkEnvText(p[1], forks::postgresName(id), "pw", id + ".vesk.test");
  // Only the three lines change: as many lines come out as went in.
  if (std::count(env.begin(), env.end(), '\n') != std::count(p[1].begin(), p[1].end(), '\n'))
    fuzz::fail("fork env file has other lines than the project's");
  (void)forks::forkComposeText(p[2], p[3], id);
  return 0;
}
