// The cases that cannot hold in an environment, one table per environment,
// each row with the difference of that environment's that makes it fail.
// There the case skips with that reason; everywhere else it runs. A case
// of which only some checks cannot hold somewhere is split first, so that
// the others still run there: no case is made weaker for an environment.
#include "harness.h"

#include <cstddef>
#include <fnmatch.h>

namespace tovlek_test {
namespace {

struct Skip {
  const char* cases;  // a pattern of fnmatch(3) over "Suite.Name"
  const char* reason;
  bool binfmt_only = false;  // under emulation: the kernel's start of the emulator is the cause
};

// --- under qemu-user (every foreign architecture of the cross preset) ----------------

const Skip kEmulator[] = {
    // qemu-user emulates the guest's signal dispositions; the emulator
    // itself catches them all, and the kernel resets caught signals on
    // exec, so the programs tovlek execs find nothing ignored.
    {"Tovlek/Found.TheChildInheritsTheIgnoredSignalsWeFound/S*Ignored",
     "qemu-user does not pass signals ignored by the emulated program on to the programs it execs"},
    {"Tovlek/FoundThenOutlived.*",
     "qemu-user does not pass a SIGHUP ignored by the emulated program on to the programs it execs"},
    {"Tovlek/Found.TovlekCatchesOnlyTheSignalsAtTheirDefault/*",
     "qemu-user catches every signal itself: /proc shows the emulator's handlers, not tovlek's"},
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
    {"Tovlek.ItsSignalfdLeavesAClosedStandardErrorClosed",
     "qemu-user may hold descriptors of its own in the process that runs tovlek"},
    {"Tovlek/Answered*", "qemu-user makes the calls that the filter answers itself"},
    {"Tovlek.AChildThatCannotBeWaitedForIsHungUpThenReported",
     "qemu-user makes the calls that the filter answers itself"},
    {"Tovlek.AReadThatSaysEtimedoutHangsUpThenReportsIt", "qemu-user makes the calls that the filter answers itself"},
    {"Tovlek/Paused.*/TheWaitSaysEintrForEver", "qemu-user makes the calls that the filter answers itself"},
    {"Init.WaitsForTheHungUpCommandAsleep", "the emulator's own CPU time would be measured"},
    {"Tovlek.ItsOwnCpuLimitHangsTheChildUpAndLeavesNoCore", "the CPU limit would be the emulator's"},
    {"Tovlek.TheQuitKeyLeavesTheCommandsCoreNotTovleks", "the emulator writes core files of its own"},
    {"UrgentData.WakesNothing", "qemu-user wakes the process that runs tovlek for its own ends"},
    {"Tovlek.AHangUpTheKernelRefusesIsAFailure", "the set-user-ID command must be exec'd directly"},
    {"Tovlek.AFailedReadWhoseHangUpIsRefusedIsReportedAsTheRead", "the set-user-ID command must be exec'd directly"},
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

// --- under valgrind's memcheck (the valgrind preset) ---------------------------------

const char kNoStop[] = "valgrind does not stop for a stop its client raises at the default";
const char kValgrindProc[] = "valgrind needs the /proc that this case hides";
const char kValgrindCalls[] = "valgrind makes the calls that the filter answers itself";

const Skip kValgrind[] = {
    {"Tovlek.ItsSignalfdLeavesAClosedStandardErrorClosed", "valgrind holds descriptors of its own"},
    {"Tovlek/OwnDescriptors.*", "valgrind's own descriptors are in the process too"},
    {"Tovlek.AThousandDescriptorsOpenAtTheStart", "valgrind keeps descriptors of its own at the top of the range"},
    {"Tovlek.ArgumentListTooLongForTheCommandAlone", "valgrind's own arguments move the limit"},
    {"Tovlek.ChildCannotBeCreatedUnderAProcessLimit", "valgrind itself cannot run with no process to spare"},
    {"Tovlek/LineSignal.*/ToAFileAtItsSizeLimit", "the size limit would stop valgrind's own log"},
    {"Init.*", "valgrind, not tovlek, would be process 1"},
    {"Tovlek.InputThatCannotBeWaitedOnIsPausedNotPolled", "valgrind's own CPU time would be measured"},
    {"UrgentData.WakesNothing", "valgrind's scheduler wakes the process that runs tovlek"},
    {"Tovlek/Answered*", kValgrindCalls},
    {"Tovlek.AChildThatCannotBeWaitedForIsHungUpThenReported", kValgrindCalls},
    {"Tovlek.AReadThatSaysEtimedoutHangsUpThenReportsIt", kValgrindCalls},
    {"Tovlek/Paused.*", kNoStop},
    {"Tovlek.AStopSentToTovlekStopsBothAndAContinueWakesBoth", kNoStop},
    {"Tovlek.TheStopKey*", kNoStop},
    {"Tovlek/AnySignal.*/Sigrtmax", "valgrind keeps the highest real-time signal"},
    {"Tovlek/FaultSignal.*", "valgrind takes fault signals for its own"},
    {"Tovlek/Found.TovlekCatchesOnlyTheSignalsAtTheirDefault/*",
     "valgrind catches every signal itself: /proc shows its handlers, not tovlek's"},
    {"Tovlek/Found.TheChildInheritsTheIgnoredSignalsWeFound/SigchldIgnored",
     "valgrind does not pass on an ignored SIGCHLD across the exec of its client's child"},
    {"Tovlek/SharedInput.*/*Killed", "killed with SIGKILL, valgrind has no time to write its summary"},
    {"Tovlek/SharedInput.*/*WithoutProc*", kValgrindProc},
    {"Tovlek/FailingRead.*/*WithoutProc", kValgrindProc},
    {"Tovlek.ReadThatBlocksIsCutShortByTheChildsEnd", kValgrindProc},
    {"Tovlek/TerminalSignal.*/*WithoutProc", kValgrindProc},
    {"Tovlek/StoppedFlags.*", kValgrindProc},
    {"Tovlek.AHangUpTheKernelRefusesIsAFailure", "the set-user-ID command must be exec'd directly"},
    {"Tovlek.AFailedReadWhoseHangUpIsRefusedIsReportedAsTheRead", "the set-user-ID command must be exec'd directly"},
};

// --- with AddressSanitizer and UndefinedBehaviorSanitizer (the sanitize preset) ------

const char kSanitizerProc[] = "the sanitizers' runtime needs the /proc that this case hides";
const char kSanitizerCalls[] = "the sanitizers' runtime makes the calls that the filter answers itself";

const Skip kSanitizers[] = {
    {"Tovlek.ItsSignalfdLeavesAClosedStandardErrorClosed", "the sanitizers' runtime may hold descriptors of its own"},
    {"Tovlek/Answered*", kSanitizerCalls},
    {"Tovlek.AChildThatCannotBeWaitedForIsHungUpThenReported", kSanitizerCalls},
    {"Tovlek.AReadThatSaysEtimedoutHangsUpThenReportsIt", kSanitizerCalls},
    {"Tovlek/Paused.*/TheWaitSaysEintrForEver", kSanitizerCalls},
    {"Tovlek/FaultSignal.*", "the sanitizers take fault signals for their own"},
    {"Tovlek/SharedInput.*/*WithoutProc*", kSanitizerProc},
    {"Tovlek/FailingRead.*/*WithoutProc", kSanitizerProc},
    {"Tovlek.ReadThatBlocksIsCutShortByTheChildsEnd", kSanitizerProc},
    {"Tovlek/TerminalSignal.*/*WithoutProc", kSanitizerProc},
    {"Tovlek/StoppedFlags.*", kSanitizerProc},
};

// --- a static binary (static/, the glibc and cross presets): LD_PRELOAD does nothing -

const char kNoPreload[] = "a static binary cannot be interposed; the dynamic build runs this";

const Skip kStatic[] = {
    {"Tovlek/Race.*", kNoPreload},
    {"Tovlek.AnEndJustBeforeTheWaitAfterInputIsNotLost", kNoPreload},
    {"Tovlek.AFailureLineLongerThanItsBufferIsCutNotSplit", kNoPreload},
    {"Tovlek/HangUp.SendsTheCommandSighupThenSigcontAlone/*", kNoPreload},
    {"Tovlek/OtherFile.*", kNoPreload},
    {"Tovlek.InputThatCannotBeWaitedOnIsPausedNotPolled", kNoPreload},
    {"Tovlek.DataAfterThePausesIsReadAtOnce", kNoPreload},
    {"Tovlek/Paused.*/NoPollMethod", kNoPreload},
    {"Tovlek/TerminalSignal.TovlekSendsTheCommandOnlyWhatTheKernelCouldNot/*", kNoPreload},
    {"Tovlek.AnInterruptThatComesWhileInputIsReadIsSeenBeforeTheCommandsEnd", kNoPreload},
};

// --- the dynamic binary (dynamic/) -----------------------------------------------------

const Skip kDynamic[] = {
    {"Tovlek/AnsweredAtTheStart.*/TheAlternateStackCannotBeMapped",
     "the dynamic loader maps memory before tovlek does; the static build runs this"},
};

// --- an architecture for which no seccomp filter is written --------------------------

const char kNoFilterHere[] = "no seccomp filter is written for this architecture";

const Skip kNoFilter[] = {
    {"Tovlek/Sandbox.*", kNoFilterHere},
    {"Tovlek.EveryWayOfReadingRefusedHangsUpTheCommandThenReportsIt", kNoFilterHere},
    {"Tovlek/Answered*", kNoFilterHere},
    {"Tovlek.AChildThatCannotBeWaitedForIsHungUpThenReported", kNoFilterHere},
    {"Tovlek.AReadThatSaysEtimedoutHangsUpThenReportsIt", kNoFilterHere},
    {"Tovlek/Paused.*/TheWaitSaysEintrForEver", kNoFilterHere},
};

struct Environment {
  const char* name;  // said before the reason
  bool (*here)();
  const Skip* rows;
  size_t count;
};

template <size_t N>
constexpr Environment environment(const char* name, bool (*here)(), const Skip (&rows)[N]) {
  return {name, here, rows, N};
}

constexpr Environment kEnvironments[] = {
    environment("under emulation", emulated, kEmulator),
    environment("under valgrind", under_valgrind, kValgrind),
    environment("with the sanitizers", [] { return kSanitized; }, kSanitizers),
    environment("on a static build", [] { return !interposable(); }, kStatic),
    environment("on the dynamic build", interposable, kDynamic),
    environment("here", [] { return !seccomp_written(); }, kNoFilter),
};

bool applies(const Skip& s) { return !s.binfmt_only || emulation() == Emulation::Binfmt; }

}  // namespace

std::string skip_here(const std::string& test) {
  for (const Environment& e : kEnvironments) {
    if (!e.here()) continue;
    for (size_t i = 0; i < e.count; i++) {
      const Skip& s = e.rows[i];
      if (applies(s) && fnmatch(s.cases, test.c_str(), 0) == 0) return std::string(e.name) + ": " + s.reason;
    }
  }
  return "";
}

namespace {

// A case renamed cannot leave its skip behind: every pattern of every table
// names a case.
TEST(Skips, EveryRowNamesACase) {
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  for (const Environment& e : kEnvironments) {
    for (size_t i = 0; i < e.count; i++) {
      bool named = false;
      for (int j = 0; j < unit->total_test_suite_count(); j++) {
        const ::testing::TestSuite* suite = unit->GetTestSuite(j);
        for (int k = 0; k < suite->total_test_count(); k++) {
          std::string name = std::string(suite->name()) + "." + suite->GetTestInfo(k)->name();
          named = named || fnmatch(e.rows[i].cases, name.c_str(), 0) == 0;
        }
      }
      EXPECT_TRUE(named) << e.rows[i].cases << " (" << e.name << ") names no case";
    }
  }
}

}  // namespace
}  // namespace tovlek_test
