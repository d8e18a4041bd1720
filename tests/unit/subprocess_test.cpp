#include <gtest/gtest.h>
#include <signal.h>

#include "support/subprocess.h"

namespace vesk::proc {
namespace {

// Sets a signal's disposition for one test and puts the old one back.
class Disposition {
 public:
  Disposition(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &old_);
  }
  ~Disposition() { ::sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(Subprocess, InterruptIsLeftToTheChildAndReported) {
  // As from a terminal: the signal reaches us while the child runs. We
  // must outlive it, read what the child prints afterwards and learn of it.
  Disposition dfl(SIGINT, SIG_DFL);
  auto r = run({"sh", "-c", "kill -INT $PPID; sleep 0.2; echo after; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "after\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->interrupt, SIGINT);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);  // restored once the child is gone

  auto quiet = run({"sh", "-c", "exit 0"});
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->interrupt, 0);
}

TEST(Subprocess, ChildStartsWithOurEarlierDispositions) {
  Disposition pipe_ignored(SIGPIPE, SIG_IGN);  // as the program runs
  {
    Disposition dfl(SIGINT, SIG_DFL);
    auto r = run({"sh", "-c", "kill -PIPE $$; echo survived"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->term_signal, SIGPIPE);
    auto i = run({"sh", "-c", "kill -INT $$; echo survived"});
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(i->term_signal, SIGINT);
    EXPECT_EQ(i->exit_code, 130);
  }
  // Started as a background job, with interrupts ignored: so is the child.
  Disposition ignored(SIGINT, SIG_IGN);
  auto r = run({"sh", "-c", "kill -INT $$; echo survived"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "survived\n");
  EXPECT_EQ(handlerOf(SIGINT), SIG_IGN);
  EXPECT_EQ(handlerOf(SIGPIPE), SIG_IGN);
}

TEST(Subprocess, MissingProgramAndFailedStart) {
  auto missing = run({"vesk-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_exist());
  Options opt;
  opt.cwd = "/nonexistent-dir-for-vesk";
  auto bad_cwd = run({"sh", "-c", "true"}, opt);
  ASSERT_FALSE(bad_cwd.ok());
  EXPECT_EQ(bad_cwd.error().sys_errno(), ENOENT);
}

}  // namespace
}  // namespace vesk::proc
