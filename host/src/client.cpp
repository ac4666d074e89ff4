// Client side of "/dev/fip" on the host: open, close, read and write of that
// path are routed here (the linker's --wrap, see cmake/Platform.cmake), and
// devctl is defined here. Each open is one SOCK_SEQPACKET connection to the
// socket that stands for the path; the descriptor is that socket.
#include "fiphost/client.h"
#include "fiphost/root.h"
#include "protocol.h"

#include <devctl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_close(int fd);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_rand(void);
}

namespace {

using fiphost::kHeaderSize;
using fiphost::kReplyHeadSize;

// One open of the path. The mutex is held from send to reply, so that two
// threads on one descriptor never take each other's replies.
struct Connection {
    std::mutex exchange;
    dev_t dev = 0;
    ino_t ino = 0;
    bool broken = false;
};

std::mutex g_table_lock;
std::map<int, std::shared_ptr<Connection>> g_table;
std::atomic<uint64_t> g_total_opens{0};

bool same_socket(int fd, const Connection &c)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == c.dev && st.st_ino == c.ino;
}

// The connection behind fd, or null. An entry whose descriptor was closed
// behind our back (a close that was not routed here) is dropped.
std::shared_ptr<Connection> find(int fd)
{
    std::lock_guard<std::mutex> g(g_table_lock);
    auto it = g_table.find(fd);
    if (it == g_table.end())
        return nullptr;
    if (!same_socket(fd, *it->second)) {
        g_table.erase(it);
        return nullptr;
    }
    return it->second;
}

