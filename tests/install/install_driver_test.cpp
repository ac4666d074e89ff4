// The microcode loader and the installation end to end: fipdrv as a separate
// process with the board model behind it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tarnova/conf.h>
#include <tarnova/fipcode.h>
#include <tarnova/install.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/vda.h>

#include "install/install_support.h"
#include "support/driver_process.h"

namespace {

// Each test gets its own temporary root and starts its own driver with start(). The process, the
// descriptor and the thread's context belong together: stop() drops all three in the reverse order
// of their making.
class InstallDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tarnova_test::make_temp_root();
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override
    {
        // The driver was started on this root, so it goes before the directory does. The
        // error_code overload keeps a failed removal from throwing out of TearDown.
        stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Starts fipdrv with these model settings (a running one is stopped
    // first) and makes it this thread's device.
    void start(tarnova_test::Env env = {})
    {
        stop();
        driver_ = std::make_unique<tarnova_test::DriverProcess>(std::move(env), std::vector<std::string>{}, root_);
        ASSERT_TRUE(driver_->start()) << driver_->output();
        driver_->use_here();
        fd_ = open("/dev/fip", O_RDWR);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(0u, initTLS());
        ASSERT_EQ(0u, setTLSDeviceType(2));
        ASSERT_EQ(0u, setTLSDeviceHandle(static_cast<uint32_t>(fd_)));
    }
    // Also runs when nothing was started, as on the first start() of a test: the -1 in fd_ skips
    // the close, and resetting an empty unique_ptr does nothing.
    void stop()
    {
        clearTLSFipCodeAccess();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        driver_.reset();
    }
    // Reads the controller memory page by page through the driver, page p landing at byte p *
    // FIP_PAGE_BYTES. A failed read is recorded with EXPECT, since ASSERT needs a function that
    // returns void.
    std::vector<uint8_t> read_memory()
    {
        std::vector<uint8_t> bytes(FIP_MEMORY_PAGES * FIP_PAGE_BYTES);
        for (uint32_t page = 0; page < FIP_MEMORY_PAGES; ++page) {
            EXPECT_EQ(0u, FIP_READ_PHY(static_cast<uint16_t>(page), &bytes[page * FIP_PAGE_BYTES])) << page;
        }
        return bytes;
    }

    std::string root_;
    std::unique_ptr<tarnova_test::DriverProcess> driver_;
    int fd_ = -1;
};

struct Speed {
    uint8_t speed;
    const uint8_t *image;
};
const Speed kSpeeds[] = {{0, fipcod6_3_txt}, {1, fipcod6_1_txt}, {3, fipcod6_5_txt}};

// The image opens with its record count, low byte first: bytes 05 01 mean 0x0105, 261 records.
uint16_t record_count(const uint8_t *image) { return static_cast<uint16_t>(image[0] | image[1] << 8); }
// A record takes 130 bytes, a two-byte word address and then one page of 128 data bytes, after the
// two bytes of the count. Record 1 thus starts at offset 132 and its data at 134.
const uint8_t *record(const uint8_t *image, uint32_t i) { return image + 2 + 130 * i; }
uint32_t record_page(const uint8_t *image, uint32_t i)
{
    // The address counts 16-bit words, low byte first, and a page has 64 of them: bytes 00 06 give
    // 0x0600, and 1536 / 64 is page 24.
    return static_cast<uint32_t>(record(image, i)[0] | record(image, i)[1] << 8) / 64;
}

// ---- what the controller model finds after an installation ----------------

std::string hex4(unsigned x)
{
    char text[8];
    snprintf(text, sizeof text, "0x%04X", x & 0xFFFFu);
    return text;
}

// The controller's program for one macrocycle's instruction texts, as the
// model's report writes it.
std::string expected_program(uint16_t count, const FIP_BA_INSTRUCTION *texts, uint16_t tslot)
{
    std::string out;
    for (uint16_t i = 0; i < count; ++i) {
        // A text that fills its slot has no terminator, so the length is bounded by the slot size.
        std::string text(texts[i], strnlen(texts[i], FIP_BA_INSTRUCTION_SIZE));
        const size_t paren = text.find('(');
        const std::string name = text.substr(0, paren);
        // Base 0 takes decimal and 0x forms alike, and the conversion stops at the closing
        // parenthesis: WAIT_TIME(100) gives 0x0064. Empty parentheses, or none, give 0.
        const unsigned x =
            paren == std::string::npos ? 0u : static_cast<unsigned>(strtoul(text.c_str() + paren + 1, nullptr, 0));
        if (name == "NEXT_MACRO") continue;
        if (name == "TESTP") {
            // TESTP becomes two instructions. The first operand depends on tslot: 1000 gives
            // 100000 / 1000 = 100, written 0x0064, and 0 gives 0 instead of a division by zero.
            out += " SUSPEND(" + hex4(tslot != 0 ? 100000u / tslot : 0u) + ",0x0501) SEND_ID_DAT(0x9080)";
        } else if (name == "SUSPEND") {
            // The argument moves into the second operand with 0x500 added: SUSPEND(0x10) is
            // reported as SUSPEND(0x0000,0x0510).
            out += " SUSPEND(0x0000," + hex4(x + 0x500) + ")";
        } else {
            out += " " + name + "(" + hex4(x) + ")";
        }
    }
    return out + " END";
}

// What the report must hold for a configuration: its variables (access keys
// from 11 in the configuration's order), its periodic message channels, the
// emission FIFOs and segments they need, and both macrocycle programs at the
// addresses the layout gave them.
struct Findings {
    // Sets, so the order of the report's lines does not count and repeated entries merge.
    // Variables, messages and programs are kept as whole lines, which makes one differing field
    // show up as a mismatch.
    std::set<std::string> variables, messages, programs;
    std::set<int> fifos, segments;
    bool arbiter = false;
};

Findings expected_findings(const FIP_USERCONF &u, const FIPCODE_CONF &c)
{
    Findings f;
    for (uint16_t i = 0; i < u.nb_variables; ++i) {
        const FIP_USERVAR &v = u.variables[i];
        // A variable with a refreshment type is reported one byte longer: a length of 8 becomes 9.
        const unsigned length = v.length + (v.refreshment_type != 0 ? 1u : 0u);
        char line[96];
        snprintf(line, sizeof line, "variable 0x%04X key %u %s pdu 0x%02X length %u", v.identifier, 11u + i,
                 v.type == 0 ? "produced" : "consumed", static_cast<unsigned>(v.pdu), length);
        f.variables.insert(line);
        // A variable that emits messages on channel 0 needs that channel's FIFO even when no entry
        // of the message list uses it.
        if (v.msg_channel == 0 && (v.messages_service & FIP_MSG_SERVICE_EMIT) != 0) f.fifos.insert(0);
    }
    bool marked = false;
    for (uint16_t i = 0; i < u.nb_messages; ++i) {
        const FIP_USERMSG &m = u.messages[i];
        const bool send = (m.type & FIP_MSG_TYPE_EMIT) != 0;
        // Receiving entries mark their destination segment on channel 0 too, which is why this
        // stands before the channel test below. Setting marked turns off the fallback on the
        // variables.
        if (!send) {
            f.segments.insert(m.destination_segment);
            marked = true;
        }
        if (m.channel == 0) continue;
        f.messages.insert("message " + hex4(m.source_identifier) + " channel " + std::to_string(m.channel) +
                          (send ? " send" : " receive"));
        f.fifos.insert(m.channel);
    }
    // Fallback for a configuration without receiving messages: one variable with the receive
    // service is enough to mark segment 0, and the loop ends there.
    for (uint16_t i = 0; !marked && i < u.nb_variables; ++i) {
        if ((u.variables[i].messages_service & FIP_MSG_SERVICE_RECEIVE) != 0) {
            f.segments.insert(0);
            marked = true;
        }
    }
    f.arbiter = u.is_arbiter != 0;
    const uint16_t tslot = c.network_conf[FIP_NC_TSLOT_VALUE];
    if (f.arbiter && u.arbiter != nullptr) {
        const FIP_ARBITER &a = *u.arbiter;
        if (a.nb_ba_1_instructions != 0) {
            // The report gives program addresses relative to the arbiter area: with the area at
            // 0x8000 and a program at 0x8400 the line begins with "program 0x0400".
            f.programs.insert("program " + hex4(static_cast<unsigned>(c.fip_prog_ba1_addr - c.fip_config_ba_addr)) +
                              expected_program(a.nb_ba_1_instructions, a.ba_1_instructions, tslot));
        }
        if (a.nb_ba_2_instructions != 0) {
            f.programs.insert("program " + hex4(static_cast<unsigned>(c.fip_prog_ba2_addr - c.fip_config_ba_addr)) +
                              expected_program(a.nb_ba_2_instructions, a.ba_2_instructions, tslot));
        }
    }
    return f;
}

Findings reported_findings(const std::string &report)
{
    Findings f;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "variable") {
            std::string id, key_word;
            unsigned key = 0;
            words >> id >> key_word >> key;
            if (key >= 11) f.variables.insert(line);  // keys below 11 are the system's own
        } else if (what == "message") {
            f.messages.insert(line);
        } else if (what == "emission-fifo") {
            // Stays -1 if the line has no number, a value expected_findings does not produce, so
            // the comparison then fails.
            int channel = -1;
            words >> channel;
            f.fifos.insert(channel);
        } else if (what == "segment") {
            int segment = -1;
            words >> segment;
            f.segments.insert(segment);
        } else if (what == "arbiter-zone") {
            f.arbiter = true;
        } else if (what == "program") {
            f.programs.insert(line);
        }
    }
    return f;
}

