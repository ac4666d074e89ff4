// Start-up on a port that another program holds, in the test's own network
// namespace, where the gateway's port 16664 is free and nothing else meets it:
// the start-up is refused whether the other program holds the port on both
// address families or on one, and leaves nothing listening.
#include "gateway_support.h"

#include <poll.h>
#include <sys/wait.h>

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

// A plain program's socket listening on the port's wildcard address of one
// family (IPv6 alone for AF_INET6); -1 when it could not be had.
int listen_on(int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_storage at;
    socklen_t length = wildcard_address(family, at);
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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
        pid = fork();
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
        int held;  // the family the other program holds
        int free;  // the one left free
    };
    const Case cases[] = {{"IPv4 only", AF_INET, AF_INET6}, {"IPv6 only", AF_INET6, AF_INET}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load_station({{{0x8427, 4, 1}}, {}, {}});
        FIP_CONTEXT *context = getTLSFipContext();
        int holder = listen_on(c.held);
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

}  // namespace
