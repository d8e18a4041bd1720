// How vesk drives the docker compose command and reports what goes wrong,
// with a stand-in `docker` on PATH that behaves as a scripted Compose would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "harness/run_vesk.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace vesk {
namespace {

using testing::RunResult;
using testing::Sandbox;

// Each test gets a Sandbox of its own, with vesk already installed in it and a bin directory that
// is the whole PATH. Tests script Compose through fakeDocker, run vesk through sb.run, then
// compare its exit code, stdout and stderr, and docker.log where the exact call matters.
class ComposeEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = sb.root() + "/bin";
    ASSERT_TRUE(fs::mkdir_all(bin, 0755).ok());
    sb.env["PATH"] = bin;  // nothing else: a real docker must never be reached
    // Nor a Compose plugin installed on this machine.
    sb.env["VESK_TEST_DOCKER_PLUGIN_DIRS"] = sb.root() + "/system-plugins";
    // Every stack command stops early without an installation, so this has to succeed first. It
    // also runs while bin is still empty, which means install itself must work without docker.
    ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  }

  // A `docker` that logs its arguments and runs body (POSIX sh).
  void fakeDocker(const std::string& body) {
    std::string path = bin + "/docker";
    // "$*" joins the arguments with spaces, so each call becomes one log line, written before body
    // runs and therefore kept even when body fails. The log is appended to, so a test that runs
    // several commands must read or unlink it in between. PATH holds only bin, so body should use
    // shell builtins or absolute paths.
    testing::write_text(path, "#!/bin/sh\necho \"$*\" >> \"" + sb.root() + "/docker.log\"\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  std::string calls() { return testing::read_text(sb.root() + "/docker.log"); }

  Sandbox sb;
  std::string bin;
};

TEST_F(ComposeEdgeTest, NotInstalledStopsEveryStackCommand) {
  // A second sandbox is used because the fixture's own one was installed in SetUp.
  Sandbox bare;
  // Only the first element spells out its type: that fixes the element type of the list, and the
  // braces after it convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"up"}, {"down"}, {"down", "-v"}, {"status"}, {"ps", "--json"}}) {
    RunResult r = bare.run(args, "yes\n");
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: vesk not installed \u2014 run 'vesk install' first\n");
  }
}

