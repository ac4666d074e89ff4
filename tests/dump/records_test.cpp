// Printouts of the thread's context records, captured from standard output.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tarnova/dump.h>
#include <tarnova/tls.h>

namespace {

// Checks the printouts of the thread's context records by filling the records with recognisable
// values and comparing the captured text. The tests go from no context at all, through a fresh one
// and a user configuration, to a layout with its tables present. Records sets up and clears the
// thread's context, and Layout adds the tables on top of it. Long printouts are checked by
// fragments searched in order and by counting repeated lines, short ones as a whole.
const std::string kStars = "/*****************************************************************************/\n";

// Runs a printout and returns what it wrote. Googletest allows one capture of standard output at a
// time, so calls must not nest or overlap between threads.
template <typename F>
std::string capture(F &&print)
{
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The final newline does not produce an extra empty entry, so the size of the result is the number
// of printed lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Counts occurrences of a fragment. The search resumes one character after each match, so
// overlapping matches would count as well.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Gives a block of n elements with all bytes zero, so a test sets just the fields it cares about
// and the counts it leaves alone are 0.
template <typename T>
T *zeroed(size_t n)
{
    return static_cast<T *>(calloc(n, sizeof(T)));
}

// Gives each test a fresh context block for the calling thread and clears it afterwards, together
// with what the test has set in it.
class Records : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(initTLS(), 0u); }
    void TearDown() override { clearTLSFipCodeAccess(); }
};

// Uses no fixture, since a call to initTLS would create the block whose absence is tested.
TEST(RecordsWithoutBlock, EveryPrintoutSaysUnallocated)
{
    struct Case {
        void (*print)(void);
        const char *title;
        const char *heading;
    } cases[] = {
        {dbgPrintTLSFipCodeAccess, "/*                          FIPCODEACCESS_TLS                                */",
         "    - fipcodeaccess_tls               : "},
        {dbgPrintTLSFipDeviceConf, "/*                   FIPCODEACCESS_TLS - FIP_DEVICECONF                      */",
         "    - fipdevice_conf               : "},
        {dbgPrintTLSFipUserConf, "/*                   FIPCODEACCESS_TLS - FIP_USERCONF                        */",
         "    - fipuser_conf               : "},
        {dbgPrintTLSFipCodeConf, "/*                   FIPCODEACCESS_TLS - FIPCODE_CONF                        */",
         "    - fipcode_conf               : "},
    };
    for (const Case &c : cases) {
        std::string out;
        // A thread of its own never had a block.
        std::thread([&] { out = capture(c.print); }).join();
        EXPECT_EQ(out, kStars + c.title + "\n" + kStars + c.heading + "\n        - unallocated \n") << c.title;
    }
}

TEST_F(Records, FreshBlockDeviceRecordAndEmptyLayout)
{
    // The handle of a fresh block is ffffffff and not 0, because 0 is a valid descriptor number.
    EXPECT_EQ(capture(dbgPrintTLSFipDeviceConf),
              kStars + "/*                   FIPCODEACCESS_TLS - FIP_DEVICECONF                      */\n" + kStars +
                  "    - device_type    : 0 \n"
                  "    - device_index   : 0 \n"
                  "    - device_is_used : 0 \n"
                  "    - device_handle  : ffffffff \n");

    // Reads the field directly; getTLSFipCodeConf would create the record before the printout has
    // a chance to.
    ASSERT_EQ(getTLSFipCodeAccess()->fipcode_conf, nullptr);
    std::string code = capture(dbgPrintTLSFipCodeConf);
    EXPECT_NE(getTLSFipCodeAccess()->fipcode_conf, nullptr) << "created in passing";
    // The lone unallocated line after messaging_fifo_reception has no heading of its own, and the
    // single space before id_number is part of the output. Both must stay for the text to match.
    const std::string expected_tables =
        "    - network_conf               : \n        - unallocated \n"
        "    - frame_descritor_table      : \n        - unallocated \n"
        "    - variable_descriptor_table  : \n        - unallocated \n"
        "    - messaging_segment_table    : \n        - unallocated \n"
        "    - messaging_fifo_reception   : \n        - unallocated \n"
        "        - unallocated \n"
        "    - ba_testp_antidup           : \n        - unallocated \n"
        "    - fifo_ba                    : \n        - unallocated \n"
        " "
        "    - id_number                  : 0x0000 \n";
    EXPECT_NE(code.find(expected_tables), std::string::npos) << code;
    EXPECT_NE(code.find("    - fifo_emission_required[8]  : 0 \n"), std::string::npos);
    EXPECT_NE(code.find("    - fip_end_config_addr        : 0x0 \n"), std::string::npos);
    // The box takes 3 lines. The tables take 15: seven headings, each with an unallocated line,
    // and the one line without a heading. The other terms are the plain fields after the tables,
    // so a field added to the printout changes this sum.
    EXPECT_EQ(lines_of(code).size(), 3u + 15u + 8u + 9u + 12u);

    // The whole block: box, then device, user configuration, layout.
    std::string all = capture(dbgPrintTLSFipCodeAccess);
    size_t dev = all.find("FIP_DEVICECONF"), user = all.find("FIP_USERCONF"), lay = all.find("FIPCODE_CONF");
    // The 80 characters are the title line with its newline, between two lines of stars.
    EXPECT_EQ(all.substr(0, 2 * kStars.size() + 80),
              kStars + "/*                          FIPCODEACCESS_TLS                                */\n" + kStars);
    EXPECT_TRUE(dev < user && user < lay) << all;
    // Unlike the layout record, the user configuration is not created by printing it.
    EXPECT_NE(all.find("    - fipuser_conf               : \n        - unallocated \n"), std::string::npos);
}

