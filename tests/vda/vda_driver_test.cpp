// Board access layer against fipdrv on the board model: each test starts its
// own driver under a private host root, with a typed board or a 0x9050 board.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <devctl.h>
#include <fiphost/client.h>
#include <tarnova/fip_devctl.h>
#include <tarnova/status.h>
#include <tarnova/vda.h>

#include "support/driver_process.h"

namespace {

// The default board images: product number 0x12345678, version 1.0.0, speed 2,
// impedance 150 ohm.
constexpr uint32_t kProduct = 0x12345678u;

// Settings of the board model.
struct BoardSetting {
    // Handed to the driver process when it is constructed, before its start().
    tarnova_test::Env env;

    static BoardSetting typed(unsigned type) { return {{{"FIP_MODEL_DEVICE_TYPE", std::to_string(type)}}}; }
    static BoardSetting form9050() { return {{{"FIP_MODEL_DEVICE_TYPE", "9050"}}}; }
};

class VdaDriver : public ::testing::Test {
protected:
    // Starts the driver for one test. A failed ASSERT leaves only this helper, not the test that
    // called it, and use_here() is then skipped. The driver's output is added to the message to
    // show why it did not come up.
    void start(const BoardSetting &board)
    {
        driver_ = std::make_unique<tarnova_test::DriverProcess>(board.env);
        ASSERT_TRUE(driver_->start()) << driver_->output();
        driver_->use_here();
    }
    void TearDown() override
    {
        // Destroys the driver process first. The count of live opens is kept by the client in this
        // process, so it can still be checked afterwards and shows a per-call form that did not
        // close what it opened.
        driver_.reset();
        EXPECT_EQ(fiphost_client_live_opens(), 0u) << "a descriptor was left open";
    }

    // Reads count words from start through the per-call form.
    std::vector<uint16_t> words(uint32_t type, uint8_t start, uint8_t count)
    {
        // A read delivers one byte with the byte count, then two bytes per word: 6 words need 13
        // bytes, with 12 in the first.
        std::vector<uint8_t> out(1 + 2 * count, 0xEE);
        EXPECT_EQ(VDA_READ_EEPROM(type, 1, start, count, out.data()), 0u);
        EXPECT_EQ(out[0], 2 * count);
        std::vector<uint16_t> w;
        // The high byte of a word comes first, so the bytes 0x78 0x56 give 0x7856.
        for (unsigned i = 0; i < count; ++i)
            w.push_back(static_cast<uint16_t>(out[1 + 2 * i] << 8 | out[2 + 2 * i]));
        return w;
    }
    void write_word(uint32_t type, uint8_t word, uint16_t value)
    {
        // High byte first, as in words(), but without a leading count byte: a write takes the bare
        // data.
        const uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        ASSERT_EQ(VDA_WRITE_EEPROM(type, 1, word, 1, data), 0u);
    }

