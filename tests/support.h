// What the test programs and the benchmark share: a sleep that survives
// signals, the known state a started process gets, an exec's argument list,
// a reader of /proc's "Key: value" lines, an endless writer, and the sweep of
// what a run left behind. Header-only and C headers only, so the probe and
// the benchmark's child can use it too.
#pragma once

#include <errno.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tovlek_support {

// The statuses of a forked copy that could not set up what a test asked for
// before its exec, or could not exec what it was to start (tovlek, say). No
// command of the tests is given one of these of its own.
inline constexpr int kNoWorkingDirectory = 120;  // the chdir to Options::cwd failed
inline constexpr int kCannotStart = 121;         // the exec failed
inline constexpr int kNoNamespace = 122;         // no mount namespace to hide /proc in
inline constexpr int kNoFilter = 123;            // no seccomp filter could be installed
inline constexpr int kNoSession = 124;           // no terminal session could be led
inline constexpr int kNoPidNamespace = 125;      // no PID namespace could be made

// Sleeps the whole time, even when a signal handler interrupts the sleep.
inline void nap_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

inline void nap_ms(long ms) { nap_us(ms * 1000); }

// In a new process before exec: the given standard descriptors (-1 closes
// one), every signal at its default, an empty mask, and nothing else of the
// parent's left open across the exec.
inline void reset_child(int in, int out, int err) {
  const int want[3] = {in, out, err};
  for (int fd = 0; fd < 3; fd++) {
    if (want[fd] < 0) {
      close(fd);
    } else if (want[fd] != fd) {
      dup2(want[fd], fd);
    }
  }
  for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

// An exec's argument list for `args` (std::string or alike, which must
// outlive it): a pointer to each, then the null that ends it. `Pointers` is
// the container returned, such as std::vector<char*>.
template <class Pointers, class Strings>
Pointers argv_of(Strings& args) {
  Pointers argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// The value of the line "KEY: value" of /proc/PID/FILE (pid 0: our own), such
// as smaps_rollup's "Pss", into `out`, without the blanks before it and the
// newline after it. False, with `out` empty, where there is no such file or
// line (a process that has gone).
inline bool proc_field(pid_t pid, const char* file, const char* key, char* out, size_t size) {
  char path[96];
  if (pid == 0) {
    snprintf(path, sizeof path, "/proc/self/%s", file);
  } else {
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  }
  if (size > 0) out[0] = 0;
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[512];
  size_t len = strlen(key);
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    if (strncmp(line, key, len) != 0 || line[len] != ':') continue;
    const char* value = line + len + 1;
    value += strspn(value, " \t");
    snprintf(out, size, "%.*s", static_cast<int>(strcspn(value, "\n")), value);
    found = true;
  }
  fclose(f);
  return found;
}

// A field of /proc/PID/status (pid 0: our own), such as "SigCgt" or "State".
inline bool status_field(pid_t pid, const char* key, char* out, size_t size) {
  return proc_field(pid, "status", key, out, size);
}

// Writes zeros to fd in 64 KiB writes: `bytes` of them or, when bytes < 0,
// until a write fails (the reader has gone). Returns how many went out.
inline long long flood(int fd, long long bytes = -1) {
  static char chunk[65536];
  long long done = 0;
  while (bytes < 0 || done < bytes) {
    size_t n = sizeof chunk;
    if (bytes >= 0 && bytes - done < static_cast<long long>(n)) n = static_cast<size_t>(bytes - done);
    ssize_t put = write(fd, chunk, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += put;
  }
  return done;
}

// Kills and reaps every child we still have. We are a subreaper, so a killed
// supervisor hands its own child back to us: repeat until none is left.
inline void sweep_children() {
  char list[64];
  snprintf(list, sizeof list, "/proc/self/task/%d/children", static_cast<int>(getpid()));
  for (;;) {
    pid_t kids[256];
    int n = 0;
    if (FILE* f = fopen(list, "r")) {
      int pid;
      while (n < 256 && fscanf(f, "%d", &pid) == 1) kids[n++] = pid;
      fclose(f);
    }
    if (n == 0) break;
    for (int i = 0; i < n; i++) kill(kids[i], SIGKILL);
    for (int i = 0; i < n; i++) waitpid(kids[i], nullptr, 0);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace tovlek_support
