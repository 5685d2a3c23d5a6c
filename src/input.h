// Standard input: what it is, the way it is read, and its reads. Its open
// file is shared with whoever started us (a shell's terminal, a script's
// pipe), and O_NONBLOCK on it would make their reads fail, so each kind is
// read the way that leaves its flags alone; the last resort adds
// O_NONBLOCK and owes the flags back (out.h). Input that keeps waking us
// with nothing to read is paused from the wait (pause_of).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include "out.h"

namespace tovlek {

enum class Way {
  plain,     // read(2) as it is: files never block, and a non-blocking input is left so
  file,      // a regular file: its end sought at the first wake-up, then read(2)
  trying,    // preadv2 with RWF_NOWAIT, until its first answer: taken or refused
  nowait,    // preadv2 with RWF_NOWAIT: pipes, sockets, devices
  own,       // read(2) of an open file of our own, opened again non-blocking
  dontwait,  // recv(2) with MSG_DONTWAIT: a socket whose RWF_NOWAIT would not do
  shared,    // read(2), with O_NONBLOCK added to the shared flags and owed back
};

struct Input {
  Way way;
  int found;       // the shared flags as found
  struct stat st;  // what it is, to check a new open file against
  int empty;       // wake-ups in a row that found nothing to read
  bool packets;    // a socket of datagrams or packets: a read of 0 may be an empty one
};

// What can never be watched is refused before the child exists, since
// nothing could hang it up afterwards; so is what can never be input.
Fault choose_way(Input& in);

// What the wait asks of descriptor 0.
short events_of(const Input& in);

// True once input has woken us with nothing to read too often in a row: the
// wait leaves it out for pause_of(in), then reads it whatever ended the wait.
bool pausing(const Input& in);
timespec pause_of(const Input& in);
// One more wake-up that found nothing.
void found_nothing(Input& in);

// Reads standard input until it is empty for now, or a flag of the handler
// wants looking at; bounded, so that endless input holds nothing back.
struct Drained {
  bool end = false;  // standard input reached its end
  Fault fault;       // or reading it failed
};
Drained drain(Input& in);

// After a stop, for which the flags were put back: the last resort again,
// if that is how input is read.
Fault after_stop(Input& in);

}  // namespace tovlek