    // Null until start() is called; each test calls it once with the board it needs.
    std::unique_ptr<tarnova_test::DriverProcess> driver_;
};

TEST_F(VdaDriver, TypedBoardOpensOnlyUnderItsOwnType)
{
    start(BoardSetting::typed(BOARD_PCIE));
    // Tries each type in the range against the one board the model has. Only the matching type may
    // get a descriptor.
    for (uint32_t type = BOARD_PCI; type <= BOARD_PXIE_OPT; ++type) {
        int fd = VDA_OPEN_DEVICE(type, 1);
        if (type == BOARD_PCIE) {
            // 0 to 2 are normally the standard streams, so a descriptor from a real open is at
            // least 3. This also tells it from the 0 that the portable type gets.
            EXPECT_GE(fd, 3) << "type " << type;
            EXPECT_EQ(VDA_CLOSE_DEVICE(type, fd), 0u);
        } else {
            EXPECT_EQ(fd, -1) << "type " << type;
        }
    }
    // The type is right, but there is no second board.
    EXPECT_EQ(VDA_OPEN_DEVICE(BOARD_PCIE, 2), -1);
    uint8_t led;
    // A per-call form opens under the type it is given, so a wrong type fails there and no request
    // is made.
    EXPECT_EQ(VDA_GET_RGB_LED(BOARD_PCI, 1, &led), VTL_ERR_VDA_LOCAL_OPEN);
}

TEST_F(VdaDriver, Board9050OpensUnderEveryType)
{
    start(BoardSetting::form9050());
    // Unlike a typed board, this one accepts every type at the open. Whether the type fits is
    // decided later, by the identity calls.
    for (uint32_t type = BOARD_PCI; type <= BOARD_PXIE_OPT; ++type) {
        int fd = VDA_OPEN_DEVICE(type, 1);
        EXPECT_GE(fd, 3) << "type " << type;
        EXPECT_EQ(VDA_CLOSE_DEVICE(type, fd), 0u);
    }
}

TEST_F(VdaDriver, IdentifiersCardConfigurationAndProductNumberKeepTheirByteOrder)
{
    const uint32_t T = BOARD_PCIE;
    start(BoardSetting::typed(T));
    uint16_t id = 0;
    ASSERT_EQ(VDA_GET_SUBSYSTEM_ID(T, 1, &id), 0u);
    // Subsystem ID and device ID are separate values: this board has 0x5301 for the first and
    // 0x5201 for the second.
    EXPECT_EQ(id, 0x5301);
    ASSERT_EQ(VDA_GET_DEVICE_ID(T, 1, &id), 0u);
    EXPECT_EQ(id, 0x5201);

    // A setter and getter with the same signatures for each identifier, and the EEPROM word in
    // which the value must appear.
    struct IdCase {
        const char *name;
        uint32_t (*set)(uint32_t, uint16_t, uint16_t);
        uint32_t (*get)(uint32_t, uint16_t, uint16_t *);
        uint8_t word;
    };
    const IdCase ids[] = {
        {"device ID", VDA_SET_DEVICE_ID, VDA_GET_DEVICE_ID, 0},
        {"revision ID", VDA_SET_REVISION_ID, VDA_GET_REVISION_ID, 5},
        {"subsystem vendor ID", VDA_SET_SUBSYSTEM_VENDOR_ID, VDA_GET_SUBSYSTEM_VENDOR_ID, 7},
    };
    for (const IdCase &c : ids) {
        // The two bytes differ, so a swap would show as 0xB2A1. The raw word is read between set
        // and get, because a setter and a getter that both swap would agree with each other and
        // hide it.
        EXPECT_EQ(c.set(T, 1, 0xA1B2), 0u) << c.name;
        EXPECT_EQ(words(T, c.word, 1), std::vector<uint16_t>{0xA1B2}) << c.name;
        id = 0;
        EXPECT_EQ(c.get(T, 1, &id), 0u) << c.name;
        EXPECT_EQ(id, 0xA1B2) << c.name;
    }

    // Card configuration: word 56 the upper half (keep the address width code).
    ASSERT_EQ(VDA_SET_CARD_CONF(T, 1, 0x0001ABCDu), 0u);
    // The upper half is stored first: 0x0001 in word 56 and 0xABCD in word 57.
    EXPECT_EQ(words(T, 56, 2), (std::vector<uint16_t>{0x0001, 0xABCD}));
    uint32_t conf = 0;
    ASSERT_EQ(VDA_GET_CARD_CONF(T, 1, &conf), 0u);
    EXPECT_EQ(conf, 0x0001ABCDu);

    // Product number: four bytes read as a little-endian number.
    uint32_t number = 0;
    ASSERT_EQ(VDA_GET_PRODUCT_NUMBER(T, 1, &number), 0u);
    EXPECT_EQ(number, kProduct);
    ASSERT_EQ(VDA_SET_PRODUCT_NUMBER(T, 1, 0xA1B2C3D4u), 0u);
    // 0xA1B2C3D4 is stored lowest byte first as D4 C3 B2 A1. Words are read high byte first, so
    // word 94 is 0xD4C3 and word 95 is 0xB2A1, unlike the card configuration, whose bytes stay in
    // order.
    EXPECT_EQ(words(T, 94, 2), (std::vector<uint16_t>{0xD4C3, 0xB2A1}));
    ASSERT_EQ(VDA_GET_PRODUCT_NUMBER(T, 1, &number), 0u);
    EXPECT_EQ(number, 0xA1B2C3D4u);
}

TEST_F(VdaDriver, EepromReadsAtTheEndOfTheRange)
{
    const uint32_t T = BOARD_PCIE;
    start(BoardSetting::typed(T));
    uint8_t out[1 + 2 * 96];
    memset(out, 0xEE, sizeof out);
    // An empty read at the end of the range succeeds and still writes the count byte, here 0.
    ASSERT_EQ(VDA_READ_EEPROM(T, 1, 96, 0, out), 0u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0xEE);   // nothing delivered past the count

    std::vector<uint16_t> tail = words(T, 90, 6);
    // The last two words are the product number 0x12345678, stored as the bytes 78 56 34 12. Word
    // 90, the first one here, holds the lower two version numbers, both 0.
    EXPECT_EQ(tail, (std::vector<uint16_t>{0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0x7856, 0x3412}));
    // The longest read, 96 words, has a byte count of 192, which still fits the single count byte.
    EXPECT_EQ(words(T, 0, 96).size(), 96u);
    EXPECT_EQ(VDA_READ_EEPROM(T, 1, 90, 7, out), VTL_ERR_VDA_READ_RANGE);
    EXPECT_EQ(VDA_READ_EEPROM(T, 1, 97, 0, out), VTL_ERR_VDA_RANGE_ADDRESS);
}

// An EEPROM that never finishes a write: the driver's bounded ready poll ends
// it (the driver's clock steps 0.1 s a read so that the bound runs out soon).
// The layer reports the short write; a direct client sees the driver's busy
// result with the bytes written before the stuck word.
TEST_F(VdaDriver, WriteThePartNeverFinishesIsAShortWrite)
{
    const uint32_t T = BOARD_PCIE;
    start({{{"FIP_MODEL_DEVICE_TYPE", "2"}, {"FIP_MODEL_FAULTS", "stuck-busy"}, {"FIP_HOST_CLOCK_STEP_US", "100000"}}});
    int fd = VDA_OPEN_DEVICE(T, 1);
    ASSERT_GE(fd, 0);
    const uint8_t data[4] = {0x12, 0x34, 0x56, 0x78};
    struct Case {
        const char *name;
        uint32_t status;
    } const cases[] = {
        {"WRITE_EEPROM", _VDA_WRITE_EEPROM(T, fd, 10, 2, data)},
        {"SET_DEVICE_ID", _VDA_SET_DEVICE_ID(T, fd, 0x1234)},
        {"SET_REVISION_ID", _VDA_SET_REVISION_ID(T, fd, 0x1234)},
        {"SET_SUBSYSTEM_ID", _VDA_SET_SUBSYSTEM_ID(T, fd, 0x1234)},
        {"SET_SUBSYSTEM_VENDOR_ID", _VDA_SET_SUBSYSTEM_VENDOR_ID(T, fd, 0x1234)},
        {"SET_CARD_CONF", _VDA_SET_CARD_CONF(T, fd, 0x00012006u)},
        {"SET_PRODUCT_NUMBER", _VDA_SET_PRODUCT_NUMBER(T, fd, 0x12345678u)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.status, VTL_ERR_VDA_PARTIAL_WRITE) << c.name;
        EXPECT_NE(std::string(GET_VTL_ERROR(c.status)).find("Data not entirely written."), std::string::npos)
            << c.name;
    }

    FIP_DEVCTL_EEPROM_BLOCK block{};
    block.count = 3;
    block.start = 20;
    int result = -1;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_WRITE_EEPROM), &block, sizeof block, &result), 0);
    EXPECT_EQ(result, EBUSY);
    EXPECT_EQ(block.count, 0) << "no word was confirmed";
    EXPECT_EQ(VDA_CLOSE_DEVICE(T, fd), 0u);
}

