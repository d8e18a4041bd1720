/*
 * Converts Compose's JSON progress lines and BuildKit's build records into events, and renders
 * events as compact JSON or plain text. Single progress lines are parsed without state, both
 * record shapes ending up in the same fields. Build records need memory between lines, so
 * BuildProgress keeps one step per digest, with its name, what was already reported and any
 * unfinished output. Feed it the records in order and call finish after the last, or output
 * without a final newline is lost.
 */
#include "dockercompose/progress.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "support/json_out.h"

namespace vesk::dockercompose {
namespace {

// The sizes of these lists are spelled out: a count larger than the number of verbs would leave
// empty entries, and an empty string would then pass as a verb.
constexpr std::array<std::string_view, 18> kWorking = {
    "Creating", "Starting", "Stopping", "Removing",   "Recreate",  "Waiting",
    "Building", "Pulling",  "Killing",  "Restarting", "Exporting", "Pushing",
    "Downloading", "Extracting", "Verifying", "Waiting", "Copying", "Preparing"};
constexpr std::array<std::string_view, 17> kDone = {
    "Created", "Started", "Running", "Recreated", "Stopped", "Removed",
    "Built",   "Healthy", "Exited",  "Killed",    "Restarted", "Pulled",
    "Pushed",  "Exported", "Downloaded", "Extracted", "Copied"};

bool contains(const auto& list, std::string_view s) {
  for (auto v : list)
    if (v == s) return true;
  return false;
}

bool isVerb(std::string_view s) {
  // "Skipped" is matched as a prefix, so that a verb with a reason after it still counts.
  return contains(kWorking, s) || contains(kDone, s) || s.starts_with("Skipped") || s == "Error" ||
         s == "Warning";
}

std::string str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Counters of any JSON number, clamped to the integer range: a float or an
// unsigned value beyond it must not overflow the conversion.
int64_t num(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Tested before the signed case, so that a value above the signed maximum is clamped rather than
  // read as a signed number.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_number_float()) return 0;
  double d = it->get<double>();
  // NaN would pass both range checks below, and converting it to an integer is undefined.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  // The fraction is cut off, so 41.9 gives 41.
  return static_cast<int64_t>(d);
}

}  // namespace

std::string statusForVerb(std::string_view verb) {
  if (contains(kWorking, verb)) return "Working";
  if (contains(kDone, verb) || verb.starts_with("Skipped")) return "Done";
  if (verb == "Warning") return "Warning";
  return "Error";
}

namespace {

ParsedLine parseObject(const json::Value& v) {
  ParsedLine out;
  // Needs the boolean true; an "error" key holding text does not make a line the final error
  // record.
  if (flag(v, "error")) {
    out.kind = LineKind::Error;
    out.message = str(v, "message");
    return out;
  }
  if (v.contains("level") && v.contains("msg")) {
    // A log record of the command itself, such as a warning.
    out.kind = LineKind::Event;
    // Levels other than warning and error, such as "info", become "Done".
    out.event.status = str(v, "level") == "warning" ? "Warning" : str(v, "level") == "error" ? "Error" : "Done";
    out.event.text = str(v, "msg");
    return out;
  }
  // Without one of these keys the object is no progress record, and out still has its initial
  // kind, Other.
  if (!v.contains("id") && !v.contains("text") && !v.contains("status")) return out;

  Event& e = out.event;
  out.kind = LineKind::Event;
  e.dry_run = flag(v, "dry-run");
  e.tail = flag(v, "tail");
  e.id = str(v, "id");
  e.parent_id = str(v, "parent_id");
  e.current = num(v, "current");
  e.total = num(v, "total");
  e.percent = num(v, "percent");
  std::string status = str(v, "status"), text = str(v, "text"), details = str(v, "details");
  // Must come before the verb tests: "Error" and "Warning" are also verbs, and testing them first
  // would move a newer record's fields around. An older {"id":"web","status":"Started"} does not
  // match here and ends up with text "Started" and status "Done".
  if (status == "Working" || status == "Done" || status == "Warning" || status == "Error") {
    // Already in the newer shape.
    e.status = status;
    e.text = text;
    e.details = details;
  } else if (e.tail) {
    // A line of output is kept as it is, even when it happens to read like a verb, and gets no
    // status.
    e.text = text;
    e.details = status;
  } else if (isVerb(text)) {
    // Pull records carry the verb in text and any detail in status.
    e.text = text;
    e.details = status.empty() ? details : status;
    e.status = statusForVerb(text);
  } else if (isVerb(status)) {
    e.text = status;
    e.details = text.empty() ? details : text;
    e.status = statusForVerb(status);
  } else {
    // A raw error message in place of the verb.
    e.status = "Error";
    e.text = "Error";
    e.details = status.empty() ? text : status;
  }
  return out;
}

}  // namespace

ParsedLine parseProgressLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The cheap check spares the parser plain text, which is returned as Other.
  if (line.empty() || line.front() != '{') return {};
  json::Value v;
  std::string err;
  if (!json::parse(std::string(line), v, err) || !v.is_object()) return {};
  // Whatever a line holds, it becomes an event, an error or a plain line.
  try {
    return parseObject(v);
  } catch (const std::exception&) {
    return {};
  }
}

