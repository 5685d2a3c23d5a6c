// Side-by-side benchmark of tovlek, the floor (the least code that does the
// job, dynamic and static) and coreutils' timeout, interleaved run by run so
// that the machine's drift hits every contender alike. Prints a markdown table.
// Asserts nothing: it measures.
//
//   bench [--quick] [--only N] [--with NAME=PATH]...
//
// --quick runs a few rounds of each metric, to show that it still works.
// --only runs metric N alone (the ids of kMetrics below; 6 is the drain),
// with as many rounds as ever.
// --with adds another build of tovlek (an earlier one, say) as a contender.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support.h"

namespace {

struct Contender {
  std::string name;
  std::vector<std::string> prefix;  // the wrapper and its own arguments
  std::string exe;
  bool watches_input;  // it can hang a command up when its input ends
};

struct Sizes {
  int spawn_rounds, latency_rounds, drain_runs, memory_instances, scale_instances, scale_runs,
      flood_runs;
  long drain_bytes;
  int idle_ms;
};

const Sizes kFull{1000, 2000, 7, 1000, 1000, 3, 3, 1L << 30, 2000};
const Sizes kQuick{30, 30, 1, 20, 20, 1, 1, 16L << 20, 300};

// What tovlek's drain is held to, against each floor of the same run.
constexpr double kDrainCpuAtMost = 1.2;
constexpr double kDrainRateAtLeast = 0.85;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string which(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) r = p[0], w = p[1];
  }
  void close_r() {
    if (r >= 0) close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) close(w);
    w = -1;
  }
  ~Pipe() {
    close_r();
    close_w();
  }
};

