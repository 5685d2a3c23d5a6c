/*
 * Runs tovlek as a child process, plain, under valgrind or under an emulator, and gives the tests
 * what they need to feed it and watch it. Tovlek::start forks and executes the binary with its
 * output on pipes; the waits of Proc then read those pipes into buffers that are searched and
 * never emptied. The free helpers poll /proc, descriptor flags and queues until a state shows. All
 * these waits share one flag: the first that misses its deadline makes the later ones of the same
 * case give up almost at once. Descriptors and temporary paths are recorded as they are made, and
 * TearDown releases them.
 */
#include "harness.h"

#include "support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <link.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tovlek_test {

namespace {

// Set by the first wait of a case that misses its deadline; cleared as the
// next case starts.
bool missed_one = false;

std::string within() {
  return missed_one ? "at once, an earlier wait of this case having missed its deadline"
                    : "within " + std::to_string(kBound.count()) + " s";
}

}  // namespace

// After a miss the deadline is already past, so a hung case costs one kBound and not one for each
// wait. The loops built on it still look at their condition once before they give up.
Clock::time_point bound_from_now() { return missed_one ? Clock::now() : Clock::now() + kBound; }

void missed() { missed_one = true; }

namespace {

// Clamped at 0, because poll takes a negative timeout as no timeout at all. Less than a
// millisecond left also counts as 0.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// End stands for more than end of file: a descriptor below 0, a failed poll and a failed read give
// it too.
enum class Got { Data, End, Deadline };

// Appends what `fd` has to `buf`, waiting at most until `deadline`.
Got fill(int fd, std::string& buf, Clock::time_point deadline) {
  // poll skips a negative descriptor and would sit out the whole timeout, so this case is answered
  // first.
  if (fd < 0) return Got::End;
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, ms_left(deadline));
  if (ready == 0) return Got::Deadline;
  if (ready < 0) return Got::End;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  // A read error ends the stream as well: the master of a terminal gives EIO, not 0, once the
  // other side is closed.
  if (n <= 0) return Got::End;
  buf.append(chunk, static_cast<size_t>(n));
  return Got::Data;
}

// Everything up to end of file. A deadline is a failure, never an end: what
// a hung run wrote so far must not pass for all it would write.
std::string slurp(int fd, std::string& buf, const char* what) {
  // One deadline for the whole stream, so a process that keeps trickling output cannot put it off.
  auto deadline = bound_from_now();
  for (;;) {
    Got got = fill(fd, buf, deadline);
    if (got == Got::End) return buf;
    if (got == Got::Deadline) {
      ADD_FAILURE() << what << " did not reach end of file " << within() << "; so far:\n" << buf;
      missed();
      return buf;
    }
  }
}

// Takes a status from waitpid for a process that has ended; a stopped one has neither an exit
// status nor a terminating signal to decode.
int decoded(int status) {
  return WIFSIGNALED(status) ? killed_by(WTERMSIG(status)) : WEXITSTATUS(status);
}

// The ELF machine of this very program.
int own_machine() {
  ElfW(Ehdr) eh{};
  FILE* f = fopen("/proc/self/exe", "rb");
  // The header starts zeroed and EM_NONE is 0, so a file that cannot be opened and one cut short
  // give the same answer.
  if (f && fread(&eh, sizeof eh, 1, f) != 1) eh.e_machine = EM_NONE;
  if (f) fclose(f);
  return eh.e_machine;
}

}  // namespace

// An empty variable counts as unset.
std::string tovlek_bin() {
  const char* bin = getenv("TOVLEK_UNDER_TEST");
  return bin && *bin ? bin : TOVLEK_BIN;
}

// Builds the line expected on standard error. For ("read", 5) it runs the helper with the argument
// 5 and puts "tovlek read: " before the first line it prints. fgets keeps the newline, so the
// result compares with the whole of all_err().
std::string failure(const char* call, int err) {
  // The dynamic binary uses the system's C library, the static one the
  // static build's; a build for another architecture names a helper of
  // this machine's with its C library in TOVLEK_STRERROR.
  const char* helper = getenv("TOVLEK_STRERROR");
  if (!helper || !*helper) helper = interposable() ? STRERROR_DYNAMIC_BIN : STRERROR_BIN;
  std::string cmd = std::string(helper) + " " + std::to_string(err);
  std::string text;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char line[256];
    if (fgets(line, sizeof line, f)) text = line;
    pclose(f);
  }
  EXPECT_FALSE(text.empty()) << cmd;
  return std::string("tovlek ") + call + ": " + text;
}

