#pragma once
// Read-only file trees compiled into the program.
#include <string>
#include <string_view>
#include <vector>

namespace vesk::embed {

struct File {
  std::string_view path;  // relative, '/'-separated
  std::string_view data;
};

// The shared stack's files (compose.yml, traefik/...), sorted by path.
const std::vector<File>& stack_assets();
// The agent skill documents (vesk/SKILL.md, ...), sorted by path.
const std::vector<File>& skill_assets();

struct WalkEntry {
  std::string path;  // relative; directories without trailing slash
  bool is_dir = false;
  std::string_view data;  // empty for directories
};

// Depth-first walk in lexical order, directories before their contents,
// the way a file-system walker visits a real tree. The root is not listed.
std::vector<WalkEntry> walk(const std::vector<File>& files);

}  // namespace vesk::embed
