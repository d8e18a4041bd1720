// vesk db create / db rm through the built binary against a real Postgres,
// across the four states a name can be in: untracked and absent, tracked and
// present, untracked but present, tracked but absent.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "harness/postgres_server.h"
#include "harness/run_vesk.h"
#include "postgres/admin.h"
#include "state/state.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/subprocess.h"

namespace vesk::testing {
namespace {

using postgres::Connection;

// Tests compare this with the whole of stderr, so an extra warning or a second error line fails
// them too.
std::string failure(const std::string& message) { return "Error: " + message + "\n"; }

// Ends without a newline, so what the command writes to stderr next follows on the same line.
// Tests therefore append "Aborted.\n" or failure(...) straight to it.
std::string prompt(const std::string& name) {
  return "This will permanently delete database \"" + name + "\" and user \"" + name +
         "\".\nType \"yes\" to continue: ";
}

// Bad JSON fails the test without stopping it: the value is returned either way.
json::Value parseJSON(const std::string& text) {
  json::Value v;
  std::string why;
  if (!json::parse(text, v, why)) ADD_FAILURE() << why << ": " << text;
  return v;
}

// Keys come in iteration order, so comparing the result with a vector checks the order of the
// fields as well as their presence.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

class DBCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_POSTGRES();
    ASSERT_TRUE(fs::mkdir_all(sb.vesk_home(), 0755).ok());
    // Points the binary at the test server. The connection strings it prints still say port 5432,
    // and the tests below expect that.
    sb.env["VESK_TEST_POSTGRES_PORT"] = std::to_string(PostgresServer::get().port());
    // Copied only when set, since getenv gives null otherwise and a std::string cannot be assigned
    // from null.
    if (const char* pw = std::getenv("POSTGRES_PASSWORD")) sb.env["POSTGRES_PASSWORD"] = pw;
    auto c = postgres::ConnectAdmin();
    ASSERT_TRUE(c.ok()) << c.error().message();
    admin = std::move(c).value();
  }
  void TearDown() override {
    // Results are dropped on purpose: many of these names were already removed by the test or
    // never created. This also runs after a failed SetUp, where made is empty and admin is not
    // touched.
    for (const auto& name : made) (void)postgres::DropDatabase(admin, name);
  }

  // A fresh name, dropped at the end of the test whatever happens to it.
  std::string name(const std::string& base) {
    // Recorded before anything is created, so an assertion that ends the test early still leaves
    // the name to TearDown. The process id is appended: "race" becomes "race_" and the pid.
    made.push_back(uniqueName(base));
    return made.back();
  }
  // Asks the server over the test's own connection, so the answer does not depend on vesk's
  // records or on the port a test has given the binary.
  bool exists(const std::string& n) { return *postgres::DatabaseExists(admin, n); }
  // Empty text counts as the default state, so a test can check that a name is untracked before
  // any state was written. Text that does not decode fails the test and yields an empty State.
  state::State readState() {
    auto text = read_text(sb.vesk_home() + "/state.json");
    if (text.empty()) return state::DefaultState();
    auto st = state::decode(text);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? *st : state::State{};
  }

  Sandbox sb;
  Connection admin;
  std::vector<std::string> made;
};

