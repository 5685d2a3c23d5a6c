// Surroundings that take something away from tovlek, set up in the new
// process just before it execs tovlek.
#include "harness.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tovlek_test {

void hide_proc() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    _exit(kNoNamespace);
  }
}

}  // namespace tovlek_test
