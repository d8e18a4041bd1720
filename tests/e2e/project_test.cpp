// The project commands as whole processes: configuration and URLs without
// Docker, then a sample project on a real engine (scripts/testbed.sh).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "harness/engine.h"
#include "harness/run_vesk.h"
#include "harness/stack.h"
#include "harness/wait.h"
#include "state/state.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/subprocess.h"

namespace vesk {
namespace {

using testing::docker;
using testing::lines;
using testing::read_text;
using testing::RunResult;
using testing::Sandbox;
using testing::write_text;

// The ASSERT returns from this helper, not from the test that called it; the test goes on with a
// failure recorded.
void mkdirs(const std::string& path) { ASSERT_TRUE(fs::mkdir_all(path, 0755).ok()) << path; }

// Bad JSON is a recorded failure rather than an exception, so the checks that follow in the test
// still run.
json::Value parsed(const std::string& text) {
  json::Value v;
  std::string err;
  EXPECT_TRUE(json::parse(text, v, err)) << text;
  return v;
}

// A sandbox with its home in VESK_HOME and a checkout of "myapp".
class ProjectCLI : public ::testing::Test {
 protected:
  // The home is named but not created. Several tests depend on that when they check that a refused
  // command or a dry run left no home behind.
  void SetUp() override {
    home = sb.root() + "/vesk-home";
    checkout = sb.root() + "/src/myapp";
    sb.env["VESK_HOME"] = home;
    mkdirs(checkout + "/app/models");
    write_text(checkout + "/vesk.yml", "project: myapp\n");
    write_text(checkout + "/compose.yml", "services:\n  web:\n    image: vesk-test/busybox:1\n");
  }
  // Builds a path and creates nothing; a test that writes to it makes the directory first.
  std::string central(const std::string& leaf) const { return home + "/projects/myapp/" + leaf; }

