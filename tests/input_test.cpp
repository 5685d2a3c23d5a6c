// Standard input of every kind, and its end: pipes, sockets of streams,
// datagrams and packets, FIFOs, regular files, inputs that can never be
// read, reads that fail or block, input that never ends or cannot be waited
// on. Its end is the hang-up: SIGHUP, then SIGCONT. (A terminal's is in
// terminal_test.cpp; the flags of the open file, in shared_flags_test.cpp.)
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace tovlek_test {
namespace {

using ::testing::Combine;
using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- every kind, and the hang-up at its end --------------------------------------------

// A run ends by the hang-up: tovlek exits 0, and the command took SIGHUP,
// or died of it before its trap was set.
void expect_hung_up(Tovlek& t, Proc& p) {
  EXPECT_EQ(p.wait(), 0);
  int child = t.reap_orphan();
  EXPECT_TRUE(child == killed_by(SIGHUP) || (child == 0 && p.await_line("hup")))
      << child << ": " << p.outbuf;
}

// Written to tovlek's standard input; it must never show anywhere.
constexpr char kSentinel[] = "7q-input-sentinel-k2";

struct InputCase {
  const char* name;
  int (*make)(Tovlek& t, int& ctl);     // the descriptor to use; ctl: our end, if any
  void (*end)(Tovlek& t, int ctl);      // what the controller does once the child is ready
  bool at_once;                         // input ends at once, maybe before the child is ready
};

class Input : public Tovlek, public ::testing::WithParamInterface<InputCase> {};

TEST_P(Input, EndsInAHangUpWithTheFlagsAsFound) {
  const InputCase& c = GetParam();
  int ctl = -1;
  int in = c.make(*this, ctl);
  ASSERT_EQ(fcntl(in, F_SETFL, status_flags(in) | O_APPEND), 0);
  int found = status_flags(in);
  Proc& p = start({.args = with_probe({"catch", "report", "ready", "wait"}), .in = in});
  if (!c.at_once) {
    ASSERT_TRUE(p.await_line("ready"));
    c.end(*this, ctl);
  }
  EXPECT_EQ(p.wait(), 0);
  // The child was hung up: it took SIGHUP, or died of it before it could
  // catch it, when input ended at once.
  int child = reap_orphan();
  std::string out = p.all_out();
  if (c.at_once && child == killed_by(SIGHUP)) {
    EXPECT_EQ(out.find("hup"), std::string::npos) << out;
  } else {
    EXPECT_EQ(child, 0);
    EXPECT_NE(("\n" + out).find("\nhup\n"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find(kSentinel), std::string::npos) << out;
  EXPECT_EQ(p.all_err(), "");
  EXPECT_EQ(status_flags(in), found);
}

void feed_and_close(Tovlek& t, int ctl) {
  EXPECT_EQ(write(ctl, kSentinel, strlen(kSentinel)), static_cast<ssize_t>(strlen(kSentinel)));
  t.drop(ctl);
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Input,
    Values(InputCase{"PipeClosedByController", [](Tovlek& t, int& ctl) { return t.open_pipe(ctl); },
                     feed_and_close, false},
           InputCase{"SocketShutDown", [](Tovlek& t, int& ctl) { return t.open_socket(ctl); },
                     [](Tovlek&, int ctl) {
                       EXPECT_EQ(write(ctl, kSentinel, strlen(kSentinel)),
                                 static_cast<ssize_t>(strlen(kSentinel)));
                       shutdown(ctl, SHUT_WR);
                     },
                     false},
           InputCase{"NullDevice", [](Tovlek& t, int&) { return t.open_file("/dev/null", O_RDONLY); },
                     nullptr, true},
           InputCase{"RegularFileWithData",
                     [](Tovlek& t, int&) {
                       std::string data;
                       while (data.size() < 100000) data += kSentinel;
                       return t.file_with(data);
                     },
                     nullptr, true}),
    named<InputCase>);

TEST_F(Tovlek, HangUpGoesToTheChildAloneNotItsProcessGroup) {
  int writer;
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] { setpgid(0, 0); }});
  setpgid(p.pid, p.pid);
  // A bystander in tovlek's process group, which must hear nothing.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t group = p.pid;
  std::string path = probe();
  pid_t bystander = fork_helper([&] {
    setpgid(0, group);
    dup2(fds[1], 1);
    execl(path.c_str(), path.c_str(), "catch", "ready", "wait", nullptr);
  });
  close(fds[1]);
  Proc watch{bystander, keep(fds[0])};
  ASSERT_TRUE(watch.await_line("ready"));
  ASSERT_TRUE(p.await_line("ready"));
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
  // Any SIGHUP sent to the group is pending before this SIGUSR1, and the
  // lower signal is taken first: the bystander says which it saw.
  kill(bystander, SIGUSR1);
  EXPECT_TRUE(watch.await_line("usr1")) << watch.outbuf;
  EXPECT_EQ(watch.outbuf.find("hup"), std::string::npos);
}

struct HangUpCase {
  const char* name;
  std::vector<std::string> actions;
  bool stopped;          // stopped by SIGSTOP before the end of input
  std::vector<int> seen;  // what its handlers see, in order, from tovlek; none: it ends on SIGHUP
};

class HangUp : public Tovlek, public ::testing::WithParamInterface<HangUpCase> {
 protected:
  pid_t child = 0;

  // Runs the case to tovlek's end: the command ready, stopped where the
  // case says, then the end of input. `env` is added to tovlek's.
  Proc& hang_up(std::vector<std::string> env) {
    int writer;
    Proc& p = start({.args = with_probe(GetParam().actions), .in = open_pipe(writer), .env = std::move(env)});
    if (!p.await_line("ready")) return p;
    child = std::stoi(p.field("pid"));
    if (GetParam().stopped) {
      kill(child, SIGSTOP);
      EXPECT_EQ(await_state(child, "T"), 'T');
    }
    drop(writer);
    EXPECT_EQ(p.wait(), 0);
    return p;
  }
};

TEST_P(HangUp, WakesAStoppedCommandAndIsSeenOnceByARunningOne) {
  const HangUpCase& c = GetParam();
  Proc& p = hang_up({});
  if (HasFailure()) return;
  // tovlek has exited: its child is handed to us.
  if (c.seen.empty()) {
    ASSERT_TRUE(p.await_line("hup")) << p.outbuf;
    EXPECT_EQ(reap_orphan(), 0);
  } else {
    for (size_t i = 0; i < c.seen.size(); i++) {
      ASSERT_TRUE(p.await_line(trapped(c.seen[i], p.pid, static_cast<int>(i) + 1))) << p.outbuf;
    }
    kill(child, SIGKILL);
    EXPECT_EQ(reap_orphan(), killed_by(SIGKILL));
    std::string out = p.all_out();
    EXPECT_EQ(out.find("count=" + std::to_string(c.seen.size() + 1)), std::string::npos) << out;
  }
  EXPECT_EQ(p.all_err(), "");
}

// What tovlek sent the command, as the preload logs it (the dynamic build):
// the hang-up's SIGHUP, then its SIGCONT, and nothing else.
TEST_P(HangUp, SendsTheCommandSighupThenSigcontAlone) {
  std::string log = temp_path("kills");
  hang_up(kill_log(log));
  if (HasFailure()) return;
  EXPECT_EQ(read_file(log), sent(child, {SIGHUP, SIGCONT}));
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, HangUp,
    Values(HangUpCase{"StoppedCommand", {"catch", "pid", "ready", "wait"}, true, {}},
           // The hang-up's SIGCONT is no secret: a command that handles
           // SIGCONT sees it, once, after the SIGHUP.
           HangUpCase{"RunningCommandThatHandlesSigcont",
                      {"trap", "cont", "pid", "ready", "wait"},
                      false,
                      {SIGHUP, SIGCONT}},
           HangUpCase{"RunningCommandThatDoesNot", {"trap", "pid", "ready", "wait"}, false, {SIGHUP}}),
    named<HangUpCase>);

// --- endless input ---------------------------------------------------------------------

struct EndlessCase {
  const char* name;
  int (*make)(Tovlek& t);  // an input that never ends and never pauses
};

class Endless : public Tovlek, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(Endless, ChildEndIsRelayedWhileInputKeepsComing) {
  Proc& p = start({.args = with_probe({"sleep", "200", "exit", "5"}), .in = GetParam().make(*this)});
  EXPECT_EQ(p.wait(), 5);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Endless,
                         Values(EndlessCase{"DevZero",
                                            [](Tovlek& t) { return t.open_file("/dev/zero", O_RDONLY); }},
                                EndlessCase{"FloodingWriter",
                                            [](Tovlek& t) {
                                              int writer;
                                              int in = t.open_pipe(writer);
                                              t.fork_helper([writer] {
                                                tovlek_support::flood(writer);
                                              });
                                              return in;
                                            }}),
                         named<EndlessCase>);

// --- what can never be input: the command never runs -----------------------------------

int listening_unix(Tovlek& t, int type) {
  int s = t.keep(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", t.temp_path("socket").c_str());
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(s, 4), 0);
  return s;
}

struct NeverCase {
  const char* name;
  int (*open)(Tovlek& t);  // descriptor 0
  int err;                 // the reason its line gives
};

class NeverInput : public Tovlek, public ::testing::WithParamInterface<NeverCase> {};

TEST_P(NeverInput, IsRefusedBeforeTheCommandRuns) {
  const NeverCase& c = GetParam();
  int in = c.open(*this);
  ASSERT_GE(in, 0) << strerror(errno);
  // SIGHUP ignored: not even a hang-up could keep a command that was started
  // from writing its line.
  Proc& p = start({.args = with_probe({"ready"}), .in = in, .setup = [] { signal(SIGHUP, SIG_IGN); }});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_err(), failure("read", c.err));
  EXPECT_EQ(p.all_out(), "") << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, NeverInput,
    Values(NeverCase{"ListeningTcpSocket",
                     [](Tovlek& t) {
                       sockaddr_in addr{};
                       return listening_tcp(t, addr);
                     },
                     ENOTCONN},
           NeverCase{"TcpSocketNeverConnected",
                     [](Tovlek& t) { return t.keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); },
                     ENOTCONN},
           NeverCase{"UnixStreamSocketNeverConnected",
                     [](Tovlek& t) { return t.keep(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); },
                     ENOTCONN},
           NeverCase{"ListeningUnixPacketSocket",
                     [](Tovlek& t) { return listening_unix(t, SOCK_SEQPACKET); }, ENOTCONN},
           NeverCase{"Eventfd", [](Tovlek& t) { return t.keep(eventfd(0, EFD_CLOEXEC)); }, EINVAL},
           NeverCase{"Timerfd",
                     [](Tovlek& t) { return t.keep(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)); },
                     EINVAL},
           NeverCase{"Signalfd",
                     [](Tovlek& t) {
                       sigset_t set;
                       sigemptyset(&set);
                       sigaddset(&set, SIGUSR1);
                       return t.keep(signalfd(-1, &set, SFD_CLOEXEC));
                     },
                     EINVAL},
           NeverCase{"Inotify", [](Tovlek& t) { return t.keep(inotify_init1(IN_CLOEXEC)); }, EINVAL},
           NeverCase{"Epoll", [](Tovlek& t) { return t.keep(epoll_create1(EPOLL_CLOEXEC)); }, EINVAL},
           NeverCase{"Pidfd",
                     [](Tovlek& t) {
                       return t.keep(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
                     },
                     EINVAL}),
    named<NeverCase>);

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