int devnull() {
  static int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

// Starts args with the given standard descriptors (and descriptor 3, if
// any), default signal dispositions and an empty mask. -1 if it could not.
pid_t spawn(std::vector<std::string> args, int in, int out, int err, int fd3 = -1) {
  if (args.empty() || args[0].empty()) return -1;
  auto argv = tovlek_support::argv_of<std::vector<char*>>(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addclose(&fa, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, &at, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  return pid;
}

// Waits for pid to end; true if it did. A start that failed (-1) is never
// waited for: waitpid(-1) would reap whichever child of ours ends first.
bool reap(pid_t pid, int* status = nullptr, rusage* usage = nullptr) {
  return pid > 0 && wait4(pid, status, 0, usage) == pid;
}

// Waits at most `ms` for pid to end; true with its status if it did.
bool wait_for(pid_t pid, int ms, int* status) {
  if (pid <= 0) return false;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{fd, POLLIN, 0};
  bool ended = fd >= 0 && poll(&p, 1, ms) == 1;
  if (fd >= 0) close(fd);
  return ended && reap(pid, status);
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The number that a /proc/PID/FILE line "KEY: N ..." starts with, or -1.
long proc_number(pid_t pid, const char* file, const char* key) {
  char value[128];
  return tovlek_support::proc_field(pid, file, key, value, sizeof value) ? atol(value) : -1;
}

int64_t cpu_ns(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
  FILE* f = fopen(path.c_str(), "r");
  long long ns = -1;
  if (f) {
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
  }
  return ns;
}

int shared_objects(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/maps";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  std::vector<std::string> seen;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    std::string l = line;
    auto slash = l.find('/');
    if (slash == std::string::npos) continue;
    std::string file = l.substr(slash, l.find('\n') - slash);
    if (file.find(".so") == std::string::npos) continue;
    if (std::find(seen.begin(), seen.end(), file) == seen.end()) seen.push_back(file);
  }
  fclose(f);
  return static_cast<int>(seen.size());
}

// --- results --------------------------------------------------------------------

struct Stat {
  std::vector<double> v;
  std::string text;  // a value that is not a number, e.g. "never"
  double pct(double p) const {
    if (v.empty()) return NAN;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(s.size()))) - 1;
    return s[std::min(i, s.size() - 1)];
  }
  double median() const { return pct(50); }
};

using Results = std::map<std::string, Stat>;
using Pick = double (*)(const Stat&);
double median(const Stat& x) { return x.median(); }
double p99(const Stat& x) { return x.pct(99); }

// One line of the table: a figure of one metric for every contender.
struct Row {
  int metric;
  bool needs_input;  // n/a for a contender that does not watch its input
  std::string label;
  std::string unit;
  Results data;
  Pick pick;
  int digits;
};

std::string fmt(double x, int digits) {
  if (std::isnan(x)) return "n/a";
  char t[64];
  snprintf(t, sizeof t, "%.*f", digits, x);
  return t;
}

std::string ratio(double x) { return std::isnan(x) ? "n/a" : fmt(x, 2) + "x"; }

// tovlek comes first, then the builds added with --with, the floors and the
// other wrappers.
std::vector<Contender> contenders;

bool is_floor(const Contender& c) { return c.name.starts_with("floor"); }

bool can_do(const Row& r, const Contender& c) { return !r.needs_input || c.watches_input; }

// The row's figure for c, NAN where it has none.
double value(const Row& r, const Contender& c) {
  auto it = r.data.find(c.name);
  if (!can_do(r, c) || it == r.data.end() || !it->second.text.empty()) return NAN;
  return r.pick(it->second);
}

double over(double t, double f) { return std::isnan(t) || std::isnan(f) || f == 0 ? NAN : t / f; }

void print_row(const Row& r) {
  printf("| %d %s (%s) |", r.metric, r.label.c_str(), r.unit.c_str());
  for (const auto& c : contenders) {
    auto it = r.data.find(c.name);
    if (can_do(r, c) && it != r.data.end() && !it->second.text.empty()) {
      printf(" %s |", it->second.text.c_str());
    } else {
      printf(" %s |", fmt(value(r, c), r.digits).c_str());
    }
  }
  double t = value(r, contenders.front());
  for (const auto& c : contenders) {
    if (is_floor(c)) printf(" %s |", ratio(over(t, value(r, c))).c_str());
  }
  printf("\n");
}

// --- the metrics ------------------------------------------------------------------

// What a metric is given, and where it puts its rows and notes.
struct Job {
  int id;
  bool needs_input;
  const Sizes& s;
  std::vector<const Contender*> who;  // the contenders that can do the job measured
  const std::string& tmp;             // a scratch directory
  std::vector<Row>& rows;
  std::vector<std::string>& notes;    // lines printed below the table

  void add(std::string label, std::string unit, Results data, Pick pick, int digits) {
    rows.push_back({id, needs_input, std::move(label), std::move(unit), std::move(data), pick, digits});
  }
};

template <class F>
void interleaved(int rounds, const std::vector<const Contender*>& who, F&& one) {
  for (int r = 0; r < rounds; r++) {
    for (size_t i = 0; i < who.size(); i++) one(*who[(i + static_cast<size_t>(r)) % who.size()]);
  }
}

// 1: running `true` under the wrapper, minus running it directly, paired.
void spawn_and_relay(Job& j) {
  Results res;
  interleaved(j.s.spawn_rounds, j.who, [&](const Contender& c) {
    Pipe in;
    int64_t t0 = now_ns();
    if (!reap(spawn(cat(c.prefix, {"/bin/true"}), in.r, devnull(), devnull()))) return;
    int64_t t1 = now_ns();
    if (!reap(spawn({"/bin/true"}, in.r, devnull(), devnull()))) return;
    int64_t t2 = now_ns();
    res[c.name].v.push_back(static_cast<double>((t1 - t0) - (t2 - t1)) / 1000.0);
  });
  j.add("spawn and relay, median", "µs over `true`", res, median, 0);
  j.add("spawn and relay, p99", "µs over `true`", res, p99, 0);
}

// Starts n wrappers, each with `stamp sleep` as its child, and waits until
// every child is running. Their standard input write ends are in `inputs`.
// Returns the wrappers that started.
std::vector<pid_t> start_sleepers(const Contender& c, int n, std::vector<int>& inputs, int fd3 = -1) {
  Pipe ready;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) break;
    pid_t pid = spawn(cat(c.prefix, {STAMP_BIN, "sleep"}), p[0], ready.w, devnull(), fd3);
    close(p[0]);
    if (pid < 0) {
      close(p[1]);
      continue;
    }
    pids.push_back(pid);
    inputs.push_back(p[1]);
  }
  ready.close_w();
  std::vector<char> got(pids.size());
  read_full(ready.r, got.data(), got.size());
  return pids;
}