TEST_F(VdaDriver, RefusedRegisterOffsetIsAnError)
{
    const uint32_t T = BOARD_PCIE;
    start(BoardSetting::typed(T));
    uint32_t value = 0;
    ASSERT_EQ(VDA_PLX_READ_REGISTER(T, 1, 0x48, &value), 0u);
    // Its parts match the default image: 0x2000 is major version 1 in bits 13-15, 0x6 is speed
    // code 3 in bits 1-2, and the upper half is 0x0001.
    EXPECT_EQ(value, 0x00012006u);   // the card configuration the bridge loaded
    ASSERT_EQ(VDA_PLX_WRITE_REGISTER(T, 1, 0x58, 0xCAFEF00Du), 0u);
    ASSERT_EQ(VDA_PLX_READ_REGISTER(T, 1, 0x58, &value), 0u);
    EXPECT_EQ(value, 0xCAFEF00Du);

    // The driver refuses offsets beyond its register space: the layer must not
    // deliver the request bytes as a value.
    value = 0x11111111u;
    EXPECT_EQ(VDA_PLX_READ_REGISTER(T, 1, 0x80, &value), VTL_ERR_IOCTL);
    // On failure the output keeps its value, so a caller cannot take leftover request bytes for a
    // register.
    EXPECT_EQ(value, 0x11111111u);
    EXPECT_EQ(VDA_PLX_WRITE_REGISTER(T, 1, 0x1000, 1), VTL_ERR_IOCTL);

    uint8_t registers[FIP_PLX_REGISTERS_SIZE];
    ASSERT_EQ(VDA_LIST_INTERNAL_REGISTERS(T, 1, registers), 0u);
    uint32_t listed_conf;
    // Copied with memcpy because the listing is a byte array with no alignment for 32-bit access.
    // A register sits in it at the same offset as in the single read.
    memcpy(&listed_conf, registers + 0x48, 4);
    EXPECT_EQ(listed_conf, 0x00012006u);

    uint8_t led = 0;
    ASSERT_EQ(VDA_SET_RGB_LED(T, 1, 0xF5), 0u);
    ASSERT_EQ(VDA_GET_RGB_LED(T, 1, &led), 0u);
    EXPECT_EQ(led, 0xF5);
}

