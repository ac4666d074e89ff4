// Runs fipdrv as a child process under a private host root, and opens
// "/dev/fip" on it for the calling thread's context.
#ifndef TESTS_FIPCODE_DRIVER_PROCESS_H
#define TESTS_FIPCODE_DRIVER_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fiptest {

class DriverProcess {
public:
    // settings: extra environment entries "NAME=value" for the driver (model settings).
    explicit DriverProcess(std::vector<std::string> settings = {}) : settings_(std::move(settings)) {}
    ~DriverProcess() { stop(); }
    DriverProcess(const DriverProcess &) = delete;
    DriverProcess &operator=(const DriverProcess &) = delete;

    // Starts the driver and waits until "/dev/fip" opens. Returns the
    // descriptor, or -1 with a reason in error().
    int start(const char *program)
    {
        char dir[] = "/tmp/fipXXXXXX";
        if (mkdtemp(dir) == nullptr) return fail("mkdtemp");
        root_ = dir;
        setenv("FIP_HOST_ROOT", root_.c_str(), 1);
        std::string log = root_ + "/driver.log";

        pid_ = fork();
        if (pid_ < 0) return fail("fork");
        if (pid_ == 0) {
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            for (const std::string &s : settings_) putenv(const_cast<char *>(s.c_str()));
            execl(program, "fipdrv", (char *)nullptr);
            _exit(127);
        }
        // Readiness: the path opens once the driver has registered it.
        for (int i = 0; i < 2000; i++) {
            int fd = open("/dev/fip", O_RDWR);
            if (fd >= 0) return fd;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return fail("the driver ended at start-up");
            }
            usleep(5000);
        }
        return fail("\"/dev/fip\" did not appear");
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
            root_.clear();
        }
    }

    const std::string &error() const { return error_; }

private:
    int fail(const char *what)
    {
        error_ = what;
        return -1;
    }

    std::vector<std::string> settings_;
    std::string root_;
    std::string error_;
    pid_t pid_ = -1;
};

}  // namespace fiptest

#endif