void end_all(std::vector<int>& inputs) {
  for (int fd : inputs) close(fd);
  inputs.clear();
  tovlek_support::sweep_children();
}

// The wrapper's own instructions for one run of `true` (callgrind, the
// wrapper process only).
Results instructions(const Job& j, const std::string& valgrind) {
  Results instr;
  for (const Contender* c : j.who) {
    Pipe in;
    std::string out = j.tmp + "/callgrind." + std::to_string(c - contenders.data()) + ".%p";
    pid_t pid = spawn(cat({valgrind, "--tool=callgrind", "--callgrind-out-file=" + out}, cat(c->prefix, {"/bin/true"})),
                      in.r, devnull(), devnull());
    if (!reap(pid)) continue;
    std::string file = out.substr(0, out.size() - 2) + std::to_string(pid);
    if (FILE* f = fopen(file.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "summary:", 8) == 0 || strncmp(line, "totals:", 7) == 0) {
          instr[c->name].v = {atof(strchr(line, ':') + 1)};
        }
      }
      fclose(f);
    }
  }
  tovlek_support::sweep_children();
  return instr;
}

// 2: instructions, the size of the binary and the shared objects it loads.
void footprint(Job& j) {
  Results instr, size, objects;
  std::string valgrind = which("valgrind");
  if (valgrind.empty()) {
    j.notes.emplace_back("No instruction counts: valgrind is not installed.");
  } else {
    instr = instructions(j, valgrind);
  }
  for (const Contender* c : j.who) {
    struct stat st {};
    if (stat(c->exe.c_str(), &st) == 0) size[c->name].v = {static_cast<double>(st.st_size) / 1024.0};
    std::vector<int> inputs;
    for (pid_t pid : start_sleepers(*c, 1, inputs)) {
      int n = shared_objects(pid);
      if (n >= 0) objects[c->name].v = {static_cast<double>(n)};
    }
    end_all(inputs);
  }
  j.add("instructions", "callgrind", instr, median, 0);
  j.add("binary size", "KiB", size, median, 0);
  j.add("shared objects loaded", "count", objects, median, 0);
}

// 3: peak RSS and PSS of the wrapper while its child sleeps, alone and per
// instance among many.
void memory(Job& j) {
  Results rss1, pss1, pssn;
  for (const Contender* c : j.who) {
    std::vector<int> inputs;
    for (pid_t one : start_sleepers(*c, 1, inputs)) {
      long rss = proc_number(one, "status", "VmHWM");
      long pss = proc_number(one, "smaps_rollup", "Pss");
      if (rss >= 0) rss1[c->name].v = {static_cast<double>(rss)};
      if (pss >= 0) pss1[c->name].v = {static_cast<double>(pss)};
    }
    end_all(inputs);
    double total = 0;
    int counted = 0;
    for (pid_t pid : start_sleepers(*c, j.s.memory_instances, inputs)) {
      long pss = proc_number(pid, "smaps_rollup", "Pss");
      if (pss >= 0) total += static_cast<double>(pss), counted++;
    }
    if (counted > 0) pssn[c->name].v = {total / static_cast<double>(counted)};
    end_all(inputs);
  }
  j.add("peak RSS, alone", "KiB", rss1, median, 0);
  j.add("PSS, alone", "KiB", pss1, median, 0);
  j.add("PSS per instance of " + std::to_string(j.s.memory_instances), "KiB", pssn, median, 0);
}

// 4: from the child's last instruction to waitpid on the wrapper returning.
void exit_relay(Job& j) {
  Results res;
  interleaved(j.s.latency_rounds, j.who, [&](const Contender& c) {
    Pipe in, out;
    pid_t pid = spawn(cat(c.prefix, {STAMP_BIN, "exit"}), in.r, out.w, devnull());
    out.close_w();
    if (!reap(pid)) return;
    int64_t t = now_ns();
    int64_t stamp;
    if (read_full(out.r, &stamp, sizeof stamp)) res[c.name].v.push_back(static_cast<double>(t - stamp) / 1000.0);
  });
  j.add("exit relay, median", "µs", res, median, 1);
  j.add("exit relay, p99", "µs", res, p99, 1);
}

