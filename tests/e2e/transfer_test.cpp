// vesk db import and export through the built binary, against a stack of
// the test's own on a real engine: every format out and back in, what the
// load keeps and what it leaves out, and bad input that must change
// nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "harness/engine.h"
#include "harness/run_vesk.h"
#include "harness/stack.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/subprocess.h"

namespace vesk::testing {
namespace {

// A text that does not parse fails the test but does not stop it; the caller then goes on with
// whatever value is left.
json::Value parsed(const std::string& text) {
  json::Value v;
  std::string err;
  EXPECT_TRUE(json::parse(text, v, err)) << text;
  return v;
}


// Returns 0 when stat fails, so a missing file shows up as a mismatch against modes such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool hostHas(const std::string& tool) { return !proc::find_program(tool).empty(); }

// One stack for the suite: starting it is the slow part.
class DBTransfer : public ::testing::Test {
 protected:
  // Runs once after the last test. stack_ is still null when no test got past the checks in SetUp.
  // The stack is removed before the sandbox it was installed from is destroyed.
  static void TearDownTestSuite() {
    if (stack_) stack_->remove();
    stack_.reset();
    sandbox_.reset();
  }

  void SetUp() override {
    REQUIRE_ENGINE();
    // Only the first test to get here starts the stack. The check for an existing one must stay
    // inside this block, because later tests would find the suite's own.
    if (!stack_) {
      REQUIRE_NO_STACK();
      sandbox_ = std::make_unique<Sandbox>();
      home_ = sandbox_->root() + "/vesk-home";
      sandbox_->env["VESK_HOME"] = home_;
      stack_ = std::make_unique<OwnStack>();
      ASSERT_TRUE(stack_->install(*sandbox_, home_));
      // Only db is needed here. With --wait, Compose returns once the service is healthy, so tests
      // can connect at once.
      auto up = stack_->compose({"up", "-d", "--wait", "db"});
      ASSERT_EQ(up.exit_code, 0) << up.err;
    }
    // serial_ goes up once per test, which gives each test its own directory and, through tracked,
    // its own database names.
    dir = sandbox_->root() + "/files-" + std::to_string(++serial_);
    ASSERT_EQ(runIn({"mkdir", "-p", dir}).exit_code, 0);
  }

  // Const, because all tests share the one sandbox. A test that has to change it goes through
  // sandbox_ and must put it back.
  const Sandbox& sb() const { return *sandbox_; }

