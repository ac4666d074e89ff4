// The board model on its own: the EEPROM at pin level through the bridge's
// control register, the bridge, the settings and the EEPROM file.
#include "fipmodel/board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fipmodel::Board;
using fipmodel::BoardSettings;
using fipmodel::Bridge;

// A refused board is recorded as a failure with the message from Board::create, but the null
// pointer still goes back to the caller, because ASSERT cannot be used in a function that returns
// a value. A test that must stop there has to assert the pointer itself.
std::unique_ptr<Board> make(const BoardSettings& s = {})
{
    std::string error;
    auto b = Board::create(s, error);
    EXPECT_TRUE(b) << error;
    return b;
}

// Drives the EEPROM lines the way any host would, one register write per change.
class Pins {
public:
    // Keeps only a reference, so the board must outlive this object.
    explicit Pins(Board& b) : b_(b) {}
    uint32_t ctrl() { return b_.read(0, Bridge::kRegControl, 4); }
    void put(uint32_t v) { b_.write(0, Bridge::kRegControl, 4, v); }
    // Read, change one bit, write back: the other lines keep their levels. The input bits go back
    // as they were read, which is harmless because the register ignores writes to them.
    void set(uint32_t bit) { put(ctrl() | bit); }
    void clear(uint32_t bit) { put(ctrl() & ~bit); }
    void clock()
    {
        // Starting from low guarantees a rising edge even if the line was left high. The pulse
        // ends low, so callers sample data out after the falling edge.
        clear(Bridge::kSk);
        set(Bridge::kSk);
        clear(Bridge::kSk);
    }
    void send(unsigned value, int bits)
    {
        // Most significant bit first: send(0x6, 3) puts out 1, 1, 0. Bits of value above the given
        // count are dropped without notice.
        for (int i = bits - 1; i >= 0; --i) {
            if ((value >> i) & 1u)
                set(Bridge::kDi);
            else
                clear(Bridge::kDi);
            // The data line is settled before this call, so it is stable when the clock rises.
            clock();
        }
    }
    bool data_out() { return (ctrl() & Bridge::kDo) != 0; }
    unsigned receive(int bits)
    {
        unsigned v = 0;
        for (int i = 0; i < bits; ++i) {
            clock();
            // Shifts in the newest bit from the right: 1, 0, 1 makes v go 1, 2, 5.
            v = v * 2 + (data_out() ? 1u : 0u);
        }
        return v;
    }
    // A whole instruction between CS high and CS low, then the ready poll.
    void instruction(unsigned value, int bits)
    {
        set(Bridge::kCs);
        send(value, bits);
        clear(Bridge::kCs);
        wait_ready();
    }
    // Polls data out with CS raised until a write cycle ends; the number of
    // reads that showed busy (bounded by 10 s on the monotonic clock).
    unsigned wait_ready()
    {
        set(Bridge::kCs);
        unsigned busy = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Each test is one register read, so the count is the number of polls that saw 0, and a
        // part that is ready at once gives 0. Reaching the deadline raises no error here; the
        // caller's own checks have to show it.
        while (!data_out() && std::chrono::steady_clock::now() < end)
            ++busy;
        clear(Bridge::kCs);
        return busy;
    }
    // Start bit 1 and opcode 10 make the 0x6, then the address follows. Chip select stays high
    // over all the words, so the part moves on to the next address by itself and no second
    // instruction is sent.
    std::vector<uint16_t> read(unsigned start, int address_bits, unsigned words, bool* dummy_zero = nullptr)
    {
        set(Bridge::kCs);
        send(0x6, 3);
        send(start, address_bits);
        // Sampled before any data clock: the dummy bit is already on the line after the last
        // address bit. Clocking first would skip it and shift every word by one bit.
        bool dummy = data_out();
        if (dummy_zero != nullptr)
            *dummy_zero = !dummy;
        std::vector<uint16_t> out;
        for (unsigned i = 0; i < words; ++i)
            out.push_back(static_cast<uint16_t>(receive(16)));
        clear(Bridge::kCs);
        return out;
    }
    // WRITE with the address bits given, then (unless poll is false) the busy
    // poll; returns the number of polled reads that showed busy.
    unsigned write(unsigned address, int address_bits, uint16_t data, bool poll = true)
    {
        set(Bridge::kCs);
        // Start bit 1 and opcode 01. With an 8-bit address the whole instruction is 3 + 8 + 16 =
        // 27 bits, and it takes effect when chip select falls.
        send(0x5, 3);
        send(address, address_bits);
        send(data, 16);
        clear(Bridge::kCs);
        // With poll false the 0 says nothing about the part, which may still be in its write
        // cycle.
        return poll ? wait_ready() : 0;
    }

private:
    Board& b_;
};