// Fills the records with mostly distinct values, so that a field printed under the wrong label
// shows up in the comparison.
TEST_F(Records, UserConfigurationFieldByField)
{
    auto *conf = zeroed<FIP_USERCONF>(1);
    conf->this_station = zeroed<FIP_STATION>(1);
    conf->this_station->subscriber_number = 0xFF;   // sign-extended
    strcpy(conf->this_station->subscriber_name, "sta0");
    conf->speed = 2;
    conf->t_slot = 1;
    conf->silence = 10;
    conf->turn_around = 5;
    conf->frame_type = 1;
    conf->is_arbiter = 1;
    conf->arbiter = zeroed<FIP_ARBITER>(1);
    conf->arbiter->ba_max_subscriber_number = 3;
    conf->arbiter->ba_priority = 1;
    conf->arbiter->ba_max_priority = 2;
    conf->arbiter->ba_optimization = 3;
    // The count has to agree with the number of entries allocated for the list below. The second
    // program is left at zero entries and prints its heading with nothing under it.
    conf->arbiter->nb_ba_1_instructions = 2;
    conf->arbiter->ba_1_instructions = zeroed<char[FIP_BA_INSTRUCTION_SIZE]>(2);
    strcpy(conf->arbiter->ba_1_instructions[0], "SEND_ID_DAT 8426");
    // A text filling its whole field without a terminator stops at the field's end.
    memset(conf->arbiter->ba_1_instructions[1], 'X', FIP_BA_INSTRUCTION_SIZE);
    conf->nb_variables = 1;
    conf->variables = zeroed<FIP_USERVAR>(1);
    // The values are positional and follow the order of the struct's fields, which is also the
    // order of the printout. The periods print in hexadecimal, so 100 shows as 0x0064 and 200 as
    // 0x00c8, while the channel -1 prints as a signed decimal.
    conf->variables[0] = FIP_USERVAR{0x8426, 0x40, 126, 0, 2, 100, 1, 200, -1, 0x43};
    conf->nb_messages = 1;
    conf->messages = zeroed<FIP_USERMSG>(1);
    // Also positional: type, channel, acknowledgment, then identifier and segment of the
    // destination, then those of the source.
    conf->messages[0] = FIP_USERMSG{1, 0, 1, 0x8427, 0, 0x8426, 0x1F};
    conf->nb_tags = 1;
    conf->tags = zeroed<FIP_USERTAG>(1);
    strcpy(conf->tags[0].tag_name, "counter");
    conf->tags[0].tag_id = 7;
    strcpy(conf->tags[0].type_name, "UInt32");
    conf->tags[0].type_id = 6;
    conf->tags[0].access_rights = 1;
    strcpy(conf->tags[0].description, "a counter");
    conf->tags[0].identifier = 0x8322;
    conf->tags[0].start_bit = 0;
    conf->tags[0].stop_bit = 31;
    // Prints as -1, sign-extended like the subscriber number.
    conf->tags[0].endianness = 0xFF;
    ASSERT_EQ(setTLSFipUserConf(conf), 0u);

    // The text is compared as a whole, down to the blank before each newline and the two blanks
    // after the message identifiers and segments.
    EXPECT_EQ(capture(dbgPrintTLSFipUserConf),
              kStars + "/*                   FIPCODEACCESS_TLS - FIP_USERCONF                        */\n" + kStars +
                  "    - this_station               : \n"
                  "        - subscriber_number      : -1 \n"
                  "        - subscriber_name        : sta0 \n"
                  "    - speed                      : 2 \n"
                  "    - t_slot                     : 1 \n"
                  "    - silence                    : 10 \n"
                  "    - turn_around                : 5 \n"
                  "    - frame_type                 : 1 \n"
                  "    - is_arbiter                 : 1 \n"
                  "    - arbiter                    : \n"
                  "        - ba_max_subscriber_number : 3 \n"
                  "        - ba_priority            : 1 \n"
                  "        - ba_max_priority        : 2 \n"
                  "        - ba_optimization        : 3 \n"
                  "        - nb_ba_1_instructions   : 2 \n"
                  "        - ba_1_instructions      : \n"
                  "            - SEND_ID_DAT 8426 \n"
                  "            - XXXXXXXXXXXXXXXXXXXX \n"
                  "        - nb_ba_2_instructions   : 0 \n"
                  "        - ba_2_instructions      : \n"
                  "    - nb_variables               : 1 \n"
                  "    - variables                  : \n"
                  "        - number 0 \n"
                  "            - identifier         : 0x8426 \n"
                  "            - pdu                : 0x0040 \n"
                  "            - length             : 126 \n"
                  "            - type               : 0 \n"
                  "            - refreshment_type   : 2 \n"
                  "            - refreshment_period : 0x0064 \n"
                  "            - promptitude_type   : 1 \n"
                  "            - promptitude_period : 0x00c8 \n"
                  "            - msg_channel        : -1 \n"
                  "            - messages_service   : 0x43 \n"
                  "    - nb_messages                : 1 \n"
                  "    - messages                   : \n"
                  "        - number 0 \n"
                  "            - type               : 1 \n"
                  "            - channel            : 0 \n"
                  "            - acknowledgment     : 1 \n"
                  "            - destination_identifier: 0x8427  \n"
                  "            - destination_segment: 0x00  \n"
                  "            - source_identifier  : 0x8426  \n"
                  "            - source_segment     : 0x1f  \n"
                  "    - nb_tags                    : 1 \n"
                  "    - tags                       : \n"
                  "        - number 0 \n"
                  "            - tag_name      : counter \n"
                  "            - tag_id        : 7 \n"
                  "            - type_name     : UInt32 \n"
                  "            - type_id       : 6 \n"
                  "            - access_rights : 1 \n"
                  "            - description   : a counter \n"
                  "            - identifier    : 0x8322 \n"
                  "            - start_bit     : 0 \n"
                  "            - stop_bit      : 31 \n"
                  "            - endianness    : -1 \n");
}

