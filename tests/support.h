// What the test programs and the benchmark share: a sleep that survives
// signals, the known state a started process gets, and the sweep of what a
// run left behind. Header-only and C headers only, so the probe and the
// benchmark's child can use it too.
#pragma once

#include <errno.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tovlek_support {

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
