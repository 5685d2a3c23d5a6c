// The ways out, and what they undo: see out.h.
#include "out.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "mask.h"

namespace tovlek {
namespace {

pid_t child_owed = 0;
int flags_owed = -1;

// "WHAT: REASON\n" in one write, so that the lines of instances sharing
// standard error never mix (a C library's perror may write it in pieces).
// A line longer than the buffer is cut, never split.
void write_line(const char* what, const char* reason) {
  char line[128];
  size_t n = 0;
  const char* parts[] = {what, ": ", reason};
  for (const char* part : parts) {
    while (*part != 0 && n < sizeof line - 1) line[n++] = *part++;
  }
  line[n++] = '\n';
  (void)!write(2, line, n);
}

// Dies of `sig`, as the shell's own command would have, so that a shell
// sees the interrupt and stops its script; with no core file of ours, which
// would replace the child's.
[[noreturn]] void die(int sig) {
  prctl(PR_SET_DUMPABLE, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  (void)raise(sig);  // pending until unblocked just below
  setmask(SIG_UNBLOCK, bit(sig), nullptr);
  _exit(128 + sig);
}

}  // namespace

void owe_hang_up(pid_t child) { child_owed = child; }

void owe_flags(int flags) { flags_owed = flags; }

void flags_back() {
  if (flags_owed != -1) fcntl(0, F_SETFL, flags_owed);
  flags_owed = -1;
}

// SIGCONT after SIGHUP: a stopped child takes the hang-up only once it runs,
// and nobody else may be left to continue it. A running one ignores SIGCONT.
int hang_up(pid_t pid) {
  int err = kill(pid, SIGHUP) == -1 && errno != ESRCH ? errno : 0;
  kill(pid, SIGCONT);
  return err;
}

// A child still owed its hang-up must not run on with nobody to hang it up;
// a failure's own line stays the one written, whatever the hang-up says.
void finish(const Exit& e) {
  if (child_owed > 0) hang_up(child_owed);
  flags_back();
  if (e.fault) {
    write_line(e.fault.what, strerror(e.fault.err));
    _exit(1);
  }
  if (e.sig != 0) die(e.sig);
  _exit(e.code);
}

}  // namespace tovlek