TEST_F(VdaDriver, TypedBoardIdentityLivesInWords88To90)
{
    const uint32_t T = BOARD_PCIE;
    start(BoardSetting::typed(T));
    // None of the expected results is 9, so a getter that succeeds without writing would be
    // noticed.
    uint32_t speed = 9, impedance = 9;
    uint8_t major = 9, minor = 9, third = 9;
    ASSERT_EQ(VDA_GET_FIP_SPEED(T, 1, &speed), 0u);
    ASSERT_EQ(VDA_GET_FIP_IMPEDANCE(T, 1, &impedance), 0u);
    ASSERT_EQ(VDA_GET_VERSION(T, 1, &major, &minor, &third), 0u);
    EXPECT_EQ(speed, 2u);
    EXPECT_EQ(impedance, 0u);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(third, 0);

    // Speed 3 is representable on a typed board; the card configuration
    // mirror is capped at 3 (= speed 2).
    ASSERT_EQ(VDA_SET_FIP_SPEED(T, 1, 3), 0u);
    ASSERT_EQ(VDA_SET_FIP_IMPEDANCE(T, 1, IMPEDANCE_120), 0u);
    // Speed in the high byte, impedance in the low byte: 3 and 1 give 0x0301. It also shows that
    // setting the impedance kept the speed set just before.
    EXPECT_EQ(words(T, 88, 1), std::vector<uint16_t>{0x0301});
    ASSERT_EQ(VDA_GET_FIP_SPEED(T, 1, &speed), 0u);
    EXPECT_EQ(speed, 3u);
    uint32_t conf = 0;
    ASSERT_EQ(VDA_GET_CARD_CONF(T, 1, &conf), 0u);
    // These bits hold the speed plus one, at most 3. Speed 3 would need 4, so it is stored as 3,
    // the code of speed 2, while word 88 keeps the exact value.
    EXPECT_EQ((conf >> 1) & 3u, 3u);
    EXPECT_EQ((conf >> 4) & 3u, 1u);
    EXPECT_EQ(conf >> 16, 1u);   // the address width code is kept

    ASSERT_EQ(VDA_SET_VERSION(T, 1, 9, 20, 2), 0u);
    // Major version 9 fills word 89. Word 90 holds 20 in its high byte and 2 in its low byte,
    // 0x1402.
    EXPECT_EQ(words(T, 89, 2), (std::vector<uint16_t>{0x0009, 0x1402}));
    ASSERT_EQ(VDA_GET_CARD_CONF(T, 1, &conf), 0u);
    // The mirror has less room, so each number is capped at what its field can hold: 9 becomes 7
    // in three bits, 20 becomes 15 in four, and 2 becomes 1 in one bit.
    EXPECT_EQ((conf >> 13) & 7u, 7u);
    EXPECT_EQ((conf >> 9) & 15u, 15u);
    EXPECT_EQ((conf >> 8) & 1u, 1u);
    EXPECT_EQ((conf >> 1) & 3u, 3u);   // the other bits stay
    // Read from the words and not from the capped mirror, so 9.20.2 comes back whole.
    ASSERT_EQ(VDA_GET_VERSION(T, 1, &major, &minor, &third), 0u);
    EXPECT_EQ(major, 9);
    EXPECT_EQ(minor, 20);
    EXPECT_EQ(third, 2);
}