  Sandbox sb;
  std::string home, checkout;
};

TEST_F(ProjectCLI, MigrateAndSyncReportWhatTheyDid) {
  write_text(checkout + "/.env.vesk", "APP_URL=https://myapp.vesk.test\n");
  write_text(checkout + "/compose.vesk.yml", "services: {}\n");
  // Two levels below the root, so the commands have to search upwards for vesk.yml. The relative
  // --path further down is also resolved from here.
  sb.cwd = checkout + "/app/models";

  RunResult dry = sb.run({"project", "migrate", "--dry-run", "--remove-local", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.err, "");
  // The text is compared whole, which fixes key order, indentation and the order of operations:
  // copy first, then record, then remove, so the local files go last.
  EXPECT_EQ(dry.out, "{\n"
                     "    \"project\": \"myapp\",\n"
                     "    \"path\": \"" + checkout + "\",\n"
                     "    \"config_dir\": \"" + home + "/projects/myapp\",\n"
                     "    \"env_file\": \"" + central("env") + "\",\n"
                     "    \"compose_file\": \"" + central("compose.vesk.yml") + "\",\n"
                     "    \"dry_run\": true,\n"
                     "    \"removed_local\": true,\n"
                     "    \"operations\": [\n"
                     "        \"would copy " + checkout + "/.env.vesk to " + central("env") + "\",\n"
                     "        \"would copy " + checkout + "/compose.vesk.yml to " + central("compose.vesk.yml") + "\",\n"
                     "        \"would record project \\\"myapp\\\" active path as " + checkout + "\",\n"
                     "        \"would remove " + checkout + "/.env.vesk\",\n"
                     "        \"would remove " + checkout + "/compose.vesk.yml\"\n"
                     "    ]\n"
                     "}\n");
  EXPECT_FALSE(fs::stat_path(home).ok()) << "a dry run creates nothing";

  // A real sync after the dry run. It puts both files in place, which is why the migrate below
  // finds nothing left to copy.
  RunResult sync = sb.run({"project", "sync"});
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_EQ(sync.out, "copied " + checkout + "/.env.vesk to " + central("env") + "\n" + "copied " + checkout +
                          "/compose.vesk.yml to " + central("compose.vesk.yml") + "\n" +
                          "Project 'myapp' is synced for " + checkout + ".\n");
  EXPECT_FALSE(fs::stat_path(home + "/state.json").ok()) << "sync records nothing";

  // From app/models, "../.." is the checkout root, and the messages must show it as the full path.
  // The recording of the active path is the one step that sync had left open.
  RunResult migrate = sb.run({"project", "migrate", "--path", "../.."});
  ASSERT_EQ(migrate.exit_code, 0) << migrate.err;
  EXPECT_EQ(migrate.out, "env already up to date at " + central("env") + "\n" +
                             "compose.vesk.yml already up to date at " + central("compose.vesk.yml") + "\n" +
                             "recorded project \"myapp\" active path as " + checkout + "\n" +
                             "Project 'myapp' migrated to " + home + "/projects/myapp.\n");

  // Files and record are both current now, so the list of operations shrinks to one line and
  // migrated is false.
  RunResult synced = sb.run({"project", "sync", "--json"});
  ASSERT_EQ(synced.exit_code, 0);
  json::Value doc = parsed(synced.out);
  EXPECT_EQ(doc["migrated"], false);
  EXPECT_EQ(doc["operations"], json::Value::array({"project \"myapp\" is synced"}));

  // Differing central files are refused, and nothing reaches standard output.
  write_text(checkout + "/.env.vesk", "APP_URL=https://changed.vesk.test\n");
  RunResult refused = sb.run({"project", "migrate"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("already exists and differs from " + checkout + "/.env.vesk \u2014 use --force"),
            std::string::npos)
      << refused.err;
}

// Names Compose would refuse, or that a case-folding file system would merge
// with another project's directory, are refused before anything is written.
TEST_F(ProjectCLI, NamesOutsideComposeRuleAreRefused) {
  write_text(checkout + "/vesk.yml", "project: MyApp\n");
  sb.cwd = checkout;
  // The first element spells out its type because nested braces alone would give the range-for
  // nothing to deduce from.
  for (std::vector<std::string> args : {std::vector<std::string>{"project", "migrate"}, {"project", "sync"}}) {
    RunResult r = sb.run(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("invalid project name \"MyApp\": use lower-case letters, digits, '-' and '_', "
                         "starting with a letter or digit"),
              std::string::npos)
        << r.err;
  }
  // The home itself is missing, so the name is checked before any directory is made.
  EXPECT_FALSE(fs::stat_path(home).ok()) << "nothing is created";
}

TEST_F(ProjectCLI, LegacyNoticeComesFirstAndNeverWithJSON) {
  // A local .env.vesk without a central copy is what marks the old layout here.
  write_text(checkout + "/.env.vesk", "A=1\n");
  sb.cwd = checkout;
  RunResult text = sb.run({"project", "up"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.err,
            "This project uses the old checkout-local Vesk layout. Run 'vesk project migrate --path " + checkout +
                "' to move generated config into ~/.config/vesk/projects/myapp/.\n"
                "Error: vesk not installed \u2014 run 'vesk install' first\n");
  // The same failure with --json: standard error begins with the error itself, so the notice was
  // left out and not merely moved behind it.
  RunResult json = sb.run({"project", "logs", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_TRUE(json.err.starts_with("Error: vesk not installed")) << json.err;
}

TEST_F(ProjectCLI, URLOfTheProjectOrTheForkAroundTheDirectory) {
  mkdirs(home + "/projects/myapp");
  // The quotes are part of what url prints, as the file's text is passed on unchanged. The "=" in
  // "?a=b" checks that a line is split at its first equals sign only.
  write_text(central("env"), "APP_URL=\"https://myapp.vesk.test\"\nDATABASE_URL=postgres://u:p@db:5432/myapp?a=b\n");
  std::string fork = sb.root() + "/src/myapp-feature";
  mkdirs(fork + "/sub");
  write_text(fork + "/vesk.yml", "project: myapp\n");
  mkdirs(home + "/projects/myapp-feature");
  // The key is present with no value, and the test below expects the same error as for a missing
  // key.
  write_text(home + "/projects/myapp-feature/env", "APP_URL=https://feature.myapp.vesk.test\nDATABASE_URL=\n");
  state::State st = state::DefaultState();
  // The third field is the worktree's path and the fifth its configuration directory. The path
  // decides whether a working directory belongs to the fork; the directory is where its env file
  // is read.
  st.Forks["feature"] = {"feature", "myapp", fork, "myapp_feature", home + "/projects/myapp-feature", "", {}, {}};
  ASSERT_TRUE((state::Manager{home + "/state.json", ""}.Write(st).ok()));

  sb.cwd = checkout + "/app";
  RunResult url = sb.run({"project", "url"});
  EXPECT_EQ(url.exit_code, 0) << url.err;
  EXPECT_EQ(url.out, "\"https://myapp.vesk.test\"\n");
  RunResult db = sb.run({"project", "url", "--db", "--json"});
  EXPECT_EQ(db.out, "{\n    \"url\": \"postgres://u:p@db:5432/myapp?a=b\"\n}\n");

  // The fork's vesk.yml also says myapp, so the project name alone would lead to the main
  // checkout's URL. The recorded path is what tells them apart.
  sb.cwd = fork + "/sub";
  RunResult forkURL = sb.run({"project", "url", "--json"});
  EXPECT_EQ(forkURL.out, "{\n    \"fork\": \"feature\",\n    \"url\": \"https://feature.myapp.vesk.test\"\n}\n");
  RunResult unset = sb.run({"project", "url", "--db"});
  EXPECT_EQ(unset.exit_code, 1);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err, "Error: DATABASE_URL is not configured for this project\n");

  // sql reads the same file, from the working directory only.
  RunResult sql = sb.run({"sql"});
  EXPECT_EQ(sql.exit_code, 1);
  EXPECT_EQ(sql.err, "Error: DATABASE_URL is not configured for this project\n");
  RunResult sqlPath = sb.run({"sql", "--path", checkout});
  EXPECT_EQ(sqlPath.exit_code, 1);
  EXPECT_NE(sqlPath.err.find("unknown flag: --path"), std::string::npos) << sqlPath.err;

  // The main checkout asked about from inside the fork's directory.
  RunResult byPath = sb.run({"project", "url", "--path", checkout});
  EXPECT_EQ(byPath.out, "\"https://myapp.vesk.test\"\n");

  // The fork's worktree reached through a link, as a shell's cd keeps it
  // in PWD; and the fork recorded through the link, queried by its real path.
  const std::string link = sb.root() + "/linked";
  ASSERT_EQ(::symlink(fork.c_str(), link.c_str()), 0);
  sb.cwd = link + "/sub";
  // getcwd gives the resolved directory after a change through a link, so PWD is where the link's
  // spelling survives. It is set by hand because no shell does so here.
  sb.env["PWD"] = link + "/sub";
  RunResult linked = sb.run({"project", "url", "--json"});
  EXPECT_EQ(linked.out, forkURL.out) << linked.err;
  // The reverse case: the record holds the link and the question comes from the real directory.
  // Both must give the same document as the plain query, so paths have to match whichever side is
  // the link.
  st.Forks["feature"].Path = link;
  ASSERT_TRUE((state::Manager{home + "/state.json", ""}.Write(st).ok()));
  sb.cwd = fork;
  sb.env["PWD"] = fork;
  RunResult recordedLinked = sb.run({"project", "url", "--json"});
  EXPECT_EQ(recordedLinked.out, forkURL.out) << recordedLinked.err;
}

// Where the home cannot be named, the URL, SQL and fork commands say just
// that, without a step of their own in front.
TEST_F(ProjectCLI, StatePathErrorsOfURLSQLAndForksAreReturnedAsTheyAre) {
  sb.cwd = checkout;
  // A relative home would mean a different place for each working directory, so it is refused by
  // every command in the list.
  sb.env["VESK_HOME"] = "relative/home";
  const std::string why = "VESK_HOME must be an absolute path, got \"relative/home\"";
  for (const auto& args : {std::vector<std::string>{"project", "url"}, std::vector<std::string>{"sql"},
                           std::vector<std::string>{"project", "fork", "ls"}}) {
    RunResult r = sb.run(args);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_EQ(r.err, "Error: " + why + "\n") << args.back();
  }
}

// A command that waits for the state lock says nothing over a short wait;
// after about a second it says so once on standard error, then goes on when
// the holder lets go. Its JSON on standard output is what it would have been.
TEST_F(ProjectCLI, WaitingForTheStateLockIsSaidOnce) {
  mkdirs(home + "/projects/myapp");
  write_text(central("env"), "APP_URL=https://myapp.vesk.test\n");
  sb.cwd = checkout;
  // Run before the lock is taken, this gives the output that the two delayed runs must reproduce.
  RunResult quick = sb.run({"project", "url", "--json"});
  ASSERT_EQ(quick.exit_code, 0) << quick.err;
  EXPECT_EQ(quick.err, "");

  // Another process holds the lock for ms milliseconds from the return.
  auto holdLock = [&](int ms) -> pid_t {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t holder = ::fork();
    // The child leaves through _exit so that it neither runs GoogleTest's exit handlers nor
    // flushes output buffers copied from the parent. Ending the process closes the descriptor, and
    // that releases the lock.
    if (holder == 0) {
      int fd = ::open((home + "/state.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
      (void)!::write(ready[1], "x", 1);
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      _exit(0);
    }
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) holder = -1;
    ::close(ready[0]);
    return holder;
  };
  // The raw wait status is 0 only for a normal exit with code 0, so a holder killed by a signal
  // fails here too.
  auto reap = [](pid_t holder) {
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(status, 0);
  };

  // A short wait is not worth a line.
  {
    // 400 ms is well below the one second after which the notice appears. The lower bound below is
    // 300 ms because the clock starts a little after the holder's sleep does; it proves that the
    // run really waited.
    pid_t holder = holdLock(400);
    ASSERT_GT(holder, 0);
    auto start = std::chrono::steady_clock::now();
    RunResult brief = sb.run({"project", "url", "--json"});
    auto took = std::chrono::steady_clock::now() - start;
    reap(holder);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(brief.exit_code, 0) << brief.err;
    EXPECT_EQ(brief.out, quick.out);
    EXPECT_EQ(brief.err, "");
  }

  // Another process holds the lock until told to let go.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(release[1]);
    // This must be the file the vesk commands lock, beside state.json in the home; another name
    // would hold up nobody.
    int fd = ::open((home + "/state.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!::write(ready[1], "x", 1);
    char go;
    (void)!::read(release[0], &go, 1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  // Blocks until the lock is held. Starting the waiting command earlier could let it get the lock
  // first and finish without a notice.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  const std::string out = sb.root() + "/out.txt", err = sb.root() + "/err.txt";
  // For sh -c the first argument after the script is $0 and the next is $1, here the two output
  // files. The shift drops the second, leaving the vesk command in "$@". The exec keeps the
  // process id, so waitpid on waiter reports on vesk itself and not on a shell around it.
  sb.launcher = {"/bin/sh", "-c", "o=$0 e=$1; shift; exec \"$@\" >\"$o\" 2>\"$e\"", out, err};
  pid_t waiter = sb.start({"project", "url", "--json"});
  // Cleared at once so that a later run is not sent into the same files.
  sb.launcher.clear();
  ASSERT_GT(waiter, 0);
  EXPECT_TRUE(testing::eventually([&] { return !read_text(err).empty(); })) << "no notice of the wait";
  // Said, and still waiting while the lock is held.
  int status = 0;
  // With WNOHANG a result of 0 means that the child exists and has not ended.
  EXPECT_EQ(::waitpid(waiter, &status, WNOHANG), 0);
  // A byte, not the pipe's end: the waiting run holds a copy of it.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ::close(release[1]);
  // Waits without a limit for the command to get the freed lock and finish.
  ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(out), quick.out);
  // Equality with the whole of standard error shows that the notice came once and that nothing
  // followed it.
  EXPECT_EQ(read_text(err), "Waiting for another vesk command to finish...\n");
}

// ------------------------------------------------------- on a real engine

// Whether a line starts with the container name and ends with text after
// the prefix's bar (its padding follows the longest name).
bool hasPrefixedLine(const std::string& output, const std::string& container, const std::string& text) {
  for (const auto& l : lines(output)) {
    if (l.starts_with(container + " ") && l.ends_with("| " + text)) return true;
  }
  return false;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Container id and working directory of one service of a Compose project;
// empty when there is no such container.
struct ContainerInfo {
  std::string id, workingDir;
};
// With -a a stopped container is found too, so an empty id means removed and not just stopped. The
// line is split at its first space: an id has none, while a path may. The callers expect at most
// one container per service, as the output is treated as one line.
ContainerInfo containerOf(const std::string& project, const std::string& service) {
  auto r = docker({"ps", "-a", "--filter", "label=com.docker.compose.project=" + project, "--filter",
                   "label=com.docker.compose.service=" + service, "--format",
                   "{{.ID}} {{.Label \"com.docker.compose.project.working_dir\"}}"});
  std::string line = trimmed(r.out);
  auto sp = line.find(' ');
  if (line.empty() || sp == std::string::npos) return {};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

// The shared stack runs under fixed names, so this test starts its own
// (only lb, the one service the project commands consult) where none
// exists, and removes only what it started.
class ProjectStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ENGINE();
    REQUIRE_NO_STACK();
    home = sb.root() + "/vesk-home";
    sb.env["VESK_HOME"] = home;
    ASSERT_TRUE(stack.install(sb, home));
    ASSERT_EQ(stack.compose({"up", "-d", "lb"}).exit_code, 0);

    // Set after the stack is up, so TearDown can tell from an empty name that there is nothing of
    // the project to remove.
    name = "vpt" + std::to_string(::getpid());
    checkout = sb.root() + "/src/" + name;
    writeSampleProject();
  }

  void TearDown() override {
    if (!name.empty()) {
      docker({"compose", "-p", name, "down", "--volumes", "--timeout", "1"});
      docker({"image", "rm", "-f", name + "-web"});
    }
    stack.remove();
  }

  // web is built from a local Dockerfile and joins the shared network
  // through the central overlay; worker runs a local image and counts its
  // starts in a volume.
  void writeSampleProject() {
    mkdirs(checkout + "/web");
    mkdirs(checkout + "/docs/deep");
    write_text(checkout + "/docs/deep/notes.txt", "kept in git so worktrees have the directory\n");
    write_text(checkout + "/vesk.yml", "project: " + name + "\n");
    // The sleep runs in the background and the shell sits in wait, which a signal interrupts, so
    // the trap runs at once. A foreground sleep would hold the trap back until the grace period
    // ran out.
    write_text(checkout + "/web/Dockerfile",
               "FROM vesk-test/busybox:1\n"
               "CMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; echo web says $GREETING; sleep 100000 & wait\"]\n");
    // Compose replaces ${GREETING} from the env file when it reads this text, while $$i reaches
    // the container's shell as $i. Each start of worker adds one line to the volume, so the file
    // counts container starts across recreation.
    write_text(checkout + "/compose.yml",
               "services:\n"
               "  web:\n"
               "    build: ./web\n"
               "    environment:\n"
               "      GREETING: ${GREETING}\n"
               "    stop_grace_period: 1s\n"
               "  worker:\n"
               "    image: vesk-test/busybox:1\n"
               "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; echo start >> /data/starts; "
               "for i in 1 2 3 4 5 6 7 8; do echo worker line $$i; done; sleep 100000 & wait\"]\n"
               "    stop_grace_period: 1s\n"
               "    volumes:\n"
               "      - data:/data\n"
               "volumes:\n"
               "  data: {}\n");
    mkdirs(home + "/projects/" + name);
    write_text(home + "/projects/" + name + "/env", "GREETING=hello\nAPP_URL=https://" + name + ".vesk.test\n");
    // Listing default beside vesk keeps web on the project's own network, which naming vesk alone
    // would take away. The network is external because the stack owns it; Compose must neither
    // create nor remove it here.
    write_text(home + "/projects/" + name + "/compose.vesk.yml",
               "services:\n"
               "  web:\n"
               "    networks: [default, vesk]\n"
               "networks:\n"
               "  vesk:\n"
               "    external: true\n");
    // git worktree add needs a commit to branch from, and the worktree contains just what was
    // committed.
    ASSERT_EQ(testing::commitAll(checkout), "");
  }

  std::string logsOf(const std::string& service) { return docker({"logs", name + "-" + service + "-1"}).out; }

  Sandbox sb;
  testing::OwnStack stack;
  std::string home, name, checkout;
};

TEST_F(ProjectStackTest, RunsFromAnyCheckoutUnderTheProjectName) {
  // Started from deep inside the checkout: the containers must still carry the checkout's root as
  // their working directory.
  sb.cwd = checkout + "/docs/deep";
  RunResult up = sb.run({"project", "up"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(up.out, "");
  EXPECT_TRUE(up.err.ends_with("Project '" + name + "' is up.\n")) << up.err;
  ContainerInfo web = containerOf(name, "web"), worker = containerOf(name, "worker");
  ASSERT_FALSE(web.id.empty());
  EXPECT_EQ(web.workingDir, checkout);
  EXPECT_NE(logsOf("web").find("web says hello"), std::string::npos) << "the central env file is used";

  RunResult status = sb.run({"status", "--json"});
  json::Value doc = parsed(status.out);
  bool listed = false;
  // The list may hold other projects, so the name is looked for and not expected at a fixed place.
  for (const auto& p : doc["projects"]) listed = listed || p["name"] == name;
  EXPECT_TRUE(listed) << status.out;

  RunResult restart = sb.run({"project", "restart"});
  ASSERT_EQ(restart.exit_code, 0) << restart.err;
  EXPECT_TRUE(restart.err.ends_with("Project '" + name + "' restarted.\n"));
  ContainerInfo web2 = containerOf(name, "web"), worker2 = containerOf(name, "worker");
  // New ids show that restart recreates the containers instead of stopping and starting the old
  // ones.
  EXPECT_NE(web2.id, web.id);
  EXPECT_NE(worker2.id, worker.id);

  RunResult unknown = sb.run({"project", "rebuild", "nosuch"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Error: no service 'nosuch' in project '" + name + "'\n");
  // The same id as before shows that the unknown service was refused before any container was
  // touched.
  EXPECT_EQ(containerOf(name, "web").id, web2.id);

  RunResult rebuild = sb.run({"project", "rebuild", "web"});
  ASSERT_EQ(rebuild.exit_code, 0) << rebuild.err;
  EXPECT_TRUE(rebuild.err.ends_with("Service 'web' in project '" + name + "' rebuilt.\n"));
  EXPECT_NE(containerOf(name, "web").id, web2.id);
  EXPECT_EQ(containerOf(name, "worker").id, worker2.id) << "only web is recreated";

  // One service: its last lines, bare; all services: each line names its container.
  RunResult tail = sb.run({"project", "logs", "worker", "--tail", "5"});
  ASSERT_EQ(tail.exit_code, 0) << tail.err;
  // worker prints eight lines, so the last five are 4 to 8.
  EXPECT_EQ(tail.out, "worker line 4\nworker line 5\nworker line 6\nworker line 7\nworker line 8\n");
  RunResult all = sb.run({"project", "logs", "--tail", "1"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(hasPrefixedLine(all.out, "worker-1", "worker line 8")) << all.out;
  EXPECT_TRUE(hasPrefixedLine(all.out, "web-1", "web says hello")) << all.out;
  // The escape character opens terminal colour sequences, so finding none means that no such
  // sequence was written.
  EXPECT_EQ(all.out.find('\x1b'), std::string::npos) << "no colour into a pipe";

  // A second worktree takes over: the first checkout's containers stop, the
  // volume stays, and the state records the worktree.
  std::string worktree = sb.root() + "/src/" + name + "-feature";
  // The branch starts at the commit made in SetUp, so the worktree has the same compose file and
  // the same services.
  ASSERT_EQ(testing::runIn({"git", "worktree", "add", "-q", worktree, "-b", "feature"}, checkout).exit_code, 0);
  sb.cwd = worktree + "/docs";
  RunResult sw = sb.run({"project", "switch"});
  ASSERT_EQ(sw.exit_code, 0) << sw.err;
  EXPECT_TRUE(sw.err.ends_with("Project '" + name + "' is running from " + worktree + ".\n")) << sw.err;
  EXPECT_EQ(containerOf(name, "web").workingDir, worktree);
  EXPECT_EQ(containerOf(name, "worker").workingDir, worktree);
  // Three starts: up, restart and this switch. The rebuild recreated web alone and adds none. A
  // fourth line would mean an extra start, and fewer would mean that the volume was lost or
  // replaced.
  EXPECT_EQ(docker({"exec", name + "-worker-1", "cat", "/data/starts"}).out, "start\nstart\nstart\n");
  auto st = state::Manager{home + "/state.json", ""}.readUnlocked();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Projects[name].ActivePath, worktree);

  sb.cwd = checkout;
  RunResult back = sb.run({"project", "switch", "--json"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.err, "");
  // The JSON document is taken from the first brace that ends its line, so text printed ahead of
  // it does not disturb the parsing.
  std::string document = back.out.substr(back.out.find("{\n"));
  json::Value result = parsed(document);
  EXPECT_EQ(result["previous_path"], worktree);
  EXPECT_EQ(result["path"], checkout);
  EXPECT_EQ(result["env_file"], home + "/projects/" + name + "/env");
  EXPECT_EQ(result["operations"], json::Value::array({"project \"" + name + "\" is synced",
                                                      "recorded project \"" + name + "\" active path as " + checkout}));
  EXPECT_EQ(containerOf(name, "web").workingDir, checkout);

  // With the shared stack stopped nothing is started.
  ASSERT_EQ(sb.run({"project", "down"}).exit_code, 0);
  EXPECT_TRUE(containerOf(name, "web").id.empty());
  ASSERT_EQ(docker({"stop", "--time", "1", "vesk-lb-1"}).exit_code, 0);
  RunResult stopped = sb.run({"project", "up"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.err,
            "Error: the vesk stack is not running \u2014 run 'vesk up' first\n");
  EXPECT_TRUE(containerOf(name, "web").id.empty());
  EXPECT_TRUE(containerOf(name, "worker").id.empty());
  testing::runIn({"git", "worktree", "remove", "--force", worktree}, checkout);
}

// Closed input is ended input: psql sees end of input and the session
// ends, rather than the engine connection taking descriptor 0.
TEST_F(ProjectStackTest, SQLWithClosedInputEndsAtOnce) {
  // SetUp starts lb alone, so the database has to be brought up, and waited for, before psql can
  // connect.
  ASSERT_EQ(stack.compose({"up", "-d", "--wait", "db"}).exit_code, 0);
  write_text(home + "/projects/" + name + "/env", "DATABASE_URL=postgres://vesk:hobr@db:5432/vesk?sslmode=disable\n");
  sb.cwd = checkout;
  // "<&-" starts vesk with descriptor 0 closed. The system hands out the lowest free number, so
  // the next file or socket opened could become descriptor 0 and be read as input. Here $0 is the
  // program and "$@" its arguments.
  sb.launcher = {"sh", "-c", "exec \"$0\" \"$@\" <&-"};
  RunResult r = sb.run({"sql"});
  sb.launcher.clear();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Every checkout shares the image names; after a switch the containers run
// what the new checkout builds, and services only the old one defined are
// gone, in both directions.
TEST_F(ProjectStackTest, SwitchRunsTheCheckoutItSwitchedTo) {
  sb.cwd = checkout;
  RunResult up = sb.run({"project", "up"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  // Asserted as the starting point: the later checks mean something only if the first checkout's
  // build ran before the switch.
  ASSERT_NE(logsOf("web").find("web says hello"), std::string::npos);

  std::string worktree = sb.root() + "/src/" + name + "-other";
  ASSERT_EQ(testing::runIn({"git", "worktree", "add", "-q", worktree, "-b", "other"}, checkout).exit_code, 0);
  // Left uncommitted on purpose of the build: it reads the files in the worktree's directory, not
  // what git has recorded.
  write_text(worktree + "/web/Dockerfile",
             "FROM vesk-test/busybox:1\n"
             "CMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; echo web v2 says $GREETING; sleep 100000 & wait\"]\n");
  // worker is dropped and extra is added, so each checkout has one service that the other does not
  // define.
  write_text(worktree + "/compose.yml",
             "services:\n"
             "  web:\n"
             "    build: ./web\n"
             "    environment:\n"
             "      GREETING: ${GREETING}\n"
             "    stop_grace_period: 1s\n"
             "  extra:\n"
             "    image: vesk-test/busybox:1\n"
             "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; sleep 100000 & wait\"]\n"
             "    stop_grace_period: 1s\n");

  sb.cwd = worktree;
  RunResult sw = sb.run({"project", "switch"});
  ASSERT_EQ(sw.exit_code, 0) << sw.err;
  // Both checkouts build under the same image name, so a switch that did not build would start the
  // old image and log "web says hello".
  EXPECT_NE(logsOf("web").find("web v2 says hello"), std::string::npos) << logsOf("web");
  EXPECT_TRUE(containerOf(name, "worker").id.empty()) << "the old checkout's service is left running";
  EXPECT_EQ(containerOf(name, "extra").workingDir, worktree);

  sb.cwd = checkout;
  RunResult back = sb.run({"project", "switch"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_NE(logsOf("web").find("web says hello"), std::string::npos) << logsOf("web");
  // The container was recreated, so its log starts afresh; a "v2" in it would mean that the
  // worktree's container or image was still in use.
  EXPECT_EQ(logsOf("web").find("v2"), std::string::npos) << logsOf("web");
  EXPECT_TRUE(containerOf(name, "extra").id.empty());
  EXPECT_EQ(containerOf(name, "worker").workingDir, checkout);
  // git refuses to remove a worktree with modified files unless --force is given, and this one has
  // two.
  testing::runIn({"git", "worktree", "remove", "--force", worktree}, checkout);
}

}  // namespace
}  // namespace vesk