  // A new tracked database, empty.
  std::string tracked(const std::string& base) {
    // With base "xfer", process 4242 and the first test this gives xfer4242_1. The name is pasted
    // into SQL without quotes, so base must be a lower-case identifier.
    std::string db = base + std::to_string(::getpid()) + "_" + std::to_string(serial_);
    RunResult r = sb().run({"db", "create", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return db;
  }

  // A tracked database holding a table of the role's, a sequence, a view,
  // a setting, a grant and a comment at the database level.
  std::string seeded(const std::string& base) {
    const std::string db = tracked(base);
    // Roles belong to the whole server and outlive a database, so a second seeded call finds
    // xfer_reader already there. The settings, grant and comment belong to the database itself and
    // not to its content.
    sql("vesk", "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'xfer_reader') THEN "
                "CREATE ROLE xfer_reader; END IF; END$$;"
                "ALTER DATABASE " + db + " SET search_path = app, public;"
                "ALTER DATABASE " + db + " SET work_mem = '8MB';"
                "GRANT TEMPORARY ON DATABASE " + db + " TO xfer_reader;"
                "COMMENT ON DATABASE " + db + " IS 'the shop''s data';");
    // SET ROLE makes the project's role, named like the database, the owner of everything created
    // here. The labels hold a tab and quotes, which a dump has to escape. Prices are g * 1.5, so
    // app.cheap has 6 rows: the sixth costs 9.0, the seventh 10.5.
    sql(db, "SET ROLE " + db + ";"
            "CREATE SCHEMA app;"
            "CREATE TABLE app.items (id serial PRIMARY KEY, label text, price numeric);"
            "INSERT INTO app.items (label, price) SELECT 'item ' || g || E'\\ttab ''q''', g * 1.5 "
            "FROM generate_series(1, 500) g;"
            "CREATE VIEW app.cheap AS SELECT * FROM app.items WHERE price < 10;");
    return db;
  }

  // What an import must reproduce and keep, in one line.
  std::string fingerprint(const std::string& db) {
    // For a seeded database the line starts with "500/187875.0/". The owners part is a single name
    // only when all relations in app share one owner. In SQL, joining with NULL gives NULL, so a
    // lost comment empties its whole part and changes the line.
    return sql(db, "SELECT count(*) || '/' || sum(price) || '/' || max(label) FROM app.items") + " | " +
           sql(db, "SELECT count(*) FROM app.cheap") + " | " +
           sql(db, "SELECT last_value FROM app.items_id_seq") + " | owners " +
           sql(db, "SELECT string_agg(DISTINCT pg_get_userbyid(relowner), ',') FROM pg_class c "
                   "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'app'") + " | " +
           sql("vesk", "SELECT array_to_string(setconfig, ';') FROM pg_db_role_setting s JOIN pg_database d "
                       "ON d.oid = s.setdatabase WHERE d.datname = '" + db + "'") + " | " +
           sql("vesk", "SELECT has_database_privilege('xfer_reader', '" + db + "', 'TEMPORARY')::text || ' ' || "
                       "shobj_description(oid, 'pg_database') || ' ' || pg_get_userbyid(datdba) "
                       "FROM pg_database WHERE datname = '" + db + "'");
  }

  // The server's databases once vesk is done: an import drops the one it
  // replaced after returning, under vesk's lock.
  std::string databases() {
    // Taking the lock waits for a vesk process that still holds it, and it is kept until the query
    // has run. If the file cannot be opened, the query runs without waiting.
    fs::Fd lock(::open((home_ + "/state.json.lock").c_str(), O_RDWR | O_CLOEXEC));
    if (lock.valid()) (void)::flock(lock.get(), LOCK_EX);
    // Sorted, so that two lists can be compared as plain strings.
    return sql("vesk", "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database");
  }

  // Static, because gtest creates a new fixture object per test while the stack has to last for
  // the suite.
  static std::unique_ptr<Sandbox> sandbox_;
  static std::unique_ptr<OwnStack> stack_;
  static std::string home_;
  static int serial_;
  std::string dir;
};

std::unique_ptr<Sandbox> DBTransfer::sandbox_;
std::unique_ptr<OwnStack> DBTransfer::stack_;
std::string DBTransfer::home_;
int DBTransfer::serial_ = 0;

// Every format makes the same round trip: export or build the file, alter the database, import,
// and compare the fingerprint with the one taken at the start.
TEST_F(DBTransfer, EveryFormatGoesOutAndComesBack) {
  const std::string db = seeded("xfer");
  const std::string before = fingerprint(db);
  // Makes sure of the starting point: if the seeded objects did not all belong to the project's
  // role, the later comparisons would prove nothing about owners.
  ASSERT_NE(before.find("owners " + db + " |"), std::string::npos) << before;

  struct Case {
    std::string file;         // written by export, or made from another export
    std::string formatFlag;   // --format, when the name should not decide
    std::string from;         // an exported file this one is made from...
    std::vector<std::string> make;  // ...by this host command (with from and file appended)
    std::string format;       // what import reports
  };
  // The order matters: the compressed variants are built from the out.sql of the second case, and
  // the checks by hand further down reuse out.dump and out.sql.
  const std::vector<Case> cases = {
      {"out.dump", "", "", {}, "custom"},
      {"out.sql", "", "", {}, "sql"},
      {"out.sql.gz", "", "", {}, "sql.gz"},
      {"plain", "sql", "", {}, "sql"},
      {"out.sql.bz2", "", "out.sql", {"sh", "-c", "bzip2 -c \"$1\" > \"$2\"", "sh"}, "sql.bz2"},
      {"out.sql.xz", "", "out.sql", {"sh", "-c", "xz -c \"$1\" > \"$2\"", "sh"}, "sql.xz"},
      {"out.sql.zst", "", "out.sql", {"sh", "-c", "zstd -q -c \"$1\" > \"$2\"", "sh"}, "sql.zst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/" + c.file;
    if (c.from.empty()) {
      std::vector<std::string> args = {"db", "export", db, path, "--json"};
      // "plain" has no ending to choose a format by, so it needs the flag.
      if (!c.formatFlag.empty()) args.insert(args.end(), {"--format", c.formatFlag});
      RunResult r = sb().run(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      auto out = parsed(r.out);
      EXPECT_EQ(out["path"], path);
      EXPECT_EQ(out["format"], c.formatFlag.empty() ? c.format : c.formatFlag);
      // Guards against a file that holds little more than a header; 500 rows take more than that
      // in every format exported here.
      EXPECT_GT(out["bytes"].get<int64_t>(), 1000);
      // Rows of a real database are their owner's alone.
      EXPECT_EQ(modeOf(path), 0600u);
    } else {
      // The third element is the shell command, and its first word is the tool: "bzip2 -c ..."
      // gives bzip2. A host without the tool skips that case.
      if (!hostHas(c.make[2].substr(0, c.make[2].find(' ')))) continue;
      std::vector<std::string> make = c.make;
      // After sh -c and its command, the extra "sh" becomes $0, so the source file is $1 and the
      // target $2.
      make.insert(make.end(), {dir + "/" + c.from, path});
      ASSERT_EQ(runIn(make).exit_code, 0);
    }
    // Decompression happens in the db container, so what counts is its zstd and not the host's.
    // Without one, the import must fail and leave the database as it was.
    if (c.format == "sql.zst" && docker({"exec", "vesk-db-1", "sh", "-c", "command -v zstd"}).exit_code != 0) {
      RunResult r = sb().run({"db", "import", db, path, "--yes", "--json"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find("the db container has no zstd to decompress the dump"), std::string::npos) << r.err;
      EXPECT_EQ(fingerprint(db), before);
      continue;
    }
    // Changed in between, so the import has something to undo.
    sql(db, "DELETE FROM app.items WHERE id % 2 = 0; CREATE TABLE stray (x int);");
    RunResult r = sb().run({"db", "import", db, path, "--yes", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto out = parsed(r.out);
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    // The keys are compared in the order they were written. Without --snapshot there must be no
    // snapshot key.
    EXPECT_EQ(keys, (std::vector<std::string>{"database", "format", "bytes", "tables", "seconds"}));
    EXPECT_EQ(out["database"], db);
    EXPECT_EQ(out["format"], c.format);
    EXPECT_EQ(out["tables"], 1);
    // The size reported is that of the file as it lies on disk, compressed or not.
    EXPECT_EQ(out["bytes"].get<int64_t>(), static_cast<int64_t>(read_text(path).size()));
    EXPECT_EQ(fingerprint(db), before);
    // The import must not leave behind a database whose name starts with this one's followed by
    // "/~".
    EXPECT_EQ(databases().find(db + "/~"), std::string::npos) << databases();
  }

  // pg_dump's tar and directory archives, made by hand in the container.
  for (std::string format : {"tar", "directory"}) {
    SCOPED_TRACE(format);
    // The first letter of the format gives -Ft or -Fd. The old path is removed first because the
    // tar round leaves a file where the directory round needs to create a directory.
    ASSERT_EQ(docker({"exec", "vesk-db-1", "sh", "-c",
                      "rm -rf /tmp/xfer && pg_dump -U vesk -F" + format.substr(0, 1) + " -f /tmp/xfer " + db})
                  .exit_code,
              0);
    const std::string path = dir + "/hand-" + format;
    ASSERT_EQ(docker({"cp", "vesk-db-1:/tmp/xfer", path}).exit_code, 0);
    sql(db, "DELETE FROM app.items WHERE id > 10");
    RunResult r = sb().run({"db", "import", db, path, "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Position 0 means that the line opens the output, with nothing printed before it.
    EXPECT_EQ(r.out.find("Imported " + path + " (" + format + ", "), 0u) << r.out;
    EXPECT_NE(r.out.find("into database \"" + db + "\": 1 table in "), std::string::npos) << r.out;
    EXPECT_EQ(fingerprint(db), before);
  }

  // By hand, too: pg_restore takes the archive, psql the script.
  sql("vesk", "DROP DATABASE IF EXISTS xfer_hand; CREATE DATABASE xfer_hand");
  // Shows that an exported file does not depend on vesk: PostgreSQL's own tools must be able to
  // load it.
  ASSERT_EQ(docker({"cp", dir + "/out.dump", "vesk-db-1:/tmp/out.dump"}).exit_code, 0);
  auto restored = docker({"exec", "vesk-db-1", "pg_restore", "-U", "vesk", "--exit-on-error", "-d", "xfer_hand",
                          "/tmp/out.dump"});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(sql("xfer_hand", "SELECT count(*) FROM app.items"), "500");
  // Created afresh, as the script's CREATE statements would clash with the objects pg_restore has
  // just made.
  sql("vesk", "DROP DATABASE xfer_hand; CREATE DATABASE xfer_hand");
  // The script goes in through -i on standard input. Without ON_ERROR_STOP, psql would carry on
  // after a failed statement and still exit with 0.
  auto script = docker({"exec", "-i", "vesk-db-1", "psql", "-U", "vesk", "-v", "ON_ERROR_STOP=1", "-q", "-d",
                        "xfer_hand"},
                       read_text(dir + "/out.sql"));
  EXPECT_EQ(script.exit_code, 0) << script.err;
  EXPECT_EQ(sql("xfer_hand", "SELECT count(*) FROM app.items"), "500");
  sql("vesk", "DROP DATABASE xfer_hand");

  // Standard output and standard input.
  RunResult out = sb().run({"db", "export", db, "--format", "sql"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("CREATE TABLE app.items"), std::string::npos);
  sql(db, "TRUNCATE app.items");
  // Standard input carries the dump here, so it cannot also answer a prompt, and --yes is
  // required.
  RunResult in = sb().run({"db", "import", db, "-", "--yes"}, out.out);
  ASSERT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out.find("Imported standard input (sql, "), 0u) << in.out;
  EXPECT_EQ(fingerprint(db), before);
}

TEST_F(DBTransfer, TheDumpsOwnersAndGrantsGiveWayToTheProjectsRole) {
  const std::string db = seeded("xown");
  // As another server's dump reads: owners and grants of roles missing
  // here, and of a role this one may not act as.
  write_text(dir + "/foreign.sql",
             "--\n-- PostgreSQL database dump\n--\n\n"
             "SET client_encoding = 'UTF8';\n"
             "CREATE TABLE public.orders (id integer, note text);\n"
             "ALTER TABLE public.orders OWNER TO prod_owner;\n"
             "ALTER TABLE public.orders OWNER TO xfer_reader;\n"
             "COPY public.orders (id, note) FROM stdin;\n1\tfirst\n2\tALTER TABLE x OWNER TO y;\n\\.\n"
             "GRANT SELECT ON TABLE public.orders TO prod_reader;\n"
             "GRANT SELECT ON TABLE public.orders TO xfer_reader;\n"
             "\n--\n-- PostgreSQL database dump complete\n--\n\n");
  RunResult r = sb().run({"db", "import", db, dir + "/foreign.sql", "--yes", "--snapshot", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = parsed(r.out);
  std::string snapshot = out["snapshot"];
  EXPECT_EQ(snapshot.rfind("pre-import-", 0), 0u) << snapshot;
  // Both OWNER TO lines had to give way, the one for a role that is missing and the one for
  // xfer_reader, which does exist.
  EXPECT_EQ(sql(db, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'orders'"), db);
  // The second row's text looks like an ownership statement but is COPY data, so it must arrive
  // unchanged.
  EXPECT_EQ(sql(db, "SELECT string_agg(note, ',' ORDER BY id) FROM orders"), "first,ALTER TABLE x OWNER TO y;");
  // A grant to a role that exists here stays.
  EXPECT_EQ(sql(db, "SELECT has_table_privilege('xfer_reader', 'orders', 'SELECT')"), "t");
  // to_regclass gives NULL for an unknown name: the import replaces the old content and does not
  // merge into it.
  EXPECT_EQ(sql(db, "SELECT to_regclass('app.items') IS NULL"), "t");

  // The snapshot taken first holds what was there.
  r = sb().run({"db", "snapshot", "restore", db, snapshot, "--yes"});
  // Restoring must bring back app.items, which the import has just removed, with all of its rows.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sql(db, "SELECT count(*) FROM app.items"), "500");
}

// The dump is the owner's alone once a row is in it; a schema without rows
// (a view made WITH NO DATA among it, which refuses to be read) is not.
TEST_F(DBTransfer, TheFileIsPrivateOnceTheDatabaseHoldsARow) {
  const std::string db = tracked("xmode");
  // The changes add up on one database. First there are no rows at all, then the refreshed view
  // alone holds one, then the view is gone and the table holds one. The mode is the one expected
  // before the umask is applied.
  struct Case {
    std::string change;
    mode_t mode;
  } cases[] = {
      {"SET ROLE " + db + "; CREATE TABLE t (x int); "
       "CREATE MATERIALIZED VIEW m AS SELECT 1 AS one WITH NO DATA", 0644},
      {"REFRESH MATERIALIZED VIEW m", 0600},
      {"DROP MATERIALIZED VIEW m; INSERT INTO t VALUES (1)", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    sql(db, c.change);
    // The distance from the start of the array is the case's index, which gives 0.dump, 1.dump and
    // 2.dump.
    const std::string path = dir + "/" + std::to_string(&c - cases) + ".dump";
    RunResult r = sb().run({"db", "export", db, path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, 0644 stays 0644; with 077 it becomes 0600.
    EXPECT_EQ(modeOf(path), c.mode & ~mask);
  }
}

TEST_F(DBTransfer, BadInputChangesNothing) {
  const std::string db = seeded("xbad");
  const std::string before = fingerprint(db);
  // Compared after each case, so that a failed import cannot leave an extra database on the
  // server.
  const std::string servers = databases();

  // The length is given because the bytes include a zero, at which the string would otherwise end.
  write_text(dir + "/random.bin", std::string("\x01\x02\x03\x00\xff\xfe", 6) + std::string(5000, '\x07'));
  // Valid statements stand on both sides of the failing one, so the load has already created a
  // table and a row when it stops.
  write_text(dir + "/halfway.sql", "CREATE TABLE early (id int);\nINSERT INTO early VALUES (1);\n"
                                   "SELECT no_such_function();\nCREATE TABLE late (id int);\n");
  // Has the opening lines of a pg_dump script but not the closing "dump complete" comment that
  // foreign.sql has above. That is how a cut file can be told from a short one.
  write_text(dir + "/cut.sql", "--\n-- PostgreSQL database dump\n--\n\nCREATE TABLE cut (id int);\n");
  ASSERT_EQ(sb().run({"db", "export", db, dir + "/full.sql.gz"}).exit_code, 0);
  std::string gz = read_text(dir + "/full.sql.gz");
  // Keeps the first two thirds: the gzip header is intact, and the fault shows only when the data
  // runs out.
  write_text(dir + "/truncated.sql.gz", gz.substr(0, gz.size() * 2 / 3));
  ASSERT_EQ(runIn({"mkdir", dir + "/empty-dir"}).exit_code, 0);
  // A valid tar archive, but it holds only a script and not what pg_dump puts into its own.
  ASSERT_EQ(runIn({"tar", "-cf", dir + "/wrapped.tar", "-C", dir, "cut.sql"}).exit_code, 0);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // part of the message
    // A command put in front of vesk, for a case that needs special conditions to run under.
    std::vector<std::string> launcher = {};
  };
  const std::vector<Case> cases = {
      {"not a dump", {"db", "import", db, dir + "/random.bin", "--yes"}, "random.bin is not a dump"},
      {"a directory without an archive", {"db", "import", db, dir + "/empty-dir", "--yes"},
       "no pg_dump directory archive"},
      {"a tar pg_dump did not write", {"db", "import", db, dir + "/wrapped.tar", "--yes"},
       "wrapped.tar is not a dump: a tar archive pg_dump did not write"},
      {"truncated gzip", {"db", "import", db, dir + "/truncated.sql.gz", "--yes"}, "importing into database \"" + db + "\": "},
      {"SQL failing halfway", {"db", "import", db, dir + "/halfway.sql", "--yes"},
       "function no_such_function() does not exist"},
      {"a pg_dump script cut short", {"db", "import", db, dir + "/cut.sql", "--yes"}, "the dump ends early"},
      {"missing file", {"db", "import", db, dir + "/nothing.sql", "--yes"}, "nothing.sql does not exist"},
      {"untracked database", {"db", "import", "vesk", dir + "/halfway.sql", "--yes"},
       "database \"vesk\" is not tracked by vesk"},
      {"standard input without --yes", {"db", "import", db, "-"}, "importing from standard input needs --yes"},
      {"unknown export format", {"db", "export", db, dir + "/x.dump", "--format", "zip"}, "unknown dump format"},
      {"export of an untracked database", {"db", "export", "vesk", dir + "/x.dump"}, "is not tracked by vesk"},
      // A size limit of a kilobyte or two stands in for a full disk.
      {"disk full on export", {"db", "export", db, dir + "/x.dump"}, "file too large",
       {"sh", "-c", "ulimit -f 2; exec \"$@\"", "sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r;
    if (c.launcher.empty()) {
      r = sb().run(c.args);
    } else {
      // sb() is const, so the shared sandbox is changed directly. The launcher is cleared right
      // after the run, or later cases and tests would run under the limit too.
      Sandbox& limited = *sandbox_;
      limited.launcher = c.launcher;
      r = limited.run(c.args);
      limited.launcher.clear();
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fingerprint(db), before);
    EXPECT_EQ(databases(), servers);
  }
  // Nothing written under the export's name, nor beside it.
  auto names = list_dir(dir);
  // Directory entries come in no fixed order. Three cases name x.dump as their target, and its
  // absence from the list shows that none of them left a file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cut.sql", "empty-dir", "full.sql.gz", "halfway.sql", "random.bin",
                                             "truncated.sql.gz", "wrapped.tar"}));

  // Declining changes nothing either.
  RunResult r = sb().run({"db", "import", db, dir + "/halfway.sql"}, "no\n");
  // A refusal exits with 0, unlike the cases above, which are errors and exit with 1.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("This will replace every object and row of database \"" + db + "\" with the sql dump"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Aborted."), std::string::npos);
  EXPECT_EQ(fingerprint(db), before);
}

TEST_F(DBTransfer, AnInterruptedImportLeavesTheDatabaseAsItWas) {
  const std::string db = seeded("xint");
  const std::string before = fingerprint(db);
  const std::string servers = databases();
  // The sleep sits between two tables, so the signal arrives when the load has already changed
  // something and is far from done.
  write_text(dir + "/slow.sql", "CREATE TABLE started (id int);\nSELECT pg_sleep(60);\nCREATE TABLE never (id int);\n");
  pid_t pid = sb().start({"db", "import", db, dir + "/slow.sql", "--yes"});
  // In LIKE an underscore matches any character, so it is escaped. The query's own session is left
  // out of the count.
  const std::string sleeping = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg\\_sleep(60)%' "
                               "AND pid <> pg_backend_pid()";
  // Waits up to 300 times a tenth of a second, about 30 seconds, which is well within the 60 the
  // script sleeps. The assertion below fails the test if the sleep never showed up.
  for (int i = 0; i < 300 && sql("vesk", sleeping) != "1"; ++i) ::usleep(100'000);
  ASSERT_EQ(sql("vesk", sleeping), "1");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus 2, the number of SIGINT. WIFEXITED shows that vesk ended by itself with that
  // code and was not killed by the signal.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // The load was ended inside the server too, and its copy is gone.
  EXPECT_EQ(sql("vesk", sleeping), "0");
  EXPECT_EQ(databases(), servers);
  EXPECT_EQ(fingerprint(db), before);
}

TEST_F(DBTransfer, ProgressOnlyOnATerminal) {
  const std::string db = seeded("xtty");
  // On a terminal, progress and result are both looked for in out, unlike in the piped runs, where
  // standard error is separate.
  RunResult r = sb().run_on_terminal({"db", "export", db, dir + "/a.dump"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Exporting " + db + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Exported database \"" + db + "\" to " + dir + "/a.dump (custom, "), std::string::npos);
  r = sb().run_on_terminal({"db", "import", db, dir + "/a.dump", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Importing into " + db + ": "), std::string::npos) << r.out;
  // The import's progress is also expected to show an amount "of" a total, which is not asked of
  // the export above.
  EXPECT_NE(r.out.find(" of "), std::string::npos) << r.out;
  // Off a terminal: the result alone.
  r = sb().run({"db", "import", db, dir + "/a.dump", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vesk::testing