TEST_F(VdaDriver, InvalidCodesInWord88)
{
    const uint32_t T = BOARD_PCIE;
    start(BoardSetting::typed(T));
    // Makes both halves invalid at once, 0xFF for the speed and 0xFF for the impedance.
    write_word(T, 88, 0xFFFF);
    uint32_t speed = 9, impedance = 9;
    EXPECT_EQ(VDA_GET_FIP_SPEED(T, 1, &speed), VTL_ERR_VDA_FIP_SPEED);
    EXPECT_EQ(VDA_GET_FIP_IMPEDANCE(T, 1, &impedance), VTL_ERR_VDA_FIP_IMPEDANCE);
    // A refused code must not reach the caller's variable.
    EXPECT_EQ(speed, 9u);
    EXPECT_EQ(impedance, 9u);
    // Neither setter can repair the word: each first reads the other value.
    EXPECT_EQ(VDA_SET_FIP_SPEED(T, 1, 1), VTL_ERR_VDA_FIP_IMPEDANCE);
    EXPECT_EQ(VDA_SET_FIP_IMPEDANCE(T, 1, 1), VTL_ERR_VDA_FIP_SPEED);
    // Both setters failed before writing, so the word is as it was. Only a plain EEPROM write,
    // like the next one, can replace it.
    EXPECT_EQ(words(T, 88, 1), std::vector<uint16_t>{0xFFFF});

    // Speed 5 is invalid, impedance 1 valid: the record keeps the speed preset.
    write_word(T, 88, 0x0501);
    FIP_DEVICECONF record;
    memset(&record, 0, sizeof record);
    // An invalid speed does not fail the whole record: the call succeeds, and the impedance from
    // the same word is still filled in.
    ASSERT_EQ(VDA_GET_DEVICECONF(T, 1, &record), 0u);
    uint32_t fip_speed = record.fip_speed, fip_impedance = record.fip_impedance;
    EXPECT_EQ(fip_speed, FIP_SPEED_NOT_READ);
    EXPECT_EQ(fip_impedance, IMPEDANCE_120);
}

