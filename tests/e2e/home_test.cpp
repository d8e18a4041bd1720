/*
 * Runs the vesk command end to end and checks its exit code, its exact output and the files it
 * leaves behind. Each test builds its own Sandbox, whose run() returns the exit code and the
 * captured out and err, and whose env and cwd steer later runs. Runs in one sandbox share its
 * files, so the order of calls matters: a second install sees what the first one wrote. Expected
 * texts hold {H} where the sandbox path belongs, and expand() fills it in just before the
 * comparison. The install tests come first, followed by the config tests and finally one that
 * shows how a changed domain affects an installed home.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/run_vesk.h"

namespace vesk::testing {
namespace {

// Replaces every {H} with the sandbox's vesk home.
std::string expand(std::string text, const std::string& home) {
  // The search resumes after the inserted path, so inserted text is never scanned again. With home
  // "/tmp/s", "{H}/certs" becomes "/tmp/s/certs" and the next search starts at index 6.
  for (size_t i = text.find("{H}"); i != std::string::npos; i = text.find("{H}", i + home.size()))
    text.replace(i, 3, home);
  return text;
}

// access() follows symbolic links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The frame prints the error with its own decoration; the message is ours.
void expectFailure(const RunResult& r, const std::string& message) {
  // Only the tail of err is compared, so anything may precede "Error: ", but nothing may follow
  // the message except one newline. A message may itself span several lines.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: " + message + "\n")) << r.err;
}

// Compared as a whole, so the column padding, blank lines and file order are all part of the
// expectation. The last two paths are shown with "~" because the default home lies below the
// user's home; the {H} paths stay absolute. state.json is missing from the file list and shows up
// only in the last line.
const char* kFirstInstall = R"(Files:
  written         {H}/config.json
  written         {H}/compose.yml
  written         {H}/traefik/dynamic/tls.yml
  written         {H}/traefik/traefik.yml
  written         {H}/compose.local.yml

Created directories:
  {H}
  {H}/certs
  {H}/data
  {H}/traefik
  {H}/traefik/dynamic

Initialised config: ~/.config/vesk/config.json

Initialised state: ~/.config/vesk/state.json
)";

// With nothing left to create, the directory and "Initialised" sections disappear entirely instead
// of being printed empty.
const char* kSecondInstall = R"(Files:
  up to date      {H}/config.json
  up to date      {H}/compose.yml
  up to date      {H}/traefik/dynamic/tls.yml
  up to date      {H}/traefik/traefik.yml
  up to date      {H}/compose.local.yml

Skipped 5 unchanged file(s).
)";

// Three runs in one sandbox: the first writes everything, and the other two must find it
// unchanged, once as text and once as JSON.
TEST(InstallCommand, FirstAndSecondRun) {
  Sandbox sb;
  auto first = sb.run({"install"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, expand(kFirstInstall, sb.vesk_home()));
  EXPECT_EQ(first.err, "");
  // With the default domain the installed compose.yml is byte for byte the one in the source tree.
  EXPECT_EQ(read_text(sb.vesk_home() + "/compose.yml"), read_text(std::string(VESK_SOURCE_DIR) + "/compose.yml"));
  // The fresh state file ends at the closing brace, without the newline that config.json has.
  EXPECT_EQ(read_text(sb.vesk_home() + "/state.json"),
            "{\n    \"version\": 4,\n    \"databases\": {},\n    \"buckets\": {},\n"
            "    \"projects\": {},\n    \"forks\": {}\n}");

  auto second = sb.run({"install"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, expand(kSecondInstall, sb.vesk_home()));

  // This is a third run, so all five files are skipped and both init flags are false. Nothing was
  // written or created, and the report has no keys for those empty lists.
  auto json = sb.run({"install", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, expand(R"({
    "files_skipped": [
        "{H}/config.json",
        "{H}/compose.yml",
        "{H}/traefik/dynamic/tls.yml",
        "{H}/traefik/traefik.yml",
        "{H}/compose.local.yml"
    ],
    "state_init": false,
    "config_init": false,
    "file_reports": [
        {
            "path": "{H}/config.json",
            "status": "up to date"
        },
        {
            "path": "{H}/compose.yml",
            "status": "up to date"
        },
        {
            "path": "{H}/traefik/dynamic/tls.yml",
            "status": "up to date"
        },
        {
            "path": "{H}/traefik/traefik.yml",
            "status": "up to date"
        },
        {
            "path": "{H}/compose.local.yml",
            "status": "up to date"
        }
    ]
}
)",
                             sb.vesk_home()));
}

// The dry run has to announce the same files and directories as a real first install while leaving
// the disk alone.
TEST(InstallCommand, DryRunOnEmptyHomeWritesNothing) {
  Sandbox sb;
  auto r = sb.run({"install", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expand(R"(Dry run — no changes made.

Files:
  would write     {H}/config.json
  would write     {H}/compose.yml
  would write     {H}/traefik/dynamic/tls.yml
  would write     {H}/traefik/traefik.yml
  would write     {H}/compose.local.yml

Created directories:
  {H}
  {H}/certs
  {H}/data
  {H}/traefik
  {H}/traefik/dynamic

Initialised config: ~/.config/vesk/config.json

Initialised state: ~/.config/vesk/state.json
)",
                          sb.vesk_home()));
  // Checks the parent of the vesk home, so even a stray intermediate directory would be noticed.
  EXPECT_FALSE(exists(sb.home() + "/.config"));

  // Here --json stands before the subcommand; other tests put it after, and both places must work.
  auto json = sb.run({"--json", "install", "--dry-run"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // The home itself has to be the first directory listed, and the trailing comma shows that more
  // follow it.
  EXPECT_NE(json.out.find("\"dirs_created\": [\n        \"" + sb.vesk_home() + "\","), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"state_init\": true,\n    \"config_init\": true,"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("files_skipped"), std::string::npos);
  EXPECT_FALSE(exists(sb.home() + "/.config"));
}

// Three files are edited, but only two count as conflicts: compose.local.yml belongs to the user,
// and its edits are reported as up to date and survive even --force.
TEST(InstallCommand, EditedFilesConflictUntilForced) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  const std::string H = sb.vesk_home();
  write_text(H + "/compose.yml", "# edited\n");
  write_text(H + "/traefik/dynamic/tls.yml", "# edited\n");
  write_text(H + "/compose.local.yml", "# my overrides\n");
  const std::string differs = " already exists and differs from the embedded version (use --force to overwrite)";

  // A real run stops at the first conflict, so the message names compose.yml alone although
  // tls.yml differs as well.
  auto refused = sb.run({"install"});
  expectFailure(refused, "installing " + H + "/compose.yml: " + H + "/compose.yml" + differs);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(read_text(H + "/traefik/dynamic/tls.yml"), "# edited\n");

  // The dry run carries on past the first conflict and lists both, one per line in the error. It
  // still prints its report on out, unlike the refused run, whose out is empty.
  auto dry = sb.run({"install", "--dry-run"});
  expectFailure(dry, H + "/compose.yml" + differs + "\n" + H + "/traefik/dynamic/tls.yml" + differs);
  EXPECT_EQ(dry.out, expand(R"(Dry run — no changes made.

Files:
  up to date      {H}/config.json
  would conflict  {H}/compose.yml
  would conflict  {H}/traefik/dynamic/tls.yml
  up to date      {H}/traefik/traefik.yml
  up to date      {H}/compose.local.yml
)",
                            H));

  // Only the two conflicting files are rewritten. The three skipped ones are config.json,
  // traefik.yml and the edited compose.local.yml.
  auto forced = sb.run({"install", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, expand(R"(Files:
  up to date      {H}/config.json
  written         {H}/compose.yml
  written         {H}/traefik/dynamic/tls.yml
  up to date      {H}/traefik/traefik.yml
  up to date      {H}/compose.local.yml

Skipped 3 unchanged file(s).
)",
                               H));
  EXPECT_EQ(read_text(H + "/compose.yml"), read_text(std::string(VESK_SOURCE_DIR) + "/compose.yml"));
  EXPECT_EQ(read_text(H + "/compose.local.yml"), "# my overrides\n");
}

// An unreadable state.json must stop install in both modes, and the file must keep its exact
// content so that the user can still repair it.
TEST(InstallCommand, BrokenStateIsReportedNotReplaced) {
  Sandbox sb;
  const std::string H = sb.vesk_home(), state = H + "/state.json";
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  const std::string prefix = "initialising state: reading state: parsing state file: ";
  // The second text is 40 characters long and ends inside a string, so the error points at column
  // 41, just past the end. The expected message gives the position but repeats none of the text,
  // which keeps the password out of it. The third is valid JSON of the wrong type.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {R"({"databases": {"d": {"password": "s3cr3t)",
       "parse error at line 1, column 41: syntax error while parsing value - invalid string: missing closing quote"},
      {"[]", "state: expected an object, found array"},
  };
  for (const auto& c : cases) {
    write_text(state, c.text);
    // Despite its name, dry also takes the value --force: forcing overwrites installed files but
    // not a broken state.
    for (const char* dry : {"--dry-run", "--force"}) {
      auto r = sb.run({"install", dry});
      expectFailure(r, prefix + c.error);
      EXPECT_EQ(r.out, "") << dry;
      EXPECT_EQ(read_text(state), c.text) << dry;
    }
  }
}

TEST(InstallCommand, RegularFileInPlaceOfCerts) {
  Sandbox sb;
  const std::string H = sb.vesk_home();
  // mkdir() creates one level at a time, so .config has to exist before the vesk home inside it.
  ASSERT_EQ(::mkdir((sb.home() + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(H.c_str(), 0755), 0);
  write_text(H + "/certs", "");
  auto r = sb.run({"install"});
  expectFailure(r, "creating directory " + H + "/certs: mkdir " + H + "/certs: not a directory");
  EXPECT_EQ(r.out, "");
}

TEST(InstallCommand, SummaryNamesTheRealHome) {
  // VESK_HOME is used as it stands, while XDG_CONFIG_HOME gets "/vesk" appended. A home outside
  // the user's home is shown in full, and one equal to it shrinks to "~", giving "~/config.json".
  struct Case {
    const char* var;
    std::string value;  // below the sandbox root; {HOME} for the user's home
    std::string shown;  // the home as the summary shows it
  } cases[] = {
      {"VESK_HOME", "{HOME}/elsewhere", "~/elsewhere"},
      {"XDG_CONFIG_HOME", "{HOME}/xdg", "~/xdg/vesk"},
      {"VESK_HOME", "{ROOT}/outside", "{ROOT}/outside"},
      {"VESK_HOME", "{HOME}", "~"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    // Fills the placeholders in both the setting and the expected text. Each search starts again
    // from the front, so the loop ends only if the sandbox paths do not contain the placeholder
    // themselves.
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{HOME}", sb.home()}, {"{ROOT}", sb.root()}})
        for (size_t i = text.find(key); i != std::string::npos; i = text.find(key)) text.replace(i, key.size(), value);
      return text;
    };
    sb.env[c.var] = fill(c.value);
    // The dry run has to come first. After the real install the files exist, and a later run would
    // no longer print the "Initialised" lines.
    for (const char* dry : {"--dry-run", "--force"}) {
      auto r = sb.run({"install", dry});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const std::string tail = "Initialised config: " + fill(c.shown) + "/config.json\n\nInitialised state: " +
                               fill(c.shown) + "/state.json\n";
      // Only the end is compared, since the file list above it differs between the two modes. The
      // size test comes first because the subtraction would wrap around if out were shorter than
      // tail.
      EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
          << c.value << "\n" << r.out;
    }
  }
}

// Covers where the home comes from: an absolute VESK_HOME, a relative one, a relative
// XDG_CONFIG_HOME, and no home at all.
TEST(InstallCommand, HomeComesFromTheEnvironment) {
  Sandbox sb;
  sb.env["VESK_HOME"] = sb.root() + "/elsewhere";
  auto r = sb.run({"install", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"" + sb.root() + "/elsewhere/compose.yml\""), std::string::npos) << r.out;
  EXPECT_TRUE(exists(sb.root() + "/elsewhere/state.json"));
  // An explicit home replaces the default one, so nothing may appear in the usual place.
  EXPECT_FALSE(exists(sb.home() + "/.config"));

  // A relative home would depend on where the command runs: '~' is not
  // expanded outside a shell, so VESK_HOME='~/x' made a directory named '~'.
  Sandbox relative;
  relative.env["VESK_HOME"] = "~/x";
  const std::string refused = R"(VESK_HOME must be an absolute path, got "~/x")";
  expectFailure(relative.run({"install"}), "creating installer: resolving vesk base dir: " + refused);
  expectFailure(relative.run({"config", "set-domain", "pi"}), "resolving config path: " + refused);
  // Neither the sandbox root nor the user's home may gain an entry, in particular no directory
  // named "~".
  EXPECT_EQ(list_dir(relative.root()), std::vector<std::string>{"home"});
  EXPECT_EQ(list_dir(relative.home()), std::vector<std::string>{});

  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  Sandbox xdg;
  xdg.env["XDG_CONFIG_HOME"] = "cfg";
  ASSERT_EQ(xdg.run({"config", "set-domain", "pi"}).exit_code, 0);
  EXPECT_TRUE(exists(xdg.vesk_home() + "/config.json"));
  EXPECT_EQ(list_dir(xdg.root()), std::vector<std::string>{"home"});

  // Without HOME and without an entry in the password database.
  Sandbox homeless;
  homeless.env["HOME"] = "";
  homeless.cwd = "/";
  // The callback only gathers text, and the comparison is made after it returns. Each run adds its
  // exit code, a space and its err, so a failure reads "1 Error: ..." just as failed() builds it.
  auto errors = as_homeless_user([&] {
    std::string out;
    for (auto args : {std::vector<std::string>{"install"}, {"config", "get"}, {"config", "set-domain", "pi"}}) {
      auto got = homeless.run(args);
      out += std::to_string(got.exit_code) + " " + got.err;
    }
    return out;
  });
  // Leaving here skips only the comparison below, which is why this case stands last in the test.
  if (!errors) return;  // only root may become such a user
  const std::string cause = "resolving user home directory: $HOME is not defined";
  auto failed = [](const std::string& m) { return "1 Error: " + m + "\n"; };
  EXPECT_EQ(*errors, failed("creating installer: resolving vesk base dir: " + cause) +
                         failed("resolving config path: " + cause) + failed("resolving config path: " + cause));
}

const char* kTestConfigText = R"(root_domain: test
vesk services: https://traefik.test https://mail.test https://store.test https://sms.test
project hosts: <project>.vesk.test
cert files: traefik.test+3.pem, _wildcard.vesk.test+1.pem
)";

// Every field after the first is derived from root_domain: "pi" gives "traefik.pi" for the host,
// "vesk.pi" for projects, and certificate names built on those two.
const char* kPiConfigJSON = R"({
    "root_domain": "pi",
    "traefik_host": "traefik.pi",
    "mail_host": "mail.pi",
    "store_host": "store.pi",
    "sms_host": "sms.pi",
    "project_domain": "vesk.pi",
    "service_cert": "traefik.pi+3.pem",
    "service_cert_key": "traefik.pi+3-key.pem",
    "project_wildcard_cert": "_wildcard.vesk.pi+1.pem",
    "project_wildcard_cert_key": "_wildcard.vesk.pi+1-key.pem"
}
)";

// Reading the config of an empty home yields the defaults for "test" and must not create the file
// or its directories.
TEST(ConfigCommand, GetShowsDefaultsWithoutWriting) {
  Sandbox sb;
  auto r = sb.run({"config", "get"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kTestConfigText);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(sb.home() + "/.config"));

  auto json = sb.run({"config", "get", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"root_domain\": \"test\",\n    \"traefik_host\": \"traefik.test\","), std::string::npos)
      << json.out;
}

TEST(ConfigCommand, SetDomainNormalisesAndSaves) {
  Sandbox sb;
  const std::string file = sb.vesk_home() + "/config.json";
  auto r = sb.run({"config", "set-domain", ".Pi."});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"(root_domain: pi
vesk services: https://traefik.pi https://mail.pi https://store.pi https://sms.pi
project hosts: <project>.vesk.pi
cert files: traefik.pi+3.pem, _wildcard.vesk.pi+1.pem
Run 'vesk install --force' to rewrite installed Traefik config for this domain.
)");
  // ".Pi." is stored as "pi", without the outer dots and in lower case. The file holds only
  // root_domain; hosts and certificate names are worked out from it when shown.
  EXPECT_EQ(read_text(file), "{\n    \"root_domain\": \"pi\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, so the mode must
  // be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto json = sb.run({"--json", "config", "set-domain", "pi"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, kPiConfigJSON);
  EXPECT_EQ(sb.run({"config", "get", "--json"}).out, kPiConfigJSON);

  // Extra keys are dropped by the next save.
  write_text(file, R"({"root_domain": "Dev", "colour": "blue"})");
  // The trailing bytes are U+3000, the ideographic space, in UTF-8, so trimming has to cover more
  // than ASCII blanks.
  ASSERT_EQ(sb.run({"config", "set-domain", " pi.test\xe3\x80\x80"}).exit_code, 0);
  EXPECT_EQ(read_text(file), "{\n    \"root_domain\": \"pi.test\"\n}\n");
}

TEST(ConfigCommand, RefusedDomainsLeaveTheFileAlone) {
  Sandbox sb;
  const std::string file = sb.vesk_home() + "/config.json";
  ASSERT_EQ(sb.run({"config", "set-domain", "pi"}).exit_code, 0);
  const std::string before = read_text(file);
  // Arguments that trim down to nothing, such as ".." or " . ", count as empty; other bad ones are
  // invalid. The message quotes the argument as typed, so " .X..y" keeps its blank, dot and
  // capital, and escapes quotes, backslashes and newlines so that it stays on one line.
  struct Case {
    std::string arg, error;
  } cases[] = {
      {"a..b", R"(invalid root_domain "a..b")"},
      {"pi/test", R"(invalid root_domain "pi/test")"},
      {"pi\\test", R"(invalid root_domain "pi\\test")"},
      {" .X..y", R"(invalid root_domain " .X..y")"},
      {".", "root_domain cannot be empty"},
      {"..", "root_domain cannot be empty"},
      {" . ", "root_domain cannot be empty"},
      {"te\"st\n#x", R"(invalid root_domain "te\"st\n#x")"},
      {"pi test", R"(invalid root_domain "pi test")"},
  };
  for (const auto& c : cases) {
    auto r = sb.run({"config", "set-domain", c.arg});
    expectFailure(r, c.error);
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(read_text(file), before) << c.arg;
  }

  // A broken file stops both commands and is not rewritten.
  struct Broken {
    std::string text, error;
  } broken[] = {
      {R"({"root_domain": 7})", "parsing config file: root_domain: expected a string, found number"},
      {R"({"root_domain": "te\"st\n#x"})", R"(invalid root_domain "te\"st\n#x")"},
  };
  for (const auto& b : broken) {
    write_text(file, b.text);
    // Even set-domain fails, although it would supply a new value, because the existing file has
    // to load first. Only install puts its own prefix before the error.
    for (auto args : {std::vector<std::string>{"config", "get"}, {"config", "set-domain", "pi"}, {"install"}}) {
      auto r = sb.run(args);
      expectFailure(r, std::string(args[0] == "install" ? "initialising config: " : "") + b.error);
      EXPECT_EQ(read_text(file), b.text);
    }
  }
}

// Two processes rewrite the same config.json at once. Each run must succeed, and the file must
// still load afterwards; which domain wins is left open.
TEST(ConfigCommand, ConcurrentWritersAlwaysLeaveAWholeFile) {
  Sandbox sb;
  const std::string H = sb.vesk_home();
  ASSERT_EQ(sb.run({"config", "set-domain", "start"}).exit_code, 0);
  // Domains of different lengths, so interleaved writes could not pass for a
  // whole file.
  const std::vector<std::vector<std::string>> domains = {{"a.example", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example"},
                                                         {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.io", "b.io"}};
  constexpr int kRounds = 60;
  std::vector<pid_t> writers;
  for (const auto& mine : domains) {
    pid_t pid = ::fork();
    // The child must end inside this branch, or it would go on with the loop and fork writers of
    // its own. _exit() also skips the exit handlers and destructors it inherited. The failure
    // count is its exit status, capped because only eight bits of it reach the parent.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        // Alternates between a long and a short domain, so the file keeps growing and shrinking.
        auto r = sb.run({"config", "set-domain", mine[i % 2]});
        if (r.exit_code != 0) {
          ++failures;
          std::fprintf(stderr, "round %d: %s", i, r.err.c_str());
        }
      }
      ::_exit(failures > 100 ? 100 : failures);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed set-domain runs of " << kRounds;
  }
  auto get = sb.run({"config", "get", "--json"});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(list_dir(H), std::vector<std::string>{"config.json"}) << "no temporary file survives";
}

// Homes kept in a dotfiles checkout link their files there.
TEST(ConfigCommand, LinkedFilesStayLinked) {
  Sandbox sb;
  const std::string H = sb.vesk_home(), dots = sb.root() + "/dotfiles";
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  ASSERT_EQ(::mkdir(dots.c_str(), 0755), 0);
  for (std::string name : {"config.json", "compose.yml"}) {
    ASSERT_EQ(::rename((H + "/" + name).c_str(), (dots + "/" + name).c_str()), 0);
    // A relative link target is resolved from the directory holding the link: three levels up from
    // home/.config/vesk is the sandbox root, where dotfiles lies.
    ASSERT_EQ(::symlink(("../../../dotfiles/" + name).c_str(), (H + "/" + name).c_str()), 0);
  }
  // The new domain makes compose.yml differ, so the forced install really has to write through the
  // link.
  ASSERT_EQ(sb.run({"config", "set-domain", "pi"}).exit_code, 0);
  auto forced = sb.run({"install", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  for (std::string name : {"config.json", "compose.yml"}) {
    // lstat() examines the link itself, whereas stat() would follow it and report a regular file
    // either way.
    struct stat st {};
    ASSERT_EQ(::lstat((H + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " was replaced by a regular file";
  }
  EXPECT_EQ(read_text(dots + "/config.json"), "{\n    \"root_domain\": \"pi\"\n}\n");
  EXPECT_NE(read_text(dots + "/compose.yml").find("Host(`traefik.pi`)"), std::string::npos);
  // Exactly the two moved files remain, so writing through the links left nothing extra beside the
  // targets.
  EXPECT_EQ(list_dir(dots).size(), 2u);
}

TEST(ConfigCommand, OnlyARegularFileIsRead) {
  Sandbox sb;
  const std::string H = sb.vesk_home(), file = H + "/config.json";
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so this run would hang if
  // the file type were not checked.
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  for (auto args : {std::vector<std::string>{"config", "get"}, {"install"}}) {
    expectFailure(sb.run(args), std::string(args[0] == "install" ? "initialising config: " : "") +
                                    "reading config file: read " + file + ": not a regular file");
  }
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // A link is allowed, but what it points to must be a regular file; /dev/zero would never reach
  // an end.
  ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0);
  expectFailure(sb.run({"config", "get"}), "reading config file: read " + file + ": not a regular file");
}

// The installed files carry the domain they were written for. After a change, plain install sees
// them as differing and refuses, just as it does for edits made by hand.
TEST(ConfigCommand, NewDomainNeedsForcedReinstall) {
  Sandbox sb;
  const std::string H = sb.vesk_home();
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  ASSERT_EQ(sb.run({"config", "set-domain", "pi"}).exit_code, 0);

  auto refused = sb.run({"install"});
  expectFailure(refused, "installing " + H + "/compose.yml: " + H +
                             "/compose.yml already exists and differs from the embedded version (use --force to "
                             "overwrite)");

  auto forced = sb.run({"install", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  const std::string compose = read_text(H + "/compose.yml");
  EXPECT_NE(compose.find("Host(`traefik.pi`)"), std::string::npos);
  EXPECT_EQ(compose.find("traefik.test"), std::string::npos);
  EXPECT_NE(read_text(H + "/traefik/dynamic/tls.yml").find("/etc/certs/_wildcard.vesk.pi+1-key.pem"),
            std::string::npos);
  // Once the files match the new domain, install without --force succeeds again.
  EXPECT_EQ(sb.run({"install"}).exit_code, 0);
}

}  // namespace
}  // namespace vesk::testing
