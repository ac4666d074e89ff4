// Installation of a configuration in the calling thread's context: the stages,
// their printed lines, their failures, and the complete memory image.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tarnova/conf.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>

#include "install_support.h"

using install_test::FakeController;
using install_test::heap_copy;
using install_test::Station;
using install_test::ThreadContext;

namespace {

// The step name is padded to 34 columns, the length of the longest,
// CREATE_TESTP_ANTIDUPLICATION_TABLE, so the colons line up.
std::string line(const char *step, bool done)
{
    char text[128];
    snprintf(text, sizeof text, "        -> %-34s : %s\n", step, done ? "done" : "error");
    return text;
}

const char *const kStage1 = "    -> INSTALL_NETWORK_CONF_AND_DATABASE\n";
const char *const kStage2 = "    -> INSTALL_MESSAGING\n";
const char *const kStage3 = "    -> INSTALL_BA\n";

std::string all_lines(bool arbiter)
{
    std::string s = kStage1;
    for (const char *step : {"CREATE_NETWORK_CONF", "CREATE_FRAME_DESCRIPTOR_TABLE", "CREATE_VARIABLE_DESCRIPTOR_TABLE",
                             "LOAD_NETWORK_CONF", "LOAD_NETWORK_DATABASE"}) {
        s += line(step, true);
    }
    s += kStage2;
    for (const char *step : {"CREATE_MESSAGING_SEGMENT_TABLE", "CREATE_MESSAGING_FIFOS", "LOAD_MESSAGING"}) {
        s += line(step, true);
    }
    s += kStage3;
    // The stage heading is printed on a station without the arbiter function too; only its steps
    // are left out.
    if (!arbiter) return s;
    for (const char *step : {"CREATE_TESTP_ANTIDUPLICATION_TABLE", "CREATE_BA_FIFOS", "LOAD_BA_TESTP_FIFOS",
                             "CREATE_BA_PROGS", "LOAD_BA_PROGS"}) {
        s += line(step, true);
    }
    return s;
}

// A station with one produced and one consumed variable, one message and two macrocycles. The
// instruction lists are filled in even for a station that is no arbiter, so a test can see that
// they are ignored.
Station small_station(bool arbiter)
{
    Station s;
    s.conf.is_arbiter = arbiter;
    s.station.subscriber_number = 1;
    s.arbiter.ba_max_subscriber_number = 3;
    s.variables = {Station::var(0x0100, 0, 8), Station::var(0x0101, 1, 4)};
    s.messages = {Station::msg(1, 2, 0x0200, 0, 0x0100, 0)};
    Station::set_texts(s.ba1, {"SEND_ID_DAT(0x0100)", "SEND_ID_DAT(0x0101)", "WAIT_TIME(100)"});
    Station::set_texts(s.ba2, {"SEND_ID_DAT(0x0101)", "NEXT_MACRO()"});
    return s;
}

TEST(StepLines, Format)
{
    // Literal text at both ends of the padding: 19 characters filled up with 15 blanks, and the
    // 34-character name that gets none. The other tests build their expectations with line(), so
    // this one pins it.
    EXPECT_EQ("        -> CREATE_NETWORK_CONF                : done\n", line("CREATE_NETWORK_CONF", true));
    EXPECT_EQ("        -> CREATE_TESTP_ANTIDUPLICATION_TABLE : error\n",
              line("CREATE_TESTP_ANTIDUPLICATION_TABLE", false));
}

TEST(InstallFipcodeConf, PrintsEveryStepAndFillsTheMemory)
{
    for (bool arbiter : {false, true}) {
        SCOPED_TRACE(arbiter ? "arbiter" : "not arbiter");
        Station s = small_station(arbiter);
        FakeController fake;
        ThreadContext context(heap_copy(s));
        testing::internal::CaptureStdout();
        ASSERT_EQ(0u, INSTALL_FIPCODE_CONF());
        EXPECT_EQ(all_lines(arbiter), testing::internal::GetCapturedStdout());

        const FIPCODE_CONF *c = getTLSFipCodeConf();
        // Words are stored most significant byte first.
        for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(c->network_conf[i], fake.m.word(0x2000 + i)) << i;
        for (uint32_t i = 0; i < c->fdt_size; ++i) ASSERT_EQ(c->frame_descriptor_table[i], fake.m.word(0x6000 + i));
        for (uint32_t i = 0; i < c->vdt_size; ++i) {
            ASSERT_EQ(c->variable_descriptor_table[i], fake.m.word(c->fip_config_var_addr + i));
        }
        // The segment table has a fixed place, word 0x100, which is page 4 at 64 words a page.
        for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(c->messaging_segment_table[i], fake.m.word(0x100 + i));
        // The network configuration holds FIFO places as offsets from the variable area, so the
        // area's address is added to get the word in memory.
        const uint32_t rec = static_cast<uint32_t>(c->fip_config_var_addr) + c->network_conf[FIP_NC_MSG_ADR_FIFO_REC];
        for (uint32_t i = 0; i < 120; ++i) ASSERT_EQ(c->messaging_fifo_reception[i], fake.m.word(rec + i));
        for (uint32_t ch = 0; ch < 9; ++ch) {
            // Nine emission FIFOs share one array of 120-word blocks, and their offsets stand in
            // consecutive network configuration words: channel 2 begins at array word 240.
            const uint32_t at = static_cast<uint32_t>(c->fip_config_var_addr) + c->network_conf[FIP_NC_MSG_ADR_FIFO_EMI_0 + ch];
            for (uint32_t i = 0; i < 120; ++i) ASSERT_EQ(c->messaging_fifo_emission[120 * ch + i], fake.m.word(at + i));
        }
        if (!arbiter) {
            // Instruction lists of a station without the arbiter function are ignored.
            EXPECT_EQ(0ul, c->fip_prog_ba1_addr);
            EXPECT_EQ(0ul, c->fip_prog_ba2_addr);
            EXPECT_EQ(nullptr, c->ba_testp_antidup);
            EXPECT_EQ(nullptr, c->ba_application_prog);
            continue;
        }
        const uint32_t ba = static_cast<uint32_t>(c->fip_config_ba_addr);
        // The 512-word table starts 128 words into the arbiter area and ends at 640, where the
        // FIFOs begin.
        for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(c->ba_testp_antidup[i], fake.m.word(ba + 128 + i));
        for (uint32_t f = 0; f < 3; ++f) {
            // In memory the three FIFOs lie two pages apart, at 640, 768 and 896, while the array
            // packs them at 120 words each, so the strides differ.
            for (uint32_t i = 0; i < 120; ++i) ASSERT_EQ(c->fifo_ba[120 * f + i], fake.m.word(ba + 640 + 128 * f + i));
        }
        const FIP_BA_APPLICATION_PROG *p = c->ba_application_prog;
        const uint32_t ba1 = static_cast<uint32_t>(c->fip_prog_ba1_addr);
        const uint32_t ba2 = static_cast<uint32_t>(c->fip_prog_ba2_addr);
        EXPECT_EQ(c->fip_prog_ba_addr, c->fip_prog_ba1_addr);
        for (uint32_t i = 0; i < c->ba_mac1_prog_size; ++i) ASSERT_EQ(p->mac1_program[i], fake.m.word(ba1 + i));
        // A macrocycle's antiduplication words begin one page, 64 words, after the start of its
        // program.
        for (uint32_t i = 0; i < c->ba_mac1_antidup_size; ++i) ASSERT_EQ(p->mac1_antidup[i], fake.m.word(ba1 + 64 + i));
        for (uint32_t i = 0; i < c->ba_mac2_prog_size; ++i) ASSERT_EQ(p->mac2_program[i], fake.m.word(ba2 + i));
        for (uint32_t i = 0; i < c->ba_mac2_antidup_size; ++i) ASSERT_EQ(p->mac2_antidup[i], fake.m.word(ba2 + 64 + i));
        // The antiduplication slot named by the program holds its identifier.
        EXPECT_EQ(0x0101, fake.m.word(ba + p->mac2_program[2]));
        // Word 5 belongs to the second instruction of macrocycle 1, word 2 above to the first of
        // macrocycle 2; both send 0x0101. The word is an offset from the arbiter area, not an
        // address.
        EXPECT_EQ(0x0101, fake.m.word(ba + p->mac1_program[5]));
    }
}

TEST(InstallFipcodeConf, AFailingStepEndsTheInstallation)
{
    // Where each load step writes its first page, found in a complete run.
    Station s = small_station(true);
    std::vector<uint16_t> pages;
    std::vector<std::pair<uint16_t, const char *>> first_pages;
    {
        // Run in its own scope, so that this memory and context are gone before the failing runs
        // set up theirs.
        FakeController fake;
        ThreadContext context(heap_copy(s));
        testing::internal::CaptureStdout();
        ASSERT_EQ(0u, INSTALL_FIPCODE_CONF());
        testing::internal::GetCapturedStdout();
        pages = fake.m.pages_written;
        const FIPCODE_CONF *c = getTLSFipCodeConf();
        // Page numbers are word addresses divided by 64: 0x2000 / 64 = 128 and 0x100 / 64 = 4. The
        // LOAD_BA_TESTP_FIFOS step starts 128 words, two pages, into the arbiter area.
        first_pages = {{128, "LOAD_NETWORK_CONF"},
                       {0x6000 / 64, "LOAD_NETWORK_DATABASE"},
                       {4, "LOAD_MESSAGING"},
                       {static_cast<uint16_t>((c->fip_config_ba_addr + 128) / 64), "LOAD_BA_TESTP_FIFOS"},
                       {static_cast<uint16_t>(c->fip_prog_ba1_addr / 64), "LOAD_BA_PROGS"}};
    }
    for (const auto &[page, step] : first_pages) {
        SCOPED_TRACE(step);
        // The position of the page's first write in the complete run is the index to fail at. It
        // holds for the next run because the same station is installed again and writes its pages
        // in the same order.
        const int at = static_cast<int>(std::find(pages.begin(), pages.end(), page) - pages.begin());
        // std::find returns the end for a page that was not written, and the fault would then
        // never strike.
        ASSERT_LT(at, static_cast<int>(pages.size()));
        FakeController fake;
        fake.m.fail_write_at = at;
        fake.m.write_failure = 0x60000006u;
        ThreadContext context(heap_copy(s));
        testing::internal::CaptureStdout();
        const uint32_t status = INSTALL_FIPCODE_CONF();
        const std::string out = testing::internal::GetCapturedStdout();
        // The database keeps the command layer's code; the other loads report an access error.
        const bool database = std::string(step) == "LOAD_NETWORK_DATABASE";
        EXPECT_EQ(database ? 0x60000006u : VTL_ERR_INSTALL_FULLFIP_ACCESS, status);
        const std::string error = line(step, false);
        ASSERT_NE(std::string::npos, out.find(error));
        EXPECT_EQ(out.size(), out.find(error) + error.size()) << "nothing after the failing step";
        // The failing write is logged as well, hence the one; a larger count would mean pages
        // written after the failure.
        EXPECT_EQ(static_cast<size_t>(at) + 1, fake.m.pages_written.size());
        // Only a failed network configuration page resets the controller.
        EXPECT_EQ(std::string(step) == "LOAD_NETWORK_CONF" ? 1 : 0, fake.m.resets);
    }
}

TEST(InstallFipcodeConf, FirstStageFailureRunsNothingElse)
{
    Station s = small_station(true);
    // A frame type that CREATE_NETWORK_CONF refuses, which makes the very first step fail.
    s.conf.frame_type = 3;
    FakeController fake;
    ThreadContext context(heap_copy(s));
    testing::internal::CaptureStdout();
    EXPECT_EQ(VTL_ERR_INSTALL_FRAME_TYPE, INSTALL_FIPCODE_CONF());
    EXPECT_EQ(std::string(kStage1) + line("CREATE_NETWORK_CONF", false), testing::internal::GetCapturedStdout());
    EXPECT_TRUE(fake.m.pages_written.empty());
    // The second stage would have created this table.
    EXPECT_EQ(nullptr, getTLSMessagingSegmentTable());
}

TEST(InstallFipcodeConf, CompilerErrorStopsTheArbiterStage)
{
    Station s = small_station(true);
    // The first macrocycle stays valid, so the failure comes from the second one, after the first
    // has been given its address.
    Station::set_texts(s.ba2, {"SEND_ID_DAT(0x0101)", "  WAIT_TIME(3)"});
    FakeController fake;
    ThreadContext context(heap_copy(s));
    testing::internal::CaptureStdout();
    EXPECT_EQ(VTL_ERR_INSTALL_BA_INSTRUCTION, INSTALL_FIPCODE_CONF());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find(line("CREATE_BA_PROGS", false)));
    EXPECT_EQ(std::string::npos, out.find("LOAD_BA_PROGS"));
    EXPECT_NE(0ul, getTLSFipCodeConf()->fip_prog_ba1_addr);
    EXPECT_EQ(0ul, getTLSFipCodeConf()->fip_prog_ba2_addr);
}

