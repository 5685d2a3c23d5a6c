// tovlek's start: the command line, what the command is given and inherits
// (standard descriptors closed included), and what tovlek itself holds and
// sleeps in while it watches.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- the command line ------------------------------------------------------------------

TEST_F(Tovlek, NoCommandPrintsUsageAndExits2) {
  int writer;
  Proc& p = start({.args = {}, .in = open_pipe(writer)});
  EXPECT_EQ(p.wait(), 2);
  EXPECT_EQ(p.all_err(), "usage: tovlek bin args...\n");
  EXPECT_EQ(p.all_out(), "");
}

struct ArgvCase {
  const char* name;
  std::vector<std::string> (*args)();  // the command line after "tovlek"
  const char* cwd;                     // where tovlek runs, if not here
  int want;
};

class Argv : public Tovlek, public ::testing::WithParamInterface<ArgvCase> {};

// The command gets tovlek's arguments from `bin` on, as they are: argc and
// every argv element, argument zero included.
TEST_P(Argv, ReachesTheCommandVerbatim) {
  const ArgvCase& c = GetParam();
  std::vector<std::string> args = c.args();
  int writer;
  // A command alone has no action to run: the probe takes "report" from
  // its environment then.
  Proc& p = start({.args = args, .in = open_pipe(writer), .env = {"PROBE_ACTIONS=report"}, .cwd = c.cwd});
  ASSERT_EQ(p.wait(), c.want);
  p.all_out();
  EXPECT_EQ(p.field("argc"), std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); i++) {
    EXPECT_EQ(p.field("argv[" + std::to_string(i) + "]"), args[i]) << i;
  }
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Argv,
    Values(
        // A path that is not in canonical form, and arguments that look like options.
        ArgvCase{"OddPathAndOptionLikeArguments",
                 [] {
                   return std::vector<std::string>{std::string(PROBE_DIR) + "/./tovlek-probe",
                                                   "report", "exit", "0", "--", "-x", "--help", "", "a  b", "-"};
                 },
                 "", 0},
        ArgvCase{"ACommandAloneGetsOnlyItsPath", [] { return std::vector<std::string>{probe()}; }, "", 0},
        // Relative to the working directory, never looked up on PATH.
        ArgvCase{"BareName", [] { return std::vector<std::string>{"tovlek-probe", "report", "exit", "4"}; },
                 PROBE_DIR, 4}),
    named<ArgvCase>);

// --- what the child inherits -----------------------------------------------------------

TEST_F(Tovlek, ChildStartsWithDescriptorZeroClosedAndInheritsTheRest) {
  int writer;
  int extra = open_file("/dev/null", O_RDONLY);
  Proc& p = start({.args = with_probe({"report", "exit", "0"}),
                   .in = open_pipe(writer),
                   .env = {"PROBE_ENV=passed on"},
                   .setup = [extra] { dup2(extra, 7); },
                   .cwd = "/tmp"});
  ASSERT_EQ(p.wait(), 0);
  p.all_out();
  // Descriptor 0 closed, 1, 2 and 7 inherited, nothing of tovlek's own leaked.
  EXPECT_EQ(p.field("fds"), "1 2 7 ");
  EXPECT_EQ(p.field("open"), "0");
  EXPECT_EQ(p.field("env"), "passed on");
  EXPECT_EQ(p.field("cwd"), "/tmp");
  EXPECT_EQ(p.field("pgid"), std::to_string(getpgrp()));
}

// With standard error closed, tovlek's signalfd does not take its place:
// descriptor 2 stays a hole for whoever looks, tovlek's own line included.
TEST_F(Tovlek, ItsSignalfdLeavesAClosedStandardErrorClosed) {
  int writer;
  Proc& p = start({.args = with_probe({"ready", "wait"}), .in = open_pipe(writer), .setup = [] { close(2); }});
  ASSERT_TRUE(p.await_line("ready"));
  std::string two = "/proc/" + std::to_string(p.pid) + "/fd/2";
  EXPECT_NE(access(two.c_str(), F_OK), 0) << "descriptor 2 of tovlek is open";
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
}

struct ClosedCase {
  const char* name;
  bool closed[3];
  int want;
  Line err;  // what tovlek says (on its standard error, where that is open)
  const char* fds;  // what the child finds open (9: the probe's report); null: it never runs
};

class ClosedAtStart : public Tovlek, public ::testing::WithParamInterface<ClosedCase> {};