// Reads the class byte of the ELF identification, which has the same place in 32-bit and 64-bit
// files. A binary that cannot be read counts as not wide.
bool wide_words() {
  FILE* f = fopen(tovlek_bin().c_str(), "rb");
  if (!f) return false;
  unsigned char ident[EI_NIDENT] = {};
  bool wide = fread(ident, sizeof ident, 1, f) == 1 && ident[EI_CLASS] == ELFCLASS64;
  fclose(f);
  return wide;
}

bool interposable() {
  // A dynamic executable of this machine's kind has a program interpreter,
  // whatever it is called (ld-linux-x86-64.so.2, ld64.so.2 on ppc64le); a
  // static one has none.
  FILE* f = fopen(tovlek_bin().c_str(), "rb");
  if (!f) return false;
  ElfW(Ehdr) eh{};
  bool interp = false;
  // Class and machine are compared before e_phoff is used: the structures here have this program's
  // own layout, and would misread the header of a file of the other class.
  if (fread(&eh, sizeof eh, 1, f) == 1 && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      eh.e_machine == own_machine() && fseek(f, static_cast<long>(eh.e_phoff), SEEK_SET) == 0) {
    ElfW(Phdr) ph{};
    for (int i = 0; i < eh.e_phnum && fread(&ph, sizeof ph, 1, f) == 1; i++) {
      interp = interp || ph.p_type == PT_INTERP;
    }
  }
  fclose(f);
  return interp;
}

// Set but empty counts as set here, unlike the other variables.
bool under_valgrind() { return getenv("TOVLEK_VALGRIND") != nullptr; }

namespace {

std::string emulator() {
  const char* e = getenv("TOVLEK_EMULATOR");
  return e ? e : "";
}

std::string real_path(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? real : "";
}

// The program the kernel runs for the binary under test, or "" where it
// runs none: the binary itself, or the emulator that binfmt_misc puts
// before it. A run with the probe as the child shows it while it lasts.
std::string started_as() {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return "";
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return "";
  }
  std::string bin = tovlek_bin();
  std::string child = probe();
  pid_t pid = fork();
  if (pid == 0) {
    tovlek_support::reset_child(in[0], out[1], 2);
    execl(bin.c_str(), bin.c_str(), child.c_str(), "pid", "ready", "wait", nullptr);
    _exit(kCannotStart);
  }
  // With our copies of the child's ends closed, a run that fails to start shows as end of file in
  // await_line, not as a wait for the deadline.
  close(in[0]);
  close(out[1]);
  Proc p{pid, out[0]};
  bool ready = p.await_line("ready");
  // Read while the run still lasts: the exe link can no longer be followed once the process has
  // ended.
  std::string exe = ready ? real_path("/proc/" + std::to_string(pid) + "/exe") : "";
  close(in[1]);  // the hang-up ends the run
  p.wait();
  // The probe, hung up, is handed back to us: reaped here, so that no test
  // takes it for a command of its own.
  if (ready) await_exit(std::stoi(p.field("pid")));
  // Closed by hand, since neither this pipe nor this Proc belongs to a Tovlek fixture that would
  // do it.
  close(out[0]);
  return exe;
}

}  // namespace

// Found once and kept for the life of the runner. No emulator named means None; a binary the
// kernel cannot start needs the emulator put before it, so Explicit. Otherwise the run's exe link
// decides: the binary itself means None, another program means Binfmt. started_as forks on its own
// because Tovlek::start calls this function and would re-enter the initializer.
Emulation emulation() {
  static const Emulation way = [] {
    if (emulator().empty()) return Emulation::None;
    const char* forced = getenv("TOVLEK_EMULATION");
    if (forced && std::string(forced) == "explicit") return Emulation::Explicit;
    std::string exe = started_as();
    if (exe.empty()) return Emulation::Explicit;
    return exe == real_path(tovlek_bin()) ? Emulation::None : Emulation::Binfmt;
  }();
  return way;
}

