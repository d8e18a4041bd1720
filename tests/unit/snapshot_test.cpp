// The names and records that let a snapshot be found again: derived from
// database and snapshot, within the server's 63 bytes, never shared by two
// pairs, and never a name "db create" would make.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "postgres/snapshot.h"

namespace vesk::postgres {
namespace {

TEST(SnapshotNames, PlainWordsOnly) {
  for (const std::string& ok : std::vector<std::string>{"a", "before-migration", "v1.2_3", "20261216-031500", std::string(63, 'x')}) {
    EXPECT_TRUE(CheckSnapshotName(ok).ok()) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "-x", ".x", "_x", "a b", "a/b", "../a", "a\"b", "é", std::string(64, 'x')}) {
    EXPECT_FALSE(CheckSnapshotName(bad).ok()) << bad;
  }
  EXPECT_EQ(DefaultSnapshotName(*parse_rfc3339("2026-12-16T03:15:00.75Z")), "20261216-031500");
  EXPECT_FALSE(CheckNewDatabaseName("shop/before").ok());
  EXPECT_TRUE(CheckNewDatabaseName("shop").ok());
}

TEST(SnapshotNames, DerivedNamesFitAndStayApart) {
  EXPECT_EQ(*SnapshotDatabaseName("shop", "before"), "shop/before");
  const std::string longDB(63, 'd');
  std::set<std::string> seen;
  for (const auto& [db, part] : std::vector<std::pair<std::string, std::string>>{
           {longDB, "before"}, {longDB, "after"}, {longDB.substr(1), "before"}, {longDB, std::string(63, 's')},
           {longDB, std::string(62, 's')}, {"shop", std::string(63, 's')}, {longDB, "~restore"}, {longDB, "~old"}}) {
    auto name = SnapshotDatabaseName(db, part);
    ASSERT_TRUE(name.ok());
    EXPECT_LE(name->size(), 63u) << *name;
    EXPECT_NE(name->find('/'), std::string::npos) << *name;
    EXPECT_TRUE(seen.insert(*name).second) << *name;
  }
  // Cut short without splitting a character: "é" is two bytes.
  std::string db;
  for (int i = 0; i < 40; ++i) db += "\xc3\xa9";
  auto name = SnapshotDatabaseName(db, "before");
  ASSERT_TRUE(name.ok());
  size_t slash = name->find('/');
  EXPECT_EQ(slash % 2, 0u) << *name;
}

TEST(SnapshotNames, CommentRoundTripsAndStrangersAreNotSnapshots) {
  Time t = *parse_rfc3339("2026-12-16T03:15:00.123Z");
  auto s = parseSnapshotComment(snapshotComment("my \"shop\"", "before", t));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->database, "my \"shop\"");
  EXPECT_EQ(s->name, "before");
  EXPECT_EQ(s->created_at, t);
  for (const std::string other : {"", "orders database", "vesk snapshot {", "vesk snapshot {\"database\":\"x\"}"}) {
    EXPECT_FALSE(parseSnapshotComment(other)) << other;
  }
}

}  // namespace
}  // namespace vesk::postgres
