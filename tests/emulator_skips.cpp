// The cases that fail under qemu-user only, each with the difference of the
// emulator's that makes it fail. Under emulation they skip with that reason;
// natively, and on a foreign build that the kernel runs itself, they run.
#include "harness.h"

#include <fnmatch.h>

namespace tovlek_test {
namespace {

struct Skip {
  const char* cases;  // a pattern of fnmatch(3) over "Suite.Name"
  const char* reason;
  bool binfmt_only = false;  // the kernel's start of the emulator is the cause
};

const Skip kSkips[] = {
    // qemu-user emulates the guest's signal dispositions; the emulator
    // itself catches them all, and the kernel resets caught signals on
    // exec, so the programs tovlek execs find nothing ignored.
    {"Tovlek/Found.*/S*Ignored",
     "qemu-user does not pass signals ignored by the emulated program on to the programs it execs, "
     "and /proc shows the emulator's own handlers, not tovlek's"},
    {"Tovlek.ChildCannotBeCreatedUnderAProcessLimit",
     "qemu-user starts threads of its own, so RLIMIT_NPROC stops the emulator before tovlek"},
    // qemu-user 7.2 answers preadv2 with ENOSYS, as a kernel without it
    // would: tovlek takes its fallback, which these cases see.
    {"Tovlek/SharedInput.*/Socket*",
     "qemu-user has no preadv2, so tovlek falls back to O_NONBLOCK on the shared socket"},
    {"Tovlek/SharedInput.*/PipeWithoutProc*",
     "qemu-user has no preadv2, and with /proc hidden tovlek falls back to O_NONBLOCK on the shared pipe"},
    {"Tovlek/OwnDescriptors.*",
     "qemu-user keeps descriptors of its own open in the process that runs tovlek"},
    // Debian's handlers have binfmt_misc open the binary for the emulator
    // (flag O), on the lowest free descriptor: a closed standard input is
    // open by the time tovlek runs.
    {"Tovlek/Unreadable.*/Closed",
     "binfmt_misc opens the binary for qemu on the free descriptor 0 (flag O)", true},
    {"Tovlek/ClosedAtStart.*/Input*",
     "binfmt_misc opens the binary for qemu on the free descriptor 0 (flag O)", true},
    {"Tovlek/ExecFailure.*/MissingWithInputClosed",
     "binfmt_misc opens the binary for qemu on the free descriptor 0 (flag O)", true},
    {"Tovlek/ClosedAtStart.*/All",
     "binfmt_misc opens the binary for qemu on the free descriptor 0 (flag O)", true},
};

}  // namespace

const char* emulator_skip(const std::string& test) {
  for (const Skip& s : kSkips) {
    if (s.binfmt_only && emulation() != Emulation::Binfmt) continue;
    if (fnmatch(s.cases, test.c_str(), 0) == 0) return s.reason;
  }
  return nullptr;
}

namespace {

// A case renamed cannot leave its skip behind: every pattern names a case.
TEST(Emulation, EverySkipNamesACase) {
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  for (const Skip& s : kSkips) {
    bool named = false;
    for (int i = 0; i < unit->total_test_suite_count(); i++) {
      const ::testing::TestSuite* suite = unit->GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); j++) {
        std::string name = std::string(suite->name()) + "." + suite->GetTestInfo(j)->name();
        named = named || fnmatch(s.cases, name.c_str(), 0) == 0;
      }
    }
    EXPECT_TRUE(named) << s.cases << " names no case";
  }
}

}  // namespace
}  // namespace tovlek_test
