// Runs fipdrv on the board model as a child process under a private host root.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <fiphost/root.h>

// Settings of the board model given to the driver's environment.
struct BoardSetting {
    // Set in the child only, between fork and exec, so these settings never enter the test
    // process's own environment.
    std::vector<std::pair<std::string, std::string>> env;

    static BoardSetting typed(unsigned type)
    {
        return BoardSetting{{{"FIP_MODEL_DEVICE_TYPE", std::to_string(type)}}};
    }
    static BoardSetting form9050() { return BoardSetting{{{"FIP_MODEL_DEVICE_TYPE", "9050"}}}; }
};

class DriverProcess {
public:
    // Ends the driver and removes the root even when a test returns early.
    ~DriverProcess() { stop(); }

    // Starts the driver and waits until it serves "/dev/fip".
    bool start(const BoardSetting &board)
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/vdadrv-XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("mkdtemp failed");
        root_ = tmpl;
        // Set before the fork, so the driver inherits the root, and before the socket path is
        // asked for in this process.
        setenv("FIP_HOST_ROOT", root_.c_str(), 1);
        char socket[256];
        if (fiphost_socket_path("/dev/fip", socket, sizeof socket) != 0)
            return fail("no socket path under " + root_);

        pid_ = fork();
        if (pid_ < 0)
            return fail("fork failed");
        if (pid_ == 0) {
            for (const auto &[name, value] : board.env)
                setenv(name.c_str(), value.c_str(), 1);
            std::string driver = std::string(TARNOVA_BINARY_DIR) + "/driver/fipdrv";
            execl(driver.c_str(), "fipdrv", static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent, and the wait loop then sees the child gone.
            _exit(127);
        }
        // The driver is up once its socket exists; give up if it exits.
        for (int i = 0; i < 2000; ++i) {
            struct stat st;
            if (stat(socket, &st) == 0)
                return true;
            int status;
            // WNOHANG gives 0 while the child runs. Once it is reaped, pid_ is cleared so that
            // stop() cannot signal a reused process number.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return fail("fipdrv exited before serving /dev/fip");
            }
            // 2000 rounds of 5 ms give the driver about 10 seconds.
            struct timespec pause = {0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        // The child still runs here; pid_ stays set so that stop() can end it.
        return fail("fipdrv did not serve /dev/fip");
    }

    // Waits for the child before deleting the tree, so the driver cannot add files meanwhile. A
    // second call finds both members reset and does nothing.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (!root_.empty()) {
            remove_tree(root_);
            root_.clear();
        }
    }

    const std::string &error() const { return error_; }

private:
    bool fail(const std::string &why)
    {
        error_ = why;
        return false;
    }

    static void remove_tree(const std::string &path)
    {
        if (DIR *dir = opendir(path.c_str())) {
            while (struct dirent *e = readdir(dir)) {
                std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string child = path + "/" + name;
                struct stat st;
                // lstat does not follow links: a link to a directory is unlinked, and its target
                // is left alone.
                if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    remove_tree(child);
                else
                    unlink(child.c_str());
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }

    pid_t pid_ = -1;
    std::string root_;
    std::string error_;
};
