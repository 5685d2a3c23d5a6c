// The benchmark's child: tells the time at the moment that matters.
//   stamp exit          write the CLOCK_MONOTONIC time (8 bytes) and exit 0
//   stamp hup           write "r"; on SIGHUP write the time and exit 0
//   stamp sleep         write "r", then sleep until a signal ends it
//   stamp later MS N    sleep MS milliseconds, write the time, exit N
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <unistd.h>

#include "support.h"

namespace {

void stamp() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ns = ts.tv_sec * 1000000000LL + ts.tv_nsec;
  (void)!write(1, &ns, sizeof ns);
}

extern "C" void on_hup(int /*sig*/) {
  stamp();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "exit") == 0) {
    stamp();
    _exit(0);
  }
  if (strcmp(mode, "hup") == 0) signal(SIGHUP, on_hup);
  if (strcmp(mode, "hup") == 0 || strcmp(mode, "sleep") == 0) {
    (void)!write(1, "r", 1);
    tovlek_support::nap_ms(600000);
    _exit(0);
  }
  if (strcmp(mode, "later") == 0 && argc > 3) {
    tovlek_support::nap_ms(atol(argv[2]));
    stamp();
    _exit(atoi(argv[3]));
  }
  return 2;
}
