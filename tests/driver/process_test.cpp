// fipdrv as a process: the text buffer, device control through the host
// client, the path's permissions and ownership, and the EEPROM across restarts.
#include "support/driver_process.h"

#include <fiphost/client.h>
#include <tarnova/fip_devctl.h>

#include <devctl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <memory>
#include <chrono>
#include <sstream>
#include <future>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarnova_test::DriverProcess;

// Runs the driver as a separate process and reaches it through the ordinary open, read, write and
// devctl calls. A test calls start() with its environment and arguments, or fills drv_ itself when
// it must set something before the launch.
class Driver : public ::testing::Test {
protected:
    void start(tarnova_test::Env env = {}, std::vector<std::string> args = {})
    {
        drv_ = std::make_unique<DriverProcess>(std::move(env), std::move(args));
        ASSERT_TRUE(drv_->start()) << drv_->output();
        // Points this process's opens of /dev/fip at this driver. With more than one driver
        // running, the last use_here() decides which one an open reaches.
        drv_->use_here();
    }
    void TearDown() override
    {
        // Tests close their descriptors before they end; the count comes from the host client in
        // this process, so it is checked even when drv_ was never set.
        EXPECT_EQ(fiphost_client_live_opens(), 0u) << "a descriptor was left open";
        if (drv_) {
            EXPECT_FALSE(drv_->misused()) << drv_->output();
        }
    }
    std::unique_ptr<DriverProcess> drv_;
};

// Makes a single read of at most n bytes and returns just what arrived. An empty string means end
// of text, which is kept apart from a failed read by the "<error>" text.
std::string read_all(int fd, size_t n)
{
    std::string s(n, '\xAA');
    ssize_t got = read(fd, s.data(), n);
    return got < 0 ? std::string("<error>") : s.substr(0, static_cast<size_t>(got));
}

TEST_F(Driver, TextBufferIsSharedAcrossOpensWithOneOffsetPerOpen)
{
    start();
    int a = open("/dev/fip", O_RDWR);
    ASSERT_GE(a, 3);
    EXPECT_EQ(read_all(a, 100), std::string(1, '\0'));  // empty text and its terminator
    EXPECT_EQ(read_all(a, 100), "");

    int b = open("/dev/fip", O_RDWR);
    ASSERT_GE(b, 3);
    EXPECT_EQ(write(b, "abcdefgh", 8), 8);
    EXPECT_EQ(read_all(b, 3), "abc");     // the writer starts again at 0
    int c = open("/dev/fip", O_RDONLY);
    // A new open starts at offset 0 and sees what another open wrote: eight characters and the
    // terminator, 9 bytes in all.
    EXPECT_EQ(read_all(c, 100), std::string("abcdefgh") + '\0');
    close(c);

    // b has read 3 bytes; a shorter text leaves it past the end: 0 bytes.
    int d = open("/dev/fip", O_WRONLY);
    // The write reports all 4 bytes as taken, although the stored text is just "x" and its
    // terminator.
    EXPECT_EQ(write(d, "x\0yz", 4), 4);   // the text ends at the first zero
    close(d);
    EXPECT_EQ(read_all(b, 100), "");
    int e = open("/dev/fip", O_RDONLY);
    EXPECT_EQ(read_all(e, 100), std::string("x") + '\0');
    close(e);

    std::string big(5000, 'q');
    EXPECT_EQ(write(a, big.data(), big.size()), 5000);
    // The text is limited to 4096 bytes including the terminator, so 4095 of the 5000 characters
    // remain although the write reported 5000. Descriptor a had already read one byte; its own
    // write set its offset back to 0.
    EXPECT_EQ(read_all(a, 8192), std::string(4095, 'q') + '\0');
    close(a);
    close(b);
}