TEST_F(ComposeEdgeTest, MissingDockerOrPluginNamesWhatToInstall) {
  // This run must come before fakeDocker, while bin has no docker in it at all.
  RunResult none = sb.run({"up"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err,
            "Error: docker command not found: install Docker with the Compose v2 plugin (docker compose 2.29 or later)\n");

  // From here docker exists but has no compose subcommand, so the failure must be told apart by
  // what the client prints. The check below searches for the message instead of comparing all of
  // stderr.
  fakeDocker("echo \"docker: 'compose' is not a docker command.\" >&2\necho \"See 'docker --help'\" >&2\nexit 1\n");
  RunResult plugin = sb.run({"down"});
  EXPECT_EQ(plugin.exit_code, 1);
  EXPECT_NE(plugin.err.find("Error: the docker compose plugin is not installed: install Docker with the Compose v2 plugin"),
            std::string::npos)
      << plugin.err;
  EXPECT_EQ(plugin.out, "");
}

TEST_F(ComposeEdgeTest, ProgressIsTranslatedAndErrorsComeFromCompose) {
  // Two progress events, one line on stdout and one error event, then a failing exit. Both runs
  // below see this same output, so they differ only in how vesk presents it.
  fakeDocker(
      "echo '{\"id\":\"Network vesk\",\"status\":\"Creating\"}' >&2\n"
      "echo '{\"id\":\"Container vesk-db-1\",\"status\":\"Started\"}' >&2\n"
      "echo 'build log line'\n"
      "echo '{\"error\":true,\"message\":\"Error response from daemon: No such image: x\"}' >&2\n"
      "exit 1\n");
  std::string home = sb.vesk_home();

  // Compose's own standard output (build logs, questions) reaches our
  // standard error unordered with its progress; only its place is checked.
  auto without_build_log = [](std::string err) {
    // The line is 14 characters plus its newline, hence the 15 erased. The npos check matters
    // because erasing from npos would throw and hide the expectation that failed.
    auto at = err.find("build log line\n");
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) err.erase(at, 15);
    return err;
  };
  // With --json the events go to stdout with a coarse status (Creating becomes Working, Started
  // becomes Done) and Compose's own word kept in text. The error event is not among them; it
  // becomes the "Error: " line on stderr.
  RunResult json = sb.run({"up", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out,
            "{\"id\":\"Network vesk\",\"status\":\"Working\",\"text\":\"Creating\"}\n"
            "{\"id\":\"Container vesk-db-1\",\"status\":\"Done\",\"text\":\"Started\"}\n");
  EXPECT_EQ(without_build_log(json.err), "Error: Error response from daemon: No such image: x\n");
  // Checked before the next run, since the log is appended to and would then hold two lines.
  EXPECT_EQ(calls(), "compose --project-name vesk --file " + home + "/compose.yml --file " + home +
                         "/compose.local.yml --progress json up --detach --no-build\n");

  RunResult plain = sb.run({"up"});
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(without_build_log(plain.err),
            " Network vesk Creating\n Container vesk-db-1 Started\n"
            "Error: Error response from daemon: No such image: x\n");
}

TEST_F(ComposeEdgeTest, FilesThatComposeCannotLoadAreLoadingFailures) {
  // Syntax errors are found before Compose runs; interpolation and schema
  // errors when it reads the files.
  testing::write_text(sb.vesk_home() + "/compose.local.yml", "services:\n  db: [\n");
  // No docker is on PATH yet. Getting the YAML error instead of "docker command not found" shows
  // that the files are parsed before docker is needed.
  RunResult syntax = sb.run({"up"});
  EXPECT_EQ(syntax.exit_code, 1);
  EXPECT_TRUE(syntax.err.starts_with("Error: loading project: " + sb.vesk_home() + "/compose.local.yml: yaml: line 3"))
      << syntax.err;
  EXPECT_FALSE(std::ifstream(sb.root() + "/docker.log").good());

  testing::write_text(sb.vesk_home() + "/compose.local.yml", "services: {}\n");
  // Here the local file is valid again and the failure comes from Compose. Its interpolation
  // message gains the "loading project: " prefix, whereas the daemon error in the progress test is
  // passed on without one.
  fakeDocker(
      "echo '{\"error\":true,\"message\":\"error while interpolating services.a.environment.X: required "
      "variable REQ is missing a value\"}' >&2\nexit 1\n");
  RunResult interp = sb.run({"down"});
  EXPECT_EQ(interp.err,
            "Error: loading project: error while interpolating services.a.environment.X: required variable REQ is "
            "missing a value\n");
}

TEST_F(ComposeEdgeTest, FilesAreCheckedBeforeComposeOrTheEngineIsAsked) {
  // Neither Compose nor the engine is reached: loading fails first.
  fakeDocker("exit 0\n");
  // Nothing listens on this socket, so any attempt to ask the engine would show up as a connection
  // error in place of the expected loading error.
  sb.env["DOCKER_HOST"] = "unix://" + sb.root() + "/no-engine.sock";
  std::string local = sb.vesk_home() + "/compose.local.yml";
  std::string compose = sb.vesk_home() + "/compose.yml";
  // Each case replaces the whole text of one file; error is the expected stderr without its
  // "Error: " prefix and final newline. In the include case the local file includes itself, so the
  // expected chain names it twice below compose.yml.
  struct Case {
    std::string file, text, error;
  } cases[] = {
      {local, "services:\n  lb:\n    environment:\n      X: ${REQ:?REQ must be set}\n",
       "loading project: error while interpolating services.lb.environment.X: required variable REQ is missing a "
       "value: REQ must be set"},
      {local, "include: [compose.local.yml]\n",
       "loading project: include cycle detected:\n" + compose + "\n " + "include " + local + "\n include " + local},
      {compose, "", "loading project: no service selected"},
      {compose, "services: {}\n", "loading project: no service selected"},
  };
  // Kept because two of the cases overwrite compose.yml, and the others need the installed content
  // back.
  std::string installed = testing::read_text(compose);
  for (const auto& c : cases) {
    // Both files are reset before the case's text is written, so no case sees what the previous
    // one left. Writing c.file first would let the reset wipe it.
    testing::write_text(local, "");
    testing::write_text(compose, installed);
    testing::write_text(c.file, c.text);
    for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"status", "--json"}, {"up"}, {"down"}}) {
      RunResult r = sb.run(args);
      EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << c.text;
      EXPECT_EQ(r.out, "") << args[0] << ": " << c.text;
      EXPECT_EQ(r.err, "Error: " + c.error + "\n") << args[0] << ": " << c.text;
    }
  }
  EXPECT_FALSE(std::ifstream(sb.root() + "/docker.log").good());
  // The variable given, the same files load (and the engine is asked).
  testing::write_text(local, cases[0].text);
  // compose.yml still holds the empty services map of the last case, so lb from the local file is
  // the project's only service. With REQ set, its interpolation succeeds and status gets as far as
  // the missing socket.
  sb.env["REQ"] = "1";
  RunResult r = sb.run({"status"});
  EXPECT_NE(r.err.find("Cannot connect to the Docker daemon"), std::string::npos) << r.err;
}

