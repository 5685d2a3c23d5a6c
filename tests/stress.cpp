// Randomized trials of tovlek with the probe as its child. Each trial draws
// when the child ends (at once, after a delay, after stop/continue cycles,
// by a signal, or never by itself), what comes in on standard input (nothing,
// bursts, an endless flood) and when standard input ends (never, before the
// child's end, about with it, or only once the child has terminated) and
// whether a signal that tovlek relays is sent to it on the way, then
// checks that the outcome is one the rules allow, that tovlek exited within
// a bound, and that nothing is left behind.
//
//   stress [TRIALS] [-j JOBS] [--seed S] [--only K]
//
// TRIALS defaults to 2000, JOBS to the number of cores. --only K replays
// trial K of the given seed alone. Exits 1 if any trial failed.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// tovlek must have exited this long after a trial began; the longest trial
// plan takes well under 100 ms.
constexpr auto kBound = std::chrono::seconds(10);
using tovlek_support::kCannotStart;

enum ChildEnd { kNow, kDelay, kStopCont, kSignal, kNever, kChildEnds };
enum Traffic { kNone, kBursts, kFlood, kTraffics };
enum InputEnd { kEndNever, kBefore, kWith, kAfter, kInputEnds };
const char* const child_names[] = {"now", "delay", "stop-cont", "signal", "never"};
const char* const traffic_names[] = {"none", "bursts", "flood"};
const char* const end_names[] = {"never", "before", "with", "after"};

struct Plan {
  ChildEnd child;
  Traffic traffic;
  InputEnd end;
  int delay_ms;
  int status;  // the child's own status, 128+N for a signal
  int sig;
  int stops;
  int close_ms;  // when input ends, for "before" and "with"
  int relay_sig;  // a signal sent to tovlek once the child is set up, or 0
  int relay_ms;   // when it is sent
};

Plan draw(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  Plan p{};
  p.child = static_cast<ChildEnd>(pick(kChildEnds));
  p.traffic = static_cast<Traffic>(pick(kTraffics));
  p.end = static_cast<InputEnd>(pick(kInputEnds));
  // A child that never ends needs an end of input, and one that comes first.
  if (p.child == kNever && (p.end == kEndNever || p.end == kAfter)) p.end = kBefore;
  p.delay_ms = p.child == kNow ? 0 : 1 + pick(30);
  static const int sigs[] = {SIGHUP, SIGINT, SIGKILL, SIGSEGV, SIGTERM, SIGUSR1, SIGABRT};
  p.sig = sigs[pick(static_cast<int>(std::size(sigs)))];
  p.status = pick(255);
  if (p.status >= kCannotStart) p.status++;  // that one is ours
  if (p.child == kSignal) p.status = 128 + p.sig;
  p.stops = p.child == kStopCont ? 1 + pick(3) : 0;
  if (p.end == kBefore) p.close_ms = pick(p.delay_ms / 2 + 1);
  if (p.end == kWith) p.close_ms = std::max(0, p.delay_ms + pick(5) - 2);
  // The probe traps these and goes on, so the outcome's rules stay the same;
  // drawn last, so that a seed's earlier draws do not change.
  static const int relayable[] = {0, 0, SIGINT, SIGQUIT, SIGTERM, SIGUSR2};
  p.relay_sig = relayable[pick(static_cast<int>(std::size(relayable)))];
  p.relay_ms = pick(p.delay_ms + 5);
  return p;
}

std::string describe(const Plan& p) {
  char text[200];
  snprintf(text, sizeof text,
           "child %s (%d ms, status %d, %d stops), input %s, end %s at %d ms, signal %d at %d ms",
           child_names[p.child], p.delay_ms, p.status, p.stops, traffic_names[p.traffic],
           end_names[p.end], p.close_ms, p.relay_sig, p.relay_ms);
  return text;
}

struct Counts {
  std::atomic<long> trials, relayed, hung_up, hung_up_late, failures, signals_sent, signals_seen;
  std::atomic<long> by_class[kChildEnds][kInputEnds];
};

