// The engine's answers: the API version it announces, container listings,
// exec instances and their state, error bodies, and the framed output of an
// exec, and the head of an answer read off a connection the engine takes
// over. The parts of an input are the api-version header, the status of
// every other answer, the body of every other answer, and that head.
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>

#include "docker/engine.h"
#include "docker/exec.h"
#include "parts.h"

using namespace vesk;

namespace {

class Answers : public docker::Transport {
 public:
  Answers(std::string version, int status, std::string body)
      : version_(std::move(version)), status_(status), body_(std::move(body)) {}

  Result<docker::HTTPResponse> request(const std::string&, const std::string& path, const std::string&) override {
    docker::HTTPResponse r;
    if (path == "/_ping") {
      r.status = 200;
      r.headers["api-version"] = version_;
      r.body = "OK";
      return r;
    }
    r.status = status_;
    r.body = body_;
    return r;
  }

 private:
  std::string version_;
  int status_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(data, size, 4);
  int status = 200;
  std::from_chars(p[1].data(), p[1].data() + p[1].size(), status);
  docker::Client client(std::make_unique<Answers>(p[0], status, p[2]));
  (void)client.ListContainers({"com.docker.compose.project=vesk"}, docker::Client::Which::All);
  (void)client.CreateExec("db", {{"true"}});
  (void)client.InspectExec("e");

  // The same body as an exec's framed output, fed in two pieces.
  docker::FrameDecoder frames;
  size_t total = 0;
  auto sink = [&](docker::Channel, std::string_view chunk) -> Status {
    total += chunk.size();
    return Status::Ok();
  };
  const std::string& body = p[2];
  size_t cut = body.empty() ? 0 : static_cast<unsigned char>(body[0]) % body.size();
  if (frames.feed(std::string_view(body).substr(0, cut), sink)) (void)frames.feed(std::string_view(body).substr(cut), sink);
  if (total > body.size()) fuzz::fail("frames delivered more bytes than came in");

  if (auto head = docker::parseAnswerHead(p[3]); head && (head->status < 0 || head->status > 999))
    fuzz::fail("status out of range: " + std::to_string(head->status));
  return 0;
}