TEST_F(ComposeEdgeTest, OldComposeFallsBackToItsPlainDisplayOrRefusesJSON) {
  // The script rejects json progress, accepts plain, and exits 2 for anything else, so the zero
  // exit below can only come from a retry with --progress plain.
  fakeDocker(
      "case \"$*\" in\n"
      "  *'--progress json'*) echo 'unsupported --progress value \"json\"' >&2; exit 1 ;;\n"
      "  *'--progress plain'*) echo ' Container vesk-db-1  Started' >&2; exit 0 ;;\n"
      "esac\nexit 2\n");
  RunResult plain = sb.run({"down", "-v", "--yes"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // The two spaces before Started show that the plain display is passed through as Compose wrote
  // it; translated progress has a single space.
  EXPECT_EQ(plain.err, " Container vesk-db-1  Started\nStack is down.\n");
  // The newline in the pattern pins the end of the command: -v becomes --volumes, and --yes is not
  // handed on to Compose.
  EXPECT_NE(calls().find("--progress plain down --volumes\n"), std::string::npos) << calls();

  // Plain text offers no events to translate, so --json fails with advice to upgrade and leaves
  // stdout empty.
  RunResult json = sb.run({"up", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_TRUE(json.err.ends_with("Error: docker compose is too old for progress reporting: install Docker with the "
                                 "Compose v2 plugin (docker compose 2.29 or later)\n"))
      << json.err;
}

TEST_F(ComposeEdgeTest, ComposeSeesTheHomesMountsAndNotTheUsersDisplaySettings) {
  std::string log = sb.root() + "/env.log";
  std::string body;
  // ${NAME-unset} without a colon prints "unset" only when the variable is absent; one passed as
  // empty would print nothing after the equals sign. The order of names here is the order the
  // expected strings rely on.
  for (const char* v : {"VESK_CERTS_DIR", "VESK_DATA_DIR", "COMPOSE_STATUS_STDOUT", "COMPOSE_PROGRESS", "COMPOSE_ANSI",
                        "COMPOSE_MENU", "COMPOSE_REMOVE_ORPHANS", "COMPOSE_IGNORE_ORPHANS", "COMPOSE_FILE",
                        "COMPOSE_PROJECT_NAME", "COMPOSE_ENV_FILES", "COMPOSE_PROFILES", "COMPOSE_PARALLEL_LIMIT",
                        "POSTGRES_PASSWORD"})
    body += std::string("echo \"") + v + "=${" + v + "-unset}\" >> \"" + log + "\"\n";
  fakeDocker(body);
  // The log is removed before each run because the script appends to it; the text returned then
  // belongs to this command alone.
  auto envOf = [&](const std::vector<std::string>& args) {
    ::unlink(log.c_str());
    RunResult r = sb.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return testing::read_text(log);
  };

  // The user's Compose display and orphan settings are not Compose's to
  // follow; profiles and interpolation variables are.
  for (const char* v : {"COMPOSE_STATUS_STDOUT=true", "COMPOSE_PROGRESS=tty", "COMPOSE_ANSI=always",
                        "COMPOSE_MENU=true", "COMPOSE_REMOVE_ORPHANS=true", "COMPOSE_IGNORE_ORPHANS=true",
                        "COMPOSE_FILE=/elsewhere.yml", "COMPOSE_PROJECT_NAME=other", "COMPOSE_ENV_FILES=/x.env",
                        "COMPOSE_PROFILES=debug", "COMPOSE_PARALLEL_LIMIT=64", "POSTGRES_PASSWORD=pw"}) {
    std::string kv = v;
    sb.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  // In the default home Compose's own defaults already name its directories.
  EXPECT_EQ(envOf({"up", "--json"}),
            "VESK_CERTS_DIR=unset\nVESK_DATA_DIR=unset\nCOMPOSE_STATUS_STDOUT=unset\nCOMPOSE_PROGRESS=unset\n"
            "COMPOSE_ANSI=unset\nCOMPOSE_MENU=unset\nCOMPOSE_REMOVE_ORPHANS=unset\nCOMPOSE_IGNORE_ORPHANS=unset\n"
            "COMPOSE_FILE=unset\nCOMPOSE_PROJECT_NAME=unset\nCOMPOSE_ENV_FILES=unset\nCOMPOSE_PROFILES=debug\n"
            "COMPOSE_PARALLEL_LIMIT=4\nPOSTGRES_PASSWORD=pw\n");

  auto mounts = [&](const std::vector<std::string>& args) {
    std::string all = envOf(args);
    // Cutting at the first COMPOSE_ name leaves just the two VESK_ lines, because the script
    // echoes those first.
    return all.substr(0, all.find("COMPOSE_"));
  };
  std::string moved = sb.root() + "/moved";
  sb.env["VESK_HOME"] = moved;
  // The installation from SetUp is in the default home, so a moved home needs one of its own
  // before up or down will run.
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  EXPECT_EQ(mounts({"up"}), "VESK_CERTS_DIR=" + moved + "/certs\nVESK_DATA_DIR=" + moved + "/data\n");
  EXPECT_EQ(mounts({"down", "-v", "--yes"}), "VESK_CERTS_DIR=" + moved + "/certs\nVESK_DATA_DIR=" + moved + "/data\n");
  sb.env["VESK_DATA_DIR"] = "/srv/vesk-data";  // the user's own choice wins
  EXPECT_EQ(mounts({"up"}), "VESK_CERTS_DIR=" + moved + "/certs\nVESK_DATA_DIR=/srv/vesk-data\n");

  sb.env["VESK_HOME"] = "";
  sb.env["VESK_DATA_DIR"] = "";
  // The home is now the vesk directory below XDG_CONFIG_HOME. It is not the default one either, so
  // both directories have to be passed again.
  sb.env["XDG_CONFIG_HOME"] = sb.root() + "/xdg";
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  EXPECT_EQ(mounts({"down"}),
            "VESK_CERTS_DIR=" + sb.root() + "/xdg/vesk/certs\nVESK_DATA_DIR=" + sb.root() + "/xdg/vesk/data\n");
}

TEST_F(ComposeEdgeTest, InterruptLetsComposeFinishItsCleanUp) {
  // Ctrl-C reaches the whole foreground group; here the stand-in sends it
  // to vesk and to itself, then keeps reporting while it cleans up.
  std::string marker = sb.root() + "/cleaned";
  // Looked up on the test's own PATH and spliced in as an absolute path, since the script's PATH
  // has only bin.
  std::string sleep = proc::find_program("sleep");
  // The trap is set before either signal is sent; otherwise the interrupt would end the shell with
  // no clean-up. $PPID is vesk, which must keep reading through the 0.3 second pause to see
  // "Stopped". The final sleep keeps the script alive if its own signal is slow to arrive.
  fakeDocker(R"(cleanup() {
  echo '{"id":"Container vesk-db-1","status":"Stopping"}' >&2
  )" + sleep + R"( 0.3
  echo '{"id":"Container vesk-db-1","status":"Stopped"}' >&2
  echo done > ")" + marker + R"("
  exit 130
}
trap cleanup INT
kill -INT $PPID
kill -INT $$
)" + sleep + R"( 5
)");
  RunResult up = sb.run({"up"});
  // No terminating signal means vesk exited by itself after the interrupt. The code is the
  // script's own 130, the usual 128 plus 2 for SIGINT, and no "Error: " line is added to the
  // progress.
  EXPECT_EQ(up.term_signal, 0);
  EXPECT_EQ(up.exit_code, 130);
  EXPECT_EQ(up.out, "");
  EXPECT_EQ(up.err, " Container vesk-db-1 Stopping\n Container vesk-db-1 Stopped\n");
  // The marker is written after the pause, so it exists only if the clean-up was left to run to
  // its end.
  EXPECT_EQ(testing::read_text(marker), "done\n");

  RunResult down = sb.run({"down", "--json"});
  EXPECT_EQ(down.exit_code, 130);
  EXPECT_EQ(down.out,
            "{\"id\":\"Container vesk-db-1\",\"status\":\"Working\",\"text\":\"Stopping\"}\n"
            "{\"id\":\"Container vesk-db-1\",\"status\":\"Done\",\"text\":\"Stopped\"}\n");
  EXPECT_EQ(down.err, "");
}

// A stand-in Compose plugin at path that records its arguments (one a
// line) and environment in dir, and answers the docker client's metadata
// query.
void fakePlugin(const std::string& path, const std::string& dir) {
  (void)fs::mkdir_all(path.substr(0, path.rfind('/')), 0755);
  // The metadata query exits before anything is recorded, so a client probing the plugin cannot
  // overwrite the arguments of the real call. Each real call replaces both files. env is called by
  // absolute path because PATH holds only bin.
  testing::write_text(path,
                      "#!/bin/sh\n"
                      "if [ \"$1\" = docker-cli-plugin-metadata ]; then\n"
                      "  echo '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"test\",\"Version\":\"2.40.3\"}'; exit 0\n"
                      "fi\n"
                      "printf '%s\\n' \"$@\" > '" + dir + "/plugin.args'\n"
                      "/usr/bin/env > '" + dir + "/plugin.env'\n");
  ::chmod(path.c_str(), 0755);
}

// The recorded environment without what the recording shell sets itself.
std::set<std::string> recordedEnvironment(const std::string& file) {
  // A set makes the comparison independent of the order in which env prints. Entries are read line
  // by line, so a value with a newline in it would be split.
  std::set<std::string> out;
  std::istringstream in(testing::read_text(file));
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find('='));
    if (name != "PWD" && name != "OLDPWD" && name != "SHLVL" && name != "_") out.insert(line);
  }
  return out;
}

TEST_F(ComposeEdgeTest, ThePluginRunsDirectlyWithTheArgumentsTheClientWouldPass) {
  fakeDocker("exit 0\n");
  std::string plugin = sb.home() + "/.docker/cli-plugins/docker-compose";
  fakePlugin(plugin, sb.root());
  sb.env["DOCKER_HOST"] = "unix://" + sb.root() + "/engine.sock";
  // Set beforehand to show that the user's attributes are kept: the command path is added after
  // team=a with a comma, its space written as %20.
  sb.env["OTEL_RESOURCE_ATTRIBUTES"] = "team=a";

  RunResult direct = sb.run({"down"});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_FALSE(std::ifstream(sb.root() + "/docker.log").good()) << "the docker client was started";
  std::string args = testing::read_text(sb.root() + "/plugin.args");
  std::set<std::string> env = recordedEnvironment(sb.root() + "/plugin.env");
  for (const char* entry : {"DOCKER_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=docker",
                            "OTEL_RESOURCE_ATTRIBUTES=team=a,docker.cli.cobra.command_path=docker%20compose",
                            "COMPOSE_PARALLEL_LIMIT=4"})
    EXPECT_TRUE(env.count(entry)) << entry;
  EXPECT_TRUE(env.count("DOCKER_HOST=unix://" + sb.root() + "/engine.sock"));

  // Without the plugin, and with one that cannot be started, the same
  // command goes through the client with the same arguments.
  std::string want = args;  // its first argument is "compose", as the client's
  // plugin.args has one argument per line and docker.log has them joined by spaces. Turning each
  // newline into a space and the last one back gives the log's form: "compose\n...\ndown\n"
  // becomes "compose ... down\n".
  std::replace(want.begin(), want.end(), '\n', ' ');
  want.back() = '\n';
  // The empty string stands for the plugin being removed. The other script is executable but names
  // an interpreter that does not exist, so starting it fails.
  for (const char* script : {"", "#!/nonexistent/interpreter\n"}) {
    if (*script) {
      testing::write_text(plugin, script);
      ::chmod(plugin.c_str(), 0755);
    } else {
      ::unlink(plugin.c_str());
    }
    ::unlink((sb.root() + "/docker.log").c_str());
    RunResult via_client = sb.run({"down"});
    EXPECT_EQ(via_client.exit_code, 0) << via_client.err;
    EXPECT_EQ(calls(), want) << script;
  }

  // The client's configuration names extra plugin directories, searched first.
  std::string extra = sb.root() + "/extra-plugins";
  // The plugin left in the home directory by the loop still cannot start, so only this one can
  // write plugin.args. The old recording is unlinked below so that it cannot satisfy the
  // comparison.
  fakePlugin(extra + "/docker-compose", sb.root());
  testing::write_text(sb.home() + "/.docker/config.json", "{\"cliPluginsExtraDirs\": [\"" + extra + "\"]}");
  ::unlink((sb.root() + "/docker.log").c_str());
  ::unlink((sb.root() + "/plugin.args").c_str());
  EXPECT_EQ(sb.run({"down"}).exit_code, 0);
  EXPECT_EQ(testing::read_text(sb.root() + "/plugin.args"), args);
  EXPECT_FALSE(std::ifstream(sb.root() + "/docker.log").good());
}

// With the real docker client: what it hands the plugin for `docker
// compose ...` is what vesk hands it directly, but for the socket the
// client opens for its own plugins.
TEST_F(ComposeEdgeTest, TheRealClientGivesThePluginTheSameArgumentsAndEnvironment) {
  std::string docker = proc::find_program("docker");
  if (docker.empty()) GTEST_SKIP() << "no docker client on PATH";
  // Only the client is linked into bin, so the rest of the machine's PATH stays out of reach.
  ASSERT_EQ(::symlink(docker.c_str(), (bin + "/docker").c_str()), 0);
  sb.env["DOCKER_CONFIG"] = sb.root() + "/docker-config";
  sb.env["DOCKER_CONTEXT"] = "default";
  fakePlugin(sb.root() + "/docker-config/cli-plugins/docker-compose", sb.root());

  RunResult direct = sb.run({"down"});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  // Both recordings must be read now, as the second run overwrites the same files.
  std::string args = testing::read_text(sb.root() + "/plugin.args");
  std::set<std::string> env = recordedEnvironment(sb.root() + "/plugin.env");

  // The client run as vesk runs Compose, in the environment vesk gave.
  std::vector<std::string> argv = {"docker"};
  std::istringstream lines(args);
  for (std::string line; std::getline(lines, line);) argv.push_back(line);
  proc::Options opt;
  opt.cwd = sb.root();
  // An engaged but empty environment means the child gets just the entries added here. The two
  // variables left out are ones the client has to set for itself; handing them over would hide a
  // difference, or have the command path added twice.
  opt.env.emplace();
  for (const auto& entry : env)
    if (!entry.starts_with("DOCKER_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=") && !entry.starts_with("OTEL_RESOURCE_ATTRIBUTES="))
      opt.env->push_back(entry);
  auto r = proc::run(argv, opt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(testing::read_text(sb.root() + "/plugin.args"), args);
  std::set<std::string> via_client = recordedEnvironment(sb.root() + "/plugin.env");
  std::erase_if(via_client, [](const std::string& e) { return e.starts_with("DOCKER_CLI_PLUGIN_SOCKET="); });
  // Set equality works both ways: a variable that vesk forgets and one that it adds needlessly
  // both fail here.
  EXPECT_EQ(via_client, env);
}

}  // namespace
}  // namespace vesk
