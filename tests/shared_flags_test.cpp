// Standard input is an open file that others share: a shell's terminal, a
// script's pipe. Over every kind of it, and every way a run ends, tovlek
// must leave the shared flags alone wherever the kernel lets it, so that
// another reader's blocking read still blocks; where it cannot, it adds
// O_NONBLOCK and puts the flags back on every exit it lives to make, and
// before every stop.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Combine;
using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- every kind, every end -------------------------------------------------------------

enum class Kind { Pipe, Socket, Terminal, Fifo, PipeWithoutProc, FifoWithoutProc, TerminalWithoutProc };

// The kinds that run with /proc hidden, so that nothing can be opened afresh.
bool without_proc(Kind k) {
  return k == Kind::PipeWithoutProc || k == Kind::FifoWithoutProc || k == Kind::TerminalWithoutProc;
}
enum class End { HangUp, Relay, Killed };

struct KindCase {
  const char* name;
  Kind kind;
};
struct EndCase {
  const char* name;
  End end;
};

// Named FIFOs take RWF_NOWAIT on some kernels and not on others; where they
// do not and cannot be opened again either, tovlek must fall back to the
// shared flags.
bool fifo_refuses_nowait(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0) return true;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char byte;
  iovec iov{&byte, 1};
  long got = syscall(SYS_preadv2, fd, &iov, 1, -1L, -1L, RWF_NOWAIT);
  bool refused = got == -1 && errno == EOPNOTSUPP;
  close(fd);
  unlink(path.c_str());
  return refused;
}

class SharedInput : public Tovlek,
                    public ::testing::WithParamInterface<std::tuple<KindCase, EndCase>> {
 protected:
  int in = -1;   // the shared open file, tovlek's standard input
  int ctl = -1;  // the controller's end
  char eof = 0;  // a terminal's end-of-file character

  void make(Kind kind) {
    switch (kind) {
      case Kind::Pipe:
      case Kind::PipeWithoutProc: in = open_pipe(ctl); break;
      case Kind::Socket: in = open_socket(ctl); break;
      case Kind::Terminal:
      case Kind::TerminalWithoutProc: {
        termios tio{};
        in = open_terminal(ctl, tio);
        eof = static_cast<char>(tio.c_cc[VEOF]);
        break;
      }
      case Kind::Fifo:
      case Kind::FifoWithoutProc: {
        std::string fifo;
        in = open_fifo("fifo", fifo);
        ctl = open_file(fifo.c_str(), O_WRONLY);
        break;
      }
    }
  }

  void feed() const {
    const char* data = "data\n";
    ASSERT_EQ(write(ctl, data, 5), 5);
  }

  void end_input(Kind kind) {
    if (kind == Kind::Socket) {
      shutdown(ctl, SHUT_WR);
    } else if (kind == Kind::Terminal || kind == Kind::TerminalWithoutProc) {
      ASSERT_EQ(write(ctl, &eof, 1), 1);
    } else {
      drop(ctl);
    }
  }

  // Another holder of the shared open file reads it while it is empty:
  // true if its read blocks, false if it fails at once (EAGAIN).
  bool holders_read_blocks() const {
    int fd = in;
    pid_t holder = fork_helper([fd] {
      char buf[64];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) _exit(0);
        if (n < 0) _exit(errno == EAGAIN ? 3 : 4);
      }
    });
    char state = await_state(holder, "SZ");
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_NE(state, 0) << "the holder neither blocked nor ended";
    if (state == 'Z') {
      EXPECT_EQ(WEXITSTATUS(status), 3) << "the holder's read failed oddly";
    }
    return state == 'S';
  }
};

