// Starts fipdrv as a process under a private host root, with the board model
// settings a test chooses, and stops it again. Header only; a test that uses it
// links with PLATFORM CLIENT and depends on the fipdrv target.
//
//   tarnova_test::DriverProcess drv(tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "9050"}});
//   ASSERT_TRUE(drv.start()) << drv.output();
//   drv.use_here();                       // FIP_HOST_ROOT of this process
//   int fd = open("/dev/fip", O_RDWR);    // served by that driver
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/child_process.h"

#ifndef TARNOVA_BINARY_DIR
#error "TARNOVA_BINARY_DIR must name the build folder"
#endif

// In the tests (TARNOVA_GTEST), a driver that misused the board fails the test
// when it is stopped, unless the test allows it (allow_misuse).
#ifdef TARNOVA_GTEST
#include <gtest/gtest.h>
#endif

namespace tarnova_test {

using Env = std::vector<std::pair<std::string, std::string>>;

// A fresh private folder under /tmp (short, so that socket paths fit),
// removed at the latest once the test process has ended.
inline std::string make_temp_root()
{
    char tmpl[] = "/tmp/fipXXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr)
        return std::string();
    remove_when_done(d);
    return d;
}

class DriverProcess {
public:
    // env: settings for the driver process (model settings such as
    // FIP_MODEL_DEVICE_TYPE, FIP_MODEL_EEPROM_FILE, FIP_MODEL_FAULTS).
    // args: fipdrv's arguments (for example {"-v"}). root: empty for a new
    // private root, removed again by the destructor.
    explicit DriverProcess(Env env = {}, std::vector<std::string> args = {}, std::string root = {})
        : env_(std::move(env)), args_(std::move(args)), root_(std::move(root))
    {
        if (root_.empty()) {
            root_ = make_temp_root();
            owns_root_ = true;
        }
    }
    ~DriverProcess()
    {
        stop();
        if (owns_root_ && !root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    const std::string& root() const { return root_; }
    std::string socket_path() const { return root_ + "/dev/fip"; }
    std::string log_path() const { return root_ + "/fipdrv.log"; }
    pid_t pid() const { return pid_; }
    // Exit status of the last run that ended (-1 while running or killed by a signal).
    int exit_status() const { return exit_status_; }
    // Starts the driver with at most n descriptors (its soft and hard limit);
    // 0: the limits of this process.
    void set_descriptor_limit(rlim_t n) { nofile_ = n; }

    // Starts the driver and waits until "/dev/fip" accepts connections. false
    // when the driver ended first (see output()) or never came up.
    bool start()
    {
        if (pid_ > 0 || root_.empty())
            return false;
        exit_status_ = -1;
        pid_t child = fork_child();  // the driver ends with the test
        if (child < 0)
            return false;
        if (child == 0) {
            setenv("FIP_HOST_ROOT", root_.c_str(), 1);
            for (const auto& [k, v] : env_)
                setenv(k.c_str(), v.c_str(), 1);
            int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = ::open("/dev/null", O_RDONLY);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            if (null >= 0)
                dup2(null, 0);
            if (nofile_ > 0) {
                struct rlimit rl = {nofile_, nofile_};
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                    _exit(126);
            }
            std::string exe = TARNOVA_BINARY_DIR "/driver/fipdrv";
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(exe.c_str()));
            for (std::string& a : args_)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        pid_ = child;
        // Bounded wait for readiness; what is waited for is an event, not a time.
        for (int i = 0; i < 4000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return false;
            }
            if (accepts())
                return true;
            usleep(5000);
        }
        stop();
        return false;
    }

    // Ends the driver (SIGTERM, then SIGKILL if it does not go).
    void stop() { end(SIGTERM); }
    // Ends the driver the hard way, leaving its socket behind.
    void kill_hard() { end(SIGKILL); }
    bool restart()
    {
        stop();
        return start();
    }
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // What the driver printed so far (standard output and error).
    std::string output() const
    {
        std::ifstream in(log_path());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The board model reports accesses a correct driver never makes on standard
    // error ("fipmodel: misuse: ..."): whether this driver made one so far.
    bool misused() const { return output().find("fipmodel: misuse") != std::string::npos; }
    // For a test whose faults make the driver misuse the board on purpose.
    void allow_misuse() { misuse_allowed_ = true; }

    // Points this process's "/dev/fip" at this driver.
    void use_here() const { setenv("FIP_HOST_ROOT", root_.c_str(), 1); }

private:
    bool accepts() const
    {
        int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = socket_path();
        if (p.size() >= sizeof addr.sun_path) {
            ::close(s);
            return false;
        }
        memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Served by this driver, not by another one on the same root.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (ok && (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != pid_))
            ok = false;
        ::close(s);
        return ok;
    }

    void end(int sig)
    {
        if (pid_ <= 0)
            return;
#ifdef TARNOVA_GTEST
        if (!misuse_allowed_ && misused())
            ADD_FAILURE() << "the driver misused the board:\n" << output();
#endif
        ::kill(pid_, sig);
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return;
            }
            usleep(5000);
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exit_status_ = -1;
        pid_ = -1;
    }

    Env env_;
    std::vector<std::string> args_;
    std::string root_;
    bool owns_root_ = false;
    bool misuse_allowed_ = false;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    rlim_t nofile_ = 0;
};

// The driver of station s (0 or 1) of a PCI board at 2.5 Mbit/s on the bus
// in bus_dir, not started yet.
inline std::unique_ptr<DriverProcess> bus_station_driver(int s, const std::string& bus_dir)
{
    return std::make_unique<DriverProcess>(Env{{"FIP_MODEL_DEVICE_TYPE", "1"},
                                               {"FIP_MODEL_SPEED", "2"},
                                               {"FIP_MODEL_BUS", std::to_string(s) + "@" + bus_dir + "/bus"}});
}

} // namespace tarnova_test
