/* The driver-side clock of the host layer (tests only). */
#ifndef FIPHOST_CLOCK_H
#define FIPHOST_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every clock read by the driver code then also moves the clock on by step_us
 * microseconds, so that a 5-second time-out runs out after 5e6 / step_us reads.
 * 0 (the default) gives the plain wall clock. The setting FIP_HOST_CLOCK_STEP_US
 * gives the same for a driver process. */
void fiphost_set_clock_step(uint64_t step_us);
/* Moves the clock by delta_us (negative: a step backwards). Both take effect
 * at the calling thread's next clock read; another thread may still be served
 * its last reading for a few reads (sys/time.h). */
void fiphost_clock_shift(int64_t delta_us);
/* Number of clock reads so far (counted without a lock: exact for the one
 * thread that drives the board, approximate when several threads read). */
uint64_t fiphost_clock_reads(void);

#ifdef __cplusplus
}
#endif

#endif