TEST_P(SharedInput, FlagsAreLeftAloneWhereTheKernelAllowsAndPutBackElsewhere) {
  const auto& [k, e] = GetParam();
  bool fallback = k.kind == Kind::TerminalWithoutProc ||
                  (k.kind == Kind::FifoWithoutProc && fifo_refuses_nowait(temp_path("probe-fifo")));
  make(k.kind);
  ASSERT_EQ(fcntl(in, F_SETFL, status_flags(in) | O_APPEND), 0);
  int found = status_flags(in);
  Options o{.args = with_probe({"catch", "pid", "ready", "wait"}), .in = in};
  if (without_proc(k.kind)) o.setup = hide_proc;
  Proc& p = start(o);
  if (!await_ready(p)) return;
  pid_t child = std::stoi(p.field("pid"));

  // While data flows: the shared flags as found, or, where tovlek had to,
  // with O_NONBLOCK added and nothing else changed.
  feed();
  // Read: by then tovlek has chosen its way.
  ASSERT_TRUE(await_drained(in));
  int running = fallback ? found | O_NONBLOCK : found;
  EXPECT_TRUE(await_flags(in, running)) << std::hex << status_flags(in) << " for " << running;
  EXPECT_EQ(holders_read_blocks(), !fallback);

  switch (e.end) {
    case End::HangUp:
      end_input(k.kind);
      EXPECT_EQ(p.wait(), 0);
      EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
      break;
    case End::Relay:
      kill(child, SIGUSR1);
      EXPECT_EQ(p.wait(), 0);
      EXPECT_TRUE(p.await_line("usr1")) << p.outbuf;
      break;
    case End::Killed:
      kill(p.pid, SIGKILL);
      EXPECT_EQ(p.wait(), killed_by(SIGKILL));
      // The child runs on, unwatched, and holds our pipes: end it.
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      break;
  }
  // Killed, tovlek cannot put back what it changed: only the fallback leaves
  // a trace.
  EXPECT_EQ(status_flags(in), e.end == End::Killed ? running : found);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, SharedInput,
                         Combine(Values(KindCase{"Pipe", Kind::Pipe}, KindCase{"Socket", Kind::Socket},
                                        KindCase{"Terminal", Kind::Terminal},
                                        KindCase{"Fifo", Kind::Fifo},
                                        KindCase{"PipeWithoutProc", Kind::PipeWithoutProc},
                                        KindCase{"FifoWithoutProc", Kind::FifoWithoutProc},
                                        KindCase{"TerminalWithoutProc", Kind::TerminalWithoutProc}),
                                 Values(EndCase{"HangUp", End::HangUp}, EndCase{"Relay", End::Relay},
                                        EndCase{"Killed", End::Killed})),
                         (named<KindCase, EndCase>));

// --- an input already non-blocking: nothing to add, nothing to put back ----------------

// tovlek never writes the flags of such an input, so a change that another
// holder makes while it runs (O_APPEND taken off here) stands after its end;
// a tovlek that put back the flags it found would undo it.
TEST_F(Tovlek, AnInputAlreadyNonBlockingIsLeftAsItIs) {
  int writer;
  int in = open_pipe(writer);
  ASSERT_EQ(fcntl(in, F_SETFL, status_flags(in) | O_APPEND | O_NONBLOCK), 0);
  int found = status_flags(in);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  EXPECT_EQ(status_flags(in), found);
  ASSERT_EQ(fcntl(in, F_SETFL, found & ~O_APPEND), 0);
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
  EXPECT_EQ(status_flags(in), found & ~O_APPEND);
}

// --- a stop on the last resort ---------------------------------------------------------

// The last resort (no /proc to open the terminal again through) gives the
// shared terminal O_NONBLOCK while tovlek reads it. A stop puts the flags
// back, so that the shell and whatever it runs meanwhile see them as they
// were; the continue adds it again to the flags as they are then, which is
// what the exit puts back. Found non-blocking then, they are another
// holder's, and left so.
struct ChangeCase {
  const char* name;
  int added;  // what another holder adds while tovlek is stopped
};

class StoppedFlags : public Tovlek, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(StoppedFlags, AStopPutsTheSharedFlagsBackAndTheContinueTakesThemAsTheyAre) {
  int master;
  termios tio{};
  int terminal = open_terminal(master, tio);
  int found = status_flags(terminal);
  Proc& p = start_job(*this,
                      {.args = with_probe({"catch", "pid", "ready", "wait"}), .in = terminal, .setup = hide_proc},
                      Job::Shell);
  if (!await_ready(p)) return;
  ASSERT_TRUE(type(master, "data\n"));
  ASSERT_TRUE(await_drained(terminal));
  ASSERT_TRUE(await_flags(terminal, found | O_NONBLOCK)) << "not on the last resort";
  char susp = static_cast<char>(tio.c_cc[VSUSP]);
  ASSERT_EQ(write(master, &susp, 1), 1);
  ASSERT_TRUE(p.await_field("stopped")) << p.outbuf;
  EXPECT_EQ(status_flags(terminal), found) << "stopped with the shared flags changed";
  // Someone changes them while tovlek is stopped.
  ASSERT_EQ(fcntl(terminal, F_SETFL, found | GetParam().added), 0);
  ASSERT_EQ(kill(p.pid, SIGUSR1), 0);  // the shell's fg
  EXPECT_TRUE(await_flags(terminal, found | GetParam().added | O_NONBLOCK));
  char eof = static_cast<char>(tio.c_cc[VEOF]);
  ASSERT_EQ(write(master, &eof, 1), 1);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(status_flags(terminal), found | GetParam().added);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, StoppedFlags,
                         Values(ChangeCase{"Append", O_APPEND}, ChangeCase{"Nonblock", O_NONBLOCK}), named<ChangeCase>);
}  // namespace
}  // namespace tovlek_test