TEST_F(Driver, AccessModesOfAnOpenAreChecked)
{
    start();
    int r = open("/dev/fip", O_RDONLY);
    int w = open("/dev/fip", O_WRONLY);
    ASSERT_GE(r, 3);
    ASSERT_GE(w, 3);
    // Both opens succeed, and the mode is enforced when the call is made. errno is cleared first
    // so that the value checked belongs to this call.
    errno = 0;
    EXPECT_EQ(write(r, "a", 1), -1);
    EXPECT_EQ(errno, EBADF);
    char c;
    errno = 0;
    EXPECT_EQ(read(w, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
    close(r);
    close(w);
}

TEST_F(Driver, DeviceControlRunsBoardCommandsAndRefusesUnknownCodes)
{
    start();
    int fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);

    uint8_t id[2] = {0, 0};
    int info = -1;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_GET_SUBSYSTEM_ID), id, sizeof id, &info), EOK);
    // The last argument of devctl receives the command's ret_val, separate from the error that
    // devctl returns.
    EXPECT_EQ(info, 0);
    EXPECT_EQ(id[0], 0x53);
    EXPECT_EQ(id[1], 0x01);

    uint8_t led = 0xF5;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_SET_RGB_LED), &led, 1, nullptr), EOK);
    // Cleared so that the 0xF5 below must come from the driver and not from the variable it was
    // sent from.
    led = 0;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_GET_RGB_LED), &led, 1, nullptr), EOK);
    EXPECT_EQ(led, 0xF5);

    // A refused offset: ret_val 22, the payload as it came.
    uint32_t reg = 0x7D;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_PLX_READ_REGISTER), &reg, sizeof reg, &info), EOK);
    EXPECT_EQ(info, 22);
    EXPECT_EQ(reg, 0x7Du);

    struct {
        uint32_t code;
        size_t size;
        int error;
    } const refused[] = {
        {FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 4, 0x91), 4, ENOSYS},               // no such command
        {DCMD_FIP_R_VAR + (1u << 16), 133, ENOSYS},                            // size bits changed
        {(DCMD_FIP_GET_RGB_LED & ~0xC0000000u) | 0xC0000000u, 1, ENOSYS},       // direction changed
        {DCMD_FIP_PLX_WRITE_REGISTER, 4, EINVAL},                               // payload too short
    };
    for (const auto& r : refused) {
        uint8_t buf[256];
        // The fill value is also what the driver receives; finding it still there afterwards shows
        // that nothing was copied back on an error.
        memset(buf, 0x5A, sizeof buf);
        EXPECT_EQ(devctl(fd, static_cast<int>(r.code), buf, r.size, nullptr), r.error) << std::hex << r.code;
        EXPECT_EQ(buf[0], 0x5A) << "an error leaves the buffer alone";
    }
    close(fd);
}

TEST_F(Driver, ReplyLengthIsFixedAndBytesPastItKeepTheCallersValues)
{
    start();
    int fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);
    // READ_EEPROM of 2 words: 193 reply bytes, the data past 4 bytes zero.
    uint8_t block[200];
    // The buffer is longer than the 193 bytes passed to devctl, and the tail keeps 0xEE to reveal
    // a copy that runs too far. Bytes 2 to 192 are then zeroed as the rest of the request.
    memset(block, 0xEE, sizeof block);
    block[0] = 2;
    block[1] = 0;
    memset(block + 2, 0, 191);
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_READ_EEPROM), block, 193, nullptr), EOK);
    // Two words are 4 bytes, followed by word 0 (0x5201) and word 1 (0x10B5), high byte first.
    EXPECT_EQ(block[0], 4);
    EXPECT_EQ(block[1], 0x52);
    EXPECT_EQ(block[2], 0x01);
    EXPECT_EQ(block[3], 0x10);
    EXPECT_EQ(block[4], 0xB5);
    EXPECT_EQ(block[5], 0x00);
    EXPECT_EQ(block[192], 0x00);
    EXPECT_EQ(block[193], 0xEE);  // beyond nbytes: untouched
    close(fd);
}

