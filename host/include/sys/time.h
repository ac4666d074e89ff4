/* The system's time calls; on the host the driver's clock reads go through a
 * clock that tests can make run fast (fiphost/clock.h). */
#ifndef FIPHOST_SYS_TIME_H
#define FIPHOST_SYS_TIME_H

#include_next <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The driver reads the clock only to bound its waits (seconds): once per wait
 * and once per poll that finds its flag not yet up, a few tens of nanoseconds
 * apart. So a reading of the wall clock serves the next few reads of its
 * thread as well, unless the thread left its polling in between (a message
 * received, a pause: the host layer then drops the reading). The reuse is
 * inline, so that such a poll costs little more than its register read. */
struct fiphost_clock_reuse {
    struct timeval reading;
    unsigned left;   /* further reads the reading serves */
};
extern __thread struct fiphost_clock_reuse fiphost_clock_reuse_now;
/* Clock reads so far (fiphost_clock_reads). */
extern unsigned long long fiphost_clock_read_count;

/* Counts one clock read. A plain increment: a locked one would cost more than
 * the rest of the read, and the count only has to be exact on the driver's
 * thread. */
static inline void fiphost_count_clock_read(void)
{
    __atomic_store_n(&fiphost_clock_read_count, __atomic_load_n(&fiphost_clock_read_count, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELAXED);
}

/* A read that takes a fresh reading (or the stepped clock of the tests). */
int fiphost_gettimeofday_read(struct timeval *tv, void *tz);

static inline int fiphost_gettimeofday(struct timeval *tv, void *tz)
{
    struct fiphost_clock_reuse *c = &fiphost_clock_reuse_now;
    if (c->left == 0 || tv == NULL)
        return fiphost_gettimeofday_read(tv, tz);
    --c->left;
    fiphost_count_clock_read();
    /* Field by field: the caller reads the fields at once, and a copy of the
     * whole record in one wide move would make it wait for that store. */
    tv->tv_sec = c->reading.tv_sec;
    tv->tv_usec = c->reading.tv_usec;
    return 0;
}

#ifdef __cplusplus
}
#endif

#define gettimeofday fiphost_gettimeofday

#endif
