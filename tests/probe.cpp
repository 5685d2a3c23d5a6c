// The suite's child: runs the actions named on its command line in order and
// writes what it sees to standard output (or to descriptor PROBE_FD), one
// line per fact, so that a test can wait for a line instead of sleeping.
//
//   ready          write "ready"
//   pid            write "pid=N"
//   fds            write "fds=" and the open descriptors
//   report         write pid, process group, argv, open descriptors, signal
//                  mask and ignored signals, working directory, PROBE_ENV,
//                  and the descriptor that the first open receives
//   catch          on SIGHUP or SIGUSR1 write "hup" or "usr1" and exit 0
//   trap           on SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1 or SIGUSR2,
//                  each one still at its default, write
//                  "trapped=N from=PID count=K" (K: how many so far) and go on
//   cont           the same for SIGCONT
//   trapsig N      the same for signal N, whatever its disposition; a
//                  value sent with sigqueue is added as " value=V", the
//                  whole word in decimal
//   root           take root as the real user ID too (a set-user-ID copy)
//   await          sleep until a trapped signal has come (exit 99 after 60 s)
//   until K        sleep until K trapped signals have come (exit 99 after 60 s)
//   wait           sleep until a signal ends us (exit 99 after 60 s)
//   sleep MS       sleep MS milliseconds
//   stop           stop ourselves with SIGSTOP
//   tty            read our controlling terminal a byte at a time, as a
//                  shell's read does, writing "line" at each newline,
//                  until it ends or fails
//   setpgid        leave our process group for a new one of our own
//   exit N         exit with status N
//   signal N       end ourselves with signal N (no core file)
//   --             ignore every later argument
//
// Run with no argument at all, the probe takes its actions from PROBE_ACTIONS
// (words separated by spaces), so that a command alone can still report.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "support.h"

