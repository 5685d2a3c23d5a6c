// Side-by-side benchmark of tovlek, the floor (the least code that does the
// job, dynamic and static) and coreutils' timeout, interleaved run by run so
// that the machine's drift hits every contender alike. Prints a markdown table.
// Asserts nothing: it measures.
//
//   bench [--quick] [--only N] [--with NAME=PATH]...
//
// --quick runs a few rounds of each metric, to show that it still works.
// --only runs metric N alone (6: the drain), with as many rounds as ever.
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
#include <functional>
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

// Starts argv with the given standard descriptors (and descriptor 3, if any),
// default signal dispositions and an empty mask.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err, int fd3 = -1) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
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

// Waits at most `ms` for pid to end; true with its status if it did.
bool wait_for(pid_t pid, int ms, int* status) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{fd, POLLIN, 0};
  bool ended = fd >= 0 && poll(&p, 1, ms) == 1;
  if (fd >= 0) close(fd);
  return ended && waitpid(pid, status, 0) == pid;
}


long proc_value(pid_t pid, const char* file, const char* key) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[512];
  long value = -1;
  size_t len = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, len) == 0) {
      value = atol(line + len);
      break;
    }
  }
  fclose(f);
  return value;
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
  bool na = false;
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

struct Row {
  std::string metric;
  std::string unit;
  std::function<double(const Stat&)> pick;
  std::map<std::string, Stat>* data;
  int digits;
};

std::string fmt(double x, int digits) {
  if (std::isnan(x)) return "n/a";
  char t[64];
  snprintf(t, sizeof t, "%.*f", digits, x);
  return t;
}

std::vector<Contender> contenders;

void print_row(const Row& r) {
  printf("| %s (%s) |", r.metric.c_str(), r.unit.c_str());
  auto value = [&](const std::string& name) -> double {
    auto it = r.data->find(name);
    if (it == r.data->end() || it->second.na || !it->second.text.empty()) return NAN;
    return r.pick(it->second);
  };
  for (const auto& c : contenders) {
    auto it = r.data->find(c.name);
    if (it != r.data->end() && !it->second.text.empty()) {
      printf(" %s |", it->second.text.c_str());
    } else {
      printf(" %s |", fmt(value(c.name), r.digits).c_str());
    }
  }
  double t = value("tovlek");
  for (const auto& c : contenders) {
    if (!c.name.starts_with("floor")) continue;
    double f = value(c.name);
    printf(" %s |", std::isnan(t) || std::isnan(f) || f == 0 ? "n/a" : (fmt(t / f, 2) + "x").c_str());
  }
  printf("\n");
}

// --- the metrics ------------------------------------------------------------------

using Results = std::map<std::string, Stat>;

template <class F>
void interleaved(int rounds, const std::vector<const Contender*>& who, F&& one) {
  for (int r = 0; r < rounds; r++) {
    for (size_t i = 0; i < who.size(); i++) one(*who[(i + static_cast<size_t>(r)) % who.size()]);
  }
}

std::vector<const Contender*> all_of(bool need_input) {
  std::vector<const Contender*> v;
  for (const auto& c : contenders) {
    if (!need_input || c.watches_input) v.push_back(&c);
  }
  return v;
}

// A contender that does not watch its input cannot do the job measured.
void mark_na(Results& res) {
  for (const auto& c : contenders) {
    if (!c.watches_input) res[c.name].na = true;
  }
}

// 1: running `true` under the wrapper, minus running it directly, paired.
Results spawn_and_relay(const Sizes& s) {
  Results res;
  interleaved(s.spawn_rounds, all_of(false), [&](const Contender& c) {
    Pipe in;
    int64_t t0 = now_ns();
    pid_t pid = spawn(cat(c.prefix, {"/bin/true"}), in.r, devnull(), devnull());
    waitpid(pid, nullptr, 0);
    int64_t t1 = now_ns();
    pid = spawn({"/bin/true"}, in.r, devnull(), devnull());
    waitpid(pid, nullptr, 0);
    int64_t t2 = now_ns();
    res[c.name].v.push_back(static_cast<double>((t1 - t0) - (t2 - t1)) / 1000.0);
  });
  return res;
}

