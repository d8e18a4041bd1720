/*
 * Builds a tree of nodes from a flat list of paths, then flattens it depth-first, so that
 * directories known only as path prefixes get entries of their own.
 */
#include "support/embed.h"

#include <map>
#include <memory>

namespace vesk::embed {
namespace {

struct Node {
  std::map<std::string, std::unique_ptr<Node>> children;  // sorted by byte order
  bool is_dir = true;
  std::string_view data;
};

void visit(const Node& node, const std::string& prefix, std::vector<WalkEntry>& out) {
  for (const auto& [name, child] : node.children) {
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    out.push_back({path, child->is_dir, child->data});
    if (child->is_dir) visit(*child, path, out);
  }
}

}  // namespace

std::vector<WalkEntry> walk(const std::vector<File>& files) {
  Node root;
  for (const auto& f : files) {
    Node* cur = &root;
    std::string_view rest = f.path;
    while (true) {
      auto slash = rest.find('/');
      // Without a slash, find gives npos and substr takes the rest: "a/b.txt" yields "a", then
      // "b.txt".
      std::string name(rest.substr(0, slash));
      auto& slot = cur->children[name];
      if (!slot) slot = std::make_unique<Node>();
      cur = slot.get();
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // Only the last component becomes a file; nodes passed on the way keep is_dir true.
    cur->is_dir = false;
    cur->data = f.data;
  }
  std::vector<WalkEntry> out;
  visit(root, "", out);
  return out;
}

}  // namespace vesk::embed
