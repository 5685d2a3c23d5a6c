// Loaded into tovlek with LD_PRELOAD to force the interleavings that timing
// alone would hit only by luck. PRELOAD_MODE picks one:
//   race        the first wait for input does not start until the child has
//               terminated, so its SIGCHLD lands between the flag test and
//               the wait
//   stopwindow  after a wait that found the child only stopped, continue it
//               and let it terminate before the wait returns
//   nofork      creating a child fails with EAGAIN
//   forksignal  SIGTERM is sent to tovlek the moment its child exists
//   afterreap   SIGTERM is sent to tovlek the moment it has reaped its
//               child; a signal it then sends to that pid is reported on
//               standard error, since the pid may already be another's
//   killlog     every kill(PID, SIG) is appended to the file named by
//               PRELOAD_MARK as a line "kill PID SIG", so that a test can
//               tell exactly what tovlek sent, where signals merge
//   nopoll      every wait says that descriptor 0 is readable, as a
//               device with no poll method does, whatever a read then says
//   afterinput  the first wait after one that input ended does not start
//               until the child has terminated, so its SIGCHLD lands
//               between the flag test and the wait once a drain has run
//   ininput     the first wait that input alone ended returns only once
//               the child has terminated, so that whatever the child's
//               end brought comes while the input is read
//   otherfile   opening /proc/self/fd/0 opens another file instead (the
//               one PRELOAD_OTHER names, else /dev/zero), as a device that
//               makes a new instance on every open would
//   longreason  every error's description is 300 characters long, longer
//               than any line tovlek writes
// When the interposed call has done its part it creates the file named by
// PRELOAD_MARK, so a test can tell that the interleaving really happened;
// afterinput and ininput create it when they start to wait, so that a test
// knows when to end the child.
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool mode(const char* want) {
  const char* m = getenv("PRELOAD_MODE");
  return m && strcmp(m, want) == 0;
}

// The C library's open, past ours.
int real_open(const char* path, int flags, mode_t perms) {
  using fn = int (*)(const char*, int, ...);
  static auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "open"));
  return real(path, flags, perms);
}

void mark() {
  if (const char* path = getenv("PRELOAD_MARK")) close(real_open(path, O_WRONLY | O_CREAT, 0600));
}

// Wait, without reaping, until a child of ours has terminated.
void await_termination(idtype_t type, id_t id) {
  siginfo_t info;
  while (waitid(type, id, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
}

bool first = true;
bool input_came = false;  // a wait has ended with descriptor 0 ready
pid_t reaped = 0;

int real_kill(pid_t pid, int sig) {
  using fn = int (*)(pid_t, int);
  static auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "kill"));
  return real(pid, sig);
}

}  // namespace

// The interposers keep the C library's signatures; their parameter names
// are ours.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int ppoll(pollfd* fds, nfds_t n, const timespec* t, const sigset_t* m) {
  using fn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
  static auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "ppoll"));
  if (first && mode("race")) {
    first = false;
    await_termination(P_ALL, 0);
    mark();
  }
  if (input_came && first && mode("afterinput")) {
    first = false;
    mark();
    await_termination(P_ALL, 0);
  }
  if (mode("nopoll") && n > 0 && fds[0].fd == 0) {
    timespec now{};
    int got = real(fds, n, &now, m);
    if (got == -1) return -1;
    if (fds[0].revents == 0) got++;
    fds[0].revents |= POLLIN;
    mark();
    return got;
  }
  int got = real(fds, n, t, m);
  bool input = got > 0 && fds[0].fd == 0 && fds[0].revents != 0;
  if (input && got == 1 && first && mode("ininput")) {
    first = false;
    mark();
    await_termination(P_ALL, 0);
  }
  input_came = input_came || input;
  return got;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  using fn = pid_t (*)(pid_t, int*, int);
  static auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "waitpid"));
  pid_t got = real(pid, status, options);
  if (got > 0 && mode("afterreap")) {
    reaped = got;
    real_kill(getpid(), SIGTERM);
    mark();
  }
  if (got == 0 && first && mode("stopwindow")) {
    first = false;
    kill(pid, SIGCONT);
    await_termination(P_PID, static_cast<id_t>(pid));
    mark();
  }
  return got;
}

pid_t fork() {
  using fn = pid_t (*)();
  static auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fork"));
  if (mode("nofork")) {
    mark();
    errno = EAGAIN;
    return -1;
  }
  pid_t pid = real();
  if (pid > 0 && mode("forksignal")) {
    real_kill(getpid(), SIGTERM);
    mark();
  }
  return pid;
}

int kill(pid_t pid, int sig) {
  if (mode("killlog")) {
    if (const char* path = getenv("PRELOAD_MARK")) {
      char line[64];
      int n = snprintf(line, sizeof line, "kill %d %d\n", static_cast<int>(pid), sig);
      int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      (void)!write(fd, line, static_cast<size_t>(n));
      close(fd);
    }
  }
  if (reaped != 0 && pid == reaped) {
    constexpr char says[] = "preload: a signal went to a reaped child's pid\n";
    (void)!write(2, says, sizeof says - 1);
  }
  return real_kill(pid, sig);
}

int open(const char* path, int flags, ...) {
  mode_t perms = 0;
  if ((flags & O_CREAT) != 0) {
    va_list rest;
    va_start(rest, flags);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
    perms = static_cast<mode_t>(va_arg(rest, int));
    va_end(rest);
  }
  if (mode("otherfile") && strcmp(path, "/proc/self/fd/0") == 0) {
    mark();
    const char* other = getenv("PRELOAD_OTHER");
    return real_open(other ? other : "/dev/zero", flags, perms);
  }
  return real_open(path, flags, perms);
}

char* strerror(int err) {
  using fn = char* (*)(int);
  static auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "strerror"));
  static char text[301];
  if (!mode("longreason")) return real(err);
  memset(text, 'r', sizeof text - 1);
  return text;
}

// A vfork child may not return from the function that created it, so this
// one is a plain fork: the tests that load this library do not measure it.
pid_t vfork() { return fork(); }
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
