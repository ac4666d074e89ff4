// Gateway server life cycle: the state checks of the four calls, start-up
// failures, restart, the blocking loop and the login setting.
#include "gateway_support.h"
#include "ops_stub.h"

#include <csignal>

using namespace gw;

namespace {

// The context belongs to the calling thread, so a new thread is sure to have none, whatever
// earlier tests did on the main one.
TEST(GatewayNoContext, EveryCallAnswersNoContext)
{
    // A thread that never ran a configuration.
    std::thread t([] {
        uint8_t running = 1;
        // A recognisable start value: finding it again after the call shows that the failing
        // iterate left its output alone.
        uint16_t next = 0xBEEF;
        EXPECT_EQ(TN_OPCUA_RUN_STARTUP(1), VTL_ERR_FCA_NOMEM_CONTEXT);
        EXPECT_EQ(TN_OPCUA_RUN_ITERATE(0, &next), VTL_ERR_FCA_NOMEM_CONTEXT);
        EXPECT_EQ(next, 0xBEEF);
        EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), VTL_ERR_FCA_NOMEM_CONTEXT);
        EXPECT_EQ(TN_OPCUA_RUN(1, &running), VTL_ERR_FCA_NOMEM_CONTEXT);
        // The missing context is reported ahead of the null running pointer; with a context
        // loaded, the same null gives VTL_ERR_TN_NULL_POINTER.
        EXPECT_EQ(TN_OPCUA_RUN(1, nullptr), VTL_ERR_FCA_NOMEM_CONTEXT);
    });
    t.join();
}

TEST_F(GatewayTest, StoppedRunningStoppedAndRestart)
{
    load_station({});
    FIP_CONTEXT *context = getTLSFipContext();

    // Stopped: shutdown has no server, iterate does nothing.
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), VTL_ERR_FCA_NOMEM_OPCUA);
    EXPECT_EQ(context->opcua_running, 0);
    uint16_t next = 0xBEEF;
    EXPECT_EQ(TN_OPCUA_RUN_ITERATE(1, &next), 0u);
    // Success does not mean that the output was set: a stopped gateway answers 0 and leaves the
    // caller's value as it was.
    EXPECT_EQ(next, 0xBEEF);

    uint16_t port = start_gateway();
    ASSERT_NE(port, 0);
    EXPECT_EQ(context->opcua_running, 1);
    void *first = server_of(context);
    EXPECT_NE(first, nullptr);

    // Running: a second start-up is refused before the server is looked at.
    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(port), VTL_ERR_TN_SERVER_STARTED);
    // The same pointer as before shows that the refused start-up neither replaced nor released the
    // running server.
    EXPECT_EQ(server_of(context), first);
    EXPECT_EQ(TN_OPCUA_RUN_ITERATE(0, &next), 0u);
    // The caller may pass null when it has no use for the waiting time.
    EXPECT_EQ(TN_OPCUA_RUN_ITERATE(0, nullptr), 0u);

    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
    EXPECT_EQ(server_of(context), nullptr);
    EXPECT_EQ(context->opcua_running, 0);
    // A second shutdown answers like one on a gateway that was never started, so the first left no
    // half-stopped state.
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), VTL_ERR_FCA_NOMEM_OPCUA);

    // The same port again: a new server that clients reach.
    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(port), 0u);
    EXPECT_NE(server_of(context), nullptr);
    with_client(port, [](UA_Client *client) {
        UA_LocalizedText name;
        // A failed ASSERT here returns from the lambda only; with_client still disconnects and
        // sets its done flag, so the iterating loop ends.
        ASSERT_EQ(UA_Client_readDisplayNameAttribute(client, num(10000), &name), UA_STATUSCODE_GOOD);
        // A UA_String carries a length and no terminating zero, so the text is built from both
        // fields.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(name.text.data), name.text.length),
                  "FIP Device");
        UA_LocalizedText_clear(&name);
    });
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
}

TEST_F(GatewayTest, ClearingTheContextStopsARunningGateway)
{
    // An application that stops its station without shutting the gateway down
    // first: the server goes with the context and its port is free again.
    load_station({});
    uint16_t port = start_gateway();
    ASSERT_NE(port, 0);
    // This test keeps no context pointer across the call; it asks for the context anew after the
    // next load.
    clearTLSFipContext();
    EXPECT_EQ(getTLSFipContext(), nullptr);
    // Nothing listens on the port any more.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    EXPECT_NE(connect(probe, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    close(probe);

    load_station({});
    // Taking the very same port, not merely a free one, shows that the old listening socket is
    // really closed.
    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(port), 0u);
    EXPECT_EQ(getTLSFipContext()->opcua_running, 1);
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
}

