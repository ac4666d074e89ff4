// The resource manager layer on the host: a path attached with resmgr_attach is
// a Unix-domain socket under the host root; each connection is one open. One
// thread takes one complete message at a time and hands it to the handlers.
#include "fiphost/root.h"
#include "clock_reuse.h"
#include "protocol.h"

#include <sys/dispatch.h>
#include <sys/iofunc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct Client {
    int fd = -1;
    iofunc_ocb_t *ocb = nullptr;  // set once the open was accepted
};

struct Host {
    dispatch_t *dpp = nullptr;
    std::vector<uint8_t> buf;   // the whole received message
    size_t len = 0;
    size_t client = 0;          // index of the sender in the client list
};

} // namespace

struct fiphost_dispatch {
    int listen_fd = -1;
    int lock_fd = -1;
    std::string socket_path;
    resmgr_attr_t attr{};
    const resmgr_connect_funcs_t *connect = nullptr;
    const resmgr_io_funcs_t *io = nullptr;
    iofunc_attr_t *handle = nullptr;
    std::vector<Client> clients;
    size_t next = 0;            // round robin among ready clients
    int64_t listen_checked = 0; // when the listening socket was last looked at (ms)
    iofunc_ocb_t *opening = nullptr;  // OCB created by the open in progress
    int spare_fd = -1;          // held back to refuse a connection when no descriptor is left
    int64_t listen_paused_until = 0;  // not looked at before then (ms), after a refusal failed
};

namespace {

int mkdirs(const std::string &dir, gid_t gid)
{
    if (dir.empty())
        return 0;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        int rc = mkdirs(dir.substr(0, slash), gid);
        if (rc != 0)
            return rc;
    }
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
        return errno;
    // Group members may reach the socket; others may not.
    if (chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0) {
        // Not a member of that group: the directory keeps the process's group.
    }
    chmod(dir.c_str(), 0750);
    return 0;
}