// Descriptor 0 closed: tovlek cannot watch, says so where it can, and never
// starts the command. Any other hole the child inherits as it is.
TEST_P(ClosedAtStart, ChildSeesTheSameHolesAndNothingOfOurs) {
  const ClosedCase& c = GetParam();
  int writer;
  int in = c.closed[0] ? -1 : open_pipe(writer);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  keep(fds[0]);
  int report = fds[1];
  Proc& p = start({.args = with_probe({"report", "exit", "3"}),
                   .in = in,
                   .env = {"PROBE_FD=9"},
                   .setup = [&c, report] {
                     dup2(report, 9);
                     if (c.closed[1]) close(1);
                     if (c.closed[2]) close(2);
                   }});
  close(report);
  EXPECT_EQ(p.wait(), c.want);
  // Its line goes to its standard error where that is open, and nothing to
  // its standard output, even where it has no standard error.
  if (!c.closed[2]) {
    EXPECT_EQ(p.all_err(), expected(c.err));
  }
  if (!c.closed[1]) {
    EXPECT_EQ(p.all_out(), "");
  }
  Proc child{-1, fds[0]};
  child.all_out();
  if (c.fds) {
    EXPECT_EQ(child.field("fds"), c.fds);
  } else {
    EXPECT_EQ(child.outbuf, "") << "the command ran";
  }
}

const Line kNoInput{"fcntl", EBADF};

// Descriptor 0 closed alone is a row of the table of input refused before
// the start (input_test).
INSTANTIATE_TEST_SUITE_P(
    Tovlek, ClosedAtStart,
    Values(ClosedCase{"Output", {false, true, false}, 3, {}, "2 9 "},
           ClosedCase{"Error", {false, false, true}, 3, {}, "1 9 "},
           ClosedCase{"OutputAndError", {false, true, true}, 3, {}, "9 "},
           ClosedCase{"InputAndOutput", {true, true, false}, 1, kNoInput, nullptr},
           ClosedCase{"InputAndError", {true, false, true}, 1, kNoInput, nullptr},
           ClosedCase{"All", {true, true, true}, 1, kNoInput, nullptr}),
    named<ClosedCase>);

// --- what tovlek holds while it watches ------------------------------------------------

// tovlek's own descriptors while it watches: the three standard ones and
// its signalfd, nothing else, once its way of reading is chosen (a terminal
// is opened again, onto descriptor 0). The valgrind stage checks them at
// exit too.
struct OwnCase {
  const char* name;
  bool terminal;  // a terminal, opened again; else a pipe, read as it is
};

class OwnDescriptors : public Tovlek, public ::testing::WithParamInterface<OwnCase> {};

TEST_P(OwnDescriptors, AreOnlyTheStandardOnesWhileItWatches) {
  int ctl;
  termios tio{};
  int in = GetParam().terminal ? open_terminal(ctl, tio) : open_pipe(ctl);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_TRUE(GetParam().terminal ? type(ctl, "data\n") : write(ctl, "data\n", 5) == 5);
  ASSERT_TRUE(await_drained(in));
  std::string fds;
  std::string dir = "/proc/" + std::to_string(p.pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    std::vector<int> open;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') open.push_back(std::stoi(e->d_name));
    }
    closedir(d);
    std::sort(open.begin(), open.end());
    for (int fd : open) {
      char what[64] = {};
      std::string link = dir + "/" + std::to_string(fd);
      bool signalfd = fd > 2 && readlink(link.c_str(), what, sizeof what - 1) > 0 &&
                      std::string(what) == "anon_inode:[signalfd]";
      fds += signalfd ? "signalfd " : std::to_string(fd) + " ";
    }
  }
  EXPECT_EQ(fds, "0 1 2 signalfd ");
  // The end of file ends it: a terminal's, since a closed master would make
  // the read fail with EIO until the hang-up of the terminal completes.
  if (GetParam().terminal) {
    char eof = static_cast<char>(tio.c_cc[VEOF]);
    ASSERT_EQ(write(ctl, &eof, 1), 1);
  } else {
    drop(ctl);
  }
  EXPECT_EQ(p.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, OwnDescriptors,
                         Values(OwnCase{"Pipe", false}, OwnCase{"Terminal", true}), named<OwnCase>);

// An idle tovlek sleeps in its wait, never in a read that blocks, over each
// way it reads: a pipe with RWF_NOWAIT, a socket, a terminal opened again.
// /proc/PID/syscall shows the call it sleeps in.
struct IdleCase {
  const char* name;
  int (*make)(Tovlek& t, int& ctl);
  bool terminal = false;  // typed on, so that its echo says it was taken in
};

class Idle : public Tovlek, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(Idle, TovlekSleepsInItsWaitNotInARead) {
  int ctl;
  int in = GetParam().make(*this, ctl);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_TRUE(GetParam().terminal ? type(ctl, "data\n") : write(ctl, "data\n", 5) == 5);
  ASSERT_TRUE(await_drained(in));
  long call = await_asleep_in_wait(p.pid);
  EXPECT_TRUE(is_wait(call)) << "idle in call " << call;
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Idle,
                         Values(IdleCase{"Pipe", [](Tovlek& t, int& ctl) { return t.open_pipe(ctl); }},
                                IdleCase{"Socket", [](Tovlek& t, int& ctl) { return t.open_socket(ctl); }},
                                IdleCase{"Terminal",
                                         [](Tovlek& t, int& ctl) {
                                           termios tio{};
                                           return t.open_terminal(ctl, tio);
                                         },
                                         true}),
                         named<IdleCase>);
}  // namespace
}  // namespace tovlek_test