// A small layout: network words, two frame descriptors, one variable
// descriptor, one emission channel, all tables present.
class Layout : public Records {
protected:
    // Builds on the context created by the base class. Each size is stored in the record before
    // the table of that size is allocated, since the size drives both the allocation and the fill
    // loop.
    void SetUp() override
    {
        Records::SetUp();
        code_ = getTLSFipCodeConf();
        ASSERT_NE(code_, nullptr);
        auto *net = zeroed<uint16_t>(FIP_NETWORK_CONF_WORDS);
        // A printed value tells its own word number: 0x010e under FIP_Net_Cnt means word 14.
        for (unsigned w = 0; w < FIP_NETWORK_CONF_WORDS; ++w)
            net[w] = uint16_t(0x100 + w);
        ASSERT_EQ(setTLSNetworkConf(net), 0u);
        // Room for four descriptors of 16 words, one more than max_id_number, so a list that went
        // by the table size alone would show a fourth entry.
        code_->fdt_size = 4 * 16;
        code_->max_id_number = 3;
        auto *fdt = zeroed<uint16_t>(code_->fdt_size);
        for (unsigned i = 0; i < code_->fdt_size; ++i)
            fdt[i] = uint16_t(0x1000 + i);
        ASSERT_EQ(setTLSFrameDescriptorTable(fdt), 0u);
        // Room for two descriptors, while var_number announces one.
        code_->vdt_size = 2 * 16;
        code_->var_number = 1;
        auto *vdt = zeroed<uint16_t>(code_->vdt_size);
        for (unsigned i = 0; i < code_->vdt_size; ++i)
            vdt[i] = uint16_t(0x2000 + i);
        ASSERT_EQ(setTLSVariableDescriptorTable(vdt), 0u);
        ASSERT_EQ(setTLSMessagingSegmentTable(zeroed<uint16_t>(FIP_MSG_SEGMENT_TABLE_WORDS)), 0u);
        ASSERT_EQ(setTLSMessagingFifoReception(zeroed<uint16_t>(FIP_MSG_FIFO_WORDS)), 0u);
        auto *emi = zeroed<uint16_t>(FIP_MSG_EMISSION_CHANNELS * FIP_MSG_FIFO_WORDS);
        // An emission block takes 5 words, so block 23 ends at word 5 * 23 + 4 = 119 of its FIFO.
        // It is the last line printed for the channel, which proves that the list runs to its end.
        emi[3 * FIP_MSG_FIFO_WORDS + 5 * 23 + 4] = 0xBEEF;   // channel 3, block 23, Address_Next
        ASSERT_EQ(setTLSMessagingFifoEmission(emi), 0u);
        // Without this flag the channel is left out of the printout, even though its words are in
        // the table.
        code_->fifo_emission_required[3] = 1;
        ASSERT_EQ(setTLSBaTestpAntidup(zeroed<uint16_t>(FIP_BA_TESTP_ANTIDUP_WORDS)), 0u);
        auto *ba = zeroed<uint16_t>(FIP_BA_FIFOS * FIP_MSG_FIFO_WORDS);
        // A block here takes two words, so block 59 uses words 118 and 119 of its FIFO. The
        // printout shows word 1 first, as Address_Next, and then word 0, as Reserved_Word.
        ba[2 * FIP_MSG_FIFO_WORDS + 2 * 59] = 0x0A0A;       // FIFO 2, block 59: word 0
        ba[2 * FIP_MSG_FIFO_WORDS + 2 * 59 + 1] = 0x0B0B;   // word 1
        ASSERT_EQ(setTLSFifoBa(ba), 0u);
        code_->fip_config_id_addr = 0x6000;
        // Needs more than 16 bits, so an address cut to a word would show in the printout.
        code_->fip_end_config_addr = 0x1FFFF;
    }
    FIPCODE_CONF *code_ = nullptr;
};

