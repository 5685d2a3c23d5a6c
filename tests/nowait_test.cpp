// Input that cannot be waited on: every wait says "readable" and every
// read then says "again" (a device with no poll method, emulated by the
// preload library). tovlek must sleep, not spin, and still see the
// command's end, the input's data and its end.
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tovlek_test {
namespace {

// tovlek's CPU time so far, in clock ticks (user and system).
long cpu_ticks(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char text[1024] = {};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  // Fields 14 and 15, counted after the command name's closing parenthesis.
  const char* at = strrchr(text, ')');
  long utime = 0;
  long stime = 0;
  if (!at || sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

TEST_F(Tovlek, InputThatCannotBeWaitedOnIsReadBlockingNotPolled) {
  if (!interposable()) GTEST_SKIP() << "a static binary cannot be interposed; the dynamic build runs this";
  if (under_valgrind()) GTEST_SKIP() << "valgrind's own CPU time would be measured";
  int writer;
  int in = open_pipe(writer);
  std::string mark = temp_path("mark");
  Proc& p = start({.args = with_probe({"pid", "ready", "wait"}),
                   .in = in,
                   .env = {std::string("LD_PRELOAD=") + PRELOAD_LIB, "PRELOAD_MODE=nopoll",
                           "PRELOAD_MARK=" + mark, "ASAN_OPTIONS=verify_asan_link_order=0"}});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  // Over a second of idle input, a spinning tovlek would use all of it.
  long before = cpu_ticks(p.pid);
  usleep(1000 * 1000);
  long used = cpu_ticks(p.pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "tovlek spun: " << used << " ticks in 1 s";
  EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the wait was not interposed";
  // Data is still read, and the command's end still relayed at once.
  ASSERT_EQ(write(writer, "data\n", 5), 5);
  EXPECT_TRUE(await_drained(in)) << "what was written was not read";
  kill(child, SIGKILL);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(p.all_err(), "");
}

}  // namespace
}  // namespace tovlek_test
