// What a checkout's directory says about the project: the name its base
// name gives, and the repository its worktrees share.
#include <fmt/format.h>
#include <limits.h>

#include <cstdlib>

#include "projects/files.h"
#include "projects/init.h"
#include "support/fs.h"
#include "support/quote.h"
#include "support/strings.h"

namespace vesk::projects {
namespace {

// Postgres truncates longer identifiers, which would make two names one.

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Latin letters of U+00C0..U+017F without their marks, by code point; an
// empty entry has no ASCII form.
std::string latinBase(char32_t cp) {
  static const char* const kLatin1[] = {
      // U+00C0
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "ss",
      // U+00E0
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y"};
  if (cp >= 0xC0 && cp <= 0xFF) return kLatin1[cp - 0xC0];
  // Latin Extended-A comes in pairs of capital and small letters.
  static const char kExtA[] =
      "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii??jjkkklllllll"
      "lllnnnnnnnnnoooooo??rrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
  if (cp >= 0x100 && cp <= 0x17F) {
    if (cp == 0x132 || cp == 0x133) return "ij";
    if (cp == 0x152 || cp == 0x153) return "oe";
    return std::string(1, kExtA[cp - 0x100]);
  }
  return "";
}

// The next UTF-8 sequence of text at i as a code point; 0 when malformed.
char32_t nextCodePoint(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i++]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0;
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return cp;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

Result<std::string> deriveProjectName(std::string_view base, WithBucket bucket) {
  std::string name, foreign;
  auto add = [&](char c) {
    if (lowerOrDigit(c) || (c == '_' && bucket == WithBucket::No && !name.empty())) {
      name += c;
    } else if (!name.empty() && name.back() != '-') {
      name += '-';
    }
  };
  for (size_t i = 0; i < base.size();) {
    char c = base[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      add((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    size_t start = i;
    std::string ascii = latinBase(nextCodePoint(base, i));
    if (ascii.empty()) {
      foreign = std::string(base.substr(start, i - start));
      break;
    }
    for (char a : ascii) add(a);
  }
  while (!name.empty() && (name.back() == '-' || name.back() == '_')) name.pop_back();
  if (!foreign.empty()) {
    std::string suggestion = name.empty() ? "myapp" : name;
    return Error(fmt::format("directory {} has characters without an ASCII form; pass --name (e.g. --name {})",
                             quote(base), suggestion));
  }
  if (name.empty())
    return Error(fmt::format("cannot derive a project name from directory {}; pass --name", quote(base)));
  if (name.size() > kMaxDatabaseName) {
    name.resize(kMaxDatabaseName);
    while (name.back() == '-' || name.back() == '_') name.pop_back();
  }
  if (Status st = checkInitName(name, WithDatabase::Yes, bucket); !st)
    return st.error().wrap(fmt::format("deriving a project name from directory {} (pass --name)", quote(base)));
  return name;
}

std::string composeDefaultName(std::string_view base) {
  std::string out;
  for (char c : base) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowerOrDigit(lower) || ((lower == '_' || lower == '-') && !out.empty())) out += lower;
  }
  return out;
}

std::string gitCommonDir(const std::string& start) {
  // Read as git would, without running it: a .git directory is the common
  // one; a .git file points at a worktree's own directory, whose commondir
  // names the shared one.
  for (std::string dir = start;;) {
    std::string dotgit = fs::join(dir, ".git");
    auto kind = fs::kind_of(dotgit);
    if (kind.ok() && *kind == fs::Kind::Directory) return realPath(dotgit);
    if (kind.ok() && *kind == fs::Kind::File) {
      auto text = fs::read_file(dotgit);
      if (!text.ok()) return "";
      std::string_view line = strings::trim_space(*text);
      if (!line.starts_with("gitdir:")) return "";
      std::string gitdir(strings::trim_space(line.substr(7)));
      if (!gitdir.starts_with("/")) gitdir = fs::join(dir, gitdir);
      auto common = fs::read_file(fs::join(gitdir, "commondir"));
      if (!common.ok()) return realPath(gitdir);
      std::string commondir(strings::trim_space(*common));
      if (!commondir.starts_with("/")) commondir = fs::join(gitdir, commondir);
      return realPath(commondir);
    }
    std::string parent = fs::dir_name(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

}  // namespace vesk::projects
