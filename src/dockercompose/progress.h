#pragma once
// Compose progress events: parsed from the Compose command's JSON progress
// lines and rendered as the program's JSON or plain display.
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::dockercompose {

// The progress display handed to Compose work.
enum class Display { None, JSON, TTY, Plain };

struct Event {
  bool dry_run = false;
  bool tail = false;
  std::string id;
  std::string parent_id;
  std::string status;  // "Working", "Done", "Warning", "Error" (or empty)
  std::string text;    // the verb: "Started", "Creating", ...
  std::string details;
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

}  // namespace vesk::dockercompose
