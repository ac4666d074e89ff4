// Bare round trips for the benchmarks that compare requests through
// "/dev/fip" with the plain cost of the socket they travel on, and the median
// of per-iteration samples.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnova_bench {

// An echo process on the other end of a packet socket (the kind that stands
// for "/dev/fip"): each request record is answered with a record of the length
// that the request's first two bytes give (little-endian). Start it before
// opening "/dev/fip", so that it holds no copy of that descriptor.
class Echo {
public:
    static constexpr size_t kMaxRecord = 4096;

    bool start()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return false;
        pid_ = fork();
        if (pid_ < 0) {
            close(sv[0]);
            close(sv[1]);
            return false;
        }
        if (pid_ == 0) {
            close(sv[0]);
            uint8_t in[kMaxRecord], out[kMaxRecord] = {};
            for (;;) {
                ssize_t n = recv(sv[1], in, sizeof in, 0);
                if (n < 2)
                    _exit(0);
                size_t len = static_cast<size_t>(in[0] | (in[1] << 8));
                send(sv[1], out, std::min(len, sizeof out), MSG_NOSIGNAL);
            }
        }
        close(sv[1]);
        fd_ = sv[0];
        return true;
    }
    void stop()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~Echo() { stop(); }
    bool running() const { return fd_ >= 0; }

    // One round trip: request_len bytes out (at least 2, at most kMaxRecord),
    // reply_len bytes back. A round trip that fails stops the benchmark: a
    // baseline without its echo would make every ratio meaningless.
    void round_trip(size_t request_len, size_t reply_len) const
    {
        uint8_t request[kMaxRecord] = {}, reply[kMaxRecord];
        request[0] = static_cast<uint8_t>(reply_len);
        request[1] = static_cast<uint8_t>(reply_len >> 8);
        const size_t out = std::min(std::max<size_t>(request_len, 2), sizeof request);
        const size_t back = std::min(reply_len, sizeof reply);
        if (send(fd_, request, out, MSG_NOSIGNAL) != static_cast<ssize_t>(out) ||
            recv(fd_, reply, sizeof reply, 0) != static_cast<ssize_t>(back)) {
            std::fprintf(stderr, "bench: the bare round trip failed: %s\n", std::strerror(errno));
            std::abort();
        }
    }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
};

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace tarnova_bench