std::string emulation_said() {
  std::string bin = tovlek_bin();
  switch (emulation()) {
    case Emulation::None:
      return bin + ": run by the kernel natively" +
             (emulator().empty() ? "" : ", without " + emulator());
    case Emulation::Binfmt:
      return bin + ": run under " + emulator() + " by the kernel, through binfmt_misc";
    case Emulation::Explicit:
      return bin + ": run under " + emulator() + ", which the harness starts";
  }
  return bin;
}

namespace {

// The supervisor's part of a valgrind log must show no error and no
// descriptor left open that it did not inherit.
void check_valgrind_log(const std::string& path, pid_t pid) {
  FILE* f = fopen(path.c_str(), "r");
  // ASSERT_NE returns from the function it stands in, which is why this helper returns void.
  ASSERT_NE(f, nullptr) << path;
  // valgrind puts the process ID before each line. For pid 123 only lines that start with "==123==
  // " count, so what a forked child logs to the same descriptor is passed over.
  std::string own = "==" + std::to_string(pid) + "== ";
  std::string text;
  char line[1024];
  bool summary = false;
  std::string opened;  // the descriptor whose origin comes on the next line
  while (fgets(line, sizeof line, f)) {
    std::string l = line;
    if (!l.starts_with(own)) continue;
    l = l.substr(own.size());
    text += l;
    if (l.starts_with("ERROR SUMMARY: ")) {
      summary = true;
      EXPECT_TRUE(l.starts_with("ERROR SUMMARY: 0 errors")) << l;
    }
    // Looked at before `opened` is set below, so that the line naming a descriptor is not taken
    // for its own origin. "Open file descriptor 5" sets it, and the next line of this process is
    // judged and clears it.
    if (!opened.empty()) {
      // Its signalfd is its own, close-on-exec, and ends with it; moved out
      // of a hole of the standard three, it was made by fcntl.
      bool own_signalfd = l.find(": signalfd (") != std::string::npos ||
                          l.find(": __fcntl64_nocancel_adjusted (") != std::string::npos;
      EXPECT_TRUE(l.find("<inherited from parent>") != std::string::npos || own_signalfd)
          << "tovlek left " << opened << " open:\n" << l;
      opened.clear();
    }
    if (l.starts_with("Open file descriptor ")) opened = l;
  }
  fclose(f);
  // Without a summary the checks above may have seen nothing, so its absence is a failure too.
  EXPECT_TRUE(summary) << "no valgrind summary for " << pid << ":\n" << text;
}

}  // namespace

// The newline put in front lets the first line match like any other, and `want` must be a whole
// line: "ready" is found in "ready\n" but not in "already\n". The buffer is searched before each
// read, so a line that came during an earlier wait is found at once.
bool Proc::await_line(const std::string& want) {
  auto deadline = bound_from_now();
  for (;;) {
    if (("\n" + outbuf).find("\n" + want + "\n") != std::string::npos) return true;
    Got got = fill(out, outbuf, deadline);
    if (got == Got::Deadline) {
      ADD_FAILURE() << "no line \"" << want << "\" " << within();
      missed();
    }
    if (got != Got::Data) return false;
  }
}

// Waits for the newline after the value too: "pid=12" may be the first part of "pid=123\n", and
// field() would return it cut short.
bool Proc::await_field(const std::string& key) {
  auto deadline = bound_from_now();
  for (;;) {
    std::string text = "\n" + outbuf;
    auto at = text.find("\n" + key + "=");
    if (at != std::string::npos && text.find('\n', at + 1) != std::string::npos) return true;
    Got got = fill(out, outbuf, deadline);
    if (got == Got::Deadline) {
      ADD_FAILURE() << "no line \"" << key << "=...\" " << within();
      missed();
    }
    if (got != Got::Data) return false;
  }
}

std::string Proc::field(const std::string& key) const {
  std::string text = "\n" + outbuf;
  auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "(missing)";
  // Skips the newline, the key and the equals sign. For "pid" in "\npid=42\n" the match is at 0,
  // the value starts at 5, and it runs to the next newline: "42".
  at += key.size() + 2;
  std::string value = text.substr(at, text.find('\n', at) - at);
  // valgrind's log descriptor is the harness's, not the supervisor's.
  std::string vgfd = std::to_string(kValgrindLogFd) + " ";
  if (key == "fds" && under_valgrind() && value.find(vgfd) != std::string::npos) {
    value.erase(value.find(vgfd), vgfd.size());
  }
  return value;
}