// Takes one name through absent, tracked and present, then tracked but absent. Its space,
// apostrophe and double quotes exercise SQL quoting, URL encoding and message escaping together.
TEST_F(DBCommand, CreateRecordsThenRepeatsTheRecordWithoutTheServer) {
  const std::string n = name("My App's \"db\"");
  auto r = sb.run({"db", "create", n, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = parseJSON(r.out);
  EXPECT_EQ(keys(out), (std::vector<std::string>{"name", "user", "password", "connection_string", "created_at"}));
  const std::string password = out["password"];
  // regex_match must cover the whole string, so this means exactly 24 letters or digits. Such a
  // password needs no percent-encoding, which is why conn can embed it as it is.
  EXPECT_TRUE(std::regex_match(password, std::regex("[a-zA-Z0-9]{24}"))) << password;
  // Characters a URL parser would take for its own are percent-encoded.
  const std::string encoded = "My%20App%27s%20%22db%22_" + std::to_string(::getpid());
  const std::string conn = "postgres://" + encoded + ":" + password + "@localhost:5432/" + encoded + "?sslmode=disable";
  EXPECT_EQ(out["name"].get<std::string>(), n);
  EXPECT_EQ(out["user"].get<std::string>(), n);
  EXPECT_EQ(out["connection_string"].get<std::string>(), conn);
  EXPECT_TRUE(std::regex_match(std::string(out["created_at"]),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << out["created_at"];

  auto st = readState();
  ASSERT_EQ(st.Databases.count(n), 1u);
  EXPECT_EQ(st.Databases[n].User, n);
  EXPECT_EQ(st.Databases[n].Password, password);
  EXPECT_EQ(format_rfc3339(st.Databases[n].CreatedAt), out["created_at"].get<std::string>());
  // Logging in as the new user proves that role, password and database belong together. The URL is
  // built anew because the printed one names port 5432, not the test server's port.
  auto owner = postgres::Connect(postgres::connectionURL(n, password, "localhost", postgres::adminPort(), n));
  EXPECT_TRUE(owner.ok()) << owner.error().message();

  // Tracked and present: the record again, in text and JSON.
  r = sb.run({"db", "create", n});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The message shows the name's quotes with backslashes, while the second line is the bare
  // connection string, ready to copy.
  EXPECT_EQ(r.out, "Database \"My App's \\\"db\\\"_" + std::to_string(::getpid()) +
                       "\" already exists (tracked by vesk).\n" + conn + "\n");
  r = sb.run({"db", "create", n, "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  out = parseJSON(r.out);
  // A repeat carries "exists" where the first run had "created_at".
  EXPECT_EQ(keys(out), (std::vector<std::string>{"name", "user", "password", "connection_string", "exists"}));
  EXPECT_EQ(out["exists"], true);
  EXPECT_EQ(out["password"].get<std::string>(), password);

  // Tracked but absent, with no server at all: still the record.
  ASSERT_TRUE(postgres::DropDatabase(admin, n).ok());
  sb.env["VESK_TEST_POSTGRES_PORT"] = std::to_string(unusedPort());
  r = sb.run({"db", "create", n, "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Here "exists" speaks of the record alone: the database is gone, as the next check shows
  // through admin, which still reaches the real server.
  EXPECT_EQ(parseJSON(r.out)["exists"], true);
  EXPECT_FALSE(exists(n));
}

// The printed connection string opens the database for any name vesk
// accepts, through a real client's URL parser.
TEST_F(DBCommand, ConnectionStringsOfOddNamesOpenTheirDatabase) {
  auto probe = proc::run({"sh", "-c", "command -v psql"});
  if (!probe.ok() || probe->exit_code != 0) GTEST_SKIP() << "no psql on this machine";
  const std::string port = std::to_string(PostgresServer::get().port());
  // Left bare, each of the first five would change how the URL is read: @ ends the user part, ?
  // starts the query, a colon starts the password, %41 decodes to "A", and # starts a fragment.
  // The last name is the control that needs no encoding.
  for (const char* base : {"at@sign", "q?mark", "colon:x", "pct%41", "hash#h", "plain_name"}) {
    const std::string n = name(base);
    auto r = sb.run({"db", "create", n, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string url = parseJSON(r.out)["connection_string"];
    if (std::string(base) == "plain_name") {
      EXPECT_EQ(url.find('%'), std::string::npos) << url;
    }
    const std::string stackAddress = "@localhost:5432/";
    ASSERT_NE(url.find(stackAddress), std::string::npos) << url;
    // Only the port changes; the encoded names on both sides reach psql just as vesk printed them.
    url.replace(url.find(stackAddress), stackAddress.size(), "@localhost:" + port + "/");
    // -X ignores the user's psqlrc, and -A with -t drops alignment and headers, so the output is
    // exactly one line, user|database.
    auto psql = proc::run({"psql", url, "-XAtc", "select current_user || '|' || current_database()"});
    ASSERT_TRUE(psql.ok());
    EXPECT_EQ(psql->exit_code, 0) << base << ": " << psql->err;
    EXPECT_EQ(psql->out, n + "|" + n + "\n") << base;
  }
}

TEST_F(DBCommand, ConcurrentCreatesOfOneNameMakeItOnce) {
  // The state lock is held across the server work, so the second run finds
  // the first one's record instead of the first one's database.
  const std::string n = name("race");
  RunResult a, b;
  // b belongs to this thread until join, so it is read only after that.
  std::thread other([&] { b = sb.run({"db", "create", n}); });
  a = sb.run({"db", "create", n});
  other.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  const std::string created = "Created database \"" + n + "\" and user \"" + n + "\".\n";
  // rfind(created, 0) == 0 tests for a prefix. The sum must be 1: 2 would mean both runs claim the
  // creation, 0 that neither does.
  EXPECT_EQ((a.out.rfind(created, 0) == 0) + (b.out.rfind(created, 0) == 0), 1) << a.out << b.out;
}

TEST_F(DBCommand, TrackedButAbsentIsClearedWithANotice) {
  const std::string n = name("gone");
  ASSERT_EQ(sb.run({"db", "create", n}).exit_code, 0);
  // Dropped behind vesk's back, which leaves the record in the state file.
  ASSERT_TRUE(postgres::DropDatabase(admin, n).ok());
  auto r = sb.run({"db", "rm", n});  // nothing to drop: no prompt
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "database \"" + n + "\" does not exist — nothing to do\n");
  EXPECT_EQ(r.err, "");
  // The run that found nothing to drop still removed the stale record, so the next one meets an
  // untracked name.
  EXPECT_EQ(readState().Databases.count(n), 0u);

  // Untracked and absent, the same notice; in JSON removed is false.
  r = sb.run({"db", "rm", n, "--yes", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n    \"name\": \"" + n + "\",\n    \"removed\": false,\n    \"notice\": \"database \\\"" + n +
                       "\\\" does not exist — nothing to do\"\n}\n");
}

TEST_F(DBCommand, UntrackedDatabaseIsRefusedByCreateAndDroppedByRmOnlyOnYes) {
  const std::string n = name("Other`s $db");
  // Made over the admin connection, so the state file knows nothing of it.
  ASSERT_TRUE(postgres::CreateDatabase(admin, n, "pw").ok());
  auto r = sb.run({"db", "create", n});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, failure("database \"" + n +
                           "\" already exists in Postgres but is not tracked by vesk — refusing to clobber. "
                           "If this database is safe to overwrite, remove it manually first"));
  EXPECT_EQ(readState().Databases.count(n), 0u);

  // Only the exact lower-case word counts. Any other line is a refusal, which exits 0 and keeps
  // stdout empty, with --json too, because the prompt goes to stderr.
  for (const std::string answer : {"YES\n", "y\n", "\n", "no\n"}) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"db", "rm", n};
      if (json) args.push_back("--json");
      r = sb.run(args, answer);
      EXPECT_EQ(r.exit_code, 0) << answer;
      EXPECT_EQ(r.out, "") << answer;
      EXPECT_EQ(r.err, prompt(n) + "Aborted.\n") << answer;
      EXPECT_TRUE(exists(n)) << answer;
    }
  }
  // No input at all differs from an empty line: "\n" is an answer and aborts with 0, while end of
  // input is an error and exits 1.
  r = sb.run({"db", "rm", n}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, prompt(n) + failure("reading confirmation: EOF"));
  EXPECT_TRUE(exists(n));
  // Closed input is ended input, never the database connection that
  // would otherwise take descriptor 0.
  sb.launcher = {"sh", "-c", "exec \"$0\" \"$@\" <&-"};
  r = sb.run({"db", "rm", n});
  // Cleared before the next run, whose answer arrives on the standard input this launcher closes.
  sb.launcher.clear();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, prompt(n) + failure("reading confirmation: EOF"));
  EXPECT_TRUE(exists(n));

  // Blanks around the word are trimmed before it is compared.
  r = sb.run({"db", "rm", n}, "  yes \t\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed database \"" + n + "\" and user \"" + n + "\".\n");
  EXPECT_EQ(r.err, prompt(n));
  EXPECT_FALSE(exists(n));
}

// A state file this version cannot write back stops create before the
// database exists (its password would be lost) and rm before the drop.
TEST_F(DBCommand, NewerStateIsRefusedBeforeTheServerChanges) {
  const std::string kept = name("kept"), fresh = name("fresh");
  // A real create supplies a valid state file, so the version edited below is the one thing wrong
  // with it.
  ASSERT_EQ(sb.run({"db", "create", kept}).exit_code, 0);
  const std::string path = sb.vesk_home() + "/state.json", current = read_text(path);
  const size_t at = current.find("\"version\": ");
  ASSERT_NE(at, std::string::npos) << current;
  std::string newer = current;
  // Replaces from the key up to the next comma, so "version": 4 becomes "version": 99 and the rest
  // stays valid JSON. This relies on another field following the version.
  newer.replace(at, current.find(',', at) - at, "\"version\": 99");
  write_text(path, newer);

  const std::string refusal = "state file version 99 is newer than this vesk (4); upgrade vesk";
  auto r = sb.run({"db", "create", fresh});
  EXPECT_EQ(r.err, failure(refusal));
  EXPECT_FALSE(exists(fresh));
  r = sb.run({"db", "rm", kept, "--yes"});
  EXPECT_EQ(r.err, failure(refusal));
  EXPECT_TRUE(exists(kept));
  // Neither refused command rewrote the file, not even in its formatting.
  EXPECT_EQ(read_text(path), newer);
}

TEST_F(DBCommand, RmWithYesAndJSONPrintsOnlyTheRecord) {
  const std::string n = name("rmjson");
  ASSERT_EQ(sb.run({"db", "create", n}).exit_code, 0);
  auto r = sb.run({"db", "rm", n, "--yes", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\n    \"name\": \"" + n + "\",\n    \"removed\": true\n}\n");
  EXPECT_FALSE(exists(n));
  // rm drops the role along with the database; a role left behind would not show in exists().
  EXPECT_FALSE(*admin.queryBool("SELECT EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1)", n));
  EXPECT_EQ(readState().Databases.count(n), 0u);

  // A database made by hand has no role of its name: the server's notice
  // about skipping it is not the user's business.
  const std::string bare = name("bare");
  ASSERT_TRUE(admin.exec("CREATE DATABASE " + postgres::quoteIdentifier(bare)).ok());
  r = sb.run({"db", "rm", bare, "--yes"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Removed database \"" + bare + "\" and user \"" + bare + "\".\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(bare));
}

TEST_F(DBCommand, BadNamesAndAMissingServerFailBeforeAnyChange) {
  // One byte over the 63 that Postgres keeps of an identifier; it would cut a longer one short.
  const std::string tooLong(64, 'a');
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"db", "create", ""}, "database name cannot be empty"},
           {{"db", "rm", "", "--yes"}, "database name cannot be empty"},
           {{"db", "create", tooLong}, "database name \"" + tooLong + "\" is longer than 63 bytes"},
           {{"db", "rm", tooLong, "--yes"}, "database name \"" + tooLong + "\" is longer than 63 bytes"},
       }) {
    auto r = sb.run(args);
    EXPECT_EQ(r.exit_code, 1) << message;
    EXPECT_EQ(r.err, failure(message));
  }
  // Bad names are turned away before the state lock is taken. This has to be checked before the
  // loop below, whose names are valid and get further.
  EXPECT_EQ(fs::kind_of(sb.vesk_home() + "/state.json.lock").value(), fs::Kind::Missing);

  int port = unusedPort();
  sb.env["VESK_TEST_POSTGRES_PORT"] = std::to_string(port);
  for (const std::string cmd : {"create", "rm"}) {
    auto r = sb.run({"db", cmd, name("noserver")});
    EXPECT_EQ(r.exit_code, 1);
    // Only the start is compared, since the text after the last colon is the connection error
    // itself. For rm it also shows that connecting comes before the prompt, which would otherwise
    // stand first.
    EXPECT_EQ(r.err.rfind("Error: couldn't connect to postgres on localhost:" + std::to_string(port) +
                              " — is vesk running? Try 'vesk up': ",
                          0),
              0u)
        << r.err;
  }
}

}  // namespace
}  // namespace vesk::testing