TEST(InstallSteps, MissingRecords)
{
    FakeController fake;
    {
        // A block without a user configuration.
        ASSERT_EQ(0u, initTLS());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_USERCONF, CREATE_NETWORK_CONF());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_USERCONF, CREATE_FRAME_DESCRIPTOR_TABLE());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_USERCONF, CREATE_MESSAGING_SEGMENT_TABLE());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_USERCONF, INSTALL_BA());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_USERCONF, MAKE_BA_PROG(1, 0, 0));
        // A FIPCODE_CONF without a computed layout.
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, LOAD_NETWORK_CONF());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, CREATE_MESSAGING_FIFOS());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, LOAD_MESSAGING());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, LOAD_BA_TESTP_FIFOS());
        clearTLSFipCodeAccess();
    }
    // A thread without a context block.
    std::thread([] {
        // The context belongs to a thread, so a new thread starts without one whatever the main
        // thread did before.
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_USERCONF, CREATE_NETWORK_CONF());
        // This step looks for the device record first; with a block present it gets past that and
        // reports the missing layout, as above.
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_DEVICECONF, LOAD_NETWORK_CONF());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, CREATE_MESSAGING_FIFOS());
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, CREATE_TESTP_ANTIDUPLICATION_TABLE());
    }).join();
    EXPECT_TRUE(fake.m.pages_written.empty());
}

TEST(InstallFipcodeConf, GoldenMemoryImage)
{
    const std::string fixtures = TARNOVA_FIXTURES "/install/";
    FIP_USERCONF *conf = xml_to_fipuserconf((fixtures + "golden_station.xml").c_str());
    ASSERT_NE(nullptr, conf);
    FakeController fake;
    // The reader's result already lives on the heap, so it goes to the context directly, without
    // heap_copy().
    ThreadContext context(conf);
    testing::internal::CaptureStdout();
    ASSERT_EQ(0u, INSTALL_FIPCODE_CONF());
    testing::internal::GetCapturedStdout();
    const std::string actual = install_test::memory_dump(fake.m.bytes);

    const std::string expected_path = fixtures + "golden_memory.txt";
    // With the variable set, the run writes its own image to the fixture and the comparison below
    // reads it back. The temporary stream closes at the end of its statement, so the file is
    // complete by then.
    if (getenv("TARNOVA_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(expected_path) << actual;
    }
    install_test::expect_same_dump(install_test::read_file(expected_path), actual);
}

}  // namespace
