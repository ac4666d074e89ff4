// Board command handlers and the dispatch of io_devctl, in process, against the
// board model.
#include "fipdrv.h"

#include "bus/station_image.h"
#include "driver/faulty_plx.h"
#include "fullfip2/model_regs.h"

#include <fiphost/board.h>
#include <fiphost/clock.h>
#include <tarnova/fip_devctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the two ways a request can fail apart: error is what io_devctl itself returned, and then
// payload stays empty; ret_val travels inside a reply that was delivered, so a request can have
// error 0 and still carry a ret_val such as 22 or 16.
struct Reply {
    int error = 0;  // non-zero: the request was refused with this error
    int ret_val = 0;
    Bytes payload;
};

// The device type shows up in the subsystem ID in EEPROM word 6: the tests below see 0x5301 for
// the default type 2, 0x5401 for type 3 and 0x5501 for type 5.
fipmodel::BoardSettings typed(int type = 2)
{
    fipmodel::BoardSettings s;
    s.device_type = type;
    return s;
}

// This variant has the part with the short address: 6 bits, so word numbers wrap at 64. Its
// product number sits at word 62 instead of 94, and its subsystem ID reads 0x9050.
fipmodel::BoardSettings plx9050()
{
    fipmodel::BoardSettings s;
    s.plx9050 = true;
    s.device_type = 1;
    return s;
}

// Fixture around two pieces of global state, the driver's record ldi and the installed board
// model. A test calls attach() first and then sends requests with call() or the EEPROM helpers.
// After that it looks at the model through board_ to see what really reached the hardware.
class Handlers : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Compared while the board is still installed, because board_ does not own it. Just the
        // last board attached is checked here, so a test that attaches several in a loop has to
        // check misuse() itself for the earlier ones.
        if (board_ != nullptr) {
            EXPECT_EQ(board_->misuse(), expected_misuse_) << "the driver misused the board";
        }
        vtl_device_detach();
        memset(&ldi, 0, sizeof ldi);
        fiphost::install_board(nullptr);
        // Undoes the artificial clock step that the ready-poll test sets, which would otherwise
        // carry over into later tests in this process.
        fiphost_set_clock_step(0);
    }

    void attach(const fipmodel::BoardSettings& s)
    {
        // May be called repeatedly in one test: the previous attachment is dropped and the record
        // zeroed first, so values found in ldi afterwards come from this attach.
        vtl_device_detach();
        memset(&ldi, 0, sizeof ldi);
        std::string error;
        auto b = fipmodel::Board::create(s, error);
        ASSERT_TRUE(b) << error;
        // Taken before the move below, which hands ownership to the host layer and leaves b empty.
        // From then on board_ is a borrowed pointer, replaced by the next attach().
        board_ = b.get();
        fiphost::install_board(std::move(b));
        // gtest allows one stdout capture at a time, so a test must not be capturing when it calls
        // attach(). The text printed during attach is kept in attach_output_ for the tests that
        // check it.
        testing::internal::CaptureStdout();
        vtl_device_attach();
        attach_output_ = testing::internal::GetCapturedStdout();
    }

    // One device control request through io_devctl: `sent` are the bytes the
    // client sends (codes to the driver), the rest of the buffer is zero.
    Reply call(uint32_t code, const Bytes& sent = {})
    {
        // Request and reply share this buffer: a 16-byte header, then the data. The alignment is
        // for viewing the bytes as io_devctl_t, and `sent` may hold at most 2032 bytes.
        alignas(8) uint8_t buf[2048];
        memset(buf, 0, sizeof buf);
        auto* msg = reinterpret_cast<io_devctl_t*>(buf);
        msg->i.type = _IO_DEVCTL;
        msg->i.combine_len = 16;
        msg->i.dcmd = static_cast<int32_t>(code);
        // With bit 31 set the client sends data, and the true length is passed so that a short
        // request arrives short, for example 7 bytes for a command of 8. Without it the length is
        // the buffer size encoded in the code.
        msg->i.nbytes = (code & 0x80000000u) ? static_cast<uint32_t>(sent.size()) : FIP_DCMD_BUFFER_SIZE(code);
        if (!sent.empty())
            memcpy(buf + 16, sent.data(), sent.size());
        resmgr_context_t ctp{};
        iofunc_ocb_t ocb{};
        int r = io_devctl(&ctp, msg, &ocb);
        Reply out;
        // Errors are zero or positive, while the count of reply parts made by _RESMGR_NPARTS(1) is
        // negative, so the sign tells a refusal from a delivered reply.
        if (r >= 0) {
            out.error = r;
            return out;
        }
        EXPECT_EQ(r, _RESMGR_NPARTS(1));
        // The reply must be one part that starts at the output header in the request's own buffer
        // and covers those 16 bytes plus the data. The payload copied below therefore lies where
        // the request data was.
        EXPECT_EQ(ctp.iov[0].iov_base, static_cast<void*>(&msg->o));
        EXPECT_EQ(ctp.iov[0].iov_len, 16u + msg->o.nbytes);
        out.ret_val = msg->o.ret_val;
        out.payload.assign(buf + 16, buf + 16 + msg->o.nbytes);
        return out;
    }

    Bytes read_eeprom(uint8_t start, uint8_t count)
    {
        // Request and reply are both 193 bytes. The request starts with the word count and the
        // start word; the reply starts with the number of bytes read, followed by up to 192 data
        // bytes. Three words give a first byte of 6 and data in bytes 1 to 6, high byte of a word
        // first.
        Bytes req(193, 0);
        req[0] = count;
        req[1] = start;
        Reply r = call(DCMD_FIP_READ_EEPROM, req);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.payload.size(), 193u);
        EXPECT_EQ(r.payload[0], static_cast<uint8_t>(2 * count));
        return Bytes(r.payload.begin() + 1, r.payload.begin() + 1 + 2 * count);
    }

    uint8_t write_eeprom(uint8_t start, const Bytes& data)
    {
        // The request is 194 bytes: word count, start word and room for 96 words. `data` must
        // therefore have an even length of at most 192 bytes. The result is the number of bytes
        // the driver reports as written, not words.
        Bytes req(194, 0);
        req[0] = static_cast<uint8_t>(data.size() / 2);
        req[1] = start;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!data.empty())
            memcpy(req.data() + 2, data.data(), data.size());
        Reply r = call(DCMD_FIP_WRITE_EEPROM, req);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.payload.size(), 1u);
        return r.payload.empty() ? 0 : r.payload[0];
    }

    uint32_t control() { return board_->bridge().reg(0x50); }

    // A controller that runs on its (private) bus, so that a restart shows.
    void start_controller()
    {
        // The memory image has to be in place before the start command. The ASSERTs leave this
        // helper alone and not the calling test, but a failure is still recorded.
        fipmodel::Fullfip2& chip = board_->fullfip2();
        for (auto [a, v] : station_image::station1().words)
            chip.set_memory_word(a, v);
        ModelRegs regs{chip};
        ASSERT_EQ(regs.simple_cmd(0xFF, 0x0600), 0x00);
        ASSERT_TRUE(chip.started());
    }

    // Runs op on a fresh board until one run lasted less than `within` (a
    // faulty sequence is fast; a thread put off in the middle of it would
    // give the board the time the driver did not), then checks it.
    void run_quick(std::chrono::microseconds within, const std::function<void()>& prepare,
                   const std::function<void()>& op, const std::function<void()>& check)
    {
        // An attempt that took too long is thrown away unchecked, and the next one begins with a
        // new board, so nothing from a slow run is left over. Just op is timed; attach and prepare
        // may take as long as they like.
        for (int attempt = 0; attempt < 20; ++attempt) {
            expected_misuse_ = 0;
            attach(typed());
            prepare();
            const auto t0 = std::chrono::steady_clock::now();
            op();
            if (std::chrono::steady_clock::now() - t0 < within) {
                check();
                // The deliberate fault may count as misuse, so the count found is accepted for
                // TearDown. A check that cares about the exact number has to assert it itself.
                expected_misuse_ = board_->misuse();
                return;
            }
        }
        // No attempt was checked, so the last board's misuse is accepted here to keep TearDown
        // from adding a second failure to the one below.
        expected_misuse_ = board_->misuse();
        ADD_FAILURE() << "no run was quick enough to show the fault";
    }

    fipmodel::Board* board_ = nullptr;
    // TearDown wants exactly this count, so a test that provokes misuse must set it, and a test
    // that leaves it at 0 also asserts that the driver kept to the board's rules.
    uint64_t expected_misuse_ = 0;
    std::string attach_output_;
};