TEST_F(GatewayTest, InconsistentStateIsRefused)
{
    load_station({});
    FIP_CONTEXT *context = getTLSFipContext();
    // Its address stands in for a server. Start-up has to refuse on the pointer being set, without
    // using what it points to.
    int marker = 0;

    // A server held while the running flag is clear.
    context->opcua_server = &marker;
    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(1), VTL_ERR_FCA_OPCUA_ALLOCATED);
    EXPECT_EQ(server_of(context), &marker);
    // Put back before the test ends, since TearDown would otherwise call shutdown with the address
    // of a local int as the server.
    context->opcua_server = nullptr;

    // The running flag set without a server.
    context->opcua_running = 1;
    uint16_t next = 0xBEEF;
    EXPECT_EQ(TN_OPCUA_RUN_ITERATE(0, &next), VTL_ERR_FCA_NOMEM_OPCUA);
    EXPECT_EQ(next, 0xBEEF);
    // With the flag set and no server, start-up answers "started": the flag is tested first, and
    // the server pointer only when the flag is clear.
    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(1), VTL_ERR_TN_SERVER_STARTED);
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), VTL_ERR_FCA_NOMEM_OPCUA);
    // Shutdown reports the missing server yet still clears the flag, which gives a caller a way
    // out of this state.
    EXPECT_EQ(context->opcua_running, 0);
}

TEST_F(GatewayTest, PortTakenLeavesTheGatewayStoppedAndRetryable)
{
    // One consumed variable of 4 bytes, so that the address space holds a node whose value could
    // have been read from the board.
    load_station({{{0x8427, 4, 1}}, {}, {}});
    FIP_CONTEXT *context = getTLSFipContext();

    // Another socket holds the port on every address, IPv4 and IPv6.
    int holder = -1;
    uint16_t port = 0;
    // free_port closes its socket before it answers, so the port can be lost before the bind
    // below; each failure resets holder to -1 and tries another port.
    for (int attempt = 0; attempt < 20 && holder < 0; ++attempt) {
        port = free_port();
        holder = socket(AF_INET6, SOCK_STREAM, 0);
        int off = 0;
        setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        if (bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(holder, 1) != 0) {
            close(holder);
            holder = -1;
        }
    }
    ASSERT_GE(holder, 0);

    // Empties the record of board operations, so that the check below sees only what this start-up
    // did.
    stub_ops() = StubOps{};
    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(port), VTL_ERR_TN_SERVER_STARTUP);
    EXPECT_EQ(server_of(context), nullptr);
    EXPECT_EQ(context->opcua_running, 0);
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), VTL_ERR_FCA_NOMEM_OPCUA);
    // Building the address space read nothing from the board.
    EXPECT_TRUE(stub_ops().read_var.empty());

    // The same status twice shows that the first failure left nothing behind; a leftover flag or
    // server would give VTL_ERR_TN_SERVER_STARTED or VTL_ERR_FCA_OPCUA_ALLOCATED.
    EXPECT_EQ(TN_OPCUA_RUN_STARTUP(port), VTL_ERR_TN_SERVER_STARTUP);
    close(holder);
    EXPECT_NE(start_gateway(), 0);
    EXPECT_EQ(context->opcua_running, 1);
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
}