// What a process is doing, for the report of a trial that hung.
std::string snapshot(pid_t pid, const char* who) {
  std::string text = std::string(who) + " " + std::to_string(pid) + ":";
  if (pid <= 0) return text + " unknown";
  std::string dir = "/proc/" + std::to_string(pid) + "/";
  auto first_line = [&](const std::string& file) {
    char line[512] = "";
    if (FILE* f = fopen((dir + file).c_str(), "r")) {
      if (!fgets(line, sizeof line, f)) line[0] = 0;
      fclose(f);
    }
    line[strcspn(line, "\n")] = 0;
    return std::string(line);
  };
  text += " syscall " + first_line("syscall") + ", wchan " + first_line("wchan");
  for (const char* key : {"State", "SigPnd", "ShdPnd", "SigBlk", "SigCgt"}) {
    char value[256];
    if (tovlek_support::status_field(pid, key, value, sizeof value)) text += std::string(", ") + key + ": " + value;
  }
  return text;
}

int pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct Trial {
  const Plan& p;
  std::mt19937_64 rng;
  std::string out;
  std::string err;
  std::string why;

  bool fail(const std::string& what) {
    if (why.empty()) why = what;
    return false;
  }

  std::vector<std::string> actions() const {
    // "pid" comes after "catch" and "trap": once it is seen, a signal that
    // tovlek relays is the probe's to handle.
    std::vector<std::string> a{PROBE_BIN, "catch", "trap", "pid", "fds"};
    auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
    switch (p.child) {
      case kNow: add({"exit", std::to_string(p.status)}); break;
      case kDelay:
      case kStopCont: add({"sleep", std::to_string(p.delay_ms), "exit", std::to_string(p.status)}); break;
      case kSignal: add({"sleep", std::to_string(p.delay_ms), "signal", std::to_string(p.sig)}); break;
      default: add({"wait"}); break;
    }
    return a;
  }

  // Runs the trial; true when every check held. Counts the outcome.
  bool run(Counts& counts);
};

