// Runs a reader in a child process, so that a reader that blocks, or that
// takes all the memory it may, cannot take the test with it.
#ifndef TARNOVA_TESTS_CONFIG_CHILD_H
#define TARNOVA_TESTS_CONFIG_CHILD_H

#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

namespace conftest {

struct ChildResult {
    bool finished = false;  // false: still running at the deadline, then killed
    int exit_code = -1;     // exit status, when it exited
    int signal = 0;         // the signal that ended it, when one did
    std::string output;     // everything it wrote on standard output and error

    bool exited(int code) const { return finished && signal == 0 && exit_code == code; }
};

struct ChildLimits {
    int seconds = 10;                // killed after this
    unsigned long long address_space = 0;  // RLIMIT_AS in bytes, 0 none
};

// body's result is the child's exit status. Its standard output and error go
// to a file whose content comes back in output.
inline ChildResult run_in_child(const std::function<int()> &body, ChildLimits limits = {})
{
    ChildResult result;
    char path[] = "/tmp/tncfoutXXXXXX";
    const int out = mkstemp(path);
    if (out < 0) {
        result.output = "mkstemp failed";
        return result;
    }
    unlink(path);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = tarnova_test::fork_child();
    if (pid < 0) {
        close(out);
        result.output = "fork failed";
        return result;
    }
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (limits.address_space != 0) {
            const rlimit r{limits.address_space, limits.address_space};
            if (setrlimit(RLIMIT_AS, &r) != 0)
                _exit(120);
        }
        const int code = body();
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    int status = 0;
    const time_t deadline = time(nullptr) + limits.seconds;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && time(nullptr) <= deadline)
        usleep(10000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        result.finished = true;
        if (WIFEXITED(status))
            result.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
    }
    char buffer[4096];
    ssize_t n = 0;
    lseek(out, 0, SEEK_SET);
    while ((n = read(out, buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(n));
    close(out);
    return result;
}

inline std::string describe(const ChildResult &r)
{
    if (!r.finished)
        return "still running at the deadline; output: " + r.output;
    if (r.signal != 0)
        return "ended by signal " + std::to_string(r.signal) + "; output: " + r.output;
    return "exit " + std::to_string(r.exit_code) + "; output: " + r.output;
}

} // namespace conftest

#endif