namespace {

int out_fd = 1;

void say(const char* line) {
  char out[4096];
  int n = snprintf(out, sizeof out, "%s\n", line);
  (void)!write(out_fd, out, static_cast<size_t>(n));
}

volatile sig_atomic_t trapped = 0;

// Appends the decimal digits of a whole word: snprintf is not safe in a
// handler.
char* put_word(char* at, uintptr_t n) {
  char digits[24];
  int k = 0;
  do digits[k++] = static_cast<char>('0' + n % 10);
  while ((n /= 10) > 0);
  while (k > 0) *at++ = digits[--k];
  return at;
}

// The same for an int, with its sign.
char* put(char* at, int n) {
  if (n < 0) *at++ = '-';
  return put_word(at, n < 0 ? 0U - static_cast<unsigned>(n) : static_cast<unsigned>(n));
}

char* put(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

extern "C" void on_trap(int sig, siginfo_t* info, void* /*context*/) {
  trapped = trapped + 1;
  char line[96];
  char* at = put(put(line, "trapped="), sig);
  at = put(put(at, " from="), static_cast<int>(info->si_pid));
  at = put(put(at, " count="), static_cast<int>(trapped));
  if (info->si_code == SI_QUEUE) {
    at = put_word(put(at, " value="), reinterpret_cast<uintptr_t>(info->si_value.sival_ptr));
  }
  at = put(at, "\n");
  (void)!write(out_fd, line, static_cast<size_t>(at - line));
}

void trap(int sig) {
  struct sigaction sa {};
  sa.sa_sigaction = on_trap;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void trap() {
  constexpr int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};
  for (int sig : sigs) {
    struct sigaction found {};
    sigaction(sig, nullptr, &found);
    if (found.sa_handler == SIG_DFL) trap(sig);
  }
}

// Sleeps until `count` trapped signals have come: false after 60 s.
bool await_trapped(int count) {
  for (int t = 0; t < 6000 && trapped < count; t++) tovlek_support::nap_ms(10);
  return trapped >= count;
}

extern "C" void caught(int sig) {
  const char* name = sig == SIGHUP ? "hup\n" : "usr1\n";
  (void)!write(out_fd, name, strlen(name));
  _exit(0);
}

// Says "KEY=value" for a field of our /proc status.
void say_status(const char* key) {
  char value[256];
  if (!tovlek_support::status_field(0, key, value, sizeof value)) snprintf(value, sizeof value, "(missing)");
  char line[300];
  snprintf(line, sizeof line, "%s=%s", key, value);
  say(line);
}

// The open descriptors, before we open anything of our own.
void list_fds() {
  char fds[1024] = "fds=";
  DIR* d = opendir("/proc/self/fd");
  int own = d ? dirfd(d) : -1;
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    strncat(fds, e->d_name, sizeof fds - strlen(fds) - 2);
    strncat(fds, " ", sizeof fds - strlen(fds) - 1);
  }
  if (d) closedir(d);
  say(fds);
}

void say_pid() {
  char line[64];
  snprintf(line, sizeof line, "pid=%d", getpid());
  say(line);
}

void report(int argc, char** argv) {
  char line[4096];
  say_pid();
  snprintf(line, sizeof line, "pgid=%d", getpgrp());
  say(line);
  snprintf(line, sizeof line, "argc=%d", argc);
  say(line);
  for (int i = 0; i < argc; i++) {
    snprintf(line, sizeof line, "argv[%d]=%s", i, argv[i]);
    say(line);
  }
  list_fds();
  say_status("SigBlk");
  say_status("SigIgn");
  char cwd[2048];
  snprintf(line, sizeof line, "cwd=%s", getcwd(cwd, sizeof cwd) ? cwd : "?");
  say(line);
  const char* env = getenv("PROBE_ENV");
  snprintf(line, sizeof line, "env=%s", env ? env : "(unset)");
  say(line);
  int fd = open("/dev/null", O_RDONLY);
  snprintf(line, sizeof line, "open=%d", fd);
  say(line);
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* fd = getenv("PROBE_FD")) out_fd = atoi(fd);
  char* words[32] = {argv[0]};
  int n = 1;
  static char from_env[1024];
  const char* env = getenv("PROBE_ACTIONS");
  if (argc == 1 && env) {
    snprintf(from_env, sizeof from_env, "%s", env);
    char* save = nullptr;
    for (char* w = strtok_r(from_env, " ", &save); w && n < 32; w = strtok_r(nullptr, " ", &save)) {
      words[n++] = w;
    }
  }
  char** acts = argc == 1 ? words : argv;
  int nacts = argc == 1 ? n : argc;
  for (int i = 1; i < nacts; i++) {
    const char* a = acts[i];
    const char* next = i + 1 < nacts ? acts[i + 1] : "0";
    if (strcmp(a, "--") == 0) break;
    if (strcmp(a, "ready") == 0) {
      say("ready");
    } else if (strcmp(a, "pid") == 0) {
      say_pid();
    } else if (strcmp(a, "fds") == 0) {
      list_fds();
    } else if (strcmp(a, "report") == 0) {
      report(argc, argv);
    } else if (strcmp(a, "catch") == 0) {
      signal(SIGHUP, caught);
      signal(SIGUSR1, caught);
    } else if (strcmp(a, "trap") == 0) {
      trap();
    } else if (strcmp(a, "cont") == 0) {
      trap(SIGCONT);
    } else if (strcmp(a, "trapsig") == 0) {
      trap(atoi(next));
      i++;
    } else if (strcmp(a, "root") == 0) {
      if (setresuid(0, 0, 0) != 0) return 96;
    } else if (strcmp(a, "await") == 0) {
      if (!await_trapped(1)) return 99;
    } else if (strcmp(a, "until") == 0) {
      if (!await_trapped(atoi(next))) return 99;
      i++;
    } else if (strcmp(a, "wait") == 0) {
      for (int t = 0; t < 600; t++) tovlek_support::nap_ms(100);
      return 99;
    } else if (strcmp(a, "sleep") == 0) {
      tovlek_support::nap_ms(atol(next));
      i++;
    } else if (strcmp(a, "stop") == 0) {
      raise(SIGSTOP);
    } else if (strcmp(a, "tty") == 0) {
      int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
      char c;
      while (tty >= 0 && read(tty, &c, 1) == 1) {
        if (c == '\n') say("line");
      }
    } else if (strcmp(a, "setpgid") == 0) {
      setpgid(0, 0);
    } else if (strcmp(a, "exit") == 0) {
      return atoi(next);
    } else if (strcmp(a, "signal") == 0) {
      int sig = atoi(next);
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      signal(sig, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
      return 98;
    } else {
      fprintf(stderr, "probe: unknown action %s\n", a);
      return 97;
    }
  }
  return 0;
}
