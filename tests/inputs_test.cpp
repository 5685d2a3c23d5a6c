// Failure lines that arrive whole on a standard error that instances share.
#include "harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- failure lines on a shared standard error --------------------------------------------

// The system call that `pid` sleeps in, as /proc shows its number; -1 while
// it runs, or once it has gone.
long sleeping_in(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  long nr = -1;
  if (FILE* f = fopen(path.c_str(), "r")) {
    if (fscanf(f, "%ld", &nr) != 1) nr = -1;
    fclose(f);
  }
  return nr;
}

bool await_writing(pid_t pid) {
  auto deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    long nr = sleeping_in(pid);
    if (nr == SYS_write || nr == SYS_writev) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A pipe in packet mode with room for one write: a read takes one write,
// whole, and each write waits for the one before it to be read, so that
// writers that wait together take turns, a write each.
void packet_pipe(Tovlek& t, int& reader, int& writer) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_DIRECT | O_CLOEXEC), 0);
  reader = t.keep(fds[0]);
  writer = t.keep(fds[1]);
  ASSERT_GE(fcntl(writer, F_SETPIPE_SZ, 4096), 0);
}

// Every write that came through a packet pipe, in order, up to its end.
std::vector<std::string> packets(int reader) {
  std::vector<std::string> got;
  auto deadline = Clock::now() + kBound;
  for (;;) {
    pollfd ready{reader, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "standard error did not end within " << kBound.count() << " s";
      return got;
    }
    char packet[4096];
    ssize_t n = read(reader, packet, sizeof packet);
    if (n <= 0) return got;
    got.emplace_back(packet, static_cast<size_t>(n));
  }
}

// Instances that share standard error (a job runner's log) fail at once:
// each line is one write, so they cannot mix. Both wait to write on a full
// packet pipe, then take turns: a line written in pieces would be cut up
// by the other's.
TEST_F(Tovlek, FailureLinesOfInstancesSharingStandardErrorArriveWhole) {
  const std::string write_only = failure("read", EBADF);
  const std::string directory = failure("read", EISDIR);
  for (int round = 0; round < 20; round++) {
    int reader;
    int writer;
    packet_pipe(*this, reader, writer);
    ASSERT_EQ(write(writer, "full\n", 5), 5);
    auto onto_it = [writer] { dup2(writer, 2); };
    Proc& one = start({.args = with_probe({"ready"}), .in = open_file("/dev/null", O_WRONLY), .setup = onto_it});
    Proc& two = start({.args = with_probe({"ready"}), .in = open_file("/", O_RDONLY | O_DIRECTORY), .setup = onto_it});
    ASSERT_TRUE(await_writing(one.pid) && await_writing(two.pid)) << "round " << round;
    drop(writer);
    std::vector<std::string> got = packets(reader);
    EXPECT_EQ(one.wait(), 1);
    EXPECT_EQ(two.wait(), 1);
    std::vector<std::string> either{"full\n", write_only, directory};
    std::vector<std::string> other{"full\n", directory, write_only};
    EXPECT_TRUE(got == either || got == other) << "round " << round << ": " << ::testing::PrintToString(got);
  }
}

// The line's buffer holds the longest of today's texts; a longer one is cut
// to it, and still ends the line.
TEST_F(Tovlek, AFailureLineLongerThanItsBufferIsCutNotSplit) {
  if (!interposable()) GTEST_SKIP() << "needs LD_PRELOAD, which a static binary ignores";
  int reader;
  int writer;
  packet_pipe(*this, reader, writer);
  Proc& p = start({.args = with_probe({"ready"}),
                   .in = open_file("/dev/null", O_WRONLY),
                   .env = {std::string("LD_PRELOAD=") + PRELOAD_LIB, "PRELOAD_MODE=longreason",
                           "ASAN_OPTIONS=verify_asan_link_order=0"},
                   .setup = [writer] { dup2(writer, 2); }});
  drop(writer);
  std::vector<std::string> got = packets(reader);
  EXPECT_EQ(p.wait(), 1);
  std::string line = ("tovlek read: " + std::string(300, 'r')).substr(0, 127) + "\n";
  EXPECT_EQ(got, std::vector<std::string>{line});
  EXPECT_EQ(p.all_out(), "") << "the command ran";
}

}  // namespace
}  // namespace tovlek_test