TEST_F(Driver, PathIsOwnerAndGroupOnlyAndGoesToTheGivenGroup)
{
    // Uses the test's own group, since a process can give a file it owns to that group without
    // special rights.
    start({}, {"-g", std::to_string(getegid())});
    struct stat st;
    ASSERT_EQ(stat(drv_->socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
    ASSERT_EQ(stat((drv_->root() + "/dev").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "others may not reach the socket";
}

TEST_F(Driver, UnknownGroupStopsTheDriver)
{
    // Names that no group has, and numbers that are no group number: out of
    // range of gid_t (never cut down to another group), the "no group" value,
    // signed or not decimal.
    for (const char* arg : {"no-such-group-here", "99999999999", "4294967296", "4294967295", "-1", "+5", " 5",
                            "12abc", "0x10", ""}) {
        // 4294967296 is 2 to the power of 32 and would become group 0 if cut to 32 bits;
        // 4294967295 is the same bit pattern as -1. The argument must be refused as text before
        // such a conversion can happen.
        DriverProcess drv({}, {"-g", arg});
        EXPECT_FALSE(drv.start()) << arg;
        EXPECT_EQ(drv.exit_status(), 1) << arg;
        EXPECT_NE(drv.output().find(std::string("unknown group \"") + arg + "\""), std::string::npos)
            << arg << ": " << drv.output();
    }
}

TEST_F(Driver, SecondDriverOnALiveRootFailsAndAStaleSocketIsReplaced)
{
    start();
    // The third argument makes the second driver use the first one's root, so both compete for the
    // same path.
    DriverProcess second({}, {}, drv_->root());
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.exit_status(), 1);
    EXPECT_NE(second.output().find("fip:  couldn't attach pathname"), std::string::npos) << second.output();

    drv_->kill_hard();  // leaves its socket behind
    struct stat st;
    ASSERT_EQ(stat(drv_->socket_path().c_str(), &st), 0);
    // The socket file still exists but nobody listens on it, and the client reports that as a
    // missing device.
    EXPECT_EQ(open("/dev/fip", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(drv_->start()) << drv_->output();
    int fd = open("/dev/fip", O_RDWR);
    EXPECT_GE(fd, 3);
    close(fd);
}

TEST_F(Driver, TerminationSignalsRemoveThePathAndExitZero)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        DriverProcess drv;
        ASSERT_TRUE(drv.start()) << drv.output();
        struct stat st;
        ASSERT_EQ(stat(drv.socket_path().c_str(), &st), 0);
        ASSERT_EQ(kill(drv.pid(), sig), 0);
        bool ended = false;
        // Checks once per millisecond, up to 2000 times, so a driver that ignores the signal fails
        // the test after roughly 2 seconds instead of hanging it.
        for (int i = 0; i < 2000 && !ended; ++i) {
            ended = !drv.running();
            if (!ended)
                usleep(1000);
        }
        ASSERT_TRUE(ended) << "the driver did not end";
        EXPECT_EQ(drv.exit_status(), 0) << drv.output();
        EXPECT_NE(stat(drv.socket_path().c_str(), &st), 0) << "the path was left behind";
        EXPECT_EQ(errno, ENOENT);
        // The root serves the next driver at once.
        ASSERT_TRUE(drv.start()) << drv.output();
        EXPECT_TRUE(drv.running());
    }
}

// CPU time (user and system) a process has used so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the command name in parentheses, which may itself
    // contain spaces or parentheses. Searching for the last closing one finds where the plain
    // fields begin.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Splitting resumes at field 3, so the loop counter equals the field number: 14 is user time
    // and 15 system time. Both are in clock ticks; at 100 ticks per second a sum of 250 is 2.5 s.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// An open from another thread, waited for `limit` at most; the thread is left
// behind (detached) if the open never returns.
struct TimedOpen {
    // Stays false when the time limit passed; the other fields then hold defaults and say nothing
    // about the open.
    bool returned = false;
    int fd = -1;
    int error = 0;
    double seconds = 0;
};

TimedOpen open_within(std::chrono::milliseconds limit)
{
    // The promise is shared because the detached thread may outlive this function. Its own copy of
    // the pointer keeps the promise alive until the open returns.
    auto result = std::make_shared<std::promise<TimedOpen>>();
    std::future<TimedOpen> done = result->get_future();
    std::thread([result] {
        auto t0 = std::chrono::steady_clock::now();
        TimedOpen r;
        r.returned = true;
        r.fd = open("/dev/fip", O_RDWR);
        // errno belongs to the thread that made the call, so it has to be saved here and passed
        // back with the result.
        r.error = errno;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        result->set_value(r);
    }).detach();
    if (done.wait_for(limit) != std::future_status::ready)
        return TimedOpen{};
    return done.get();
}

// A driver whose descriptors are all taken by clients refuses a further open
// at once and stays idle, and serves again as soon as a client leaves.
TEST_F(Driver, AllDescriptorsTakenRefusesFurtherOpensAndStaysIdle)
{
    // The driver starts with 64 descriptors at most (its soft and hard limit).
    drv_ = std::make_unique<DriverProcess>();
    // The limit applies to the process being launched, so it is set before start().
    drv_->set_descriptor_limit(64);
    ASSERT_TRUE(drv_->start()) << drv_->output();
    drv_->use_here();

    std::vector<int> held;
    TimedOpen refused;
    // 100 attempts are more than 64 descriptors can serve, so a refusal must come within the loop.
    // The limit of 10 s per open turns a driver that stops answering into a failure instead of a
    // hang.
    for (int i = 0; i < 100; ++i) {
        TimedOpen o = open_within(std::chrono::seconds(10));
        ASSERT_TRUE(o.returned) << "open " << i << " got no answer within 10 s";
        if (o.fd < 0) {
            refused = o;
            break;
        }
        held.push_back(o.fd);
    }
    ASSERT_TRUE(refused.returned) << "100 opens were all served under a limit of 64";
    // The driver needs some descriptors for itself; the test leaves it up to 24 of the 64.
    EXPECT_GE(held.size(), 40u) << "the driver serves as many opens as its descriptors allow";
    EXPECT_EQ(refused.error, EMFILE);

    // Every descriptor held: the driver stays near idle, a further open fails
    // within a second, and the held ones are still served.
    double cpu0 = cpu_seconds(drv_->pid());
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        TimedOpen o = open_within(std::chrono::seconds(1));
        ASSERT_TRUE(o.returned) << "an open at the limit got no answer within 1 s";
        EXPECT_EQ(o.fd, -1);
        EXPECT_EQ(o.error, EMFILE);
        EXPECT_LT(o.seconds, 1.0);
        // Five pauses of 0.2 s make the measured span at least one second. A driver spinning on a
        // connection it cannot accept would use close to all of that time, while the test allows a
        // fifth of it.
        usleep(200000);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds(drv_->pid()) - cpu0;
    EXPECT_LT(cpu, 0.2 * wall) << cpu << " s of CPU in " << wall << " s";
    uint8_t led = 0;
    EXPECT_EQ(devctl(held.back(), static_cast<int>(DCMD_FIP_GET_RGB_LED), &led, 1, nullptr), EOK);

    // Clients leave: the next open is served again.
    for (int i = 0; i < 3; ++i) {
        close(held.back());
        held.pop_back();
    }
    TimedOpen again = open_within(std::chrono::seconds(1));
    ASSERT_TRUE(again.returned);
    EXPECT_GE(again.fd, 3) << strerror(again.error);
    // The new descriptor goes to the end of the list, so the command below runs on the open that
    // was just served.
    if (again.fd >= 0)
        held.push_back(again.fd);
    EXPECT_EQ(devctl(held.back(), static_cast<int>(DCMD_FIP_GET_RGB_LED), &led, 1, nullptr), EOK);
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(drv_->running()) << drv_->output();
}

TEST_F(Driver, VerboseDriverTracesOpensReadsAndWrites)
{
    start({}, {"-v"});
    int fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(write(fd, "hello", 5), 5);
    char buf[8];
    // Five characters and the terminator. The read starts at the beginning because the write set
    // the offset back to 0.
    EXPECT_EQ(read(fd, buf, sizeof buf), 6);
    close(fd);
    // The driver prints before it replies: the lines are there by now.
    std::string out = drv_->output();
    EXPECT_NE(out.find("fip:  starting...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fip:  in io_open\n"), std::string::npos) << out;
    // Header, byte count and data have to follow each other directly, so they are searched for as
    // one string.
    EXPECT_NE(out.find("fip:  in io_write\ngot write of 5 bytes, data:\nhello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fip:  in io_read\n"), std::string::npos) << out;
}

TEST_F(Driver, WithoutBoardThePathServesTextButRefusesEveryCommand)
{
    start({{"FIP_MODEL_FAULTS", "no-function"}});
    int fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);
    uint8_t buf[300] = {};
    // One buffer of 300 bytes is large enough for these commands; the size passed is the one in
    // each code, so the refusal is not about length.
    for (uint32_t code : {DCMD_FIP_GET_RGB_LED, DCMD_FIP_FULLFIP_RESET, DCMD_FIP_FIELDUAL_GET_MEDIUM, DCMD_FIP_START})
        EXPECT_EQ(devctl(fd, static_cast<int>(code), buf, FIP_DCMD_BUFFER_SIZE(code), nullptr), ENODEV);
    EXPECT_EQ(write(fd, "ok", 2), 2);
    close(fd);
    EXPECT_TRUE(drv_->running());
}

TEST_F(Driver, EepromWriteSurvivesARestartWithTheEepromFile)
{
    // The EEPROM file gets a directory of its own, apart from the driver's root, and the test
    // removes both when it is done.
    std::string dir = tarnova_test::make_temp_root();
    std::string file = dir + "/eeprom.bin";
    start({{"FIP_MODEL_EEPROM_FILE", file}});
    int fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);
    uint8_t id[2] = {0x12, 0x34};
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_SET_REVISION_ID), id, 2, nullptr), EOK);
    // The reply overwrites the first byte sent with the number of bytes written, which is why the
    // value is read back into a separate array.
    EXPECT_EQ(id[0], 2);
    close(fd);

    // The descriptor was closed before the restart and is opened again after it, since an open
    // belongs to the process that served it.
    ASSERT_TRUE(drv_->restart()) << drv_->output();
    fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);
    uint8_t back[2] = {0, 0};
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_GET_REVISION_ID), back, 2, nullptr), EOK);
    EXPECT_EQ(back[0], 0x12);
    EXPECT_EQ(back[1], 0x34);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // 256 words of 2 bytes: the file holds the whole part, not just the word that was changed.
    EXPECT_EQ(st.st_size, 512);
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST_F(Driver, DeadDriverTurnsIntoErrorsNotSignals)
{
    start();
    int fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);
    drv_->kill_hard();
    uint8_t led = 0;
    EXPECT_NE(devctl(fd, static_cast<int>(DCMD_FIP_GET_RGB_LED), &led, 1, nullptr), EOK);
    // Writing to a socket whose other end is gone normally raises SIGPIPE, which would end the
    // test process. Getting as far as an ordinary -1 is the point here.
    EXPECT_EQ(write(fd, "a", 1), -1);
    // Closing succeeds without a driver, and it also lowers the count of live opens that
    // TearDown() checks.
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Driver, ThreadsSharingOneDescriptorEachGetTheirOwnReplies)
{
    start();
    int fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);
    uint8_t led = 0x3C;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_SET_RGB_LED), &led, 1, nullptr), EOK);
    // Threads count their failures here and the main thread checks the sum once they have joined.
    std::atomic<int> wrong{0};
    auto eeprom_reader = [&] {
        for (int i = 0; i < 200; ++i) {
            // Asks for one word at word 6, so a correct reply starts with 2 bytes read, then 0x53
            // and 0x01. These differ in length and value from the LED reply of 0x3C, so a reply
            // given to the wrong thread is noticed.
            uint8_t block[193] = {1, 6};
            if (devctl(fd, static_cast<int>(DCMD_FIP_READ_EEPROM), block, sizeof block, nullptr) != EOK ||
                block[0] != 2 || block[1] != 0x53 || block[2] != 0x01)
                ++wrong;
        }
    };
    auto led_reader = [&] {
        for (int i = 0; i < 200; ++i) {
            uint8_t v = 0;
            int info = -1;
            if (devctl(fd, static_cast<int>(DCMD_FIP_GET_RGB_LED), &v, 1, &info) != EOK || v != 0x3C || info != 0)
                ++wrong;
        }
    };
    // Three threads send 600 requests over one descriptor. Two of them run the same command, so
    // the mix covers both equal and different neighbours.
    std::thread a(eeprom_reader), b(led_reader), c(eeprom_reader);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(wrong.load(), 0);
    close(fd);
}

