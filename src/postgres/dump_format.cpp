/*
 * Sorts dumps by content on the way in and by name on the way out. Detection compares a buffer the
 * caller has already read with compressor and archive signatures, then a checksummed tar header,
 * and tries the text test last because it has no signature to rely on. Directories take a separate
 * path that opens their table of contents and reads its first bytes. The export half maps names
 * and path suffixes to formats without touching the disk. Nothing here keeps state between calls.
 */
#include "postgres/dump_format.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/fs.h"

namespace vesk::postgres {
namespace {

constexpr std::string_view kArchiveMagic = "PGDMP";
constexpr size_t kTarMagicAt = 257;


// A tar header block: "ustar" at its magic field, a checksum that adds up.
bool isTarHeader(std::string_view block) {
  if (block.size() < kTarBlock || block.substr(kTarMagicAt, 5) != "ustar") return false;
  unsigned sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    // The checksum is defined with its own eight bytes (148 to 155) read as spaces, so they add 8
    // * 32 = 256 whatever they hold.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  std::string_view field = block.substr(148, 8);
  unsigned stored = 0;
  for (char c : field) {
    // The field is octal text padded with NULs or spaces, which are skipped: "001750" gives 512 +
    // 448 + 40 = 1000.
    if (c < '0' || c > '7') continue;
    stored = stored * 8 + static_cast<unsigned>(c - '0');
  }
  return stored == sum;
}

// Text as a SQL script is: no NUL, no control characters but white space
// and escape, and a first word that can start one.
bool looksLikeSQL(std::string_view head) {
  // A UTF-8 byte order mark would otherwise fail the first-character test below. Other bytes above
  // 0x7F pass, so the text need not be ASCII.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != 0x1B) return false;
    if (c == 0x7F) return false;
  }
  size_t start = head.find_first_not_of(" \t\r\n\f\v");
  // Empty or all-blank input is not taken for SQL.
  if (start == std::string_view::npos) return false;
  std::string_view rest = head.substr(start);
  char c = rest[0];
  return rest.starts_with("--") || rest.starts_with("/*") || c == '\\' || c == '(' || c == ';' ||
         (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string_view formatName(DumpFormat format) {
  switch (format) {
    case DumpFormat::SQL: return "sql";
    case DumpFormat::GzipSQL: return "sql.gz";
    case DumpFormat::Bzip2SQL: return "sql.bz2";
    case DumpFormat::XzSQL: return "sql.xz";
    case DumpFormat::ZstdSQL: return "sql.zst";
    case DumpFormat::Custom: return "custom";
    case DumpFormat::Tar: return "tar";
    case DumpFormat::Directory: return "directory";
  }
  return "";
}

std::optional<DumpFormat> DetectFormat(std::string_view head) {
  if (head.starts_with("\x1F\x8B")) return DumpFormat::GzipSQL;
  // The block size digit is required too, so text that merely begins with "BZh" is not taken for
  // bzip2.
  if (head.starts_with("BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9') return DumpFormat::Bzip2SQL;
  // The explicit length keeps the final NUL in the comparison, and the split literal stops the 7
  // from being read as part of the hex escape.
  if (head.starts_with(std::string_view("\xFD" "7zXZ\0", 6))) return DumpFormat::XzSQL;
  if (head.starts_with("\x28\xB5\x2F\xFD")) return DumpFormat::ZstdSQL;
  if (head.starts_with(kArchiveMagic)) return DumpFormat::Custom;
  if (isTarHeader(head)) {
    // pg_dump writes its table of contents first; any other tar is no dump.
    std::string_view name = head.substr(0, 100);
    // A name filling all 100 bytes has no NUL; find then gives npos and the whole field is kept.
    name = name.substr(0, name.find('\0'));
    if (name == "toc.dat") return DumpFormat::Tar;
    return std::nullopt;
  }
  if (looksLikeSQL(head)) return DumpFormat::SQL;
  return std::nullopt;
}

bool IsTarArchive(std::string_view head) { return isTarHeader(head); }

Result<bool> IsDirectoryDump(const std::string& dir) {
  std::string toc = fs::join(dir, "toc.dat");
  VESK_TRY_ASSIGN(fs::Kind kind, fs::kind_of(toc));
  if (kind != fs::Kind::File) return false;
  fs::Fd fd(::open(toc.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(fmt::format("opening {}: {}", toc, errno_text(errno)), errno);
  char buf[8] = {};
  ssize_t n = ::read(fd.get(), buf, kArchiveMagic.size());
  if (n < 0) return Error(fmt::format("reading {}: {}", toc, errno_text(errno)), errno);
  // A file shorter than the magic gives a shorter view, which compares unequal: the answer is
  // false, not an error.
  return std::string_view(buf, static_cast<size_t>(n)) == kArchiveMagic;
}

std::string_view formatName(ExportFormat format) {
  switch (format) {
    case ExportFormat::Custom: return "custom";
    case ExportFormat::SQL: return "sql";
    case ExportFormat::GzipSQL: return "sql.gz";
  }
  return "";
}

Result<ExportFormat> ParseExportFormat(std::string_view name) {
  for (ExportFormat f : {ExportFormat::Custom, ExportFormat::SQL, ExportFormat::GzipSQL}) {
    // Comparing with formatName keeps parsing and printing in step; the match is exact, so "SQL"
    // is refused.
    if (formatName(f) == name) return f;
  }
  return Error(fmt::format("unknown dump format \"{}\" (custom, sql or sql.gz)", name));
}

ExportFormat ExportFormatForPath(std::string_view path) {
  auto endsWith = [&](std::string_view suffix) {
    // Without this check a short path would put the iterator below before its beginning.
    if (path.size() < suffix.size()) return false;
    // Only the path's letters are lowered, so suffixes must be given in lower case: "DUMP.SQL.GZ"
    // matches ".sql.gz".
    return std::equal(suffix.begin(), suffix.end(), path.end() - static_cast<ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
  };
  if (endsWith(".sql.gz")) return ExportFormat::GzipSQL;
  if (endsWith(".sql")) return ExportFormat::SQL;
  return ExportFormat::Custom;
}

}  // namespace vesk::postgres
