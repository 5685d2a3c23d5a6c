// What the test files share beside the harness: the surroundings that take
// something away from tovlek, set up in the new process just before it execs
// tovlek, and the wait for what was fed to be read.
#include "harness.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace tovlek_test {

void hide_proc() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    _exit(kNoNamespace);
  }
}

bool await_drained(int fd) {
  auto deadline = Clock::now() + kBound;
  int left = 1;
  while (ioctl(fd, FIONREAD, &left) == 0 && left > 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tovlek_test
