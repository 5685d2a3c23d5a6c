// The ways out of tovlek, and what each must undo first. Once the child
// runs, every exit goes through finish(), which hangs the child up if it is
// still owed a hang-up and puts back the shared flags of standard input if
// they are owed, so that no way out leaves the command unwatched or the
// flags changed. Leaves that fail return a Fault; only the loop, in step(),
// and main's phases call finish().
#pragma once

#include <sys/types.h>

namespace tovlek {

// A failure: the call's name for its line ("tovlek read") and its errno. No
// name: none.
struct Fault {
  const char* what = nullptr;
  int err = 0;
  explicit operator bool() const { return what != nullptr; }
};

// One way out: a status, death by a signal, or a failure line and status 1.
struct Exit {
  int code = 0;
  int sig = 0;
  Fault fault;
};
constexpr Exit exit_with(int code) { return {code, 0, {}}; }
constexpr Exit dying_of(int sig) { return {0, sig, {}}; }
constexpr Exit failing(Fault f) { return {1, 0, f}; }

// The child to hang up on the way out: from its start until it is reaped
// or hung up (0).
void owe_hang_up(pid_t child);
// The shared flags to put back on the way out, as they were before we added
// O_NONBLOCK; -1 for none.
void owe_flags(int flags);
// The flags put back now (before a stop), and owed no more.
void flags_back();

// SIGHUP, then SIGCONT, to `pid`. 0, or the errno of a SIGHUP that the
// kernel refused; one already gone has been hung up.
int hang_up(pid_t pid);

[[noreturn]] void finish(const Exit& e);

}  // namespace tovlek