void send_reply(int fd, uint32_t error, uint32_t value, const void *data, size_t len)
{
    fiphost::ReplyHead head{error, value};
    ssize_t n;
    // A reply that fits kFlatReply goes out as one buffer with a plain send,
    // which costs the kernel less than gathering the pieces of a sendmsg.
    constexpr size_t kFlatReply = fiphost::kReplyHeadSize + 16 + 2048;
    if (sizeof head + len <= kFlatReply) {
        uint8_t flat[kFlatReply];
        memcpy(flat, &head, sizeof head);
        if (len > 0)
            memcpy(flat + sizeof head, data, len);
        do {
            n = send(fd, flat, sizeof head + len, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        return;
    }
    struct iovec iov[2] = {{&head, sizeof head}, {const_cast<void *>(data), len}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    do {
        n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A client that has gone away gets no reply; its close follows.
}

// Holds the spare descriptor again if it had to go.
void take_spare(dispatch_t *dpp)
{
    if (dpp->spare_fd < 0)
        dpp->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void drop_client(dispatch_t *dpp, resmgr_context_t *ctp, size_t index)
{
    Client &c = dpp->clients[index];
    if (c.ocb != nullptr) {
        if (dpp->io != nullptr && dpp->io->close_ocb != nullptr)
            dpp->io->close_ocb(ctp, nullptr, c.ocb);
        else
            iofunc_close_ocb_default(ctp, nullptr, c.ocb);
    }
    close(c.fd);
    dpp->clients.erase(dpp->clients.begin() + static_cast<long>(index));
    // A descriptor came free: take the spare back if it had to go, and look at
    // the listening socket again.
    take_spare(dpp);
    dpp->listen_paused_until = 0;
}

Host &host_of(resmgr_context_t *ctp)
{
    return *static_cast<Host *>(ctp->host);
}

int64_t coarse_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long a lone connection is waited on before the listening socket is
// looked at again, and how often it is looked at while requests keep coming.
constexpr int kLoneWaitMs = 20;
constexpr int64_t kListenCheckMs = 2;
// How long the listening socket is left alone when a waiting connection could
// not even be refused (no descriptor at all), unless a client leaves first.
constexpr int64_t kListenPauseMs = 100;

bool listen_paused(const dispatch_t *dpp, int64_t now)
{
    return dpp->listen_paused_until != 0 && now < dpp->listen_paused_until;
}

// Takes the next waiting connection. When the process has no descriptor left
// for it, the spare one is given up for a moment to accept it, answer its open
// with EMFILE and close it, so that the client learns at once and the
// listening socket does not stay readable; when even that fails, the
// listening socket is left alone for kListenPauseMs or until a client leaves.
// A client leaving is awaited instead (client_leaving): its descriptor
// comes free once its hang-up is taken, and the connection is accepted then.
void accept_connection(dispatch_t *dpp, bool client_leaving)
{
    // A connection's receives give up after kLoneWaitMs (lone_receive).
    auto accept_one = [dpp] {
        int c = accept4(dpp->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            timeval wait{0, kLoneWaitMs * 1000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
        return c;
    };
    int c = accept_one();
    if (c >= 0) {
        dpp->clients.push_back(Client{c, nullptr});
        return;
    }
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
        return;   // the connection went away meanwhile, or a passing failure
    if (client_leaving)
        return;
    if (dpp->spare_fd >= 0) {
        close(dpp->spare_fd);
        dpp->spare_fd = -1;
        c = accept_one();
        if (c >= 0) {
            // Its open is taken first (it follows the connection at once):
            // a connection closed with a message unread would reach the
            // client as a reset instead of the answer.
            uint8_t open_msg[fiphost::kHeaderSize];
            while (recv(c, open_msg, sizeof open_msg, MSG_TRUNC) < 0 && errno == EINTR) {
            }
            send_reply(c, EMFILE, 0, nullptr, 0);
            close(c);
        }
        take_spare(dpp);
        if (c >= 0)
            return;
    }
    dpp->listen_paused_until = coarse_ms() + kListenPauseMs;
}

// A resource manager serves as many opens as it can: the soft limit of
// descriptors is raised to the hard one.
void raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// With one connection open, its next message is taken with a blocking receive,
// one system call instead of a poll and a receive. The receive gives up after
// kLoneWaitMs, and a connection that never pauses still lets the listening
// socket be looked at every kListenCheckMs, so a new open waits at most that
// long. Returns the message length, 0 when the caller should poll instead, or
// -1 when the connection ended (its index is then still valid).
ssize_t lone_receive(dispatch_t *dpp, Host &h)
{
    if (dpp->clients.size() != 1 || dpp->listen_fd < 0)
        return 0;
    int64_t now = coarse_ms();
    if (!listen_paused(dpp, now) && now - dpp->listen_checked >= kListenCheckMs) {
        dpp->listen_checked = now;
        pollfd p{dpp->listen_fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 0)
            return 0;   // a connection is waiting (or the socket failed): poll everything
    }
    ssize_t got;
    do {
        got = recv(dpp->clients[0].fd, h.buf.data(), h.buf.size(), MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return 0;       // the wait ran out (or failed): poll everything
    return got == 0 ? -1 : got;
}

// On the target the path goes away with the process that attached it; here it
// is a socket file. A driver ended by SIGTERM or SIGINT removes it and exits 0,
// so that whoever waits for the path on a reused root sees the next driver's.
// The path is kept in a fixed buffer: the handler may only make
// async-signal-safe calls.
char g_attached_path[sizeof(sockaddr_un::sun_path)];

extern "C" void end_on_signal(int)
{
    if (g_attached_path[0] != '\0')
        unlink(g_attached_path);
    _exit(0);
}

// Installs the handler for the signals that a program has left at their
// default (a program's own handler stays).
void remove_path_on_termination(const std::string &path)
{
    if (path.size() >= sizeof g_attached_path)
        return;
    memcpy(g_attached_path, path.c_str(), path.size() + 1);
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa{};
        sa.sa_handler = end_on_signal;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace

extern "C" {

dispatch_t *dispatch_create(void)
{
    raise_descriptor_limit();
    auto *dpp = new (std::nothrow) fiphost_dispatch;
    if (dpp != nullptr)
        take_spare(dpp);
    return dpp;
}

int resmgr_attach(dispatch_t *dpp, resmgr_attr_t *attr, const char *path, enum _file_type, unsigned,
                  const resmgr_connect_funcs_t *connect_funcs, const resmgr_io_funcs_t *io_funcs,
                  RESMGR_HANDLE_T *handle)
{
    if (dpp == nullptr || path == nullptr || handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (dpp->listen_fd >= 0) {
        errno = EBUSY;  // one path per dispatch handle on the host
        return -1;
    }
    char sock[sizeof(sockaddr_un::sun_path)];
    int rc = fiphost_socket_path(path, sock, sizeof sock);
    if (rc != 0) {
        fprintf(stderr, "fiphost: no socket for \"%s\": %s\n", path,
                rc == ENAMETOOLONG ? "the host root is too long for a socket address"
                                   : "set FIP_HOST_ROOT (or XDG_RUNTIME_DIR)");
        errno = rc;
        return -1;
    }
    std::string sp = sock;
    rc = mkdirs(sp.substr(0, sp.rfind('/')), handle->gid);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // The lock file tells a live owner from a socket left by a killed one.
    std::string lock_path = sp + ".lock";
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return -1;
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd);
        errno = EADDRINUSE;
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) {
        int e = errno;
        close(lock_fd);
        errno = e;
        return -1;
    }
    // Bind under a temporary name that nobody else may use, give it its mode
    // and group, then move it over the path (replacing a stale socket).
    std::string tmp = sp + ".new";
    unlink(tmp.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (tmp.size() >= sizeof addr.sun_path) {
        close(s);
        close(lock_fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
    mode_t old = umask(0177);
    int b = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    int e = errno;
    if (b == 0) {
        if (chown(tmp.c_str(), static_cast<uid_t>(-1), handle->gid) != 0 && handle->gid != getegid()) {
            e = errno;
            b = -1;
        }
    }
    if (b == 0 && chmod(tmp.c_str(), handle->mode & 0777) != 0) {
        e = errno;
        b = -1;
    }
    if (b == 0 && listen(s, 64) != 0) {
        e = errno;
        b = -1;
    }
    if (b == 0 && rename(tmp.c_str(), sp.c_str()) != 0) {
        e = errno;
        b = -1;
    }
    if (b != 0) {
        unlink(tmp.c_str());
        close(s);
        close(lock_fd);
        errno = e;
        return -1;
    }
    dpp->listen_fd = s;
    dpp->lock_fd = lock_fd;
    dpp->socket_path = sp;
    dpp->attr = attr != nullptr ? *attr : resmgr_attr_t{};
    dpp->connect = connect_funcs;
    dpp->io = io_funcs;
    dpp->handle = handle;
    remove_path_on_termination(sp);
    return 1;
}

int resmgr_detach(dispatch_t *dpp, int, unsigned)
{
    if (dpp == nullptr || dpp->listen_fd < 0) {
        errno = EINVAL;
        return -1;
    }
    g_attached_path[0] = '\0';
    unlink(dpp->socket_path.c_str());
    close(dpp->listen_fd);
    dpp->listen_fd = -1;
    close(dpp->lock_fd);
    dpp->lock_fd = -1;
    return 0;
}

dispatch_context_t *dispatch_context_alloc(dispatch_t *dpp)
{
    if (dpp == nullptr || dpp->listen_fd < 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto *h = new (std::nothrow) Host;
    auto *ctp = new (std::nothrow) resmgr_context_t{};
    if (h == nullptr || ctp == nullptr) {
        delete h;
        delete ctp;
        errno = ENOMEM;
        return nullptr;
    }
    size_t max = dpp->attr.msg_max_size > 0 ? dpp->attr.msg_max_size : 2048;
    h->dpp = dpp;
    h->buf.assign(std::max(max, fiphost::kRecordMax), 0);
    ctp->msg_max_size = max;
    ctp->host = h;
    return ctp;
}

void dispatch_context_free(dispatch_context_t *ctp)
{
    if (ctp == nullptr)
        return;
    delete &host_of(ctp);
    delete ctp;
}

dispatch_context_t *dispatch_block(dispatch_context_t *ctp)
{
    if (ctp == nullptr || ctp->host == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    Host &h = host_of(ctp);
    dispatch_t *dpp = h.dpp;
    std::vector<pollfd> fds;
    for (;;) {
        ssize_t lone = lone_receive(dpp, h);
        if (lone < 0) {
            drop_client(dpp, ctp, 0);
            continue;
        }
        if (lone > 0) {
            if (static_cast<size_t>(lone) > h.buf.size() || static_cast<size_t>(lone) < fiphost::kHeaderSize) {
                send_reply(dpp->clients[0].fd, EMSGSIZE, 0, nullptr, 0);
                continue;
            }
            h.len = static_cast<size_t>(lone);
            h.client = 0;
            dpp->next = 0;
            return ctp;
        }
        fds.clear();
        int64_t now = coarse_ms();
        bool paused = listen_paused(dpp, now);
        // A negative descriptor is left out by poll.
        fds.push_back({paused ? -1 : dpp->listen_fd, POLLIN, 0});
        for (const Client &c : dpp->clients)
            fds.push_back({c.fd, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), paused ? static_cast<int>(dpp->listen_paused_until - now) : -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            errno = EBADF;
            return nullptr;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            bool leaving = std::any_of(fds.begin() + 1, fds.end(),
                                       [](const pollfd &p) { return (p.revents & (POLLHUP | POLLERR)) != 0; });
            accept_connection(dpp, leaving);
        }
        // One message from the next ready client, in turn.
        size_t count = dpp->clients.size();
        size_t polled = fds.size() - 1;
        for (size_t k = 0; k < count && k < polled; ++k) {
            size_t i = (dpp->next + k) % polled;
            if (fds[i + 1].revents == 0)
                continue;
            ssize_t got;
            do {
                got = recv(dpp->clients[i].fd, h.buf.data(), h.buf.size(), MSG_DONTWAIT | MSG_TRUNC);
            } while (got < 0 && errno == EINTR);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (got <= 0) {
                // End of the connection: the client closed this open.
                drop_client(dpp, ctp, i);
                break;  // indexes moved: poll again
            }
            if (static_cast<size_t>(got) > h.buf.size() || static_cast<size_t>(got) < fiphost::kHeaderSize) {
                send_reply(dpp->clients[i].fd, EMSGSIZE, 0, nullptr, 0);
                continue;
            }
            h.len = static_cast<size_t>(got);
            h.client = i;
            dpp->next = (i + 1) % polled;
            return ctp;
        }
    }
}

int dispatch_handler(dispatch_context_t *ctp)
{
    // The driver waited for this message: its clock reads start afresh.
    fiphost::clock_fresh();
    Host &h = host_of(ctp);
    dispatch_t *dpp = h.dpp;
    if (h.client >= dpp->clients.size())
        return -1;
    Client &c = dpp->clients[h.client];
    const int fd = c.fd;
    uint16_t type;
    memcpy(&type, h.buf.data(), sizeof type);
    ctp->status = 0;
    ctp->iov[0].iov_base = nullptr;
    ctp->iov[0].iov_len = 0;
    int r;
    if (c.ocb == nullptr) {
        if (type != fiphost::kMsgOpen) {
            send_reply(fd, EBADF, 0, nullptr, 0);
            return 0;
        }
        // The open's path travels after the header; terminate it.
        if (h.len >= h.buf.size())
            h.len = h.buf.size() - 1;
        h.buf[h.len] = 0;
        auto *msg = reinterpret_cast<io_open_t *>(h.buf.data());
        dpp->opening = nullptr;
        r = dpp->connect != nullptr && dpp->connect->open != nullptr
                ? dpp->connect->open(ctp, msg, dpp->handle, nullptr)
                : iofunc_open_default(ctp, msg, dpp->handle, nullptr);
        if (r == EOK || r == _RESMGR_NPARTS(0)) {
            if (dpp->opening == nullptr) {
                send_reply(fd, EIO, 0, nullptr, 0);
                return 0;
            }
            dpp->clients[h.client].ocb = dpp->opening;
            dpp->opening = nullptr;
            send_reply(fd, 0, 0, nullptr, 0);
        } else {
            if (dpp->opening != nullptr)
                iofunc_close_ocb_default(ctp, nullptr, dpp->opening);
            dpp->opening = nullptr;
            send_reply(fd, r > 0 ? static_cast<uint32_t>(r) : EIO, 0, nullptr, 0);
        }
        return 0;
    }
    iofunc_ocb_t *ocb = c.ocb;
    switch (type) {
    case fiphost::kMsgRead:
        r = dpp->io != nullptr && dpp->io->read != nullptr
                ? dpp->io->read(ctp, reinterpret_cast<io_read_t *>(h.buf.data()), ocb)
                : ENOSYS;
        break;
    case fiphost::kMsgWrite:
        r = dpp->io != nullptr && dpp->io->write != nullptr
                ? dpp->io->write(ctp, reinterpret_cast<io_write_t *>(h.buf.data()), ocb)
                : ENOSYS;
        break;
    case fiphost::kMsgDevctl: {
        auto *msg = reinterpret_cast<io_devctl_t *>(h.buf.data());
        // What the client sent is what there is: the count never exceeds it.
        if ((static_cast<uint32_t>(msg->i.dcmd) & 0x80000000u) != 0 &&
            msg->i.nbytes > h.len - fiphost::kHeaderSize)
            msg->i.nbytes = static_cast<uint32_t>(h.len - fiphost::kHeaderSize);
        // The receive buffer past the message reads as zeros.
        if (h.len < ctp->msg_max_size)
            memset(h.buf.data() + h.len, 0, ctp->msg_max_size - h.len);
        r = dpp->io != nullptr && dpp->io->devctl != nullptr ? dpp->io->devctl(ctp, msg, ocb)
                                                               : iofunc_devctl_default(ctp, msg, ocb);
        if (r == _RESMGR_DEFAULT)
            r = ENOSYS;
        break;
    }
    default:
        r = ENOSYS;
        break;
    }
    if (r == _RESMGR_NOREPLY)
        return 0;
    if (r == _RESMGR_DEFAULT)
        r = ENOSYS;
    if (r > 0) {
        send_reply(fd, static_cast<uint32_t>(r), 0, nullptr, 0);
    } else if (r == EOK || r == _RESMGR_NPARTS(0)) {
        send_reply(fd, 0, static_cast<uint32_t>(ctp->status), nullptr, 0);
    } else if (r == _RESMGR_NPARTS(1)) {
        send_reply(fd, 0, static_cast<uint32_t>(ctp->status), ctp->iov[0].iov_base, ctp->iov[0].iov_len);
    } else {
        send_reply(fd, EIO, 0, nullptr, 0);
    }
    return 0;
}

ssize_t resmgr_msgread(resmgr_context_t *ctp, void *msg, size_t size, size_t offset)
{
    Host &h = host_of(ctp);
    if (offset >= h.len)
        return 0;
    size_t n = std::min(size, h.len - offset);
    memcpy(msg, h.buf.data() + offset, n);
    return static_cast<ssize_t>(n);
}

void iofunc_func_init(unsigned, resmgr_connect_funcs_t *connect, unsigned, resmgr_io_funcs_t *io)
{
    if (connect != nullptr) {
        *connect = resmgr_connect_funcs_t{};
        connect->nfuncs = _RESMGR_CONNECT_NFUNCS;
        connect->open = iofunc_open_default;
    }
    if (io != nullptr) {
        *io = resmgr_io_funcs_t{};
        io->nfuncs = _RESMGR_IO_NFUNCS;
        io->close_ocb = iofunc_close_ocb_default;
        io->devctl = iofunc_devctl_default;
    }
}

void iofunc_attr_init(iofunc_attr_t *attr, mode_t mode, iofunc_attr_t *, struct _client_info *)
{
    *attr = iofunc_attr_t{};
    attr->mode = mode;
    attr->uid = geteuid();
    attr->gid = getegid();
}

void iofunc_attr_init_sized(iofunc_attr_t *attr, mode_t mode, iofunc_attr_t *dattr, struct _client_info *info,
                            size_t)
{
    iofunc_attr_init(attr, mode, dattr, info);
}

int iofunc_open_default(resmgr_context_t *ctp, io_open_t *msg, iofunc_attr_t *attr, void *)
{
    // Access was checked by the socket's permissions when the client connected.
    Host &h = host_of(ctp);
    auto *ocb = new (std::nothrow) iofunc_ocb_t{};
    if (ocb == nullptr)
        return ENOMEM;
    ocb->attr = attr;
    int acc = msg->i.ioflag & O_ACCMODE;
    ocb->ioflag = acc == O_RDONLY ? _IO_FLAG_RD : acc == O_WRONLY ? _IO_FLAG_WR : (_IO_FLAG_RD | _IO_FLAG_WR);
    ocb->offset = 0;
    attr->count++;
    h.dpp->opening = ocb;
    return EOK;
}

int iofunc_close_ocb_default(resmgr_context_t *, void *, iofunc_ocb_t *ocb)
{
    if (ocb == nullptr)
        return EOK;
    if (ocb->attr != nullptr && ocb->attr->count > 0)
        ocb->attr->count--;
    delete ocb;
    return EOK;
}

int iofunc_read_verify(resmgr_context_t *, io_read_t *, iofunc_ocb_t *ocb, int *nonblock)
{
    if (nonblock != nullptr)
        *nonblock = 0;
    return (ocb->ioflag & _IO_FLAG_RD) != 0 ? EOK : EBADF;
}

int iofunc_write_verify(resmgr_context_t *, io_write_t *, iofunc_ocb_t *ocb, int *nonblock)
{
    if (nonblock != nullptr)
        *nonblock = 0;
    return (ocb->ioflag & _IO_FLAG_WR) != 0 ? EOK : EBADF;
}

int iofunc_devctl_default(resmgr_context_t *, io_devctl_t *, iofunc_ocb_t *)
{
    // No generic commands are served on the host.
    return _RESMGR_DEFAULT;
}

} // extern "C"