TEST_F(GatewayTest, BlockingLoopEndsWhenTheRunningByteIsCleared)
{
    load_station({});
    FIP_CONTEXT *context = getTLSFipContext();

    EXPECT_EQ(TN_OPCUA_RUN(free_port(), nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(server_of(context), nullptr);

    // Already cleared: start-up, no pass, shutdown.
    volatile uint8_t running = 0;
    // Starts as the retryable failure so that the loop is entered; any other status ends the loop
    // and is judged below.
    uint32_t status = VTL_ERR_TN_SERVER_STARTUP;
    for (int attempt = 0; attempt < 20 && status == VTL_ERR_TN_SERVER_STARTUP; ++attempt)
        status = TN_OPCUA_RUN(free_port(), &running);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(server_of(context), nullptr);
    EXPECT_EQ(context->opcua_running, 0);

    // Cleared by another thread once a client has been served.
    running = 1;
    // Chosen once, without a retry, because the client thread must know the port before this
    // thread blocks in TN_OPCUA_RUN.
    uint16_t port = free_port();
    std::atomic<bool> served{false};
    std::thread client_thread([&] {
        UA_Client *client = new_client();
        // The client may start before the server listens. Each refused connection waits 10 ms, so
        // 200 attempts allow at least 2 seconds for start-up.
        for (int attempt = 0; attempt < 200 && !served; ++attempt) {
            if (UA_Client_connect(client, url(port).c_str()) == UA_STATUSCODE_GOOD) {
                UA_LocalizedText name;
                if (UA_Client_readDisplayNameAttribute(client, num(10001), &name) == UA_STATUSCODE_GOOD)
                    served = std::string(reinterpret_cast<char *>(name.text.data), name.text.length) ==
                             "Arbiter";
                UA_LocalizedText_clear(&name);
                UA_Client_disconnect(client);
            } else {
                usleep(10000);
            }
        }
        // Cleared even when no attempt succeeded; otherwise TN_OPCUA_RUN would not return and the
        // test would hang instead of failing on served.
        running = 0;
        UA_Client_delete(client);
    });
    status = TN_OPCUA_RUN(port, &running);
    client_thread.join();
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(served);
    EXPECT_EQ(server_of(context), nullptr);
    EXPECT_EQ(context->opcua_running, 0);
}

// The null flags are separate from the lists because data() of an empty vector need not be null.
struct LoginCase {
    const char *what;
    uint16_t count;
    std::vector<const char *> names;
    std::vector<const char *> passwords;
    bool null_names;
    bool null_passwords;
    uint32_t status;
};

TEST(GatewayLogins, SettingIsChecked)
{
    // The null entries sit second in lists of two, so a check of the first entry alone would miss
    // them. An empty password is accepted, while an empty name is refused with the null pointer
    // status.
    const LoginCase cases[] = {
        {"none", 0, {}, {}, true, true, 0},
        {"one", 1, {"operator"}, {"s3cret"}, false, false, 0},
        {"empty password", 1, {"operator"}, {""}, false, false, 0},
        {"null name list", 1, {}, {"x"}, true, false, VTL_ERR_TN_NULL_POINTER},
        {"null password list", 1, {"operator"}, {}, false, true, VTL_ERR_TN_NULL_POINTER},
        {"null name", 2, {"a", nullptr}, {"x", "y"}, false, false, VTL_ERR_TN_NULL_POINTER},
        {"null password", 2, {"a", "b"}, {"x", nullptr}, false, false, VTL_ERR_TN_NULL_POINTER},
        {"empty name", 1, {""}, {"x"}, false, false, VTL_ERR_TN_NULL_POINTER},
    };
    for (const LoginCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TN_OPCUA_SET_LOGINS(c.count, c.null_names ? nullptr : c.names.data(),
                                      c.null_passwords ? nullptr : c.passwords.data()),
                  c.status);
    }
    EXPECT_EQ(TN_OPCUA_SET_LOGINS(0, nullptr, nullptr), 0u);
}

TEST_F(GatewayTest, UserLoginsAreTheConfiguredOnes)
{
    load_station({});
    struct Attempt {
        const char *user;      // null: anonymous
        const char *password;  // null: a null password
        bool accepted;
    };
    struct Case {
        const char *what;
        std::vector<const char *> names, passwords;
        std::vector<Attempt> attempts;
    };
    const char *secret = "pump-Secret-42";
    // Name and password count as a pair: "operator" with "other-pass" is refused although that
    // password is right for "maintainer". Anonymous clients are accepted with and without logins
    // configured.
    const Case cases[] = {
        {"no logins configured", {}, {}, {{nullptr, nullptr, true}, {"operator", secret, false}}},
        {"two logins",
         {"operator", "maintainer"},
         {secret, "other-pass"},
         {{"operator", secret, true},
          {"maintainer", "other-pass", true},
          {"operator", "other-pass", false},
          {"nobody", secret, false},
          {nullptr, nullptr, true}}},
        // Some clients send a null password for an empty one: both are the
        // same password, and neither is any other password.
        {"empty password",
         {"operator", "maintainer"},
         {"", secret},
         {{"operator", "", true},
          {"operator", nullptr, true},
          {"operator", secret, false},
          {"maintainer", nullptr, false},
          {"maintainer", "", false},
          {"maintainer", secret, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set before start_gateway, so that the server is started with this case's logins.
        ASSERT_EQ(TN_OPCUA_SET_LOGINS(static_cast<uint16_t>(c.names.size()), c.names.data(),
                                      c.passwords.data()),
                  0u);
        // Capturing begins before start-up and ends after shutdown, so the search for the secret
        // covers the server's whole run.
        testing::internal::CaptureStdout();
        uint16_t port = start_gateway();
        std::vector<UA_StatusCode> results;
        // The client thread only collects statuses. They are checked after the join, on the thread
        // that holds the SCOPED_TRACE, so a failure names its case.
        with_thread([&] {
            for (const Attempt &a : c.attempts) {
                UA_Client *client = new_client();
                UA_StatusCode st = a.user == nullptr
                                       ? UA_Client_connect(client, url(port).c_str())
                                       : UA_Client_connectUsername(client, url(port).c_str(), a.user,
                                                                   a.password);
                results.push_back(st);
                UA_Client_disconnect(client);
                UA_Client_delete(client);
            }
        });
        EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
        std::string out = testing::internal::GetCapturedStdout();
        // Fatal on purpose: the loop below uses one index for both lists.
        ASSERT_EQ(results.size(), c.attempts.size());
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(c.attempts[i].user ? c.attempts[i].user : "anonymous");
            EXPECT_EQ(results[i] == UA_STATUSCODE_GOOD, c.attempts[i].accepted)
                << UA_StatusCode_name(results[i]);
        }
        // The password must not appear in the output, neither from the configuration nor from
        // accepted or refused attempts.
        EXPECT_EQ(out.find(secret), std::string::npos);
    }
    // The logins are set apart from any station, so they are emptied here to keep them from later
    // tests.
    EXPECT_EQ(TN_OPCUA_SET_LOGINS(0, nullptr, nullptr), 0u);
}

}  // namespace
