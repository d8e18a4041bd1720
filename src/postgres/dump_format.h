#pragma once
// What kind of dump a file holds, told from its first bytes (or, for a
// directory, from its table of contents), and the formats export writes.
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::postgres {

enum class DumpFormat { SQL, GzipSQL, Bzip2SQL, XzSQL, ZstdSQL, Custom, Tar, Directory };

// "sql", "sql.gz", "sql.bz2", "sql.xz", "sql.zst", "custom", "tar", "directory".
std::string_view formatName(DumpFormat format);

// A tar archive's block, and the size of each member's header.
inline constexpr size_t kTarBlock = 512;

// Enough of a file's start to tell its format: a tar header is 512 bytes.
inline constexpr size_t kFormatProbeBytes = 4096;

// The format of a file from its first bytes (all of them when it is
// shorter than kFormatProbeBytes): a compressor's magic number, pg_dump's
// custom archive ("PGDMP"), pg_dump's tar archive (a ustar archive whose
// first member is toc.dat), else plain SQL when the bytes read as text.
// Anything else is nullopt.
std::optional<DumpFormat> DetectFormat(std::string_view head);
// Whether head starts a tar archive, pg_dump's or any other.
bool IsTarArchive(std::string_view head);

// Whether the directory holds a pg_dump directory archive: a toc.dat that
// starts like a custom archive.
Result<bool> IsDirectoryDump(const std::string& dir);

enum class ExportFormat { Custom, SQL, GzipSQL };

std::string_view formatName(ExportFormat format);
// The --format value: "custom", "sql" or "sql.gz".
Result<ExportFormat> ParseExportFormat(std::string_view name);
// The format a file's name asks for: ".sql", ".sql.gz", ".dump" or
// ".pgdump" (custom); custom when the name says nothing.
ExportFormat ExportFormatForPath(std::string_view path);

}  // namespace vesk::postgres