// Fragments that span two sections, such as the end of the network words and the first frame
// descriptor, also prove that nothing is printed between them. Descriptor 2 starts at 2 * 16
// words, hence its Identifier 0x1020.
TEST_F(Layout, EverySectionInOrder)
{
    std::string out = capture(dbgPrintTLSFipCodeConf);
    const char *in_order[] = {
        "    - network_conf               : \n"
        "        - FIP_Base_0             : 0x0100 \n"
        "        - FIP_Base_1             : 0x0101 \n",
        "        - FIP_Net_Cnt            : 0x010e \n"
        "        - MSG_Adr_FIFO_Rec       : 0x0110 \n",
        "        - MSG_Adr_FIFO_Emi_8     : 0x011c \n"
        "        - BA_Base_B              : 0x0120 \n",
        "        - BA_Max_Subscriber_Number : 0x0125 \n",
        "        - BA_ADR_MAX             : 0x012b \n"
        "    - frame_descritor_table      : \n"
        "        - frame_descriptor number 0 \n"
        "            - Identifier         : 0x1000 \n"
        "            - Type_Descriptor    : 0x1001 \n"
        "            - Var_Desc_Ptr       : 0x1002 \n"
        "            - Production_Period  : 0x1006 \n"
        "            - Msg_Channel        : 0x1008 \n"
        "            - User_Field         : 0x100f \n",
        "        - frame_descriptor number 2 \n"
        "            - Identifier         : 0x1020 \n",
        "    - variable_descriptor_table  : \n"
        "        - variable_descriptor number 0 \n"
        "            - Type_Descriptor    : 0x2000 \n"
        "            - Access_Key         : 0x2001 \n"
        "            - Value_Ptr          : 0x2003 \n",
        "            - Consumption_Delay  : 0x200b \n"
        "            - Identifier         : 0x200f \n"
        "    - messaging_segment_table    : \n"
        "        - Segment n 000          : 0x0000 \n",
        "        - Segment n 255          : 0x0000 \n"
        "    - messaging_fifo_reception   : \n"
        "        - Block n 00          : \n"
        "            - Indicator_FIFO  : 0x0000 \n",
        "        - Block n 29          : \n",
        "    - messaging_fifo_emission n 3: \n"
        "        - Block n 00          : \n",
        "            - Desc_FIFO       : 0x0000 \n"
        "            - Address_Next    : 0xbeef \n"
        "    - ba_testp_antidup           : \n"
        "        - Element n 000          : Identifier 0x0000 - Reserved_Word 0x0000 \n",
        "    - fifo_ba                    : \n"
        "        - fifo n 0               : \n",
        "            - Block n 59         : Address_Next 0x0b0b - Reserved_Word 0x0a0a \n"
        "    - id_number                  : 0x0000 \n"
        "    - var_number                 : 0x0001 \n"
        "    - max_id_number              : 0x0003 \n",
        "    - fifo_emission_required[3]  : 1 \n",
        "    - fip_config_id_addr         : 0x6000 \n",
        "    - fip_end_config_addr        : 0x1ffff \n",
    };
    // Each search starts just past the beginning of the previous match, so a section printed too
    // early counts as not found.
    size_t at = 0;
    for (const char *part : in_order) {
        size_t found = out.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << part;
        at = found + 1;
    }
    // Words 15 and 29 to 31 are not printed; only the channel whose FIFO is built.
    EXPECT_EQ(count_of(out, "        - FIP_") + count_of(out, "        - MSG_") + count_of(out, "        - BA_"), 40u);
    EXPECT_EQ(count_of(out, "messaging_fifo_emission n "), 1u);
    EXPECT_EQ(count_of(out, "frame_descriptor number "), 3u);
    EXPECT_EQ(count_of(out, "variable_descriptor number "), 1u);
    EXPECT_EQ(count_of(out, "Segment n "), 256u);
    EXPECT_EQ(count_of(out, "Element n "), 256u);
    // Three arbiter FIFOs of 60 blocks give 180. The single blank before 0x keeps out the
    // Address_Next lines of the messaging FIFOs, which have a colon there.
    EXPECT_EQ(count_of(out, "Address_Next 0x"), 180u);
}