std::string temp_dir()
{
    // mkdtemp replaces the X characters in place, so the template must be a writable array. The
    // caller removes the directory, after emptying it.
    char t[] = "/tmp/fipdXXXXXX";
    return mkdtemp(t);
}

TEST(DispatchTable, ListsEveryCommandOnceWithItsReplyLength)
{
    // Commands run from 0x8F to 0xC8, which is 58 numbers, and 0x91 is not used, leaving 57.
    // Together with the uniqueness checks and the bounds after the loop, this size proves that no
    // command in the range is left out.
    ASSERT_EQ(fip_dcmd_table_size, 57u);
    std::set<uint32_t> codes, commands;
    for (size_t i = 0; i < fip_dcmd_table_size; ++i) {
        const FipDcmdEntry& e = fip_dcmd_table[i];
        SCOPED_TRACE(testing::Message() << std::hex << e.code);
        EXPECT_TRUE(codes.insert(e.code).second);
        // Stricter than the check on the whole code: one command number may not appear twice with
        // different sizes or directions either.
        EXPECT_TRUE(commands.insert(FIP_DCMD_COMMAND(e.code)).second);
        EXPECT_EQ(FIP_DCMD_CLASS_OF(e.code), 0x5Cu);
        // The reply may be shorter than the buffer where data goes both ways. A command that just
        // returns data must fill its buffer, and one without the FROM bit returns nothing.
        EXPECT_LE(e.reply_bytes, FIP_DCMD_BUFFER_SIZE(e.code));
        if (FIP_DCMD_DIRECTION(e.code) == FIP_DCMD_DIR_FROM) {
            EXPECT_EQ(e.reply_bytes, FIP_DCMD_BUFFER_SIZE(e.code));
        }
        if ((FIP_DCMD_DIRECTION(e.code) & FIP_DCMD_DIR_FROM) == 0) {
            EXPECT_EQ(e.reply_bytes, 0u);
        }
        // The larger bound has to be tested first: commands from 0xA8 up have slot 1, 0xA6 and
        // 0xA7 have slot 2, and those below 0xA6 have slot 0.
        EXPECT_EQ(e.slot, FIP_DCMD_COMMAND(e.code) >= 0xA8 ? 1 : FIP_DCMD_COMMAND(e.code) >= 0xA6 ? 2 : 0);
        // Compares addresses, so the lookup must return the table's own row and not another row or
        // a copy.
        EXPECT_EQ(fip_dcmd_lookup(e.code), &e);
    }
    EXPECT_EQ(*commands.begin(), 0x8Fu);
    EXPECT_EQ(*commands.rbegin(), 0xC8u);
    EXPECT_EQ(commands.count(0x91), 0u);
    EXPECT_EQ(fip_dcmd_lookup(DCMD_FIP_R_MSG)->reply_bytes, 267u);
}

