// Postgres administration against a real server, and the SQL quoting and
// password generation it relies on.
#include <gtest/gtest.h>

#include <set>

#include "harness/postgres_server.h"
#include "postgres/admin.h"
#include "support/quote.h"
#include "support/random.h"

namespace vesk::testing {
namespace {

using namespace vesk::postgres;

TEST(PostgresQuoting, IdentifiersAndLiterals) {
  EXPECT_EQ(quoteIdentifier("MyApp"), "\"MyApp\"");
  EXPECT_EQ(quoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quoteIdentifier(std::string("a\0b", 3)), "\"ab\"");
  EXPECT_EQ(quoteLiteral("it's"), "'it''s'");
  EXPECT_EQ(quoteLiteral("back\\slash \"q\""), "'back\\slash \"q\"'");
}

TEST(PostgresURL, PercentEncodesUserInformation) {
  EXPECT_EQ(connectionURL("vesk", "p@ss:w/rd%?#", "localhost", 5432, "vesk"),
            "postgres://vesk:p%40ss%3Aw%2Frd%25%3F%23@localhost:5432/vesk?sslmode=disable");
  EXPECT_EQ(connectionURL("vesk", "hobr", "localhost", 5432, "vesk"),
            "postgres://vesk:hobr@localhost:5432/vesk?sslmode=disable");
}

TEST(PostgresSettings, AdminPasswordAndPort) {
  ScopedEnv env{{"POSTGRES_PASSWORD", std::nullopt}, {"VESK_TEST_POSTGRES_PORT", std::nullopt}};
  EXPECT_EQ(adminPassword(), "hobr");
  EXPECT_EQ(adminPort(), 5432);
  env.set("POSTGRES_PASSWORD", "");
  EXPECT_EQ(adminPassword(), "hobr");
  env.set("POSTGRES_PASSWORD", "s3cret");
  EXPECT_EQ(adminPassword(), "s3cret");
  env.set("VESK_TEST_POSTGRES_PORT", "15432");
  EXPECT_EQ(adminPort(), 15432);
  env.set("VESK_TEST_POSTGRES_PORT", "15432x");
  EXPECT_EQ(adminPort(), 5432);
}

TEST(PostgresNames, EmptyAndOverLongNamesRefused) {
  EXPECT_EQ(CheckDatabaseName("").error().message(), "database name cannot be empty");
  EXPECT_TRUE(CheckDatabaseName(std::string(63, 'x')).ok());
  EXPECT_EQ(CheckDatabaseName(std::string(64, 'x')).error().message(),
            "database name \"" + std::string(64, 'x') + "\" is longer than 63 bytes");
}

TEST(Password, EachByteModulo62OverTheAlphabet) {
  std::string bytes = {0, 25, 26, 51, 52, 61, 62, static_cast<char>(255), static_cast<char>(248)};
  EXPECT_EQ(passwordFromBytes(bytes), "azAZ09aha");

  std::set<std::string> seen;
  for (size_t n : {24, 40}) {
    auto p = generatePassword(n);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->size(), n);
    EXPECT_EQ(p->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 2u);
}

// Drops what a test created, whatever the test's outcome.
struct Created {
  Connection& conn;
  std::string name;
  ~Created() { (void)DropDatabase(conn, name); }
};

Connection admin() {
  auto c = ConnectAdmin();
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(c).value();
}

// Logs in as the database's own role, proving its password, and checks
// that the role owns the database.
void expectOwnerCanLogIn(const std::string& name, const std::string& password) {
  auto conn = Connect(connectionURL(name, password, "localhost", adminPort(), name));
  ASSERT_TRUE(conn.ok()) << name << ": " << conn.error().message();
  auto owns = conn->queryBool(
      "SELECT current_user = $1 AND (SELECT pg_get_userbyid(datdba) FROM pg_database "
      "WHERE datname = current_database()) = $1",
      name);
  ASSERT_TRUE(owns.ok()) << owns.error().message();
  EXPECT_TRUE(*owns) << name;
}

TEST(PostgresAdmin, AwkwardNamesCreatedFoundAndDroppedExactly) {
  VESK_NEED_POSTGRES();
  Connection conn = admin();
  for (const std::string base : {"MixedCase", "dq\"uote", "it's", "dollar$sign", "back`tick", "with space",
                                 "semi;colon--", "back\\slash"}) {
    std::string name = uniqueName(base);
    Created guard{conn, name};
    ASSERT_TRUE(CreateDatabase(conn, name, "pw").ok()) << name;
    auto exists = DatabaseExists(conn, name);
    ASSERT_TRUE(exists.ok()) << exists.error().message();
    EXPECT_TRUE(*exists) << name;
    expectOwnerCanLogIn(name, "pw");

    auto dropped = DropDatabase(conn, name);
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
    EXPECT_FALSE(*DatabaseExists(conn, name)) << name;
    EXPECT_FALSE(*conn.queryBool("SELECT EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1)", name)) << name;
  }
}

TEST(PostgresAdmin, ExistenceIsCaseSensitive) {
  VESK_NEED_POSTGRES();
  Connection conn = admin();
  std::string lower = uniqueName("casetest");
  Created guard{conn, lower};
  ASSERT_TRUE(CreateDatabase(conn, lower, "pw").ok());
  EXPECT_TRUE(*DatabaseExists(conn, lower));
  EXPECT_FALSE(*DatabaseExists(conn, uniqueName("CaseTest")));
}

TEST(PostgresAdmin, PasswordStoredExactly) {
  VESK_NEED_POSTGRES();
  Connection conn = admin();
  std::string name = uniqueName("pwtest");
  Created guard{conn, name};
  const std::string password = "it's a \\ \"pass\"word$1";
  auto st = CreateDatabase(conn, name, password);
  ASSERT_TRUE(st.ok()) << st.error().message();
  expectOwnerCanLogIn(name, password);
  EXPECT_FALSE(Connect(connectionURL(name, "it''s a \\ \"pass\"word$1", "localhost", adminPort(), name)).ok());
}

TEST(PostgresAdmin, DropOfNothingSucceeds) {
  VESK_NEED_POSTGRES();
  Connection conn = admin();
  auto st = DropDatabase(conn, uniqueName("never_created"));
  EXPECT_TRUE(st.ok()) << st.error().message();
}

TEST(PostgresAdmin, ExistingRoleFailsAtCreatingUserAndLeavesTheDatabase) {
  VESK_NEED_POSTGRES();
  Connection conn = admin();
  std::string name = uniqueName("Role\"First");
  Created guard{conn, name};
  ASSERT_TRUE(conn.exec("CREATE USER " + quoteIdentifier(name)).ok());
  auto st = CreateDatabase(conn, name, "pw");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "creating user " + name + ": ERROR: role \"" + name + "\" already exists (SQLSTATE 42710)");
  EXPECT_TRUE(*DatabaseExists(conn, name));
}

TEST(PostgresAdmin, OverLongNameTouchesNothing) {
  VESK_NEED_POSTGRES();
  Connection conn = admin();
  // The server would cut a 64-byte name to its first 63 bytes, so dropping
  // it must not reach the database that has those 63 bytes as its name.
  std::string name63 = uniqueName("long");
  name63 += std::string(63 - name63.size(), 'x');
  Created guard{conn, name63};
  ASSERT_TRUE(CreateDatabase(conn, name63, "pw").ok());
  EXPECT_FALSE(DropDatabase(conn, name63 + "y").ok());
  EXPECT_TRUE(*DatabaseExists(conn, name63));
  EXPECT_FALSE(CreateDatabase(conn, name63 + "z", "pw").ok());
}

TEST(PostgresAdmin, DatabaseSizeGrowsWithItsData) {
  VESK_NEED_POSTGRES();
  Connection conn = admin();
  std::string name = uniqueName("size\"test");
  Created guard{conn, name};
  ASSERT_TRUE(CreateDatabase(conn, name, "pw").ok());
  auto empty = DatabaseSize(conn, name);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_GT(*empty, 0);
  {
    auto owner = Connect(connectionURL(name, "pw", "localhost", adminPort(), name));
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    ASSERT_TRUE(owner->exec("CREATE TABLE t AS SELECT g, md5(g::text) AS v FROM generate_series(1, 50000) g").ok());
  }
  auto filled = DatabaseSize(conn, name);
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  EXPECT_GT(*filled, *empty + 2'000'000);
  auto missing = DatabaseSize(conn, uniqueName("never_created"));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(*missing, 0);
}

// Only a database carrying vesk's mark goes as a leftover; one of the same
// name without it (or with another comment) stays, and the error names it.
TEST(PostgresAdmin, LeftoverCopiesDroppedOnlyWhenMarked) {
  VESK_NEED_POSTGRES();
  Connection conn = admin();
  const std::string name = uniqueName("leftover/~restore");
  Created guard{conn, name};
  auto absent = DropLeftoverCopy(conn, name);
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_EQ(*absent, Leftover::Absent);

  ASSERT_TRUE(conn.exec("CREATE DATABASE " + quoteIdentifier(name)).ok());
  for (const char* comment : {"", "someone's own notes"}) {
    if (*comment) {
      ASSERT_TRUE(conn.exec("COMMENT ON DATABASE " + quoteIdentifier(name) + " IS " + quoteLiteral(comment)).ok());
    }
    EXPECT_FALSE(*IsMarkedCopy(conn, name)) << comment;
    auto refused = DropLeftoverCopy(conn, name);
    ASSERT_FALSE(refused.ok()) << comment;
    EXPECT_NE(refused.error().message().find(quote(name)), std::string::npos) << refused.error().message();
    EXPECT_TRUE(*DatabaseExists(conn, name)) << comment;
  }

  ASSERT_TRUE(MarkCopy(conn, name).ok());
  EXPECT_TRUE(*IsMarkedCopy(conn, name));
  auto dropped = DropLeftoverCopy(conn, name);
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ(*dropped, Leftover::Dropped);
  EXPECT_FALSE(*DatabaseExists(conn, name));
}

TEST(PostgresAdmin, ConnectFailures) {
  VESK_NEED_POSTGRES();
  {
    int port = unusedPort();
    ScopedEnv env{{"VESK_TEST_POSTGRES_PORT", std::to_string(port)}};
    auto c = ConnectAdmin();
    ASSERT_FALSE(c.ok());
    std::string prefix = "couldn't connect to postgres on localhost:" + std::to_string(port) +
                         " — is vesk running? Try 'vesk up': ";
    EXPECT_EQ(c.error().message().rfind(prefix, 0), 0u) << c.error().message();
    EXPECT_NE(c.error().message().find("Connection refused"), std::string::npos) << c.error().message();
  }
  {
    ScopedEnv env{{"POSTGRES_PASSWORD", "not-the-password"}};
    auto c = ConnectAdmin();
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().message().find("password authentication failed for user \"vesk\""), std::string::npos)
        << c.error().message();
  }
}

}  // namespace
}  // namespace vesk::testing