TEST_F(InstallDriver, LoadFipcodeWritesAndVerifiesEveryRecordAtEachSpeed)
{
    start();
    for (const Speed &t : kSpeeds) {
        SCOPED_TRACE(static_cast<int>(t.speed));
        FIP_USERCONF conf{};
        conf.speed = t.speed;
        // A marker value: a successful load must leave the failed-record output untouched.
        uint16_t failed = 0xABCD;
        ASSERT_EQ(0u, LOAD_FIPCODE(&conf, &failed));
        EXPECT_EQ(0xABCD, failed);
        // Every record is in the controller as stored.
        const std::vector<uint8_t> memory = read_memory();
        for (uint32_t i = 0; i < record_count(t.image); ++i) {
            ASSERT_EQ(0, memcmp(record(t.image, i) + 2, &memory[record_page(t.image, i) * 128], 128)) << "record " << i;
        }
    }
}

TEST_F(InstallDriver, LoadFipcodeNamesTheRecordWhosePageReadsBackChanged)
{
    // The controller gives page 24 back with one byte changed; it stores it as
    // written.
    start({{"FIP_MODEL_CONTROLLER_FAULTS", "corrupt-page=24"}});
    for (const Speed &t : kSpeeds) {
        SCOPED_TRACE(static_cast<int>(t.speed));
        // Record 1 is the one on page 24, so the load has to accept record 0 and then name index
        // 1.
        ASSERT_EQ(0u, record_page(t.image, 0));
        ASSERT_EQ(24u, record_page(t.image, 1));
        FIP_USERCONF conf{};
        conf.speed = t.speed;
        uint16_t failed = 0xABCD;
        EXPECT_EQ(VTL_ERR_INSTALL_FIPCODE_CHECK, LOAD_FIPCODE(&conf, &failed));
        EXPECT_EQ(1, failed);

        uint8_t page[FIP_PAGE_BYTES];
        ASSERT_EQ(0u, FIP_READ_PHY(24, page));
        // The first byte comes back inverted and the other 127 as stored, so the mismatch the load
        // reported is the model's fault and nothing else.
        EXPECT_EQ(record(t.image, 1)[2] ^ 0xFF, page[0]);
        EXPECT_EQ(0, memcmp(record(t.image, 1) + 3, page + 1, FIP_PAGE_BYTES - 1));
        // The load stops there: the next record's page was never written.
        ASSERT_EQ(0u, FIP_READ_PHY(static_cast<uint16_t>(record_page(t.image, 2)), page));
        // Still zero at each speed, because no earlier load of the loop got past record 1 either.
        EXPECT_EQ(std::vector<uint8_t>(FIP_PAGE_BYTES, 0), std::vector<uint8_t>(page, page + FIP_PAGE_BYTES));
    }
}