TEST(BoardModel, DefaultImagesGiveTheDerivedValues)
{
    struct {
        const char* name;
        BoardSettings s;
        unsigned words;
        uint32_t card_conf;
        uint16_t subsystem_id;
    } cases[] = {
        {"typed type 2", {}, 256, 0x00012006u, 0x5301},
        {"typed type 4", {}, 256, 0x00012006u, 0x5411},
        {"typed speed 3, 120 ohm", {}, 256, 0x00012016u, 0x5301},
        {"0x9050", {}, 64, 0x00002006u, 0x9050},
    };
    // The rows start from default settings and are adjusted here, so each one names just the
    // fields in which it differs.
    cases[1].s.device_type = 4;
    cases[2].s.speed = 3;
    cases[2].s.impedance = 1;
    cases[3].s.plx9050 = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = make(c.s);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->eeprom().size(), c.words);
        EXPECT_EQ(b->bridge().reg(0x48), c.card_conf);
        EXPECT_EQ(b->subsystem_id(), c.subsystem_id);
        EXPECT_EQ(b->subsystem_vendor_id(), 0x10B5);
        if (c.words == 256) {
            // Speed sits in the high byte and impedance in the low one: speed 3 with impedance 1
            // is stored as 0x0301.
            EXPECT_EQ(b->eeprom().word(88), (c.s.speed << 8) | c.s.impedance);
        }
        EXPECT_EQ(b->eeprom().word(c.words == 256 ? 94 : 62), 0x7856);
    }
}

TEST(BoardModel, ReadSendsADummyZeroThenWordsInSequence)
{
    for (bool small : {false, true}) {
        SCOPED_TRACE(small ? "64 words" : "256 words");
        BoardSettings s;
        s.plx9050 = small;
        auto b = make(s);
        Pins p(*b);
        // Chip select has not been raised yet, so nothing drives the line.
        EXPECT_TRUE(p.data_out()) << "released line reads 1";
        bool dummy = false;
        int bits = small ? 6 : 8;
        auto w = p.read(small ? 62 : 94, bits, 3, &dummy);
        EXPECT_TRUE(dummy);
        EXPECT_EQ(w[0], 0x7856);
        EXPECT_EQ(w[1], 0x3412);
        // Only the 64-word part wraps here: it reads words 62, 63 and then 0. The 256-word part
        // goes on from 94 to 96, which holds 0xFFFF in the default image.
        EXPECT_EQ(w[2], small ? 0x5201 : 0xFFFF) << "sequential read wraps at the end";
        EXPECT_EQ(b->misuse(), 0u);
    }
}

TEST(BoardModel, WritesNeedEnableAndShowBusyForTheSetNumberOfPolls)
{
    BoardSettings s;
    s.busy_reads = 3;
    s.eeprom_write_us = 0;  // the polls alone
    auto b = make(s);
    Pins p(*b);
    // The refused write must leave no trace: no busy poll here, and the word unchanged below.
    EXPECT_EQ(p.write(20, 8, 0x1234), 0u) << "not enabled: no busy period";
    EXPECT_EQ(b->eeprom().word(20), 0xFFFF);
    p.instruction(0x130, 9);  // EWEN as 1, 00, 110000
    EXPECT_TRUE(b->eeprom().write_enabled());
    EXPECT_EQ(p.write(20, 8, 0x1234), 3u);
    EXPECT_EQ(b->eeprom().word(20), 0x1234);
    // Leading zeros in front of the start bit are ignored.
    p.set(Bridge::kCs);
    // Four clocks with data in low and chip select high. The instruction is counted from the first
    // 1, so the address and data still line up.
    p.send(0x0, 4);
    p.send(0x5, 3);
    p.send(21, 8);
    p.send(0xBEEF, 16);
    p.clear(Bridge::kCs);
    EXPECT_EQ(b->eeprom().word(21), 0xBEEF);
    p.instruction(0x100, 9);  // EWDS
    EXPECT_FALSE(b->eeprom().write_enabled());
    EXPECT_EQ(p.write(22, 8, 0x5555), 0u);
    EXPECT_EQ(b->eeprom().word(22), 0xFFFF);
    // Too few bits: nothing happens.
    p.instruction(0x130, 9);
    p.set(Bridge::kCs);
    p.send(0x5, 3);
    p.send(23, 8);
    // Only 3 + 8 + 8 = 19 of the 27 bits are sent before chip select falls. Writing was enabled
    // again just before, so the unchanged word can only be due to the missing bits.
    p.send(0xAB, 8);
    p.clear(Bridge::kCs);
    EXPECT_EQ(b->eeprom().word(23), 0xFFFF);
    // Refused, disabled and cut-off instructions are normal traffic for the part and do not count
    // as misuse.
    EXPECT_EQ(b->misuse(), 0u);
}

