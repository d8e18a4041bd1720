#pragma once
// Telling that an `up` would change nothing, so that Compose need not run:
// what Compose would be given is what it was given at the last successful
// up, and the engine shows the containers of that up running as it left
// them. Any doubt means Compose runs.
#include <optional>
#include <string>
#include <vector>

#include "docker/engine.h"
#include "dockercompose/progress.h"
#include "dockercompose/project.h"
#include "support/error.h"

namespace vesk::dockercompose {

// What the last successful up left: the digest of its input and the
// project's containers it left running.
struct UpRecord {
  struct Entry {
    std::string service;
    std::string id;
    std::vector<std::string> networks;  // sorted
    bool operator==(const Entry&) const = default;
  };
  std::string fingerprint;
  std::vector<Entry> containers;
  bool operator==(const UpRecord&) const = default;
};

std::string encodeUpRecord(const UpRecord& record);
Result<UpRecord> decodeUpRecord(const std::string& text);

// The digest of identity (the Runner's) with the bytes of every file
// Compose reads for project: its Compose files and its env files, else the
// project directory's .env. Empty when a Compose file names further files
// (include, extends, env_file, label_file, a config's or secret's file),
// which this does not follow.
Result<std::string> inputFingerprint(const Project& project, const std::string& identity);

// The record of an up from a listing of the project's containers taken
// after it; nullopt when one of them is not running.
std::optional<UpRecord> recordAfterUp(const std::string& fingerprint, const std::vector<docker::Container>& listed);

// Whether the engine shows project as record left it: exactly the recorded
// containers, one per service, each running and healthy (or without a
// health check) on its recorded networks, each created from the image its
// service names today, and every volume the project makes present. Then
// the events Compose shows for an up that finds everything running, in
// the project's order; nullopt on any doubt, engine errors included.
std::optional<std::vector<Event>> unchangedStack(docker::Client& engine, const Project& project,
                                                 const UpRecord& record);

}  // namespace vesk::dockercompose
