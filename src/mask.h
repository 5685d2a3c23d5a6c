// Signal sets as the kernel takes them: bit N-1 for signal N. The C
// libraries keep a few real-time signals out of their own sets and masks
// (glibc filters them out of every mask it sets), but with no threads we
// need none of them, and one sent to us must not be fatal: the masks go to
// the kernel as they are.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovlek {

using Mask = uint64_t;
static_assert(NSIG - 1 <= 64, "every signal has a bit");

constexpr Mask bit(int sig) { return Mask{1} << (sig - 1); }
constexpr bool has(Mask m, int sig) { return (m & bit(sig)) != 0; }

inline int setmask(int how, Mask set, Mask* old) {
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, &set, old, sizeof set));
}

// The C library's form of a mask, for the calls that pass it on untouched:
// its first 64 bits are the kernel's on every architecture we build (one
// 64-bit word, or two 32-bit words, low first, on little-endian ones).
inline sigset_t as_set(Mask m) {
  sigset_t set;
  sigemptyset(&set);
  memcpy(&set, &m, sizeof m);
  return set;
}

}  // namespace tovlek