int send_all(int fd, const struct iovec *iov, int iovcnt)
{
    msghdr m{};
    m.msg_iov = const_cast<struct iovec *>(iov);
    m.msg_iovlen = static_cast<size_t>(iovcnt);
    for (;;) {
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Receives one reply record; returns its length, or -errno (EIO when the
// driver closed the connection).
ssize_t recv_reply(int fd, void *buf, size_t cap)
{
    for (;;) {
        ssize_t n = recv(fd, buf, cap, 0);
        if (n > 0)
            return n;
        if (n == 0)
            return -EIO;
        if (errno != EINTR)
            return -errno;
    }
}

// Sends one record. A record that fits kFlatRecord is first laid out in one
// buffer: a plain send costs the kernel less than gathering the pieces of a
// sendmsg, and every devctl pays it.
constexpr size_t kFlatRecord = kHeaderSize + 2048;

int send_record(int fd, const void *head, size_t head_len, const void *data, size_t len)
{
    if (head_len + len > kFlatRecord) {
        struct iovec iov[2] = {{const_cast<void *>(head), head_len}, {const_cast<void *>(data), len}};
        return send_all(fd, iov, len > 0 ? 2 : 1);
    }
    uint8_t flat[kFlatRecord];
    memcpy(flat, head, head_len);
    if (len > 0)
        memcpy(flat + head_len, data, len);
    for (;;) {
        if (send(fd, flat, head_len + len, MSG_NOSIGNAL) >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Seconds an open waits for the driver's answer: longer than any queue of
// requests a driver serves in practice (a controller command waits 5 s at most
// per step), short of a hang.
constexpr time_t kOpenReplyLimitS = 30;

bool is_fip_path(const char *path)
{
    return path != nullptr && strcmp(path, "/dev/fip") == 0;
}

int fip_open(const char *path, int flags, mode_t mode)
{
    char sock_path[sizeof(sockaddr_un::sun_path)];
    int rc = fiphost_socket_path(path, sock_path, sizeof sock_path);
    if (rc != 0) {
        static std::once_flag once;
        std::call_once(once, [rc] {
            fprintf(stderr, "fiphost: no root for \"/dev/fip\": %s (set FIP_HOST_ROOT)\n",
                    rc == ENAMETOOLONG ? "path too long" : "neither FIP_HOST_ROOT nor XDG_RUNTIME_DIR is set");
        });
        errno = rc == ENAMETOOLONG ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, sock_path, strlen(sock_path) + 1);
    int c;
    do {
        c = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (c != 0 && errno == EINTR);
    if (c != 0) {
        int e = errno;
        __real_close(s);
        // No driver serving the path: the path does not exist.
        errno = (e == ECONNREFUSED || e == ENOENT || e == ENOTDIR) ? ENOENT : e;
        return -1;
    }
    // Never hand out 0, 1 or 2: the library takes 0 for "no descriptor".
    if (s < 3) {
        int d = fcntl(s, F_DUPFD_CLOEXEC, 3);
        int e = errno;
        __real_close(s);
        if (d < 0) {
            errno = e;
            return -1;
        }
        s = d;
    }
    struct _io_open_wire {
        uint16_t type, combine_len;
        int32_t ioflag;
        uint32_t mode, zero;
    } hdr{fiphost::kMsgOpen, static_cast<uint16_t>(kHeaderSize), flags, static_cast<uint32_t>(mode), 0};
    static_assert(sizeof hdr == kHeaderSize);
    struct iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<char *>(path), strlen(path)}};
    fiphost::ReplyHead reply{};
    // The open's answer is waited for kOpenReplyLimitS seconds at most (a driver that
    // cannot serve the connection answers at once; this bounds the wait for
    // one that never does). Later requests wait as long as their commands take.
    timeval limit{kOpenReplyLimitS, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int e = send_all(s, iov, 2);
    if (e == 0) {
        ssize_t n = recv_reply(s, &reply, sizeof reply);
        if (n == -EAGAIN || n == -EWOULDBLOCK)
            n = -ETIMEDOUT;
        e = n < 0 ? static_cast<int>(-n) : (n < static_cast<ssize_t>(sizeof reply) ? EIO : static_cast<int>(reply.error));
    }
    timeval unlimited{0, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &unlimited, sizeof unlimited);
    if (e != 0) {
        __real_close(s);
        errno = e;
        return -1;
    }
    auto conn = std::make_shared<Connection>();
    struct stat st;
    fstat(s, &st);
    conn->dev = st.st_dev;
    conn->ino = st.st_ino;
    {
        std::lock_guard<std::mutex> g(g_table_lock);
        g_table[s] = conn;
    }
    g_total_opens.fetch_add(1);
    return s;
}

ssize_t fip_read(Connection &c, int fd, void *buf, size_t n)
{
    std::lock_guard<std::mutex> g(c.exchange);
    if (c.broken) {
        errno = EIO;
        return -1;
    }
    uint32_t hdr[4] = {fiphost::kMsgRead | (uint32_t(kHeaderSize) << 16),
                       static_cast<uint32_t>(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n), 0, 0};
    struct iovec iov[1] = {{hdr, sizeof hdr}};
    int e = send_all(fd, iov, 1);
    if (e != 0) {
        c.broken = true;
        errno = e;
        return -1;
    }
    // The driver's text is far smaller than the cap; never size by the request alone.
    std::vector<uint8_t> reply(kReplyHeadSize + (n < fiphost::kWriteCap ? n : fiphost::kWriteCap));
    ssize_t got = recv_reply(fd, reply.data(), reply.size());
    if (got < static_cast<ssize_t>(kReplyHeadSize)) {
        c.broken = true;
        errno = got < 0 ? static_cast<int>(-got) : EIO;
        return -1;
    }
    fiphost::ReplyHead head;
    memcpy(&head, reply.data(), sizeof head);
    if (head.error != 0) {
        errno = static_cast<int>(head.error);
        return -1;
    }
    size_t count = static_cast<size_t>(got) - kReplyHeadSize;
    if (count > head.value)
        count = head.value;
    if (count > n)
        count = n;
    memcpy(buf, reply.data() + kReplyHeadSize, count);
    return static_cast<ssize_t>(count);
}

ssize_t fip_write(Connection &c, int fd, const void *buf, size_t n)
{
    std::lock_guard<std::mutex> g(c.exchange);
    if (c.broken) {
        errno = EIO;
        return -1;
    }
    uint32_t count = static_cast<uint32_t>(n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n);
    uint32_t hdr[4] = {fiphost::kMsgWrite | (uint32_t(kHeaderSize) << 16), count, 0, 0};
    size_t carried = count < fiphost::kWriteCap ? count : fiphost::kWriteCap;
    struct iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<void *>(buf), carried}};
    int e = send_all(fd, iov, 2);
    if (e != 0) {
        c.broken = true;
        errno = e;
        return -1;
    }
    fiphost::ReplyHead head{};
    ssize_t got = recv_reply(fd, &head, sizeof head);
    if (got < static_cast<ssize_t>(sizeof head)) {
        c.broken = true;
        errno = got < 0 ? static_cast<int>(-got) : EIO;
        return -1;
    }
    if (head.error != 0) {
        errno = static_cast<int>(head.error);
        return -1;
    }
    return static_cast<ssize_t>(head.value);
}

} // namespace

extern "C" {

int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (is_fip_path(path))
        return fip_open(path, flags, mode);
    // A file of the target's configuration tree opened for reading (the
    // library's binary configuration reader and microcode file loader).
    if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0) {
        char mapped[PATH_MAX];
        return __real_open(fiphost_file_path(path, mapped, sizeof mapped), flags, mode);
    }
    return __real_open(path, flags, mode);
}

int __wrap_close(int fd)
{
    {
        std::lock_guard<std::mutex> g(g_table_lock);
        g_table.erase(fd);
    }
    return __real_close(fd);
}

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
    auto c = find(fd);
    if (!c)
        return __real_read(fd, buf, n);
    return fip_read(*c, fd, buf, n);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    auto c = find(fd);
    if (!c)
        return __real_write(fd, buf, n);
    return fip_write(*c, fd, buf, n);
}

int devctl(int fd, int dcmd, void *data, size_t nbytes, int *info)
{
    auto c = find(fd);
    if (!c)
        return fcntl(fd, F_GETFD) < 0 ? EBADF : ENOTTY;
    const uint32_t code = static_cast<uint32_t>(dcmd);
    const bool to_driver = (code & 0x80000000u) != 0;
    const bool from_driver = (code & 0x40000000u) != 0;
    if ((nbytes > 0 && data == nullptr) || nbytes > fiphost::kWriteCap)
        return EINVAL;

    std::lock_guard<std::mutex> g(c->exchange);
    if (c->broken)
        return EIO;
    uint32_t hdr[4] = {fiphost::kMsgDevctl | (uint32_t(kHeaderSize) << 16), code,
                       static_cast<uint32_t>(nbytes), 0};
    int e = send_record(fd, hdr, sizeof hdr, data, to_driver ? nbytes : 0);
    if (e != 0) {
        c->broken = true;
        return e;
    }
    // Reply: head, devctl reply header, payload.
    uint8_t small[kReplyHeadSize + 16 + 2048];
    std::vector<uint8_t> large;
    uint8_t *reply = small;
    size_t cap = sizeof small;
    if (nbytes + kReplyHeadSize + 16 > cap) {
        large.resize(nbytes + kReplyHeadSize + 16);
        reply = large.data();
        cap = large.size();
    }
    ssize_t got = recv_reply(fd, reply, cap);
    if (got < static_cast<ssize_t>(kReplyHeadSize)) {
        c->broken = true;
        return got < 0 ? static_cast<int>(-got) : EIO;
    }
    fiphost::ReplyHead head;
    memcpy(&head, reply, sizeof head);
    if (head.error != 0)
        return static_cast<int>(head.error);
    if (got < static_cast<ssize_t>(kReplyHeadSize + 16)) {
        c->broken = true;
        return EIO;
    }
    struct {
        uint32_t zero;
        int32_t ret_val;
        uint32_t nbytes;
        int32_t zero2;
    } out;
    memcpy(&out, reply + kReplyHeadSize, sizeof out);
    if (from_driver) {
        size_t count = static_cast<size_t>(got) - kReplyHeadSize - 16;
        if (count > out.nbytes)
            count = out.nbytes;
        if (count > nbytes)
            count = nbytes;
        if (count > 0)
            memcpy(data, reply + kReplyHeadSize + 16, count);
    }
    if (info != nullptr)
        *info = out.ret_val;
    return EOK;
}

// Station programs: the target's generator yields 0 to 32767.
int __wrap_rand(void)
{
    return __real_rand() >> 16;
}

unsigned fiphost_client_live_opens(void)
{
    std::lock_guard<std::mutex> g(g_table_lock);
    for (auto it = g_table.begin(); it != g_table.end();) {
        if (same_socket(it->first, *it->second))
            ++it;
        else
            it = g_table.erase(it);
    }
    return static_cast<unsigned>(g_table.size());
}

uint64_t fiphost_client_total_opens(void)
{
    return g_total_opens.load();
}

} // extern "C"
