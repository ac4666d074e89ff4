// The driver's pauses on the host: a pause of a few microseconds is waited on
// the monotonic clock (the system's sleep would take the timer slack and give
// up the CPU), a longer one still sleeps.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long voluntary_switches()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
}

TEST(DriverPause, ShortPausesWaitTheirTimeWithoutSleeping)
{
    struct Case {
        useconds_t us;
        bool sleeps;   // gives up the CPU each time
    } const cases[] = {{1, false}, {10, false}, {49, false}, {50, true}, {200, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.us);
        constexpr int kRounds = 200;
        long switches = voluntary_switches();
        for (int i = 0; i < kRounds; ++i) {
            int64_t t0 = monotonic_ns();
            ASSERT_EQ(usleep(c.us), 0);
            // Never shorter than asked.
            ASSERT_GE(monotonic_ns() - t0, static_cast<int64_t>(c.us) * 1000);
        }
        switches = voluntary_switches() - switches;
        // A sleep whose timer has already run out when the thread would give up
        // the CPU counts no switch, which a busy machine sees now and then.
        if (c.sleeps)
            EXPECT_GT(switches, kRounds / 2);
        else
            EXPECT_LT(switches, kRounds / 10) << "a short pause must not sleep";
    }
}

} // namespace
