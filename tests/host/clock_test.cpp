// The driver's clock on the host: a reading serves the few polls that follow
// it, never a read after a pause or beyond its reuse.
#include <gtest/gtest.h>

#include <fiphost/clock.h>

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

int64_t read_us()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Sleeps without the driver's pause (which would refresh the clock).
void plain_sleep_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The coarse clock behind the readings moves in ticks of a few milliseconds.
constexpr int64_t kTickUs = 20000;

TEST(DriverClock, AReadingServesOnlyAFewReadsAndNoneAfterAPause)
{
    fiphost_set_clock_step(0);
    // After a pause of the driver, the first read sees its whole length.
    for (useconds_t pause : {10u, 100000u}) {
        SCOPED_TRACE(pause);
        read_us();
        plain_sleep_ms(200);
        int64_t before = read_us();   // may still be the reading of before the sleep
        ASSERT_EQ(usleep(pause), 0);
        int64_t after = read_us();
        EXPECT_GE(after - before, 200000 + static_cast<int64_t>(pause) - kTickUs);
    }
    // Without a pause, a reading is served again to at most 15 further reads.
    int64_t first = read_us();
    plain_sleep_ms(200);
    int stale = 0;
    while (read_us() - first < 200000 - kTickUs && stale < 100)
        ++stale;
    EXPECT_LE(stale, 15);
}

TEST(DriverClock, ASteppedOrShiftedClockIsReadEveryTime)
{
    fiphost_set_clock_step(1000);
    int64_t t = read_us();
    for (int i = 0; i < 40; ++i) {
        int64_t next = read_us();
        EXPECT_GE(next - t, 1000) << "read " << i;
        t = next;
    }
    fiphost_set_clock_step(0);
    read_us();
    fiphost_clock_shift(3000000);
    EXPECT_GE(read_us() - t, 3000000 - kTickUs);
    fiphost_clock_shift(-3000000);
}

} // namespace