bool Trial::run(Counts& counts) {
  int in[2], so[2], se[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(so, O_CLOEXEC) || pipe2(se, O_CLOEXEC)) return fail("pipe");
  if (p.traffic == kBursts) fcntl(in[1], F_SETFL, O_NONBLOCK);

  std::vector<std::string> args = actions();
  args.insert(args.begin(), TOVLEK_BIN);
  auto argv = tovlek_support::argv_of<std::vector<char*>>(args);

  auto start = Clock::now();
  pid_t sup = fork();
  if (sup == 0) {
    // A process group of the trial's own: signals the kernel sends to our
    // group (an orphaned group with a stopped member gets SIGHUP) stay out.
    setpgid(0, 0);
    tovlek_support::reset_child(in[0], so[1], se[1]);
    execv(TOVLEK_BIN, argv.data());
    _exit(kCannotStart);
  }
  close(in[0]);
  close(so[1]);
  close(se[1]);
  int writer_end = in[1];
  pid_t writer = -1;
  if (p.traffic == kFlood) {
    writer = fork();
    if (writer == 0) {
      signal(SIGPIPE, SIG_DFL);
      tovlek_support::flood(writer_end);
      _exit(0);
    }
  }
  auto end_input = [&] {
    if (writer > 0) {
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
      writer = -1;
    }
    if (writer_end >= 0) close(writer_end);
    writer_end = -1;
  };

  int supfd = pidfd(sup);
  pid_t child = -1;
  int childfd = -1;
  bool child_gone = false;
  int stops_left = p.stops;
  auto next_stop = start + milliseconds(rng() % static_cast<uint64_t>(p.delay_ms / 2 + 1));
  auto next_burst = start;
  auto close_at = start + milliseconds(p.close_ms);
  auto relay_at = start + milliseconds(p.relay_ms);
  bool signalled = false;
  auto deadline = start + kBound;
  int sup_status = 0;
  for (;;) {
    pollfd fds[3] = {{supfd, POLLIN, 0}, {so[0], POLLIN, 0}, {childfd, POLLIN, 0}};
    poll(fds, 3, 1);
    if (fds[1].revents) {
      char buf[4096];
      ssize_t n = read(so[0], buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (child < 0) {
      auto at = out.find("pid=");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        child = atoi(out.c_str() + at + 4);
        childfd = pidfd(child);
        if (childfd < 0) child_gone = true;
      }
    }
    if (childfd >= 0 && fds[2].revents) child_gone = true;
    if (fds[0].revents) break;
    auto now = Clock::now();
    if (now > deadline) {
      fail("tovlek did not exit within the bound; " + snapshot(sup, "tovlek") + "; " +
           snapshot(child, "child"));
      kill(sup, SIGKILL);
      break;
    }
    if (stops_left > 0 && child > 0 && !child_gone && now >= next_stop) {
      kill(child, SIGSTOP);
      tovlek_support::nap_us(static_cast<long>(rng() % 1000));
      kill(child, SIGCONT);
      stops_left--;
      next_stop = now + milliseconds(rng() % 4);
    }
    if (p.traffic == kBursts && writer_end >= 0 && now >= next_burst) {
      static char burst[8192];
      (void)!write(writer_end, burst, 1 + rng() % sizeof burst);
      next_burst = now + std::chrono::microseconds(rng() % 3000);
    }
    if (writer_end >= 0 && (p.end == kBefore || p.end == kWith) && now >= close_at) end_input();
    if (p.relay_sig && !signalled && child > 0 && now >= relay_at) {
      kill(sup, p.relay_sig);
      signalled = true;
    }
    if (writer_end >= 0 && p.end == kAfter && child_gone) {
      // The child's pidfd turns readable just before its SIGCHLD is queued,
      // both while the kernel holds tasklist_lock. waitid takes that lock, so
      // once it returns tovlek has been sent SIGCHLD, and only then does
      // input end: the child really terminated first.
      siginfo_t info;
      waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
      end_input();
    }
  }
  waitpid(sup, &sup_status, 0);
  end_input();
  if (supfd >= 0) close(supfd);
  if (childfd >= 0) close(childfd);

  // A hung-up child comes back to us (we are a subreaper); a relayed one was
  // reaped by tovlek and must be gone without a trace.
  bool ours = false;
  int child_status = 0;
  for (;;) {
    int st;
    pid_t got = waitpid(-1, &st, WNOHANG);
    if (got > 0) {
      ours = true;
      child_status = st;
      continue;
    }
    if (got == -1 && errno == ECHILD) break;
    if (Clock::now() > deadline + kBound) {
      fail("a process of the trial was left running");
      tovlek_support::sweep_children();
      break;
    }
    tovlek_support::nap_us(200);
  }
  auto slurp = [&](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
    close(fd);
  };
  slurp(so[0], out);
  slurp(se[0], err);

  if (!why.empty()) return false;
  if (!WIFEXITED(sup_status)) return fail("tovlek was killed by signal " + std::to_string(WTERMSIG(sup_status)));
  int code = WEXITSTATUS(sup_status);
  if (code == kCannotStart) return fail("tovlek could not be started");
  if (!err.empty()) return fail("standard error: " + err);
  // A relayed signal reaches the child once, from tovlek, or not at all when
  // tovlek had already ended.
  auto trap_at = out.find("trapped=");
  if (trap_at != std::string::npos) {
    std::string want = "trapped=" + std::to_string(p.relay_sig) + " from=" + std::to_string(sup) + " count=1\n";
    if (!signalled || out.compare(trap_at, want.size(), want) != 0 ||
        out.find("trapped=", trap_at + 1) != std::string::npos) {
      return fail("the relayed signal reached the child wrongly: " + out.substr(trap_at));
    }
    counts.signals_seen++;
  }
  if (signalled) counts.signals_sent++;
  auto fds = out.find("fds=");
  if (fds != std::string::npos && out.compare(fds, 9, "fds=1 2 \n") != 0) {
    return fail("the child got descriptors of tovlek's: " + out.substr(fds, out.find('\n', fds) - fds));
  }
  counts.by_class[p.child][p.end]++;
  if (!ours) {
    // Relayed: the child's own status, when no end of input came first.
    if (p.child == kNever) return fail("relayed an end of a child that never ends");
    if (code != p.status) return fail("relayed " + std::to_string(code));
    counts.relayed++;
    return true;
  }
  // Hung up: only when input ended, and never after the child had terminated.
  if (code != 0) return fail("child left behind, status " + std::to_string(code));
  if (p.end == kEndNever) return fail("hung up though input never ended");
  if (p.end == kAfter) return fail("hung up a child that had already terminated");
  bool by_hup = (WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGHUP) ||
                (WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0 &&
                 ("\n" + out).find("\nhup\n") != std::string::npos);
  if (by_hup) {
    counts.hung_up++;
    return true;
  }
  // The child ended on its own just as input ended: both orders are allowed.
  if (p.child == kNever) {
    return fail("hung up, but the child never got SIGHUP (wait status " + std::to_string(child_status) + ")");
  }
  counts.hung_up_late++;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long trials = 2000;
  long jobs = sysconf(_SC_NPROCESSORS_ONLN);
  uint64_t seed = static_cast<uint64_t>(time(nullptr));
  long only = -1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "0";
    if (a == "-j") {
      jobs = atol(next), i++;
    } else if (a == "--seed") {
      seed = strtoull(next, nullptr, 10), i++;
    } else if (a == "--only") {
      only = atol(next), i++;
    } else if (!a.empty() && a[0] != '-') {
      trials = atol(a.c_str());
    } else {
      fprintf(stderr, "usage: stress [TRIALS] [-j JOBS] [--seed S] [--only K]\n");
      return 2;
    }
  }
  if (only >= 0) jobs = 1;
  jobs = std::max(1L, std::min(jobs, trials));
  signal(SIGPIPE, SIG_IGN);

  auto* counts = static_cast<Counts*>(
      mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (counts) Counts{};
  auto began = Clock::now();
  std::vector<pid_t> workers;
  for (long w = 0; w < jobs; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      // Orphans of our trials come back to us, so that leftovers can be seen.
      prctl(PR_SET_CHILD_SUBREAPER, 1);
      for (long k = w; k < trials; k += jobs) {
        long index = only >= 0 ? only : k;
        Plan p = draw(seed + static_cast<uint64_t>(index));
        Trial t{p, std::mt19937_64(~(seed + static_cast<uint64_t>(index))), "", "", ""};
        counts->trials++;
        if (!t.run(*counts) && counts->failures++ < 20) {
          fprintf(stderr, "FAIL trial %ld (--seed %llu --only %ld): %s\n  plan: %s\n", index,
                  static_cast<unsigned long long>(seed), index, t.why.c_str(), describe(p).c_str());
        }
        if (only >= 0) break;
      }
      _exit(0);
    }
    workers.push_back(pid);
  }
  for (pid_t w : workers) waitpid(w, nullptr, 0);
  double secs = std::chrono::duration<double>(Clock::now() - began).count();

  printf("stress: seed %llu, %ld jobs, %.1f s\n", static_cast<unsigned long long>(seed), jobs, secs);
  printf("outcomes: relayed %ld, hung up %ld, hung up as the child ended on its own %ld\n",
         counts->relayed.load(), counts->hung_up.load(), counts->hung_up_late.load());
  printf("signals sent to tovlek %ld, reached the child %ld\n", counts->signals_sent.load(),
         counts->signals_seen.load());
  printf("%-10s", "child\\end");
  for (const auto* e : end_names) printf(" %8s", e);
  printf("\n");
  for (int c = 0; c < kChildEnds; c++) {
    printf("%-10s", child_names[c]);
    for (int e = 0; e < kInputEnds; e++) printf(" %8ld", counts->by_class[c][e].load());
    printf("\n");
  }
  long failures = counts->failures.load();
  long passed = counts->trials.load() - failures;
  printf("stress: %ld passed, %ld failed\n", passed, failures);
  return failures == 0 && counts->trials.load() > 0 ? 0 : 1;
}