TEST_F(Handlers, UnknownAlteredAndShortRequestsAreRefused)
{
    attach(typed());
    // The whole code has to match, not just the command number: adding or taking 1 << 16 changes
    // the encoded size by one byte, and the top two bits are the direction. Those give ENOSYS. A
    // known code with too little data, 7 of 8 or 193 of 194 bytes, gives EINVAL.
    struct {
        uint32_t code;
        Bytes sent;
        int error;
    } const cases[] = {
        {FIP_DCMD_CODE(FIP_DCMD_DIR_NONE, 0, 0x91), {}, ENOSYS},
        {FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 4, 0x91), Bytes(4), ENOSYS},
        {DCMD_FIP_R_VAR + (1u << 16), Bytes(133), ENOSYS},
        {DCMD_FIP_R_VAR - (1u << 16), Bytes(131), ENOSYS},
        {DCMD_FIP_GET_RGB_LED | 0x80000000u, Bytes(1), ENOSYS},
        {DCMD_FIP_FULLFIP_RESET | 0x40000000u, {}, ENOSYS},
        {0x12345678u, {}, ENOSYS},
        {DCMD_FIP_PLX_WRITE_REGISTER, Bytes(7), EINVAL},
        {DCMD_FIP_WRITE_EEPROM, Bytes(193), EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.code, c.sent).error, c.error) << std::hex << c.code;
    EXPECT_EQ(board_->eeprom().changes(), 0u);
}

