// Clones and psql sessions inside a real Postgres container (the test
// bed's image), found by the Compose labels of a project made up for the
// test, so no stack of anyone else's is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness/engine.h"
#include "harness/fixtures.h"
#include "harness/wait.h"
#include "postgres/session.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace vesk::postgres {
namespace {

using testing::docker;
using testing::engineAvailable;
using testing::TempDir;

// Runs CloneDatabase and OpenPSQL against a Postgres container that the suite starts once,
// carrying the pid in its name so that parallel runs on one host do not collide. The tests prepare
// databases through sql(), make the call, then read the outcome back through sql(), docker exec,
// plain files or a pseudo-terminal playing the user's screen. Databases stay until the container
// is removed, so tests that create them use names no other test uses. A failed start is kept in
// setup_error, which SetUp turns into a failure of each test.
const std::string kProject = "vesktest-pgsession-" + std::to_string(::getpid());
const std::string kContainer = kProject + "-db-1";
// Goes into connection URLs as it stands, so it must hold no character that needs
// percent-encoding; one test also needs it to contain an "e".
constexpr const char* kPassword = "sesame";

// Docker options, so they must come before the image name: whatever follows the image becomes the
// container's command.
std::vector<std::string> labels(const std::string& project) {
  return {"--label", "com.docker.compose.project=" + project, "--label",
          "com.docker.compose.service=db"};
}

// psql as the superuser over the container's socket; standard output.
std::string sql(const std::string& statements, const std::string& db = "vesk") {
  // Quoted as a connection setting, so a name with "=" stays a name.
  std::string dbname = "dbname='";
  // Inside the single quotes a quote or backslash needs a backslash before it: it's becomes
  // dbname='it\'s'.
  for (char c : db) dbname += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  dbname += "'";
  // The statements go in on standard input. ON_ERROR_STOP turns a failed statement into a nonzero
  // exit, which psql would otherwise not give, and -Atq leaves bare rows without headers or
  // command tags, so a count reads just "1000\n".
  auto r = docker({"exec", "-i", kContainer, "psql", "-U", "vesk", "-d", dbname, "-v",
                   "ON_ERROR_STOP=1", "-Atq"},
                  statements);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(r.exit_code, 0) << statements << "\n" << r.err;
  return r.out;
}

// A name as an SQL identifier.
std::string ident(const std::string& name) {
  // A double quote within an identifier is written twice: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string readFile(const std::string& path) { return testing::read_text(path); }

class PGSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves setup_error empty: a missing engine is dealt with by REQUIRE_ENGINE in SetUp, not
    // reported as a failed start.
    if (!engineAvailable()) return;
    std::vector<std::string> run = {"run", "-d", "--name", kContainer, "-e", "POSTGRES_USER=vesk",
                                    "-e", std::string("POSTGRES_PASSWORD=") + kPassword, "-e",
                                    "POSTGRES_DB=vesk"};
    for (const auto& l : labels(kProject)) run.push_back(l);
    run.push_back("vesk-test/postgres:15");
    auto r = docker(run);
    if (r.exit_code != 0) {
      setup_error = "starting the Postgres container: " + r.err;
      return;
    }
    // docker run -d returns when the container has started, which is before the server takes
    // connections, so a real query is repeated until it answers.
    if (testing::eventually([] { return docker({"exec", kContainer, "psql", "-U", "vesk", "-Atc", "select 1"}).out == "1\n"; },
                            std::chrono::milliseconds(250)))
      return;
    // Postgres logs to its standard error, and docker logs keeps the two streams apart, hence err
    // and not out.
    setup_error = "Postgres did not come up: " + docker({"logs", kContainer}).err;
  }

  static void TearDownTestSuite() {
    // -v also removes the anonymous volume with the database files, which would otherwise pile up
    // on the host with each run.
    if (engineAvailable()) docker({"rm", "-f", "-v", kContainer});
  }

  void SetUp() override {
    REQUIRE_ENGINE();
    // A fatal failure in SetUp keeps the test's body from running against a container that is not
    // there.
    ASSERT_EQ(setup_error, "");
  }