TEST_F(InstallDriver, InstalledStationMatchesTheReviewedImageAndStarts)
{
    start();
    FIP_USERCONF *conf = xml_to_fipuserconf(TARNOVA_FIXTURES "/install/golden_station.xml");
    ASSERT_NE(nullptr, conf);
    ASSERT_EQ(0u, setTLSFipUserConf(conf));
    testing::internal::CaptureStdout();
    ASSERT_EQ(0u, INSTALL_FIPCODE_CONF());
    testing::internal::GetCapturedStdout();
    install_test::expect_same_dump(install_test::read_file(TARNOVA_FIXTURES "/install/golden_memory.txt"),
                                   install_test::memory_dump(read_memory()));

    // The controller takes the configuration: it starts, and finds the
    // produced variable (access key 11) and the consumed one (key 12).
    ASSERT_EQ(0u, _VDA_FULLFIP_RESET(2, fd_));
    ASSERT_EQ(0u, FIP_START_CIRCUIT());
    uint8_t value[126] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0u, FIP_WRITE_VAR(11, value));
    EXPECT_EQ(VTL_ERR_FIPCODE_NON_PRODUCING, FIP_WRITE_VAR(12, value));

    // Both macrocycle programs start where the layout placed them; a word that
    // is no program start is refused.
    const FIPCODE_CONF *c = getTLSFipCodeConf();
    ASSERT_NE(0ul, c->fip_prog_ba1_addr);
    ASSERT_NE(0ul, c->fip_prog_ba2_addr);
    // FIP_START_BA takes a 16-bit offset from the arbiter area, not the absolute address, the same
    // form the report uses for programs.
    const uint16_t mac1 = static_cast<uint16_t>(c->fip_prog_ba1_addr - c->fip_config_ba_addr);
    const uint16_t mac2 = static_cast<uint16_t>(c->fip_prog_ba2_addr - c->fip_config_ba_addr);
    // Tried first, while no macrocycle runs, so that the refusal comes from the address and not
    // from a running arbiter.
    EXPECT_NE(0u, FIP_START_BA(static_cast<uint16_t>(mac1 + 1)));
    EXPECT_EQ(0u, FIP_START_BA(mac1));
    EXPECT_EQ(0u, FIP_CHANGE_MACROCYCLE(mac2));
    EXPECT_EQ(0u, FIP_STOP_BA());

    // Messages go out on the periodic channel the configuration declares.
    // Messages are taken on the channels whose emission FIFOs were built (0
    // and 3), and refused on any other.
    FIP_MSG_FRAME frame{};
    // Shifting the small count into the high byte gives big-endian order on a little-endian host.
    // It covers the addresses and the four bytes of text.
    frame.length = static_cast<uint16_t>((FIP_MSG_ADDRESS_SIZE + 4) << 8);  // big-endian
    frame.destination_identifier = 0x0003;                                  // 0x0300 big-endian
    frame.source_identifier = 0x1002;                                       // 0x0210 big-endian
    memcpy(frame.data, "ping", 4);
    uint8_t status = 0xEE;
    EXPECT_EQ(0u, FIP_WRITE_MSG(3, &frame, &status));
    EXPECT_EQ(0u, FIP_WRITE_MSG(0, &frame, &status));
    EXPECT_EQ(VTL_ERR_FIPCODE_UNKNOWN_SEND_FIFO, FIP_WRITE_MSG(5, &frame, &status));
}

