// The fork commands as whole processes: refusals and records without
// Docker, then a sample project with a database on a real engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "forks/forks.h"
#include "postgres/admin.h"
#include "harness/engine.h"
#include "harness/postgres_server.h"
#include "harness/run_vesk.h"
#include "harness/stack.h"
#include "harness/wait.h"
#include "state/state.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/timefmt.h"

// Runs the project fork commands as child processes and checks their exit codes, their output,
// state.json, the generated files and the server's own catalog. ForkCLI works from state records
// the tests write themselves, ForkPostgres adds a live server, and ForkStackTest adds a compose
// stack, a git worktree and a sample project. ForkCopyTest and ForkConcurrencyTest build on that
// stack with a table big enough for a copy to be caught while it runs. Each fixture drives one
// Sandbox whose cwd, env and launcher stay set from one run to the next, so a test must set the
// directory before the command that depends on it.
extern char** environ;

namespace vesk {
namespace {

using testing::docker;
using testing::eventually;
using testing::read_text;
using testing::RunResult;
using testing::Sandbox;
using testing::sql;
using testing::write_text;

// A failed ASSERT returns from this helper only, not from its caller: the failure is recorded, but
// the lines after the call still run.
void mkdirs(const std::string& path) { ASSERT_TRUE(fs::mkdir_all(path, 0755).ok()) << path; }

// The whole stderr of a refused command. Comparing it with EXPECT_EQ also proves that no progress
// or warning line came before the error.
std::string failure(const std::string& message) { return "Error: " + message + "\n"; }

// Looks at the path itself with lstat, so a link whose target is gone still counts as there. A
// test that expects a directory to be removed would notice a dangling link left in its place.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Text that does not parse is recorded as a failure and v is still returned, so callers go on with
// whatever the parser left in it.
json::Value parsed(const std::string& text) {
  json::Value v;
  std::string err;
  EXPECT_TRUE(json::parse(text, v, err)) << text;
  return v;
}

// Keeps the order in which the object is walked. Comparing the result with kForkKeys therefore
// checks the order of the fields as well as their names.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// The fields of one fork in --json output, in the order they are printed. The literal JSON in
// ExistingForkPrintedAgainOrRefusedElsewhere spells out the same order, so a new field has to be
// added in both places.
const std::vector<std::string> kForkKeys = {"id",         "source_project", "path",       "database",
                                            "config_dir", "hostname",       "created_at", "synced_at"};

// A home in VESK_HOME, the project "shop" with its central files, and a
// second worktree of it beside the checkout.
class ForkCLI : public ::testing::Test {
 protected:
  // Both directories declare the same project name, as two worktrees of one repository would, and
  // each gets a sub directory so commands can be started below the root. No state.json is written
  // here: a test that needs records calls writeState, and ListInTextAndJSON relies on starting
  // without the file.
  void SetUp() override {
    home = sb.root() + "/vesk-home";
    checkout = sb.root() + "/src/shop";
    worktree = sb.root() + "/src/shop-feature";
    sb.env["VESK_HOME"] = home;
    for (const auto& dir : {checkout, worktree}) {
      mkdirs(dir + "/sub");
      write_text(dir + "/vesk.yml", "project: shop\nresources:\n  postgres: true\n");
      write_text(dir + "/compose.yml", "services: {}\n");
    }
    mkdirs(home + "/projects/shop");
    write_text(home + "/projects/shop/env", "APP_URL=https://shop.vesk.test\n");
    write_text(home + "/projects/shop/compose.vesk.yml", "services: {}\n");
  }

  // Replaces the whole state, so st must hold every record the next command should see. The extra
  // parentheses are needed because the preprocessor would otherwise split the macro argument at
  // the comma inside the braces.
  void writeState(const state::State& st) { ASSERT_TRUE((state::Manager{home + "/state.json", ""}.Write(st).ok())); }
  std::string stateText() { return read_text(home + "/state.json"); }

  // Builds the record from the id the way the commands print it: a-111111 gives the database
  // a_111111, the directory projects/a-111111 under home and the host a-111111.vesk.test. Nothing
  // is created on disk or on a server.
  state::Fork forkRecord(const std::string& id, const std::string& path) {
    // Seconds and nanoseconds. 1900000000 is 2030-03-17T17:46:40Z and 120000000 ns is .12 s, so
    // the JSON shows 2030-03-17T17:46:40.12Z with the trailing zeros dropped. A fixed time lets a
    // test compare the output literally.
    Time t{1900000000, 120000000};
    return {id, "shop", path, forks::postgresName(id), home + "/projects/" + id, id + ".vesk.test", t, t};
  }

