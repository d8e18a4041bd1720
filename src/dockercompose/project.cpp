/*
 * Loads a project's Compose files into one Project. Variables are gathered first, from the
 * environment and the env files beneath it; the Loader then parses, expands and merges the files
 * into one tree, interpolates it, resolves extends and last takes in includes, each of which runs
 * through the same loader again. Services, ports, volumes and networks are read from the finished
 * tree. The loader's file count and its chain of open files span the whole recursion, which is
 * what ends include cycles and runaway reading. yaml-cpp nodes are handles to shared data, so new
 * trees are built aside and put in place when complete.
 */
#include "dockercompose/project.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

#include "dockercompose/interpolation.h"
#include "dockercompose/yaml_file.h"
#include "support/fs.h"

namespace vesk::dockercompose {
namespace {

// Aliases are expanded while reading, so a small file could describe an
// enormous tree, or one deeper than the parser lets a document nest, or
// one that contains itself; and included files could include each other
// without end.
constexpr size_t kMaxNodes = 1'000'000;
constexpr size_t kMaxDepth = 2000;
// Counts reads, not distinct files: one file extended by ten services counts ten times.
constexpr int kMaxFilesRead = 1000;
constexpr int kMaxExtends = 64;

using Path = std::vector<std::string>;

// Keys that are not scalars all read as the empty string, so lookups by name treat them as one
// key.
std::string keyOf(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : std::string(); }

// node[key], or an undefined node when node is no mapping or lacks the key.
// (Only IsDefined() may be asked of yaml-cpp's node for a missing key.)
YAML::Node field(const YAML::Node& node, const std::string& key) {
  // Subscripting a scalar throws in yaml-cpp, and a sequence has no named keys, so anything but a
  // mapping is answered here.
  if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node& value = node[key];
  // A missing key yields a node on which most questions throw. Handing back a valid undefined node
  // lets callers ask IsScalar or IsMap without checking first.
  return value.IsDefined() ? value : YAML::Node(YAML::NodeType::Undefined);
}

// Whether path is services.<any>.<rest...>.
bool isServiceField(const Path& path, std::initializer_list<const char*> rest) {
  // The length must match exactly: {"command"} fits services.web.command but neither services.web
  // nor anything below the command.
  if (path.size() != 2 + rest.size() || path[0] != "services") return false;
  size_t i = 2;
  for (const char* part : rest)
    if (path[i++] != part) return false;
  return true;
}

// Fields whose later value replaces the earlier one instead of being added to it.
bool replacedWhole(const Path& path) {
  return isServiceField(path, {"command"}) || isServiceField(path, {"entrypoint"}) ||
         isServiceField(path, {"healthcheck", "test"});
}

// Fields of "KEY=VALUE" entries or a mapping, merged by key.
bool mergedByKey(const Path& path) {
  return isServiceField(path, {"environment"}) || isServiceField(path, {"labels"}) ||
         isServiceField(path, {"build", "args"});
}

// Makes the nodes a load builds. yaml-cpp keeps each tree's nodes in a set,
// and putting a node of one tree into another merges the whole first set
// into the second; a new container made the plain way starts a set of its
// own, so merging large files repeated that for every container built and
// took most of the time. Nodes made here all share one set.
class Arena {
 public:
  YAML::Node make(YAML::NodeType::value type) {
    YAML::Node n = slot();
    // Assigning to a yaml-cpp node changes the node it refers to, so this defines the slot inside
    // nodes_ and not just the local handle.
    n = YAML::Node(type);
    return n;
  }
  YAML::Node scalar(const std::string& value) {
    YAML::Node n = slot();
    n = value;
    return n;
  }

 private:
  // Every slot is defined as soon as it is made, as the next one needs.
  YAML::Node slot() { return nodes_[nodes_.size()]; }

