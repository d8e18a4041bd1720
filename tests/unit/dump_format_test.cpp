// Telling a dump's format from its first bytes, the export format from a
// file name, and sorting a load's error output into what is passed over
// and what ends the load.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/fork_cmd.h"
#include "harness/fixtures.h"
#include "postgres/dump_format.h"
#include "postgres/transfer.h"

namespace vesk::postgres {
namespace {

// A ustar header for a member named name, its checksum right unless broken.
std::string tarHeader(const std::string& name, bool broken = false) {
  // Each replace below puts in as many bytes as it takes out, so the header stays 512 bytes and
  // the fixed ustar offsets hold. A name over 100 bytes would run into the mode field.
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 7, "0000600");
  h.replace(124, 11, "00000000012");
  h[156] = '0';
  // The length is given because a bare literal would stop before the NUL, which is part of the
  // magic.
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The ustar checksum counts its own eight bytes as spaces, so they are filled in before the sum
  // and overwritten after it.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  char digits[8];
  // Six octal digits are enough: 512 bytes of 255 sum to 130560, which is 377000 in octal. A
  // broken header is one off in this number and otherwise the same.
  std::snprintf(digits, sizeof digits, "%06o", sum + (broken ? 1 : 0));
  h.replace(148, 6, digits);
  h[154] = '\0';
  return h;
}

TEST(DumpFormat, ToldFromTheFirstBytes) {
  struct Case {
    std::string name;
    std::string head;
    std::optional<DumpFormat> want;
  };
  // A bare literal ends at its first NUL, so the gzip head is three bytes long; cases that need a
  // NUL inside give a length. The xz literal is split because the 7 would otherwise be read as
  // part of the hex escape.
  const Case cases[] = {
      {"gzip", "\x1f\x8b\x08\x00rest", DumpFormat::GzipSQL},
      {"bzip2", "BZh91AY&SY", DumpFormat::Bzip2SQL},
      {"bzip2 magic without a block size", "BZhx", DumpFormat::SQL},  // reads as a word
      {"xz", std::string("\xfd" "7zXZ\0\0\x04", 8), DumpFormat::XzSQL},
      {"zstd", "\x28\xb5\x2f\xfd\x24", DumpFormat::ZstdSQL},
      {"custom archive", "PGDMP\x01\x0f\x00", DumpFormat::Custom},
      {"pg_dump tar", tarHeader("toc.dat") + "data", DumpFormat::Tar},
      {"another tar", tarHeader("notes.txt"), std::nullopt},
      {"tar with a bad checksum", tarHeader("toc.dat", true), std::nullopt},
      {"pg_dump script", "--\n-- PostgreSQL database dump\n--\n", DumpFormat::SQL},
      {"script after a byte-order mark", "\xef\xbb\xbfSET x = 1;", DumpFormat::SQL},
      {"script with a psql command first", "\\connect shop\n", DumpFormat::SQL},
      {"script in Latin-1", "INSERT INTO t VALUES ('caf\xe9');", DumpFormat::SQL},
      {"comment block", "  /* dump */ CREATE TABLE t ();", DumpFormat::SQL},
      {"binary", std::string("\x00\x01\x02garbage", 10), std::nullopt},
      {"text with NUL later", std::string("SELECT 1;\0", 10), std::nullopt},
      {"a JSON file", "{\"a\": 1}", std::nullopt},
      {"white space only", " \n\t\n", std::nullopt},
      {"a number", "12345", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectFormat(c.head), c.want) << c.name;
  }
}

TEST(DumpFormat, DirectoryArchiveNeedsItsTableOfContents) {
  testing::TempDir dir;
  // With no toc.dat the answer is a plain false, not an error. The same file is then written
  // twice, so its opening bytes alone turn the answer to true.
  EXPECT_FALSE(*IsDirectoryDump(dir.path()));
  testing::write_text(dir.path() + "/toc.dat", "not an archive");
  EXPECT_FALSE(*IsDirectoryDump(dir.path()));
  testing::write_text(dir.path() + "/toc.dat", "PGDMP\x01\x0f");
  EXPECT_TRUE(*IsDirectoryDump(dir.path()));
}

TEST(DumpFormat, ExportFormatFromFlagOrName) {
  EXPECT_EQ(*ParseExportFormat("sql.gz"), ExportFormat::GzipSQL);
  EXPECT_EQ(ParseExportFormat("tar").error().message(), "unknown dump format \"tar\" (custom, sql or sql.gz)");
  // The ending decides, whatever its case, and a name that ends in neither .sql nor .sql.gz gives
  // Custom: sql.gz/shop has the ending in its directory part.
  const std::pair<std::string, ExportFormat> names[] = {
      {"shop.sql", ExportFormat::SQL},        {"shop.SQL.GZ", ExportFormat::GzipSQL},
      {"shop.sql.gz", ExportFormat::GzipSQL}, {"shop.dump", ExportFormat::Custom},
      {"shop.pgdump", ExportFormat::Custom},  {"shop", ExportFormat::Custom},
      {"sql.gz/shop", ExportFormat::Custom},  {".sql", ExportFormat::SQL},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(ExportFormatForPath(name), want) << name;
}

TEST(LoadErrors, OwnersAndGrantsArePassedOverAndTheFirstOtherErrorEndsTheLoad) {
  LoadErrors errors;
  // Split across pieces, as the stream delivers it.
  std::string text =
      "psql:<stdin>:12: ERROR:  role \"prod\" does not exist\n"
      "psql:<stdin>:13: ERROR:  must be member of role \"other\"\n"
      "psql:<stdin>:14: ERROR:  must be able to SET ROLE \"other\"\n"
      "psql:<stdin>:15: NOTICE:  extension \"plpgsql\" already exists, skipping\n"
      "pg_restore: error: could not execute query: ERROR:  role \"prod_ro\" does not exist\n"
      "Command was: GRANT SELECT ON TABLE public.t TO prod_ro;\n"
      "ERROR:  this line is part of the echoed command\n"
      "pg_restore: warning: errors ignored on restore: 4\n";
  // Seven-byte pieces cut lines in mid-word, so feed has to hold an unfinished line until the rest
  // comes.
  for (size_t i = 0; i < text.size(); i += 7) ASSERT_TRUE(errors.feed(text.substr(i, 7)).ok());
  ASSERT_TRUE(errors.finish().ok());
  // The four are the three psql role errors and the pg_restore one. The notice, the echoed command
  // with its ERROR line and the closing warning neither count nor show up in other().
  EXPECT_EQ(errors.passedOver(), 4);
  EXPECT_EQ(errors.other(), "");

  // The failure comes from feed itself, without waiting for finish, and its message is that one
  // line without its line end or the text after it.
  Status failed = errors.feed("psql:<stdin>:40: ERROR:  relation \"t\" does not exist\nmore\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "psql:<stdin>:40: ERROR:  relation \"t\" does not exist");
  // An error role names in its text is still an error.
  LoadErrors other;
  EXPECT_FALSE(other.feed("ERROR:  permission denied to create extension \"postgis\"\n").ok());
  // The last line counts without its line end; other lines are kept.
  LoadErrors last;
  ASSERT_TRUE(last.feed("gzip: stdin: unexpected end of file\n").ok());
  // Without a line end the line may still grow, so feed accepts it and finish has to judge what is
  // left.
  ASSERT_TRUE(last.feed("ERROR:  syntax error at or near \"x\"").ok());
  EXPECT_FALSE(last.finish().ok());
  EXPECT_EQ(last.other(), "gzip: stdin: unexpected end of file\n");
}

TEST(TransferProgress, LineWithAndWithoutTotal) {
  EXPECT_EQ(cli::transferProgressLine("Importing into shop", {0, 1000}, 0), "Importing into shop: 0 B of 1.0 kB (0%)");
  // 250 MB in 5 seconds is 50 MB/s, and the 750 MB left take 15 seconds at that rate.
  EXPECT_EQ(cli::transferProgressLine("Importing into shop", {250'000'000, 1'000'000'000}, 5),
            "Importing into shop: 250 MB of 1.0 GB (25%), 50 MB/s, 15s left");
  EXPECT_EQ(cli::transferProgressLine("Importing into shop", {100'000'000, 1'000'000'000}, 10),
            "Importing into shop: 100 MB of 1.0 GB (10%), 10 MB/s, 1m30s left");
  // A total of -1 means the size is unknown, which drops the share and the time left but keeps the
  // rate.
  EXPECT_EQ(cli::transferProgressLine("Exporting shop", {412'000'000, -1}, 2), "Exporting shop: 412 MB, 206 MB/s");
  // A dump read past its size (it grew) stops at 100% with no time left.
  EXPECT_EQ(cli::transferProgressLine("Importing into shop", {2000, 1000}, 1), "Importing into shop: 2.0 kB of 1.0 kB (100%), 2.0 kB/s");
}

}  // namespace
}  // namespace vesk::postgres
