// Short pauses of the driver code. Linux sleeps at least the timer slack (50 us
// by default, and still tens of microseconds with a slack of 1 ns), where the
// target's usleep of a few microseconds returns after about that long. The
// driver's calls of usleep are linked here (the linker's --wrap, see
// cmake/Platform.cmake): a pause below kPreciseBelowUs is a bounded wait on the
// monotonic clock, a longer one sleeps as before.
#include "clock_reuse.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <unistd.h>

extern "C" int __real_usleep(useconds_t us);

namespace {

constexpr useconds_t kPreciseBelowUs = 50;

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

extern "C" int __wrap_usleep(useconds_t us)
{
    // The pause may last longer than asked (a sleep, or the thread put off):
    // the driver's next clock read takes a fresh reading.
    fiphost::clock_fresh();
    if (us >= kPreciseBelowUs)
        return __real_usleep(us);
    const int64_t end = monotonic_ns() + static_cast<int64_t>(us) * 1000;
    while (monotonic_ns() < end)
        relax();
    return 0;
}