  // Must stay a sequence. Subscripting it at its own size appends a slot as long as the last one
  // is defined; with an undefined last slot yaml-cpp would turn the sequence into a mapping.
  YAML::Node nodes_{YAML::NodeType::Sequence};
};

YAML::Node mergeNodes(Arena& arena, const YAML::Node& base, const YAML::Node& over, Path& path);

// Both as "KEY=VALUE" entries, a later key replacing an earlier one in place.
YAML::Node mergeEntries(Arena& arena, const YAML::Node& base, const YAML::Node& over) {
  // A list rather than a map, to keep the order in which keys first appear. Base [A=1, B=2] under
  // {A: 3, C: null} gives A=3, B=2, C.
  std::vector<std::pair<std::string, std::string>> entries;
  auto add = [&](const std::string& key, const std::string& entry) {
    for (auto& e : entries) {
      if (e.first == key) {
        e.second = entry;
        return;
      }
    }
    entries.emplace_back(key, entry);
  };
  for (const YAML::Node* n : {&base, &over}) {
    if (n->IsMap()) {
      for (const auto& kv : *n) {
        std::string k = keyOf(kv.first);
        // A key without a scalar value becomes a bare KEY, which is not the same entry as "KEY="
        // with an empty value.
        add(k, kv.second.IsNull() || !kv.second.IsScalar() ? k : k + "=" + kv.second.Scalar());
      }
    } else if (n->IsSequence()) {
      for (const auto& item : *n) {
        if (!item.IsScalar()) continue;
        const std::string& s = item.Scalar();
        add(s.substr(0, s.find('=')), s);
      }
    }
  }
  YAML::Node out = arena.make(YAML::NodeType::Sequence);
  for (const auto& e : entries) out.push_back(arena.scalar(e.second));
  return out;
}

// A later file's node over an earlier one's, by Compose's merge rules.
YAML::Node mergeNodes(Arena& arena, const YAML::Node& base, const YAML::Node& over, Path& path) {
  // The later node is returned as it is, neither copied nor merged, which also settles the case
  // where the two differ in type.
  if (over.Tag() == "!override" || replacedWhole(path)) return over;
  // Two mappings need no conversion, since the general mapping merge below already works by key
  // and keeps them mappings.
  if (mergedByKey(path) && !(base.IsMap() && over.IsMap())) return mergeEntries(arena, base, over);
  // Lists are joined, earlier file first, and duplicates are kept.
  if (base.IsSequence() && over.IsSequence()) {
    YAML::Node out = arena.make(YAML::NodeType::Sequence);
    for (const auto& item : base) out.push_back(item);
    for (const auto& item : over) out.push_back(item);
    return out;
  }
  // Nodes of different types, or two scalars, cannot be combined, so the later one wins.
  if (!base.IsMap() || !over.IsMap()) return over;
  YAML::Node out = arena.make(YAML::NodeType::Map);
  std::set<std::string> in_base;
  for (const auto& kv : base) {
    std::string k = keyOf(kv.first);
    in_base.insert(k);
    YAML::Node replacement = field(over, k);
    if (!replacement.IsDefined()) {
      // force_insert appends without looking for an existing key. That keeps large merges fast,
      // but this loop must then insert a key no more than once, which in_base ensures for the
      // second loop.
      out.force_insert(kv.first, kv.second);
    } else if (replacement.Tag() == "!reset") {
      // "!reset" removes the key: neither the earlier value nor the tagged one reaches the result.
      continue;
    } else if (k.starts_with("x-")) {
      // Extension fields are replaced whole, even when both values are mappings.
      out.force_insert(kv.first, replacement);
    } else {
      // path is shared by the whole recursion, so each push needs its pop; a leftover part would
      // make the field rules above match the wrong place.
      path.push_back(k);
      out.force_insert(kv.first, mergeNodes(arena, kv.second, replacement, path));
      path.pop_back();
    }
  }
  // Keys new in the later file follow the earlier file's keys. A "!reset" with nothing to remove
  // is dropped here.
  for (const auto& kv : over) {
    if (in_base.count(keyOf(kv.first)) == 0 && kv.second.Tag() != "!reset") out.force_insert(kv.first, kv.second);
  }
  return out;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  // A path that cannot be resolved is used as written; a file that does not exist is then reported
  // when it is read.
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string resolve(const std::string& dir, const std::string& path) {
  return path.starts_with("/") ? fs::clean(path) : fs::join(dir, path);
}

// Accepts a single scalar or a list of them, as Compose allows both for fields such as env_file. A
// mapping or a missing field gives an empty list.
std::vector<std::string> scalars(const YAML::Node& node) {
  std::vector<std::string> out;
  if (!node.IsDefined()) return out;
  if (node.IsScalar()) out.push_back(node.Scalar());
  if (node.IsSequence())
    for (const auto& item : node)
      if (item.IsScalar()) out.push_back(item.Scalar());
  return out;
}

bool isRegularFile(const std::string& path) {
  auto st = fs::stat_path(path);
  return st.ok() && S_ISREG(st->st_mode);
}

// Reads an env file's variables under those of the environment, which win.
Status addEnvFiles(const std::vector<std::string>& files, Variables& vars) {
  // Collected apart from vars, so that a later file can replace an earlier file's value while
  // neither replaces the environment's. With A=1 in vars, a first file with A=2 and B=3 and a
  // second with B=4, the result is A=1 and B=4.
  Variables from_files;
  for (const auto& f : files) {
    if (Status st = readEnvFile(f, vars, from_files); !st) return st;
  }
  // emplace does nothing for a name that vars already has, which is how the environment wins.
  for (auto& [k, v] : from_files) vars.emplace(k, std::move(v));
  return {};
}

class Loader {
 public:
  // The merged, interpolated model of files, with their includes applied.
  Result<YAML::Node> load(const std::vector<std::string>& files, const std::string& project_dir,
                          const Variables& vars) {
    for (const auto& f : files) {
      // Compared by real path, so a file reached through a symbolic link is recognized as the same
      // file.
      std::string id = realPath(f);
      for (const auto& open : chain_) {
        if (open != id) continue;
        std::string msg = "include cycle detected:\n" + chain_.front();
        for (size_t i = 1; i < chain_.size(); ++i) msg += "\n include " + chain_[i];
        return Error(msg + "\n include " + id);
      }
    }
    // Pushed after all the checks, so naming a file twice in one list is not taken for a cycle.
    for (const auto& f : files) chain_.push_back(realPath(f));
    auto model = loadFiles(files, project_dir, vars);
    // The result is held until the chain is cut back, so a failed load also leaves the chain as it
    // found it.
    chain_.resize(chain_.size() - files.size());
    return model;
  }

 private:
  Result<YAML::Node> loadFiles(const std::vector<std::string>& files, const std::string& project_dir,
                               const Variables& vars) {
    // Held in an optional: assigning one YAML::Node to another would alias them.
    std::optional<YAML::Node> model{arena_.make(YAML::NodeType::Map)};
    for (const auto& f : files) {
      if (++files_read_ > kMaxFilesRead)
        return Error("including " + f + ": more than " + std::to_string(kMaxFilesRead) + " files to read");
      auto root = parseYAMLFile(f);
      if (!root.ok()) return root.error();
      auto copy = expand(*root, f);
      if (!copy.ok()) return copy.error();
      if (!copy->IsMap()) continue;  // an empty file adds nothing
      Path path;
      YAML::Node merged = mergeNodes(arena_, *model, *copy, path);
      model.emplace(merged);
    }
    // Runs once, after merging: a value replaced by a later file is gone and cannot fail on a
    // required variable. A second pass would be wrong, because "$$" has become "$" and could then
    // start a variable.
    if (Status st = interpolateTree(*model, vars); !st) return st.error();
    // Follows interpolation, since the service and file names in extends may hold variables, and
    // precedes the includes, so a base service is looked for in these files or the named one, not
    // among included services.
    if (Status st = applyExtends(*model, project_dir, vars); !st) return st.error();
    if (Status st = applyIncludes(*model, project_dir, vars); !st) return st.error();
    return *model;
  }

  // Every service's extends resolved: the base service (of these files, or
  // of the file named), itself extended first, with the service over it.
  Status applyExtends(YAML::Node& model, const std::string& dir, const Variables& vars) {
    YAML::Node services = field(model, "services");
    if (!services.IsMap()) return {};
    // When no service extends another, the tree is left alone and nothing is rebuilt.
    bool any = false;
    for (const auto& kv : services) any = any || field(kv.second, "extends").IsDefined();
    if (!any) return {};
    YAML::Node out = arena_.make(YAML::NodeType::Map);
    for (const auto& kv : services) {
      // Looks bases up in the original services, not in out, so the order in which services are
      // declared does not matter.
      auto def = extended(kv.second, keyOf(kv.first), services, dir, vars, 0);
      if (!def.ok()) return def.error();
      out.force_insert(kv.first, *def);
    }
    model["services"] = out;
    return {};
  }

  Result<YAML::Node> extended(const YAML::Node& def, const std::string& name, const YAML::Node& services,
                              const std::string& dir, const Variables& vars, int depth) {
    YAML::Node ext = field(def, "extends");
    // Ends the recursion: a service without extends is its own result.
    if (!ext.IsDefined()) return def;
    // Each step of the chain adds one, so a service that extends itself is stopped here after 65
    // rounds instead of recursing forever.
    if (depth > kMaxExtends) return Error("service " + name + ": extends nests too deep or refers to itself");
    // extends may be a bare service name or a mapping with "service" and "file". With neither form
    // readable, the name stays empty and the lookup below fails as not defined.
    std::string base_name, file;
    if (ext.IsScalar()) base_name = ext.Scalar();
    if (ext.IsMap()) {
      if (YAML::Node s = field(ext, "service"); s.IsScalar()) base_name = s.Scalar();
      if (YAML::Node f = field(ext, "file"); f.IsScalar()) file = f.Scalar();
    }
    // Held in an optional so that it can be switched to another file's services; a plain
    // assignment would write into the services passed in.
    std::optional<YAML::Node> base_services{services};
    std::string base_dir = dir;
    if (!file.empty()) {
      std::string path = resolve(dir, file);
      if (++files_read_ > kMaxFilesRead)
        return Error("extending " + path + ": more than " + std::to_string(kMaxFilesRead) + " files to read");
      auto root = parseYAMLFile(path);
      if (!root.ok()) return root.error().wrap("service " + name + " extends " + path);
      auto doc = expand(*root, path);
      if (!doc.ok()) return doc.error();
      // The other file never went through loadFiles, so it is interpolated here, with the
      // variables of the extending service.
      if (Status st = interpolateTree(*doc, vars); !st) return st.error();
      base_services.emplace(field(*doc, "services"));
      // A further extends inside that file resolves its own relative path from that file's
      // directory.
      base_dir = fs::dir_name(path);
    }
    YAML::Node base = field(*base_services, base_name);
    if (!base.IsMap())
      return Error("service " + name + " extends " + base_name + ", which is not defined" +
                   (file.empty() ? std::string() : " in " + file));
    auto resolved = extended(base, base_name, *base_services, base_dir, vars, depth + 1);
    if (!resolved.ok()) return resolved.error();
    // The service's keys without "extends", which would otherwise show up in the finished service.
    YAML::Node own = arena_.make(YAML::NodeType::Map);
    for (const auto& kv : def)
      if (keyOf(kv.first) != "extends") own.force_insert(kv.first, kv.second);
    YAML::Node inherited = arena_.make(YAML::NodeType::Map);
    for (const auto& kv : *resolved)
      if (keyOf(kv.first) != "extends") inherited.force_insert(kv.first, kv.second);
    // The merge starts below the root, so the path has to name the service for the field rules to
    // apply: the command is then replaced whole and the environment merged by key.
    Path path = {"services", name};
    return mergeNodes(arena_, inherited, own, path);
  }

  // A copy of node with aliases expanded and "<<" merge keys applied.
  Result<YAML::Node> expand(const YAML::Node& node, const std::string& file) {
    try {
      size_t budget = kMaxNodes;
      std::vector<YAML::Node> path;
      // Measured before copying, because copy has no limits of its own and would follow an alias
      // cycle until the stack ran out.
      switch (measure(node, budget, path)) {
        case Shape::Fine:
          return copy(node);
        case Shape::TooLarge:
          return Error(file + ": yaml: document contains excessive aliasing");
        case Shape::TooDeep:
          return Error(file + ": yaml: document nested more than " + std::to_string(kMaxDepth) + " levels deep");
        case Shape::ContainsItself:
          return Error(file + ": yaml: an alias refers to a node that contains it");
      }
      return Error(file + ": yaml: unreadable document");
    } catch (const YAML::Exception& e) {
      return Error(file + ": " + e.msg);
    }
  }

  // What measure found: Fine lets the copy go ahead, and each of the others becomes its own error.
  enum class Shape { Fine, TooLarge, TooDeep, ContainsItself };

  // Walks the tree the expansion would give, counting its nodes down from
  // budget; path holds the collections above node.
  static Shape measure(const YAML::Node& node, size_t& budget, std::vector<YAML::Node>& path) {
    if (budget == 0) return Shape::TooLarge;
    // An aliased node counts each time it is reached. Six levels of ten-item lists, each pointing
    // at the one below, take about sixty entries to write but expand to over a million nodes.
    --budget;
    if (!node.IsSequence() && !node.IsMap()) return Shape::Fine;
    // The check for a cycle waits until the depth limit, which keeps ordinary documents fast. A
    // cycle wide enough to use up the budget first is reported as TooLarge.
    if (path.size() == kMaxDepth) {
      // An alias inside its own anchor's node reaches any depth at once.
      for (const auto& above : path)
        if (above.is(node)) return Shape::ContainsItself;
      return Shape::TooDeep;
    }
    path.push_back(node);
    Shape shape = Shape::Fine;
    if (node.IsSequence()) {
      for (auto it = node.begin(); it != node.end() && shape == Shape::Fine; ++it) shape = measure(*it, budget, path);
    } else {
      // Stops at the first bad result, so an oversized document is not walked to its end.
      for (auto it = node.begin(); it != node.end() && shape == Shape::Fine; ++it) {
        shape = measure(it->first, budget, path);
        if (shape == Shape::Fine) shape = measure(it->second, budget, path);
      }
    }
    path.pop_back();
    return shape;
  }

  YAML::Node copy(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Scalar: {
        YAML::Node out = arena_.scalar(node.Scalar());
        // Tags are carried over because the merge looks for "!override" and "!reset" after this
        // copy is made.
        out.SetTag(node.Tag());
        return out;
      }
      case YAML::NodeType::Sequence: {
        YAML::Node out = arena_.make(YAML::NodeType::Sequence);
        out.SetTag(node.Tag());
        for (const auto& item : node) out.push_back(copy(item));
        return out;
      }
      case YAML::NodeType::Map: {
        YAML::Node out = arena_.make(YAML::NodeType::Map);
        out.SetTag(node.Tag());
        // Names already taken in this mapping, so that merged-in keys cannot replace or repeat
        // them.
        std::set<std::string> seen;
        std::vector<YAML::Node> merged;
        for (const auto& kv : node) {
          // "<<" written plainly, not quoted, takes in other mappings' keys.
          if (kv.first.IsScalar() && kv.first.Scalar() == "<<" && kv.first.Tag() == "?") {
            if (kv.second.IsMap()) merged.push_back(kv.second);
            if (kv.second.IsSequence())
              for (const auto& m : kv.second)
                if (m.IsMap()) merged.push_back(m);
            continue;
          }
          seen.insert(keyOf(kv.first));
          out.force_insert(copy(kv.first), copy(kv.second));
        }
        // Applied after the mapping's own keys, wherever "<<" stood, so own keys win, and of
        // several sources the first one listed. {a: 1, <<: [{a: 2, b: 3}, {b: 4, c: 5}]} gives
        // a=1, b=3, c=5.
        for (const auto& m : merged) {
          // Copying the source first resolves any "<<" inside it.
          YAML::Node source = copy(m);
          for (const auto& kv : source)
            if (seen.insert(keyOf(kv.first)).second) out.force_insert(kv.first, kv.second);
        }
        return out;
      }
      case YAML::NodeType::Null: {
        YAML::Node out = arena_.make(YAML::NodeType::Null);
        out.SetTag(node.Tag());
        return out;
      }
      default:
        return YAML::Node(YAML::NodeType::Null);
    }
  }

  // Loads each entry of "include" and takes in its services; the including
  // files' own definitions of a service go over the included ones.
  Status applyIncludes(YAML::Node& model, const std::string& project_dir, const Variables& vars) {
    YAML::Node inc = field(model, "include");
    if (!inc.IsDefined()) return {};
    std::vector<YAML::Node> entries;
    if (inc.IsSequence())
      for (const auto& e : inc) entries.push_back(e);
    // Removed once its entries are saved, so that the finished model holds services and no
    // leftover include.
    model.remove("include");
    for (const auto& entry : entries) {
      std::vector<std::string> paths, env_files;
      std::string dir;
      if (entry.IsScalar()) paths = scalars(entry);
      if (entry.IsMap()) {
        paths = scalars(field(entry, "path"));
        env_files = scalars(field(entry, "env_file"));
        if (YAML::Node pd = field(entry, "project_directory"); pd.IsScalar()) dir = resolve(project_dir, pd.Scalar());
      }
      if (paths.empty()) continue;
      // Relative paths start from the including project's directory, which need not be where the
      // including file lies.
      for (auto& p : paths) p = resolve(project_dir, p);
      // Needs the resolved paths: the default directory is that of the first included file, and
      // the default .env is looked for there.
      if (dir.empty()) dir = fs::dir_name(paths.front());
      for (auto& e : env_files) e = resolve(project_dir, e);
      if (env_files.empty() && isRegularFile(fs::join(dir, ".env"))) env_files.push_back(fs::join(dir, ".env"));
      // A copy for each entry, so variables from one include's env files reach neither the next
      // include nor the including files.
      Variables inc_vars = vars;
      if (Status st = addEnvFiles(env_files, inc_vars); !st) return st;
      // Goes back through load, which checks the chain and lets included files include others.
      auto included = load(paths, dir, inc_vars);
      if (!included.ok()) return included.error();
      // Services are all that is taken over; other top-level keys of the included model go no
      // further.
      YAML::Node theirs = field(*included, "services");
      if (!theirs.IsMap()) continue;
      // Read anew for each entry, since the last round replaced the services. Services from an
      // earlier include therefore count as ours and go over those of a later one.
      YAML::Node ours = field(model, "services");
      YAML::Node services = arena_.make(YAML::NodeType::Map);
      std::set<std::string> local;
      if (ours.IsMap()) {
        for (const auto& kv : ours) {
          std::string name = keyOf(kv.first);
          local.insert(name);
          YAML::Node imported = field(theirs, name);
          Path path = {"services", name};
          // The included definition is the base and ours the later file, so a local service can
          // adjust a few fields of an imported one.
          services.force_insert(kv.first, imported.IsDefined() ? mergeNodes(arena_, imported, kv.second, path) : kv.second);
        }
      }
      for (const auto& kv : theirs)
        if (local.count(keyOf(kv.first)) == 0) services.force_insert(kv.first, kv.second);
      model["services"] = services;
    }
    return {};
  }

  Arena arena_;
  std::vector<std::string> chain_;  // files being loaded, outermost first
  // Never reset, so the limit covers all includes and extends of one project together.
  int files_read_ = 0;
};

// "[ip:][host:]container[/protocol]", the ip possibly an IPv6 address in brackets.
PortConfig shortPort(const std::string& text) {
  PortConfig p;
  std::string rest = text;
  p.protocol = "tcp";
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    p.protocol = rest.substr(slash + 1);
    rest.resize(slash);
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) {
    p.target = rest;
    return p;
  }
  p.target = rest.substr(colon + 1);
  rest.resize(colon);
  if (!rest.empty() && rest.back() == ']') return p;  // ip only
  size_t host = rest.rfind(':');
  p.published = host == std::string::npos ? rest : rest.substr(host + 1);
  if (host == std::string::npos && p.published.find('.') != std::string::npos) p.published.clear();  // an ip
  return p;
}

// "KEY=VALUE" entries or a mapping, as pairs.
std::vector<std::pair<std::string, std::string>> entries(const YAML::Node& node) {
  std::vector<std::pair<std::string, std::string>> out;
  if (node.IsMap()) {
    // A value that is null or not a scalar reads as empty, like an entry without "=" below.
    for (const auto& kv : node) out.emplace_back(keyOf(kv.first), kv.second.IsScalar() ? kv.second.Scalar() : "");
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (!item.IsScalar()) continue;
      const std::string& s = item.Scalar();
      // Splits at the first "=", so "A=b=c" gives A with the value "b=c".
      size_t eq = s.find('=');
      out.emplace_back(s.substr(0, eq), eq == std::string::npos ? "" : s.substr(eq + 1));
    }
  }
  return out;
}