// Polls with WNOHANG so that the deadline can be kept, and checks at least once even if it has
// passed. A process that outlasts it is sent SIGKILL and gives kTimedOut, which is no status of
// its own.
int await_exit(pid_t pid) {
  auto deadline = bound_from_now();
  int status = 0;
  do {
    if (waitpid(pid, &status, WNOHANG) == pid) return decoded(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (Clock::now() < deadline);
  ADD_FAILURE() << "process " << pid << " did not end " << within();
  missed();
  kill(pid, SIGKILL);
  return kTimedOut;
}

int Proc::wait() const {
  int status = await_exit(pid);
  // A process killed at the deadline never got to write its summary, so its log is not judged.
  // vgpid is set where valgrind runs in another process than `pid`, as start_job does.
  if (status != kTimedOut && !vglog.empty()) check_valgrind_log(vglog, vgpid ? vgpid : pid);
  return status;
}

// The pipe ends only when its last writer closes it, so a command that outlives tovlek and holds
// the descriptor keeps this waiting.
std::string Proc::all_out() { return slurp(out, outbuf, "standard output"); }
std::string Proc::all_err() { return slurp(err, errbuf, "standard error"); }

// Commands that outlive tovlek become our children because main makes the runner a subreaper.
// waitpid(-1) takes any child that has ended, and the status of one in procs_ is passed over, so
// call wait() on those first.
int Tovlek::reap_orphan() {
  auto deadline = bound_from_now();
  do {
    int status = 0;
    pid_t got = waitpid(-1, &status, WNOHANG);
    bool ours = std::any_of(procs_.begin(), procs_.end(), [got](const Proc& p) { return p.pid == got; });
    if (got > 0 && !ours) return decoded(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (Clock::now() < deadline);
  ADD_FAILURE() << "no command handed back to us ended " << within();
  missed();
  return kTimedOut;
}

// On false the case is already marked skipped or failed, and the caller should return. The child's
// exit status tells a setup that this machine cannot provide, which skips, from a start that went
// wrong, which fails.
bool Tovlek::await_ready(Proc& p, const std::string& line) {
  if (p.await_line(line)) return true;
  int status = p.wait();
  const char* unmade = status == kNoNamespace ? "no mount namespace can be made here to hide /proc"
                       : status == kNoFilter  ? "no seccomp filter can be installed here"
                       : status == kNoSession ? "no terminal session can be made here"
                       : status == kNoPidNamespace ? "no PID namespace can be made here"
                                              : nullptr;
  if (unmade) {
    // GTEST_SKIP returns without a value, which a function returning bool cannot do, hence the
    // lambda around it.
    [unmade] { GTEST_SKIP() << unmade; }();
  } else {
    ADD_FAILURE() << "the child did not start (status " << status << "): " << p.all_err();
  }
  return false;
}

Proc& Tovlek::start(const Options& o) {
  std::vector<std::string> args;
  std::string vglog;
  int vgfd = -1;
  if (under_valgrind()) {
    // Numbered by the runs started so far, valgrind.0 and then valgrind.1, so that two runs in one
    // case do not overwrite each other's log.
    vglog = temp_path(("valgrind." + std::to_string(procs_.size())).c_str());
    vgfd = open(vglog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    args = {"valgrind", "--tool=memcheck", "--track-fds=yes",
            "--log-fd=" + std::to_string(kValgrindLogFd)};
  }
  // The order is that of execution: valgrind if any, then the emulator, then the binary. Under
  // Binfmt the kernel adds the emulator itself.
  if (emulation() == Emulation::Explicit) args.emplace_back(emulator());
  args.emplace_back(tovlek_bin());
  args.insert(args.end(), o.args.begin(), o.args.end());
  auto argv = tovlek_support::argv_of<std::vector<char*>>(args);

  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  for (const auto& add : o.env) {
    // The name keeps its equals sign, so "A=1" replaces "A=0" but leaves "AB=0" alone. Each
    // addition must contain one: without it the name is empty, and every entry starts with that.
    auto name = add.substr(0, add.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(add);
  }
  auto envp = tovlek_support::argv_of<std::vector<char*>>(env);

  int out[2];
  int err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // A known signal state, whatever the test runner was started with, and
    // nothing the runner left open; setup may add more.
    tovlek_support::reset_child(o.in, out[1], err[1]);
    // The duplicate does not inherit close-on-exec, so it survives into valgrind while the
    // original descriptor closes.
    if (vgfd >= 0) dup2(vgfd, kValgrindLogFd);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(kNoWorkingDirectory);
    // Runs in the child after the redirections and the change of directory, so it can act on
    // descriptor 0. It may fork, as lead does; the process that returns from it is the one that
    // becomes tovlek.
    if (o.setup) o.setup();
    execvpe(argv[0], argv.data(), envp.data());
    _exit(kCannotStart);
  }
  // While we held the write ends, all_out and all_err could never reach end of file.
  close(out[1]);
  close(err[1]);
  if (vgfd >= 0) close(vgfd);
  procs_.push_back(Proc{pid, keep(out[0]), keep(err[0]), "", "", vglog});
  return procs_.back();
}

pid_t Tovlek::fork_helper(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit, not exit: the helper must not flush output buffers copied from the runner or run its
    // exit handlers.
    _exit(0);
  }
  return pid;
}

int Tovlek::keep(int fd) {
  fds_.push_back(fd);
  return fd;
}

void Tovlek::drop(int fd) {
  // Forgotten before it is closed: TearDown would otherwise close the number again, and by then it
  // may belong to another open file.
  std::erase(fds_, fd);
  close(fd);
}

int Tovlek::open_pipe(int& ctl) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  ctl = keep(p[1]);
  return keep(p[0]);
}

int Tovlek::open_socket(int& ctl) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ctl = keep(sv[1]);
  return keep(sv[0]);
}

int Tovlek::open_terminal(int& ctl, termios& tio) {
  int terminal = -1;
  EXPECT_EQ(openpty(&ctl, &terminal, nullptr, nullptr, nullptr), 0);
  // openpty takes no flags, so close-on-exec is set on both ends afterwards.
  fcntl(keep(ctl), F_SETFD, FD_CLOEXEC);
  fcntl(keep(terminal), F_SETFD, FD_CLOEXEC);
  EXPECT_EQ(tcgetattr(terminal, &tio), 0);
  return terminal;
}

int Tovlek::open_file(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
  return keep(fd);
}

std::string Tovlek::temp_path(const char* name) {
  if (tmpdir_.empty()) {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char dir[] = "/tmp/tovlek-test.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    tmpdir_ = dir;
  }
  return tmpdir_ + "/" + name;
}

std::string Tovlek::write_file(const char* name, const std::string& text, mode_t mode) {
  std::string path = temp_path(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The umask can take bits from the mode given to open, and a file that already existed keeps its
  // old mode; chmod sets exactly the mode asked for.
  chmod(path.c_str(), mode);
  return path;
}

// The name is fixed, so a second call in the same case truncates and rewrites the file that the
// first descriptor has open.
int Tovlek::file_with(const std::string& data) {
  return open_file(write_file("input", data, 0600).c_str(), O_RDONLY);
}

int Tovlek::open_fifo(const char* name, std::string& path, bool nonblocking) {
  path = temp_path(name);
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  // A blocking open for reading would wait for a writer that does not exist yet. The flag is taken
  // off again below unless the caller wants it.
  int in = open_file(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (!nonblocking) {
    EXPECT_EQ(fcntl(in, F_SETFL, status_flags(in) & ~O_NONBLOCK), 0);
  }
  return in;
}

void Tovlek::SetUp() {
  missed_one = false;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string why = skip_here(std::string(info->test_suite_name()) + "." + info->name());
  if (!why.empty()) GTEST_SKIP() << why;
}

void Tovlek::TearDown() {
  // Children go first, before the descriptors they talk to and the directory they may still write
  // in.
  tovlek_support::sweep_children();
  for (int fd : fds_) close(fd);
  if (!tmpdir_.empty()) {
    std::string cmd = "rm -rf '" + tmpdir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
}

// Gives the letter after the command name, 'S' for "42 (probe) S 1", or 0 when there is no such
// process. One that has ended but is not reaped still shows, as 'Z'.
char state_of(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  char s = 0;
  if (FILE* f = fopen(path.c_str(), "r")) {
    if (fscanf(f, "%*d (%*[^)]) %c", &s) != 1) s = 0;
    fclose(f);
  }
  return s;
}

// CPU time so far, in clock ticks (user and system).
long cpu_ticks(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char text[1024] = {};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  // Fields 14 and 15, counted after the command name's closing parenthesis.
  const char* at = strrchr(text, ')');
  long utime = 0;
  long stime = 0;
  // `at + 2` is the state, field 3. Eleven fields, 3 to 13, are read and dropped, and only the two
  // kept ones count in sscanf's result.
  if (!at || sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

long voluntary_switches(pid_t pid) {
  char value[64];
  return tovlek_support::status_field(pid, "voluntary_ctxt_switches", value, sizeof value) ? atol(value) : -1;
}

char await_state(pid_t pid, const char* states) {
  auto deadline = bound_from_now();
  do {
    char s = state_of(pid);
    // strchr also finds the terminating zero, so without the first test a process that is gone
    // would match any `states`.
    if (s != 0 && strchr(states, s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (Clock::now() < deadline);
  // Adds no failure of its own: the 0 returned is for the caller to check. The await_ functions
  // for flags, queues and files below likewise only return false.
  missed();
  return 0;
}

long sleeping_in(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  long nr = -1;
  if (FILE* f = fopen(path.c_str(), "r")) {
    // The file starts with a call number only while the process is blocked; for one on the CPU it
    // holds the word "running", which does not parse and gives -1.
    if (fscanf(f, "%ld", &nr) != 1) nr = -1;
    fclose(f);
  }
  return nr;
}

bool is_wait(long call) {
#if defined(__x86_64__)
  if (call == 309 || call == 414) return true;
#endif
#ifdef SYS_ppoll
  if (call == SYS_ppoll) return true;
#endif
  return false;
}

long await_asleep_in_wait(pid_t pid) {
  auto deadline = bound_from_now();
  long call = sleeping_in(pid);
  // Both must hold: the number tells which call it is in, the state that it sleeps there. On a
  // missed deadline the last number seen is returned, so the caller has to check it with is_wait;
  // a process that ended gives -1.
  while (!(is_wait(call) && state_of(pid) == 'S') && running(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    call = sleeping_in(pid);
  }
  if (running(pid) && !is_wait(call)) missed();
  return running(pid) ? call : -1;
}

std::vector<pid_t> children_of(pid_t pid) {
  // Lists the children forked by the main thread. A file that cannot be opened gives the same
  // empty list as no children.
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::vector<pid_t> kids;
  if (FILE* f = fopen(path.c_str(), "r")) {
    int kid;
    while (fscanf(f, "%d", &kid) == 1) kids.push_back(kid);
    fclose(f);
  }
  return kids;
}

std::string core_files(const std::string& dir) {
  std::string names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strncmp(e->d_name, "core", 4) == 0) names += std::string(e->d_name) + " ";
    }
    closedir(d);
  }
  return names;
}

std::string mask_hex(std::initializer_list<int> sigs) {
  unsigned long long bits = 0;
  // Signal n is bit n - 1, as in the masks of /proc/PID/status: SIGHUP (1) and SIGINT (2) give 3,
  // printed as 0000000000000003.
  for (int s : sigs) bits |= 1ULL << (s - 1);
  char text[32];
  snprintf(text, sizeof text, "%016llx", bits);
  return text;
}

// The flags belong to the open file, not the descriptor, so a change tovlek makes through its copy
// shows in ours.
int status_flags(int fd) { return fcntl(fd, F_GETFL); }

bool await_flags(int fd, int flags) {
  auto deadline = bound_from_now();
  while (status_flags(fd) != flags) {
    if (Clock::now() >= deadline) {
      missed();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool await_drained(int fd) {
  auto deadline = bound_from_now();
  int left = 1;
  // A failing ioctl also ends the loop, and counts as drained.
  while (ioctl(fd, FIONREAD, &left) == 0 && left > 0) {
    if (Clock::now() >= deadline) {
      missed();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits for the name only; the file may still be empty when this returns.
bool await_file(const std::string& path) {
  auto deadline = bound_from_now();
  while (access(path.c_str(), F_OK) != 0) {
    if (Clock::now() >= deadline) {
      missed();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> preloaded(const std::string& mode, const std::string& mark) {
  // The last entry stops AddressSanitizer from refusing to start because its runtime is not first
  // in the list of libraries, where the preloaded one stands.
  return {std::string("LD_PRELOAD=") + PRELOAD_LIB, "PRELOAD_MODE=" + mode, "PRELOAD_MARK=" + mark,
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

std::string sent(pid_t pid, const std::vector<int>& sigs) {
  std::string log;
  // The log expected for signals sent in this order: pid 42 with 1 and 18 gives "kill 42 1\nkill
  // 42 18\n".
  for (int sig : sigs) log += "kill " + std::to_string(pid) + " " + std::to_string(sig) + "\n";
  return log;
}

std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
  }
  return text;
}

bool type(int master, const std::string& text) {
  if (write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  // Waits for the terminal to echo the text, which shows that it has taken it in. Only the part
  // before the newline is looked for, as the newline may come back as "\r\n". The terminal must
  // have echo on.
  std::string want = text.substr(0, text.find('\n'));
  std::string echo;
  auto deadline = bound_from_now();
  while (echo.find(want) == std::string::npos) {
    Got got = fill(master, echo, deadline);
    if (got == Got::Deadline) missed();
    if (got != Got::Data) return false;
  }
  return true;
}

namespace {

// In the new process before exec, a shell's part: lead a session whose
// controlling terminal is descriptor 0, start tovlek (the process that goes
// on to exec) in a process group of its own, in the foreground or not, say
// "tovlek=PID", and end as tovlek ended.
void lead(Job job) {
  // A gate: tovlek's read on it returns at end of file, when the leader closes its write end after
  // the job is set up.
  int go[2];
  // setsid comes first, because only a session leader without a controlling terminal can take one.
  if (setsid() == -1 || ioctl(0, TIOCSCTTY, 0) == -1 || pipe2(go, O_CLOEXEC) == -1) {
    _exit(kNoSession);
  }
  pid_t tovlek = fork();
  if (tovlek == -1) _exit(kNoSession);
  if (tovlek == 0) {
    // Not a step before the job is set up.
    setpgid(0, 0);
    // Its own copy of the write end would keep the read below from ever ending.
    close(go[1]);
    char byte;
    (void)!read(go[0], &byte, 1);
    close(go[0]);
    return;
  }
  close(go[0]);
  // Set from both sides, so the group exists before the terminal is handed to it, whichever
  // process runs first.
  setpgid(tovlek, tovlek);
  // The terminal is handed on and taken back from the background.
  signal(SIGTTOU, SIG_IGN);
  if (job != Job::Background) tcsetpgrp(0, tovlek);
  char line[32];
  int len = snprintf(line, sizeof line, "tovlek=%d\n", static_cast<int>(tovlek));
  (void)!write(1, line, static_cast<size_t>(len));
  // Opens the gate. The "tovlek=" line is already written, so it comes before anything tovlek
  // prints.
  close(go[1]);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked, a SIGUSR1 that comes before sigwait stays pending instead of killing the leader.
  // tovlek was forked earlier and does not inherit the mask.
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  int status = 0;
  for (;;) {
    // Only Job::Shell asks to hear of stops; for the other jobs this returns when tovlek has
    // ended.
    if (waitpid(tovlek, &status, job == Job::Shell ? WUNTRACED : 0) == -1) {
      if (errno == EINTR) continue;
      break;
    }
    if (!WIFSTOPPED(status)) break;
    // A stopped job, as a shell treats it: the terminal is taken back, the stop is reported as
    // "stopped=SIGNAL", and SIGUSR1 from the test then acts as fg.
    tcsetpgrp(0, getpgrp());
    len = snprintf(line, sizeof line, "stopped=%d\n", WSTOPSIG(status));
    (void)!write(1, line, static_cast<size_t>(len));
    int sig;
    sigwait(&usr1, &sig);
    // The terminal goes back before SIGCONT, so that the group wakes up already in the foreground.
    tcsetpgrp(0, tovlek);
    kill(-tovlek, SIGCONT);
  }
  // Our own exit hangs up the terminal's foreground group: let it be ours.
  tcsetpgrp(0, getpgrp());
  // Dying as tovlek died, with no core file that would replace the others.
  prctl(PR_SET_DUMPABLE, 0);
  if (WIFSIGNALED(status)) raise(WTERMSIG(status));
  _exit(WEXITSTATUS(status));
}

}  // namespace

Proc& start_job(Tovlek& t, Options o, Job job) {
  // Copied out first, because o.setup is about to be replaced by the function that calls it. It
  // runs in the leader before lead forks, so signals it ignores are ignored in tovlek too.
  std::function<void()> first = o.setup;
  o.setup = [first, job] {
    if (first) first();
    lead(job);
  };
  // p.pid is the session leader's, whose end repeats tovlek's; tovlek's own pid is in the field
  // "tovlek".
  Proc& p = t.start(o);
  // valgrind runs tovlek, not the leader that the harness started: its log
  // names tovlek's pid.
  if (under_valgrind() && p.await_field("tovlek")) p.vgpid = std::stoi(p.field("tovlek"));
  return p;
}

sockaddr_in loopback() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int listening_tcp(Tovlek& t, sockaddr_in& addr) {
  int s = t.keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr = loopback();
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(listen(s, 4), 0);
  // loopback() leaves the port 0, so bind picks a free one; this reads it back into `addr` for the
  // client to connect to.
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return s;
}

int open_tcp(Tovlek& t, int& server) {
  sockaddr_in addr{};
  int listener = listening_tcp(t, addr);
  int client = t.keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection from the listener's queue, so connect returns before
  // accept4 is called and one thread can do both.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  server = t.keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(server, 0);
  return client;
}

void become_nobody() {
  // The user ID goes last: once it is dropped, the process may no longer change its groups. Real,
  // effective and saved IDs are all set, so root cannot be taken back. Only for a forked child, as
  // a failure ends the process.
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
    _exit(kCannotStart);
  }
}

namespace {

// Skips the case from a helper, saying why; the helper then returns.
void skip(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

Proc* start_unsignallable(Tovlek& t, int in) {
  if (geteuid() != 0) {
    skip("needs root, to make a set-user-ID command and drop to uid 65534");
    return nullptr;
  }
  std::string setuid_probe = t.temp_path("setuid-probe");
  std::string copy = "cp " + probe() + " " + setuid_probe;
  // A copy, because dirname may write into its argument. mkdtemp makes the directory with mode
  // 0700, and uid 65534 could not reach the probe in it without the chmod below.
  std::string dir = setuid_probe;
  if (system(copy.c_str()) != 0 || chmod(setuid_probe.c_str(), 04755) != 0 ||
      chmod(dirname(dir.data()), 0755) != 0) {
    ADD_FAILURE() << "no set-user-ID copy of the probe could be made at " << setuid_probe;
    return nullptr;
  }
  Proc& p = t.start({.args = {setuid_probe, "root", "pid", "ready", "wait"},
                     .in = in,
                     .setup = become_nobody});
  if (p.await_line("ready")) return &p;
  int status = p.wait();
  if (status == kCannotStart) {
    skip("uid 65534 cannot be taken here");
  } else {
    skip("the set-user-ID copy did not run as root here (a nosuid mount?): " + std::to_string(status));
  }
  return nullptr;
}

}  // namespace tovlek_test

int main(int argc, char** argv) {
  // CI may start us with standard descriptors closed; give them something so
  // that the descriptors a test opens never land on 0, 1 or 2.
  for (int fd = 0; fd < 3; fd++) {
    // open takes the lowest free descriptor, and the loop goes upwards, so each gap is filled with
    // exactly `fd`.
    if (fcntl(fd, F_GETFD) == -1) open("/dev/null", O_RDWR);
  }
  // Commands orphaned when tovlek ends are handed to this process instead of init; reap_orphan and
  // started_as depend on it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A write to a pipe or socket whose reader has gone then fails with EPIPE in the one test,
  // instead of killing the whole runner.
  signal(SIGPIPE, SIG_IGN);
  // --emulation: says how the binary under test runs, and nothing else.
  if (argc == 2 && std::string(argv[1]) == "--emulation") {
    printf("%s\n", tovlek_test::emulation_said().c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
