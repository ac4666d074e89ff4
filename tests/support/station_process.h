// A station run by a process of its own (a process reaches its driver under
// its own host root): the child sets FIP_HOST_ROOT, sends its standard output
// to a file, runs the start steps and reports their status to the parent,
// serves until the parent lets it go (finish(), or the parent's end), runs
// the stop steps and exits with 0 when both the start and the stop answered 0.
#ifndef TARNOVA_TESTS_SUPPORT_STATION_PROCESS_H
#define TARNOVA_TESTS_SUPPORT_STATION_PROCESS_H

#include "support/child_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tarnova_test {

class StationProcess {
public:
    struct Steps {
        std::function<uint32_t()> start;    // its status goes to the parent
        std::function<void()> serve;        // called again and again while serving; none: only wait
        std::function<uint32_t()> stop;     // run whatever the start answered
    };

    StationProcess(const std::string &root, const Steps &steps, const std::string &output = "/dev/null")
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            return;
        pid_ = tarnova_test::fork_child();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            setenv("FIP_HOST_ROOT", root.c_str(), 1);
            if (!freopen(output.c_str(), "w", stdout))
                _exit(3);
            uint32_t status = steps.start();
            fflush(stdout);
            if (write(up[1], &status, sizeof status) != sizeof status)
                _exit(3);
            pollfd parent{down[0], POLLIN, 0};
            if (steps.serve) {
                while (status == 0 && poll(&parent, 1, 0) == 0)
                    steps.serve();
            } else {
                char c;
                while (read(down[0], &c, 1) > 0) {
                }
            }
            uint32_t stopped = steps.stop();
            fflush(stdout);
            _exit(status == 0 && stopped == 0 ? 0 : 1);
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
    StationProcess(const StationProcess &) = delete;
    StationProcess &operator=(const StationProcess &) = delete;

    // The status of the start steps in the station process.
    uint32_t run_status()
    {
        uint32_t status = 0xFFFFFFFFu;
        if (from_ < 0 || read(from_, &status, sizeof status) != sizeof status)
            return 0xFFFFFFFFu;
        return status;
    }

    // Lets the station stop; its exit status (-1: not exited).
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

}  // namespace tarnova_test

#endif