// 5: from the controller closing the pipe to the child's SIGHUP handler.
void hang_up(Job& j) {
  Results res;
  interleaved(j.s.latency_rounds, j.who, [&](const Contender& c) {
    Pipe in, out;
    pid_t pid = spawn(cat(c.prefix, {STAMP_BIN, "hup"}), in.r, out.w, devnull());
    out.close_w();
    in.close_r();
    char r;
    if (pid > 0 && read_full(out.r, &r, 1)) {
      int64_t t = now_ns();
      in.close_w();
      int64_t stamp;
      if (read_full(out.r, &stamp, sizeof stamp)) res[c.name].v.push_back(static_cast<double>(stamp - t) / 1000.0);
      reap(pid);
    }
    tovlek_support::sweep_children();
  });
  j.add("hang-up, median", "µs", res, median, 1);
  j.add("hang-up, p99", "µs", res, p99, 1);
}

// 6: input thrown away, through a pipe: GiB/s and CPU seconds per GiB, with
// cat and dd as baselines that read it without a child to watch.
void drain(Job& j) {
  const std::vector<Contender> baselines = {
      {"cat > /dev/null", {which("cat")}, which("cat"), false},
      {"dd bs=1024", {which("dd"), "bs=1024", "of=/dev/null", "status=none"}, which("dd"), false}};
  std::vector<const Contender*> who = j.who;
  for (const auto& b : baselines) who.push_back(&b);
  Results rate, cpu;
  interleaved(j.s.drain_runs, who, [&](const Contender& c) {
    Pipe in;
    std::vector<std::string> args = c.prefix;
    if (c.watches_input) args = cat(args, {STAMP_BIN, "sleep"});
    pid_t pid = spawn(args, in.r, devnull(), devnull());
    in.close_r();
    if (pid < 0) return;
    int64_t t0 = now_ns();
    long long sent = tovlek_support::flood(in.w, j.s.drain_bytes);
    in.close_w();
    rusage ru{};
    bool ended = reap(pid, nullptr, &ru);
    int64_t t1 = now_ns();
    tovlek_support::sweep_children();
    if (!ended || sent <= 0) return;
    double gib = static_cast<double>(sent) / static_cast<double>(1L << 30);
    rate[c.name].v.push_back(gib / (static_cast<double>(t1 - t0) / 1e9));
    double secs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    cpu[c.name].v.push_back(secs / gib);
  });
  size_t first = j.rows.size();
  j.add("drain", "GiB/s", rate, median, 2);
  j.add("drain CPU", "s per GiB", cpu, median, 3);
  const Row& rate_row = j.rows[first];
  const Row& cpu_row = j.rows[first + 1];
  char line[256];
  std::string text = "Drain baselines: ";
  for (const auto& b : baselines) {
    snprintf(line, sizeof line, "%s %s GiB/s, %s s CPU per GiB; ", b.name.c_str(), fmt(rate[b.name].median(), 2).c_str(),
             fmt(cpu[b.name].median(), 3).c_str());
    text += line;
  }
  j.notes.push_back(text);
  snprintf(line, sizeof line,
           "Drain target: tovlek's CPU per GiB at most %.1fx the floor's and its rate at least %.2fx the floor's, "
           "side by side in one run.",
           kDrainCpuAtMost, kDrainRateAtLeast);
  text = line;
  for (const auto& c : contenders) {
    if (!is_floor(c)) continue;
    double cpu_x = over(value(cpu_row, contenders.front()), value(cpu_row, c));
    double rate_x = over(value(rate_row, contenders.front()), value(rate_row, c));
    const char* verdict = "NOT met";
    if (std::isnan(cpu_x) || std::isnan(rate_x)) {
      verdict = "not measured";
    } else if (cpu_x <= kDrainCpuAtMost && rate_x >= kDrainRateAtLeast) {
      verdict = "met";
    }
    snprintf(line, sizeof line, " Against %s: CPU %s, rate %s, %s.", c.name.c_str(), ratio(cpu_x).c_str(),
             ratio(rate_x).c_str(), verdict);
    text += line;
  }
  j.notes.push_back(text);
}