TEST_F(VdaDriver, Board9050IdentityLivesInTheCardConfiguration)
{
    start(BoardSetting::form9050());
    uint32_t speed = 9, impedance = 9;
    uint8_t major = 9, minor = 9, third = 9;
    ASSERT_EQ(VDA_GET_FIP_SPEED(BOARD_PCI, 1, &speed), 0u);
    ASSERT_EQ(VDA_GET_FIP_IMPEDANCE(BOARD_PCI, 1, &impedance), 0u);
    ASSERT_EQ(VDA_GET_VERSION(BOARD_PCI, 1, &major, &minor, &third), 0u);
    // The card configuration holds code 3, one more than the speed.
    EXPECT_EQ(speed, 2u);
    EXPECT_EQ(impedance, 0u);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(third, 0);

    // Under any other type the board is of the wrong kind.
    EXPECT_EQ(VDA_GET_FIP_SPEED(BOARD_PCIE, 1, &speed), VTL_ERR_VDA_SUBSYSTEM_ID);
    EXPECT_EQ(VDA_GET_FIP_IMPEDANCE(BOARD_PCIE, 1, &impedance), VTL_ERR_VDA_SUBSYSTEM_ID);
    EXPECT_EQ(VDA_GET_VERSION(BOARD_PCIE, 1, &major, &minor, &third), VTL_ERR_VDA_SUBSYSTEM_ID);
    FIP_DEVICECONF record;
    memset(&record, 0, sizeof record);
    EXPECT_EQ(VDA_GET_DEVICECONF(BOARD_PCIE, 1, &record), VTL_ERR_VDA_SUBSYSTEM_ID);
    uint32_t product = record.product_number, type = record.device_type, rec_speed = record.fip_speed;
    // The product number is read before the board's kind is checked, so it is there although the
    // call fails. The zeros below show that the failure came before the other fields were set.
    EXPECT_EQ(product, kProduct);   // only the product number is filled in
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(rec_speed, 0u);

    // Speed 3 is stored as code 3 in bits 1-2, which reads back as speed 2.
    ASSERT_EQ(VDA_SET_FIP_SPEED(BOARD_PCI, 1, 3), 0u);
    uint32_t conf = 0;
    ASSERT_EQ(VDA_GET_CARD_CONF(BOARD_PCI, 1, &conf), 0u);
    EXPECT_EQ((conf >> 1) & 3u, 3u);
    ASSERT_EQ(VDA_GET_FIP_SPEED(BOARD_PCI, 1, &speed), 0u);
    EXPECT_EQ(speed, 2u);
    // The setter checks nothing, but the cap holds for any code: the largest
    // one must not wrap around to the invalid code 0.
    for (uint32_t code : {0u, 1u, 0xFFu, 0xFFFFFFFFu}) {
        ASSERT_EQ(VDA_SET_FIP_SPEED(BOARD_PCI, 1, code), 0u) << code;
        ASSERT_EQ(VDA_GET_CARD_CONF(BOARD_PCI, 1, &conf), 0u);
        // Code 0 is stored as 1, code 1 as 2, and anything larger as 3. The largest value plus one
        // would be 0 in 32 bits, so the cap has to come before the addition.
        EXPECT_EQ((conf >> 1) & 3u, code < 2 ? code + 1 : 3u) << code;
    }
    ASSERT_EQ(VDA_SET_FIP_IMPEDANCE(BOARD_PCI, 1, IMPEDANCE_120), 0u);
    ASSERT_EQ(VDA_GET_FIP_IMPEDANCE(BOARD_PCI, 1, &impedance), 0u);
    EXPECT_EQ(impedance, 1u);
    // All three numbers fit their fields here (at most 7, 15 and 1), so they read back unchanged.
    ASSERT_EQ(VDA_SET_VERSION(BOARD_PCI, 1, 3, 4, 1), 0u);
    ASSERT_EQ(VDA_GET_VERSION(BOARD_PCI, 1, &major, &minor, &third), 0u);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 4);
    EXPECT_EQ(third, 1);
}

