/* The system's time calls; on the host the driver's clock reads go through a
 * clock that tests can make run fast (fiphost/clock.h). */
#ifndef FIPHOST_SYS_TIME_H
#define FIPHOST_SYS_TIME_H

#include_next <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

int fiphost_gettimeofday(struct timeval *tv, void *tz);

#ifdef __cplusplus
}
#endif

#define gettimeofday fiphost_gettimeofday

#endif