// 2: the wrapper's own instructions for one such run (callgrind, wrapper only).
Results instructions(const std::string& tmp) {
  Results res;
  for (const auto& c : contenders) {
    Pipe in;
    std::string out = tmp + "/callgrind." + std::to_string(&c - contenders.data()) + ".%p";
    pid_t pid = spawn(cat({which("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out},
                          cat(c.prefix, {"/bin/true"})),
                      in.r, devnull(), devnull());
    waitpid(pid, nullptr, 0);
    std::string file = out.substr(0, out.size() - 2) + std::to_string(pid);
    if (FILE* f = fopen(file.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "summary:", 8) == 0 || strncmp(line, "totals:", 7) == 0) {
          res[c.name].v = {atof(strchr(line, ':') + 1)};
        }
      }
      fclose(f);
    }
  }
  tovlek_support::sweep_children();
  return res;
}

// Starts n wrappers, each with `stamp sleep` as its child, and waits until
// every child is running. Their standard input write ends are in `inputs`.
std::vector<pid_t> start_sleepers(const Contender& c, int n, std::vector<int>& inputs, int fd3 = -1) {
  Pipe ready;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) break;
    pids.push_back(spawn(cat(c.prefix, {STAMP_BIN, "sleep"}), p[0], ready.w, devnull(), fd3));
    close(p[0]);
    inputs.push_back(p[1]);
  }
  ready.close_w();
  std::vector<char> got(static_cast<size_t>(n));
  read_full(ready.r, got.data(), got.size());
  return pids;
}

void end_all(std::vector<int>& inputs) {
  for (int fd : inputs) close(fd);
  inputs.clear();
  tovlek_support::sweep_children();
}

// 3: peak RSS and PSS of the wrapper while its child sleeps, alone and per
// instance among many; also the shared objects it has loaded.
void memory(const Sizes& s, Results& rss1, Results& pss1, Results& pssn, Results& objects) {
  for (const auto& c : contenders) {
    std::vector<int> inputs;
    pid_t one = start_sleepers(c, 1, inputs)[0];
    rss1[c.name].v = {static_cast<double>(proc_value(one, "status", "VmHWM:"))};
    pss1[c.name].v = {static_cast<double>(proc_value(one, "smaps_rollup", "Pss:"))};
    objects[c.name].v = {static_cast<double>(shared_objects(one))};
    end_all(inputs);
    std::vector<pid_t> many = start_sleepers(c, s.memory_instances, inputs);
    double total = 0;
    for (pid_t pid : many) total += static_cast<double>(proc_value(pid, "smaps_rollup", "Pss:"));
    pssn[c.name].v = {total / static_cast<double>(many.size())};
    end_all(inputs);
  }
}

// 4: from the child's last instruction to waitpid on the wrapper returning.
Results exit_relay(const Sizes& s) {
  Results res;
  interleaved(s.latency_rounds, all_of(false), [&](const Contender& c) {
    Pipe in, out;
    pid_t pid = spawn(cat(c.prefix, {STAMP_BIN, "exit"}), in.r, out.w, devnull());
    out.close_w();
    waitpid(pid, nullptr, 0);
    int64_t t = now_ns();
    int64_t stamp;
    if (read_full(out.r, &stamp, sizeof stamp)) res[c.name].v.push_back(static_cast<double>(t - stamp) / 1000.0);
  });
  return res;
}

// 5: from the controller closing the pipe to the child's SIGHUP handler.
Results hang_up(const Sizes& s) {
  Results res;
  mark_na(res);
  interleaved(s.latency_rounds, all_of(true), [&](const Contender& c) {
    Pipe in, out;
    pid_t pid = spawn(cat(c.prefix, {STAMP_BIN, "hup"}), in.r, out.w, devnull());
    out.close_w();
    in.close_r();
    char r;
    if (!read_full(out.r, &r, 1)) return;
    int64_t t = now_ns();
    in.close_w();
    int64_t stamp;
    if (read_full(out.r, &stamp, sizeof stamp)) res[c.name].v.push_back(static_cast<double>(stamp - t) / 1000.0);
    waitpid(pid, nullptr, 0);
    tovlek_support::sweep_children();
  });
  return res;
}