TEST_F(VdaDriver, DeviceRecordOnTheThreadsDescriptor)
{
    const uint32_t T = BOARD_PCIE;
    start(BoardSetting::typed(T));
    int fd = VDA_OPEN_DEVICE(T, 1);
    ASSERT_GE(fd, 3);
    FIP_DEVICECONF record;
    memset(&record, 0x55, sizeof record);
    uint64_t opens_before = fiphost_client_total_opens();
    ASSERT_EQ(_VDA_GET_DEVICECONF(T, fd, &record), 0u);
    // The record is read through the descriptor passed in; another open would move this counter.
    EXPECT_EQ(fiphost_client_total_opens(), opens_before) << "the descriptor form opens nothing";
    uint32_t type = record.device_type, handle = record.device_handle, product = record.product_number;
    uint32_t speed = record.fip_speed, impedance = record.fip_impedance;
    EXPECT_EQ(type, T);
    // The record carries the caller's own descriptor, not a copy of it under another number.
    EXPECT_EQ(handle, static_cast<uint32_t>(fd));
    EXPECT_EQ(product, kProduct);
    EXPECT_EQ(speed, 2u);
    EXPECT_EQ(impedance, 0u);
    EXPECT_EQ(record.device_version[0], 1);
    EXPECT_EQ(record.device_index, 0x55);   // not written
    EXPECT_EQ(record.device_is_used, 0x55);
    // Closed by the test itself, as the descriptor form leaves it open and TearDown expects no
    // live opens.
    EXPECT_EQ(VDA_CLOSE_DEVICE(T, fd), 0u);
}

// A board for the model and the type under which the device list must show it.
struct ListCase {
    const char *name;
    BoardSetting board;
    uint32_t listed_type;
};

// Found by the test framework through the argument's namespace; without it a failing parameter
// would be printed as raw bytes.
void PrintTo(const ListCase &c, std::ostream *os)
{
    *os << c.name << " board";
}

// Adds the parameter to the driver fixture, so start() and the check in TearDown work as in the
// other tests.
class VdaDeviceList : public VdaDriver, public ::testing::WithParamInterface<ListCase> {};

TEST_P(VdaDeviceList, OneBoardIsListedUnderItsOwnType)
{
    start(GetParam().board);
    FIP_DEVICECONF list[FIP_DEVICES_LIST_MAX];
    memset(list, 0x77, sizeof list);
    uint8_t count = 0;
    uint64_t opens_before = fiphost_client_total_opens();
    ASSERT_EQ(VDA_GET_DEVICES_LIST(list, &count), 0u);
    // The number of opens is only printed, not checked, since the list may try several types
    // before it finds the board.
    uint64_t opens = fiphost_client_total_opens() - opens_before;
    printf("%s board: the device list took %llu opens of /dev/fip\n", GetParam().name,
           static_cast<unsigned long long>(opens));
    // The 0x9050 board can be opened under every type, yet it must be listed once and not once per
    // type.
    ASSERT_EQ(count, 1);
    const FIP_DEVICECONF &r = list[0];
    uint32_t type = r.device_type, handle = r.device_handle, product = r.product_number;
    uint32_t speed = r.fip_speed, impedance = r.fip_impedance;
    EXPECT_EQ(type, GetParam().listed_type);
    EXPECT_EQ(r.device_index, 1);
    EXPECT_EQ(r.device_is_used, 0);
    // No descriptor stays open behind a listed board, so the handle is 0 and a caller has to open
    // the board itself.
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(product, kProduct);
    EXPECT_EQ(r.device_version[0], 1);
    EXPECT_EQ(r.device_version[1], 0);
    EXPECT_EQ(r.device_version[2], 0);
    EXPECT_EQ(speed, 2u);
    EXPECT_EQ(impedance, 0u);
    // Entries after the last board keep the caller's fill.
    uint32_t untouched = list[1].device_type;
    EXPECT_EQ(untouched, 0x77777777u);

    count = 0;
    ASSERT_EQ(VDA_GET_DEVICES_NUMBER(&count), 0u);
    EXPECT_EQ(count, 1);
}

// The name generator goes by position, so the typed board must stay first. The 0x9050 board is
// expected under BOARD_PCI, the type whose identity calls accept it.
INSTANTIATE_TEST_SUITE_P(Boards, VdaDeviceList,
                         ::testing::Values(ListCase{"typed", BoardSetting::typed(BOARD_PXI), BOARD_PXI},
                                           ListCase{"0x9050", BoardSetting::form9050(), BOARD_PCI}),
                         [](const auto &info) { return info.index == 0 ? "Typed" : "Form9050"; });

}  // namespace