std::string renderJSON(const Event& e) {
  json::Value v = json::Value::object();
  if (e.dry_run) v["dry-run"] = true;
  if (e.tail) v["tail"] = true;
  if (!e.id.empty()) v["id"] = e.id;
  if (!e.parent_id.empty()) v["parent_id"] = e.parent_id;
  if (!e.status.empty()) v["status"] = e.status;
  if (!e.text.empty()) v["text"] = e.text;
  if (!e.details.empty()) v["details"] = e.details;
  // Zero counters are left out, so a reader cannot tell a zero from a counter that was never sent.
  if (e.current != 0) v["current"] = e.current;
  if (e.total != 0) v["total"] = e.total;
  if (e.percent != 0) v["percent"] = e.percent;
  return json::encode(v, json::Layout::Compact);
}

std::string renderPlain(const Event& e) {
  std::string out;
  for (const std::string* field : {&e.id, &e.text, &e.details}) {
    if (field->empty()) continue;
    out += ' ';
    out += *field;
  }
  return out;
}

namespace {

// Standard base64 as BuildKit's JSON carries bytes; nullopt on bad input.
std::optional<std::string> base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // At most one byte is ready per character. For "TWE=" the count runs 6, 12 (emit "M", 4 left),
    // 10 (emit "a", 2 left); the two leftover padding bits are dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

bool isBuildRecord(const json::Value& v) {
  // An empty object is refused here, since the loop below would find nothing wrong with it.
  if (!v.is_object() || v.empty()) return false;
  for (const auto& [key, value] : v.items())
    if ((key != "vertexes" && key != "statuses" && key != "logs" && key != "warnings") || !value.is_array())
      return false;
  return true;
}

}  // namespace

// Emits the unfinished output line, if there is one, and clears it so that a second call adds
// nothing.
void BuildProgress::flush(Step& step, std::vector<Event>& out) {
  if (step.partial.empty()) return;
  out.push_back(Event{.tail = true, .id = step.name, .text = step.partial});
  step.partial.clear();
}

bool BuildProgress::feed(std::string_view line, std::vector<Event>& out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || line.front() != '{') return false;
  json::Value v;
  std::string err;
  if (!json::parse(line, v, err) || !isBuildRecord(v)) return false;
  try {
    // Vertexes are handled before logs, so that a log line can carry the name of a step first seen
    // in the same record.
    for (const auto& vertex : v.value("vertexes", json::Value::array())) {
      if (!vertex.is_object()) continue;
      Step& step = steps_[str(vertex, "digest")];
      // A later record without a name keeps the one already known.
      if (std::string name = str(vertex, "name"); !name.empty()) step.name = name;
      // Records repeat finished steps; without this check each repeat would report the end again.
      if (step.ended) continue;
      const bool cached = flag(vertex, "cached");
      const std::string error = str(vertex, "error");
      // A cached step is never announced as building and goes straight to "Done".
      if (vertex.contains("started") && !step.started && !cached) {
        step.started = true;
        out.push_back(Event{.id = step.name, .status = "Working", .text = "Building"});
      }
      // Tested before "completed", so a failed step that also has an end time is reported once, as
      // an error.
      if (!error.empty()) {
        step.ended = true;
        // The step's last unfinished line has to come out before the event that ends it.
        flush(step, out);
        out.push_back(Event{.id = step.name, .status = "Error", .text = "Error", .details = error});
      } else if (vertex.contains("completed")) {
        step.ended = true;
        flush(step, out);
        out.push_back(Event{.id = step.name, .status = "Done", .text = "Built", .details = cached ? "cached" : ""});
      }
    }
    for (const auto& log : v.value("logs", json::Value::array())) {
      if (!log.is_object()) continue;
      auto data = base64Decode(str(log, "data"));
      if (!data) continue;
      Step& step = steps_[str(log, "vertex")];
      // Log data may be cut anywhere. "ab\ncd" emits "ab" and keeps "cd" until a later chunk
      // brings its newline.
      step.partial += *data;
      size_t nl;
      while ((nl = step.partial.find('\n')) != std::string::npos) {
        std::string text = step.partial.substr(0, nl);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        step.partial.erase(0, nl + 1);
        out.push_back(Event{.tail = true, .id = step.name, .text = text});
      }
    }
    for (const auto& warning : v.value("warnings", json::Value::array())) {
      if (!warning.is_object()) continue;
      auto text = base64Decode(str(warning, "short"));
      // Looked up with find, so a warning about an unknown step does not create one.
      auto it = steps_.find(str(warning, "vertex"));
      out.push_back(Event{.id = it == steps_.end() ? "" : it->second.name, .status = "Warning",
                          .text = "Warning", .details = text ? *text : ""});
    }
  } catch (const std::exception&) {
    // A record of an unexpected shape adds nothing more.
  }
  // The line was a build record even if reading it stopped halfway, so the caller must not treat
  // it as plain text; events already added stay.
  return true;
}

void BuildProgress::finish(std::vector<Event>& out) {
  // Leftover lines come out in digest order, not in the order they were printed.
  for (auto& [digest, step] : steps_) flush(step, out);
}

}  // namespace vesk::dockercompose
