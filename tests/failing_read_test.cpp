// Standard input that tovlek cannot read, or stops being able to: one it
// cannot read at all, whose read fails once the command runs, or whose read
// blocks. Either the command never starts, or it is hung up (SIGHUP, then
// SIGCONT, so that a stopped one wakes to take it) or has its status
// relayed; tovlek never leaves it running unwatched.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// A terminal as descriptor 0, with `ctl` its other end.
int terminal(Tovlek& t, int& ctl) {
  termios tio{};
  return t.open_terminal(ctl, tio);
}

// --- an input that cannot be watched: the command never runs -------------------------------

struct UnreadableCase {
  const char* name;
  int (*open)(Tovlek& t);  // descriptor 0; -1 leaves it closed
  Line err;
};

class Unreadable : public Tovlek, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(Unreadable, IsReportedAndTheCommandNeverRuns) {
  const UnreadableCase& c = GetParam();
  // SIGHUP ignored: not even a hang-up could keep a command that was started
  // from writing its line.
  Proc& p = start({.args = with_probe({"ready"}),
                   .in = c.open(*this),
                   .setup = [] { signal(SIGHUP, SIG_IGN); }});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_err(), expected(c.err));
  EXPECT_EQ(p.all_out(), "") << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Unreadable,
    Values(UnreadableCase{"Closed", [](Tovlek&) { return -1; }, {"fcntl", EBADF}},
           UnreadableCase{"WriteOnly",
                          [](Tovlek& t) { return t.open_file("/dev/null", O_WRONLY); },
                          {"read", EBADF}},
           UnreadableCase{"Opath",
                          [](Tovlek& t) {
                            return t.open_file(t.write_file("file", "data\n", 0600).c_str(), O_PATH);
                          },
                          {"read", EBADF}},
           UnreadableCase{"Directory",
                          [](Tovlek& t) { return t.open_file("/", O_RDONLY | O_DIRECTORY); },
                          {"read", EISDIR}}),
    named<UnreadableCase>);

// --- a read that fails once the command runs: hang-up, then the line ----------------------

struct FailingCase {
  const char* name;
  int (*make)(Tovlek& t, int& ctl);  // the input; ctl: our end of it
  // Starts tovlek over `in`, with /proc hidden or not, then makes its read
  // fail once the child runs.
  Proc& (*run)(Tovlek& t, int in, int ctl, bool hidden);
  int err;
  bool hidden = false;  // /proc hidden: the input is read on the fallback
};

class FailingRead : public Tovlek, public ::testing::WithParamInterface<FailingCase> {};

// The shared flags are put back on this exit too, where the fallback had
// changed them.
TEST_P(FailingRead, HangsUpTheCommandThenReportsIt) {
  const FailingCase& c = GetParam();
  if (c.hidden && (under_valgrind() || kSanitized)) {
    GTEST_SKIP() << "valgrind and the sanitizers need the /proc that this case hides";
  }
  int ctl;
  int in = c.make(*this, ctl);
  int found = status_flags(in);
  Proc& p = c.run(*this, in, ctl, c.hidden);
  if (IsSkipped() || HasFailure()) return;
  ASSERT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_err(), failure("read", c.err));
  EXPECT_EQ(status_flags(in), found);
}