  static inline std::string setup_error;
};

TEST_F(PGSessionTest, CloneCopiesTablesAndRows) {
  sql("CREATE DATABASE clone_src; CREATE DATABASE clone_dst;");
  // The view checks that more than tables is carried over; it holds the 500 odd ids of the 1000
  // rows.
  sql("CREATE TABLE t (id int PRIMARY KEY, v text);"
      "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 1000) g;"
      "CREATE VIEW odd AS SELECT * FROM t WHERE id % 2 = 1;",
      "clone_src");
  auto st = CloneDatabase(kProject, "clone_src", "clone_dst");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(sql("SELECT count(*), sum(id), max(v) FROM t; SELECT count(*) FROM odd;", "clone_dst"),
            sql("SELECT count(*), sum(id), max(v) FROM t; SELECT count(*) FROM odd;", "clone_src"));
  // A fixed number as well, since the comparison above would also hold for two equally empty
  // answers.
  EXPECT_EQ(sql("SELECT count(*) FROM t;", "clone_dst"), "1000\n");
}

TEST_F(PGSessionTest, CloneReportsTheToolsMessages) {
  // The target exists, so the missing source is the one thing that can fail the copy.
  sql("CREATE DATABASE missing_dst;");
  auto st = CloneDatabase(kProject, "nosuch_src", "missing_dst");
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().message();
  // How the copy ended, then its last lines.
  EXPECT_EQ(msg.rfind("cloning database nosuch_src: pg_dump | pg_restore exited with status 1:\npg_dump: error: ", 0),
            0u)
      << msg;
  EXPECT_NE(msg.find("database \"nosuch_src\" does not exist"), std::string::npos) << msg;
  // Without a terminal, Docker sends output in frames whose 8-byte header starts with the stream's
  // number, 1 for standard output; such a byte in the message means that the frames were not taken
  // apart.
  EXPECT_EQ(msg.find('\x01'), std::string::npos) << "frame headers left in: " << msg;
  // The cast matters because isspace is undefined for negative values, which a plain char can hold
  // for non-ASCII text.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(msg.back()))) << "not trimmed: " << msg;
}

TEST_F(PGSessionTest, CloneTakesNamesLiterally) {
  // Between them the names try shell variables, both forms of command substitution, both quotes,
  // and text that reads as connection settings.
  const std::vector<std::string> names = {
      "dollar $HOME ${PATH} $(touch /tmp/pwned)",
      "back`touch /tmp/pwned`tick",
      "it's \"quoted\"",
      "a=b user=nobody",
  };
  for (const auto& name : names) {
    sql("CREATE DATABASE " + ident(name) + "; CREATE DATABASE " + ident(name + " copy") + ";");
    // The row holds the source's own name, so finding it in the copy proves that this very
    // database was read and not one whose name was altered on the way.
    sql("CREATE TABLE named (n text); INSERT INTO named VALUES (current_database());", name);
    auto st = CloneDatabase(kProject, name, name + " copy");
    ASSERT_TRUE(st.ok()) << name << ": " << st.error().message();
    EXPECT_EQ(sql("SELECT n FROM named;", name + " copy"), name + "\n");
  }
  // The file would exist in the container only if a shell there had run the touch inside one of
  // the names.
  EXPECT_NE(docker({"exec", kContainer, "test", "-e", "/tmp/pwned"}).exit_code, 0);
}