// --- a connection that has been shut down is at its end --------------------------------

struct ShutCase {
  const char* name;
  int (*open)(Tovlek& t);  // descriptor 0, its connection shut down
};

class ShutConnection : public Tovlek, public ::testing::WithParamInterface<ShutCase> {};

TEST_P(ShutConnection, IsInputAtItsEnd) {
  Proc& p = start({.args = with_probe({"catch", "wait"}), .in = GetParam().open(*this)});
  expect_hung_up(*this, p);
  EXPECT_EQ(p.all_err(), "");
}

// A TCP connection; its peer has closed it and, unless `half`, so has this
// side, and the connection is gone: it names no peer any more.
int closed_tcp(Tovlek& t, bool half) {
  int server;
  int client = open_tcp(t, server);
  t.drop(server);
  if (half) return client;
  EXPECT_EQ(shutdown(client, SHUT_WR), 0);
  auto deadline = Clock::now() + kBound;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  while (getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(errno, ENOTCONN) << "the connection did not close";
  return client;
}

// One end of a pair whose other end has been closed.
int pair_closed(Tovlek& t, int type) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
  close(sv[1]);
  return t.keep(sv[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, ShutConnection,
    Values(ShutCase{"TcpClosedByItsPeer", [](Tovlek& t) { return closed_tcp(t, true); }},
           ShutCase{"TcpClosedBothWays", [](Tovlek& t) { return closed_tcp(t, false); }},
           ShutCase{"UnixStreamPairClosedByItsPeer", [](Tovlek& t) { return pair_closed(t, SOCK_STREAM); }},
           ShutCase{"UnixPacketPairClosedByItsPeer",
                    [](Tovlek& t) { return pair_closed(t, SOCK_SEQPACKET); }}),
    named<ShutCase>);

// A connection that was refused: its first read says so, a failure of the
// socket itself, whatever way it is read.
TEST_F(Tovlek, ARefusedConnectionHangsUpThenReportsIt) {
  sockaddr_in addr{};
  drop(listening_tcp(*this, addr));  // a port that nobody listens on now
  int s = keep(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS);
  pollfd done{s, POLLOUT, 0};
  ASSERT_EQ(poll(&done, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
  ASSERT_NE(done.revents & POLLERR, 0) << "the connection was not refused";
  ASSERT_EQ(fcntl(s, F_SETFL, status_flags(s) & ~O_NONBLOCK), 0);  // as a blocking socket is read
  Proc& p = start({.args = with_probe({"catch", "wait"}), .in = s});
  EXPECT_EQ(p.wait(), 1);
  int child = reap_orphan();
  EXPECT_TRUE(child == killed_by(SIGHUP) || (child == 0 && p.await_line("hup"))) << child;
  EXPECT_EQ(p.all_err(), failure("read", ECONNREFUSED));
}

// --- datagrams and packets: an empty one is no end -------------------------------------

struct PacketKind {
  const char* name;
  // Descriptor 0, and `peer`, a socket that sends to it.
  int (*open)(Tovlek& t, int& peer);
  bool peer_ends;  // the peer's shutdown or close ends the input
};

int pair(Tovlek& t, int type, int& peer) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
  peer = t.keep(sv[1]);
  return t.keep(sv[0]);
}

// A bound UDP socket, as an inetd datagram service gets, and a sender
// connected to it.
int udp(Tovlek& t, int& peer, int flags = 0) {
  int s = t.keep(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0));
  sockaddr_in addr = loopback();
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  peer = t.keep(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&addr), len), 0);
  return s;
}

