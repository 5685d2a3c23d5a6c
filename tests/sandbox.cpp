// The sandboxes of the suite, set up in the new process just before it execs
// tovlek: each takes something away from tovlek (/proc, or system calls).
#include "harness.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tovlek_test {

void hide_proc() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    _exit(kNoNamespace);
  }
}

namespace {

// The numbers of the calls that the filter refuses, for one architecture
// that the kernel may run tovlek as: the harness's own, and on x86_64 also
// i386, which an x86_64 kernel runs itself (the i686 build).
struct Calls {
  uint32_t arch;  // 0: no filter written for this architecture
  uint32_t preadv2;
  uint32_t openat;
  uint32_t open;  // 0 where the architecture has no open
  uint32_t fcntl;
  uint32_t fcntl64;  // 0 where the architecture has none (every 64-bit one)
};

#ifdef SYS_open
constexpr uint32_t kOpen = SYS_open;
#else
constexpr uint32_t kOpen = 0;
#endif
#ifdef SYS_fcntl64
constexpr uint32_t kFcntl64 = SYS_fcntl64;
#else
constexpr uint32_t kFcntl64 = 0;
#endif
#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t kArch = AUDIT_ARCH_RISCV64;
#else
constexpr uint32_t kArch = 0;
#endif
constexpr Calls kNative{kArch, SYS_preadv2, SYS_openat, kOpen, SYS_fcntl, kFcntl64};
#if defined(__x86_64__)
// From the kernel's 32-bit table: no header of an x86_64 build carries both.
constexpr Calls kCompat{AUDIT_ARCH_I386, 378, 295, 5, 55, 221};
#else
constexpr Calls kCompat{0, 0, 0, 0, 0, 0};
#endif

// Where the filter finds the low 32 bits of a call's argument.
constexpr uint32_t low_word(size_t arg) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + sizeof(uint64_t) * arg +
                               (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

// Installs the filter of `n` statements, or exits kNoFilter.
void install(sock_filter* f, uint16_t n) {
  sock_fprog prog{n, f};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(kNoFilter);
  }
}

}  // namespace

// tovlek's reopen passes O_NOCTTY; the dynamic loader and the probe do not,
// and neither sets a descriptor's flags, so the command still starts.
void refuse(int preadv2_err, int open_err, int setfl_err) {
  sock_filter f[64];
  uint16_t n = 0;
  auto stmt = [&](uint16_t code, uint32_t k) { f[n++] = sock_filter{code, 0, 0, k}; };
  auto jump = [&](uint32_t k, uint8_t yes, uint8_t no) {
    f[n++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, yes, no, k};
  };
  constexpr uint16_t load = BPF_LD | BPF_W | BPF_ABS;
  constexpr uint16_t ret = BPF_RET | BPF_K;
  constexpr auto nr = static_cast<uint32_t>(offsetof(seccomp_data, nr));
  auto refused = [](int err) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA); };
  // One architecture's calls, entered with its number loaded; ends allowing.
  auto block = [&](const Calls& c) {
    jump(c.preadv2, 0, 1);
    stmt(ret, refused(preadv2_err));
    // `call` where argument `arg` passes `test` (BPF_JEQ or BPF_JSET) with `k`.
    auto refuse_when = [&](uint32_t call, size_t arg, uint16_t test, uint32_t k, int err) {
      if (call == 0) return;
      jump(call, 0, 4);
      stmt(load, low_word(arg));
      f[n++] = sock_filter{static_cast<uint16_t>(BPF_JMP | test | BPF_K), 0, 1, k};
      stmt(ret, refused(err));
      stmt(load, nr);
    };
    if (open_err != 0) {
      refuse_when(c.openat, 2, BPF_JSET, O_NOCTTY, open_err);
      refuse_when(c.open, 1, BPF_JSET, O_NOCTTY, open_err);
    }
    if (setfl_err != 0) {
      refuse_when(c.fcntl, 1, BPF_JEQ, F_SETFL, setfl_err);
      refuse_when(c.fcntl64, 1, BPF_JEQ, F_SETFL, setfl_err);
    }
    stmt(ret, SECCOMP_RET_ALLOW);
  };
  for (const Calls& c : {kNative, kCompat}) {
    if (c.arch == 0) continue;
    stmt(load, static_cast<uint32_t>(offsetof(seccomp_data, arch)));
    uint16_t check = n;
    jump(c.arch, 0, 0);  // past this architecture's block where it is another
    stmt(load, nr);
    block(c);
    f[check].jf = static_cast<uint8_t>(n - check - 1);
  }
  stmt(ret, SECCOMP_RET_ALLOW);
  install(f, n);
}

void answer(const std::vector<Answer>& answers) {
  sock_filter f[64];
  uint16_t n = 0;
  auto stmt = [&](uint16_t code, uint32_t k) { f[n++] = sock_filter{code, 0, 0, k}; };
  constexpr uint16_t load = BPF_LD | BPF_W | BPF_ABS;
  constexpr uint16_t ret = BPF_RET | BPF_K;
  for (bool compat : {false, true}) {
    uint32_t arch = compat ? kCompat.arch : kArch;
    if (arch == 0) continue;
    stmt(load, static_cast<uint32_t>(offsetof(seccomp_data, arch)));
    uint16_t check = n;
    f[n++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 0, arch};
    stmt(load, static_cast<uint32_t>(offsetof(seccomp_data, nr)));
    for (const Answer& a : answers) {
      long call = compat ? a.compat : a.native;
      if (call <= 0) continue;
      f[n++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<uint32_t>(call)};
      stmt(ret, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(a.err) & SECCOMP_RET_DATA));
    }
    stmt(ret, SECCOMP_RET_ALLOW);
    f[check].jf = static_cast<uint8_t>(n - check - 1);
  }
  stmt(ret, SECCOMP_RET_ALLOW);
  install(f, n);
}

bool seccomp_written() { return kArch != 0; }

}  // namespace tovlek_test
