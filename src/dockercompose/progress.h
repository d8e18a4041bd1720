#pragma once
// Compose progress events: parsed from the Compose command's JSON progress
// lines and rendered as the program's JSON or plain display.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::dockercompose {

// The progress display handed to Compose work.
enum class Display { None, JSON, TTY, Plain };

struct Event {
  bool dry_run = false;
  bool tail = false;
  std::string id = {};
  std::string parent_id = {};
  std::string status = {};  // "Working", "Done", "Warning", "Error" (or empty)
  std::string text = {};    // the verb: "Started", "Creating", ...
  std::string details = {};
  int64_t current = 0;
  int64_t total = 0;
  int64_t percent = 0;
};

enum class LineKind {
  Event,  // a progress event
  Error,  // the final error record; message holds its text
  Other,  // not a progress record (plain text from the command or the docker client)
};

struct ParsedLine {
  LineKind kind = LineKind::Other;
  Event event;
  std::string message;
};

// One line of `docker compose --progress json` output, from either the
// v2 shape (verb in "status") or the newer one (verb in "text").
ParsedLine parseProgressLine(std::string_view line);

// One compact JSON object; keys in the fixed order, empty ones left out.
std::string renderJSON(const Event& event);
// " <id> <text> <details>", empty fields left out.
std::string renderPlain(const Event& event);

// The event status for a Compose verb: "Working" for verbs still in
// progress, "Done" for finished ones, "Error" for anything else.
std::string statusForVerb(std::string_view verb);

// BuildKit's status records ({"vertexes":[...],"logs":[...],...}, one per
// line), which Compose prints on its standard output while it builds,
// turned into progress events: a step when it starts, when it is done
// (cached or not) or fails, each line its commands print, and warnings.
// Transfer counters are left out; the records repeat every step on each
// update, so each step is reported once per change.
class BuildProgress {
 public:
  // False when line is not a BuildKit record; else its events go to out.
  bool feed(std::string_view line, std::vector<Event>& out);
  // Output lines still waiting for their newline.
  void finish(std::vector<Event>& out);

 private:
  struct Step {
    std::string name;
    bool started = false;
    bool ended = false;
    std::string partial;  // output after its last newline
  };
  void flush(Step& step, std::vector<Event>& out);
  std::map<std::string, Step> steps_;  // by digest
};

}  // namespace vesk::dockercompose
