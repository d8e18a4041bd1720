// The docker client's files the endpoint comes from: config.json, the
// current context's meta.json, and a host as DOCKER_HOST or a context
// names it. The parts of an input are those three texts.
#include <cstdint>
#include <string>

#include "docker/endpoint.h"
#include "parts.h"

using namespace vesk;

namespace {

void checkHost(const std::string& raw) {
  for (auto port : {docker::DefaultPort::Plain, docker::DefaultPort::TLS}) {
    auto host = docker::normaliseHost(raw, port);
    if (!host) continue;
    // A normal host is its own normal form: the client dials what it printed.
    auto again = docker::normaliseHost(*host, port);
    if (!again || *again != *host) fuzz::fail("host normalises differently the second time: " + *host);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(data, size, 3);
  (void)docker::currentContextOf(p[0], "config.json");
  if (auto meta = docker::parseContextMeta(p[1], "ctx", "meta.json")) checkHost(meta->host);
  checkHost(p[2]);
  return 0;
}
