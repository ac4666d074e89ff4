// Network namespaces of a test's own, so that programs listening on a fixed
// TCP port (16664 for the gateway) never meet another test's or another
// program's socket. Creating one needs CAP_SYS_ADMIN (the tests run as root);
// a test that cannot have one fails with the reason.
//
//   tarnova_test::NetNamespace ns;
//   ASSERT_TRUE(ns.ok()) << ns.error();
//   ASSERT_TRUE(ns.enter()) << ns.error();   // this thread, and what it starts
//
// Namespaces belong to threads: a thread that entered one creates its sockets
// there, and the processes and threads it starts afterwards begin there.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarnova_test {

class NetNamespace {
public:
    // A new namespace with its loopback interface up; the calling thread
    // stays where it was.
    NetNamespace()
    {
        int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0) {
            fail("open /proc/thread-self/ns/net");
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            fail("unshare(CLONE_NEWNET) (the test must run as root)");
            close(home);
            return;
        }
        fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            fail("open the new namespace");
        else if (!loopback_up())
            fail("bring lo up");
        if (setns(home, CLONE_NEWNET) != 0)
            fail("go back to the first namespace");
        close(home);
    }
    ~NetNamespace()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    bool ok() const { return fd_ >= 0 && error_.empty(); }
    const std::string &error() const { return error_; }

    // Moves the calling thread into the namespace.
    bool enter()
    {
        if (!ok())
            return false;
        if (setns(fd_, CLONE_NEWNET) != 0) {
            fail("setns");
            return false;
        }
        return true;
    }

private:
    bool loopback_up()
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        close(s);
        return up;
    }
    void fail(const char *what)
    {
        if (error_.empty())
            error_ = std::string(what) + ": " + strerror(errno);
    }

    int fd_ = -1;
    std::string error_;
};

// Something in the calling thread's namespace accepts TCP connections on the
// port of the family's loopback address (127.0.0.1 or ::1).
inline bool accepts_on(int family, uint16_t port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace tarnova_test
