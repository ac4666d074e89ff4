// Runs a station program as a child process and collects what it prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarnova_test {

struct ProgramResult {
    std::string output;   // standard output and standard error
    int exit_status = -1; // -1: did not end by itself
};

// A child process with its standard input on a pipe that stays open until
// close_input() (a program that polls the keyboard sees end of file as a key),
// and its output on another pipe, or on a terminal (so that the program's
// standard output is line-buffered and each line can be waited for).
class Program {
public:
    enum OutputKind { kPipe, kTerminal };

    Program(const std::string &path, const std::vector<std::string> &args,
            const std::vector<std::pair<std::string, std::string>> &env, OutputKind kind = kPipe)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (kind == kTerminal) {
            struct termios raw;
            memset(&raw, 0, sizeof raw);
            cfmakeraw(&raw);   // the lines as written: no line-end translation, no echo
            if (openpty(&out[0], &out[1], nullptr, &raw, nullptr) != 0)
                return;
            fcntl(out[0], F_SETFD, FD_CLOEXEC);
            fcntl(out[1], F_SETFD, FD_CLOEXEC);
        } else if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = tarnova_test::fork_child();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            for (const auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(path.c_str()));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Program()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void type(const std::string &keys)
    {
        if (input_ >= 0 && write(input_, keys.data(), keys.size()) < 0) {}
    }
    void close_input()
    {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    // Reads until the output holds `text` or the program ended or the
    // deadline passed; true when the text was seen.
    bool wait_for(const std::string &text, std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (output_text_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(int(left.count())))
                return output_text_.find(text) != std::string::npos;
        }
        return true;
    }
    // Waits for the end of the program (killed after the deadline).
    ProgramResult finish(std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(int(left.count())))
                break;
        }
        ProgramResult r;
        if (pid_ > 0 && !ended_) {
            // The output is closed once the program exits; reaping it may
            // take a moment more.
            int status = 0;
            pid_t got = 0;
            while ((got = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
                usleep(1000);
            if (got != pid_) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                r.exit_status = -1;
            } else {
                r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ended_ = true;
        }
        r.output = output_text_;
        return r;
    }
    const std::string &output() const { return output_text_; }

private:
    // One read; false at end of output or when nothing came in time.
    bool read_some(int timeout_ms)
    {
        if (output_ < 0)
            return false;
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(output_, buf, sizeof buf);
        // A terminal answers EIO once the program and its children closed it.
        if (n <= 0) {
            close(output_);
            output_ = -1;
            return false;
        }
        output_text_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool ended_ = false;
    std::string output_text_;
};

}  // namespace tarnova_test