// A write cycle lasts its time on the monotonic clock, however often data out
// is read: a write sent before the part is ready is ignored, one sent after
// the ready poll lands. Default: a real part's cycle, in milliseconds.
TEST(BoardModel, WriteCycleIgnoresInstructionsUntilItEnds)
{
    EXPECT_EQ(BoardSettings{}.eeprom_write_us, 5000u);
    BoardSettings s;
    s.eeprom_write_us = 200000;  // far longer than the bits of the next write take
    auto b = make(s);
    Pins p(*b);
    p.instruction(0x130, 9);
    // No poll, so that the next write is sent while this cycle is still running.
    p.write(30, 8, 0x1111, false);
    EXPECT_TRUE(b->eeprom().busy());
    p.write(31, 8, 0x2222, false);
    EXPECT_EQ(b->eeprom().word(30), 0x1111);
    EXPECT_EQ(b->eeprom().word(31), 0xFFFF) << "a write while busy is lost";
    EXPECT_GT(p.wait_ready(), 2u) << "busy for longer than the minimum of polls";
    EXPECT_FALSE(b->eeprom().busy());
    p.write(31, 8, 0x2222);
    EXPECT_EQ(b->eeprom().word(31), 0x2222);
    // Counts the writes that landed, to words 30 and 31; the lost one is not among them.
    EXPECT_EQ(b->eeprom().changes(), 2u);
    EXPECT_EQ(b->misuse(), 0u);
}

TEST(BoardModel, EightAddressBitsReachASixtyFourWordPart)
{
    BoardSettings s;
    s.plx9050 = true;
    auto b = make(s);
    Pins p(*b);
    p.instruction(0x130, 9);
    p.write(70, 8, 0xCAFE);  // 70 mod 64 = 6
    // The part takes the 8-bit address and drops its upper two bits: 70 is 01000110, and the low
    // six bits 000110 are 6.
    EXPECT_EQ(b->eeprom().word(6), 0xCAFE);
    // Here the helper does the cutting: only the low six bits of 70 are sent, so the read asks for
    // word 6.
    EXPECT_EQ(p.read(70, 6, 1)[0], 0xCAFE);
}

TEST(BoardModel, ExtendedInstructionsEraseAndWriteAll)
{
    auto b = make();
    Pins p(*b);
    p.instruction(0x130, 9);
    // ERASE word 7: 1, 11, address.
    p.instruction((0x7u << 8) | 7, 11);
    EXPECT_EQ(b->eeprom().word(7), 0xFFFF);
    // WRAL: 1, 00, 01xxxxxx, data.
    p.set(Bridge::kCs);
    p.send(0x4, 3);
    p.send(0x40, 8);
    p.send(0x0F0F, 16);
    p.clear(Bridge::kCs);
    p.wait_ready();
    // The first and last word stand for the whole array.
    EXPECT_EQ(b->eeprom().word(0), 0x0F0F);
    EXPECT_EQ(b->eeprom().word(255), 0x0F0F);
    // ERAL: 1, 00, 10xxxxxx.
    p.instruction((0x4u << 8) | 0x80, 11);
    EXPECT_EQ(b->eeprom().word(100), 0xFFFF);
}

