// Two stations on one emulated bus: one fipdrv per station, each station run by
// a process of its own (a process reaches the driver under its own host root).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fipmodel/bus.h>
#include <tarnova/status.h>
#include <tarnova/tn.h>
#include <tarnova/vda.h>

#include "support/driver_process.h"
#include "station_support.h"

namespace {


// A station process: runs its configuration, reports the status on the pipe,
// stops and closes when the parent closes the other pipe, and exits with 0
// when every step succeeded.
class StationProcess {
public:
    StationProcess(const std::string &root, const std::string &conf)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            return;
        pid_ = tarnova_test::fork_child();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            setenv("FIP_HOST_ROOT", root.c_str(), 1);
            // The load lines are not looked at here.
            if (!freopen("/dev/null", "w", stdout))
                _exit(3);
            uint32_t status = TN_DEVICE_OPEN(BOARD_PCI, 1);
            if (status == 0)
                status = TN_RUN(TN_FORMAT_XML, conf.c_str());
            if (write(up[1], &status, sizeof status) != sizeof status)
                _exit(3);
            char c;
            while (read(down[0], &c, 1) > 0) {
            }
            uint32_t stop = TN_STOP();
            uint32_t closed = TN_DEVICE_CLOSE();
            _exit(status == 0 && stop == 0 && closed == 0 ? 0 : 1);
        }
        close(up[1]);
        close(down[0]);
        from_ = up[0];
        to_ = down[1];
    }
    ~StationProcess()
    {
        finish();
        if (from_ >= 0)
            close(from_);
    }

    // The status of TN_DEVICE_OPEN then TN_RUN in the station process.
    uint32_t run_status()
    {
        uint32_t status = 0xFFFFFFFFu;
        if (from_ < 0 || read(from_, &status, sizeof status) != sizeof status)
            return 0xFFFFFFFFu;
        return status;
    }

    // Lets the station stop and close; its exit status (-1: not exited).
    int finish()
    {
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        if (pid_ <= 0)
            return exit_status_;
        int status;
        if (waitpid(pid_, &status, 0) == pid_)
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return exit_status_;
    }

private:
    pid_t pid_ = -1;
    int from_ = -1;
    int to_ = -1;
    int exit_status_ = -1;
};

bool socket_served(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool served = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(s);
    return served;
}

// With the model's default flag timing and with its strictest one (FR down
// for three polls after every FIFO byte); a driver that misused either board
// fails the test when it stops.
TEST(TwoStations, BothRunOnOneBusAndStopCleanly)
{
    struct Timing {
        const char* flag_delay;
        const char* fifo_depth;
    } const timings[] = {{"1", "8"}, {"3", "1"}};
    for (const Timing& t : timings) {
        SCOPED_TRACE(testing::Message() << "flag delay " << t.flag_delay << ", FIFO depth " << t.fifo_depth);
        const std::string bus_dir = tarnova_test::make_temp_root();
        ASSERT_FALSE(bus_dir.empty());
        const std::string bus = bus_dir + "/bus";
        std::unique_ptr<tarnova_test::DriverProcess> drivers[2];
        for (int s = 0; s < 2; ++s) {
            drivers[s] = std::make_unique<tarnova_test::DriverProcess>(
                tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "1"},
                                  {"FIP_MODEL_SPEED", "2"},
                                  {"FIP_MODEL_FLAG_DELAY", t.flag_delay},
                                  {"FIP_MODEL_FIFO_DEPTH", t.fifo_depth},
                                  {"FIP_MODEL_BUS", std::to_string(s) + "@" + bus}});
            ASSERT_TRUE(drivers[s]->start()) << drivers[s]->output();
        }

        {
            // Station 0 carries the bus arbiter.
            StationProcess station0(drivers[0]->root(), lifecycle::sample_conf(0, "2M5"));
            ASSERT_EQ(station0.run_status(), 0u);
            StationProcess station1(drivers[1]->root(), lifecycle::sample_conf(1, "2M5"));
            ASSERT_EQ(station1.run_status(), 0u);

            std::string error;
            std::shared_ptr<fipmodel::Medium> medium = fipmodel::Medium::open_shared(bus, &error);
            ASSERT_NE(medium, nullptr) << error;
            EXPECT_EQ(medium->stations(), (std::vector<int>{0, 1}));

            EXPECT_EQ(station1.finish(), 0);
            EXPECT_EQ(station0.finish(), 0);
        }
        for (int s = 0; s < 2; ++s) {
            EXPECT_TRUE(drivers[s]->running()) << "driver " << s << " ended on its own:\n" << drivers[s]->output();
            drivers[s]->stop();
            EXPECT_FALSE(drivers[s]->running());
            EXPECT_FALSE(socket_served(drivers[s]->socket_path())) << "driver " << s;
        }
        std::error_code ec;
        std::filesystem::remove_all(bus_dir, ec);
    }
}

}  // namespace