// 7: CPU time and context switches over a quiet spell, child asleep.
void idle(Job& j) {
  std::vector<int> inputs;
  std::vector<std::pair<const Contender*, pid_t>> running;
  running.reserve(j.who.size());
  for (const Contender* c : j.who) {
    for (pid_t pid : start_sleepers(*c, 1, inputs)) running.emplace_back(c, pid);
  }
  auto ctx = [](pid_t pid) {
    return proc_number(pid, "status", "voluntary_ctxt_switches") + proc_number(pid, "status", "nonvoluntary_ctxt_switches");
  };
  std::vector<int64_t> cpu0, ctx0;
  for (auto& [c, pid] : running) cpu0.push_back(cpu_ns(pid)), ctx0.push_back(ctx(pid));
  usleep(static_cast<useconds_t>(j.s.idle_ms) * 1000);
  Results cpu, switches;
  for (size_t i = 0; i < running.size(); i++) {
    pid_t pid = running[i].second;
    cpu[running[i].first->name].v = {static_cast<double>(cpu_ns(pid) - cpu0[i]) / 1000.0};
    switches[running[i].first->name].v = {static_cast<double>(ctx(pid) - ctx0[i])};
  }
  end_all(inputs);
  j.add("idle CPU over " + std::to_string(j.s.idle_ms) + " ms", "µs", cpu, median, 0);
  j.add("idle context switches", "count", switches, median, 0);
}

// 8: many wrappers with sleeping children: from closing all their pipes to
// the last child gone. Every child holds a pipe whose end of file says so.
void scale(Job& j) {
  Results res;
  interleaved(j.s.scale_runs, j.who, [&](const Contender& c) {
    Pipe alive;
    std::vector<int> inputs;
    start_sleepers(c, j.s.scale_instances, inputs, alive.w);
    alive.close_w();
    int64_t t0 = now_ns();
    for (int fd : inputs) close(fd);
    inputs.clear();
    char b;
    while (read(alive.r, &b, 1) > 0) {
    }
    res[c.name].v.push_back(static_cast<double>(now_ns() - t0) / 1e6);
    tovlek_support::sweep_children();
  });
  j.add("scale: " + std::to_string(j.s.scale_instances) + " hang-ups, last child gone", "ms", res, median, 1);
}

// 9: the child exits after 200 ms while a writer floods the wrapper's input.
void flood(Job& j) {
  Results latency, status;
  interleaved(j.s.flood_runs, j.who, [&](const Contender& c) {
    Pipe in, out;
    pid_t pid = spawn(cat(c.prefix, {STAMP_BIN, "later", "200", "7"}), in.r, out.w, devnull());
    out.close_w();
    in.close_r();
    if (pid < 0) return;
    pid_t writer = fork();
    if (writer == 0) {
      tovlek_support::flood(in.w);
      _exit(0);
    }
    in.close_w();
    int st = 0;
    bool ended = writer > 0 && wait_for(pid, 2200, &st);
    int64_t t = now_ns();
    int64_t stamp = 0;
    if (ended && read_full(out.r, &stamp, sizeof stamp)) {
      latency[c.name].v.push_back(static_cast<double>(t - stamp) / 1000.0);
      status[c.name].v.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    } else if (writer > 0) {
      latency[c.name].text = "never (> 2 s)";
      status[c.name].text = "none";
    }
    tovlek_support::sweep_children();
  });
  j.add("flood: relay after the child's exit", "µs", latency, median, 0);
  j.add("flood: status relayed (child exits 7)", "status", status, median, 0);
}

// Every metric: its id (the number its rows begin with, and --only's), whether
// its job needs a wrapper that watches its input (the rest are n/a in all its
// rows and are not run), its title, and the function that measures and adds
// its rows.
struct Metric {
  int id;
  bool needs_input;
  const char* title;
  void (*run)(Job&);
};

