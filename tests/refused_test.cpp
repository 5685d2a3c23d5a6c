// A kernel that refuses preadv2 (ENOSYS: older than 4.6, a seccomp profile
// that does not know the call, qemu-user) or its RWF_NOWAIT (EOPNOTSUPP:
// 4.6 to 4.13) sends tovlek down its fallback. A seccomp filter set just
// before tovlek starts makes this kernel answer the same way.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Combine;
using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// preadv2 in the i386 system-call table, by which an x86_64 kernel runs an
// i686 build natively.
constexpr unsigned kI386Preadv2 = 378;

// From here on, in this process and what it execs, preadv2 fails with `err`.
void refuse_preadv2(int err) {
  const unsigned refuse = SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 2, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_preadv2, 2, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386Preadv2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, refuse),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(kCannotStart);
  }
}

struct WriteOnlyCase {
  const char* name;
  bool terminal;  // a terminal's end opened for writing only, else /dev/null
};
struct RefusalCase {
  const char* name;
  int err;
};

class Refused : public Tovlek,
                public ::testing::WithParamInterface<std::tuple<WriteOnlyCase, RefusalCase>> {};

// Open only for writing, standard input cannot be read, and the fallback
// must not make it readable by opening it afresh for reading: tovlek says
// so and sends the child nothing, as where preadv2 works.
TEST_P(Refused, AWriteOnlyInputIsStillAReadError) {
  const auto& [k, r] = GetParam();
  int master = -1;
  int in = -1;
  if (k.terminal) {
    termios tio{};
    int slave = open_terminal(master, tio);
    in = open_file(("/proc/self/fd/" + std::to_string(slave)).c_str(), O_WRONLY | O_NOCTTY);
  } else {
    in = open_file("/dev/null", O_WRONLY);
  }
  int err = r.err;
  Proc& p = start({.args = with_probe({"catch", "report", "ready", "wait"}),
                   .in = in,
                   .setup = [err] { refuse_preadv2(err); }});
  ASSERT_TRUE(p.await_line("ready")) << p.all_err();
  pid_t child = std::stoi(p.field("pid"));
  // A line typed at the terminal wakes tovlek, as it would a reader.
  if (k.terminal) {
    ASSERT_EQ(write(master, "typed\n", 6), 6);
  }
  EXPECT_EQ(p.wait(), 1);
  // The child was sent nothing and runs on, until it is ended here.
  int status;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  kill(child, SIGUSR1);
  EXPECT_TRUE(p.await_line("usr1"));
  EXPECT_EQ(p.all_err(), failure("read", EBADF));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<WriteOnlyCase, RefusalCase>>& info) {
  return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Refused,
                         Combine(Values(WriteOnlyCase{"NullDevice", false},
                                        WriteOnlyCase{"Terminal", true}),
                                 Values(RefusalCase{"NoPreadv2", ENOSYS},
                                        RefusalCase{"NoNowait", EOPNOTSUPP})),
                         case_name);

}  // namespace
}  // namespace tovlek_test
