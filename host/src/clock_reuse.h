// The driver-side clock's reuse of its readings (see fiphost_gettimeofday).
#ifndef FIPHOST_SRC_CLOCK_REUSE_H
#define FIPHOST_SRC_CLOCK_REUSE_H

namespace fiphost {

// The calling thread's next clock read takes a fresh reading. Called where the
// driver code may have been away from its polling for a while: at the start of
// every message and after every pause.
void clock_fresh();

} // namespace fiphost

#endif