const Metric kMetrics[] = {
    {1, false, "spawn and relay", spawn_and_relay},
    {2, false, "footprint", footprint},
    {3, false, "memory", memory},
    {4, false, "exit relay", exit_relay},
    {5, true, "hang-up", hang_up},
    {6, true, "drain", drain},
    {7, false, "idle", idle},
    {8, true, "scale", scale},
    {9, true, "flood", flood},
};

int usage() {
  fprintf(stderr, "usage: bench [--quick] [--only N] [--with NAME=PATH]...\nmetrics:");
  const char* sep = " ";
  for (const auto& m : kMetrics) fprintf(stderr, "%s%d %s", sep, m.id, m.title), sep = ", ";
  fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int only = 0;
  std::vector<Contender> extra;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = atoi(argv[++i]);
      if (std::none_of(std::begin(kMetrics), std::end(kMetrics), [&](const Metric& m) { return m.id == only; })) {
        return usage();
      }
    } else if (a == "--with" && i + 1 < argc && strchr(argv[i + 1], '=')) {
      std::string with = argv[++i];
      std::string path = with.substr(with.find('=') + 1);
      if (access(path.c_str(), X_OK) != 0) {
        fprintf(stderr, "bench: %s: %s\n", path.c_str(), strerror(errno));
        return 2;
      }
      extra.push_back({with.substr(0, with.find('=')), {path}, path, true});
    } else {
      return usage();
    }
  }
  const Sizes& s = quick ? kQuick : kFull;
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  contenders = {{"tovlek", {TOVLEK_BIN}, TOVLEK_BIN, true},
                {"floor (dynamic)", {FLOOR_BIN}, FLOOR_BIN, true},
                {"floor (static)", {FLOOR_STATIC_BIN}, FLOOR_STATIC_BIN, true}};
#ifdef FLOOR_MUSL_BIN
  contenders.push_back({"floor (musl)", {FLOOR_MUSL_BIN}, FLOOR_MUSL_BIN, true});
#endif
  contenders.insert(contenders.begin() + 1, extra.begin(), extra.end());
  // coreutils' timeout: a wrapper that relays its child's status but does
  // not watch its input.
  std::string timeout = which("timeout");
  if (!timeout.empty()) contenders.push_back({"timeout", {timeout, "1000"}, timeout, false});

  char tmp[] = "/tmp/tovlek-bench.XXXXXX";
  if (!mkdtemp(tmp)) return 1;
  const std::string scratch = tmp;
  std::vector<Row> rows;
  std::vector<std::string> notes;
  for (const auto& m : kMetrics) {
    if (only != 0 && only != m.id) continue;
    std::vector<const Contender*> who;
    for (const auto& c : contenders) {
      if (!m.needs_input || c.watches_input) who.push_back(&c);
    }
    Job job{m.id, m.needs_input, s, who, scratch, rows, notes};
    m.run(job);
  }
  std::string cleanup = "rm -rf " + scratch;
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "bench: could not remove %s\n", tmp);

  utsname u{};
  uname(&u);
  char date[32];
  time_t t = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d", gmtime(&t));
  printf("tovlek benchmark%s, %s, %ld cores, Linux %s\n\n", quick ? " (quick: too few rounds to quote)" : "",
         date, sysconf(_SC_NPROCESSORS_ONLN), u.release);
  printf("| metric |");
  for (const auto& c : contenders) printf(" %s |", c.name.c_str());
  size_t floors = 0;
  for (const auto& c : contenders) {
    if (is_floor(c)) printf(" tovlek / %s |", c.name.c_str()), floors++;
  }
  printf("\n|---|");
  for (size_t i = 0; i < contenders.size() + floors; i++) printf("---|");
  printf("\n");
  for (const auto& r : rows) print_row(r);
  printf("\n");
  for (const auto& n : notes) printf("%s\n", n.c_str());
  if (timeout.empty()) printf("Not installed, so not measured: timeout (apt-get install coreutils).\n");
  printf("n/a: the contender cannot do the job measured (only tovlek and the floor watch their input).\n");
  return 0;
}
