// vesk db snapshot through the built binary against a real Postgres: the
// round trip of create and restore, the refusals that must leave the server
// as it was, removal with the database, and an interrupted restore.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <regex>
#include <thread>

#include "harness/postgres_server.h"
#include "harness/run_vesk.h"
#include "harness/wait.h"
#include "postgres/admin.h"
#include "postgres/snapshot.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/quote.h"

namespace vesk::testing {
namespace {

using postgres::Connection;

// A parse failure is recorded without stopping the test, and the caller goes on with whatever
// value the parser left, so the checks after it may fail as well.
json::Value parseJSON(const std::string& text) {
  json::Value v;
  std::string why;
  if (!json::parse(text, v, why)) ADD_FAILURE() << why << ": " << text;
  return v;
}

// Each test works from two sides: sb runs the binary as a user would, while admin looks at the
// server directly, so a result is not judged by the command's own report alone. Databases listed
// in made are dropped at the end even when a test stops early.
class DBSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_POSTGRES();
    ASSERT_TRUE(fs::mkdir_all(sb.vesk_home(), 0755).ok());
    // The binary runs as a separate process and learns of the test server through its environment,
    // so the port has to be in sb.env before the first run.
    sb.env["VESK_TEST_POSTGRES_PORT"] = std::to_string(PostgresServer::get().port());
    if (const char* pw = std::getenv("POSTGRES_PASSWORD")) sb.env["POSTGRES_PASSWORD"] = pw;
    auto c = postgres::ConnectAdmin();
    ASSERT_TRUE(c.ok()) << c.error().message();
    admin = std::move(c).value();
  }
  void TearDown() override {
    // Snapshots are databases of their own, so dropping the tracked one would not take them along.
    // Results are ignored because a test may have removed its databases already.
    for (const auto& name : made) {
      (void)postgres::DropSnapshotsOf(admin, name);
      (void)postgres::DropDatabase(admin, name);
    }
  }