void readDetails(const YAML::Node& def, ServiceConfig& svc) {
  if (YAML::Node ports = field(def, "ports"); ports.IsSequence()) {
    for (const auto& entry : ports) {
      PortConfig p;
      if (entry.IsScalar()) {
        p = shortPort(entry.Scalar());
      } else if (entry.IsMap()) {
        YAML::Node target = field(entry, "target"), published = field(entry, "published"),
                   protocol = field(entry, "protocol");
        if (target.IsScalar()) p.target = target.Scalar();
        if (published.IsScalar()) p.published = published.Scalar();
        // The long form gets the same default protocol as the short one.
        p.protocol = protocol.IsScalar() ? protocol.Scalar() : "tcp";
      } else {
        continue;
      }
      // reset makes p.entry refer to this node; assigning with "=" would alter the node p.entry
      // already refers to.
      p.entry.reset(entry);
      svc.ports.push_back(std::move(p));
    }
  }
  for (const auto& e : scalars(field(def, "expose"))) svc.expose.push_back(e);
  if (YAML::Node mode = field(def, "network_mode"); mode.IsScalar()) svc.network_mode = mode.Scalar();
  if (YAML::Node cn = field(def, "container_name"); cn.IsScalar()) svc.container_name = cn.Scalar();
  // A service may list its networks or map them to settings; in a mapping the keys are the names.
  if (YAML::Node nets = field(def, "networks"); nets.IsMap()) {
    for (const auto& kv : nets) svc.networks.push_back(keyOf(kv.first));
  } else {
    svc.networks = scalars(nets);
  }
  svc.labels = entries(field(def, "labels"));
  // Keeps the names alone, without their values.
  for (auto& [k, _] : entries(field(def, "environment"))) svc.environment.push_back(k);
}