TEST_F(PGSessionTest, CloneForAnOwnerGivesItEverything) {
  // Each database owned by its own login role, the source's tables by the
  // source's role, as the projects' own databases are.
  for (const std::string role : {"owned_src", "owned_dst"}) {
    sql("CREATE DATABASE " + role + "; CREATE USER " + role + " PASSWORD 'pw'; ALTER DATABASE " + role +
        " OWNER TO " + role + ";");
  }
  // SET ROLE makes owned_src the table's owner although the session is the superuser's. The role
  // may create in the public schema of Postgres 15 because it owns the database.
  sql("SET ROLE owned_src; CREATE TABLE t (id serial PRIMARY KEY, v text); INSERT INTO t (v) VALUES ('a');",
      "owned_src");
  auto st = CloneDatabase(kProject, "owned_src", "owned_dst", "owned_dst");
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Covers the table along with its sequence and index. An object left with the old owner would
  // make the answer "owned_dst,owned_src".
  EXPECT_EQ(sql("SELECT string_agg(DISTINCT pg_get_userbyid(relowner), ',') FROM pg_class "
                "WHERE relnamespace = 'public'::regnamespace;",
                "owned_dst"),
            "owned_dst\n");
  // The owner works with its copy; the source's role cannot reach it.
  EXPECT_EQ(sql("SET ROLE owned_dst; INSERT INTO t (v) VALUES ('b'); SELECT count(*) FROM t;", "owned_dst"), "2\n");
  // Calls docker directly because sql() expects success, and logs in as owned_src itself.
  auto denied = docker({"exec", "-i", kContainer, "psql", "-U", "owned_src", "-d", "owned_dst", "-Atqc",
                        "SELECT count(*) FROM t"});
  EXPECT_NE(denied.exit_code, 0);
  // The text tells a refusal from other failures, such as a table that was never copied.
  EXPECT_NE(denied.err.find("permission denied"), std::string::npos) << denied.err;
}

TEST_F(PGSessionTest, PSQLWithPipedInputKeepsOutputAndErrorsApart) {
  TempDir tmp;
  const std::string url = std::string("postgresql://vesk:") + kPassword + "@localhost:5432/vesk";
  // The expected errors follow psql's exit statuses: 0 when a failed statement is passed over and
  // the script goes on, 3 when ON_ERROR_STOP ends it, 2 when the connection fails.
  struct Case {
    std::string input;
    std::string target;
    std::string want_out;
    std::string want_err_part;
    std::string want_error;  // empty: success
  } cases[] = {
      {"select 40 + 2 as answer;\n", url, " answer \n--------\n     42\n(1 row)\n\n", "", ""},
      {"select nosuch;\nselect 'after';\n", url, " ?column? \n----------\n after\n(1 row)\n\n",
       "ERROR:  column \"nosuch\" does not exist", ""},
      {"\\set ON_ERROR_STOP on\nselect nosuch;\nselect 'never';\n", url, "",
       "ERROR:  column \"nosuch\" does not exist", "psql exited with status 3"},
      {"select 1;\n", std::string("postgresql://vesk:") + kPassword + "@localhost:5432/nosuchdb",
       "", "database \"nosuchdb\" does not exist", "psql exited with status 2"},
      {"", url, "", "", ""},
      // A target that looks like an option is still the database's name.
      {"select 1;\n", "-V", "", "psql: error: connection to server", "psql exited with status 2"},
  };
  for (const auto& c : cases) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    fs::Fd in_read(in[0]);
    {
      // The input is short enough for the pipe's buffer, so it can be written before anyone reads.
      // Leaving the block closes the write end; without that psql would never see the end of its
      // input.
      fs::Fd in_write(in[1]);
      ASSERT_TRUE(fs::write_all(in_write.get(), "input", c.input).ok());
    }
    // Two files show whether the streams were mixed. O_TRUNC clears what the previous case left,
    // as the cases share one directory.
    fs::Fd out(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    fs::Fd err(::open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    auto st = OpenPSQL(kProject, c.target, {in_read.get(), out.get(), err.get()});
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want_error) << c.input;
    EXPECT_EQ(readFile(tmp / "out"), c.want_out) << c.input;
    const std::string errors = readFile(tmp / "err");
    // An empty string is found in any text, so expecting no errors needs a comparison of its own.
    if (c.want_err_part.empty()) {
      EXPECT_EQ(errors, "") << c.input;
    } else {
      EXPECT_NE(errors.find(c.want_err_part), std::string::npos) << c.input << ": " << errors;
    }
  }
}

