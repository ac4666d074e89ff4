// Processes a test starts end with the test, and the folders it makes go
// with it, however the test ends (a failed assertion, a crash, a kill).
// Header only.
//
//   pid_t pid = tarnova_test::fork_child();   // as fork(); the child gets
//                                             // SIGKILL when the test ends
//   tarnova_test::remove_when_done(dir);      // removed once the test process
//                                             // and its children have ended
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnova_test {

// fork(), and in the child a parent-death signal: the child is killed when
// the thread that forked it ends (call it from the test's own thread), and
// ends at once when that happened before the signal was set.
inline pid_t fork_child()
{
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent))
        _exit(126);
    return pid;
}

// One guard per test process: a shell of its own session, no child of the
// test (so that what kills the test's process tree spares it), that reads
// folder names from a socket until every holder of the other end (this
// process and the children forked from it; programs it runs do not inherit
// it) has ended, and then removes those of them under /tmp.
inline int removal_guard()
{
    static const int fd = [] {
        int s[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (fork() != 0)
                _exit(0);
            setsid();
            dup2(s[0], 0);
            closefrom(1);
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            static const char script[] =
                "while IFS= read -r p; do set -- \"$@\" \"$p\"; done; sleep 0.2; "
                "for p do case $p in /tmp/?*) rm -rf -- \"$p\";; esac; done";
            execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(s[0]);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        return pid > 0 ? s[1] : (::close(s[1]), -1);
    }();
    return fd;
}

// The folder (a full path under /tmp) goes once the test process has ended,
// if it is still there. False when the guard could not be started.
inline bool remove_when_done(const std::string& path)
{
    const int fd = removal_guard();
    if (fd < 0 || path.empty() || path.find('\n') != std::string::npos)
        return false;
    const std::string line = path + "\n";
    return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

} // namespace tarnova_test