TEST(BoardModel, ControlRegisterKeepsOutputsAndComputesInputs)
{
    auto b = make();
    // Written DO and present bits are ignored; every output reads back.
    b->write(0, 0x50, 4, 0x9FFFFFFFu & ~(Bridge::kCs | Bridge::kSk | Bridge::kReload | Bridge::kReset));
    uint32_t v = b->read(0, 0x50, 4);
    // 0x87FFFFFF is the written 0x9FFFFFFF without bits 27 and 28, the two input bits that are
    // masked out and checked separately below.
    EXPECT_EQ(v & ~(Bridge::kDo | Bridge::kPresent),
              0x87FFFFFFu & ~(Bridge::kCs | Bridge::kSk | Bridge::kReload | Bridge::kReset));
    EXPECT_EQ(v & (Bridge::kDo | Bridge::kPresent), Bridge::kDo | Bridge::kPresent);
    // The reset line follows bit 30; a release after the hold is one pulse.
    b->write(0, 0x50, 4, v | Bridge::kReset);
    EXPECT_TRUE(b->fullfip2().reset_line());
    // One access while the line is held makes the count 1; the later check for 1 shows that the
    // proper release adds nothing.
    b->read(2, 0x00, 1);
    EXPECT_EQ(b->misuse(), 1u) << "controller access while held in reset";
    // The line has to stay asserted for at least the hold time, or the release below would count
    // as misuse instead of a pulse.
    std::this_thread::sleep_for(Board::kResetHold);
    b->write(0, 0x50, 4, v);
    EXPECT_FALSE(b->fullfip2().reset_line());
    EXPECT_EQ(b->reset_pulses(), 1u);
    EXPECT_EQ(b->misuse(), 1u);
    // Released before the hold: no pulse, and misuse. (A pulse that happened
    // to last the hold, the thread put off in between, is tried again.)
    uint64_t misuse = b->misuse(), pulses = b->reset_pulses();
    bool quick = false;
    for (int attempt = 0; attempt < 20 && !quick; ++attempt) {
        const auto t0 = std::chrono::steady_clock::now();
        b->write(0, 0x50, 4, v | Bridge::kReset);
        b->write(0, 0x50, 4, v);
        // The time is taken around both writes, so the line was held for no longer than this.
        // Requiring less than half the hold keeps a pulse near the limit from being taken for a
        // short one.
        quick = std::chrono::steady_clock::now() - t0 < Board::kResetHold / 2;
        if (quick)
            ++misuse;
        else
            pulses = b->reset_pulses();
    }
    ASSERT_TRUE(quick) << "no pulse was shorter than half the hold";
    EXPECT_FALSE(b->fullfip2().reset_line());
    EXPECT_EQ(b->reset_pulses(), pulses) << "a short pulse does not restart the controller";
    EXPECT_EQ(b->misuse(), misuse);

    BoardSettings none;
    none.faults.no_eeprom = true;
    auto n = make(none);
    // Without an EEPROM the present bit reads 0, while data out still reads 1 because nothing
    // pulls it low.
    EXPECT_EQ(n->read(0, 0x50, 4) & (Bridge::kDo | Bridge::kPresent), Bridge::kDo);
}

