// Inputs at the edges of what can be read as a stream: what can never be
// input, sockets of datagrams and packets, a FIFO that holds a writer of its
// own, regular files and where they leave their offset; and failure lines
// that arrive whole on a standard error that instances share.
#include "harness.h"

#include <algorithm>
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

using ::testing::Combine;
using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// A run ends by the hang-up: tovlek exits 0, and the command took SIGHUP,
// or died of it before its trap was set.
void expect_hung_up(Tovlek& t, Proc& p) {
  EXPECT_EQ(p.wait(), 0);
  int child = t.reap_orphan();
  EXPECT_TRUE(child == killed_by(SIGHUP) || (child == 0 && p.await_line("hup")))
      << child << ": " << p.outbuf;
}

// --- failure lines on a shared standard error --------------------------------------------

bool await_writing(pid_t pid) {
  auto deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    long nr = sleeping_in(pid);
    if (nr == SYS_write || nr == SYS_writev) return true;
#if defined(__x86_64__)
    // An i686 build runs natively here, and makes i386's calls.
    if (nr == 4 || nr == 146) return true;
#endif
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

// --- what can never be input: the command never runs ------------------------------------------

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

// --- a connection that has been shut down is at its end --------------------------------------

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

// --- datagrams and packets: an empty one is no end -------------------------------------------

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

// --- a FIFO open for reading and writing ----------------------------------------------------------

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

// --- a regular file: where its end leaves the offset ----------------------------------------------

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

// A TCP peer's urgent byte waits out of band, where no read takes it: it
// must neither keep waking tovlek nor hold back a signal.
TEST_F(Tovlek, UrgentDataWakesNothingAndHoldsBackNoSignal) {
  int server;
  int client = open_tcp(*this, server);
  Proc& p = start({.args = with_probe({"pid", "trapsig", "12", "catch", "ready", "wait"}), .in = server});
  ASSERT_TRUE(p.await_line("ready"));
  for (int i = 0; i < 20; i++) ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
  pollfd urgent{server, POLLPRI, 0};
  ASSERT_EQ(poll(&urgent, 1, static_cast<int>(kBound.count() * 1000)), 1) << "no urgent data arrived";
  if (!under_valgrind() && !emulated()) {
    // Over a second with the urgent byte waiting, not one wake-up.
    long before = voluntary_switches(p.pid);
    usleep(1000 * 1000);
    EXPECT_LE(voluntary_switches(p.pid) - before, 1) << "tovlek kept waking";
  }
  // A read woken for it would have skipped it: it still waits.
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

}  // namespace
}  // namespace tovlek_test
