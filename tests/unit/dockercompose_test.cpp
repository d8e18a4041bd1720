/*
 * Checks how Docker Compose is located, driven and reported on, with literal expected values for
 * messages, command lines and rendered output. The parsing cases run tables of inputs through
 * single functions, while the project cases write YAML and env files into a temporary directory,
 * load them and look at the merged services. For the service cases a Service gets a fake runner
 * that records command lines and a fake transport that answers as the Docker engine would, so no
 * Compose process or daemon is needed. A project is loaded first and then handed to the service's
 * methods. The process environment is shared by the whole run and affects loading, which is why
 * many cases pin the variables they depend on through a scoped helper.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "dockercompose/interpolation.h"
#include "dockercompose/plugin.h"
#include "dockercompose/progress.h"
#include "dockercompose/runner.h"
#include "dockercompose/service.h"
#include "dockercompose/status.h"
#include "harness/fixtures.h"

namespace vesk::dockercompose {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Compose puts the interesting word in different fields, and the parser sorts it out: a bare
// status of "Started" moves to the text and becomes the status Done, while "Creating" becomes
// Working. A status that holds an error message moves to the details, with Error as both status
// and text. Lines that have a level and msg, as a logger writes them, become events without an id.
TEST(Progress, TranslatesComposeEventsToOneShape) {
  struct Case {
    std::string line, json, plain;
  } cases[] = {
      {R"({"id":"Container vesk-db-1","status":"Started"})",
       R"({"id":"Container vesk-db-1","status":"Done","text":"Started"})", " Container vesk-db-1 Started"},
      {R"({"id":"Network vesk","status":"Creating"})",
       R"({"id":"Network vesk","status":"Working","text":"Creating"})", " Network vesk Creating"},
      {R"({"id":"p","text":"Pulling"})", R"({"id":"p","status":"Working","text":"Pulling"})", " p Pulling"},
      {R"({"id":"p","text":"Error","status":"Get \"https://r/v2/\": no such host"})",
       R"({"id":"p","status":"Error","text":"Error","details":"Get \"https://r/v2/\": no such host"})",
       R"( p Error Get "https://r/v2/": no such host)"},
      {R"({"id":"Container x","status":"Error response from daemon: No such image: a<b>"})",
       R"({"id":"Container x","status":"Error","text":"Error","details":"Error response from daemon: No such image: a\u003cb\u003e"})",
       " Container x Error Error response from daemon: No such image: a<b>"},
      {R"({"id":"Image i","parent_id":"p","status":"Working","text":"Downloading","details":"3MB","current":3,"total":10,"percent":30})",
       R"({"id":"Image i","parent_id":"p","status":"Working","text":"Downloading","details":"3MB","current":3,"total":10,"percent":30})",
       " Image i Downloading 3MB"},
      {R"({"level":"warning","msg":"The \"X\" variable is not set.","time":"t"})",
       R"({"status":"Warning","text":"The \"X\" variable is not set."})", R"( The "X" variable is not set.)"},
  };
  for (const auto& c : cases) {
    ParsedLine p = parseProgressLine(c.line);
    // Stops at the first line of another kind, because the renderings below only mean something
    // for an event.
    ASSERT_EQ(p.kind, LineKind::Event) << c.line;
    EXPECT_EQ(renderJSON(p.event), c.json) << c.line;
    EXPECT_EQ(renderPlain(p.event), c.plain) << c.line;
  }
  // A record with error set to true is a kind of its own, so that its message can be kept as the
  // reason for a failure instead of being shown as progress.
  ParsedLine err = parseProgressLine(R"({"error":true,"message":"no such service: x"})");
  EXPECT_EQ(err.kind, LineKind::Error);
  EXPECT_EQ(err.message, "no such service: x");
  // Valid JSON is not enough to be an event: "[1]" parses but is an array. Such lines are classed
  // as Other, as are plain text and the empty line.
  for (std::string other : {"", "unknown flag: --progress", "{not json", "[1]", "#5 DONE 0.0s"})
    EXPECT_EQ(parseProgressLine(other).kind, LineKind::Other) << other;
}

// Fields of the wrong type are dropped one by one and the rest of the record is kept: a current of
// "3" vanishes while the id stays. Numbers beyond 64 bits are clamped, so 1e19 becomes
// 9223372036854775807 and -1e30 becomes -9223372036854775808. A number too large even for a
// double, such as 1e999, makes the whole line Other, as do bytes that are not UTF-8. The lines of
// 100000 brackets would exhaust the stack of a parser that recursed without a limit.
TEST(Progress, HostileLinesNeverThrow) {
  struct Case {
    std::string line;
    LineKind kind;
    std::string json;  // the rendered event, for events
  } cases[] = {
      {R"({"error":null})", LineKind::Other, ""},
      {R"({"error":"yes","message":"m"})", LineKind::Other, ""},
      {R"({"error":true,"message":5})", LineKind::Error, ""},
      {R"({"id":"a","tail":1})", LineKind::Event, R"({"id":"a","status":"Error","text":"Error"})"},
      {R"({"id":"a","dry-run":"yes","status":"Started"})", LineKind::Event,
       R"({"id":"a","status":"Done","text":"Started"})"},
      {R"({"id":"a","status":"Working","total":1e19})", LineKind::Event,
       R"({"id":"a","status":"Working","total":9223372036854775807})"},
      {R"({"id":"a","status":"Working","current":-1e300,"percent":1e999})", LineKind::Other, ""},
      {R"({"id":"a","status":"Working","current":-1e30,"percent":18446744073709551615})", LineKind::Event,
       R"({"id":"a","status":"Working","current":-9223372036854775808,"percent":9223372036854775807})"},
      {R"({"id":"a","status":"Working","current":"3","total":[1],"percent":{"x":1}})", LineKind::Event,
       R"({"id":"a","status":"Working"})"},
      {R"({"id":["x"],"status":{"y":1},"text":null})", LineKind::Event, R"({"status":"Error","text":"Error"})"},
      {R"({"level":5,"msg":{"a":1}})", LineKind::Event, R"({"status":"Done"})"},
      {"{\"id\":\"\xff\xfe\",\"status\":\"Started\"}", LineKind::Other, ""},
      {std::string(100000, '['), LineKind::Other, ""},
      {"{" + std::string(100000, '['), LineKind::Other, ""},
  };
  for (const auto& c : cases) {
    ParsedLine p = parseProgressLine(c.line);
    // Cut to 80 characters, since a failure on one of the bracket lines would otherwise print all
    // 100000 of them.
    EXPECT_EQ(p.kind, c.kind) << c.line.substr(0, 80);
    if (c.kind == LineKind::Event) {
      EXPECT_EQ(renderJSON(p.event), c.json) << c.line;
    }
  }
}

// The message Compose reported wins when there is one. With neither a message nor other output,
// the text is built from the subcommand and the exit status, as in "down" and 3. Two known
// failures are replaced by advice even though a message is present: a docker client without the
// compose command, and a Compose that rejects the json progress mode.
TEST(Progress, FailureMessagesNameWhatToInstall) {
  EXPECT_EQ(composeFailureMessage("no such service: x", "", 1, "up"), "no such service: x");
  EXPECT_EQ(composeFailureMessage("", "", 3, "down"), "docker compose down failed with exit status 3");
  // The telling text is in the second argument here, while the first holds only a pointer to the
  // help, so both have to be examined.
  EXPECT_NE(composeFailureMessage("See 'docker --help'", "docker: 'compose' is not a docker command.\n", 1, "up")
                .find("install Docker with the Compose v2 plugin"),
            std::string::npos);
  EXPECT_NE(composeFailureMessage("unsupported --progress value \"json\"", "", 1, "up").find("too old"),
            std::string::npos);
}

// A leading v is allowed and whatever follows the numbers is ignored, so "2.24.6+ds1-0+deb12u1"
// reads as 2, 24, 6. Major and minor are both required, and a missing patch counts as 0. Text
// before the number is refused, not searched through.
TEST(Progress, PluginVersionsAsTheyArePrinted) {
  struct Case {
    const char* text;
    std::optional<ComposeVersion> want;
  } cases[] = {
      {"2.40.3-3", ComposeVersion{2, 40, 3}},
      {"v2.29.1-desktop.1\n", ComposeVersion{2, 29, 1}},
      {"2.24.6+ds1-0+deb12u1", ComposeVersion{2, 24, 6}},
      {"2.29", ComposeVersion{2, 29, 0}},
      {"2", std::nullopt},
      {"2.x", std::nullopt},
      {"2.-1", std::nullopt},
      {"", std::nullopt},
      {"Docker Compose version 2.40.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseComposeVersion(c.text), c.want) << c.text;
  // These two versions enclose the limit: raising the minimum above 2.29.0 or lowering it to
  // 2.28.9 fails one of them.
  EXPECT_LT(*parseComposeVersion("2.28.9"), kMinComposeVersion);
  EXPECT_GE(*parseComposeVersion("2.29.0"), kMinComposeVersion);
  // Guards against comparing versions as text, where "10.0" would sort before "2.29.0".
  EXPECT_GE(*parseComposeVersion("10.0"), kMinComposeVersion);
}

// Health only counts while the container is running: exited with a last health of healthy is still
// down. A running container without a health check, or with a health word that is not known, is
// taken as healthy.
TEST(StatusWords, FromStateAndHealth) {
  struct Case {
    std::string state, health, want;
  } cases[] = {{"running", "", "healthy"},         {"running", "healthy", "healthy"},
               {"running", "starting", "starting"}, {"running", "unhealthy", "unhealthy"},
               {"running", "odd", "healthy"},       {"exited", "healthy", "down"},
               {"restarting", "", "down"},          {"", "", "down"}};
  for (const auto& c : cases) EXPECT_EQ(containerStatus(c.state, c.health), c.want) << c.state << "/" << c.health;
}

// Services are shown in the order in which the files declare them, which the project itself does
// not keep, since its services come out sorted by name.
TEST(DisplayOrder, FollowsFilesThenTheRest) {
  TempDir dir;
  write_text(dir / "a.yml", "x-top: 1\nservices:\n  lb: {}\n  db: {}\n  cache:\n    image: c\n");
  write_text(dir / "b.yml", "services:\n  extra: {}\n  db: {}\n");
  write_text(dir / "scalar.yml", "services: nothing\n");
  write_text(dir / "broken.yml", "services: [\n");

  // Only the keys directly below services count, so neither x-top nor the image under cache
  // appears.
  EXPECT_EQ(*serviceNamesFromFile(dir / "a.yml"), (std::vector<std::string>{"lb", "db", "cache"}));
  // A services value that is not a mapping yields an empty list, whereas a file that cannot be
  // parsed is an error. The ordering below treats the two differently.
  EXPECT_TRUE(serviceNamesFromFile(dir / "scalar.yml")->empty());
  EXPECT_FALSE(serviceNamesFromFile(dir / "broken.yml").ok());

  Project p;
  // "included" is in none of the files written above, as happens with a service that comes from an
  // include. It has to end up after those that were found.
  for (auto n : {"cache", "db", "extra", "included", "lb"}) p.services[n].name = n;
  // gone.yml does not exist and is passed over. a.yml gives lb, db, cache, then b.yml adds extra;
  // its db is already placed and keeps its first position.
  p.files = {dir / "a.yml", dir / "gone.yml", dir / "b.yml"};
  EXPECT_EQ(serviceNamesInOrder(p), (std::vector<std::string>{"lb", "db", "cache", "extra", "included"}));
  p.files = {dir / "a.yml", dir / "broken.yml"};
  // One file that cannot be parsed discards the file order altogether. The names come out sorted,
  // not with lb, db, cache from the readable a.yml in front.
  EXPECT_EQ(serviceNamesInOrder(p), (std::vector<std::string>{"cache", "db", "extra", "included", "lb"}));
}

// The second file adds pull_policy to db and brings in a new service, extra. The service debug is
// left out because its profile is not active.
TEST(ProjectFiles, MergesServicesAndHonoursProfiles) {
  TempDir dir;
  write_text(dir / "compose.yml",
             "services:\n  web:\n    build: .\n  api:\n    build:\n      context: api\n  db:\n    image: postgres\n"
             "  debug:\n    image: d\n    profiles: [debug]\n");
  write_text(dir / "compose.local.yml", "services:\n  db:\n    pull_policy: never\n  extra:\n    image: e\n");
  auto p = loadProjectFiles("app", "", {dir / "compose.yml", dir / "compose.local.yml"}, {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->service_names(), (std::vector<std::string>{"api", "db", "extra", "web"}));
  // Both spellings of build count, the plain path used by web and the mapping used by api; web's
  // is the one looked at here.
  EXPECT_TRUE(p->services["web"].has_build);
  EXPECT_FALSE(p->services["db"].has_build);
  EXPECT_EQ(p->services["db"].pull_policy, "never");

  // A missing compose file and a missing env file are both errors, each with its own wording.
  // Callers see these texts, so the path has to be part of them.
  auto missing = loadProjectFiles("app", "", {dir / "nothere.yml"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nothere.yml") + ": no such file or directory");
  auto env = loadProjectFiles("app", "", {dir / "compose.yml"}, {dir / "nothere.env"});
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(), "couldn't find env file: " + (dir / "nothere.env"));
}

// The forms with a colon treat an empty variable like an unset one, those without it only look at
// whether the variable is set; hence one variable with a value and one that is empty. Defaults may
// nest: in ${UNSET:-a${SET}b} the inner part becomes "value" and the whole "avalueb". A default is
// evaluated only when it is needed, so the required variable inside ${SET:-...} raises no fault. A
// $ that does not begin a name, as in "$1" or "5$", stays as it is.
TEST(Interpolation, FollowsComposeRules) {
  Variables vars = {{"SET", "value"}, {"EMPTY", ""}};
  using F = Substitution::Fault;
  struct Case {
    // For a Required fault this is the expected message, otherwise the expected value. An Invalid
    // fault has to leave the value empty.
    std::string text, want;
    F fault = F::None;
  } cases[] = {
      {"plain", "plain"},
      {"$$SET and $$", "$SET and $"},
      {"$SET-${SET}.$UNSET.${UNSET}", "value-value.."},
      {"$ 5, 5$, $1, a$-b", "$ 5, 5$, $1, a$-b"},
      {"${UNSET:-d} ${EMPTY:-d} ${SET:-d}", "d d value"},
      {"${UNSET-d} ${EMPTY-d} ${SET-d}", "d  value"},
      {"${UNSET:+a} ${EMPTY:+a} ${SET:+a}", "  a"},
      {"${UNSET+a} ${EMPTY+a} ${SET+a}", " a a"},
      {"${UNSET:-${NONE:-x}} ${UNSET:-a${SET}b} ${UNSET:-$$}", "x avalueb $"},
      {"${SET:-${UNSET:?never asked}} ${EMPTY?x}", "value "},
      {"${UNSET:?REQ must be set}", "required variable UNSET is missing a value: REQ must be set", F::Required},
      {"${EMPTY:?}", "required variable EMPTY is missing a value", F::Required},
      {"${UNSET?is $SET}", "required variable UNSET is missing a value: is value", F::Required},
      {"${UNSET:-${NONE:?inner}}", "required variable NONE is missing a value: inner", F::Required},
      {"${REQ", "", F::Invalid},
      {"${}", "", F::Invalid},
      {"${1A}", "", F::Invalid},
      {"${A B}", "", F::Invalid},
      {"${SET:x}", "", F::Invalid},
      {"${SET/a/b}", "", F::Invalid},
  };
  for (const auto& c : cases) {
    Substitution got = substitute(c.text, vars);
    EXPECT_EQ(got.fault, c.fault) << c.text;
    // Picks the field that matches the meaning of want: the message for Required, the value for
    // the other outcomes.
    EXPECT_EQ(c.fault == F::Required ? got.message : got.value, c.want) << c.text;
  }
}

TEST(Interpolation, EnvFiles) {
  TempDir dir;
  // Covers the quoting rules together. Single quotes keep $ and # literally; double quotes expand
  // escapes and variables and may span lines. Without quotes a # starts a comment only after a
  // space, so "two words # note" loses its tail and "a#b" stays whole. PASSED has no = and takes
  // its value from the environment.
  write_text(dir / "app.env",
             "# comment\n\nexport A=1\nB = two words # note\nC='$A literal # kept'\nD=\"x\\n${A}\\\"y\"\n"
             "E=${B}-${SHELL_ONLY}\nF=\"multi\nline\"\nSHELL_ONLY=from file\nPASSED\nG=a#b\n");
  // The environment is only read from, while values is both input and output: its old A is
  // overwritten by the file.
  Variables environment = {{"SHELL_ONLY", "shell"}, {"PASSED", "through"}};
  Variables values = {{"A", "old"}};
  ASSERT_TRUE(readEnvFile(dir / "app.env", environment, values).ok());
  // D sees A as 1, from the line above it, not as "old". E is expanded before the file's own
  // SHELL_ONLY line is reached and so gets "shell" from the environment, yet the value stored for
  // SHELL_ONLY is the one from the file.
  EXPECT_EQ(values, (Variables{{"A", "1"},
                               {"B", "two words"},
                               {"C", "$A literal # kept"},
                               {"D", "x\n1\"y"},
                               {"E", "two words-shell"},
                               {"F", "multi\nline"},
                               {"G", "a#b"},
                               {"PASSED", "through"},
                               {"SHELL_ONLY", "from file"}}));
  // A quote that is still open at the end of the file is an error, since values may run over
  // several lines and there is nothing to end this one.
  write_text(dir / "bad.env", "A='open\n");
  EXPECT_FALSE(readEnvFile(dir / "bad.env", environment, values).ok());
}

TEST(ProjectFiles, InterpolatedAsComposeDoesBeforeUse) {
  TempDir dir;
  // The variables used below must start out unset, or a value from the shell that runs the tests
  // would decide the results.
  ScopedEnv env({{"REQ", std::nullopt}, {"IMAGE_TAG", std::nullopt}, {"COMPOSE_PROFILES", std::nullopt}});
  write_text(dir / "compose.yml",
             "services:\n  a:\n    image: app:${IMAGE_TAG:-latest}\n    environment:\n      X: ${REQ:?REQ must be set}\n");
  auto failed = loadProjectFiles("app", "", {dir / "compose.yml"}, {});
  // IMAGE_TAG is unset too but has a default, so REQ alone makes the load fail. The message gives
  // the path of the value within the document.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "error while interpolating services.a.environment.X: required variable REQ is missing a value: REQ must be set");

  // Merged before interpolation: a later file's value replaces the required one.
  write_text(dir / "override.yml", "services:\n  a:\n    environment:\n      X: given\n");
  EXPECT_TRUE(loadProjectFiles("app", "", {dir / "compose.yml", dir / "override.yml"}, {}).ok());

  // From the project directory's .env, unless env files are named; the
  // process environment wins over both.
  write_text(dir / ".env", "REQ=1\nIMAGE_TAG=from-dotenv\n");
  // No project directory is passed, so the .env beside compose.yml is the one that is read.
  auto dotenv = loadProjectFiles("app", "", {dir / "compose.yml"}, {});
  ASSERT_TRUE(dotenv.ok()) << dotenv.error().message();
  EXPECT_EQ(dotenv->services["a"].image, "app:from-dotenv");
  write_text(dir / "app.env", "IMAGE_TAG=from-env-file\n");
  auto named = loadProjectFiles("app", "", {dir / "compose.yml"}, {dir / "app.env"});
  // Naming app.env means .env is no longer read. REQ was set only there, so the load fails again
  // although .env still exists.
  ASSERT_FALSE(named.ok());
  env.set("REQ", "set");
  env.set("IMAGE_TAG", "from-shell");
  named = loadProjectFiles("app", "", {dir / "compose.yml"}, {dir / "app.env"});
  ASSERT_TRUE(named.ok()) << named.error().message();
  // IMAGE_TAG is now set in the process environment and in app.env, and the environment's value is
  // used. REQ comes from the environment alone.
  EXPECT_EQ(named->services["a"].image, "app:from-shell");
  // Variables the program sets for Compose count as well.
  auto extra = loadProjectFiles("app", "", {dir / "compose.yml"}, {}, {{"IMAGE_TAG", "extra"}});
  ASSERT_TRUE(extra.ok());
  // The extra variables outrank even the process environment, where IMAGE_TAG is still
  // "from-shell" at this point.
  EXPECT_EQ(extra->services["a"].image, "app:extra");

  // The unclosed ${REQ is the fault. The $$HOME beside it is a correct escape and must not be the
  // value reported.
  write_text(dir / "compose.yml", "services:\n  a:\n    image: \"${REQ\"\n    command: [\"echo\", \"$$HOME\"]\n");
  auto invalid = loadProjectFiles("app", "", {dir / "compose.yml"}, {});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(),
            "invalid interpolation format for services.a.image.\nYou may need to escape any $ with another $.\n${REQ");
}

TEST(ProjectFiles, ProfilesDecideTheServicesAndNoneIsAnError) {
  TempDir dir;
  ScopedEnv env({{"COMPOSE_PROFILES", std::nullopt}});
  // web has no profiles and is therefore active in each load below. The profile of tools is itself
  // a variable with a default, so profiles have to be interpolated before they are compared.
  write_text(dir / "compose.yml",
             "services:\n  web: {image: w}\n  debug:\n    image: d\n    profiles: [debug]\n"
             "  tools:\n    image: t\n    profiles: ['${TOOLS_PROFILE:-tools}']\n");
  write_text(dir / "more.yml", "services:\n  debug:\n    profiles: [extra]\n");
  // Uses EXPECT and an empty list on failure because ASSERT expands to a return without a value,
  // which does not compile in a lambda that returns one.
  auto names = [&](const std::vector<std::string>& files) {
    auto p = loadProjectFiles("app", "", files, {});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? p->service_names() : std::vector<std::string>{};
  };
  EXPECT_EQ(names({dir / "compose.yml"}), (std::vector<std::string>{"web"}));
  env.set("COMPOSE_PROFILES", "extra,tools");
  EXPECT_EQ(names({dir / "compose.yml"}), (std::vector<std::string>{"tools", "web"}));
  // Profile lists from several files are joined: debug now has the profiles debug and extra, and
  // extra is active. With compose.yml alone the same setting left it out.
  EXPECT_EQ(names({dir / "compose.yml", dir / "more.yml"}), (std::vector<std::string>{"debug", "tools", "web"}));
  env.set("COMPOSE_PROFILES", "*");
  EXPECT_EQ(names({dir / "compose.yml"}), (std::vector<std::string>{"debug", "tools", "web"}));

  env.set("COMPOSE_PROFILES", std::nullopt);
  // Five ways to end up without a service: an empty document, one with only a comment, an empty
  // mapping, a service whose profile is inactive and a file that has no services section. They
  // share one error, so that none of them passes for a project with nothing to do.
  for (std::string text : {"", "# nothing\n", "services: {}\n", "services:\n  d:\n    profiles: [debug]\n",
                           "networks:\n  vesk: {}\n"}) {
    write_text(dir / "empty.yml", text);
    auto p = loadProjectFiles("app", "", {dir / "empty.yml"}, {});
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().message(), "no service selected") << text;
  }
}

TEST(ProjectFiles, IncludesAndTheirCycles) {
  TempDir dir;
  ::mkdir((dir / "lib").c_str(), 0755);
  // Uses both forms of include, the plain path and the mapping with its own env_file. The db entry
  // here only adds a pull policy to the service that lib/db.yml defines.
  write_text(dir / "compose.yml", "include:\n  - lib/db.yml\n  - path: lib/cache.yml\n    env_file: lib/cache.env\n"
                                  "services:\n  web: {image: w}\n  db:\n    pull_policy: never\n");
  write_text(dir / "lib/db.yml", "include: [common.yml]\nservices:\n  db: {image: 'db:${DB_TAG}'}\n");
  // An included file without an env_file takes its variables from the .env in its own directory,
  // which gives db the image "db:from-lib".
  write_text(dir / "lib/.env", "DB_TAG=from-lib\n");
  write_text(dir / "lib/cache.yml", "include: [common.yml]\nservices:\n  cache: {image: 'c:${CACHE_TAG:?}'}\n");
  write_text(dir / "lib/cache.env", "CACHE_TAG=7\n");
  write_text(dir / "lib/common.yml", "services:\n  common: {image: x}\n");
  // common.yml is reached twice, through db.yml and through cache.yml. That is not a cycle: only a
  // file that is still being included further up the chain counts as one.
  auto p = loadProjectFiles("app", "", {dir / "compose.yml"}, {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->service_names(), (std::vector<std::string>{"cache", "common", "db", "web"}));
  EXPECT_EQ(p->services["db"].image, "db:from-lib");
  EXPECT_EQ(p->services["db"].pull_policy, "never");
  EXPECT_EQ(p->services["cache"].image, "c:7");

  write_text(dir / "self.yml", "include: [self.yml]\nservices:\n  a: {image: a}\n");
  auto self = loadProjectFiles("app", "", {dir / "self.yml"}, {});
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(), "include cycle detected:\n" + (dir / "self.yml") + "\n include " + (dir / "self.yml"));

  // Closes the circle through three files. The path is written as ../compose.yml, yet the message
  // shows it in the same form as the first entry, so paths are normalised before they are compared
  // and printed.
  write_text(dir / "lib/common.yml", "include: [../compose.yml]\nservices:\n  common: {image: x}\n");
  auto loop = loadProjectFiles("app", "", {dir / "compose.yml"}, {});
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "include cycle detected:\n" + (dir / "compose.yml") + "\n include " +
                                        (dir / "lib/db.yml") + "\n include " + (dir / "lib/common.yml") +
                                        "\n include " + (dir / "compose.yml"));
}

TEST(ProjectFiles, MergeRulesAndYAMLMergeKeys) {
  TempDir dir;
  ScopedEnv env({{"REQ", std::nullopt}});
  // REQ stays unset throughout, so the load succeeds only if both places that require it are gone
  // before interpolation. The environment of c is a list here and a mapping in the second file,
  // and the two must still be matched by the name X.
  write_text(dir / "compose.yml",
             "x-base: &base\n  image: base\n  profiles: [on]\nservices:\n  a:\n    <<: *base\n    image: own\n"
             "  b: *base\n  c:\n    image: c\n    environment: ['X=${REQ:?}']\n    ports: ['${REQ:?}:80']\n");
  // !reset removes the ports together with their required variable. !override replaces the
  // profiles of b with an empty list, where a plain list would have been joined to the [on] it got
  // from the anchor.
  write_text(dir / "local.yml",
             "services:\n  c:\n    environment:\n      X: fine\n    ports: !reset []\n  b:\n    profiles: !override []\n");
  ScopedEnv profiles({{"COMPOSE_PROFILES", "on"}});
  auto p = loadProjectFiles("app", "", {dir / "compose.yml", dir / "local.yml"}, {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->services["a"].image, "own");
  EXPECT_EQ(p->services["b"].image, "base");
  profiles.set("COMPOSE_PROFILES", std::nullopt);
  p = loadProjectFiles("app", "", {dir / "compose.yml", dir / "local.yml"}, {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  // a still has the profile from the shared anchor and drops out, while b, whose list was
  // overridden, stays. Changing b must therefore not reach into the node that a draws on.
  EXPECT_EQ(p->service_names(), (std::vector<std::string>{"b", "c"}));

  // Aliases that expand without bound are refused, not followed.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line holds ten aliases of the line before. a0 has 10 items, a1 expands to 100 and a8 to a
  // billion, from a document of only a few hundred bytes.
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  // The services section is valid, so the aliases are the only reason left for the load to fail.
  write_text(dir / "bomb.yml", bomb + "services:\n  a: {image: a}\n");
  auto big = loadProjectFiles("app", "", {dir / "bomb.yml"}, {});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), dir / "bomb.yml" + ": yaml: document contains excessive aliasing");

  // Nor those whose expansion never ends or nests beyond what the parser
  // allows. (Loaded in a child: a stack overflow fails the case, not the run.)
  std::string chain = "l0: &l0 [[[[[[[[[[x]]]]]]]]]]\n";
  // Each line adds only ten levels around an alias of the previous one, so no single line is deep.
  // Followed through all 250 lines the nesting reaches 2500, past the limit of 2000.
  for (int i = 1; i < 250; ++i)
    chain += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [[[[[[[[[[*l" + std::to_string(i - 1) +
             "]]]]]]]]]]\n";
  struct Case {
    std::string text, error;
  } shapes[] = {
      {"x-base: &base\n  image: a\n  db:\n    <<: *base\n", "an alias refers to a node that contains it"},
      {"x-list: &list [a, *list]\n", "an alias refers to a node that contains it"},
      {chain, "document nested more than 2000 levels deep"},
  };
  for (const auto& c : shapes) {
    write_text(dir / "shape.yml", c.text + "services:\n  a: {image: a}\n");
    EXPECT_EQ(testing::in_child([&] {
                auto r = loadProjectFiles("app", "", {dir / "shape.yml"}, {});
                // The outcome has to come back from the child as text. A load that succeeds
                // returns "loaded", which matches none of the expected errors.
                return r.ok() ? std::string("loaded") : r.error().message();
              }),
              dir / "shape.yml" + ": yaml: " + c.error);
  }
}

// Records Compose invocations instead of running them.
class FakeRunner : public Runner {
 public:
  explicit FakeRunner(std::vector<Invocation>* calls) : calls_(calls) {}
  // Returning success lets operations made of several commands go on, so that the later commands
  // are recorded too.
  vesk::Status run(const Invocation& inv) override {
    calls_->push_back(inv);
    return {};
  }

 private:
  // Not owned. The test keeps the vector and reads it after the calls, so it must outlive the
  // service that holds this runner.
  std::vector<Invocation>* calls_;
};

// Answers the engine's endpoints with fixtures.
class FakeTransport : public docker::Transport {
 public:
  explicit FakeTransport(std::string containers) : containers_(std::move(containers)) {}
  Result<docker::HTTPResponse> request(const std::string& method, const std::string& path,
                                       const std::string& body) override {
    docker::HTTPResponse r;
    r.status = 200;
    // The reply to a ping carries the API version in a header, under a lower-case key, which is
    // where a client looks for the version to speak.
    if (path.find("/_ping") != std::string::npos) {
      r.headers["api-version"] = "1.41";
      r.body = "OK";
    } else if (path.find("/containers/json") == std::string::npos) {
      // The same record goes out for whichever container is asked about. Differences in state and
      // health between containers can therefore only come from the list.
      r.body = R"({"State":{"Status":"running"}})";  // a container's record, without a health check
    } else {
      // The whole list is returned whatever filters the path carries, so narrowing it to a project
      // or network is left to the code being tested.
      r.body = containers_;
    }
    return r;
  }

 private:
  std::string containers_;
};

// Builds one entry of the engine's container list. The name gets the leading slash the engine
// uses, and the two labels are what ties a container to its Compose project and service. The
// arguments are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
std::string container(const std::string& name, const std::string& project, const std::string& service,
                      const std::string& state, const std::string& status, const std::string& network) {
  return R"({"Id":"id-)" + name + R"(","Names":["/)" + name + R"("],"State":")" + state + R"(","Status":")" +
         status + R"(","Labels":{"com.docker.compose.project":")" + project +
         R"(","com.docker.compose.service":")" + service + R"("},"NetworkSettings":{"Networks":{")" + network +
         R"(":{}}}})";
}

// The list text is copied into the transport, so a temporary may be passed for it; calls is kept
// as a pointer.
Service fakeService(std::vector<Invocation>* calls, const std::string& containers, AssumeYes yes = AssumeYes::No) {
  return Service(std::make_unique<FakeRunner>(calls),
                 std::make_unique<docker::Client>(std::make_unique<FakeTransport>(containers)), yes);
}

TEST(Service, StatusReportsEveryServiceInFileOrder) {
  TempDir dir;
  write_text(dir / "compose.yml", "services:\n  lb: {}\n  db: {}\n  store: {}\n  mail: {}\n");
  // The health is written inside the status text, as in "Up 9 seconds (healthy)", and has to be
  // picked out from there. The last container belongs to a service that compose.yml does not
  // declare.
  std::string list = "[" + container("vesk-lb-1", "vesk", "lb", "running", "Up 5 seconds", "vesk") + "," +
                     container("vesk-db-2", "vesk", "db", "running", "Up 1 second (health: starting)", "vesk") + "," +
                     container("vesk-db-1", "vesk", "db", "running", "Up 9 seconds (healthy)", "vesk") + "," +
                     container("vesk-store-1", "vesk", "store", "exited", "Exited (1) 2 seconds ago", "vesk") + "," +
                     container("vesk-old-1", "vesk", "old", "running", "Up", "vesk") + "]";
  std::vector<Invocation> calls;
  Service svc = fakeService(&calls, list);
  auto project = svc.LoadProjectFromPaths("", {dir / "compose.yml"}, {}, "vesk");
  ASSERT_TRUE(project.ok());
  auto st = svc.Status(*project);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Also protects the indexed accesses below, which would otherwise read past the end of a shorter
  // result.
  ASSERT_EQ(st->size(), 4u);  // a container of an undeclared service is not reported
  auto expect = [&](size_t i, const char* name, const char* state, const char* health, const char* word) {
    EXPECT_EQ((*st)[i].Name, name);
    EXPECT_EQ((*st)[i].State, state);
    EXPECT_EQ((*st)[i].Health, health);
    EXPECT_EQ((*st)[i].Status, word);
  };
  expect(0, "lb", "running", "", "healthy");
  expect(1, "db", "running", "starting", "starting");  // the container listed last decides
  expect(2, "store", "exited", "", "down");
  // mail is declared but has no container at all. It is still listed, with an empty state, and
  // counts as down.
  expect(3, "mail", "", "", "down");
  // Status is answered by the engine alone; no Compose command may be run for it.
  EXPECT_TRUE(calls.empty());
}

TEST(Service, StatusListsOnlyServicesOfActiveProfiles) {
  TempDir dir;
  ScopedEnv env({{"COMPOSE_PROFILES", std::nullopt}});
  write_text(dir / "compose.yml", "services:\n  lb: {image: l}\n  db: {image: d}\n");
  write_text(dir / "compose.local.yml",
             "services:\n  debug:\n    image: x\n    profiles: [debug]\n  extra: {image: e}\n");
  // There is no container for debug, so once its profile is active it has to show up as down.
  std::string list = "[" + container("vesk-lb-1", "vesk", "lb", "running", "Up", "vesk") + "," +
                     container("vesk-db-1", "vesk", "db", "running", "Up", "vesk") + "," +
                     container("vesk-extra-1", "vesk", "extra", "running", "Up", "vesk") + "]";
  std::vector<Invocation> calls;
  Service svc = fakeService(&calls, list);
  // Loads the project anew on each call, because the active profiles are applied while loading and
  // a project loaded earlier would not notice the change.
  auto names = [&] {
    auto project = svc.LoadProjectFromPaths("", {dir / "compose.yml", dir / "compose.local.yml"}, {}, "vesk");
    EXPECT_TRUE(project.ok());
    auto st = svc.Status(*project);
    EXPECT_TRUE(st.ok());
    std::vector<std::string> out;
    for (const auto& s : *st) out.push_back(s.Name + ":" + s.Status);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"lb:healthy", "db:healthy", "extra:healthy"}));
  env.set("COMPOSE_PROFILES", "debug");
  // debug takes its place between db and extra, following the order of the second file, instead of
  // being added at the end.
  EXPECT_EQ(names(), (std::vector<std::string>{"lb:healthy", "db:healthy", "debug:down", "extra:healthy"}));
}

TEST(Service, RunningProjectsAreThoseOnTheSharedNetwork) {
  // Each project tests one condition. vesk is on the network but is not reported itself; other
  // runs on a different network; idle is on the right one but has exited. Only shop has a running
  // container on the shared network.
  std::string list =
      "[" + container("vesk-db-1", "vesk", "db", "running", "Up", "vesk") + "," +
      container("shop-payment-1", "shop", "payment", "exited", "Exited (0)", "shop_default") + "," +
      container("shop-api-1", "shop", "api", "running", "Up (healthy)", "vesk") + "," +
      container("other-web-1", "other", "web", "running", "Up", "other_default") + "," +
      container("idle-web-1", "idle", "web", "exited", "Exited (0)", "vesk") + "]";
  std::vector<Invocation> calls;
  Service svc = fakeService(&calls, list);
  auto projects = svc.RunningProjects();
  ASSERT_TRUE(projects.ok()) << projects.error().message();
  ASSERT_EQ(projects->size(), 1u);
  const auto& shop = (*projects)[0];
  EXPECT_EQ(shop.Name, "shop");
  // Once a project qualifies, its containers are reported in full, including payment, which has
  // exited and is on another network. They come sorted by service, the reverse of their order in
  // the list.
  ASSERT_EQ(shop.Containers.size(), 2u);
  EXPECT_EQ(shop.Containers[0].Service, "api");
  EXPECT_EQ(shop.Containers[0].Status, "healthy");
  EXPECT_EQ(shop.Containers[1].Service, "payment");
  EXPECT_EQ(shop.Containers[1].Status, "down");
}

TEST(Service, ComposeCommandLines) {
  TempDir dir;
  write_text(dir / "compose.yml",
             "services:\n  web:\n    build: .\n  api:\n    build: api\n  db:\n    image: postgres\n");
  write_text(dir / "app.env", "A=1\n");
  std::vector<Invocation> calls;
  // With AssumeYes::Yes the flag --yes is added to the up commands; down and build go without it.
  Service svc = fakeService(&calls, "[]", AssumeYes::Yes);
  auto p = svc.LoadProjectFromPaths(dir.path(), {dir / "compose.yml"}, {dir / "app.env"}, "app");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(svc.Up(*p).ok());
  ASSERT_TRUE(svc.UpWithBuild(*p).ok());
  ASSERT_TRUE(svc.Down(*p, RemoveVolumes::Yes).ok());
  ASSERT_TRUE(svc.DownWithoutVolumes(*p).ok());
  ASSERT_TRUE(svc.Rebuild(*p, {}).ok());
  ASSERT_TRUE(svc.Rebuild(*p, {"web"}).ok());
  // An unknown service is refused before anything is run, so this call must add nothing to the
  // recorded commands.
  EXPECT_EQ(svc.Rebuild(*p, {"nosuch"}).error().message(), "no such service: nosuch");
  ASSERT_TRUE(svc.SwitchCheckout(*p).ok());

  // The options that select the project come before the subcommand and have to be the same for
  // each invocation, or the commands of one operation would act on different projects.
  std::vector<std::string> global = {"--project-name", "app", "--file", dir / "compose.yml",
                                     "--env-file", dir / "app.env", "--project-directory", dir.path()};
  using V = std::vector<std::string>;
  // In the order of the calls above. A rebuild takes two commands, a build without cache and then
  // an up that recreates the containers; an empty list of services means all of them, sorted by
  // name, including db, which only has an image. SwitchCheckout also takes two, removing orphans
  // in both, since the new checkout may declare other services.
  std::vector<V> want = {
      {"up", "--detach", "--no-build", "--yes"},
      {"up", "--detach", "--yes"},
      {"down", "--volumes"},
      {"down"},
      {"build", "--no-cache", "api", "db", "web"},
      {"up", "--detach", "--no-build", "--force-recreate", "--yes", "api", "db", "web"},
      {"build", "--no-cache", "web"},
      {"up", "--detach", "--no-build", "--force-recreate", "--yes", "web"},
      {"down", "--remove-orphans"},
      {"up", "--detach", "--build", "--remove-orphans", "--yes"},
  };
  // Checked before the loop because calls is indexed by the length of want. Ten commands also
  // proves that the refused rebuild ran none.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].global, global);
    EXPECT_EQ(calls[i].command, want[i]) << i;
  }
}

}  // namespace
}  // namespace vesk::dockercompose

namespace vesk::dockercompose {
namespace {

// Where `docker compose` finds its plugin, for layouts of the client's
// configuration directory, its extra directories and the system ones.
TEST(ComposePlugin, FoundInTheClientsOrder) {
  // What stands under the name docker-compose: an executable file, a file without execute
  // permission, a directory, a link to an executable, or a link whose target does not exist.
  enum class Kind { Exec, Plain, Dir, Link, Dangling };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Kind>> plugins;  // directory -> what docker-compose is there
    std::string config;                                  // config.json; empty: none
    std::string want;                                    // directory of the plugin; empty: none usable
  } cases[] = {
      {"nothing anywhere", {}, "", ""},
      {"a system directory", {{"sys2", Kind::Exec}}, "", "sys2"},
      {"system directories in order", {{"sys2", Kind::Exec}, {"sys1", Kind::Exec}}, "", "sys1"},
      {"the user's directory before the system's", {{"sys1", Kind::Exec}, {"cfg/cli-plugins", Kind::Exec}}, "", "cfg/cli-plugins"},
      {"extra directories first, in their order",
       {{"cfg/cli-plugins", Kind::Exec}, {"extra1", Kind::Exec}, {"extra2", Kind::Exec}},
       R"({"cliPluginsExtraDirs":["@/missing","@/extra2","@/extra1"]})", "extra2"},
      {"extra directories without one fall through",
       {{"sys1", Kind::Exec}}, R"({"auths":{},"cliPluginsExtraDirs":["@/extra1"]})", "sys1"},
      {"an empty configuration", {{"cfg/cli-plugins", Kind::Exec}}, "\n", "cfg/cli-plugins"},
      {"a link to the plugin", {{"cfg/cli-plugins", Kind::Link}, {"sys1", Kind::Exec}}, "", "cfg/cli-plugins"},
      {"a dangling link is passed over", {{"cfg/cli-plugins", Kind::Dangling}, {"sys1", Kind::Exec}}, "", "sys1"},
      // The client takes the first one that exists and fails on it; so does
      // `docker compose`, which is what runs then.
      {"not executable shadows the rest", {{"cfg/cli-plugins", Kind::Plain}, {"sys1", Kind::Exec}}, "", ""},
      {"a directory shadows the rest", {{"cfg/cli-plugins", Kind::Dir}, {"sys1", Kind::Exec}}, "", ""},
      {"an unreadable configuration", {{"sys1", Kind::Exec}}, "{not json", ""},
      {"extra directories of the wrong type", {{"sys1", Kind::Exec}}, R"({"cliPluginsExtraDirs":"@/extra1"})", ""},
      {"compose aliased to another plugin", {{"sys1", Kind::Exec}}, R"({"aliases":{"compose":"other"}})", ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    // Fills in the temporary directory, which is not known when the table is written, for each @
    // in the configuration. It repeats until no @ is left, so that path must not contain one
    // itself.
    auto at = [&](std::string s) {
      for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, t.path());
      return s;
    };
    ::mkdir((t / "cfg").c_str(), 0755);
    // cfg is created before this loop because mkdir makes a single level and cfg/cli-plugins needs
    // its parent.
    for (const auto& [dir, kind] : c.plugins) {
      ::mkdir((t / dir).c_str(), 0755);  // cfg exists already for cfg/cli-plugins
      std::string path = t / (dir + "/docker-compose");
      switch (kind) {
        case Kind::Exec:
        // Exec and Plain write the same script; only the mode set afterwards tells them apart.
        case Kind::Plain:
          write_text(path, "#!/bin/sh\n");
          ::chmod(path.c_str(), kind == Kind::Exec ? 0755 : 0644);
          break;
        case Kind::Dir: ::mkdir(path.c_str(), 0755); break;
        case Kind::Link:
          // The target lies outside the searched directories, so it can only be found through the
          // link.
          write_text(t / "real-compose", "#!/bin/sh\n");
          ::chmod((t / "real-compose").c_str(), 0755);
          ::symlink((t / "real-compose").c_str(), path.c_str());
          break;
        case Kind::Dangling: ::symlink((t / "gone").c_str(), path.c_str()); break;
      }
    }
    // An empty string means that no config.json exists. That differs from the case with "\n",
    // where the file is there but blank and must be read as having no settings.
    if (!c.config.empty()) write_text(t / "cfg/config.json", at(c.config));
    std::string got = findComposePlugin(t / "cfg", {t / "sys1", t / "sys2"});
    // The result is the path in the directory searched, not the target of a link. An empty result
    // stands both for no plugin and for a first match that cannot be used.
    EXPECT_EQ(got, c.want.empty() ? "" : t / (c.want + "/docker-compose")) << c.name;
  }
}

TEST(ComposePlugin, EnvironmentAsTheClientSetsIt) {
  // The client names the command it was started as and adds its command
  // path to the telemetry attributes already set; the rest passes as is.
  EXPECT_EQ(pluginEnvironment({"A=1", "DOCKER_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=old", "DOCKER_HOST=unix:///s"}, "docker"),
            (std::vector<std::string>{"A=1", "DOCKER_HOST=unix:///s", "DOCKER_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=docker",
                                      "OTEL_RESOURCE_ATTRIBUTES=docker.cli.cobra.command_path=docker%20compose"}));
  // The attributes already set are trimmed and ours is appended after a comma, so " team=a " loses
  // its spaces. The variable is rebuilt at the end of the list, which is why B=2 comes first, and
  // the space in the command path is written as %20.
  EXPECT_EQ(pluginEnvironment({"OTEL_RESOURCE_ATTRIBUTES= team=a ", "B=2"}, "docker"),
            (std::vector<std::string>{"B=2", "DOCKER_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=docker",
                                      "OTEL_RESOURCE_ATTRIBUTES=team=a,docker.cli.cobra.command_path=docker%20compose"}));
}

// A recorded BuildKit stream of a build with a cached step, output on both
// streams and a failing step.
TEST(BuildProgress, RecordedStreamBecomesPlainLines) {
  std::istringstream in(testing::read_text(std::string(VESK_SOURCE_DIR) + "/tests/unit/fixtures/buildkit-failed-build.jsonl"));
  BuildProgress build;
  std::vector<Event> events;
  std::string plain;
  int records = 0;
  for (std::string line; std::getline(in, line);) {
    // feed appends to the vector, so it is emptied first; otherwise earlier events would be
    // printed again with each line.
    events.clear();
    ASSERT_TRUE(build.feed(line, events)) << line;
    ++records;
    for (const auto& e : events) plain += renderPlain(e) + "\n";
  }
  events.clear();
  build.finish(events);
  // Each line of output in this recording ended with its newline, so nothing was held back for
  // finish to release.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(records, 22);
  // The cached step has a single line, "Built cached", without a Building before it. Output from
  // both streams is shown in the same way under the name of its step, and the failing step ends
  // with its error instead of Built.
  EXPECT_EQ(plain,
            " [built internal] load build definition from Dockerfile Building\n"
            " [built internal] load .dockerignore Building\n"
            " [built internal] load build definition from Dockerfile Built\n"
            " [built internal] load .dockerignore Built\n"
            " [built internal] load metadata for docker.io/vesk-test/busybox:1 Building\n"
            " [built internal] load metadata for docker.io/vesk-test/busybox:1 Built\n"
            " [built 1/4] FROM docker.io/vesk-test/busybox:1 Building\n"
            " [built 1/4] FROM docker.io/vesk-test/busybox:1 Built\n"
            " [built 2/4] RUN echo hello > /greeting Built cached\n"
            " [built 3/4] RUN echo \"two lines\"; echo \"of output\" >&2 Building\n"
            " [built 3/4] RUN echo \"two lines\"; echo \"of output\" >&2 two lines\n"
            " [built 3/4] RUN echo \"two lines\"; echo \"of output\" >&2 of output\n"
            " [built 3/4] RUN echo \"two lines\"; echo \"of output\" >&2 Built\n"
            " [built 4/4] RUN cat /greeting; exit 7 Building\n"
            " [built 4/4] RUN cat /greeting; exit 7 hello\n"
            " [built 4/4] RUN cat /greeting; exit 7 Error executor failed running [/bin/sh -c cat /greeting; exit 7]: "
            "exit code: 7\n");
}

TEST(BuildProgress, OnlyBuildKitRecordsAreTaken) {
  BuildProgress build;
  std::vector<Event> events;
  // A line is taken only if it is an object whose keys and their types fit the format. One foreign
  // key is enough to refuse it, so that Compose's own events and plain text are left to the other
  // parser.
  for (const char* line : {"", "plain text", R"({"id":"built","status":"Built"})", R"({"vertexes":{}})",
                           R"({"vertexes":[],"other":[]})", "{\"vertexes\":[", R"(["vertexes"])"})
    EXPECT_FALSE(build.feed(line, events)) << line;
  EXPECT_TRUE(events.empty());

  // Output split across records, one record of a bad shape, a warning, and
  // a last line without its newline, which comes out at the end.
  const char* lines[] = {
      R"({"vertexes":[{"digest":"d","name":"[s 1/1] RUN x","started":"t"}]})",
      R"({"logs":[{"vertex":"d","stream":1,"data":"b25lIGFu"}]})",          // "one an"
      R"({"logs":[{"vertex":"d","stream":1,"data":"ZCB0d28KdGhyZWU="}]})",  // "d two\nthree"
      R"({"logs":[{"vertex":"d","stream":1,"data":"!!"}],"statuses":[{"id":"x","current":1}]})",
      R"({"vertexes":[{"digest":"d","name":7}],"warnings":[{"vertex":"d","short":"bm8gY2FjaGU="}]})",
  };
  // Text is held per step until its newline arrives: "one an" and "d two\nthree" give the line
  // "one and two" and leave "three" waiting. Data that is not base64 and a name that is a number
  // are skipped without refusing the record, and the step keeps the name it had.
  for (const char* line : lines) EXPECT_TRUE(build.feed(line, events)) << line;
  // Releases the unfinished "three". It therefore comes after the warning, although it was
  // received earlier.
  build.finish(events);
  std::string plain;
  for (const auto& e : events) plain += renderPlain(e) + "\n";
  EXPECT_EQ(plain, " [s 1/1] RUN x Building\n [s 1/1] RUN x one and two\n [s 1/1] RUN x Warning no cache\n"
                   " [s 1/1] RUN x three\n");
}

}  // namespace
}  // namespace vesk::dockercompose
