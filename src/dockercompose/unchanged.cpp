/*
 * Decides whether an up can be skipped because nothing it depends on has changed. One half digests
 * the inputs, meaning the run's identity, the Compose files and the env files; the other records
 * the containers a successful up left and later compares them, their images and the project's
 * volumes with the engine. Whatever cannot be settled comes back as an empty string, nullopt or an
 * error, and the caller then runs Compose. A wrong "changed" costs one run, while a wrong
 * "unchanged" would leave a stale stack, so doubts go the first way.
 */
#include "dockercompose/unchanged.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "dockercompose/status.h"
#include "support/crypto.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/strings.h"

namespace vesk::dockercompose {
namespace {

// Keys through which a Compose file makes Compose read other files
// ("file" for configs and secrets, whose content Compose may hand over).
bool namesOtherFiles(const std::string& key) {
  return key == "include" || key == "extends" || key == "env_file" || key == "label_file" || key == "file";
}

// Whether any mapping key anywhere in node is one of those. Aliases can
// make a small file a huge tree: past a bound the answer is yes.
bool mentionsOtherFiles(const YAML::Node& node, size_t& budget) {
  // The budget is shared by the whole recursion, and a node reached through several aliases is
  // charged on each visit.
  if (budget == 0) return true;
  --budget;
  if (node.IsMap()) {
    for (const auto& kv : node) {
      // The key counts wherever it stands, so even an environment variable called "file" in a
      // mapping makes the answer yes; that costs only a Compose run.
      if (kv.first.IsScalar() && namesOtherFiles(kv.first.Scalar())) return true;
      if (mentionsOtherFiles(kv.second, budget)) return true;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node)
      if (mentionsOtherFiles(item, budget)) return true;
  }
  return false;
}

// The file's bytes, or "absent" for a missing one; nullopt when it cannot
// be read.
std::optional<std::string> fileMaterial(const std::string& path) {
  // The marker keeps an empty file ("present", then 0) apart from a missing one, and the length
  // keeps content from being confused with the entry that follows.
  auto bytes = fs::read_file(path);
  if (bytes.ok()) return "present\n" + std::to_string(bytes->size()) + "\n" + *bytes;
  if (bytes.error().sys_errno() == ENOENT) return std::string("absent\n");
  return std::nullopt;
}

// Empty stands for a container without a health check; "starting" and "unhealthy" both fail.
bool healthy(const std::string& health) { return health.empty() || health == "healthy"; }

// Image references as the engine takes them in a path: anything else is
// left to Compose.
bool plainReference(const std::string& image) {
  // The name goes unescaped into a request path, where a character such as '?' or '%' would change
  // the request. "nginx:1.27" passes; a reference with an unexpanded "${TAG}" does not.
  if (image.empty()) return false;
  for (char c : image) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// Pull policies under which an up with the image present pulls nothing.
bool pullsNothing(const std::string& policy) {
  // An empty policy is Compose's default, which pulls only missing images. "always" is refused,
  // since it may fetch a newer image on each up.
  return policy.empty() || policy == "missing" || policy == "if_not_present" || policy == "never";
}

std::optional<std::string> imageID(docker::Client& engine, const std::string& image) {
  auto resp = engine.Call("GET", "/images/" + image + "/json");
  if (!resp.ok()) return std::nullopt;
  json::Value doc;
  std::string error;
  if (!json::parse(resp->body, doc, error) || !doc.is_object()) return std::nullopt;
  auto id = doc.find("Id");
  if (id == doc.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The keys of the volumes the engine holds for the project.
std::optional<std::set<std::string>> projectVolumes(docker::Client& engine, const std::string& project) {
  json::Value filters = json::Value::object();
  // For the project "vesk" the filter is {"label":["com.docker.compose.project=vesk"]},
  // percent-encoded to fit in the query.
  filters["label"] = json::Value::array({std::string(kProjectLabel) + "=" + project});
  auto resp = engine.Call("GET", "/volumes?filters=" + strings::percent_encode(json::encode(filters, json::Layout::Compact)));
  if (!resp.ok()) return std::nullopt;
  json::Value doc;
  std::string error;
  if (!json::parse(resp->body, doc, error) || !doc.is_object()) return std::nullopt;
  std::set<std::string> keys;
  auto volumes = doc.find("Volumes");
  // No volumes is a valid answer, distinct from the nullopt of a failed request; the caller then
  // finds any volume it needs absent.
  if (volumes == doc.end() || volumes->is_null()) return keys;
  if (!volumes->is_array()) return std::nullopt;
  for (const auto& v : *volumes) {
    if (!v.is_object()) return std::nullopt;
    auto labels = v.find("Labels");
    if (labels == v.end() || !labels->is_object()) continue;
    auto key = labels->find("com.docker.compose.volume");
    if (key != labels->end() && key->is_string()) keys.insert(key->get<std::string>());
  }
  return keys;
}

}  // namespace

std::string encodeUpRecord(const UpRecord& record) {
  json::Value doc = json::Value::object();
  doc["fingerprint"] = record.fingerprint;
  json::Value list = json::Value::array();
  for (const auto& e : record.containers) {
    json::Value c = json::Value::object();
    c["service"] = e.service;
    c["id"] = e.id;
    c["networks"] = e.networks;
    list.push_back(std::move(c));
  }
  doc["containers"] = std::move(list);
  return json::encode(doc, json::Layout::Compact) + "\n";
}

Result<UpRecord> decodeUpRecord(const std::string& text) {
  json::Value doc;
  std::string error;
  if (!json::parse(text, doc, error)) return Error("decoding the record of the last up: " + error);
  UpRecord out;
  // A missing key or a wrong type throws, so a damaged record becomes an error and the caller goes
  // on as if there were none.
  try {
    out.fingerprint = doc.at("fingerprint").get<std::string>();
    for (const auto& c : doc.at("containers")) {
      out.containers.push_back(
          {c.at("service").get<std::string>(), c.at("id").get<std::string>(), c.at("networks").get<std::vector<std::string>>()});
    }
  } catch (const std::exception&) {
    return Error("decoding the record of the last up: unexpected content");
  }
  return out;
}

Result<std::string> inputFingerprint(const Project& project, const std::string& identity) {
  // Without an identity the program, arguments and environment are unknown, so the files alone
  // must not produce a fingerprint.
  if (identity.empty()) return std::string();
  std::string material = "identity\n" + identity + "\n";
  for (const auto& f : project.files) {
    auto bytes = fs::read_file(f);
    if (!bytes.ok()) return std::string();
    try {
      // Each file gets its own budget, shared by all its YAML documents. A file that may draw in
      // others ends the attempt, because changes in those others would not show in the digest.
      size_t budget = 100000;
      for (const auto& doc : YAML::LoadAll(*bytes))
        if (mentionsOtherFiles(doc, budget)) return std::string();
    } catch (const YAML::Exception&) {
      return std::string();  // Compose will say what is wrong
    }
    // Path, length and bytes all go in, in the project's file order, so renaming or reordering
    // files changes the digest as an edit does.
    material += "file\n" + f + "\n" + std::to_string(bytes->size()) + "\n" + *bytes;
  }
  std::vector<std::string> env_files = project.env_files;
  // Without --env-file Compose reads .env from the project directory. Its absence is hashed as
  // well, so creating the file later changes the fingerprint.
  if (env_files.empty()) {
    const std::string dir = project.working_dir.empty() ? fs::dir_name(project.files.front()) : project.working_dir;
    env_files.push_back(fs::join(dir, ".env"));
  }
  for (const auto& e : env_files) {
    auto m = fileMaterial(e);
    if (!m) return std::string();
    material += "env file\n" + e + "\n" + *m;
  }
  VESK_TRY_ASSIGN(std::string digest, crypto::sha256(material));
  return crypto::hex(digest);
}

std::optional<UpRecord> recordAfterUp(const std::string& fingerprint, const std::vector<docker::Container>& listed) {
  UpRecord record{fingerprint, {}};
  for (const auto& c : listed) {
    // One container that is not running prevents a record, so a stack with a finished one-off job
    // runs Compose on the next up.
    if (c.state != "running") return std::nullopt;
    record.containers.push_back({serviceOf(c), c.id, c.networks});
  }
  // A fixed order makes the record independent of the order in which the engine lists containers.
  std::sort(record.containers.begin(), record.containers.end(),
            [](const auto& a, const auto& b) { return a.service != b.service ? a.service < b.service : a.id < b.id; });
  return record;
}

std::optional<std::vector<Event>> unchangedStack(docker::Client& engine, const Project& project,
                                                 const UpRecord& record) {
  // One container per service of the project, no more.
  if (record.containers.size() != project.services.size()) return std::nullopt;
  std::map<std::string, const UpRecord::Entry*> by_id;
  std::set<std::string> services;
  for (const auto& e : record.containers) {
    // With the sizes equal, known and distinct service names make a one-to-one match: for services
    // web and db, a record of web and web fails on the second insert.
    if (!project.services.count(e.service) || !services.insert(e.service).second) return std::nullopt;
    by_id[e.id] = &e;
  }

  auto listed = engine.ListContainers({std::string(kProjectLabel) + "=" + project.name}, docker::Client::Which::All,
                                      docker::Client::HealthFrom::Record);
  // The count also catches containers added since the record, such as a second replica, which the
  // id check alone would meet only as an unknown id.
  if (!listed.ok() || listed->size() != record.containers.size()) return std::nullopt;
  std::map<std::string, const docker::Container*> by_service;
  for (const auto& c : *listed) {
    auto it = by_id.find(c.id);
    if (it == by_id.end()) return std::nullopt;
    const UpRecord::Entry& e = *it->second;
    // The id shows it is the same container, but it may since have stopped, turned unhealthy or
    // been moved to other networks. Networks are compared as ordered lists.
    if (serviceOf(c) != e.service || c.state != "running" || !healthy(c.health) || c.networks != e.networks ||
        c.image_id.empty())
      return std::nullopt;
    by_service[e.service] = &c;
  }

  // A tag that has moved makes Compose recreate the container.
  std::map<std::string, std::string> ids;
  for (const auto& [name, svc] : project.services) {
    if (!plainReference(svc.image) || !pullsNothing(svc.pull_policy)) return std::nullopt;
    // Services that share an image cost a single engine request.
    auto known = ids.find(svc.image);
    if (known == ids.end()) {
      auto id = imageID(engine, svc.image);
      if (!id) return std::nullopt;
      known = ids.emplace(svc.image, *id).first;
    }
    // The counts and ids matched above leave each service with an entry for at() to find. If the
    // tag now resolves to a newly pulled image while the container still has the old id, Compose
    // must run.
    if (known->second != by_service.at(name)->image_id) return std::nullopt;
  }

  // Compose would create a declared volume that is gone, so a missing key rules out skipping the
  // run.
  if (!project.volumes.empty()) {
    auto present = projectVolumes(engine, project.name);
    if (!present) return std::nullopt;
    for (const auto& v : project.volumes)
      if (!present->count(v)) return std::nullopt;
  }

  std::vector<Event> events;
  // Events follow the display order, and a name without a matched container gets none. A container
  // named vesk-web-1 is shown as "Container vesk-web-1" with the text "Running".
  for (const auto& name : project.order) {
    auto it = by_service.find(name);
    if (it == by_service.end()) continue;
    Event e;
    e.id = "Container " + it->second->name;
    e.text = "Running";
    e.status = statusForVerb(e.text);
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace vesk::dockercompose