// The number of descriptors listed is the smaller of the announced count and what the table holds:
// 64 / 16 = 4 frames and 32 / 16 = 2 variables.
TEST_F(Layout, DescriptorListsStayInsideTheirTables)
{
    struct Case {
        uint16_t max_id_number;
        int16_t var_number;
        size_t frames, variables;
        const char *var_line;
    } cases[] = {
        {3, 1, 3, 1, "    - var_number                 : 0x0001 \n"},
        // Counts larger than the tables that were allocated: only what is there.
        {0x00FF, 40, 4, 2, "    - var_number                 : 0x0028 \n"},
        // A negative count lists nothing and shows in full width.
        {0, -1, 0, 0, "    - var_number                 : 0xffffffff \n"},
    };
    // Just the counts change between cases. The tables and their sizes stay as SetUp made them,
    // which is what lets a count exceed its table.
    for (const Case &c : cases) {
        code_->max_id_number = c.max_id_number;
        code_->var_number = c.var_number;
        std::string out = capture(dbgPrintTLSFipCodeConf);
        EXPECT_EQ(count_of(out, "frame_descriptor number "), c.frames) << c.max_id_number;
        EXPECT_EQ(count_of(out, "variable_descriptor number "), c.variables) << c.var_number;
        EXPECT_NE(out.find(c.var_line), std::string::npos) << c.var_line;
    }
}

}  // namespace
