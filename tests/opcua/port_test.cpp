// Start-up on a port that another program holds, in the test's own network
// namespace, where the gateway's port 16664 is free and nothing else meets it:
// the start-up is refused whether the other program holds the port on both
// address families or on one, and leaves nothing listening; a gateway started
// again right after a shutdown with connected clients starts.
#include "gateway_support.h"

#include <sys/wait.h>

#include "support/child_process.h"

using namespace gw;

namespace {

constexpr uint16_t kPort = 16664;

// The port on the family's wildcard address.
socklen_t wildcard_address(int family, sockaddr_storage &out)
{
    memset(&out, 0, sizeof(out));
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&out);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(kPort);
        return sizeof(*a);
    }
    auto *a = reinterpret_cast<sockaddr_in6 *>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(kPort);
    return sizeof(*a);
}

bool accepts(int family)
{
    return tarnova_test::accepts_on(family, kPort);
}

// A program's socket listening on the port's wildcard address of one family
// (IPv6 alone for AF_INET6), with SO_REUSEADDR and SO_REUSEPORT when
// port_reuse is set; -1 with errno when it could not be had.
int listen_on(int family, bool port_reuse = false)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    if (port_reuse) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    }
    sockaddr_storage at;
    socklen_t length = wildcard_address(family, at);
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), length) != 0 || listen(fd, 4) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A TCP connection to the gateway on 127.0.0.1 that has said hello and got the
// server's acknowledgement, so the server has accepted it; -1 on failure.
// The gateway must be iterated meanwhile (with_thread). Its reads give up
// after a generous while, so that a server that never answers fails the test
// instead of hanging it.
int hello_connection()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval patience{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(kPort);
    const std::string endpoint = url(kPort);
    // Hello: header, protocol version, receive and send buffer sizes,
    // maximum message size and chunk count (0: no limit), endpoint URL.
    std::vector<uint8_t> hello;
    auto put32 = [&hello](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            hello.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    hello.insert(hello.end(), {'H', 'E', 'L', 'F'});
    put32(static_cast<uint32_t>(8 + 20 + 4 + endpoint.size()));
    put32(0);
    put32(65535);
    put32(65535);
    put32(0);
    put32(0);
    put32(static_cast<uint32_t>(endpoint.size()));
    hello.insert(hello.end(), endpoint.begin(), endpoint.end());
    char answer[4] = {};
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0 ||
        write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()) ||
        read(fd, answer, sizeof(answer)) != sizeof(answer) || memcmp(answer, "ACKF", 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the connection to its end: true when the other side closed it in
// order (end of file), false on a reset or an error.
bool closed_in_order(int fd)
{
    char buffer[256];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Another process running the gateway on the port until it is killed; its
// start-up status comes back through a pipe.
struct OtherGateway {
    pid_t pid = -1;
    uint32_t status = 0xFFFFFFFFu;

    bool start()
    {
        int p[2];
        if (pipe(p) != 0)
            return false;
        pid = tarnova_test::fork_child();
        if (pid == 0) {
            close(p[0]);
            uint32_t st = TN_OPCUA_RUN_STARTUP(kPort);
            if (write(p[1], &st, sizeof(st)) != sizeof(st))
                _exit(1);
            for (;;) {
                uint16_t next = 0;
                TN_OPCUA_RUN_ITERATE(1, &next);
            }
        }
        close(p[1]);
        bool got = pid > 0 && read(p[0], &status, sizeof(status)) == sizeof(status);
        close(p[0]);
        return got;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~OtherGateway() { stop(); }
};

class PortTakenTest : public GatewayTest {
protected:
    void SetUp() override
    {
        GatewayTest::SetUp();
        if (HasFatalFailure())
            return;
        // Nothing listens in a fresh namespace.
        ASSERT_FALSE(accepts(AF_INET));
        ASSERT_FALSE(accepts(AF_INET6));
    }
};

TEST_F(PortTakenTest, AnotherGatewayOnThePortIsRefused)
{
    load_station({{{0x8427, 4, 1}}, {}, {}});
    FIP_CONTEXT *context = getTLSFipContext();
    OtherGateway other;
    ASSERT_TRUE(other.start());
    ASSERT_EQ(other.status, 0u);

    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(kPort), VTL_ERR_TN_SERVER_STARTUP);
    EXPECT_EQ(server_of(context), nullptr);
    EXPECT_EQ(context->opcua_running, 0);

    // Once the other one is gone nothing listens: this process kept no socket.
    other.stop();
    EXPECT_FALSE(accepts(AF_INET));
    EXPECT_FALSE(accepts(AF_INET6));
    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(kPort), 0u);
    EXPECT_TRUE(accepts(AF_INET));
    EXPECT_TRUE(accepts(AF_INET6));
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
}

TEST_F(PortTakenTest, APortHeldOnOneFamilyIsRefusedOnBoth)
{
    struct Case {
        const char *what;
        int held;         // the family the other program holds
        int free;         // the one left free
        bool port_reuse;  // the other program's socket has SO_REUSEADDR and SO_REUSEPORT
    };
    const Case cases[] = {
        {"IPv4 only", AF_INET, AF_INET6, false},
        {"IPv6 only", AF_INET6, AF_INET, false},
        {"IPv4 only, with port reuse", AF_INET, AF_INET6, true},
        {"IPv6 only, with port reuse", AF_INET6, AF_INET, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load_station({{{0x8427, 4, 1}}, {}, {}});
        FIP_CONTEXT *context = getTLSFipContext();
        int holder = listen_on(c.held, c.port_reuse);
        ASSERT_GE(holder, 0) << strerror(errno);

        EXPECT_EQ(TN_OPCUA_RUN_STARTUP(kPort), VTL_ERR_TN_SERVER_STARTUP);
        EXPECT_EQ(server_of(context), nullptr);
        EXPECT_EQ(context->opcua_running, 0);
        // The family the other program left free has no listener of ours.
        EXPECT_FALSE(accepts(c.free));
        EXPECT_TRUE(accepts(c.held));

        close(holder);
        EXPECT_FALSE(accepts(c.held));
        EXPECT_EQ(TN_OPCUA_RUN_STARTUP(kPort), 0u);
        EXPECT_TRUE(accepts(AF_INET));
        EXPECT_TRUE(accepts(AF_INET6));
        EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
        clearTLSFipCodeAccess();
    }
}

// The station program stopped and started again at once, while clients were
// connected: the connections the server closed are still in the kernel's
// tables (TIME_WAIT once the client closed too, FIN_WAIT2 while it has not),
// and the new gateway starts all the same.
TEST_F(PortTakenTest, AGatewayStartedAgainRightAfterAShutdownWithClientsStarts)
{
    struct Case {
        const char *what;
        bool session;               // an OPC UA session of the stack's client, else a hello only
        bool close_before_restart;  // the client closes its end before the new start-up
    };
    const Case cases[] = {
        {"OPC UA session, still open during the restart", true, false},
        {"hello, closed by the client before the restart", false, true},
        {"hello, still open during the restart", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A namespace for each case, so that no case meets the connections
        // that another one left in the kernel's tables.
        tarnova_test::NetNamespace ns;
        ASSERT_TRUE(ns.ok()) << ns.error();
        ASSERT_TRUE(ns.enter()) << ns.error();
        load_station({{{0x8427, 4, 1}}, {}, {}});
        ASSERT_EQ(TN_OPCUA_RUN_STARTUP(kPort), 0u);
        UA_Client *client = nullptr;
        int connection = -1;
        with_thread([&] {
            if (c.session) {
                client = new_client();
                UA_StatusCode st = UA_Client_connect(client, url(kPort).c_str());
                EXPECT_EQ(st, UA_STATUSCODE_GOOD) << UA_StatusCode_name(st);
            } else {
                connection = hello_connection();
                EXPECT_GE(connection, 0) << strerror(errno);
            }
        });
        EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
        if (connection >= 0) {
            // The server closed the connection itself (not a reset of a
            // connection it never accepted).
            EXPECT_TRUE(closed_in_order(connection));
            if (c.close_before_restart) {
                close(connection);
                connection = -1;
            }
        }

        uint32_t restarted = TN_OPCUA_RUN_STARTUP(kPort);
        EXPECT_EQ(restarted, 0u);
        if (restarted == 0) {
            EXPECT_TRUE(accepts(AF_INET));
            EXPECT_TRUE(accepts(AF_INET6));
            with_client(kPort, [](UA_Client *) {});
            EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
        }
        if (client != nullptr)
            UA_Client_delete(client);
        if (connection >= 0)
            close(connection);
        clearTLSFipCodeAccess();
    }
}

}  // namespace