  Sandbox sb;
  std::string home, checkout, worktree;
};

TEST_F(ForkCLI, RefusalsChangeNothing) {
  state::State st = state::DefaultState();
  st.Forks["other-fork-123456"] = forkRecord("other-fork-123456", checkout);
  writeState(st);
  const std::string before = stateText();
  sb.cwd = worktree + "/sub";

  // The cases also pin the order of the checks. Without --yes, sync asks for it even when the fork
  // is unknown, so nosuch gets the same message as a real id; with --yes the unknown fork is
  // reported. The last create gets as far as the database check because the state has no record
  // for shop yet.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"sync", "other-fork-123456"}, "fork sync replaces all data in the fork database \u2014 rerun with --yes"},
      {{"rm", "other-fork-123456"},
       "fork rm deletes the fork database, its snapshots and generated config \u2014 rerun with --yes"},
      {{"sync", "nosuch"}, "fork sync replaces all data in the fork database \u2014 rerun with --yes"},
      {{"up", "Other Fork"}, "unknown fork \"Other Fork\""},
      {{"down", "nosuch"}, "unknown fork \"nosuch\""},
      {{"sync", "nosuch", "--yes"}, "stopping fork before sync: unknown fork \"nosuch\""},
      {{"rm", "nosuch", "-y"}, "stopping fork before removal: unknown fork \"nosuch\""},
      {{"create", "!!!"}, "fork id must contain letters or numbers"},
      {{"create", "Feature X"}, "project \"shop\" has no Vesk-managed database"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"project", "fork"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = sb.run(args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, failure(c.message)) << c.args[0];
  }

  // The fork's database name taken by another record.
  st.Databases["shop"] = {"shop", "shop", "pw", {}};
  // The name Feature X becomes the id feature-x-b4e1d2 and the database feature_x_b4e1d2. The shop
  // record has to be there as well, or create would stop earlier with the message about no
  // Vesk-managed database. A record alone is enough for the refusal; no such database was ever
  // made.
  st.Databases["feature_x_b4e1d2"] = {"feature_x_b4e1d2", "feature_x_b4e1d2", "pw", {}};
  writeState(st);
  const std::string tracked = stateText();
  RunResult taken = sb.run({"project", "fork", "create", "Feature X"});
  EXPECT_EQ(taken.err, failure("database \"feature_x_b4e1d2\" is already tracked by Vesk"));
  EXPECT_EQ(stateText(), tracked);

  // Takes the resources section out of the worktree's vesk.yml. The clashing database record is
  // still in the state, so getting this message shows that the project file is checked before the
  // name.
  write_text(worktree + "/vesk.yml", "project: shop\n");
  RunResult noPostgres = sb.run({"project", "fork", "create", "Feature X"});
  EXPECT_EQ(noPostgres.err, failure("project \"shop\" does not declare resources.postgres: true in vesk.yml"));
  EXPECT_EQ(stateText(), tracked);
  EXPECT_FALSE(exists(home + "/projects/feature-x-b4e1d2"));
}

// A fork may take neither the checkout the project runs from nor another
// project's central directory; both are refused before any server work.
TEST_F(ForkCLI, RefusesTheActiveCheckoutAndAnotherProjectsDirectory) {
  state::State st = state::DefaultState();
  st.Databases["shop"] = {"shop", "shop", "pw", {}};
  // Records checkout as the directory the project runs from. The command below starts in its sub
  // directory, so vesk has to find the root of the checkout before it can compare the two paths.
  st.Projects["shop"] = {"shop", checkout, home + "/projects/shop", {}};
  writeState(st);
  const std::string before = stateText();

  sb.cwd = checkout + "/sub";
  RunResult active = sb.run({"project", "fork", "create", "Feature X"});
  EXPECT_EQ(active.exit_code, 1);
  EXPECT_EQ(active.err, failure(checkout + " is the checkout project \"shop\" runs from; "
                                           "create the fork in a worktree of it (git worktree add)"));

  // The directory that Feature X would take for its configuration. No fork record points to it,
  // which makes it somebody else's, and the env file inside shows whether anything was
  // overwritten.
  const std::string taken = home + "/projects/feature-x-b4e1d2";
  mkdirs(taken);
  write_text(taken + "/env", "SECRET=kept\n");
  // Moves to the other worktree, because in checkout the refusal tested above would come first and
  // hide this one.
  sb.cwd = worktree;
  RunResult collides = sb.run({"project", "fork", "create", "Feature X"});
  EXPECT_EQ(collides.exit_code, 1);
  EXPECT_EQ(collides.err, failure("fork id \"feature-x-b4e1d2\" would take " + taken +
                                  ", which is not this fork's; choose another name"));
  EXPECT_EQ(read_text(taken + "/env"), "SECRET=kept\n");
  EXPECT_EQ(stateText(), before);
}

// The state holds the fork but no database record for shop. A create that went on to make
// something would be refused for that, so exit code 0 shows that the existing fork record alone
// answers the command.
TEST_F(ForkCLI, ExistingForkPrintedAgainOrRefusedElsewhere) {
  state::State st = state::DefaultState();
  st.Forks["feature-x-b4e1d2"] = forkRecord("feature-x-b4e1d2", worktree);
  writeState(st);
  const std::string before = stateText();

  // Found from a subdirectory through --path; Postgres is never asked.
  RunResult text = sb.run({"project", "fork", "create", "Feature X", "--path", worktree + "/sub"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "Created fork \"feature-x-b4e1d2\": https://feature-x-b4e1d2.vesk.test\n");
  sb.cwd = worktree;
  // The same request as JSON, compared as literal text so that indentation, field order and the
  // form of the times are all fixed. The times are those of forkRecord, which shows that printing
  // an existing fork does not stamp it anew.
  RunResult json = sb.run({"project", "fork", "create", "Feature X", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "{\n"
                      "    \"id\": \"feature-x-b4e1d2\",\n"
                      "    \"source_project\": \"shop\",\n"
                      "    \"path\": \"" + worktree + "\",\n"
                      "    \"database\": \"feature_x_b4e1d2\",\n"
                      "    \"config_dir\": \"" + home + "/projects/feature-x-b4e1d2\",\n"
                      "    \"hostname\": \"feature-x-b4e1d2.vesk.test\",\n"
                      "    \"created_at\": \"2030-03-17T17:46:40.12Z\",\n"
                      "    \"synced_at\": \"2030-03-17T17:46:40.12Z\"\n"
                      "}\n");

  // The same worktree reached through a link is the same worktree.
  const std::string link = sb.root() + "/linked-feature";
  ASSERT_EQ(::symlink(worktree.c_str(), link.c_str()), 0);
  sb.cwd = link;
  // A shell that changes into a link keeps the link's path in PWD, so the test sets both. The
  // record holds the real path, and a plain comparison of strings would take the link for a
  // different worktree and refuse it.
  sb.env["PWD"] = link;
  RunResult linked = sb.run({"project", "fork", "create", "Feature X"});
  EXPECT_EQ(linked.exit_code, 0) << linked.err;
  EXPECT_EQ(linked.out, text.out);
  // Takes the link's path out again, since env carries over and the next run starts in another
  // directory.
  sb.env["PWD"] = "";

  // The id comes from the name alone, so the main checkout arrives at the same fork. The record's
  // path names the other worktree, and the command must refuse instead of printing or moving the
  // fork.
  sb.cwd = checkout + "/sub";
  RunResult elsewhere = sb.run({"project", "fork", "create", "Feature X"});
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_EQ(elsewhere.err, failure("fork \"feature-x-b4e1d2\" already belongs to " + worktree));
  EXPECT_EQ(stateText(), before);
}

// Starts with no state.json at all. That must read as no forks: no text, and an empty JSON array
// instead of null or an error.
TEST_F(ForkCLI, ListInTextAndJSON) {
  RunResult none = sb.run({"project", "fork", "ls"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(sb.run({"project", "fork", "ls", "--json"}).out, "[]\n");

  state::State st = state::DefaultState();
  st.Forks["a-111111"] = forkRecord("a-111111", worktree);
  st.Forks["b-222222"] = forkRecord("b-222222", checkout + "/x");
  writeState(st);
  RunResult text = sb.run({"project", "fork", "ls"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  std::vector<std::string> rows = testing::lines(text.out);
  // Sorted here so the check does not depend on the order in which ls prints the forks. Each row
  // is the id, the database and the path with tabs between them, a form scripts can split.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"a-111111\ta_111111\t" + worktree, "b-222222\tb_222222\t" + checkout + "/x"}));

  json::Value doc = parsed(sb.run({"project", "fork", "ls", "--json"}).out);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 2u);
  for (const auto& f : doc) {
    EXPECT_EQ(keys(f), kForkKeys);
    EXPECT_EQ(f["hostname"], std::string(f["id"]) + ".vesk.test");
  }
}

// ------------------------------------------------ on a real Postgres alone

// fork create needs no engine while the project's database is idle (the
// copy is the server's): the project "shop" with a database of its own on
// the test server, and a fork name unique to this process.
class ForkPostgres : public ForkCLI {
 protected:
  // The order matters: the admin connection comes first because the databases are made through it,
  // then the source database, and then the state that names it. If set-up ends before admin is
  // connected, TearDown sees that and leaves the server alone.
  void SetUp() override {
    VESK_NEED_POSTGRES();
    ForkCLI::SetUp();
    // The child reads its port from the environment, so this points vesk at the same server the
    // test inspects through admin.
    sb.env["VESK_TEST_POSTGRES_PORT"] = std::to_string(testing::PostgresServer::get().port());
    if (const char* pw = std::getenv("POSTGRES_PASSWORD")) sb.env["POSTGRES_PASSWORD"] = pw;
    auto c = postgres::ConnectAdmin();
    ASSERT_TRUE(c.ok()) << c.error().message();
    admin = std::move(c).value();
    source = testing::uniqueName("forksrc");
    ASSERT_TRUE(postgres::CreateDatabase(admin, source, "srcpw").ok());
    // The process id keeps the names of test processes running side by side apart. id and forkDB
    // come from the same functions the program uses, so the tests look for exactly the names that
    // create will choose.
    forkName = "Feature " + std::to_string(::getpid());
    id = *forks::forkID(forkName);
    forkDB = forks::postgresName(id);
    state::State st = state::DefaultState();
    // The record's key is the project, while its Name and role are the unique source. The two
    // differ here, so a create that copied a database called shop instead of the recorded one
    // would fail.
    st.Databases["shop"] = {source, source, "srcpw", {}};
    writeState(st);
    // Connects as the source role, not as the superuser, so that items belongs to the project's
    // role. TemplateForkBelongsToTheForksRole needs that owner, since it checks that the fork's
    // role takes over from it. The connection is local to SetUp because a template copy needs a
    // source without sessions.
    auto owner = postgres::Connect(postgres::connectionURL(source, "srcpw", "localhost", postgres::adminPort(), source));
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    ASSERT_TRUE(owner->exec("CREATE TABLE items (id int PRIMARY KEY, label text)").ok());
    ASSERT_TRUE(owner->exec("INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 3) g").ok());
    sb.cwd = worktree;
  }
  void TearDown() override {
    // Without a connection nothing was made, so there is nothing to drop. Otherwise both drops are
    // tried and their results ignored, as many tests end with no fork database on the server.
    if (!admin.native()) return;
    (void)postgres::DropDatabase(admin, forkDB);
    (void)postgres::DropDatabase(admin, source);
  }

  bool databaseThere(const std::string& name) { return *postgres::DatabaseExists(admin, name); }
  bool roleThere(const std::string& name) { return *postgres::RoleExists(admin, name); }
  // The one value of the last of statements, run in database as the superuser.
  std::string in(const std::string& database, const std::vector<std::string>& statements) {
    auto c = postgres::ConnectAdmin(database);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return "";
    // Runs all statements but the last, each on its own, and leaves the last for queryText, which
    // has to return the value. With two statements the loop runs once, with one not at all. The
    // list must not be empty, since back() is called on it.
    for (size_t i = 0; i + 1 < statements.size(); ++i) {
      auto done = c->exec(statements[i]);
      EXPECT_TRUE(done.ok()) << done.error().message();
    }
    auto v = c->queryText(statements.back());
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : "";
  }
  // For a single query. Callers with two statements write out the vector type because two string
  // literals in braces also fit the std::string constructor that takes a pair of iterators, which
  // would make the call ambiguous.
  std::string in(const std::string& database, const std::string& query) {
    return in(database, std::vector<std::string>{query});
  }

  postgres::Connection admin;
  std::string source, forkName, id, forkDB;
};

// A database or role at the fork's name that the state does not record is
// somebody else's: refused by name, and neither is touched.
TEST_F(ForkPostgres, UnrecordedDatabaseOrRoleAtTheForksNameIsRefused) {
  const std::string before = stateText();
  // Each case puts its own role or database in place and drops it again at the end of the round.
  // The next round counts on that: the second case expects no role after the command, so a role
  // left over from the first would fail it.
  struct Case {
    const char* what;
    bool database, role;
  } cases[] = {{"role", false, true}, {"database", true, false}, {"database and role", true, true}};
  for (const auto& c : cases) {
    if (c.role) {
      ASSERT_TRUE(admin.exec("CREATE ROLE " + postgres::quoteIdentifier(forkDB)).ok());
    }
    if (c.database) {
      ASSERT_TRUE(admin.exec("CREATE DATABASE " + postgres::quoteIdentifier(forkDB)).ok());
      // A table with a known value stands for someone's data. Finding 42 again after the refusal
      // shows that the database was not merely present but still the same one.
      ASSERT_EQ(in(forkDB, std::vector<std::string>{"CREATE TABLE precious AS SELECT 42 AS answer", "SELECT 'made'"}), "made");
    }
    RunResult r = sb.run({"project", "fork", "create", forkName});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    // The search text stops at exist, so it matches both the singular exists for one object and
    // the plural exist for database and role together.
    EXPECT_NE(r.err.find(std::string(c.what) + " \"" + forkDB + "\" already exist"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(roleThere(forkDB), c.role) << c.what;
    EXPECT_EQ(databaseThere(forkDB), c.database) << c.what;
    if (c.database) {
      EXPECT_EQ(in(forkDB, "SELECT answer::text FROM precious"), "42");
    }
    EXPECT_EQ(stateText(), before);
    EXPECT_FALSE(exists(home + "/projects/" + id));
    (void)admin.exec("DROP DATABASE IF EXISTS " + postgres::quoteIdentifier(forkDB));
    (void)admin.exec("DROP ROLE IF EXISTS " + postgres::quoteIdentifier(forkDB));
  }
}

// The server's copy of an idle database keeps the source's owners inside;
// the fork's role must end up owning everything, the project's nothing.
TEST_F(ForkPostgres, TemplateForkBelongsToTheForksRole) {
  RunResult r = sb.run({"project", "fork", "create", forkName});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Empty stderr also tells how the copy was made: a copy through pg_dump announces itself there,
  // while the server's own template copy is silent.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(in(forkDB, "SELECT string_agg(label, ',' ORDER BY id) FROM items"), "item 1,item 2,item 3");
  // DISTINCT joins all owners found into one string, so a single table left with the source role
  // would give two names and fail the comparison.
  EXPECT_EQ(in(forkDB, "SELECT string_agg(DISTINCT tableowner, ',') FROM pg_tables WHERE schemaname = 'public'"),
            forkDB);
  EXPECT_EQ(in("vesk", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " +
                           postgres::quoteLiteral(forkDB)),
            forkDB);
  EXPECT_EQ(in("vesk", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " +
                           postgres::quoteLiteral(source)),
            source);
  // Owning the tables is not enough: a grant copied along with the data could still let the
  // project's role read them. The cast to text gives the word false, where the plain boolean would
  // come back as f.
  EXPECT_EQ(in(forkDB, "SELECT has_table_privilege(" + postgres::quoteLiteral(source) + ", 'items', 'SELECT')::text"),
            "false");

  // The fork's database goes with its fork, never alone.
  const std::string before = stateText();
  // Both the refusal and the untouched state are checked, since dropping the database alone would
  // leave a fork record pointing at nothing. The message names the command that removes both
  // together.
  RunResult rm = sb.run({"db", "rm", forkDB, "--yes"});
  EXPECT_EQ(rm.exit_code, 1);
  EXPECT_EQ(rm.err, failure("database \"" + forkDB + "\" belongs to fork \"" + id +
                            "\"; remove it with: vesk project fork rm " + id + " --yes"));
  EXPECT_TRUE(databaseThere(forkDB));
  EXPECT_EQ(stateText(), before);
}

// A create that fails or is stopped after making the role drops the role
// (and whatever database it made) and records nothing.
TEST_F(ForkPostgres, FailedOrInterruptedCreateDropsTheRoleItMade) {
  const std::string before = stateText();
  // A missing source: the copy fails right after the role is made.
  state::State st = *state::Manager{home + "/state.json", ""}.readUnlocked();
  // Changes only the database name inside the record. The key shop stays, so create passes its
  // checks of the state and fails on the server, after the role exists.
  st.Databases["shop"].Name = testing::uniqueName("no_such_source");
  writeState(st);
  const std::string pointed = stateText();
  RunResult failed = sb.run({"project", "fork", "create", forkName});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("does not exist"), std::string::npos) << failed.err;
  EXPECT_FALSE(roleThere(forkDB));
  EXPECT_FALSE(databaseThere(forkDB));
  EXPECT_EQ(stateText(), pointed);
  // Puts the real source back, which also makes the state text equal to before again. The last
  // comparison of this test depends on that.
  st.Databases["shop"].Name = source;
  writeState(st);

  // Large enough that the copy and hand-over take a while.
  ASSERT_EQ(in(source, std::vector<std::string>{"CREATE TABLE big AS SELECT g AS id, md5(g::text) AS a FROM generate_series(1, 600000) g",
                        "SELECT 'made'"}),
            "made");
  const std::string errFile = sb.root() + "/stderr.txt";
  // The shell takes errFile as $0 and the vesk command as its arguments. exec replaces the shell,
  // so pid is vesk itself and the signal below reaches it and not a shell in between.
  sb.launcher = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errFile};
  pid_t pid = sb.start({"project", "fork", "create", forkName});
  // The launcher would wrap every later command of this sandbox too, so it is cleared as soon as
  // the process has started.
  sb.launcher.clear();
  ASSERT_TRUE(eventually([&] { return roleThere(forkDB); }, std::chrono::milliseconds(5)))
      << "the role was never made";
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // vesk must catch the signal, clean up and exit by itself. Dying from the signal would fail
  // here, and it would leave the role behind. The code is 128 plus the signal's number, so SIGINT,
  // number 2, gives 130.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130) << read_text(errFile);
  EXPECT_EQ(read_text(errFile), failure("fork create stopped by SIGINT"));
  EXPECT_FALSE(roleThere(forkDB));
  EXPECT_FALSE(databaseThere(forkDB));
  EXPECT_EQ(stateText(), before);
  EXPECT_FALSE(exists(home + "/projects/" + id));
}

// ------------------------------------------------------- on a real engine

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Lists stopped containers too, so an empty result means that the service has no container at all,
// not just that none is running. Tests use the directory to tell whether compose was started from
// the worktree or from the main checkout.
std::string workingDirOf(const std::string& project, const std::string& service) {
  return trimmed(docker({"ps", "-a", "--filter", "label=com.docker.compose.project=" + project, "--filter",
                         "label=com.docker.compose.service=" + service, "--format",
                         "{{.Label \"com.docker.compose.project.working_dir\"}}"})
                     .out);
}

// A stack of the test's own with lb and db, and a sample project with a
// database of rows, committed to git so it can have worktrees.
class ForkStackTest : public ::testing::Test {
 protected:
  // Later steps lean on earlier ones: db create needs the running stack, the sample's env file
  // needs the password that command prints, and the worktree needs the commit made in
  // writeSampleProject.
  void SetUp() override {
    REQUIRE_ENGINE();
    REQUIRE_NO_STACK();
    home = sb.root() + "/vesk-home";
    sb.env["VESK_HOME"] = home;
    ASSERT_TRUE(stack.install(sb, home));
    auto up = stack.compose({"up", "-d", "--wait", "lb", "db"});
    ASSERT_EQ(up.exit_code, 0) << up.err;

    name = "vft" + std::to_string(::getpid());
    checkout = sb.root() + "/src/" + name;
    worktree = sb.root() + "/src/" + name + "-feature";
    RunResult db = sb.run({"db", "create", name, "--json"});
    ASSERT_EQ(db.exit_code, 0) << db.err;
    password = parsed(db.out)["password"];
    // The table is handed to the project's role after it is filled, as if the project had made it
    // itself. The tests that look at owners in the fork need a source whose tables are the project
    // role's.
    sql(name, "CREATE TABLE items (id int PRIMARY KEY, label text);"
              "INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 3) g;"
              "ALTER TABLE items OWNER TO " + name + ";");
    writeSampleProject();
  }

  void TearDown() override {
    // worktree is still empty when set-up stopped early, and LostWorktreeStillStopsSyncsAndRemoves
    // clears it after removing the worktree itself. In both cases there is nothing for git to
    // remove.
    if (!worktree.empty()) testing::runIn({"git", "worktree", "remove", "--force", worktree}, checkout);
    docker({"compose", "-p", kFork, "down", "--volumes", "--timeout", "1"});
    // Compose names an image it builds after the project and the service, so the fork's web
    // service leaves feature-x-b4e1d2-web behind, which compose down does not remove by itself.
    docker({"image", "rm", "-f", std::string(kFork) + "-web"});
    stack.remove();
  }

  void writeSampleProject() {
    mkdirs(checkout + "/web");
    mkdirs(checkout + "/docs/deep");
    write_text(checkout + "/docs/deep/notes.txt", "kept in git so worktrees have the directory\n");
    write_text(checkout + "/vesk.yml", "project: " + name + "\nresources:\n  postgres: true\n");
    // Prints APP_URL so that the log shows which env file the container got. The sleep runs in the
    // background because a shell handles TERM at once while it waits, but only after a foreground
    // command has ended.
    write_text(checkout + "/web/Dockerfile",
               "FROM vesk-test/busybox:1\n"
               "CMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; echo web at $APP_URL; sleep 100000 & wait\"]\n");
    write_text(checkout + "/compose.yml",
               "services:\n"
               "  web:\n"
               "    build: ./web\n"
               "    stop_grace_period: 1s\n");
    central = home + "/projects/" + name;
    mkdirs(central);
    // Each line tests one part of the rewriting for a fork: a line that must stay as it is,
    // including its CRLF ending, a database URL whose user, password and name all change, and the
    // project's host name both in a URL and in a mail address.
    write_text(central + "/env", "GREETING=hello\r\n"
                                 "DATABASE_URL=postgres://" + name + ":" + password + "@db:5432/" + name +
                                     "?sslmode=disable\n"
                                 "APP_URL=https://" + name + ".vesk.test\n"
                                 "SMTP_FROM=hello@" + name + ".vesk.test\n");
    write_text(central + "/compose.vesk.yml",
               "services:\n"
               "  web:\n"
               "    env_file: " + central + "/env\n"
               "    labels:\n"
               "      - traefik.http.routers." + name + ".rule=Host(`" + name + ".vesk.test`)\n"
               "    networks: [default, vesk]\n"
               "networks:\n"
               "  vesk:\n"
               "    external: true\n");
    // A new worktree holds only what is committed, so everything the fork needs has to be in git
    // by now. The worktree gets a branch of its own because git refuses to check out one branch in
    // two worktrees.
    ASSERT_EQ(testing::commitAll(checkout), "");
    ASSERT_EQ(testing::runIn({"git", "worktree", "add", "-q", worktree, "-b", "feature"}, checkout).exit_code, 0);
  }

  // On a read error this records a failure and returns an empty state, so the caller goes on and
  // its checks on missing records fail as well.
  state::State readState() {
    auto st = state::Manager{home + "/state.json", ""}.readUnlocked();
    EXPECT_TRUE(st.ok());
    return st.ok() ? *st : state::State{};
  }
  bool databaseExists(const std::string& db) {
    return sql("vesk", "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'") == "1";
  }
  bool roleExists(const std::string& role) {
    return sql("vesk", "SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'") == "1";
  }

  // The id and the database name that Feature X yields. They are the same in every run, unlike
  // name, which holds the process id.
  static constexpr const char* kFork = "feature-x-b4e1d2";
  static constexpr const char* kForkDB = "feature_x_b4e1d2";
  Sandbox sb;
  testing::OwnStack stack;
  std::string home, name, checkout, worktree, central, password;
};

// Walks one fork through its whole life, and every step builds on the one before. The rows changed
// before sync, the password noted after create and the state put back after the broken copy are
// all used by later checks, so steps cannot be moved or left out alone.
TEST_F(ForkStackTest, CreateRunSyncAndRemove) {
  const std::string forkDir = home + "/projects/" + kFork;
  const std::string created = std::string("Created fork \"") + kFork + "\": https://" + kFork + ".vesk.test\n";
  const std::string projectEnv = read_text(central + "/env"), projectOverlay = read_text(central + "/compose.vesk.yml");
  EXPECT_EQ(sb.run({"project", "fork", "ls"}).out, "");

  // Twice from inside the worktree: one fork, one database, the same line,
  // and no progress display into a pipe.
  sb.cwd = worktree + "/docs";
  RunResult first = sb.run({"project", "fork", "create", "Feature X"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, created);
  EXPECT_EQ(first.err, "");
  RunResult again = sb.run({"project", "fork", "create", "Feature X"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, created);
  // The pattern also matches longer names that begin with the fork's, such as the _vesk_next copy
  // a sync makes, so a count of 1 proves both that there is one fork database and that no working
  // copy stayed behind.
  EXPECT_EQ(sql("vesk", std::string("SELECT count(*) FROM pg_database WHERE datname LIKE '") + kForkDB + "%'"), "1");
  EXPECT_EQ(sql(kForkDB, "SELECT string_agg(label, ',' ORDER BY id) FROM items"), "item 1,item 2,item 3");

  state::State st = readState();
  ASSERT_EQ(st.Forks.count(kFork), 1u);
  // A copy, because st is read anew after the sync and the old times are needed then to tell which
  // of them moved.
  const state::Fork fork = st.Forks[kFork];
  EXPECT_EQ(fork.Path, worktree);
  EXPECT_EQ(fork.SourceProject, name);
  EXPECT_EQ(fork.ConfigDir, forkDir);
  EXPECT_EQ(fork.CreatedAt, fork.SyncedAt);
  ASSERT_EQ(st.Databases.count(kForkDB), 1u);
  const std::string forkPassword = st.Databases[kForkDB].Password;
  EXPECT_EQ(forkPassword.size(), 24u);
  const std::string forkEnv = read_text(forkDir + "/env");
  // The expected file in full: the first line keeps its CRLF, the URL has the fork's role, new
  // password and database but the same host and options, and the host name is replaced in APP_URL
  // as well as in the mail address.
  EXPECT_EQ(forkEnv, std::string("GREETING=hello\r\n") + "DATABASE_URL=postgres://" + kForkDB + ":" + forkPassword +
                         "@db:5432/" + kForkDB + "?sslmode=disable\n" + "APP_URL=https://" + kFork +
                         ".vesk.test\n" + "SMTP_FROM=hello@" + kFork + ".vesk.test\n");
  EXPECT_EQ(read_text(central + "/env"), projectEnv);
  EXPECT_EQ(read_text(central + "/compose.vesk.yml"), projectOverlay);

  // The name is the worktree's: the main checkout may not take it.
  sb.cwd = checkout;
  RunResult taken = sb.run({"project", "fork", "create", "Feature X"});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_EQ(taken.err, failure(std::string("fork \"") + kFork + "\" already belongs to " + worktree));

  // Up under the fork id, from the worktree, with the fork's env.
  RunResult up = sb.run({"project", "fork", "up", kFork});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(up.out, "");
  EXPECT_EQ(workingDirOf(kFork, "web"), worktree);
  testing::eventually([&] { return !docker({"logs", std::string(kFork) + "-web-1"}).out.empty(); });
  // Only the fork's env file holds this address, so the line proves that the container did not
  // start with the project's env.
  EXPECT_EQ(docker({"logs", std::string(kFork) + "-web-1"}).out, std::string("web at https://") + kFork + ".vesk.test\n");

  // url and sql in the worktree reach the fork; in the checkout the project.
  for (const std::string& dir : {worktree, worktree + "/docs/deep"}) {
    // One directory is the root of the worktree and the other lies two levels down; both must lead
    // to the same fork. The query returns the database name and the row count together, as in
    // feature_x_b4e1d2:3, so a connection to the project's database would show.
    sb.cwd = dir;
    EXPECT_EQ(sb.run({"project", "url"}).out, std::string("https://") + kFork + ".vesk.test\n") << dir;
    EXPECT_EQ(parsed(sb.run({"project", "url", "--json"}).out)["fork"], kFork) << dir;
    RunResult psql = sb.run({"sql"}, "SELECT current_database() || ':' || count(*) FROM items;\n");
    EXPECT_EQ(psql.exit_code, 0) << psql.err;
    EXPECT_NE(psql.out.find(std::string(kForkDB) + ":3"), std::string::npos) << psql.out;
  }
  sb.cwd = checkout;
  EXPECT_EQ(sb.run({"project", "url"}).out, "https://" + name + ".vesk.test\n");

  // Changed rows in the project come over with sync; the password stays and
  // the fork is left stopped.
  sql(name, "UPDATE items SET label = 'changed' WHERE id = 2; INSERT INTO items VALUES (4, 'item 4');");
  RunResult refused = sb.run({"project", "fork", "sync", kFork});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(workingDirOf(kFork, "web"), worktree) << "a refused sync stops nothing";
  RunResult synced = sb.run({"project", "fork", "sync", kFork, "--yes"});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_EQ(synced.out, created);
  EXPECT_EQ(sql(kForkDB, "SELECT string_agg(label, ',' ORDER BY id) FROM items"), "item 1,changed,item 3,item 4");
  // Empty means that the sync removed the web container. The refused sync above left it in place,
  // so the difference comes from --yes.
  EXPECT_EQ(workingDirOf(kFork, "web"), "");
  st = readState();
  // The env file contains the password, so a sync that changed it would cut off the app until its
  // env was written anew. Both are checked, and of the two times only SyncedAt may move.
  EXPECT_EQ(st.Databases[kForkDB].Password, forkPassword);
  EXPECT_EQ(read_text(forkDir + "/env"), forkEnv);
  EXPECT_EQ(st.Forks[kFork].CreatedAt, fork.CreatedAt);
  EXPECT_NE(st.Forks[kFork].SyncedAt, fork.SyncedAt);

  EXPECT_EQ(sb.run({"project", "fork", "ls"}).out, std::string(kFork) + "\t" + kForkDB + "\t" + worktree + "\n");
  json::Value listed = parsed(sb.run({"project", "fork", "ls", "--json"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(keys(listed[0]), kForkKeys);
  EXPECT_EQ(listed[0]["synced_at"], format_rfc3339_nano(st.Forks[kFork].SyncedAt));

  // A copy that fails takes its database and role with it and records nothing.
  const std::string brokenDB = forks::postgresName(*forks::forkID("Broken"));
  // The same method as in ForkPostgres: the record keeps its key and names a database that does
  // not exist. The whole state is compared afterwards, so a half-written fork or database record
  // would be found.
  state::State pointed = st;
  pointed.Databases[name].Name = "no_such_source";
  ASSERT_TRUE((state::Manager{home + "/state.json", ""}.Write(pointed).ok()));
  sb.cwd = worktree;
  RunResult broken = sb.run({"project", "fork", "create", "Broken"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.err.starts_with("Error: copying database no_such_source to " + brokenDB +
                                     ": ERROR: template database \"no_such_source\" does not exist"))
      << broken.err;
  EXPECT_FALSE(databaseExists(brokenDB));
  EXPECT_FALSE(roleExists(brokenDB));
  EXPECT_EQ(readState(), pointed);
  // Restores the real source name, so that the removal below starts from the state the sync left.
  ASSERT_TRUE((state::Manager{home + "/state.json", ""}.Write(st).ok()));

  // rm drops database and role, configuration and records; the worktree stays.
  RunResult removed = sb.run({"project", "fork", "rm", kFork, "--yes", "--json"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(removed.out.ends_with(std::string("Removed fork \"") + kFork + "\".\n")) << removed.out;
  EXPECT_FALSE(databaseExists(kForkDB));
  EXPECT_FALSE(roleExists(kForkDB));
  EXPECT_FALSE(exists(forkDir));
  st = readState();
  EXPECT_EQ(st.Forks.count(kFork), 0u);
  EXPECT_EQ(st.Databases.count(kForkDB), 0u);
  EXPECT_EQ(st.Databases.count(name), 1u);
  EXPECT_TRUE(exists(worktree + "/compose.yml"));
  EXPECT_TRUE(exists(worktree + "/docs/deep/notes.txt"));
  // Four rows are the three original ones and the one inserted before the sync, so removing the
  // fork did not touch the project's database.
  EXPECT_EQ(sql(name, "SELECT count(*) FROM items"), "4");
  EXPECT_EQ(sb.run({"project", "fork", "ls"}).out, "");
  EXPECT_EQ(sb.run({"project", "fork", "ls", "--json"}).out, "[]\n");
}


// A psql session on database that stays open until ended.
class HeldSession {
 public:
  // Keeps a source database in use. The server will not copy a database by template while another
  // session is connected to it, so vesk has to take the slower way through pg_dump. The comment in
  // the query text marks the session so that it can be found and ended later.
  explicit HeldSession(const std::string& database) : database_(database) {
    const char* argv[] = {"docker", "exec", "vesk-db-1", "psql", "-U", "vesk", "-d", database.c_str(), "-Atqc",
                          "SELECT pg_sleep(3600) /* held */", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without this the session would inherit the test's own streams, mix its output with the
    // test's and keep a pipe open for as long as it lives.
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    EXPECT_EQ(::posix_spawnp(&pid_, "docker", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Returns only once the server lists the session. A command started earlier could still find
    // the database idle and copy it by template.
    EXPECT_TRUE(eventually([&] { return count() == "1"; })) << "no session on " << database;
  }
  ~HeldSession() { end(); }
  void end() {
    // Makes end() harmless when called again, as the destructor does after an explicit call: pid_
    // is set to 0 once the process has been waited for.
    if (pid_ <= 0) return;
    // Ends the session on the server, which makes psql exit and lets waitpid return. The pattern
    // has no wildcard after the marker, so it matches queries ending in it and not this one, which
    // only quotes it. It does not look at the database, so ending one HeldSession ends all that
    // are open.
    sql("vesk", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%/* held */'"
                " AND pid <> pg_backend_pid()");
    ::waitpid(std::exchange(pid_, 0), nullptr, 0);
    // The session can stay listed for a moment after psql is gone. Waiting here makes sure that
    // the next command finds the source idle again.
    EXPECT_TRUE(eventually([&] { return count() == "0"; })) << "the session on " << database_ << " stays";
  }

 private:
  std::string count() {
    return sql("vesk", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database_ +
                           "' AND query LIKE '%/* held */'");
  }
  std::string database_;
  pid_t pid_ = 0;
};

// How an interrupted run ended. exit_code stays -1 when the signal itself killed the process, and
// seconds runs from the signal to the exit, so it measures only the cleaning up.
struct Stopped {
  int exit_code = -1;
  double seconds = 0;
  std::string err;
};

class ForkCopyTest : public ForkStackTest {
 protected:
  void SetUp() override {
    ForkStackTest::SetUp();
    // A skip or a fatal failure in the base class ends only that function, so this one has to
    // check before it uses a database that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    // Large enough that a dump and restore takes seconds.
    sql(name, "CREATE TABLE big AS SELECT g AS id, md5(g::text) AS a, md5((g * 2)::text) AS b "
              "FROM generate_series(1, 1500000) g; ALTER TABLE big ADD PRIMARY KEY (id);"
              "ALTER TABLE big OWNER TO " + name + ";");
  }

  // Runs vesk with args in the worktree, sends sig once a copy into
  // database runs inside the container, and waits for the end.
  Stopped interrupt(const std::vector<std::string>& args, const std::string& database, int sig) {
    const std::string errFile = sb.root() + "/stderr.txt";
    sb.cwd = worktree;
    sb.launcher = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errFile};
    pid_t pid = sb.start(args);
    sb.launcher.clear();
    // Waits for the copy itself to show up on the server instead of sleeping for a while, so the
    // signal lands during the copy on a slow machine as well as on a fast one. The caller names
    // the target, which for a create is the fork's database and for a sync the _vesk_next copy.
    EXPECT_TRUE(eventually([&] {
      return sql("vesk", "SELECT count(*) > 0 FROM pg_stat_activity WHERE application_name LIKE 'vesk-copy-%'"
                         " AND datname = '" + database + "'") == "t";
    }))
        << "the copy never started";
    auto t0 = std::chrono::steady_clock::now();
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Stopped out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.err = read_text(errFile);
    return out;
  }

  // Nothing of a copy goes on: no tagged server session, no tagged process.
  void expectNoCopyRunning() {
    // Two checks, because either half can outlive the other: a server session whose client is
    // gone, or a client process inside the container that has no connection at the moment.
    EXPECT_EQ(sql("vesk", "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'vesk-copy-%'"), "0");
    // Looks for the tag in the environment of every process in the container. The grep does not
    // find itself, since the tag is among its arguments and not in its environment. Errors are
    // dropped because processes can end while the list is being read.
    auto procs = docker({"exec", "vesk-db-1", "sh", "-c",
                         "grep -l PGAPPNAME=vesk-copy /proc/[0-9]*/environ 2>/dev/null | wc -l"});
    EXPECT_EQ(trimmed(procs.out), "0");
  }
};

TEST_F(ForkCopyTest, InterruptedCopiesLeaveNothingAndTemplateForksBelongToTheFork) {
  const std::string forkDir = home + "/projects/" + kFork;
  const state::State before = readState();
  {
    // A session on the source: the copy goes through pg_dump, and says so.
    HeldSession held(name);
    Stopped stopped = interrupt({"project", "fork", "create", "Feature X"}, kForkDB, SIGINT);
    EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
    EXPECT_LT(stopped.seconds, 10.0);
    // The complete stderr: one line on why pg_dump is used and one for the signal. Any complaint
    // from the tools that were cut off would show up here.
    EXPECT_EQ(stopped.err, name + " has 1 session; copying with pg_dump\n" + failure("fork create stopped by SIGINT"));
    EXPECT_FALSE(databaseExists(kForkDB));
    EXPECT_FALSE(roleExists(kForkDB));
    EXPECT_FALSE(exists(forkDir));
    EXPECT_EQ(readState(), before);
    expectNoCopyRunning();
  }

  // Idle again: the same create copies by template, and everything in the
  // copy is the fork role's, none of it the project role's.
  sb.cwd = worktree;
  // The held session ended with the block above, and its destructor waited until the server no
  // longer listed it. That is why this create can use the template copy and prints nothing.
  RunResult created = sb.run({"project", "fork", "create", "Feature X"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.err, "");
  EXPECT_EQ(sql(kForkDB, "SELECT count(*) FROM big"), "1500000");
  EXPECT_EQ(sql(kForkDB, "SELECT string_agg(DISTINCT tableowner, ',') FROM pg_tables WHERE schemaname = 'public'"),
            kForkDB);
  // The expected text relies on the order by name: the fork's database begins with f and the
  // project's with v, so the fork comes first.
  EXPECT_EQ(sql("vesk", "SELECT string_agg(datname || '=' || pg_get_userbyid(datdba), ',' ORDER BY datname) "
                        "FROM pg_database WHERE datname IN ('" + name + "', '" + kForkDB + "')"),
            std::string(kForkDB) + "=" + kForkDB + "," + name + "=" + name);
  // Logs in as the project's role with its real password and tries to read the fork's table. It
  // has to fail on permissions, which is checked by text because a wrong password or a missing
  // database would also give a non-zero exit code.
  auto denied = docker({"exec", "vesk-db-1", "psql", "postgresql://" + name + ":" + password + "@localhost/" + kForkDB,
                        "-Atqc", "SELECT count(*) FROM items"});
  EXPECT_NE(denied.exit_code, 0);
  EXPECT_NE(denied.err.find("permission denied"), std::string::npos) << denied.err;
  const std::string forkPassword = readState().Databases[kForkDB].Password;
  auto own = docker({"exec", "vesk-db-1", "psql",
                     std::string("postgresql://") + kForkDB + ":" + forkPassword + "@localhost/" + kForkDB, "-Atqc",
                     "INSERT INTO items VALUES (99, 'fork only'); SELECT count(*) FROM items"});
  // Three copied rows and the one just inserted. Row 99 exists only in the fork and serves below
  // to show that the interrupted sync did not replace the data.
  EXPECT_EQ(trimmed(own.out), "4") << own.err;

  // An interrupted sync leaves the fork's data as it was.
  const state::State synced = readState();
  {
    HeldSession held(name);
    // A sync fills a second database beside the fork's own, so the interrupt has to wait for a
    // copy into this name. The old data stays whole for as long as the new copy is unfinished.
    const std::string next = std::string(kForkDB) + "_vesk_next";
    Stopped stopped = interrupt({"project", "fork", "sync", kFork, "--yes"}, next, SIGTERM);
    // 128 plus 15, the number of SIGTERM.
    EXPECT_EQ(stopped.exit_code, 143) << stopped.err;
    EXPECT_LT(stopped.seconds, 10.0);
    EXPECT_EQ(stopped.err, name + " has 1 session; copying with pg_dump\n" +
                               failure("fork sync stopped by SIGTERM\nthe fork's database " + std::string(kForkDB) +
                                       " is as it was"));
    EXPECT_FALSE(databaseExists(next));
    expectNoCopyRunning();
  }
  EXPECT_EQ(sql(kForkDB, "SELECT count(*) FROM big"), "1500000");
  EXPECT_EQ(sql(kForkDB, "SELECT label FROM items WHERE id = 99"), "fork only");
  EXPECT_EQ(readState(), synced);
}

// A sync carries the fork database's own settings, grants and comment to
// the new copy, makes a missing fork database anew, and fails whole when
// pg_restore fails without any signal.
// A vesk run in the background, its streams in files.
struct Background {
  pid_t pid = -1;
  std::string out, err;  // file names
  // To be called once, on a Background that start() has filled in: the child is gone after the
  // first wait, and with the default pid of -1 waitpid would take any child of the test.
  RunResult wait() {
    RunResult r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
  }
};

class ForkConcurrencyTest : public ForkCopyTest {
 protected:
  // tag names the two output files, so runs in the same test need different tags or they would
  // write over each other.
  Background start(const std::vector<std::string>& args, const std::string& tag) {
    Background b{-1, sb.root() + "/" + tag + ".out", sb.root() + "/" + tag + ".err"};
    // The shell gets the output file as $0 and the error file as $1. The shift drops the latter,
    // so that only the vesk command is left in the arguments, and exec makes the returned pid that
    // of vesk.
    sb.launcher = {"/bin/sh", "-c", "out=$0; err=$1; shift; exec \"$@\" >\"$out\" 2>\"$err\"", b.out, b.err};
    b.pid = sb.start(args);
    sb.launcher.clear();
    return b;
  }
  // Waits until a copy into database runs inside the container.
  void awaitCopyInto(const std::string& database) {
    // The first command is known to be at work once its copy is visible, so a second one started
    // after this has to wait for it. A fixed sleep could let the second come too early or too
    // late.
    ASSERT_TRUE(testing::eventually([&] {
      return sql("vesk", "SELECT count(*) > 0 FROM pg_stat_activity WHERE application_name LIKE 'vesk-copy-%'"
                         " AND datname = '" + database + "'") == "t";
    }))
        << "no copy into " << database;
  }
  // Every database the state records is on the server, every fork has its
  // database record, and every database on the server is recorded or one
  // of the snapshots.
  void expectRecordsMatchServer() {
    state::State st = readState();
    for (const auto& [key, db] : st.Databases) EXPECT_TRUE(databaseExists(db.Name)) << key;
    for (const auto& [id, fork] : st.Forks) EXPECT_EQ(st.Databases.count(fork.Database), 1u) << id;
    // A database without a comment gives NULL, and NULL NOT LIKE would quietly leave it out of the
    // list. COALESCE turns it into text, so exactly the databases nobody has marked are checked
    // for a record.
    std::string listed = sql("vesk", "SELECT string_agg(datname, E'\\n') FROM pg_database WHERE datname NOT IN "
                                     "('vesk', 'postgres', 'template0', 'template1') AND "
                                     "COALESCE(shobj_description(oid, 'pg_database'), '') NOT LIKE 'vesk snapshot %'");
    for (const auto& db : testing::lines(listed)) EXPECT_EQ(st.Databases.count(db), 1u) << db << " has no record";
  }
};

// Two terminals at once: the second command waits for the first (saying
// so) and then finds the world as the first left it.
TEST_F(ForkConcurrencyTest, TwoCommandsAtOnce) {
  sb.cwd = worktree;
  {
    // Two creates of one fork: one makes it, the other prints it.
    HeldSession held(name);
    // Each block holds a session on the source so that the first command has to copy through
    // pg_dump, which takes long enough for the second command to meet it at work.
    Background first = start({"project", "fork", "create", "Feature X"}, "create1");
    awaitCopyInto(kForkDB);
    Background second = start({"project", "fork", "create", "Feature X"}, "create2");
    RunResult a = first.wait(), b = second.wait();
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    // Only the second create may have waited. Equal output then shows that it found the finished
    // fork and printed it, instead of making another or failing on the name.
    EXPECT_NE(b.err.find("Waiting for another vesk command to finish...\n"), std::string::npos) << b.err;
    EXPECT_EQ(sql("vesk", std::string("SELECT count(*) FROM pg_database WHERE datname LIKE '") + kForkDB + "%'"), "1");
    expectRecordsMatchServer();
  }
  {
    // db rm of a fork's database while that fork is being made: it waits,
    // then refuses, and the fork is whole.
    HeldSession held(name);
    // A second fork from the same worktree, with a name of its own, so this block does not depend
    // on the fork the first one made.
    const std::string other = forks::postgresName(*forks::forkID("Feature Y"));
    Background create = start({"project", "fork", "create", "Feature Y"}, "create3");
    awaitCopyInto(other);
    RunResult rm = sb.run({"db", "rm", other, "--yes"});
    RunResult made = create.wait();
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(rm.exit_code, 1);
    // The waiting line shows that rm started while the fork was still being made. The refusal
    // after it shows that rm read the state only once the lock was free, when the fork's record
    // was there.
    EXPECT_NE(rm.err.find("Waiting for another vesk command to finish...\n"), std::string::npos) << rm.err;
    EXPECT_NE(rm.err.find("database \"" + other + "\" belongs to fork"), std::string::npos) << rm.err;
    EXPECT_EQ(sql(other, "SELECT count(*) FROM items"), "3");
    expectRecordsMatchServer();
  }
  {
    // A restore of the fork's database during its sync: it waits for the
    // sync, then puts the snapshot back over the synced data.
    ASSERT_EQ(sb.run({"db", "snapshot", "create", kForkDB, "s"}).exit_code, 0);
    // This row is in neither the snapshot nor the project, so it must be gone once both commands
    // are done.
    sql(kForkDB, "INSERT INTO items VALUES (99, 'after the snapshot')");
    HeldSession held(name);
    Background sync = start({"project", "fork", "sync", kFork, "--yes"}, "sync");
    awaitCopyInto(std::string(kForkDB) + "_vesk_next");
    RunResult restore = sb.run({"db", "snapshot", "restore", kForkDB, "s", "--yes"});
    RunResult synced = sync.wait();
    EXPECT_EQ(synced.exit_code, 0) << synced.err;
    EXPECT_EQ(restore.exit_code, 0) << restore.err;
    EXPECT_NE(restore.err.find("Waiting for another vesk command to finish...\n"), std::string::npos) << restore.err;
    EXPECT_EQ(sql(kForkDB, "SELECT count(*) FROM items WHERE id = 99"), "0");
    EXPECT_EQ(sql(kForkDB, "SELECT count(*) FROM big"), "1500000");
    // Exactly two databases may remain: the fork's own and the snapshot s, which is kept as a
    // database called feature_x_b4e1d2/s. A _vesk_next copy left by the sync would add a third
    // name.
    EXPECT_EQ(sql("vesk", std::string("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE "
                                      "datname LIKE '") + kForkDB + "%'"),
              std::string(kForkDB) + "," + kForkDB + "/s");
    expectRecordsMatchServer();
  }
}

TEST_F(ForkStackTest, SyncKeepsPropertiesRebuildsMissingAndFailsWhole) {
  sb.cwd = worktree;
  ASSERT_EQ(sb.run({"project", "fork", "create", "Feature X"}).exit_code, 0);
  const std::string db = kForkDB;
  // A setting, a changed grant and a comment belong to the database itself and not to its
  // contents, so a fresh copy has none of them. The sync has to carry them over before the copy
  // takes the old one's place.
  sql("vesk", "ALTER DATABASE " + db + " SET work_mem TO '3MB'; REVOKE CONNECT ON DATABASE " + db +
                  " FROM PUBLIC; COMMENT ON DATABASE " + db + " IS 'fork notes'");
  const std::string properties =
      "SELECT (SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting WHERE setdatabase = d.oid) || ' ' || "
      "datacl::text || ' ' || shobj_description(d.oid, 'pg_database') FROM pg_database d WHERE datname = '" + db + "'";
  const std::string kept = sql("vesk", properties);
  // Joining texts in SQL gives NULL if one part is NULL. An empty result would mean that one of
  // the three properties was not set, and comparing it after the sync would prove nothing.
  ASSERT_NE(kept, "");
  RunResult synced = sb.run({"project", "fork", "sync", kFork, "--yes"});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_EQ(sql("vesk", properties), kept);

  // pg_restore, run as the fork's role, cannot make the project's event
  // trigger: the copy fails, and the fork keeps its own rows.
  sql(db, "INSERT INTO items VALUES (99, 'fork only')");
  sql(name, "CREATE FUNCTION vesk_noop() RETURNS event_trigger LANGUAGE plpgsql AS 'BEGIN END';"
            "CREATE EVENT TRIGGER vesk_et ON ddl_command_start EXECUTE FUNCTION vesk_noop()");
  const state::State before = readState();
  RunResult failed = sb.run({"project", "fork", "sync", kFork, "--yes"});
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_NE(failed.err.find("pg_restore"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("the fork's database " + db + " is as it was"), std::string::npos) << failed.err;
  EXPECT_EQ(sql(db, "SELECT label FROM items WHERE id = 99"), "fork only");
  EXPECT_EQ(sql("vesk", properties), kept);
  EXPECT_FALSE(databaseExists(db + "_vesk_next"));
  EXPECT_EQ(readState(), before);
  // The trigger has to go first because it depends on the function. Both must be gone, or the next
  // sync would fail in the same way.
  sql(name, "DROP EVENT TRIGGER vesk_et; DROP FUNCTION vesk_noop()");

  // Dropped by hand: the sync makes it anew and says so.
  sql("vesk", "DROP DATABASE " + db);
  RunResult rebuilt = sb.run({"project", "fork", "sync", kFork, "--yes"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.err, "The fork's database \"" + db + "\" was missing; it was made anew from the project's.\n");
  EXPECT_EQ(sql(db, "SELECT count(*) FROM items"), "3");
  // With the old database gone there were no properties to keep, so the new one must carry no
  // comment: neither the earlier notes nor a mark from the copying.
  EXPECT_EQ(sql("vesk", "SELECT count(*) FROM pg_database WHERE datname = '" + db +
                            "' AND shobj_description(oid, 'pg_database') IS NULL"),
            "1");
}

// fork rm takes along what the fork's role owns that vesk made, and names
// what else blocks it, removing nothing then.
TEST_F(ForkStackTest, RmTakesVeskMadeLeftoversAndNamesWhatBlocks) {
  sb.cwd = worktree;
  ASSERT_EQ(sb.run({"project", "fork", "create", "Feature X"}).exit_code, 0);
  const std::string db = kForkDB;
  RunResult snap = sb.run({"db", "snapshot", "create", db, "s1"});
  ASSERT_EQ(snap.exit_code, 0) << snap.err;
  // Imitates what a broken-off sync and a broken-off restore leave behind. The marker in the
  // comment shows that vesk made them, and the quotes are needed because of the slash and the
  // tilde in the second name.
  for (const std::string& leftover : {db + "_vesk_next", db + "/~restore"}) {
    sql("vesk", "CREATE DATABASE \"" + leftover + "\" OWNER " + db + "; COMMENT ON DATABASE \"" + leftover + "\" IS '" +
                    std::string(postgres::kCopyMarker) + "'");
  }
  // Owned by the fork's role and named like the leftovers, but without the marker. The name alone
  // must not be enough for rm to drop it.
  const std::string mine = db + "_mine";
  sql("vesk", "CREATE DATABASE " + mine + " OWNER " + db);
  const state::State before = readState();
  const std::string owned = "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datdba = "
                            "(SELECT oid FROM pg_roles WHERE rolname = '" + db + "')";
  // The databases the role owns before the attempt. Comparing the same list afterwards shows that
  // rm found what blocked it before dropping the first one.
  const std::string all = sql("vesk", owned);

  RunResult blocked = sb.run({"project", "fork", "rm", kFork, "--yes"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("database " + mine + " (owner)"), std::string::npos) << blocked.err;
  EXPECT_NE(blocked.err.find("nothing was removed"), std::string::npos) << blocked.err;
  EXPECT_EQ(sql("vesk", owned), all);
  EXPECT_EQ(readState(), before);

  sql("vesk", "DROP DATABASE " + mine);
  RunResult removed = sb.run({"project", "fork", "rm", kFork, "--yes"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  // The order is fixed as well: the snapshot comes first, then the leftovers by name, where the
  // slash sorts before the underscore.
  EXPECT_EQ(removed.err, "Removed its snapshot \"s1\" of \"" + db + "\".\n"
                         "Removed its leftover copy \"" + db + "/~restore\".\n"
                         "Removed its leftover copy \"" + db + "_vesk_next\".\n");
  EXPECT_EQ(sql("vesk", "SELECT count(*) FROM pg_database WHERE datname LIKE '" + db + "%'"), "0");
  EXPECT_FALSE(roleExists(db));
  EXPECT_EQ(readState().Forks.count(kFork), 0u);
}

TEST_F(ForkStackTest, LostWorktreeStillStopsSyncsAndRemoves) {
  const std::string forkDir = home + "/projects/" + kFork;
  sb.cwd = worktree;
  ASSERT_EQ(sb.run({"project", "fork", "create", "Feature X"}).exit_code, 0);
  RunResult up = sb.run({"project", "fork", "up", kFork});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  ASSERT_EQ(workingDirOf(kFork, "web"), worktree);

  // The worktree's end after a merge; run from the checkout, whose own
  // compose.yml must not stand in for the fork's.
  ASSERT_EQ(testing::runIn({"git", "worktree", "remove", "--force", worktree}, checkout).exit_code, 0);
  sb.cwd = checkout;
  // The fork's compose files went with the worktree, so down has to find the containers by the
  // fork's id. The container had been started from the worktree, and the empty result after this
  // shows that it was found all the same.
  RunResult down = sb.run({"project", "fork", "down", kFork});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(workingDirOf(kFork, "web"), "");
  RunResult synced = sb.run({"project", "fork", "sync", kFork, "--yes"});
  EXPECT_EQ(synced.exit_code, 0) << synced.err;

  // An earlier removal that stopped halfway: database and files gone, records kept.
  sql("vesk", std::string("DROP DATABASE ") + kForkDB);
  ASSERT_TRUE(fs::remove_all(forkDir + "/compose.vesk.yml").ok());
  RunResult removed = sb.run({"project", "fork", "rm", kFork, "--yes"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  // The role was still there, since dropping a database does not drop its owner. Removal has to
  // carry on past the missing database to reach the role, the directory and the records.
  EXPECT_FALSE(roleExists(kForkDB));
  EXPECT_FALSE(exists(forkDir));
  state::State st = readState();
  EXPECT_EQ(st.Forks.count(kFork), 0u);
  EXPECT_EQ(st.Databases.count(kForkDB), 0u);
  // Tells TearDown that the worktree is already gone, so it does not ask git to remove it a second
  // time.
  worktree.clear();
}

}  // namespace
}  // namespace vesk