enum class Then { Nothing, PeerGoes, ReceivingShutDown };

struct ThenCase {
  const char* name;
  Then then;
};

class Packets : public Tovlek, public ::testing::WithParamInterface<std::tuple<PacketKind, ThenCase>> {};

// Until nothing is left to read on `fd`, or `pid` has ended.
bool await_read(int fd, pid_t pid) {
  auto deadline = Clock::now() + kBound;
  pollfd queued{fd, POLLIN, 0};
  while (poll(&queued, 1, 0) == 1 && (queued.revents & POLLIN) != 0) {
    char state = state_of(pid);
    if (Clock::now() > deadline || state == 0 || state == 'Z') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Empty datagrams, which anyone who may send to the socket can send, are
// read and are no end; the command is hung up only when the socket can
// receive no more.
TEST_P(Packets, EmptyOnesAreNoEndAndOnlyTheReceivingSidesShutdownIs) {
  const auto& [kind, then] = GetParam();
  int peer;
  int in = kind.open(*this, peer);
  Proc& p = start({.args = with_probe({"trap", "pid", "ready", "until", "2", "exit", "7"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  for (const char* message : {"", "", "data", ""}) {
    ASSERT_EQ(send(peer, message, strlen(message), 0), static_cast<ssize_t>(strlen(message)));
  }
  ASSERT_TRUE(await_read(in, p.pid)) << "what was sent was not read: " << p.outbuf;
  bool ends = then.then == Then::ReceivingShutDown || (then.then == Then::PeerGoes && kind.peer_ends);
  if (then.then == Then::PeerGoes) {
    EXPECT_EQ(shutdown(peer, SHUT_WR), 0);
    drop(peer);
  } else if (then.then == Then::ReceivingShutDown) {
    // A socket with no peer says ENOTCONN, and is shut down all the same.
    EXPECT_TRUE(shutdown(in, SHUT_RD) == 0 || errno == ENOTCONN) << strerror(errno);
  }
  std::string from = " from=" + std::to_string(p.pid) + " count=1";
  if (ends) {
    ASSERT_TRUE(p.await_field("trapped"));
    EXPECT_EQ(p.field("trapped"), std::to_string(SIGHUP) + from);
    EXPECT_EQ(p.wait(), 0);
    kill(std::stoi(p.field("pid")), SIGUSR2);  // its second: it ends
  } else {
    // Relayed, and watched on: the command's own end is its status.
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(p.await_field("trapped"));
    EXPECT_EQ(p.field("trapped"), std::to_string(SIGUSR1) + from) << "not the first signal";
    kill(p.pid, SIGUSR2);
    EXPECT_EQ(p.wait(), 7);
  }
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Packets,
    Combine(Values(PacketKind{"UnixDatagramPair", [](Tovlek& t, int& peer) { return pair(t, SOCK_DGRAM, peer); },
                              false},
                   PacketKind{"UnixPacketPair",
                              [](Tovlek& t, int& peer) { return pair(t, SOCK_SEQPACKET, peer); }, true},
                   PacketKind{"Udp", [](Tovlek& t, int& peer) { return udp(t, peer); }, false},
                   // Read as it is: the shut receiving side says "again", not 0.
                   PacketKind{"UdpFoundNonBlocking",
                              [](Tovlek& t, int& peer) { return udp(t, peer, SOCK_NONBLOCK); }, false}),
            Values(ThenCase{"ThenSignalsAndTheCommandsEnd", Then::Nothing},
                   ThenCase{"ThenThePeerGoes", Then::PeerGoes},
                   ThenCase{"ThenTheReceivingSideIsShutDown", Then::ReceivingShutDown})),
    (named<PacketKind, ThenCase>));

// --- FIFOs -----------------------------------------------------------------------------

struct FifoCase {
  const char* name;
  bool nonblocking;  // the shared open file is non-blocking already
};

class Fifo : public Tovlek, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(Fifo, HangsUpOnlyWhenItsLastWriterHasGone) {
  std::string fifo;
  int in = open_fifo("fifo", fifo, GetParam().nonblocking);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  // Asleep in its wait: it has looked at the input and watches on.
  EXPECT_TRUE(is_wait(await_asleep_in_wait(p.pid))) << "ended with no writer come yet";
  int first = open_file(fifo.c_str(), O_WRONLY);
  ASSERT_EQ(write(first, "data", 4), 4);
  int second = open_file(fifo.c_str(), O_WRONLY);
  drop(first);
  ASSERT_TRUE(await_drained(in)) << "what was written was not read";
  EXPECT_TRUE(is_wait(await_asleep_in_wait(p.pid))) << "ended with a writer still there";
  ASSERT_EQ(write(second, "more", 4), 4);
  drop(second);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
}

// A writer that came and went before tovlek started has ended the input:
// what it left is read, then the command is hung up.
TEST_P(Fifo, WhoseWriterCameAndWentBeforeTheStartHasEnded) {
  for (const char* left : {"", "data"}) {
    std::string fifo;
    int in = open_fifo(*left ? "fifo-with-data" : "fifo-empty", fifo, GetParam().nonblocking);
    int writer = open_file(fifo.c_str(), O_WRONLY);
    ASSERT_EQ(write(writer, left, strlen(left)), static_cast<ssize_t>(strlen(left)));
    drop(writer);
    Proc& p = start({.args = with_probe({"catch", "wait"}), .in = in});
    EXPECT_EQ(p.wait(), 0) << "left: '" << left << "'";
    // Hung up: the child took the SIGHUP, or died of it before it could.
    int child = reap_orphan();
    EXPECT_TRUE(child == killed_by(SIGHUP) || (child == 0 && p.await_line("hup")))
        << "left: '" << left << "': " << child;
  }
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Fifo,
                         Values(FifoCase{"OpenedNonBlocking", true}, FifoCase{"Blocking", false}),
                         named<FifoCase>);

struct RdwrCase {
  const char* name;
  bool data;         // the writer that comes and goes writes
  bool nonblocking;  // the shared open file is non-blocking already
};

class ReadWriteFifo : public Tovlek, public ::testing::WithParamInterface<RdwrCase> {};

// Its own writer keeps it from ending, whether or not another one came and
// wrote: the command is hung up by no writer's going.
TEST_P(ReadWriteFifo, NeverEndsByAWritersGoing) {
  const RdwrCase& c = GetParam();
  std::string fifo = temp_path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int in = open_file(fifo.c_str(), O_RDWR | (c.nonblocking ? O_NONBLOCK : 0));
  Proc& p = start({.args = with_probe({"trap", "ready", "until", "2", "exit", "7"}), .in = in});
  // tovlek's is the only open file that reads and writes it.
  drop(in);
  ASSERT_TRUE(p.await_line("ready"));
  int writer = open_file(fifo.c_str(), O_WRONLY);
  if (c.data) {
    ASSERT_EQ(write(writer, "data\n", 5), 5);
    ASSERT_TRUE(await_drained(writer)) << "what was written was not read";
  }
  drop(writer);
  // A hang-up would be the first signal the command got, or would end
  // tovlek before the command's own end.
  kill(p.pid, SIGUSR1);
  ASSERT_TRUE(p.await_field("trapped"));
  EXPECT_EQ(p.field("trapped"), std::to_string(SIGUSR1) + " from=" + std::to_string(p.pid) + " count=1");
  kill(p.pid, SIGUSR2);
  EXPECT_EQ(p.wait(), 7);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, ReadWriteFifo,
                         Values(RdwrCase{"AWriterThatWrites", true, false},
                                RdwrCase{"AWriterThatDoesNot", false, false},
                                RdwrCase{"AWriterThatWritesNonBlocking", true, true},
                                RdwrCase{"AWriterThatDoesNotNonBlocking", false, true}),
                         named<RdwrCase>);

struct OtherCase {
  const char* name;
  bool beside;  // another FIFO beside the input (same device), not /dev/zero
};

class OtherFile : public Tovlek, public ::testing::WithParamInterface<OtherCase> {};

// A named FIFO, which Linux does not read with RWF_NOWAIT, is opened again;
// here that open gives another file (an endless device, or another FIFO on
// the same file system, which has no writer), which tovlek must not take
// for its input: it falls back to the FIFO's shared flags, and the writer's
// end is still the end of input.
TEST_P(OtherFile, AReopenThatGivesAnotherFileIsNotKept) {
  std::string fifo;
  int in = open_fifo("fifo", fifo);
  int writer = open_file(fifo.c_str(), O_WRONLY);
  int found = status_flags(in);
  std::string mark = temp_path("mark");
  std::vector<std::string> env = preloaded("otherfile", mark);
  if (GetParam().beside) {
    std::string other = temp_path("other");
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
    env.push_back("PRELOAD_OTHER=" + other);
  }
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in, .env = env});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(write(writer, "data\n", 5), 5);
  ASSERT_TRUE(await_drained(in)) << "what was written was not read";
  if (access(mark.c_str(), F_OK) != 0) GTEST_SKIP() << "this kernel reads FIFOs with RWF_NOWAIT: no reopen";
  EXPECT_TRUE(await_flags(in, found | O_NONBLOCK)) << "not on the fallback";
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(status_flags(in), found);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, OtherFile,
                         Values(OtherCase{"AnotherDevice", false}, OtherCase{"AnotherFifoOnTheSameDevice", true}),
                         named<OtherCase>);

// --- a regular file: where its end leaves the offset -----------------------------------

struct FileCase {
  const char* name;
  // The file to read, or "" where there is none here.
  std::string (*path)(Tovlek& t);
  off_t start;  // the shared offset as tovlek finds it; -1: at the end, and 100 bytes past it
};

// What reading `path` to its end gives: the offset a read leaves there.
off_t length_read(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  off_t total = 0;
  char chunk[4096];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0) total += n;
  if (fd >= 0) close(fd);
  return total;
}

class RegularFile : public Tovlek, public ::testing::WithParamInterface<FileCase> {};

// Whether tovlek reads the file or seeks its end, the shared offset is left
// where reading it through would leave it: at the end of its data, or where
// it was when that was past it; then the command is hung up.
TEST_P(RegularFile, LeavesTheOffsetWhereReadingItThroughWould) {
  const FileCase& c = GetParam();
  std::string path = c.path(*this);
  if (path.empty() || access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no such file here";
  off_t end = length_read(path);
  int in = open_file(path.c_str(), O_RDONLY);
  off_t at = c.start >= 0 ? c.start : end + 100;
  ASSERT_EQ(lseek(in, at, SEEK_SET), at);
  Proc& p = start({.args = with_probe({"catch", "wait"}), .in = in});
  expect_hung_up(*this, p);
  EXPECT_EQ(lseek(in, 0, SEEK_CUR), std::max(at, end));
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, RegularFile,
    Values(FileCase{"Large", [](Tovlek& t) { return t.write_file("large", std::string((1 << 20) + 5, 'a'), 0600); }, 0},
           FileCase{"LargeFromItsMiddle",
                    [](Tovlek& t) { return t.write_file("large", std::string((1 << 20) + 5, 'a'), 0600); },
                    300001},
           FileCase{"LargeWithTheOffsetPastItsEnd",
                    [](Tovlek& t) { return t.write_file("large", std::string((1 << 20) + 5, 'a'), 0600); },
                    -1},
           FileCase{"Small", [](Tovlek& t) { return t.write_file("small", "data\n", 0600); }, 0},
           // Its size says a page, its data is a line.
           FileCase{"SysFileShorterThanItsSize",
                    [](Tovlek&) { return std::string("/sys/devices/system/cpu/online"); }, 0},
           // Its size says 0.
           FileCase{"ProcFileLongerThanItsSize", [](Tovlek&) { return std::string("/proc/version"); }, 0}),
    named<FileCase>);

// A regular file is sought to its end, never read through: a sparse one of
// a tebibyte ends at once.
TEST_F(Tovlek, AHugeSparseFileEndsAtOnce) {
  std::string path = temp_path("sparse");
  int fd = keep(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(fd, 0);
  if (ftruncate(fd, off_t{1} << 40) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here: " << strerror(errno);
  // Ended at once: the command may be hung up before it is ready for it.
  Proc& p = start({.args = with_probe({"wait"}), .in = open_file(path.c_str(), O_RDONLY)});
  EXPECT_EQ(p.wait(), 0);
}

// --- a socket's urgent data ------------------------------------------------------------

// A TCP peer's urgent byte waits out of band, where no read takes it: it
// must neither keep waking tovlek nor hold back a signal.
class UrgentData : public Tovlek {
 protected:
  int client = -1;
  int server = -1;

  // tovlek over the server's side of a connection, 20 urgent bytes come.
  Proc& with_urgent_bytes() {
    client = open_tcp(*this, server);
    Proc& p = start({.args = with_probe({"pid", "trapsig", "12", "catch", "ready", "wait"}), .in = server});
    EXPECT_TRUE(p.await_line("ready"));
    for (int i = 0; i < 20; i++) EXPECT_EQ(send(client, "!", 1, MSG_OOB), 1);
    pollfd urgent{server, POLLPRI, 0};
    EXPECT_EQ(poll(&urgent, 1, static_cast<int>(kBound.count() * 1000)), 1) << "no urgent data arrived";
    return p;
  }
};

TEST_F(UrgentData, WakesNothing) {
  Proc& p = with_urgent_bytes();
  if (HasFailure()) return;
  // Over a second with the urgent byte waiting, not one wake-up.
  long before = voluntary_switches(p.pid);
  usleep(1000 * 1000);
  EXPECT_LE(voluntary_switches(p.pid) - before, 1) << "tovlek kept waking";
}

TEST_F(UrgentData, IsLeftUnreadAndHoldsBackNoSignal) {
  Proc& p = with_urgent_bytes();
  if (HasFailure()) return;
  // Asleep in its wait, tovlek has done all it will with the urgent byte; a
  // read woken for it would have skipped it: it still waits.
  EXPECT_TRUE(is_wait(await_asleep_in_wait(p.pid)));
  pollfd urgent{server, POLLPRI, 0};
  EXPECT_EQ(poll(&urgent, 1, 0), 1) << "the urgent byte was read away";
  for (int k = 1; k <= 3; k++) {
    ASSERT_EQ(kill(p.pid, SIGUSR2), 0);
    EXPECT_TRUE(p.await_line(trapped(SIGUSR2, p.pid, k))) << p.outbuf;
  }
  ASSERT_EQ(shutdown(client, SHUT_WR), 0);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.all_err(), "");
}

// A socket whose owner is tovlek's process group (F_SETOWN) makes the
// kernel send SIGURG to the whole group when urgent data comes: the command
// has it from the kernel, and tovlek, which is not ended by it, watches on.
TEST_F(Tovlek, TheKernelsSigurgToTheGroupEndsNothing) {
  int server;
  int client = open_tcp(*this, server);
  Proc& p = start({.args = with_probe({"catch", "pid", "trapsig", std::to_string(SIGURG), "ready", "wait"}),
                   .in = server,
                   .setup = [] { setpgid(0, 0); }});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(fcntl(server, F_SETOWN, -p.pid), 0);
  ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
  ASSERT_TRUE(p.await_line(trapped(SIGURG, 0, 1))) << p.outbuf;
  ASSERT_EQ(shutdown(client, SHUT_WR), 0);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.all_err(), "");
}

// --- a read that fails once the command runs: hang-up, then the line -------------------

// A terminal as descriptor 0, with `ctl` its other end.
int terminal(Tovlek& t, int& ctl) {
  termios tio{};
  return t.open_terminal(ctl, tio);
}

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

// --- a read that blocks ----------------------------------------------------------------

// On the fallback, another holder of the terminal's open file clears
// O_NONBLOCK again, so that tovlek's next read blocks: the child's end must
// cut it short, not wait for more input.
TEST_F(Tovlek, ReadThatBlocksIsCutShortByTheChildsEnd) {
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

// --- another reader of the same input --------------------------------------------------

// Another reader of the same pipe or socket takes much of what is written,
// and each write it wins wakes tovlek with nothing to read: signals still
// reach the command at once all along, and the end still hangs it up.
struct ReaderCase {
  const char* name;
  bool socket;
};

class SecondReader : public Tovlek, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(SecondReader, SignalsStillReachTheCommandAtOnce) {
  int writer;
  int in = GetParam().socket ? open_socket(writer) : open_pipe(writer);
  pid_t reader = fork_helper([in, writer] {
    close(writer);
    char buf[64];
    while (read(in, buf, sizeof buf) > 0) {
    }
  });
  Proc& p = start({.args = with_probe({"pid", "trapsig", "12", "catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  for (int i = 1; i <= 2000; i++) {
    ASSERT_EQ(write(writer, "x", 1), 1);
    if (i % 200 == 0) {
      ASSERT_TRUE(await_drained(in));
      ASSERT_EQ(kill(p.pid, SIGUSR2), 0);
      ASSERT_TRUE(p.await_line(trapped(SIGUSR2, p.pid, i / 200))) << "after " << i << " writes";
    }
  }
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(await_exit(reader), 0);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, SecondReader,
                         Values(ReaderCase{"Pipe", false}, ReaderCase{"Socket", true}), named<ReaderCase>);

// --- input that cannot be waited on: paused, not polled --------------------------------

// It is left out of the wait for pauses that grow to a quarter of a second:
// a few wake-ups a second, each a read that finds nothing.
TEST_F(Tovlek, InputThatCannotBeWaitedOnIsPausedNotPolled) {
  int writer;
  int in = open_pipe(writer);
  std::string mark = temp_path("mark");
  Proc& p = start({.args = with_probe({"pid", "ready", "wait"}),
                   .in = in,
                   .env = {std::string("LD_PRELOAD=") + PRELOAD_LIB, "PRELOAD_MODE=nopoll",
                           "PRELOAD_MARK=" + mark, "ASAN_OPTIONS=verify_asan_link_order=0"}});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  // Over two seconds of idle input, a spinning tovlek would use all of them.
  long before = cpu_ticks(p.pid);
  long slept = voluntary_switches(p.pid);
  usleep(2000 * 1000);
  long used = cpu_ticks(p.pid) - before;
  slept = voluntary_switches(p.pid) - slept;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "tovlek spun: " << used << " ticks in 2 s";
  // 8 pauses of 250 ms, and the 8 shorter ones before them.
  EXPECT_LE(slept, 40) << "tovlek woke " << slept << " times in 2 s";
  EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the wait was not interposed";
  // Data is still read, and the command's end still relayed at once.
  ASSERT_EQ(write(writer, "data\n", 5), 5);
  EXPECT_TRUE(await_drained(in)) << "what was written was not read";
  kill(child, SIGKILL);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(p.all_err(), "");
}

// Data that comes once such input has paused ends the pauses: it is read
// as fast as ever, not a drain's worth a pause.
TEST_F(Tovlek, DataAfterThePausesIsReadAtOnce) {
  int writer;
  int in = open_pipe(writer);
  std::string mark = temp_path("mark");
  Proc& p = start({.args = with_probe({"pid", "ready", "wait"}), .in = in, .env = preloaded("nopoll", mark)});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_TRUE(await_file(mark)) << "the wait was not interposed";
  // Nine pauses slept: the longest one is next.
  long slept = voluntary_switches(p.pid);
  auto deadline = bound_from_now();
  while (voluntary_switches(p.pid) < slept + 9 && Clock::now() < deadline) usleep(10 * 1000);
  ASSERT_GE(voluntary_switches(p.pid), slept + 9) << "no pause";
  // 8 MiB: 128 drains' worth, half a minute at one drain a pause.
  pid_t feeder = fork_helper([writer] { _exit(tovlek_support::flood(writer, 8 << 20) == 8 << 20 ? 0 : 1); });
  EXPECT_EQ(await_exit(feeder), 0);
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.all_err(), "");
}

// Paused as such input is, tovlek still stops with its command; the command
// killed meanwhile, the continue finds its end at once, though the SIGCHLD
// was held back all through the stop.
struct PausedCase {
  const char* name;
  bool preload;  // no poll method, emulated; else the wait says EINTR for ever
};

class Paused : public Tovlek, public ::testing::WithParamInterface<PausedCase> {};

TEST_P(Paused, AStopThenTheCommandsDeathThenTheContinueRelaysItsEnd) {
  const PausedCase& c = GetParam();
  int writer;
  std::string mark = temp_path("mark");
  // A process group of its own, not orphaned: a stop at its default stops.
  Options o{.args = with_probe({"pid", "ready", "wait"}), .in = open_pipe(writer), .setup = [] { setpgid(0, 0); }};
  if (c.preload) {
    o.env = preloaded("nopoll", mark);
  } else {
    o.setup = [] {
      setpgid(0, 0);
      answer({{kPpoll, 309, EINTR}, {0, 414, EINTR}});
    };
  }
  Proc& p = start(o);
  ASSERT_TRUE(p.await_line("ready"));
  if (c.preload) {
    ASSERT_TRUE(await_file(mark)) << "the wait was not interposed";
  }
  pid_t child = std::stoi(p.field("pid"));
  ASSERT_EQ(kill(p.pid, SIGTSTP), 0);
  EXPECT_EQ(await_state(child, "T"), 'T');
  EXPECT_EQ(await_state(p.pid, "T"), 'T');
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(await_state(child, "Z"), 'Z');
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Paused,
                         Values(PausedCase{"NoPollMethod", true}, PausedCase{"TheWaitSaysEintrForEver", false}),
                         named<PausedCase>);
}  // namespace
}  // namespace tovlek_test
