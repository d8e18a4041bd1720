// vesk doctor: every check of the machine, its causes and fixes.
#include <chrono>
#include <cstdio>
#include <string>

#include "cli/frame.h"
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "doctor/doctor.h"
#include "dockercompose/service.h"
#include "support/json_out.h"
#include "support/term.h"

namespace vesk::cli {

namespace dc = vesk::dockercompose;

namespace {

// A wedged engine must not hold the doctor up: one request answers in
// milliseconds, so a few seconds is plenty.
constexpr docker::RequestLimits kDoctorLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};

// Hands a failure back as a value instead of ending the command, because runDoctor passes the
// whole Result to doctor::Run, whether it holds a service or an error. Only the endpoint and the
// transport can make it fail; an environment that cannot be built is replaced by an empty one.
Result<std::unique_ptr<dc::Service>> doctorStack() {
  auto endpoint = docker::ResolveEndpoint();
  if (!endpoint) return endpoint.error();
  auto transport = docker::NewTransport(*endpoint, kDoctorLimits);
  if (!transport) return transport.error();
  // Without a home the load fails later, in its own check.
  auto env = stackEnvironment();
  return std::make_unique<dc::Service>(dc::NewCommandRunner(dc::Display::None),
                                       std::make_unique<docker::Client>(std::move(*transport)), dc::AssumeYes::No,
                                       env ? std::move(*env) : dc::Environment{});
}

// {"ok": ..., "checks": [{"name", "ok", "detail", "cause", "fix", "steps"}]},
// the last four left out when empty; steps are {"title", "lines"}.
std::string doctorJSON(const doctor::Report& report) {
  json::Value out = json::Value::object();
  out["ok"] = report.ok();
  // Set before the loop, so the key is present and holds an array even for a report without
  // checks.
  out["checks"] = json::Value::array();
  for (const auto& c : report.checks) {
    json::Value item = json::Value::object();
    item["name"] = c.name;
    item["ok"] = c.ok();
    if (!c.detail.empty()) item["detail"] = c.detail;
    if (!c.cause.empty()) item["cause"] = c.cause;
    if (!c.fix.empty()) item["fix"] = c.fix;
    // The steps array is created only when there is something to put in it, so a reader must treat
    // a missing key as no steps.
    if (!c.steps.empty()) {
      item["steps"] = json::Value::array();
      for (const auto& step : c.steps) {
        json::Value s = json::Value::object();
        s["title"] = step.title;
        s["lines"] = step.lines;
        item["steps"].push_back(std::move(s));
      }
    }
    out["checks"].push_back(std::move(item));
  }
  return json::encode(out, json::Layout::Indent4) + "\n";
}

// A passing check takes one line and skips the rest of the loop, so a fix or steps attached to it
// would show only in the JSON. Failures are counted on the way for the summary at the end.
std::string doctorText(const doctor::Report& report, term::Colour colour) {
  std::string out;
  size_t failed = 0;
  for (const auto& c : report.checks) {
    if (c.ok()) {
      out += term::paint("\u2713", 32, colour) + " " + c.title;
      if (!c.detail.empty()) out += " (" + c.detail + ")";
      out += "\n";
      continue;
    }
    ++failed;
    out += term::paint("\u2717", 31, colour) + " " + c.title + ": " + c.cause + "\n";
    if (!c.fix.empty()) out += "    " + c.fix + "\n";
    for (const auto& step : c.steps) {
      out += "\n    " + step.title + "\n";
      for (const auto& line : step.lines) out += "        " + line + "\n";
    }
    // Each step opens with a blank line of its own, so this one only parts the last step from the
    // next check.
    if (!c.steps.empty()) out += "\n";
  }
  const size_t n = report.checks.size();
  out += "\n";
  // The total includes passing and failing checks: 2 failures among 11 give "2 of 11 checks
  // failed.", and none gives "All 11 checks passed."
  out += failed == 0 ? "All " + std::to_string(n) + " checks passed.\n"
                     : std::to_string(failed) + " of " + std::to_string(n) + " checks failed.\n";
  return out;
}

// Describes the keys that doctorJSON writes and the line layout of doctorText, so a change to
// either function needs the same change here.
constexpr const char* kDoctorLong =
    R"(Check everything vesk depends on and say how to fix what is wrong.

Each check runs on its own and changes nothing:

  docker        the docker command is on PATH
  compose       the Docker Compose v2 plugin, 2.29 or later
  engine        the container engine answers (/_ping), with its name,
                version and API version; a slow /version is noted with
                its time
  home          the vesk home is installed (its compose.yml exists)
  config        config.json is readable and valid
  state         state.json is readable
  assets        the installed stack files equal what 'vesk install' writes
                now for the configured root domain
  certificates  the four certificate files in the directory the stack
                mounts are present, readable, not expired, cover the names
                they serve and match their keys
  hosts         the service hosts and a sample project host resolve to a
                loopback address (under the root domain localhost,
                browsers resolve them without the system resolver)
  ports         host ports 80 and 443 are free, or held by the stack's lb
  services      the stack's services are healthy (as 'vesk status' reports)

A passing check prints "✓ <check>", a failing one "✗ <check>: <cause>"
followed by an indented line with the fix. The doctor finishes within a few
seconds even when the engine or the name resolver does not answer.

USAGE
  vesk doctor [--json]

EXAMPLES
  vesk doctor
  vesk doctor --json | jq '.checks[] | select(.ok | not)'

NOTES
  With --json the report is one object: "ok" (true when every check
  passed) and "checks", in the order above, each with "name", "ok" and,
  when they have a value, "detail" (what was found), "cause", "fix" and
  "steps" (ways to carry the fix out, each a "title" and the exact
  "lines" to run or write; the host names check gives them for this
  platform, with /etc/hosts lines for every known host).

  The exit status is 0 when every check passes and 1 otherwise.)";

}  // namespace

Status runDoctor(const Args&) {
  // The Result from doctorStack goes in unopened. Returning early on its error would end the
  // command with no report, just when the engine is what needs diagnosing.
  doctor::Report report = doctor::Run(doctorStack());
  std::string out = opts().json ? doctorJSON(report) : doctorText(report, term::stdout_colour());
  // The report is written by length and not used as a format string, so braces or percent signs in
  // a cause or a fix come out unchanged. The flush pushes it out before the status is returned.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // The failed checks are already described in the report, so all that remains is to make the exit
  // status 1 for scripts. This applies to text and JSON alike.
  if (!report.ok()) return Error::exit_status(1);
  return {};
}

// No flag is registered here: --json reaches the handler through the shared options.
void addDoctorCommand(Command& root) {
  root.add({
      .use = "doctor",
      .summary = "Check the machine for what vesk needs",
      .long_help = kDoctorLong,
      .rule = ArgRule::none(),
      .handler = runDoctor,
  });
}

}  // namespace vesk::cli