// 6: input thrown away, through a pipe: GiB/s and CPU seconds per GiB.
void drain(const Sizes& s, Results& rate, Results& cpu, std::vector<Contender>& baselines) {
  mark_na(rate);
  mark_na(cpu);
  std::vector<const Contender*> who = all_of(true);
  for (const auto& b : baselines) who.push_back(&b);
  static char chunk[65536];
  interleaved(s.drain_runs, who, [&](const Contender& c) {
    Pipe in;
    std::vector<std::string> args = c.prefix;
    if (c.watches_input) args = cat(args, {STAMP_BIN, "sleep"});
    pid_t pid = spawn(args, in.r, devnull(), devnull());
    in.close_r();
    int64_t t0 = now_ns();
    for (long left = s.drain_bytes; left > 0; left -= static_cast<long>(sizeof chunk)) {
      if (write(in.w, chunk, sizeof chunk) <= 0) break;
    }
    in.close_w();
    rusage ru{};
    int status;
    wait4(pid, &status, 0, &ru);
    int64_t t1 = now_ns();
    double gib = static_cast<double>(s.drain_bytes) / static_cast<double>(1L << 30);
    rate[c.name].v.push_back(gib / (static_cast<double>(t1 - t0) / 1e9));
    double secs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    cpu[c.name].v.push_back(secs / gib);
    tovlek_support::sweep_children();
  });
}

// 7: CPU time and context switches over a quiet spell, child asleep.
void idle(const Sizes& s, Results& cpu, Results& switches) {
  std::vector<int> inputs;
  std::vector<std::pair<const Contender*, pid_t>> running;
  running.reserve(contenders.size());
  for (const auto& c : contenders) running.emplace_back(&c, start_sleepers(c, 1, inputs)[0]);
  auto ctx = [](pid_t pid) {
    return proc_value(pid, "status", "voluntary_ctxt_switches:") +
           proc_value(pid, "status", "nonvoluntary_ctxt_switches:");
  };
  std::vector<int64_t> cpu0, ctx0;
  for (auto& [c, pid] : running) cpu0.push_back(cpu_ns(pid)), ctx0.push_back(ctx(pid));
  usleep(static_cast<useconds_t>(s.idle_ms) * 1000);
  for (size_t i = 0; i < running.size(); i++) {
    pid_t pid = running[i].second;
    cpu[running[i].first->name].v = {static_cast<double>(cpu_ns(pid) - cpu0[i]) / 1000.0};
    switches[running[i].first->name].v = {static_cast<double>(ctx(pid) - ctx0[i])};
  }
  end_all(inputs);
}