// The driver's clock hands a reading out again to the polls that follow it;
// a request that comes after a long quiet spell must not start its waits
// from a reading of the previous one. Flags that take 1000 polls make every
// wait of a page read poll long enough to see a stale reading run out.
TEST_F(Driver, RequestAfterAQuietSpellWaitsFromAFreshClockReading)
{
    start({{"FIP_MODEL_FLAG_DELAY", "1000"}});
    int fd = open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 3);
    // Returns devctl's own result together with the command's ret_val, because a wait that ran out
    // would show in the second value while the first stays EOK.
    auto page_read = [&] {
        FIP_DEVCTL_PAGE page{};
        page.page = 5;
        int info = -1;
        int rc = devctl(fd, static_cast<int>(DCMD_FIP_R_PHY), &page, sizeof page, &info);
        return std::make_pair(rc, info);
    };
    // The first read leaves a clock reading behind in the driver; without it the pause below would
    // have nothing to make stale.
    EXPECT_EQ(page_read(), std::make_pair(EOK, 0));
    // Longer than the 5-second bound of a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(5300));
    EXPECT_EQ(page_read(), std::make_pair(EOK, 0)) << "a wait ran out at once";
    close(fd);
}

TEST_F(Driver, TwoDriversWithTwoRootsServeTheirOwnBoards)
{
    start({{"FIP_MODEL_DEVICE_TYPE", "7"}});
    // The fixture's driver is type 7 and answers 0x5701, this one answers 0x9050. The two IDs tell
    // which process served an open.
    DriverProcess other(tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "9050"}});
    ASSERT_TRUE(other.start()) << other.output();
    struct {
        const DriverProcess* drv;
        uint8_t high, low;
    } const cases[] = {{drv_.get(), 0x57, 0x01}, {&other, 0x90, 0x50}};
    for (const auto& c : cases) {
        // Switches the target before each open; the driver that is not selected keeps running
        // meanwhile.
        c.drv->use_here();
        int fd = open("/dev/fip", O_RDWR);
        ASSERT_GE(fd, 3);
        uint8_t id[2] = {0, 0};
        EXPECT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_GET_SUBSYSTEM_ID), id, 2, nullptr), EOK);
        EXPECT_EQ(id[0], c.high);
        EXPECT_EQ(id[1], c.low);
        close(fd);
    }
}

