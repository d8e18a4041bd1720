// A project's Compose files as the loader reads them: two files merged, an
// included file and the project directory's .env, interpolated. The parts
// of an input are compose.yml, compose.override.yml, .env, inc.yml and a
// value for the environment variable FUZZ.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <stdexcept>
#include <string>

#include "dockercompose/interpolation.h"
#include "dockercompose/project.h"
#include "dockercompose/status.h"
#include "parts.h"

using namespace vesk;

namespace {

constexpr const char* kFiles[] = {"compose.yml", "compose.override.yml", ".env", "inc.yml"};

// Never destroyed: the clean-up at exit still needs it.
const std::string& projectDir() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(base && *base ? base : "/tmp") + "/vesk-fuzz-compose-XXXXXX");
    if (!::mkdtemp(d->data())) throw std::runtime_error("mkdtemp failed");
    std::atexit([] {
      for (const char* name : kFiles) ::unlink((projectDir() + "/" + name).c_str());
      ::rmdir(projectDir().c_str());
    });
    return d;
  }();
  return *dir;
}

void put(const std::string& name, const std::string& text) {
  std::ofstream out(projectDir() + "/" + name, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) fuzz::fail("cannot write " + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(data, size, 5);
  const std::string& dir = projectDir();
  for (size_t i = 0; i < std::size(kFiles); ++i) put(kFiles[i], p[i]);
  auto project = dockercompose::loadProjectFiles("fuzz", "", {dir + "/compose.yml", dir + "/compose.override.yml"},
                                                 {}, {{"FUZZ", p[4]}});
  // The order status lists services in comes from the same files.
  if (project) (void)dockercompose::serviceNamesInOrder(*project);
  // Interpolation alone, over the same text, with a variable set.
  (void)dockercompose::substitute(p[0], {{"FUZZ", p[4]}, {"EMPTY", ""}});
  return 0;
}