// 8: many wrappers with sleeping children: from closing all their pipes to
// the last child gone. Every child holds a pipe whose end of file says so.
Results scale(const Sizes& s) {
  Results res;
  mark_na(res);
  interleaved(s.scale_runs, all_of(true), [&](const Contender& c) {
    Pipe alive;
    std::vector<int> inputs;
    start_sleepers(c, s.scale_instances, inputs, alive.w);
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
  return res;
}

// 9: the child exits after 200 ms while a writer floods the wrapper's input.
void flood(const Sizes& s, Results& latency, Results& status) {
  mark_na(latency);
  mark_na(status);
  interleaved(s.flood_runs, all_of(true), [&](const Contender& c) {
    Pipe in, out;
    pid_t pid = spawn(cat(c.prefix, {STAMP_BIN, "later", "200", "7"}), in.r, out.w, devnull());
    out.close_w();
    in.close_r();
    pid_t writer = fork();
    if (writer == 0) {
      static char chunk[65536];
      while (write(in.w, chunk, sizeof chunk) > 0) {
      }
      _exit(0);
    }
    in.close_w();
    int st = 0;
    bool ended = wait_for(pid, 2200, &st);
    int64_t t = now_ns();
    int64_t stamp = 0;
    if (ended && read_full(out.r, &stamp, sizeof stamp)) {
      latency[c.name].v.push_back(static_cast<double>(t - stamp) / 1000.0);
      status[c.name].v.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    } else {
      latency[c.name].text = "never (> 2 s)";
      status[c.name].text = "none";
    }
    kill(writer, SIGKILL);
    tovlek_support::sweep_children();
  });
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
    } else if (a == "--with" && i + 1 < argc && strchr(argv[i + 1], '=')) {
      std::string with = argv[++i];
      std::string path = with.substr(with.find('=') + 1);
      extra.push_back({with.substr(0, with.find('=')), {path}, path, true});
    } else {
      fprintf(stderr, "usage: bench [--quick] [--only N] [--with NAME=PATH]...\n");
      return 2;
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
  std::vector<Contender> baselines = {{"cat > /dev/null", {which("cat")}, which("cat"), false},
                                      {"dd bs=1024", {which("dd"), "bs=1024", "of=/dev/null", "status=none"},
                                       which("dd"), false}};

  char tmp[] = "/tmp/tovlek-bench.XXXXXX";
  if (!mkdtemp(tmp)) return 1;

  auto wanted = [&](int metric) { return only == 0 || only == metric; };
  Results spawn_r, instr, size, rss1, pss1, pssn, objects, relay, hup, rate, drain_cpu, idle_cpu,
      idle_ctx, scale_r, flood_lat, flood_status;
  if (wanted(1)) spawn_r = spawn_and_relay(s);
  if (wanted(2) && !which("valgrind").empty()) instr = instructions(tmp);
  for (const auto& c : contenders) {
    struct stat st {};
    stat(c.exe.c_str(), &st);
    if (wanted(2)) size[c.name].v = {static_cast<double>(st.st_size) / 1024.0};
  }
  if (wanted(3)) memory(s, rss1, pss1, pssn, objects);
  if (wanted(4)) relay = exit_relay(s);
  if (wanted(5)) hup = hang_up(s);
  if (wanted(6)) drain(s, rate, drain_cpu, baselines);
  if (wanted(7)) idle(s, idle_cpu, idle_ctx);
  if (wanted(8)) scale_r = scale(s);
  if (wanted(9)) flood(s, flood_lat, flood_status);
  std::string cleanup = std::string("rm -rf ") + tmp;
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
    if (c.name.starts_with("floor")) printf(" tovlek / %s |", c.name.c_str()), floors++;
  }
  printf("\n|---|");
  for (size_t i = 0; i < contenders.size() + floors; i++) printf("---|");
  printf("\n");
  auto med = [](const Stat& x) { return x.median(); };
  auto p99 = [](const Stat& x) { return x.pct(99); };
  std::vector<Row> rows = {
      {"1 spawn and relay, median", "µs over `true`", med, &spawn_r, 0},
      {"1 spawn and relay, p99", "µs over `true`", p99, &spawn_r, 0},
      {"2 instructions", "callgrind", med, &instr, 0},
      {"2 binary size", "KiB", med, &size, 0},
      {"2 shared objects loaded", "count", med, &objects, 0},
      {"3 peak RSS, alone", "KiB", med, &rss1, 0},
      {"3 PSS, alone", "KiB", med, &pss1, 0},
      {"3 PSS per instance of " + std::to_string(s.memory_instances), "KiB", med, &pssn, 0},
      {"4 exit relay, median", "µs", med, &relay, 1},
      {"4 exit relay, p99", "µs", p99, &relay, 1},
      {"5 hang-up, median", "µs", med, &hup, 1},
      {"5 hang-up, p99", "µs", p99, &hup, 1},
      {"6 drain", "GiB/s", med, &rate, 2},
      {"6 drain CPU", "s per GiB", med, &drain_cpu, 3},
      {"7 idle CPU over " + std::to_string(s.idle_ms) + " ms", "µs", med, &idle_cpu, 0},
      {"7 idle context switches", "count", med, &idle_ctx, 0},
      {"8 scale: " + std::to_string(s.scale_instances) + " hang-ups, last child gone", "ms", med, &scale_r, 1},
      {"9 flood: relay after the child's exit", "µs", med, &flood_lat, 0},
      {"9 flood: status relayed (child exits 7)", "status", med, &flood_status, 0},
  };
  for (const auto& r : rows) {
    if (wanted(r.metric[0] - '0')) print_row(r);
  }
  printf("\nDrain baselines: ");
  for (const auto& b : baselines) {
    printf("%s %s GiB/s, %s s CPU per GiB; ", b.name.c_str(), fmt(rate[b.name].median(), 2).c_str(),
           fmt(drain_cpu[b.name].median(), 3).c_str());
  }
  printf("\n");
  if (timeout.empty()) printf("Not installed, so not measured: timeout (apt-get install coreutils).\n");
  printf("n/a: the contender cannot do the job measured (only tovlek and the floor watch their input).\n");
  return 0;
}
