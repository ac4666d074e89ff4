// Register-level behaviour of the controller model on its own.
#include "fullfip2/model_regs.h"
#include "bus/station_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using fipmodel::Fullfip2;

namespace {

// A controller on its own; a test that does not misuse it on purpose leaves
// its misuse count at 0.
struct Board {
    // A Board is not for copying: r refers to this chip, and a copied r would go on addressing the
    // original one.
    Fullfip2 chip;
    ModelRegs r{chip};
    // Set this before the Board goes out of scope, since the destructor compares it with the
    // chip's final count.
    uint64_t expected_misuse = 0;
    explicit Board(const fipmodel::Fullfip2Options& options = {}) : chip(options) {}
    // Runs after the last access of the test, so closing accesses such as a final ucom(0) are
    // covered too. Where a SCOPED_TRACE is declared ahead of the Board, it is still active here
    // and names the failing case.
    ~Board() { EXPECT_EQ(chip.misuse(), expected_misuse); }
    void load(const station_image::Image& im)
    {
        for (auto [a, v] : im.words)
            chip.set_memory_word(a, v);
    }
    // A failed ASSERT_EQ leaves only start(); the calling test runs on with a controller that is
    // not started.
    void start() { ASSERT_EQ(r.simple_cmd(0xFF, 0x0600), 0x00); }
};

// Ascending bytes that wrap at 256, so a shifted or lost byte shows in the comparison.
// pattern(128, 0x10) ends in 0x8E, 0x8F, which makes 0x8E8F the last word of a page.
std::vector<uint8_t> pattern(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

} // namespace

TEST(Fullfip2Registers, AcceptsOneCommandAtATimeAndKeepsStatusAfterTheEnd)
{
    Board b;
    b.expected_misuse = 2;
    EXPECT_EQ(b.r.ustate(), 0x00);
    b.r.ucom(0x88);                      // refused before START
    EXPECT_TRUE(b.r.wait_sv());
    EXPECT_EQ(b.r.ustate(), 0x98);
    EXPECT_EQ(b.r.varstate(), 0x86);
    b.r.key(0);
    b.r.wr(0x00, 0x20);                  // misuse, ignored: a command is in progress
    EXPECT_EQ(b.chip.misuse(), 1u);
    EXPECT_EQ(b.r.varstate(), 0x86);
    b.r.wr(0x00, 0);
    b.r.key(3);
    b.r.wr(0x00, 0x20);                  // misuse, ignored: BUSY has not cleared yet
    EXPECT_EQ(b.chip.misuse(), 2u);
    EXPECT_TRUE(b.r.wait_idle());
    EXPECT_EQ(b.r.varstate(), 0x86);     // kept until the next command starts
    b.r.wr(0x00, 0x20);
    EXPECT_TRUE(b.r.wait_sv());
    EXPECT_EQ(b.r.varstate(), 0x00);
    EXPECT_EQ(b.r.size(), 128);
    b.r.end();
}

TEST(Fullfip2Registers, SelfTestsAnswerWhatTheStartSequenceExpects)
{
    Board b;
    // Write FIFO: SIZE 8, FR before every byte, FR drops after the eighth.
    b.r.ucom(0x84);
    EXPECT_TRUE(b.r.wait_sv_fr());
    EXPECT_EQ(b.r.size(), 8);
    std::vector<uint8_t> good = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (size_t i = 0; i < good.size(); ++i) {
        EXPECT_TRUE(b.r.wait_sv_fr()) << i;
        b.r.wr(0x1C, good[i]);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(b.r.ustate(), 0x90);
    b.r.end();
    EXPECT_EQ(b.r.ustate(), 0x00);

    // A wrong pattern leaves FR set in the idle state until the next command.
    b.r.ucom(0x84);
    b.r.fifo_out({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x89});
    b.r.ucom(0);
    EXPECT_EQ(b.r.ustate(), 0x88);       // BUSY for the flag delay, then FR alone
    EXPECT_EQ(b.r.ustate(), 0x08);
    b.r.ucom(0x22);
    EXPECT_TRUE(b.r.wait_sv());
    EXPECT_EQ(b.r.ustate(), 0xB8);       // interrupt test: bit 5 set
    b.r.end();
    EXPECT_EQ(b.r.ustate(), 0x00);

    // Read FIFO: the word the last page command points at, without KEY or USWITCH.
    std::vector<uint8_t> page(128, 0);
    page[0] = 0xCD;
    page[1] = 0xAB;
    ASSERT_EQ(b.r.w_phy(1, page), 0x00);
    b.r.ucom(0x21);
    EXPECT_TRUE(b.r.wait_sv_fr());
    EXPECT_EQ(b.r.size(), 2);
    EXPECT_EQ(b.r.rd(0x1C), 0xCD);
    EXPECT_TRUE(b.r.wait_sv_fr());
    EXPECT_EQ(b.r.rd(0x1C), 0xAB);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(b.r.ustate(), 0x90);
    b.r.ucom(0);

    // Registers: VARSTATE shows KEY high and UFLAGS KEY low while in progress.
    b.r.key(0xBADC);
    b.r.ucom(0x24);
    EXPECT_TRUE(b.r.wait_sv());
    EXPECT_EQ(b.r.size(), 2);
    EXPECT_EQ(b.r.varstate(), 0xBA);
    EXPECT_EQ(b.r.uflags(), 0xDC);
    b.r.ucom(0);
    EXPECT_EQ(b.r.uflags(), 0x00);

    // Timer: 1600 counts for 0xFFFE, in proportion for other times; EOC
    // after the count.
    ASSERT_EQ(b.r.w_phy(1, std::vector<uint8_t>(128, 0)), 0x00);
    struct Timer {
        uint16_t time;
        std::vector<uint8_t> count;
    } timers[] = {
        {0xFFFE, {0x06, 0x40}},   // 1600
        {0xFEFF, {0x06, 0x3A}},   // 1594
        {0x7FFF, {0x03, 0x20}},   // 800
        {0x00FF, {0x00, 0x06}},   // 6
        {0x0000, {0x00, 0x00}},
    };
    for (auto& t : timers) {
        SCOPED_TRACE(t.time);
        b.r.time(t.time);
        b.r.ucom(0x28);
        EXPECT_TRUE(b.r.wait_sv());
        EXPECT_EQ(b.r.size(), 2);
        EXPECT_EQ(b.r.fifo_in(2), t.count);
        EXPECT_EQ(b.r.ustate() & 0x40, 0) << "EOC takes its polls too";
        EXPECT_TRUE(b.r.wait(0xD0));
        b.r.end();
        EXPECT_EQ(b.r.ustate(), 0x00);
    }
}

TEST(Fullfip2Registers, FlagsShowOnlyAfterTheirPolls)
{
    struct Timing {
        unsigned delay, depth;
    } const timings[] = {{0, 8}, {1, 8}, {2, 8}, {7, 8}, {1, 1}, {3, 1}, {2, 3}, {1, 128}};
    for (const Timing& t : timings) {
        SCOPED_TRACE(testing::Message() << "delay " << t.delay << ", depth " << t.depth);
        Board b(fipmodel::Fullfip2Options{nullptr, -1, {}, t.delay, t.depth});
        auto polls_until = [&](uint8_t mask) {
            unsigned n = 0;
            while ((b.r.ustate() & mask) != mask && n < 100)
                ++n;
            return n;
        };
        // SV and FR after the command code, EOC after the timer's last byte;
        // BUSY at once.
        b.r.time(0xFFFE);
        b.r.ucom(0x28);
        EXPECT_EQ(b.r.ustate() & 0x80, 0x80);
        EXPECT_EQ(polls_until(0x90) + 1, t.delay == 0 ? 1u : t.delay) << "SV";
        EXPECT_EQ(polls_until(0x98), 0u) << "FR rose with SV";
        EXPECT_EQ(b.r.size(), 2);
        b.r.rd(0x1C);
        EXPECT_EQ(polls_until(0x98), t.depth == 1 ? t.delay : 0u) << "FR after the first byte";
        b.r.rd(0x1C);
        EXPECT_EQ(polls_until(0xD0), t.delay) << "EOC";
        b.r.ucom(0);
        unsigned busy_polls = 0;
        while ((b.r.ustate() & 0x80) && busy_polls < 100)
            ++busy_polls;
        EXPECT_EQ(busy_polls, t.delay) << "BUSY after UCOM 0";

        // FR through a page read: once the FIFO's bytes have been taken it
        // stays down for the delay; after any other byte the next poll shows it.
        b.r.key(0);
        b.r.ucom(0x20);
        b.r.wait_sv_fr();
        EXPECT_EQ(b.r.varstate(), 0x00);
        std::vector<unsigned> waited, expected;
        for (unsigned i = 1; i <= 128; ++i) {
            b.r.rd(0x1C);
            if (i < 128) {
                waited.push_back(polls_until(0x98));
                expected.push_back(i % t.depth == 0 ? t.delay : 0);
            }
        }
        EXPECT_EQ(waited, expected);
        b.r.ucom(0);
    }
}

TEST(Fullfip2Registers, AccessesBeforeTheirFlagAreMisuseAndGetTheNotReadyAnswer)
{
    // Each case runs a page read (R_PHY of page 0) up to the wrong access.
    struct Case {
        const char* what;
        std::function<uint8_t(ModelRegs&)> access;
        uint8_t answer;
        uint64_t misuse;
        uint8_t code = 0x20;   // the read it runs: a page, or a word (0x21 with KEY)
    } cases[] = {
        {"VARSTATE at once after the code", [](ModelRegs& r) { return r.varstate(); }, 0xFF, 1},
        {"SIZE at once after the code", [](ModelRegs& r) { return static_cast<uint8_t>(r.size() >> 8); }, 0xFF, 2},
        {"FIFO before FR", [](ModelRegs& r) { r.rd(0x00); return r.rd(0x1C); }, 0xFF, 1},
        {"FIFO right after a byte", [](ModelRegs& r) { r.wait_sv_fr(); r.rd(0x1C); return r.rd(0x1C); }, 0xFF, 1},
        {"FIFO past the data", [](ModelRegs& r) { r.fifo_in(2); r.wait_sv_fr(); return r.rd(0x1C); }, 0x00, 1, 0x21},
        {"FIFO after a page's last byte: FR has fallen",
         [](ModelRegs& r) { r.fifo_in(128); r.wait_sv(); return r.ustate(); }, 0x90, 0},
        {"FIFO after the end", [](ModelRegs& r) { r.end(); return r.rd(0x1C); }, 0x00, 1},
        {"FIFO write after the end", [](ModelRegs& r) { r.end(); r.wr(0x1C, 1); return r.ustate(); }, 0x00, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.expected_misuse = c.misuse;
        b.chip.set_memory_word(0, 0x0102);
        b.r.key(0);
        b.r.ucom(c.code);
        EXPECT_EQ(c.access(b.r), c.answer);
        EXPECT_EQ(b.chip.misuse(), c.misuse);
        b.r.ucom(0);
    }
    // A byte read before FR is not taken: the next proper read still gets it.
    Board b;
    b.expected_misuse = 1;
    b.chip.set_memory_word(0, 0x0102);
    b.r.key(0);
    b.r.ucom(0x20);
    b.r.wait_sv();
    EXPECT_EQ(b.r.varstate(), 0x00);
    EXPECT_EQ(b.r.fifo_in(1), std::vector<uint8_t>{0x01});
    EXPECT_EQ(b.r.rd(0x1C), 0xFF);
    EXPECT_EQ(b.r.fifo_in(1), std::vector<uint8_t>{0x02});
    b.r.ucom(0);
}

// The variable, event and message commands give their status 10 us after the
// poll that showed SV, the timer self test its own once a poll showed EOC;
// earlier reads get the not-ready answer and count as misuse, as does ending
// the timer test before EOC.
TEST(Fullfip2Registers, StatusComesOnlyWhenItIsDue)
{
    struct Case {
        const char* what;
        uint8_t code;
        int key;
        std::function<uint8_t(ModelRegs&)> access;   // after the poll that showed SV
        uint8_t answer;
        uint64_t misuse;
    } cases[] = {
        {"variable write at once", 0x90, 11, [](ModelRegs& r) { return r.varstate(); }, 0xFF, 1},
        {"variable write after 10 us", 0x90, 11, [](ModelRegs& r) { r.settle(); return r.varstate(); }, 0x00, 0},
        {"event read at once", 0x40, -1, [](ModelRegs& r) { return r.varstate(); }, 0xFF, 1},
        {"event read after 10 us", 0x40, -1, [](ModelRegs& r) { r.settle(); return r.varstate(); }, 0x84, 0},
        {"message read at once", 0x51, -1, [](ModelRegs& r) { return r.varstate(); }, 0xFF, 1},
        {"acknowledgement at once", 0xA1, 1, [](ModelRegs& r) { return r.varstate(); }, 0xFF, 1},
        {"validation at once (no pause)", 0x88, -1, [](ModelRegs& r) { return r.varstate(); }, 0x00, 0},
        {"arbiter stop at once (no pause)", 0xD1, -1, [](ModelRegs& r) { return r.varstate(); }, 0x00, 0},
        {"timer status before EOC", 0x28, -1,
         [](ModelRegs& r) {
             r.fifo_in(2);
             return r.varstate();
         },
         0xFF, 1},
        {"timer status after EOC", 0x28, -1,
         [](ModelRegs& r) {
             r.fifo_in(2);
             r.wait(0xD0);
             return r.varstate();
         },
         0x00, 0},
        {"timer ended before EOC", 0x28, -1,
         [](ModelRegs& r) {
             r.fifo_in(2);
             r.end();
             return r.ustate();
         },
         0x00, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.expected_misuse = c.misuse;
        b.load(station_image::station0());
        b.start();
        if (c.code == 0x28)
            b.r.time(0xFFFE);
        if (c.key >= 0)
            b.r.key(static_cast<uint16_t>(c.key));
        b.r.ucom(c.code);
        ASSERT_TRUE(b.r.wait_sv());
        EXPECT_EQ(c.access(b.r), c.answer);
        EXPECT_EQ(b.chip.misuse(), c.misuse);
        if (c.code == 0x28 && (b.r.ustate() & 0x80))
            b.r.wait(0xD0);   // the timer's end after EOC
        b.r.end();
    }
}

TEST(Fullfip2Memory, WritesKeepTheirCountUnderflowAndOverflow)
{
    // The lambdas below capture these by reference, so they have to outlive the table of cases.
    auto page = pattern(128, 0x10);
    auto longer = pattern(129, 0x10);
    auto shorter = pattern(127, 0x10);
    struct Case {
        const char* what;
        std::function<uint8_t(ModelRegs&)> run;
        uint8_t status;
        // 0 stands for an untouched page, as the memory of a new Board reads 0 there. After 129
        // bytes it is still 0x8E8F: the extra byte 0x90 does not land in the page.
        uint16_t last_word;   // word 63 of page 5 afterwards
        uint64_t misuse;
    } cases[] = {
        {"128 bytes", [&](ModelRegs& r) { return r.w_phy(5, page); }, 0x00, 0x8E8F, 0},
        {"127 bytes: underflow, nothing kept", [&](ModelRegs& r) { return r.w_phy(5, shorter); }, 0x8C, 0, 0},
        {"129 bytes: the page, then overflow", [&](ModelRegs& r) { return r.w_phy(5, longer); }, 0x87, 0x8E8F, 0},
        {"127 bytes ended by UCOM 0",
         [&](ModelRegs& r) {
             // Walked by hand because w_phy would read the status once more before UCOM 0, and
             // this case must end the command without that read.
             r.key(5);
             r.ucom(0x80);
             r.wait_sv();
             r.varstate();
             r.fifo_out(shorter);
             r.ucom(0);
             return r.varstate();   // the status after the end
         },
         0x8C, 0, 0},
        {"no byte before the second status read",
         [&](ModelRegs& r) {
             r.key(5);
             r.ucom(0x80);
             r.wait_sv();
             r.varstate();
             r.wait_sv_fr();
             // The first status read was still good; this second one, with FR up and no data
             // given, has to turn into the underflow status.
             uint8_t st = r.varstate();
             r.ucom(0);
             return st;
         },
         0x8C, 0, 0},
        {"a byte written before FR is lost",
         [&](ModelRegs& r) {
             r.key(5);
             r.ucom(0x80);
             r.wait_sv();
             r.varstate();
             // Ten bytes here and 117 after the lost one make 127, so the page comes up one short
             // and ends in the same underflow as the 127-byte case.
             r.fifo_out(std::vector<uint8_t>(page.begin(), page.begin() + 10));
             r.wr(0x1C, page[10]);   // no poll since the byte before
             r.fifo_out(std::vector<uint8_t>(page.begin() + 11, page.end()));
             r.wait_sv_fr();
             uint8_t st = r.varstate();
             r.ucom(0);
             return st;
         },
         0x8C, 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.expected_misuse = c.misuse;
        EXPECT_EQ(c.run(b.r), c.status);
        // A page is 64 words, so this is word 383, the last of page 5. Looking at the last word
        // shows whether the page was stored to its end.
        EXPECT_EQ(b.chip.memory_word(5 * 64 + 63), c.last_word);
    }
}

TEST(Fullfip2Commands, StartNeedsItsKey)
{
    struct Case {
        const char* what;
        // An int, so that -1 can lie outside the 16-bit KEY range; simple_cmd writes no KEY for a
        // negative value.
        int key;   // -1: none written
        uint8_t status;
    } cases[] = {
        {"0x0600", 0x0600, 0x00},
        {"no key", -1, 0x86},
        {"bytes swapped", 0x0006, 0x86},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        // With a valid configuration loaded, a refused START can only come from the KEY.
        b.load(station_image::station1());
        // The right KEY is spent on a command that gets refused. In the "no key" case START must
        // then fail, although 0x0600 was the last value written.
        b.r.key(0x0600);
        EXPECT_EQ(b.r.simple_cmd(0x88), 0x86);   // a KEY of an earlier command does not count
        EXPECT_EQ(b.r.simple_cmd(0xFF, c.key), c.status);
        EXPECT_EQ(b.chip.started(), c.status == 0x00);
    }
}

// Every code outside the controller's command set is answered 0x86 and counted
// as misuse; the codes of the set are not, whatever they answer on a controller
// that has not started.
TEST(Fullfip2Commands, CodesOutsideTheCommandSetAreMisuse)
{
    const std::vector<uint8_t> command_set = {
        0x80, 0x20, 0x81, 0x21, 0x82, 0xFF, 0x84, 0x22, 0x24, 0x28, 0x88, 0xE0, 0xE1, 0x90, 0x30, 0x31, 0x32,
        0x35, 0xC0, 0xC1, 0xC2, 0x40, 0xA1, 0xB0, 0x51, 0x52, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5,
    };
    Board b;
    uint64_t unknown = 0;
    for (unsigned code = 1; code <= 0xFF; ++code) {
        SCOPED_TRACE(code);
        bool known = std::find(command_set.begin(), command_set.end(), code) != command_set.end();
        uint64_t before = b.chip.misuse();
        uint8_t status = b.r.simple_cmd(static_cast<uint8_t>(code));
        EXPECT_EQ(b.chip.misuse() - before, known ? 0u : 1u);
        if (!known) {
            EXPECT_EQ(status, 0x86);
            ++unknown;
        }
    }
    b.expected_misuse = unknown;
}

// The commands that take a value in KEY answer as refused when it was not
// written for them (a KEY of an earlier command does not count).
TEST(Fullfip2Commands, CommandsThatTakeAKeyNeedItWritten)
{
    Board b;
    b.load(station_image::station0());
    b.start();
    struct Case {
        const char* what;
        uint8_t code;
        int key;   // -1: none written
        uint8_t status;
    } cases[] = {
        {"medium validation", 0xE0, 0x0075, 0x00},
        {"medium validation without KEY", 0xE0, -1, 0x86},
        {"noise management", 0xE1, 1, 0x00},
        {"noise management without KEY", 0xE1, -1, 0x86},
        {"end-of-cycle acknowledgement", 0xA1, 1, 0x00},
        {"end-of-cycle acknowledgement of 2", 0xA1, 2, 0x8E},
        {"end-of-cycle acknowledgement without KEY", 0xA1, -1, 0x8E},
        {"arbiter start without KEY", 0xD0, -1, 0x8D},
        {"arbiter start", 0xD0, station_image::kProgram, 0x00},
        {"macrocycle change without KEY", 0xD2, -1, 0x8D},
        {"macrocycle change", 0xD2, station_image::kProgram, 0x00},
        {"arbiter continue without KEY", 0xD3, -1, 0x8D},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        b.r.key(station_image::kProgram);
        EXPECT_EQ(b.r.simple_cmd(0x88), 0x00);   // a command that takes no KEY
        EXPECT_EQ(b.r.simple_cmd(c.code, c.key), c.status);
    }
    EXPECT_EQ(b.r.simple_cmd(0xD1), 0x00);
}

TEST(Fullfip2Memory, WordsKeepTheirByteOrderAndAddressesStayInside)
{
    Board b;
    auto bytes = pattern(128, 1);
    // The first page, one in between and the last: 2048 pages of 64 words make 0x20000 words.
    for (uint16_t page : {0, 128, 2047}) {
        ASSERT_EQ(b.r.w_phy(page, bytes), 0x00) << page;
        std::vector<uint8_t> back;
        ASSERT_EQ(b.r.r_phy(page, back), 0x00);
        EXPECT_EQ(back, bytes);
        EXPECT_EQ(b.chip.memory_word(page * 64u), 0x0102);
    }

    // USWITCH carries the address bits above KEY: 0x01 and 0x2345 select word 0x12345.
    EXPECT_EQ(b.r.write_cmd(0x81, 0x2345, {0xAB, 0xCD}, 0x01), 0x00);
    EXPECT_EQ(b.chip.memory_word(0x12345), 0xABCD);
    std::vector<uint8_t> w;
    EXPECT_EQ(b.r.read_cmd(0x21, 0x2345, w, -1, 0x01), 0x00);
    EXPECT_EQ(w, (std::vector<uint8_t>{0xAB, 0xCD}));
    // 32 bytes are 16 words, so this block fills 0x1FFF0 to 0x1FFFF and ends exactly on the last
    // word.
    EXPECT_EQ(b.r.write_cmd(0x82, 0xFFF0, pattern(32, 0x40), 0x01), 0x00);
    EXPECT_EQ(b.chip.memory_word(0x1FFF0), 0x4041);
    EXPECT_EQ(b.chip.memory_word(0x1FFFF), 0x5E5F);

    // Addresses beyond the memory are refused with 0x87 and nothing moves.
    struct Case {
        const char* what;
        // Runs against the one Board in table order, so a case that wrongly wrote something would
        // leave its trace for the check after the loop.
        std::function<uint8_t()> run;
    } cases[] = {
        {"W_PHY page 0x800", [&] { return b.r.w_phy(0x800, bytes); }},
        {"W_PHY page 0x3FFF", [&] { return b.r.w_phy(0x3FFF, bytes); }},
        {"R_PHY page 0x800", [&] { std::vector<uint8_t> d; uint8_t s = b.r.read_cmd(0x20, 0x800, d, 0); return s; }},
        {"W_WORD 0x20000", [&] { return b.r.write_cmd(0x81, 0, {1, 2}, 0x02); }},
        {"R_WORD 0xFF0000", [&] { std::vector<uint8_t> d; return b.r.read_cmd(0x21, 0, d, 0, 0xFF); }},
        {"W_DESC 0x1FFF1", [&] { return b.r.write_cmd(0x82, 0xFFF1, pattern(32, 0), 0x01); }},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.run(), 0x87) << c.what;
        // Read after the command has ended: SIZE keeps its 0 from the refusal, as the status does.
        EXPECT_EQ(b.r.size(), 0) << c.what;
    }
    // The refused block of zeros began here and would have run one word past the end. The word
    // still holds bytes 2 and 3 of the earlier pattern, so not even the part that fits was
    // written.
    EXPECT_EQ(b.chip.memory_word(0x1FFF1), 0x4243);

}

TEST(Fullfip2Commands, BeforeStartOnlyMemoryStartAndSelfTestsWork)
{
    Board b;
    b.expected_misuse = 2;   // the unknown code 0x12, twice
    for (uint8_t code : {0x88, 0xE0, 0xE1, 0x90, 0x30, 0x32, 0x35, 0xC0, 0xB0, 0x51, 0x52, 0xD0, 0xD1, 0x12})
        EXPECT_EQ(b.r.simple_cmd(code, 11), 0x86) << std::hex << int(code);
    EXPECT_EQ(b.r.simple_cmd(0x28), 0x86);   // medium read (no TIME written)
    EXPECT_EQ(b.r.simple_cmd(0x40), 0x84);

    EXPECT_EQ(b.r.simple_cmd(0xFF, 0x0600), 0x86);   // no configuration in page 128
    EXPECT_EQ(b.r.uflags(), 0x00);
    EXPECT_FALSE(b.chip.started());

    b.load(station_image::station1());
    b.start();
    EXPECT_EQ(b.r.uflags(), 0x01);
    EXPECT_TRUE(b.chip.started());
    EXPECT_EQ(b.r.simple_cmd(0x88), 0x00);
    EXPECT_EQ(b.r.simple_cmd(0xE1, 1), 0x00);
    EXPECT_EQ(b.r.simple_cmd(0x12), 0x86);
    EXPECT_EQ(b.r.simple_cmd(0xD0, 0), 0x8D);          // no arbiter zone: bus arbiter mode error
    EXPECT_EQ(b.chip.ba_status(), 0x0000);
    std::vector<uint8_t> medium;
    EXPECT_EQ(b.r.read_cmd(0x28, -1, medium, 20), 0x00);
    ASSERT_EQ(medium.size(), 20u);
    EXPECT_EQ(medium[18], 0x00);
    EXPECT_EQ(medium[19], 0x03);
    EXPECT_EQ(b.r.simple_cmd(0x40), 0x84);
}

TEST(Fullfip2Commands, ResetClearsEverythingButMemory)
{
    Board b;
    b.load(station_image::station0());
    b.start();
    EXPECT_EQ(b.r.write_cmd(0x90, 11, {1, 2, 3, 4}), 0x00);
    // KEY, USWITCH and a running command are left pending so that the reset has something to clear
    // in each of them.
    b.r.key(0x1234);
    b.r.uswitch(7);
    b.r.ucom(0x20);                       // left in progress
    b.chip.set_reset_line(true);
    EXPECT_TRUE(b.chip.started());        // nothing happens while the line is held
    // The reset takes effect when the line is released, not when it is pulled.
    b.chip.set_reset_line(false);
    EXPECT_FALSE(b.chip.started());
    EXPECT_EQ(b.chip.station(), -1);
    EXPECT_EQ(b.r.ustate(), 0x00);
    EXPECT_EQ(b.r.uflags(), 0x00);
    EXPECT_EQ(b.r.varstate(), 0x00);
    EXPECT_EQ(b.r.size(), 0);
    // Word 1 of the configuration page, loaded with the station image, is still in place.
    EXPECT_EQ(b.chip.memory_word(0x2001), 0x19);
    b.r.ucom(0x21);                       // no KEY since the reset: self-test mode, word 0
    EXPECT_TRUE(b.r.wait_sv());
    // SIZE 2 means the command was accepted. With the KEY and USWITCH of before the reset the
    // address would be 0x71234, which is beyond the memory and would give SIZE 0.
    EXPECT_EQ(b.r.size(), 2);
    b.r.ucom(0);
    b.start();                            // memory kept: starts again
    std::vector<uint8_t> d;
    EXPECT_EQ(b.r.read_cmd(0x30, 13, d), 0x80);
}

TEST(Fullfip2Faults, SwitchesReachTheDriverFailurePaths)
{
    struct Case {
        const char* what;
        fipmodel::Fullfip2Faults faults;
        uint8_t idle_state, state_after_start, varstate;
        uint16_t size;
        uint64_t misuse;   // status and size read without SV: the board's not-ready answer
    } cases[] = {
        {"never SV", {true, false, -1, 0}, 0x00, 0x80, 0xFF, 0xFFFF, 3},
        {"stays busy", {false, true, -1, 0}, 0x80, 0x80, 0x00, 0, 1},   // the code written while BUSY
        {"size out of range", {false, false, 7, 0}, 0x00, 0x98, 0x00, 7, 0},
        {"refused", {false, false, -1, 0x85}, 0x00, 0x98, 0x85, 0, 0},
    };
    for (auto& c : cases) {
        Board b;
        b.expected_misuse = c.misuse;
        b.chip.set_faults(c.faults);
        EXPECT_EQ(b.r.ustate(), c.idle_state) << c.what;
        b.r.key(2);
        b.r.ucom(0x20);
        for (unsigned i = 0; i < fipmodel::kDefaultFlagDelay; ++i)
            b.r.ustate();
        EXPECT_EQ(b.r.ustate(), c.state_after_start) << c.what;
        EXPECT_EQ(b.r.varstate(), c.varstate) << c.what;
        EXPECT_EQ(b.r.size(), c.size) << c.what;
        b.r.end();
        EXPECT_EQ(b.r.ustate(), c.idle_state) << c.what;
    }
}

TEST(Fullfip2Faults, CorruptPageChangesOnlyWhatThatPageReadsBack)
{
    Board b;
    fipmodel::Fullfip2Faults f;
    f.corrupt_page = 3;
    b.chip.set_faults(f);
    const std::vector<uint8_t> bytes = pattern(128, 0x10);
    ASSERT_EQ(b.r.w_phy(3, bytes), 0x00);
    ASSERT_EQ(b.r.w_phy(4, bytes), 0x00);
    std::vector<uint8_t> back;
    // The status stays 0x00: the corruption is silent, and only comparing the data reveals it.
    ASSERT_EQ(b.r.r_phy(3, back), 0x00);
    std::vector<uint8_t> changed = bytes;
    // Only the first byte is inverted, 0x10 to 0xEF; the other 127 come back as written.
    changed[0] ^= 0xFF;
    EXPECT_EQ(back, changed);
    // The change is made on the way out, so the memory word still holds the bytes 0x10 and 0x11.
    EXPECT_EQ(b.chip.memory_word(3 * 64), 0x1011);   // stored as written
    ASSERT_EQ(b.r.r_phy(4, back), 0x00);
    EXPECT_EQ(back, bytes);
}

TEST(Fullfip2Report, FindsProgramsPastTheirTablesAndMarksWhatIsNoInstruction)
{
    // Never started: the report has to work from the memory words alone.
    Board b;
    const uint32_t zone = 0x4000;   // arbiter zone 16 (KB)
    // This configuration word places the zone: 16 * 1024 = 0x4000, the address expected in the
    // report.
    b.chip.set_memory_word(0x2000 + 32, 16);
    const uint16_t words[] = {
        0x0023, 0x0210, 0x0500,   // SEND_ID_DAT, antiduplication slot at zone word 0x500
        0x0038, 0x0010, 0x0501,   // SUSPEND
        0x0022,
    };
    // Programs are reported by their offset in the zone, so this one appears as 0x0400.
    for (uint32_t i = 0; i < sizeof words / sizeof words[0]; ++i)
        b.chip.set_memory_word(zone + 0x400 + i, words[i]);
    // Read as an instruction this would be a program start, but the SEND_ID_DAT above names 0x500
    // as its slot, so the report must not list it.
    b.chip.set_memory_word(zone + 0x500, 0x0004);   // an identifier that looks like an instruction
    b.chip.set_memory_word(zone + 0x540, 0x0010);
    b.chip.set_memory_word(zone + 0x541, 0x0005);
    // No instruction and no end word: the listing of this program has to stop at the bad word and
    // mark it.
    b.chip.set_memory_word(zone + 0x542, 0x1234);
    b.chip.set_memory_word(zone + 0x100, 0x0023);   // among the arbiter's own tables: not a program
    const std::string report = b.chip.report();
    EXPECT_NE(report.find("arbiter-zone 0x04000\n"), std::string::npos) << report;
    // Both lines are searched as one string, so a further program listed between them would fail
    // the test too.
    EXPECT_NE(report.find("\nprogram 0x0400 SEND_ID_DAT(0x0210) SUSPEND(0x0010,0x0501) END\n"
                          "program 0x0540 WAIT_TIME(0x0005) BAD(0x1234)\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("program 0x0500"), std::string::npos) << report;
    EXPECT_EQ(report.find("program 0x0100"), std::string::npos) << report;
}