TEST_F(Handlers, AttachFillsTheRecordFromConfigurationSpaceAndBridge)
{
    attach(typed(5));
    EXPECT_EQ(ldi.nVendorId, 0x10B5);
    EXPECT_EQ(ldi.nDeviceId, 0x5201);
    EXPECT_EQ(ldi.nSubsystemVendorId, 0x10B5);
    EXPECT_EQ(ldi.nSubsystemId, 0x5501);
    // The value is the EEPROM's words 56 and 57 put together, 0x0001 and 0x2006. The 0x9050 board
    // further down differs in bit 16, the width code that decides where the product number is
    // stored.
    EXPECT_EQ(ldi.nCardConf, 0x00012006u);
    EXPECT_EQ(ldi.IoSpacePciPlx.nSpaceRange, 0x80u);
    EXPECT_EQ(ldi.IoSpacePciFullFip2.nSpaceRange, 0x100u);
    EXPECT_EQ(ldi.IoSpacePciFieldual.nSpaceRange, 0x100u);
    EXPECT_NE(attach_output_.find("pldi->IoSpacePciPlx.nSpaceRange : 128\n"), std::string::npos) << attach_output_;
    char line[80];
    // The expected text holds the low 32 bits of the mapped address, so the pointer is cut down
    // the same way before it is formatted.
    snprintf(line, sizeof line, "pldi->IoSpacePciFieldual.pSpaceBase : 0x%x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(ldi.IoSpacePciFieldual.pSpaceBase)));
    EXPECT_NE(attach_output_.find(line), std::string::npos) << attach_output_;
    attach(plx9050());
    EXPECT_EQ(ldi.nCardConf, 0x00002006u);
    EXPECT_EQ(ldi.nSubsystemId, 0x9050);
}

TEST_F(Handlers, RegionsFillSlotsInMemoryOrder)
{
    // Bit n of map_fail makes the memory region n fail, counted from 0. A failed region leaves its
    // own slot empty and does not move the next one up: with mask 2 the FIELDUAL slot is still
    // filled, and with the right physical address.
    struct {
        const char* name;
        unsigned map_fail;
        bool extra;
        bool plx, ff2, fieldual;
        const char* printed;
    } const cases[] = {
        // The I/O region (BAR 1) between bridge and FULLFIP2 takes no slot.
        {"all mapped", 0, false, true, true, true, "IoSpacePciFieldual.nSpaceRange : 256"},
        {"second fails", 2, false, true, false, true, "mmap failed : "},
        {"third fails", 4, false, true, true, false, "mmap failed : "},
        {"fourth region", 0, true, true, true, true, "IoSpacePciFieldual.nSpaceRange : 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fipmodel::BoardSettings s = typed();
        s.faults.map_fail_mask = c.map_fail;
        s.faults.extra_region = c.extra;
        attach(s);
        EXPECT_EQ(ldi.IoSpacePciPlx.pSpaceBase != nullptr, c.plx);
        EXPECT_EQ(ldi.IoSpacePciFullFip2.pSpaceBase != nullptr, c.ff2);
        EXPECT_EQ(ldi.IoSpacePciFieldual.pSpaceBase != nullptr, c.fieldual);
        if (c.fieldual) {
            EXPECT_EQ(ldi.IoSpacePciFieldual.nSpacePhysAddr, 0xFEB02000u);
        }
        EXPECT_NE(attach_output_.find(c.printed), std::string::npos) << attach_output_;
        // Three regions are mapped normally and two when one fails. The extra region is mapped as
        // well, although the record has no slot for it, hence four.
        EXPECT_EQ(fiphost::mapped_regions(), c.extra ? 4u : c.map_fail ? 2u : 3u);
        // Commands whose chip is unmapped are refused; the others run.
        EXPECT_EQ(call(DCMD_FIP_FIELDUAL_GET_MEDIUM).error, c.fieldual ? 0 : ENODEV);
        EXPECT_EQ(call(DCMD_FIP_GET_RGB_LED).error, 0);
        if (!c.ff2) {
            EXPECT_EQ(call(DCMD_FIP_START, Bytes(2)).error, ENODEV);
        }
    }
}

TEST_F(Handlers, NoUsableBoardRefusesEveryCommandAndTouchesNothing)
{
    struct {
        const char* name;
        fipmodel::BoardFaults faults;
        const char* printed;
    } cases[] = {
        {"no function", {}, ""},
        {"device ID unreadable", {}, "Couldn't read device ID for B1:D0:F0"},
        {"attach fails", {}, "Couldn't attach to device B1:D0:F0"},
        {"bridge not mapped", {}, "mmap failed : "},
    };
    cases[0].faults.no_function = true;
    cases[1].faults.read_did_fails = true;
    cases[2].faults.attach_fails = true;
    cases[3].faults.map_fail_mask = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fipmodel::BoardSettings s = typed();
        s.faults = c.faults;
        attach(s);
        // An empty text means that attach must print nothing at all; for the other cases the
        // output has to begin with the given message.
        if (*c.printed == '\0') {
            EXPECT_EQ(attach_output_, "");
        } else
            EXPECT_EQ(attach_output_.rfind(c.printed, 0), 0u) << attach_output_;
        EXPECT_EQ(ldi.IoSpacePciPlx.pSpaceBase, nullptr);
        EXPECT_EQ(ldi.nCardConf, 0u);
        for (size_t i = 0; i < fip_dcmd_table_size; ++i) {
            uint32_t code = fip_dcmd_table[i].code;
            // Commands that take data get a full-size block of zeros, so that a length error
            // cannot be the reason for the refusal and ENODEV must come from the unusable board.
            Bytes sent((code & 0x80000000u) ? FIP_DCMD_BUFFER_SIZE(code) : 0, 0);
            EXPECT_EQ(call(code, sent).error, ENODEV) << std::hex << code;
        }
    }
}

TEST_F(Handlers, EepromReadsWithBothAddressWidths)
{
    // On the 0x9050 board the part sees the word number modulo 64: start 70 reads word 6, and a
    // two-word read from 63 goes on at word 0, which holds the device ID 0x5201. On the typed
    // board words 94 and 95 are reached directly.
    struct {
        const char* name;
        fipmodel::BoardSettings settings;
        uint8_t start, count;
        Bytes expected;
    } const cases[] = {
        {"typed, identifiers", typed(3), 5, 3, {0x00, 0x01, 0x54, 0x01, 0x10, 0xB5}},
        {"typed, speed and version", typed(), 88, 3, {0x02, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {"typed, product number", typed(), 94, 2, {0x78, 0x56, 0x34, 0x12}},
        {"typed, card configuration", typed(), 56, 2, {0x00, 0x01, 0x20, 0x06}},
        {"0x9050, start 70 reads word 6", plx9050(), 70, 1, {0x90, 0x50}},
        {"0x9050, product number", plx9050(), 62, 2, {0x78, 0x56, 0x34, 0x12}},
        {"0x9050, across the end", plx9050(), 63, 2, {0x34, 0x12, 0x52, 0x01}},
        {"count 0", typed(), 10, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach(c.settings);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_eeprom(c.start, c.count), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no presence message";
        // Chip select and clock must be low again after a read, so that the next command starts
        // from an idle part.
        EXPECT_EQ(control() & (fipmodel::Bridge::kCs | fipmodel::Bridge::kSk), 0u);
        EXPECT_EQ(board_->misuse(), 0u);
    }
    // Count 0: 0 bytes read and 192 zero data bytes.
    Bytes req(193, 0);
    // Sent with call() because read_eeprom() returns just the counted bytes and would hide what is
    // in the remaining 192.
    req[1] = 3;
    Reply r = call(DCMD_FIP_READ_EEPROM, req);
    EXPECT_EQ(r.payload, Bytes(193, 0));
}

TEST_F(Handlers, EepromWritesReadBackAndLeaveThePartWriteEnabled)
{
    for (const auto& s : {typed(), plx9050()}) {
        SCOPED_TRACE(s.plx9050 ? "0x9050" : "typed");
        attach(s);
        EXPECT_EQ(write_eeprom(5, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}), 6);
        EXPECT_EQ(read_eeprom(5, 3), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
        // Data bytes 2 and 3 belong to the second word, 5 + 1 = 6, with the high byte first.
        EXPECT_EQ(board_->eeprom().word(6), 0xC3D4);
        EXPECT_EQ(control() & fipmodel::Bridge::kCs, 0u);
        EXPECT_TRUE(board_->eeprom().write_enabled());
        // The identifiers read at attach do not follow.
        EXPECT_EQ(ldi.nSubsystemId, s.plx9050 ? 0x9050 : 0x5301);
        EXPECT_EQ(write_eeprom(9, {}), 0);
    }
    // 96 words: the reply counts 192 bytes.
    attach(typed());
    Bytes data(192);
    // Since 7 is odd, the products modulo 256 do not repeat within 192 bytes, so a word that lands
    // in the wrong place shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(write_eeprom(0, data), 192);
    EXPECT_EQ(read_eeprom(0, 96), data);
}

TEST_F(Handlers, EepromBlocksBeyondNinetySixWordsAreRefused)
{
    attach(typed());
    // The start and count together may not pass 96, and a start of 97 is refused even with count
    // 0. For count 200 and start 100 the sum is 300, which would be 44 in eight bits and look
    // acceptable, so the sum must not be cut to a byte.
    struct {
        uint8_t count, start;
    } const cases[] = {{97, 0}, {96, 1}, {1, 96}, {0, 97}, {255, 255}, {200, 100}};
    for (const auto& c : cases) {
        for (uint32_t code : {DCMD_FIP_READ_EEPROM, DCMD_FIP_WRITE_EEPROM}) {
            Bytes req(FIP_DCMD_BUFFER_SIZE(code), 0x11);
            req[0] = c.count;
            req[1] = c.start;
            Reply r = call(code, req);
            SCOPED_TRACE(testing::Message() << std::hex << code << " count " << int(c.count) << " start " << int(c.start));
            // The request is delivered and answered, with 22 (EINVAL) in the reply, unlike the
            // short requests above, which io_devctl refuses itself.
            EXPECT_EQ(r.ret_val, 22);
            Bytes expected(req.begin(), req.begin() + static_cast<long>(r.payload.size()));
            EXPECT_EQ(r.payload, expected) << "the payload stays as it came";
        }
    }
    EXPECT_EQ(board_->eeprom().changes(), 0u);
}

TEST_F(Handlers, StuckDataLinePrintsTenPresenceMessagesAndReadsOnes)
{
    fipmodel::BoardSettings s = typed();
    s.faults.do_stuck = true;
    attach(s);
    testing::internal::CaptureStdout();
    // A line stuck high makes each data bit read as 1, so two words give four bytes of 0xFF and
    // the read still reports success. The ten messages appear once for the request, not once per
    // word.
    EXPECT_EQ(read_eeprom(0, 2), Bytes(4, 0xFF));
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int k = 1; k <= 10; ++k)
        expected += "eeprom not present k = " + std::to_string(k) + "\n";
    EXPECT_EQ(out, expected);
    Reply check = call(DCMD_FIP_CHECK_EEPROM);
    EXPECT_EQ(check.payload, (Bytes{3, 0, 0, 0}));
}

TEST_F(Handlers, CheckEepromUsesPresenceAndTheIdentifiersReadAtStart)
{
    attach(typed());
    // The answer is a 32-bit number, low byte first. These cases cover 3 for a part that is
    // present with identifiers, 0 for no part and 1 for a part whose subsystem IDs were zero at
    // attach.
    EXPECT_EQ(call(DCMD_FIP_CHECK_EEPROM).payload, (Bytes{3, 0, 0, 0}));

    fipmodel::BoardSettings none = typed();
    none.faults.no_eeprom = true;
    attach(none);
    EXPECT_EQ(call(DCMD_FIP_CHECK_EEPROM).payload, (Bytes{0, 0, 0, 0}));

    // A board whose subsystem IDs are 0 at start answers 1, also after they
    // have been written.
    std::string dir = temp_dir();
    fipmodel::BoardSettings s = typed();
    s.eeprom_file = dir + "/ee.bin";
    std::vector<uint16_t> image = fipmodel::default_eeprom_image(s);
    image[6] = image[7] = 0;
    {
        // The inner block closes the stream, so the image is completely written before attach(s)
        // loads it. Words are stored high byte first.
        std::ofstream out(s.eeprom_file, std::ios::binary);
        for (uint16_t w : image) {
            char b[2] = {static_cast<char>(w >> 8), static_cast<char>(w)};
            out.write(b, 2);
        }
    }
    attach(s);
    EXPECT_EQ(call(DCMD_FIP_CHECK_EEPROM).payload, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(call(DCMD_FIP_SET_SUBSYSTEM_ID, {0x53, 0x01}).payload, (Bytes{2}));
    EXPECT_EQ(call(DCMD_FIP_SET_SUBSYSTEM_VENDOR_ID, {0x10, 0xB5}).payload, (Bytes{2}));
    // The identifier commands read the EEPROM itself and see the new value, while the check below
    // still goes by the zero IDs that attach put in ldi.
    EXPECT_EQ(call(DCMD_FIP_GET_SUBSYSTEM_ID).payload, (Bytes{0x53, 0x01}));
    EXPECT_EQ(call(DCMD_FIP_CHECK_EEPROM).payload, (Bytes{1, 0, 0, 0}));
    unlink(s.eeprom_file.c_str());
    rmdir(dir.c_str());
}

TEST_F(Handlers, IdentifierCommandsMapToTheirWords)
{
    attach(typed());
    struct {
        uint32_t get, set;
        unsigned word;
    } const cases[] = {
        {DCMD_FIP_GET_DEVICE_ID, DCMD_FIP_SET_DEVICE_ID, 0},
        {DCMD_FIP_GET_REVISION_ID, DCMD_FIP_SET_REVISION_ID, 5},
        {DCMD_FIP_GET_SUBSYSTEM_ID, DCMD_FIP_SET_SUBSYSTEM_ID, 6},
        {DCMD_FIP_GET_SUBSYSTEM_VENDOR_ID, DCMD_FIP_SET_SUBSYSTEM_VENDOR_ID, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        uint16_t before = board_->eeprom().word(c.word);
        EXPECT_EQ(call(c.get).payload, (Bytes{static_cast<uint8_t>(before >> 8), static_cast<uint8_t>(before)}));
        // The word number is part of the value written, 0xBE05 for word 5 for instance, so a
        // command that reached a wrong word would be noticed.
        EXPECT_EQ(call(c.set, {0xBE, static_cast<uint8_t>(c.word)}).payload, (Bytes{2}));
        EXPECT_EQ(board_->eeprom().word(c.word), 0xBE00 | c.word);
        EXPECT_EQ(call(c.get).payload, (Bytes{0xBE, static_cast<uint8_t>(c.word)}));
    }
    EXPECT_EQ(call(DCMD_FIP_GET_CARD_CONF).payload, (Bytes{0x00, 0x01, 0x20, 0x06}));
    EXPECT_EQ(call(DCMD_FIP_SET_CARD_CONF, {0x00, 0x01, 0x20, 0x08}).payload, (Bytes{4}));
    EXPECT_EQ(board_->eeprom().word(57), 0x2008);
    EXPECT_EQ(board_->bridge().reg(0x48), 0x00012006u) << "the bridge changes only on a reload";
}

TEST_F(Handlers, ProductNumberWordFollowsTheWidthCodeTakenAtStart)
{
    attach(typed());
    EXPECT_EQ(call(DCMD_FIP_GET_PRODUCT_NUMBER).payload, (Bytes{0x78, 0x56, 0x34, 0x12}));
    // Width code changed in the EEPROM: the product number stays at word 94.
    EXPECT_EQ(call(DCMD_FIP_SET_CARD_CONF, {0x00, 0x00, 0x20, 0x06}).payload, (Bytes{4}));
    EXPECT_EQ(call(DCMD_FIP_SET_PRODUCT_NUMBER, {0x01, 0x02, 0x03, 0x04}).payload, (Bytes{4}));
    EXPECT_EQ(board_->eeprom().word(94), 0x0102);
    EXPECT_EQ(board_->eeprom().word(95), 0x0304);
    EXPECT_EQ(board_->eeprom().word(62), 0xFFFF);

    attach(plx9050());
    EXPECT_EQ(call(DCMD_FIP_GET_PRODUCT_NUMBER).payload, (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(call(DCMD_FIP_SET_PRODUCT_NUMBER, {0xAA, 0xBB, 0xCC, 0xDD}).payload, (Bytes{4}));
    EXPECT_EQ(board_->eeprom().word(62), 0xAABB);

    // nCardConf 0: loaded again from the bridge before the word is chosen.
    attach(typed());
    // Zero stands for a configuration not yet loaded. Without the reload the width code would read
    // as that of the 0x9050 board, whose product number is at word 62.
    ldi.nCardConf = 0;
    EXPECT_EQ(call(DCMD_FIP_GET_PRODUCT_NUMBER).payload, (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(ldi.nCardConf, 0x00012006u);
}

TEST_F(Handlers, RegisterCommandsCheckTheOffset)
{
    attach(typed());
    // An accepted offset is a multiple of 4 and at most 0x7C, the last register in the 0x80-byte
    // region. 0xFFFFFFFC is aligned too, but adding 4 to it wraps to 0 in 32 bits, so a limit
    // check on the end of the access would be fooled.
    struct {
        uint32_t offset;
        bool accepted;
    } const cases[] = {{0x00, true}, {0x50, true}, {0x7C, true}, {0x7D, false}, {0x7E, false}, {0x80, false},
                       {0x51, false}, {0x02, false}, {0xFFFFFFFCu, false}, {0x100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset);
        Bytes w(8);
        memcpy(w.data(), &c.offset, 4);
        uint32_t value = 0x01020304;
        memcpy(w.data() + 4, &value, 4);
        Reply wr = call(DCMD_FIP_PLX_WRITE_REGISTER, w);
        EXPECT_EQ(wr.ret_val, c.accepted ? 0 : 22);
        Bytes rq(4);
        memcpy(rq.data(), &c.offset, 4);
        Reply rd = call(DCMD_FIP_PLX_READ_REGISTER, rq);
        EXPECT_EQ(rd.ret_val, c.accepted ? 0 : 22);
        if (!c.accepted) {
            // The reply data shares the buffer with the request, so a refused read that leaves the
            // data alone returns the four offset bytes.
            EXPECT_EQ(rd.payload, rq) << "a refused offset comes back unchanged";
        } else if (c.offset != 0x50) {
            EXPECT_EQ(rd.payload, (Bytes{4, 3, 2, 1}));
        }
    }
    // The control register reads back with its input bits computed.
    Reply ctl = call(DCMD_FIP_PLX_READ_REGISTER, {0x50, 0, 0, 0});
    uint32_t v;
    memcpy(&v, ctl.payload.data(), 4);
    EXPECT_EQ(v & (fipmodel::Bridge::kDo | fipmodel::Bridge::kPresent), fipmodel::Bridge::kDo | fipmodel::Bridge::kPresent);

    Reply list = call(DCMD_FIP_LIST_INTERNAL_REGISTERS);
    // 21 registers of 4 bytes, from offset 0x00 to 0x50. The index is the offset divided by 4, so
    // 0x48 is entry 18, and entry 0 still holds the value written in the loop above.
    ASSERT_EQ(list.payload.size(), 84u);
    uint32_t regs[21];
    memcpy(regs, list.payload.data(), sizeof regs);
    EXPECT_EQ(regs[0x48 / 4], 0x00012006u);
    EXPECT_EQ(regs[0], 0x01020304u);
}

TEST_F(Handlers, ReloadAndResetPulsesLeaveEveryOtherControlBit)
{
    attach(typed());
    const uint32_t pattern = 0x80A5C3E1u;  // bit 31 and low bits; SK, CS, DI, reload and reset clear
    Bytes w(8);
    uint32_t off = 0x50;
    memcpy(w.data(), &off, 4);
    memcpy(w.data() + 4, &pattern, 4);
    ASSERT_EQ(call(DCMD_FIP_PLX_WRITE_REGISTER, w).ret_val, 0);
    // Confirms that the pattern is really in the register before the pulses, since the later
    // comparisons mean nothing otherwise.
    ASSERT_EQ(control(), pattern);

    // The EEPROM's card configuration reaches register 0x48 on a reload only.
    board_->eeprom().set_word(57, 0x2004);
    EXPECT_EQ(call(DCMD_FIP_RELOAD_INTERNAL_REGISTERS).error, 0);
    EXPECT_EQ(control(), pattern);
    EXPECT_EQ(board_->bridge().reg(0x48), 0x00012004u);
    EXPECT_EQ(board_->bridge().reloads(), 1u);

    EXPECT_EQ(call(DCMD_FIP_FULLFIP_RESET).error, 0);
    EXPECT_EQ(control(), pattern);
    EXPECT_EQ(board_->reset_pulses(), 1u);
    EXPECT_FALSE(board_->fullfip2().reset_line());
    EXPECT_EQ(ldi.nCardConf, 0x00012006u) << "the record keeps the value taken at start";
}

TEST_F(Handlers, LedStateIsKeptWhileFourBitsDriveTheLines)
{
    attach(typed());
    EXPECT_EQ(call(DCMD_FIP_GET_RGB_LED).payload, (Bytes{0}));
    EXPECT_EQ(call(DCMD_FIP_SET_RGB_LED, {0xF5}).payload, Bytes{});
    EXPECT_EQ(call(DCMD_FIP_GET_RGB_LED).payload, (Bytes{0xF5}));
    EXPECT_EQ(board_->bridge().reg(0x54), (1u << 14) | (1u << 20));
    const bool lines[4] = {true, false, true, false};
    for (unsigned k = 0; k < 4; ++k)
        EXPECT_EQ(board_->bridge().led_line(k), lines[k]) << k;
    // Other GPIO bits are kept; the four lines follow the new state.
    board_->write(0, 0x54, 4, 0x00000003u | (1u << 14));
    EXPECT_EQ(call(DCMD_FIP_SET_RGB_LED, {0x0A}).error, 0);
    EXPECT_EQ(board_->bridge().reg(0x54), 0x00000003u | (1u << 17) | (1u << 23));
}

TEST_F(Handlers, MediumSelectionWritesAndReadsAsTheFlagsSay)
{
    // Flags 0x0001 and 0x0004 select one medium each, through registers 0x04 and 0x08. Both
    // together, 0x0005, must give one write to 0x0C and none to the other two. Adding 0x0070 makes
    // the command read the three registers once.
    struct {
        uint16_t flags;
        unsigned writes04, writes08, writes0c;
        bool reads;
        uint8_t status;
    } const cases[] = {
        {0x0001, 1, 0, 0, false, 0x01}, {0x0004, 0, 1, 0, false, 0x02}, {0x0005, 0, 0, 1, false, 0x03},
        {0x0070, 0, 0, 0, true, 0x00},  {0x0075, 0, 0, 1, true, 0x03},  {0x0000, 0, 0, 0, false, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        attach(typed());
        Reply r = call(DCMD_FIP_FIELDUAL_VALID_MEDIUM, {static_cast<uint8_t>(c.flags), static_cast<uint8_t>(c.flags >> 8)});
        EXPECT_EQ(r.payload, (Bytes{c.status}));
        fipmodel::Fieldual& f = board_->fieldual();
        // Checked before the GET_MEDIUM request below, so that the counters cover just the
        // selection command.
        EXPECT_EQ(f.writes(0x04), c.writes04);
        EXPECT_EQ(f.writes(0x08), c.writes08);
        EXPECT_EQ(f.writes(0x0C), c.writes0c);
        for (uint8_t reg : {0x04, 0x08, 0x0C})
            EXPECT_EQ(f.reads(reg), c.reads ? 1u : 0u);
        EXPECT_EQ(call(DCMD_FIP_FIELDUAL_GET_MEDIUM).payload, (Bytes{c.status}));
    }
    fipmodel::BoardSettings s = typed();
    s.faults.fieldual_errors = 0x14;
    attach(s);
    // The status joins the medium bits and the error bits: 0x03 | 0x14 = 0x17.
    EXPECT_EQ(call(DCMD_FIP_FIELDUAL_VALID_MEDIUM, {0x75, 0x00}).payload, (Bytes{0x17}));
}

TEST_F(Handlers, WriteReadyPollIsBoundedAndReportsWhatWasWritten)
{
    fipmodel::BoardSettings s = typed();
    s.faults.stuck_busy = true;
    attach(s);
    // The ready poll measures its limit with this clock, so the timeout is reached after a few
    // reads instead of a real wait.
    fiphost_set_clock_step(100000);  // every clock read moves 0.1 s on
    testing::internal::CaptureStdout();
    Bytes req(194, 0);
    req[0] = 2;
    req[1] = 10;
    Reply r = call(DCMD_FIP_WRITE_EEPROM, req);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.ret_val, 16) << "a write that runs out is no success";
    EXPECT_EQ(r.payload, (Bytes{0})) << "no word was confirmed";
    std::string out = testing::internal::GetCapturedStdout();
    // Two words were requested from word 10, but there is just one message: the write gives up at
    // the first word that does not become ready and does not try word 11.
    EXPECT_EQ(out, "eeprom write of word 10 timed out\n");
    // The identifier and card writes answer the same way.
    for (uint32_t code : {DCMD_FIP_SET_DEVICE_ID, DCMD_FIP_SET_REVISION_ID, DCMD_FIP_SET_SUBSYSTEM_ID,
                          DCMD_FIP_SET_SUBSYSTEM_VENDOR_ID, DCMD_FIP_SET_CARD_CONF, DCMD_FIP_SET_PRODUCT_NUMBER}) {
        testing::internal::CaptureStdout();
        Reply w = call(code, Bytes(FIP_DCMD_BUFFER_SIZE(code), 0x5A));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(w.ret_val, 16) << std::hex << code;
        EXPECT_EQ(w.payload, (Bytes{0})) << std::hex << code;
    }
    EXPECT_EQ(control() & fipmodel::Bridge::kCs, 0u);
    // Seven writes ran out above, so this asks for about seven clock reads per write on average
    // and shows that the waits went by this clock.
    EXPECT_GE(fiphost_clock_reads(), 50u);
    expected_misuse_ = board_->misuse();
}

// The bridge routines next to builds of them with one deliberate fault each
// (tests/driver/faulty_plx.cpp): the model refuses the faulty one the way a
// board does, and takes the driver's own.
TEST_F(Handlers, ResetPulseMustHoldTheBitForOneMillisecond)
{
    // The driver's pulse restarts the controller: it leaves the bus.
    attach(typed());
    // A running controller is needed first, since a reset shows as started() turning false.
    start_controller();
    plx_fullfip_reset(pldi);
    EXPECT_EQ(board_->reset_pulses(), 1u);
    EXPECT_FALSE(board_->fullfip2().started());
    EXPECT_EQ(board_->misuse(), 0u);

    // Without the hold the controller never sees a reset and runs on.
    run_quick(fipmodel::Board::kResetHold / 2, [&] { start_controller(); },
              [&] { faulty_plx::fullfip_reset_without_hold(pldi); },
              [&] {
                  // The bit was set and cleared too quickly to count as a pulse. The model records
                  // one misuse instead, and the bit itself is back at 0.
                  EXPECT_EQ(board_->reset_pulses(), 0u);
                  EXPECT_TRUE(board_->fullfip2().started()) << "the controller did not restart";
                  EXPECT_EQ(board_->misuse(), 1u);
                  EXPECT_EQ(board_->bridge().reg(0x50) & fipmodel::Bridge::kReset, 0u);
              });
}

TEST_F(Handlers, EepromWriteMustPollForReadyAfterEachWord)
{
    const std::vector<uint8_t> data = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    // The driver's write waits out each word's write cycle (the model's
    // default, a real part's): all three words land.
    attach(typed());
    fipmodel::Board& b = *board_;
    // Fixes the assumption the second half rests on: its time window is this same write cycle.
    ASSERT_EQ(b.eeprom().write_us(), fipmodel::kDefaultEepromWriteUs);
    EXPECT_EQ(plx_eeprom_write(pldi, data.data(), 20, 3), 6);
    EXPECT_EQ(b.eeprom().word(20), 0xA1B2);
    EXPECT_EQ(b.eeprom().word(21), 0xC3D4);
    EXPECT_EQ(b.eeprom().word(22), 0xE5F6);
    EXPECT_EQ(b.misuse(), 0u);

    // Without the ready poll the part ignores the words sent during the
    // first one's write cycle, while the write reports them all.
    run_quick(std::chrono::microseconds(fipmodel::kDefaultEepromWriteUs), [] {},
              [&] { EXPECT_EQ(faulty_plx::eeprom_write_without_ready_poll(pldi, data.data(), 20, 3), 6); },
              [&] {
                  EXPECT_EQ(board_->eeprom().word(20), 0xA1B2);
                  // 0xFFFF is what the word held before, so the second and third words were
                  // ignored although the routine returned 6 for all three.
                  EXPECT_EQ(board_->eeprom().word(21), 0xFFFF) << "lost";
                  EXPECT_EQ(board_->eeprom().word(22), 0xFFFF) << "lost";
                  EXPECT_EQ(board_->eeprom().changes(), 1u);
              });
}

TEST_F(Handlers, LiteralBitCountingLosesTheDriversWritesOnTypedBoards)
{
    fipmodel::BoardSettings s = typed();
    s.faults.strict_eeprom = true;
    attach(s);
    // Strict mode makes the model count the bits it is sent exactly. The driver's 9-bit write
    // enable does not fit the 8-bit part, so the write is dropped and word 5 keeps 0x0001.
    EXPECT_EQ(call(DCMD_FIP_SET_REVISION_ID, {0x12, 0x34}).payload, (Bytes{2})) << "the count is reported anyway";
    EXPECT_EQ(board_->eeprom().word(5), 0x0001) << "the 9-bit write enable is not one for an 8-bit part";
    // On the 6-bit part the write enable works, but word w lands at w >> 2.
    s.plx9050 = true;
    attach(s);
    EXPECT_EQ(call(DCMD_FIP_SET_SUBSYSTEM_ID, {0xAB, 0xCD}).payload, (Bytes{2}));
    EXPECT_EQ(board_->eeprom().word(6), 0x9050);
    // The driver sends word 6 as eight address bits, 00000110. The 6-bit part takes 000001 as the
    // address and the remaining 10 as the first data bits, so word 1 receives 0x8000 | 0x2AF3 =
    // 0xAAF3 and the last two bits of 0xABCD are lost.
    EXPECT_EQ(board_->eeprom().word(1), static_cast<uint16_t>((0x2u << 14) | (0xABCDu >> 2)));
}

} // namespace

namespace {

TEST(TextBuffer, ExtendedTypesAreRefusedAndAnOffsetPastTheTextReadsNothing)
{
    // Works on plain attribute and open-control structures, without a board or an attached device.
    // attr.nbytes is the length of the text, one byte here.
    iofunc_attr_t attr{};
    attr.nbytes = 1;
    iofunc_ocb_t ocb{&attr, _IO_FLAG_RD | _IO_FLAG_WR, 0};
    resmgr_context_t ctp{};
    io_read_t rd{};
    rd.i.type = _IO_READ;
    rd.i.nbytes = 100;
    rd.i.xtype = 1;
    EXPECT_EQ(io_read(&ctp, &rd, &ocb), ENOSYS);
    io_write_t wr{};
    wr.i.type = _IO_WRITE;
    wr.i.nbytes = 3;
    wr.i.xtype = 2;
    EXPECT_EQ(io_write(&ctp, &wr, &ocb), ENOSYS);
    // The refused write must not have changed the length of the text.
    EXPECT_EQ(attr.nbytes, 1);

    rd.i.xtype = 0;
    // The offset is past the one-byte text, so length minus offset is negative here and must not
    // be taken as a huge unsigned count. The read returns nothing and leaves the offset where it
    // was.
    ocb.offset = 50;  // an open that had read a longer text
    // A value that io_read has to overwrite, so the 0 checked below cannot be left over from the
    // initialisation.
    ctp.status = -1;
    EXPECT_EQ(io_read(&ctp, &rd, &ocb), _RESMGR_NPARTS(0));
    EXPECT_EQ(ctp.status, 0);
    EXPECT_EQ(ocb.offset, 50);
    // Reading nothing still counts as an access and marks the access time for update.
    EXPECT_NE(attr.flags & IOFUNC_ATTR_ATIME, 0u);

    // The same request on an open without read permission is refused, so EBADF comes from the open
    // mode and not from the message.
    iofunc_ocb_t write_only{&attr, _IO_FLAG_WR, 0};
    EXPECT_EQ(io_read(&ctp, &rd, &write_only), EBADF);
}

} // namespace