  // A tracked database with its password, dropped with its snapshots at the end.
  std::pair<std::string, std::string> tracked(const std::string& base) {
    // The name is recorded before the command runs, so that a create that fails halfway is still
    // cleaned up.
    made.push_back(uniqueName(base));
    auto r = sb.run({"db", "create", made.back(), "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return {made.back(), parseJSON(r.out)["password"]};
  }
  // The role has the same name as the database, hence db as both the user and the database in the
  // URL. A failed connection is recorded and an unconnected Connection returned, so the caller's
  // next query fails too.
  Connection as(const std::string& db, const std::string& password) {
    auto c = postgres::Connect(postgres::connectionURL(db, password, "localhost", postgres::adminPort(), db));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : Connection{};
  }
  // Returns -1 when the query fails, a value no test here expects. It reads any single integer, so
  // the tests use it for sums as well as counts.
  int64_t count(Connection& c, const std::string& sql) {
    auto n = c.queryInt(sql);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }
  // Every database on the server, to show a failed run changed nothing.
  std::vector<std::vector<std::string>> databases() { return *admin.queryRows("SELECT datname FROM pg_database ORDER BY 1"); }

  Sandbox sb;
  Connection admin;
  std::vector<std::string> made;
};

// Follows one snapshot through its life: create, list, a declined and an accepted restore, a
// second restore, then removal. The steps build on each other, so their order matters.
TEST_F(DBSnapshot, RestoreGivesTheRowsBackWithTheSameOwnerAndPassword) {
  auto [db, password] = tracked("snapshop");
  {
    // The block ends this session before the snapshot is taken; create refuses a database that
    // still has one open.
    Connection c = as(db, password);
    ASSERT_TRUE(c.exec("CREATE TABLE orders (id int)").ok() && c.exec("INSERT INTO orders VALUES (1), (2)").ok());
  }
  auto r = sb.run({"db", "snapshot", "create", db, "before", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = parseJSON(r.out);
  EXPECT_EQ(out["database"], db);
  EXPECT_EQ(out["snapshot"], "before");
  EXPECT_GT(out["size_bytes"].get<int64_t>(), 0);
  EXPECT_TRUE(std::regex_match(std::string(out["created_at"]), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // Kept as a database nobody can connect to, not even the superuser.
  auto server = postgres::SnapshotDatabaseName(db, "before");
  // Connects with the admin's own credentials, so the refusal can't be put down to a wrong
  // password or a missing grant. The message checked below shows that the database itself turns
  // connections away.
  auto direct = postgres::Connect(postgres::connectionURL("vesk", postgres::adminPassword(), "localhost",
                                                          postgres::adminPort(), *server));
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().message().find("is not currently accepting connections"), std::string::npos)
      << direct.error().message();

  // An omitted name is the UTC time; ls lists both, oldest first.
  r = sb.run({"db", "snapshot", "create", db});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = sb.run({"db", "snapshot", "ls", db, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto list = parseJSON(r.out);
  ASSERT_EQ(list.size(), 2u) << r.out;
  // The listing must give the same object that create printed, field for field.
  EXPECT_EQ(list[0], out);
  EXPECT_TRUE(std::regex_match(std::string(list[1]["snapshot"]), std::regex(R"(\d{8}-\d{6})"))) << list[1];
  EXPECT_EQ(sb.run({"db", "snapshot", "create", db, "before"}).err,
            "Error: snapshot \"before\" of database \"" + db + "\" already exists\n");

  Connection session = as(db, password);
  // The table now holds 2, 3 and 4, so count 3 and sum 9, against count 2 and sum 3 in the
  // snapshot. Either number tells the two states apart.
  ASSERT_TRUE(session.exec("DELETE FROM orders WHERE id = 1").ok() && session.exec("INSERT INTO orders VALUES (3), (4)").ok());

  // Declining changes nothing, and the open session survives it.
  r = sb.run({"db", "snapshot", "restore", db, "before"}, "no\n");
  // Declining is not an error: the exit code is 0, and the prompt goes to stderr so that stdout
  // stays empty.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("This will replace database \"" + db + "\" with snapshot \"before\""), std::string::npos);
  EXPECT_EQ(count(session, "SELECT count(*) FROM orders"), 3);

  r = sb.run({"db", "snapshot", "restore", db, "before"}, "yes\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Restored database \"" + db + "\" from snapshot \"before\".\n");
  // The session was ended; the same credentials reach the old rows.
  EXPECT_FALSE(session.exec("SELECT 1").ok());
  Connection again = as(db, password);
  // The sum is 1 + 2 = 3 again; the rows from after the snapshot would have given 9.
  EXPECT_EQ(count(again, "SELECT sum(id) FROM orders"), 3);
  // PostgreSQL gives a new database to the role that creates it unless told otherwise, so a
  // restore has to hand ownership back. The database and the table are checked separately because
  // each has its own owner.
  EXPECT_EQ(*again.queryBool("SELECT pg_get_userbyid(datdba) = current_user FROM pg_database "
                             "WHERE datname = current_database()"),
            true);
  EXPECT_EQ(*again.queryBool("SELECT tableowner = current_user FROM pg_tables WHERE tablename = 'orders'"), true);
  again.close();

  // The snapshot stays, and restores again.
  r = sb.run({"db", "snapshot", "restore", db, "before", "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both sides are parsed first, so key order and spacing don't matter.
  EXPECT_EQ(parseJSON(r.out), parseJSON(R"({"database":")" + db + R"(","snapshot":"before","restored":true})"));
  // Snapshots are stored under the database's name, a slash and a further part. The pattern with
  // the slash leaves out the database itself and counts two: "before" and the one named by time.
  EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname LIKE '" + db + "/%'"), 2);

  // rm asks as db rm does; only yes removes.
  r = sb.run({"db", "snapshot", "rm", db, "before"}, "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("This will permanently delete snapshot \"before\" of database \"" + db + "\", taken "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Type \"yes\" to continue: Aborted.\n")) << r.err;
  EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname LIKE '" + db + "/%'"), 2);
  r = sb.run({"db", "snapshot", "rm", db, "before"}, "yes\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed snapshot \"before\" of database \"" + db + "\".\n");
  // Removing a snapshot that is already gone succeeds and reports removed as false. It needs
  // neither --yes nor an answer on stdin, as there is nothing to confirm.
  r = sb.run({"db", "snapshot", "rm", db, "before", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parseJSON(r.out)["removed"], false);
  EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname LIKE '" + db + "/%'"), 1);
}

TEST_F(DBSnapshot, RefusalsChangeNothing) {
  auto [db, password] = tracked("snaprefuse");
  auto untracked = uniqueName("snapbare");
  // Created straight on the server, so vesk has no record of it; listing it in made still gets it
  // dropped at the end.
  made.push_back(untracked);
  ASSERT_TRUE(admin.exec("CREATE DATABASE " + postgres::quoteIdentifier(untracked)).ok());
  ASSERT_EQ(sb.run({"db", "snapshot", "create", db, "kept"}).exit_code, 0);
  // Opened after the "kept" snapshot, which needed the database idle. From here on it is the one
  // session that makes create refuse, and it must outlive the refused restores.
  Connection session = as(db, password);
  const auto before = databases();

  // Each row is the arguments after "db snapshot" and the start of the expected error. Restores
  // carry --yes, so no prompt stands between them and the server. The rm row names a snapshot that
  // doesn't exist, which on a tracked database would exit 0; here the untracked database has to be
  // reported instead.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"create", db}, "database \"" + db + "\" has 1 session; a snapshot needs it idle"},
           {{"create", untracked}, "database \"" + untracked + "\" is not tracked by vesk"},
           {{"ls", untracked}, "database \"" + untracked + "\" is not tracked by vesk"},
           {{"restore", untracked, "kept", "--yes"}, "database \"" + untracked + "\" is not tracked by vesk"},
           {{"restore", db, "missing", "--yes"}, "database \"" + db + "\" has no snapshot \"missing\""},
           {{"rm", untracked, "missing"}, "database \"" + untracked + "\" is not tracked by vesk"},
           {{"create", db, "two words"}, "snapshot name \"two words\" is not a plain word"},
           {{"create", db, "x!"}, "snapshot name \"x!\" is not a plain word"},
           {{"restore", db, "../kept", "--yes"}, "snapshot name \"../kept\" is not a plain word"},
       }) {
    std::vector<std::string> full{"db", "snapshot"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = sb.run(full);
    EXPECT_EQ(r.exit_code, 1) << message;
    // Matches at position 0 only, so the message may go on after the part given in the table.
    EXPECT_EQ(r.err.rfind("Error: " + message, 0), 0u) << r.err;
  }
  // A slash in the name would put a new database where snapshots are kept, so db create refuses
  // it.
  auto r = sb.run({"db", "create", db + "/kept"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("which vesk keeps for snapshots"), std::string::npos) << r.err;
  EXPECT_EQ(databases(), before);
  EXPECT_TRUE(session.exec("SELECT 1").ok());

  // A state file from a newer vesk, and no server: refused before any work.
  std::string state = read_text(sb.vesk_home() + "/state.json");
  std::string newer = std::regex_replace(state, std::regex(R"("version": \d+)"), R"("version": 99)");
  // Guards the pattern: had it matched nothing, the commands below would run against a valid state
  // file and really do their work.
  ASSERT_NE(newer, state);
  write_text(sb.vesk_home() + "/state.json", newer);
  // With the session gone, create can't be refused for a busy database, which leaves the version
  // as the reason.
  session.close();
  for (const auto& args : std::vector<std::vector<std::string>>{{"create", db, "new"},
                                                                {"restore", db, "kept", "--yes"},
                                                                {"rm", db, "kept"}}) {
    std::vector<std::string> full{"db", "snapshot"};
    full.insert(full.end(), args.begin(), args.end());
    r = sb.run(full);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("state file version 99 is newer"), std::string::npos) << r.err;
  }
  // The valid state goes back first, so that the next failure comes from the connection and not
  // from the version.
  write_text(sb.vesk_home() + "/state.json", state);
  // This redirects the binary alone. The admin connection stays on the real server, so the final
  // comparison and the cleanup still see it.
  sb.env["VESK_TEST_POSTGRES_PORT"] = std::to_string(unusedPort());
  r = sb.run({"db", "snapshot", "create", db, "new"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("couldn't connect to postgres"), std::string::npos) << r.err;
  EXPECT_EQ(databases(), before);
}

TEST_F(DBSnapshot, DBRmNamesTheSnapshotsAndRemovesThemWithIt) {
  auto [db, password] = tracked("snaprm");
  ASSERT_EQ(sb.run({"db", "snapshot", "create", db, "one"}).exit_code, 0);
  ASSERT_EQ(sb.run({"db", "snapshot", "create", db, "two"}).exit_code, 0);
  auto r = sb.run({"db", "rm", db}, "no\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Its snapshots \"one\", \"two\" will be deleted too.\n"), std::string::npos) << r.err;
  // No slash in the pattern this time, so the database counts too: itself and two snapshots make
  // 3.
  EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname LIKE '" + db + "%'"), 3);

  // Here --json meets a prompt answered on stdin. Stdout must still parse as JSON, so the prompt
  // can't be written there.
  r = sb.run({"db", "rm", db, "--json"}, "yes\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parseJSON(r.out)["snapshots"], parseJSON(R"(["one","two"])"));
  EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname LIKE '" + db + "%'"), 0);
}

// The table holds 1 when the snapshot is taken and gets 2 afterwards. An untouched database
// therefore sums to 3 at the end, and a restored one would sum to 1.
TEST_F(DBSnapshot, InterruptedRestoreLeavesTheDatabaseAsItWas) {
  auto [db, password] = tracked("snapint");
  {
    Connection c = as(db, password);
    ASSERT_TRUE(c.exec("CREATE TABLE t (id int)").ok() && c.exec("INSERT INTO t VALUES (1)").ok());
  }
  ASSERT_EQ(sb.run({"db", "snapshot", "create", db, "s"}).exit_code, 0);
  {
    Connection c = as(db, password);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)").ok());
  }
  // Another session holds a lock on the database that the swap needs, so the
  // restore waits there, its copy built, until it is interrupted.
  auto blocker = postgres::ConnectAdmin();
  ASSERT_TRUE(blocker.ok());
  ASSERT_TRUE(blocker->exec("BEGIN").ok());
  // The comment is never committed: the open transaction keeps its lock on the database until the
  // ROLLBACK after the loop, so one blocker serves both signals.
  ASSERT_TRUE(blocker->exec("COMMENT ON DATABASE " + postgres::quoteIdentifier(db) + " IS 'held'").ok());

  for (int sig : {SIGINT, SIGTERM}) {
    pid_t pid = sb.start({"db", "snapshot", "restore", db, "s", "--yes"});
    ASSERT_GT(pid, 0);
    // A lock request that is not granted shows that the restore has reached the swap. A signal
    // sent earlier would interrupt some other stage. The view covers the whole server, so another
    // waiting session would satisfy this as well.
    EXPECT_TRUE(eventually([&] { return count(admin, "SELECT count(*) FROM pg_locks WHERE NOT granted") > 0; },
                           std::chrono::milliseconds(50)));
    ::kill(pid, sig);
    int status = 0;
    // Waiting for the process to end comes before the count below, so the cleanup has had its
    // chance to finish.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The process must exit by itself instead of dying from the signal, with the shell's usual
    // code: 130 for SIGINT (2) and 143 for SIGTERM (15).
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    // Only the database and its snapshot: the copy is gone.
    EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname LIKE '" + db + "%'"), 2) << sig;
  }
  ASSERT_TRUE(blocker->exec("ROLLBACK").ok());
  Connection c = as(db, password);
  EXPECT_EQ(count(c, "SELECT sum(id) FROM t"), 3);
}

// Only a snapshot's record makes a database a snapshot, and only vesk's mark
// makes one a leftover copy: a database of the same name without them is
// neither listed nor dropped, and the command naming it fails.
TEST_F(DBSnapshot, DatabasesAtSnapshotNamesWithoutProofAreLeftAlone) {
  auto [db, password] = tracked("snapproof");
  ASSERT_EQ(sb.run({"db", "snapshot", "create", db, "real"}).exit_code, 0);
  // The name "x" could be a snapshot's, so the commands given that name are tried on it. The two
  // names with a tilde stand in the way of restoring "real", a snapshot that does exist.
  struct Case {
    std::string part;                // the name beside db
    std::vector<std::string> args;   // the command that must refuse
  } cases[] = {
      {"x", {"rm", db, "x", "--yes"}},
      {"x", {"create", db, "x"}},
      {"x", {"restore", db, "x", "--yes"}},
      {"~restore", {"restore", db, "real", "--yes"}},
      {"~old", {"restore", db, "real", "--yes"}},
  };
  for (const auto& c : cases) {
    const std::string other = db + "/" + c.part;
    ASSERT_TRUE(admin.exec("CREATE DATABASE " + postgres::quoteIdentifier(other)).ok());
    // The database gets a comment, but not vesk's, so having some comment must not pass for the
    // mark. The doubled quote is SQL's way of writing one quote.
    ASSERT_TRUE(admin.exec("COMMENT ON DATABASE " + postgres::quoteIdentifier(other) + " IS 'somebody''s'").ok());
    auto ls = sb.run({"db", "snapshot", "ls", db, "--json"});
    ASSERT_EQ(ls.exit_code, 0) << ls.err;
    ASSERT_EQ(parseJSON(ls.out).size(), 1u) << ls.out;
    EXPECT_EQ(parseJSON(ls.out)[0]["snapshot"], "real");

    std::vector<std::string> full{"db", "snapshot"};
    full.insert(full.end(), c.args.begin(), c.args.end());
    auto r = sb.run(full);
    EXPECT_EQ(r.exit_code, 1) << c.part << " " << c.args[0];
    EXPECT_NE(r.err.find(quote(other)), std::string::npos) << r.err;
    EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname = " + postgres::quoteLiteral(other)), 1)
        << c.part << " " << c.args[0];
    // Dropped within the loop because "x" comes up three times and a second CREATE DATABASE of
    // that name would fail.
    ASSERT_TRUE(admin.exec("DROP DATABASE " + postgres::quoteIdentifier(other)).ok());
  }
  // db rm takes the database, its snapshots and the copies a killed
  // restore or import left (they carry vesk's mark), but not what merely
  // has a name beside it.
  const std::string other = db + "/~old";
  // This one gets no mark, unlike the three made next. Six databases then start with the name: the
  // tracked one, its snapshot, three marked copies and this one. After db rm just this one is
  // left, hence the count of 1.
  ASSERT_TRUE(admin.exec("CREATE DATABASE " + postgres::quoteIdentifier(other)).ok());
  for (std::string part : {"~restore", "~import", "~import-old"}) {
    const std::string left = postgres::quoteIdentifier(db + "/" + part);
    ASSERT_TRUE(admin.exec("CREATE DATABASE " + left).ok());
    ASSERT_TRUE(admin.exec("COMMENT ON DATABASE " + left + " IS " + postgres::quoteLiteral(postgres::kCopyMarker)).ok());
  }
  auto r = sb.run({"db", "rm", db, "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname LIKE " + postgres::quoteLiteral(db + "%")), 1);
  ASSERT_TRUE(admin.exec("DROP DATABASE " + postgres::quoteIdentifier(other)).ok());
}

// A restore puts back the data and keeps what belongs to the database
// itself rather than to its data.
TEST_F(DBSnapshot, RestoreKeepsSettingsGrantsAndComment) {
  auto [db, password] = tracked("snapkeep");
  const std::string ident = postgres::quoteIdentifier(db);
  const std::string reader = uniqueName("snapkeep_reader");
  // The role receives a setting and a grant below. PostgreSQL won't drop a role that still holds
  // privileges on a database, so the cleanup drops the database before the role.
  ASSERT_TRUE(admin.exec("CREATE ROLE " + postgres::quoteIdentifier(reader)).ok());
  // Taken before any of the changes, so a restore that took these properties from the snapshot
  // would lose them and fail the comparison.
  ASSERT_EQ(sb.run({"db", "snapshot", "create", db, "s"}).exit_code, 0);
  // Each query finds the database by name, since the one in place after a restore is a copy
  // swapped in and need not have the same oid. The search_path case mixes names with a dollar
  // sign, a space and capitals, which must survive being quoted and set again.
  struct Case {
    std::string what;
    std::string change;  // made after the snapshot
    std::string shown;   // a query whose answer the restore must keep
  } cases[] = {
      {"setting", "ALTER DATABASE " + ident + " SET search_path TO \"$user\", \"Odd Schema\", public",
       "SELECT string_agg(c, ' | ' ORDER BY c) FROM pg_db_role_setting s, unnest(s.setconfig) c "
       "WHERE setdatabase = (SELECT oid FROM pg_database WHERE datname = " + postgres::quoteLiteral(db) + ")"},
      {"role setting", "ALTER ROLE " + postgres::quoteIdentifier(reader) + " IN DATABASE " + ident +
                           " SET work_mem TO '7MB'",
       "SELECT string_agg(pg_get_userbyid(setrole) || ':' || array_to_string(setconfig, ','), ' | ' ORDER BY setrole) "
       "FROM pg_db_role_setting WHERE setdatabase = (SELECT oid FROM pg_database WHERE datname = " +
           postgres::quoteLiteral(db) + ")"},
      {"grant", "REVOKE CONNECT, TEMPORARY ON DATABASE " + ident + " FROM PUBLIC",
       "SELECT datacl::text FROM pg_database WHERE datname = " + postgres::quoteLiteral(db)},
      {"grant to a role", "GRANT CONNECT ON DATABASE " + ident + " TO " + postgres::quoteIdentifier(reader),
       "SELECT datacl::text FROM pg_database WHERE datname = " + postgres::quoteLiteral(db)},
      {"comment", "COMMENT ON DATABASE " + ident + " IS 'the shop''s data'",
       "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = " + postgres::quoteLiteral(db)},
  };
  // The changes pile up on one database, so each later restore also has to cope with those made
  // before it.
  for (const auto& c : cases) {
    ASSERT_TRUE(admin.exec(c.change).ok()) << c.what;
    auto before = admin.queryText(c.shown);
    ASSERT_TRUE(before.ok()) << c.what << ": " << before.error().message();
    auto r = sb.run({"db", "snapshot", "restore", db, "s", "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto after = admin.queryText(c.shown);
    ASSERT_TRUE(after.ok()) << c.what << ": " << after.error().message();
    EXPECT_EQ(*after, *before) << c.what;
  }
  // The revoked connect right still holds for everyone else; the owner
  // still gets in; nothing is left beside the database.
  EXPECT_EQ(*admin.queryBool("SELECT has_database_privilege('public', " + postgres::quoteLiteral(db) + ", 'CONNECT')"),
            false);
  Connection owner = as(db, password);
  // With the slash in the pattern, the one match is snapshot "s"; a copy left behind by any of the
  // five restores would raise the count.
  EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_database WHERE datname LIKE " + postgres::quoteLiteral(db + "/%")), 1);
  owner.close();
  (void)admin.exec("DROP DATABASE " + ident + " WITH (FORCE)");
  (void)admin.exec("DROP ROLE " + postgres::quoteIdentifier(reader));
}

}  // namespace
}  // namespace vesk::testing