// Command lines inside the container are visible to every user of the
// host: psql gets the URL without the password, and the password in its
// environment.
TEST_F(PGSessionTest, PSQLGetsThePasswordThroughItsEnvironment) {
  TempDir tmp;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  fs::Fd in_read(in[0]);
  {
    // \! runs a shell whose parent, $PPID, is psql. The arguments in cmdline each end in a NUL
    // byte, which tr turns into a space; hence the space before the newline in the expected
    // output.
    fs::Fd in_write(in[1]);
    ASSERT_TRUE(fs::write_all(in_write.get(), "input",
                              "\\! tr '\\0' ' ' < /proc/$PPID/cmdline; echo\n")
                    .ok());
  }
  fs::Fd out(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  fs::Fd err(::open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  // The password percent-encoded in the URL arrives decoded ("%65" is "e").
  std::string encoded = kPassword;
  // Without an "e" the replace below would throw instead of failing the test cleanly.
  ASSERT_NE(encoded.find('e'), std::string::npos);
  encoded.replace(encoded.find('e'), 1, "%65");
  auto st = OpenPSQL(kProject, "postgresql://vesk:" + encoded + "@localhost:5432/vesk",
                     {in_read.get(), out.get(), err.get()});
  ASSERT_TRUE(st.ok()) << st.error().message() << readFile(tmp / "err");
  // Connected over TCP, where the server asks for the password: it came
  // from the environment, for the command line has none.
  EXPECT_EQ(readFile(tmp / "out"), "psql --dbname=postgresql://vesk@localhost:5432/vesk \n");
}

TEST_F(PGSessionTest, PSQLTakesInputLargerThanAPipeHolds) {
  TempDir tmp;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  fs::Fd in_read(in[0]);
  constexpr int kQueries = 5000;
  // The queries come to 88,890 bytes, more than the 65,536 a Linux pipe holds by default. Written
  // from the main thread before OpenPSQL reads, they would block forever. The thread owns the
  // write end and closes it when done, which ends the session.
  std::thread writer([fd = in[1]] {
    fs::Fd w(fd);
    std::string input;
    for (int i = 0; i < kQueries; ++i) input += "select " + std::to_string(i) + " as n;\n";
    (void)fs::write_all(w.get(), "input", input);
  });
  fs::Fd out(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  auto st = OpenPSQL(kProject, std::string("postgresql://vesk:") + kPassword + "@localhost/vesk",
                     {in_read.get(), out.get(), STDERR_FILENO});
  // Comes before the assertions: one that returned early would destroy a joinable thread, which
  // terminates the program.
  writer.join();
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string got = readFile(tmp / "out");
  size_t rows = 0;
  for (size_t p = 0; (p = got.find("(1 row)", p)) != std::string::npos; ++p) ++rows;
  EXPECT_EQ(rows, static_cast<size_t>(kQueries));
  // The last query's row shows that the end of the input got through, not just enough rows.
  EXPECT_NE(got.find("\n " + std::to_string(kQueries - 1) + "\n"), std::string::npos);
}

// Reads the pty until text appears; false once the wait's bound has passed.
bool readUntil(int master, const std::string& text, std::string& seen,
               std::chrono::seconds bound = testing::kEventBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  // The search covers all that was ever read, so text that came in with an earlier read counts at
  // once.
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    // Zero is a timeout and a negative result can be an interruption, for instance by the SIGWINCH
    // a test sends; either way the loop works out the time left anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void setSize(int fd, unsigned short rows, unsigned short cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ASSERT_EQ(::ioctl(fd, TIOCSWINSZ, &ws), 0);
}

TEST_F(PGSessionTest, PSQLOnATerminalIsRawSizedAndRestored) {
  // The test keeps the master as the user's side and hands the slave to OpenPSQL as its terminal.
  // O_NOCTTY stops the pair from becoming the process's controlling terminal, so the kernel sends
  // no SIGWINCH for it and the test must.
  fs::Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  fs::Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(slave.valid());
  setSize(slave.get(), 30, 100);
  struct termios before;
  ASSERT_EQ(::tcgetattr(slave.get(), &before), 0);
  // Echo has to be on at the start, or neither the switch to raw mode nor the restoring would
  // prove anything.
  ASSERT_TRUE(before.c_lflag & ECHO);

  std::string seen;
  bool raw_during = false;
  std::vector<std::string> missed;
  // OpenPSQL returns only when the session ends, so the user's part runs beside it. The thread
  // fills seen, raw_during and missed, which the main thread reads only after the join, so they
  // need no lock.
  std::thread user([&] {
    auto say = [&](const std::string& line) {
      (void)fs::write_all(master.get(), "pty", line);
    };
    // Misses are collected rather than asserted, so the script still goes on to \q and the session
    // can end.
    auto expect = [&](const std::string& text) {
      if (!readUntil(master.get(), text, seen)) missed.push_back(text);
    };
    expect("vesk=#");
    struct termios during;
    // Looked at only once the prompt has come, when the session is known to be under way.
    raw_during = ::tcgetattr(slave.get(), &during) == 0 && !(during.c_lflag & (ECHO | ICANON | ISIG));
    // A carriage return is what the Enter key sends on a raw terminal. stty prints rows before
    // columns.
    say("\\! stty size\r");
    expect("30 100");
    // A resize reaches the session through SIGWINCH, as a terminal sends it.
    setSize(slave.get(), 40, 120);
    ::kill(::getpid(), SIGWINCH);
    // The new size reaches the container some time after the signal: ask
    // again until it shows.
    if (!testing::eventually(
            [&] {
              say("\\! stty size\r");
              return readUntil(master.get(), "40 120", seen, std::chrono::seconds(2));
            },
            std::chrono::milliseconds(0)))
      missed.push_back("40 120");
    // The product is asked for rather than typed, so the echo of this line cannot pass for the
    // answer.
    say("select 6 * 7 as answer;\r");
    expect("42");
    say("\\q\r");
  });
  auto st = OpenPSQL(kProject, std::string("postgresql://vesk:") + kPassword + "@localhost/vesk",
                     {slave.get(), slave.get(), slave.get()});
  user.join();
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(missed.empty()) << "never saw " << missed.front() << " in:\n" << seen;
  EXPECT_TRUE(raw_during);
  struct termios after;
  ASSERT_EQ(::tcgetattr(slave.get(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST_F(PGSessionTest, NeedExactlyOneRunningDBContainer) {
  const std::string want =
      "could not find exactly one running Vesk Postgres container \u2014 run 'vesk up' first";
  const std::string other = kProject + "-other";
  // A destructor, so the containers go even when an assertion returns early. Names not created yet
  // only make docker report an error, which is ignored.
  struct Cleanup {
    std::string prefix;
    ~Cleanup() { docker({"rm", "-f", prefix + "-db-0", prefix + "-db-1", prefix + "-db-2"}); }
  } cleanup{other};
  // Stopped containers do not count; the test's own container belongs to
  // another project and is never chosen.
  std::vector<std::string> create = {"create", "--name", other + "-db-0"};
  for (const auto& l : labels(other)) create.push_back(l);
  create.insert(create.end(), {"vesk-test/busybox:1", "sleep", "1000000"});
  ASSERT_EQ(docker(create).exit_code, 0);
  // The first pass finds no running container and the second finds two; both must give the same
  // message. Busybox will do, as the calls are expected to fail before anything is run in a
  // container.
  for (int i = 0; i < 2; ++i) {
    auto clone = CloneDatabase(other, "a", "b");
    ASSERT_FALSE(clone.ok());
    EXPECT_EQ(clone.error().message(), want);
    auto psql = OpenPSQL(other, "vesk");
    ASSERT_FALSE(psql.ok());
    EXPECT_EQ(psql.error().message(), want);
    if (i == 1) break;
    // Now two running ones.
    for (const char* n : {"-db-1", "-db-2"}) {
      std::vector<std::string> run = {"run", "-d", "--name", other + n};
      for (const auto& l : labels(other)) run.push_back(l);
      run.insert(run.end(), {"vesk-test/busybox:1", "sleep", "1000000"});
      ASSERT_EQ(docker(run).exit_code, 0);
    }
  }
}

}  // namespace
}  // namespace vesk::postgres