TEST_F(InstallDriver, ControllerFindsWhatTheConfigurationDeclares)
{
    // Stations with and without the arbiter function, periodic and aperiodic
    // messages, TESTP in a macrocycle.
    const std::string files[] = {
        TARNOVA_FIXTURES "/install/golden_station.xml",
        TARNOVA_SOURCE_DIR "/conf/sta0_worldfip_1M.xml",
        TARNOVA_SOURCE_DIR "/conf/sta1_worldfip_1M.xml",
        TARNOVA_FIXTURES "/install/no_arbiter_station.xml",
        TARNOVA_SOURCE_DIR "/conf/sta0_file_transfer_5M.xml",
        TARNOVA_SOURCE_DIR "/conf/sta1_file_transfer_5M.xml",
    };
    const std::string report = root_ + "/controller-report";
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        // A fresh controller for each, so that nothing is left of the last one.
        start({{"FIP_MODEL_CONTROLLER_REPORT", report}});
        // Drops a report left by the previous station, so the text read below comes from this
        // installation and start.
        std::filesystem::remove(report);
        FIP_USERCONF *conf = xml_to_fipuserconf(file.c_str());
        ASSERT_NE(nullptr, conf);
        ASSERT_EQ(0u, setTLSFipUserConf(conf));
        testing::internal::CaptureStdout();
        const uint32_t installed = INSTALL_FIPCODE_CONF();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(0u, installed);
        ASSERT_EQ(0u, _VDA_FULLFIP_RESET(2, fd_));
        ASSERT_EQ(0u, FIP_START_CIRCUIT());

        const std::string text = install_test::read_file(report);
        ASSERT_FALSE(text.empty()) << driver_->output();
        // Both records come from the thread's context, because the layout's program addresses are
        // known only after INSTALL_FIPCODE_CONF.
        const Findings want = expected_findings(*getTLSFipUserConf(), *getTLSFipCodeConf());
        const Findings got = reported_findings(text);
        EXPECT_EQ(want.variables, got.variables) << text;
        EXPECT_EQ(want.messages, got.messages) << text;
        EXPECT_EQ(want.fifos, got.fifos) << text;
        EXPECT_EQ(want.segments, got.segments) << text;
        EXPECT_EQ(want.arbiter, got.arbiter) << text;
        EXPECT_EQ(want.programs, got.programs) << text;
        // An arbiter station needs at least one program and any other station none, so a fixture
        // cannot pass with its programs missing on both sides.
        EXPECT_EQ(want.arbiter, !want.programs.empty());
        EXPECT_FALSE(want.variables.empty());
    }
}

}  // namespace