bool isExternal(const YAML::Node& def) {
  YAML::Node ext = field(def, "external");
  // Exactly the text "true" counts; a mapping under external reads as not external.
  return ext.IsScalar() && ext.Scalar() == "true";
}

std::set<std::string> activeProfiles(const Variables& vars) {
  std::set<std::string> out;
  auto it = vars.find("COMPOSE_PROFILES");
  std::string s = it == vars.end() ? "" : it->second;
  size_t i = 0;
  // The "<=" gives an empty list one pass and lets the last name be read; i then ends one past the
  // size. "a,,b" gives a and b, and spaces are kept as part of a name.
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string p = s.substr(i, j - i);
    if (!p.empty()) out.insert(p);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> Project::service_names() const {
  std::vector<std::string> out;
  for (const auto& [svc_name, _] : services) out.push_back(svc_name);
  return out;
}

Result<Project> loadProjectFiles(const std::string& name, const std::string& working_dir,
                                 const std::vector<std::string>& files,
                                 const std::vector<std::string>& env_files, const Environment& environment) {
  Project project;
  project.name = name;
  project.working_dir = working_dir;
  for (const auto& f : files) {
    auto abs = fs::absolute(f);
    if (!abs.ok()) return abs.error();
    project.files.push_back(*abs);
  }
  for (const auto& e : env_files) {
    auto abs = fs::absolute(e);
    if (!abs.ok()) return abs.error();
    auto kind = fs::kind_of(*abs);
    // A named env file must exist, whereas the default .env further down is skipped when it is
    // missing.
    if (kind.ok() && *kind == fs::Kind::Missing) return Error("couldn't find env file: " + *abs, ENOENT);
    project.env_files.push_back(*abs);
  }
  if (project.files.empty()) return Error("no configuration file provided: not found", ENOENT);

  // Without a working directory, relative paths start from the first file's directory.
  std::string project_dir = fs::dir_name(project.files.front());
  if (!working_dir.empty()) {
    auto abs = fs::absolute(working_dir);
    if (!abs.ok()) return abs.error();
    project_dir = *abs;
  }
  // Variables as Compose sees them: its environment over the env files
  // (without any named, the project directory's .env), and the project name.
  Variables vars;
  for (const auto& entry : composeEnvironment(processEnvironment(), environment)) {
    size_t eq = entry.find('=');
    // The first entry for a name wins, and entries without "=" are skipped.
    if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> sources = project.env_files;
  if (sources.empty() && isRegularFile(fs::join(project_dir, ".env"))) sources.push_back(fs::join(project_dir, ".env"));
  if (Status st = addEnvFiles(sources, vars); !st) return st.error();
  // Has to be read before the next line overwrites it; it records the name that the environment or
  // an env file gave.
  if (auto given = vars.find("COMPOSE_PROJECT_NAME"); given != vars.end()) project.env_name = given->second;
  vars["COMPOSE_PROJECT_NAME"] = name;

  Loader loader;
  auto model = loader.load(project.files, project_dir, vars);
  if (!model.ok()) return model.error();

  // Taken from the full set of variables, so an env file can switch profiles on too.
  auto active = activeProfiles(vars);
  try {
    YAML::Node services = field(*model, "services");
    if (services.IsMap()) {
      for (const auto& kv : services) {
        ServiceConfig svc;
        svc.name = keyOf(kv.first);
        const YAML::Node& def = kv.second;
        std::vector<std::string> profiles;
        if (def.IsMap()) {
          YAML::Node build = field(def, "build"), image = field(def, "image"), pull = field(def, "pull_policy");
          svc.has_build = build.IsDefined() && !build.IsNull();
          if (image.IsScalar()) svc.image = image.Scalar();
          if (pull.IsScalar()) svc.pull_policy = pull.Scalar();
          profiles = scalars(field(def, "profiles"));
          readDetails(def, svc);
        }
        // A service without profiles is enabled regardless. One with profiles [debug] needs
        // "debug" or "*" in COMPOSE_PROFILES.
        bool enabled = profiles.empty() || active.count("*") != 0;
        for (const auto& p : profiles) enabled = enabled || active.count(p) != 0;
        // The count check keeps a repeated name from entering the order twice, while the later
        // definition replaces the earlier one.
        if (enabled && project.services.count(svc.name) == 0) project.order.push_back(svc.name);
        if (enabled) project.services[svc.name] = svc;
      }
    }
    if (YAML::Node declared = field(*model, "name"); declared.IsScalar()) project.declared_name = declared.Scalar();
    if (YAML::Node volumes = field(*model, "volumes"); volumes.IsMap())
      for (const auto& kv : volumes)
        if (!isExternal(kv.second)) project.volumes.push_back(keyOf(kv.first));
    // Set before the declared networks are read, so that a declared "default" can replace it.
    project.networks["default"] = name + "_default";
    if (YAML::Node networks = field(*model, "networks"); networks.IsMap()) {
      for (const auto& kv : networks) {
        std::string key = keyOf(kv.first);
        YAML::Node given = field(kv.second, "name");
        // For a project named shop, a plain network front becomes "shop_front", an external one db
        // stays "db", and an explicit name is used unchanged in both cases.
        project.networks[key] = given.IsScalar() ? given.Scalar() : isExternal(kv.second) ? key : name + "_" + key;
      }
    }
  } catch (const YAML::Exception& e) {
    return Error(project.files.front() + ": " + e.msg);
  }
  // Also reached when services exist but their profiles leave them all disabled.
  if (project.services.empty()) return Error("no service selected");
  return project;
}

}  // namespace vesk::dockercompose