TEST(BoardModel, MisuseCountsUnmodelledOffsetsAndWidths)
{
    struct {
        const char* name;
        int bar;
        uint64_t offset;
        unsigned width;
        bool write;
    } const cases[] = {
        {"bridge byte access", 0, 0x50, 1, false}, {"bridge unaligned", 0, 0x52, 4, true},
        {"bridge past its end", 0, 0x80, 4, false}, {"FIELDUAL word access", 3, 0x00, 4, false},
        {"FIELDUAL unmodelled", 3, 0x10, 1, false}, {"FIELDUAL status write", 3, 0x00, 1, true},
        {"no such BAR", 5, 0, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh board for each row, so the count of exactly 1 belongs to this access alone.
        auto b = make();
        if (c.write)
            b->write(c.bar, c.offset, c.width, 0);
        else
            b->read(c.bar, c.offset, c.width);
        EXPECT_EQ(b->misuse(), 1u);
    }
}

TEST(BoardModel, SettingsFromTheEnvironment)
{
    struct {
        const char* name;
        const char* type;
        const char* speed;
        const char* faults;
        bool ok;
    } const cases[] = {
        {"defaults", nullptr, nullptr, nullptr, true},
        {"0x9050 form", "9050", nullptr, nullptr, true},
        {"type 12, speed 3", "12", "3", nullptr, true},
        {"faults", "1", nullptr, "map-fail=2,extra-region,do-stuck,fieldual-errors=0x14", true},
        {"type 13", "13", nullptr, nullptr, false},
        {"type text", "pci", nullptr, nullptr, false},
        {"speed 4", nullptr, "4", nullptr, false},
        {"unknown fault", nullptr, nullptr, "melt", false},
        {"map-fail out of range", nullptr, nullptr, "map-fail=9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null value removes the variable, so a setting from the previous row, or from the shell
        // that started the test, cannot leak into this one.
        auto put = [](const char* k, const char* v) {
            if (v != nullptr)
                setenv(k, v, 1);
            else
                unsetenv(k);
        };
        put("FIP_MODEL_DEVICE_TYPE", c.type);
        put("FIP_MODEL_SPEED", c.speed);
        put("FIP_MODEL_FAULTS", c.faults);
        BoardSettings s;
        std::string error;
        EXPECT_EQ(fipmodel::board_settings_from_environment(s, error), c.ok) << error;
        if (!c.ok) {
            // A refusal has to come with a message.
            EXPECT_FALSE(error.empty());
        }
    }
    // The write cycle's time, in microseconds.
    unsetenv("FIP_MODEL_DEVICE_TYPE");
    unsetenv("FIP_MODEL_SPEED");
    unsetenv("FIP_MODEL_FAULTS");
    struct {
        const char* value;
        bool ok;
        // Both ends of the range, 0 and 10000000, are accepted. In the refused rows the last field
        // is a filler that is not compared.
        unsigned us;
    } const cycles[] = {{"0", true, 0}, {"250", true, 250}, {"10000000", true, 10000000},
                        {"10000001", false, 0}, {"-1", false, 0}, {"5ms", false, 0}};
    for (const auto& c : cycles) {
        SCOPED_TRACE(c.value);
        setenv("FIP_MODEL_EEPROM_WRITE_US", c.value, 1);
        BoardSettings s;
        std::string error;
        EXPECT_EQ(fipmodel::board_settings_from_environment(s, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(s.eeprom_write_us, c.us);
        } else {
            // The message must name the variable, so that a user can tell which setting was
            // refused.
            EXPECT_NE(error.find("FIP_MODEL_EEPROM_WRITE_US"), std::string::npos) << error;
        }
    }
    unsetenv("FIP_MODEL_EEPROM_WRITE_US");
    setenv("FIP_MODEL_DEVICE_TYPE", "9050", 1);
    setenv("FIP_MODEL_FAULTS", "map-fail=2,map-fail=3,fieldual-errors=0x14", 1);
    unsetenv("FIP_MODEL_SPEED");
    BoardSettings s;
    std::string error;
    ASSERT_TRUE(fipmodel::board_settings_from_environment(s, error));
    EXPECT_EQ(s.eeprom_write_us, 5000u);
    EXPECT_TRUE(s.plx9050);
    // Repeated map-fail entries add up, with region n setting bit n - 1: 2 gives 2, 3 gives 4,
    // together 6.
    EXPECT_EQ(s.faults.map_fail_mask, 6u);
    EXPECT_EQ(s.faults.fieldual_errors, 0x14);
    // The environment belongs to the whole process, so values left set would reach later tests
    // that read it.
    unsetenv("FIP_MODEL_DEVICE_TYPE");
    unsetenv("FIP_MODEL_FAULTS");
}

TEST(BoardModel, EepromFileKeepsWritesAndUnfitFilesAreRefused)
{
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/fipmXXXXXX";
    std::string dir = mkdtemp(tmpl);
    BoardSettings s;
    s.eeprom_file = dir + "/ee.bin";
    {
        // The inner scope destroys the first board before the second one is created from the same
        // file, so the word can only come from the file.
        auto b = make(s);
        Pins p(*b);
        p.instruction(0x130, 9);
        p.write(88, 8, 0x0301);
    }
    {
        auto b = make(s);
        EXPECT_EQ(b->eeprom().word(88), 0x0301);
    }
    std::string error;
    BoardSettings small = s;
    small.plx9050 = true;  // a 512-byte file does not fit a 64-word part
    EXPECT_FALSE(Board::create(small, error));
    EXPECT_NE(error.find("512 bytes"), std::string::npos) << error;

    // A 64-word image that claims 8-bit addresses.
    std::vector<uint16_t> image = fipmodel::default_eeprom_image(small);
    // Only this word is spoiled; the image keeps the right size, so the refusal must come from the
    // width check and not from the length.
    image[56] = 0x0001;
    small.eeprom_file = dir + "/small.bin";
    {
        std::ofstream out(small.eeprom_file, std::ios::binary);
        for (uint16_t w : image) {
            // The file holds each word high byte first: 0x0301 becomes 03 01.
            char pair[2] = {static_cast<char>(w >> 8), static_cast<char>(w)};
            out.write(pair, 2);
        }
    }
    // Emptied so that the text of the first refusal cannot satisfy the check on the second.
    error.clear();
    EXPECT_FALSE(Board::create(small, error));
    EXPECT_NE(error.find("width code 1"), std::string::npos) << error;
    unlink(s.eeprom_file.c_str());
    unlink(small.eeprom_file.c_str());
    // Works only on an empty directory, hence the two files are removed first.
    rmdir(dir.c_str());
}

} // namespace