TEST(HostClient, WithoutDriverOpenFailsAndForeignDescriptorsAreNotDevices)
{
    std::string root = tarnova_test::make_temp_root();
    // Names a root that exists but has no driver in it, so the open fails for lack of a device and
    // not for a bad root.
    setenv("FIP_HOST_ROOT", root.c_str(), 1);
    errno = 0;
    EXPECT_EQ(open("/dev/fip", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(close(-1), -1);
    EXPECT_EQ(errno, EBADF);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    uint8_t b = 0;
    // A valid descriptor that is not a device open gives ENOTTY. The same number gives EBADF
    // further down, after it has been closed.
    EXPECT_EQ(devctl(p[0], static_cast<int>(DCMD_FIP_GET_RGB_LED), &b, 1, nullptr), ENOTTY);
    // Other descriptors pass through the wrapped calls unchanged.
    EXPECT_EQ(write(p[1], "z", 1), 1);
    EXPECT_EQ(read(p[0], &b, 1), 1);
    EXPECT_EQ(b, 'z');
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(devctl(p[0], static_cast<int>(DCMD_FIP_GET_RGB_LED), &b, 1, nullptr), EBADF);
    rmdir(root.c_str());
}

} // namespace

namespace {

// A test process killed without warning leaves nothing behind: its drivers
// and the processes it forked end with it, its temporary folders go. The
// test process here is this program run again as a helper (below), which
// starts a driver, makes a folder and forks a child, reports them, and waits
// to be killed.
constexpr char kKilledHelper[] = "TARNOVA_TEST_KILLED_HELPER";

// Running, and no zombie.
bool process_alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

[[noreturn]] void killed_helper(int report)
{
    static DriverProcess driver;
    const std::string folder = tarnova_test::make_temp_root();
    pid_t child = tarnova_test::fork_child();
    if (child == 0)
        for (;;)
            pause();
    std::ostringstream out;
    if (driver.start())
        out << driver.pid() << " " << driver.root() << " " << child << " " << folder << "\n";
    const std::string text = out.str();
    if (write(report, text.data(), text.size()) < 0)
        _exit(3);
    for (;;)
        pause();
}

// Before main: the helper never reaches the tests.
const bool helper_started = [] {
    if (const char* fd = getenv(kKilledHelper))
        killed_helper(atoi(fd));
    return false;
}();

bool eventually_true(const std::function<bool()>& cond)
{
    for (int i = 0; i < 1000 && !cond(); ++i)
        usleep(10000);
    return cond();
}

TEST(KilledTest, LeavesNoDriverNoChildAndNoFolder)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t helper = tarnova_test::fork_child();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        close(p[0]);
        setenv(kKilledHelper, std::to_string(p[1]).c_str(), 1);
        execl("/proc/self/exe", "killed_helper", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while (report.find('\n') == std::string::npos && (n = read(p[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(p[0]);
    pid_t driver = 0, child = 0;
    std::string root, folder;
    std::istringstream(report) >> driver >> root >> child >> folder;
    ASSERT_GT(driver, 0) << "the helper did not start its driver: " << report;
    ASSERT_GT(child, 0);
    ASSERT_TRUE(process_alive(driver));
    ASSERT_TRUE(std::filesystem::is_directory(root));
    ASSERT_TRUE(std::filesystem::is_directory(folder));

    ASSERT_EQ(kill(helper, SIGKILL), 0);
    ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
    EXPECT_TRUE(eventually_true([&] { return !process_alive(driver); })) << "the driver outlived its test";
    EXPECT_TRUE(eventually_true([&] { return !process_alive(child); })) << "a forked child outlived its test";
    EXPECT_TRUE(eventually_true([&] { return !std::filesystem::exists(root); })) << root;
    EXPECT_TRUE(eventually_true([&] { return !std::filesystem::exists(folder); })) << folder;
}

} // namespace