// Closes our end of a TCP connection with a reset, not an orderly end.
void abort_connection(Tovlek& t, int server) {
  linger reset{1, 0};
  EXPECT_EQ(setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  t.drop(server);
}

// The connection's peer resets it, after tovlek has read from it or before
// it has read anything: a reset is the connection's own failure, never a
// refusal of the way it is read.
Proc& reset(Tovlek& t, int client, int server, bool after_data) {
  Proc& p = t.start({.args = with_probe({"catch", "ready", "wait"}), .in = client});
  EXPECT_TRUE(p.await_line("ready"));
  if (after_data) {
    EXPECT_EQ(write(server, "data\n", 5), 5);
    // Read: acknowledged by the client's side, and gone from its queue.
    auto deadline = bound_from_now();
    int unacked = 1;
    int unread = 1;
    while (ioctl(server, SIOCOUTQ, &unacked) == 0 && ioctl(client, SIOCINQ, &unread) == 0 &&
           unacked + unread > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(unacked + unread, 0) << "tovlek did not read the connection";
  }
  abort_connection(t, server);
  return p;
}

Proc& reset_by_peer(Tovlek& t, int in, int ctl, bool /*hidden*/) { return reset(t, in, ctl, true); }
Proc& reset_before_any_read(Tovlek& t, int in, int ctl, bool /*hidden*/) { return reset(t, in, ctl, false); }

// A process group in the background reading its terminal with SIGTTIN
// ignored: the read fails with EIO.
Proc& read_from_the_background(Tovlek& t, int in, int ctl, bool hidden) {
  Proc& p = start_job(t,
                      {.args = with_probe({"catch", "ready", "wait"}),
                       .in = in,
                       .setup =
                           [hidden] {
                             signal(SIGTTIN, SIG_IGN);
                             if (hidden) hide_proc();
                           }},
                      Job::Background);
  if (Tovlek::await_ready(p)) {
    EXPECT_EQ(write(ctl, "data\n", 5), 5);
  }
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, FailingRead,
    Values(FailingCase{"TcpConnectionResetByItsPeer", open_tcp, reset_by_peer, ECONNRESET},
           FailingCase{"TcpConnectionResetBeforeAnyRead", open_tcp, reset_before_any_read, ECONNRESET},
           FailingCase{"TerminalReadFromTheBackground", terminal, read_from_the_background, EIO},
           // Not opened again: read on the fallback, with O_NONBLOCK on the shared flags.
           FailingCase{"TerminalReadFromTheBackgroundWithoutProc", terminal, read_from_the_background, EIO,
                       true}),
    named<FailingCase>);

// The hang-up that follows a failed read is refused (a command that took
// root as its real user ID): the line is still the read's, with its reason.
TEST_F(Tovlek, AFailedReadWhoseHangUpIsRefusedIsReportedAsTheRead) {
  int server;
  Proc* p = start_unsignallable(*this, open_tcp(*this, server));
  if (!p) return;
  pid_t child = std::stoi(p->field("pid"));
  abort_connection(*this, server);
  EXPECT_EQ(p->wait(), 1);
  kill(child, SIGKILL);  // it holds standard error open
  EXPECT_EQ(p->all_err(), failure("read", ECONNRESET));
}

// --- a read that blocks ------------------------------------------------------------------

// On the fallback, another holder of the terminal's open file clears
// O_NONBLOCK again, so that tovlek's next read blocks: the child's end must
// cut it short, not wait for more input.
TEST_F(Tovlek, ReadThatBlocksIsCutShortByTheChildsEnd) {
  if (under_valgrind() || kSanitized) {
    GTEST_SKIP() << "valgrind and the sanitizers need the /proc that this case hides";
  }
  int master;
  termios tio{};
  int slave = open_terminal(master, tio);
  int found = status_flags(slave);
  Proc& p = start({.args = with_probe({"trap", "pid", "ready", "await", "exit", "7"}),
                   .in = slave,
                   .setup = hide_proc});
  if (!await_ready(p)) return;
  pid_t child = std::stoi(p.field("pid"));
  ASSERT_TRUE(type(master, "data\n"));
  ASSERT_TRUE(await_flags(slave, found | O_NONBLOCK)) << "not on the fallback";
  ASSERT_TRUE(await_drained(slave));
  ASSERT_EQ(fcntl(slave, F_SETFL, found), 0);
  ASSERT_TRUE(type(master, "more\n"));
  ASSERT_TRUE(await_drained(slave));
  // Asleep in the read after it.
  ASSERT_EQ(await_state(p.pid, "S"), 'S');
  kill(child, SIGUSR2);
  EXPECT_EQ(p.wait(), 7);
  EXPECT_EQ(status_flags(slave), found);
  EXPECT_EQ(p.all_err(), "");
}

}  // namespace
}  // namespace tovlek_test
