#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/fixtures.h"
#include "postgres/session.h"
#include "support/subprocess.h"

namespace vesk::postgres {
namespace {

using testing::ScopedEnv;

// The clone line through a real sh, with the tools replaced by functions
// that print the arguments they receive, one per line, the dump's first.
std::vector<std::string> argumentsSeen(const std::string& line) {
  const std::string stubs =
      "pg_dump() { printf 'dump:%s\\n' \"$@\" >&2; }\n"
      "pg_restore() { cat >/dev/null; printf 'restore:%s\\n' \"$@\"; }\n";
  auto r = proc::run({"sh", "-ec", stubs + line});
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // The dump's arguments went to standard error: its output is the pipe.
  const std::string all = r->err + r->out;
  std::vector<std::string> out;
  for (size_t i = 0, j; i < all.size(); i = j + 1) {
    j = all.find('\n', i);
    out.push_back(all.substr(i, j - i));
  }
  return out;
}

TEST(CloneCommandLine, PassesAnyNameLiterally) {
  EXPECT_EQ(*CloneCommandLine("app", "app_fork"),
            "pg_dump -U vesk -Fc --no-owner --no-privileges '--dbname=app' | pg_restore -U vesk "
            "'--dbname=app_fork'");
  struct Case {
    std::string name;
    std::string want;  // the dbname argument the tools receive
  } cases[] = {
      {"plain", "plain"},
      {"$HOME and ${x:-y} and $(id)", "$HOME and ${x:-y} and $(id)"},
      {"`id` and \\`", "`id` and \\`"},
      {"it's", "it's"},
      {"''", "''"},
      {"say \"hi\"; exit 3", "say \"hi\"; exit 3"},
      {"new\nline\ttab", "new\nline\ttab"},
      {"a=b", "dbname='a=b'"},
      {"x' user='root", "dbname='x\\' user=\\'root'"},
      {"back\\slash=", "dbname='back\\\\slash='"},
      {"postgresql://evil/x", "dbname='postgresql://evil/x'"},
      {"-U", "-U"},
      {"-s", "-s"},
      {"-hhost", "-hhost"},
  };
  for (const auto& c : cases) {
    auto line = CloneCommandLine(c.name, c.name + "2");
    ASSERT_TRUE(line.ok()) << c.name;
    auto seen = argumentsSeen(*line);
    const std::string target = c.want.rfind("dbname='", 0) == 0
                                   ? c.want.substr(0, c.want.size() - 1) + "2'"
                                   : c.want + "2";
    // The name's own line feed splits its printed line in two.
    std::vector<std::string> want = {"dump:-U", "dump:vesk", "dump:-Fc", "dump:--no-owner",
                                     "dump:--no-privileges"};
    auto add = [&want](const std::string& prefix, const std::string& arg) {
      std::string text = prefix + arg;
      for (size_t i = 0, j; i <= text.size(); i = j + 1) {
        j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        want.push_back(text.substr(i, j - i));
      }
    };
    add("dump:--dbname=", c.want);
    for (const char* a : {"-U", "vesk"}) want.push_back(std::string("restore:") + a);
    add("restore:--dbname=", target);
    EXPECT_EQ(seen, want) << c.name;
  }

  // With an owner the archive's owners and grants are left out and the
  // restore runs as that role.
  EXPECT_EQ(*CloneCommandLine("app", "app_fork", "app_fork"),
            "pg_dump -U vesk -Fc --no-owner --no-privileges '--dbname=app' | pg_restore -U vesk --no-owner "
            "--no-privileges --role 'app_fork' '--dbname=app_fork'");
  EXPECT_FALSE(CloneCommandLine("a", "b", std::string("c\0", 2)).ok());

  auto nul = CloneCommandLine(std::string("a\0b", 3), "x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "database name 'a'... contains a NUL byte");
}

// psql gets the URL without its password, which goes in its environment.
TEST(PSQLTarget, PasswordLeavesTheURL) {
  struct Case {
    std::string target, dbname, password;
  } cases[] = {
      {"postgres://app:s3cret@localhost:5432/app?sslmode=disable", "postgres://app@localhost:5432/app?sslmode=disable",
       "s3cret"},
      {"postgresql://at%40sign:p%40ss%3Aw%2Fd@localhost/at%40sign", "postgresql://at%40sign@localhost/at%40sign",
       "p@ss:w/d"},
      {"postgres://u:a:b@h/d", "postgres://u@h/d", "a:b"},
      {"postgres://u:@h/d", "postgres://u@h/d", ""},
      {"postgres://u@h/d", "postgres://u@h/d", ""},
      {"postgres://h/d@x", "postgres://h/d@x", ""},
      {"postgres://u:p@h", "postgres://u@h", "p"},
      {"postgres://u:bad%zz@h/d", "postgres://u@h/d", "bad%zz"},
      {"-dbname", "-dbname", ""},
      {"host=h password=p", "host=h password=p", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitPassword(c.target);
    EXPECT_EQ(got.dbname, c.dbname) << c.target;
    EXPECT_EQ(got.password, c.password) << c.target;
  }
}

TEST(ContainerSessions, ReportAnUnreachableEngine) {
  ScopedEnv env({{"DOCKER_HOST", "unix:///nonexistent/docker.sock"},
                 {"DOCKER_API_VERSION", std::nullopt}});
  const std::string want =
      "finding Vesk Postgres container: Cannot connect to the Docker daemon at "
      "unix:///nonexistent/docker.sock. Is the docker daemon running?";
  auto clone = CloneDatabase("vesk", "a", "b");
  ASSERT_FALSE(clone.ok());
  EXPECT_EQ(clone.error().message(), want);
  auto psql = OpenPSQL("vesk", "vesk");
  ASSERT_FALSE(psql.ok());
  EXPECT_EQ(psql.error().message(), want);

  env.set("DOCKER_HOST", "ssh://box");
  clone = CloneDatabase("vesk", "a", "b");
  ASSERT_FALSE(clone.ok());
  EXPECT_EQ(clone.error().message(),
            "creating Docker client: unable to resolve docker endpoint: docker host "
            "\"ssh://box\": ssh:// endpoints are not supported; use a unix socket (unix://) or "
            "tcp (tcp://)");
}

}  // namespace
}  // namespace vesk::postgres
