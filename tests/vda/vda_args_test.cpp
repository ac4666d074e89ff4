// Board access layer without a driver: the type, index, range and descriptor
// rules that are settled before any request, and the device list with no
// driver running.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fiphost/client.h>
#include <tarnova/status.h>
#include <tarnova/vda.h>

namespace {

// Every test runs under a private, empty host root: no driver serves "/dev/fip".
class VdaNoDriver : public ::testing::Test {
protected:
    // If mkdtemp fails, the fatal assertion keeps the test body from running, so no test works on
    // a host root other than its own.
    void SetUp() override
    {
        char tmpl[] = "/tmp/vda-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("FIP_HOST_ROOT", root_.c_str(), 1);
        // The client's count is not reset between tests, so its value is kept here and opens()
        // reports only the difference.
        opens_before_ = fiphost_client_total_opens();
    }
    void TearDown() override
    {
        // Each open made during a test must have been closed again, also on the paths that end in
        // an error.
        EXPECT_EQ(fiphost_client_live_opens(), 0u);
        // rmdir removes only an empty directory, which is enough because no driver has put a
        // socket or other files there.
        rmdir(root_.c_str());
    }
    uint64_t opens() const { return fiphost_client_total_opens() - opens_before_; }

    std::string root_;
    uint64_t opens_before_ = 0;
};

// One call with its arguments already bound. The name is used in failure messages and, in the type
// 0 test, to choose the expected status.
struct Call {
    const char *name;
    std::function<uint32_t()> run;
};

TEST_F(VdaNoDriver, OpenRefusesTypesAndIndexesWithoutOpening)
{
    struct Case {
        uint32_t type;
        uint16_t index;
        int expected;
    };
    // The portable type is answered with 0 at index 1 and at index 2 alike, while BOARD_PCI is
    // refused at index 2. The other rows use types outside the accepted set (0, 14, the largest
    // 32-bit value) and indexes 0 and 9.
    const Case cases[] = {
        {BOARD_PORTABLE, 1, 0}, {BOARD_PORTABLE, 2, 0}, {0, 1, -1}, {14, 1, -1},
        {0xFFFFFFFFu, 1, -1},   {BOARD_PCI, 2, -1},     {BOARD_PCIE, 0, -1}, {BOARD_PXIE_OPT, 9, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VDA_OPEN_DEVICE(c.type, c.index), c.expected) << "type " << c.type << " index " << c.index;
    // Checked before the valid type below, so a count of 0 shows that the rows above were settled
    // from their arguments alone.
    EXPECT_EQ(opens(), 0u);
    // A valid type and index with no driver: -1 too.
    EXPECT_EQ(VDA_OPEN_DEVICE(BOARD_PCIE, 1), -1);
    // The portable type's open returns 0 as its descriptor, so closing 0 under that type has to
    // succeed. The -1 of a failed open is refused with the close error.
    EXPECT_EQ(VDA_CLOSE_DEVICE(BOARD_PORTABLE, 0), 0u);
    EXPECT_EQ(VDA_CLOSE_DEVICE(BOARD_PCI, -1), VTL_ERR_VDA_CLOSE);
}

// Every per-call form, for a type and index.
std::vector<Call> per_call_forms(uint32_t type, uint16_t index)
{
    // The output buffers are static because the closures run after this function has returned. [=]
    // copies only type and index; statics are not captured but used directly, so the pointers stay
    // valid. All closures share these buffers, so only the returned statuses are meaningful here.
    static uint8_t bytes[200];
    static uint32_t u32;
    static uint16_t u16;
    static uint8_t u8, u8b, u8c;
    static FIP_DEVICECONF record;
    // The order matters: PortableTypeAnswersWithoutAnyRequest pairs this list with its expected
    // statuses by position. A new form needs an entry at the same place there and in
    // descriptor_forms().
    return {
        {"VDA_LIST_INTERNAL_REGISTERS", [=] { return VDA_LIST_INTERNAL_REGISTERS(type, index, bytes); }},
        {"VDA_RELOAD_INTERNAL_REGISTERS", [=] { return VDA_RELOAD_INTERNAL_REGISTERS(type, index); }},
        {"VDA_PLX_WRITE_REGISTER", [=] { return VDA_PLX_WRITE_REGISTER(type, index, 0, 1); }},
        {"VDA_PLX_READ_REGISTER", [=] { return VDA_PLX_READ_REGISTER(type, index, 0, &u32); }},
        {"VDA_CHECK_EEPROM", [=] { return VDA_CHECK_EEPROM(type, index, &u8); }},
        {"VDA_READ_EEPROM", [=] { return VDA_READ_EEPROM(type, index, 0, 4, bytes); }},
        {"VDA_WRITE_EEPROM", [=] { return VDA_WRITE_EEPROM(type, index, 0, 4, bytes); }},
        {"VDA_GET_RGB_LED", [=] { return VDA_GET_RGB_LED(type, index, &u8); }},
        {"VDA_SET_RGB_LED", [=] { return VDA_SET_RGB_LED(type, index, 1); }},
        {"VDA_GET_PRODUCT_NUMBER", [=] { return VDA_GET_PRODUCT_NUMBER(type, index, &u32); }},
        {"VDA_SET_PRODUCT_NUMBER", [=] { return VDA_SET_PRODUCT_NUMBER(type, index, 1); }},
        {"VDA_GET_DEVICE_ID", [=] { return VDA_GET_DEVICE_ID(type, index, &u16); }},
        {"VDA_SET_DEVICE_ID", [=] { return VDA_SET_DEVICE_ID(type, index, 1); }},
        {"VDA_GET_CARD_CONF", [=] { return VDA_GET_CARD_CONF(type, index, &u32); }},
        {"VDA_SET_CARD_CONF", [=] { return VDA_SET_CARD_CONF(type, index, 1); }},
        {"VDA_GET_SUBSYSTEM_VENDOR_ID", [=] { return VDA_GET_SUBSYSTEM_VENDOR_ID(type, index, &u16); }},
        {"VDA_SET_SUBSYSTEM_VENDOR_ID", [=] { return VDA_SET_SUBSYSTEM_VENDOR_ID(type, index, 1); }},
        {"VDA_GET_SUBSYSTEM_ID", [=] { return VDA_GET_SUBSYSTEM_ID(type, index, &u16); }},
        {"VDA_SET_SUBSYSTEM_ID", [=] { return VDA_SET_SUBSYSTEM_ID(type, index, 1); }},
        {"VDA_GET_REVISION_ID", [=] { return VDA_GET_REVISION_ID(type, index, &u16); }},
        {"VDA_SET_REVISION_ID", [=] { return VDA_SET_REVISION_ID(type, index, 1); }},
        {"VDA_FULLFIP_RESET", [=] { return VDA_FULLFIP_RESET(type, index); }},
        {"VDA_FIELDUAL_GET_MEDIUM", [=] { return VDA_FIELDUAL_GET_MEDIUM(type, index, &u8); }},
        {"VDA_GET_FIP_SPEED", [=] { return VDA_GET_FIP_SPEED(type, index, &u32); }},
        {"VDA_GET_FIP_IMPEDANCE", [=] { return VDA_GET_FIP_IMPEDANCE(type, index, &u32); }},
        {"VDA_SET_FIP_SPEED", [=] { return VDA_SET_FIP_SPEED(type, index, 1); }},
        {"VDA_SET_FIP_IMPEDANCE", [=] { return VDA_SET_FIP_IMPEDANCE(type, index, 1); }},
        {"VDA_GET_VERSION", [=] { return VDA_GET_VERSION(type, index, &u8, &u8b, &u8c); }},
        {"VDA_SET_VERSION", [=] { return VDA_SET_VERSION(type, index, 1, 2, 3); }},
        {"VDA_GET_DEVICECONF", [=] { return VDA_GET_DEVICECONF(type, static_cast<uint8_t>(index), &record); }},
    };
}

// Every descriptor form on a descriptor.
std::vector<Call> descriptor_forms(uint32_t type, int fd)
{
    // Static for the same reason as in per_call_forms(): the closures outlive this call.
    static uint8_t bytes[200];
    static uint32_t u32;
    static uint16_t u16;
    static uint8_t u8, u8b, u8c;
    // Same order as per_call_forms(), but without the device record at the end, because that form
    // accepts a missing descriptor and has its own test. This list is therefore one entry shorter.
    return {
        {"_VDA_LIST_INTERNAL_REGISTERS", [=] { return _VDA_LIST_INTERNAL_REGISTERS(type, fd, bytes); }},
        {"_VDA_RELOAD_INTERNAL_REGISTERS", [=] { return _VDA_RELOAD_INTERNAL_REGISTERS(type, fd); }},
        {"_VDA_PLX_WRITE_REGISTER", [=] { return _VDA_PLX_WRITE_REGISTER(type, fd, 0, 1); }},
        {"_VDA_PLX_READ_REGISTER", [=] { return _VDA_PLX_READ_REGISTER(type, fd, 0, &u32); }},
        {"_VDA_CHECK_EEPROM", [=] { return _VDA_CHECK_EEPROM(type, fd, &u8); }},
        {"_VDA_READ_EEPROM", [=] { return _VDA_READ_EEPROM(type, fd, 0, 4, bytes); }},
        {"_VDA_WRITE_EEPROM", [=] { return _VDA_WRITE_EEPROM(type, fd, 0, 4, bytes); }},
        {"_VDA_GET_RGB_LED", [=] { return _VDA_GET_RGB_LED(type, fd, &u8); }},
        {"_VDA_SET_RGB_LED", [=] { return _VDA_SET_RGB_LED(type, fd, 1); }},
        {"_VDA_GET_PRODUCT_NUMBER", [=] { return _VDA_GET_PRODUCT_NUMBER(type, fd, &u32); }},
        {"_VDA_SET_PRODUCT_NUMBER", [=] { return _VDA_SET_PRODUCT_NUMBER(type, fd, 1); }},
        {"_VDA_GET_DEVICE_ID", [=] { return _VDA_GET_DEVICE_ID(type, fd, &u16); }},
        {"_VDA_SET_DEVICE_ID", [=] { return _VDA_SET_DEVICE_ID(type, fd, 1); }},
        {"_VDA_GET_CARD_CONF", [=] { return _VDA_GET_CARD_CONF(type, fd, &u32); }},
        {"_VDA_SET_CARD_CONF", [=] { return _VDA_SET_CARD_CONF(type, fd, 1); }},
        {"_VDA_GET_SUBSYSTEM_VENDOR_ID", [=] { return _VDA_GET_SUBSYSTEM_VENDOR_ID(type, fd, &u16); }},
        {"_VDA_SET_SUBSYSTEM_VENDOR_ID", [=] { return _VDA_SET_SUBSYSTEM_VENDOR_ID(type, fd, 1); }},
        {"_VDA_GET_SUBSYSTEM_ID", [=] { return _VDA_GET_SUBSYSTEM_ID(type, fd, &u16); }},
        {"_VDA_SET_SUBSYSTEM_ID", [=] { return _VDA_SET_SUBSYSTEM_ID(type, fd, 1); }},
        {"_VDA_GET_REVISION_ID", [=] { return _VDA_GET_REVISION_ID(type, fd, &u16); }},
        {"_VDA_SET_REVISION_ID", [=] { return _VDA_SET_REVISION_ID(type, fd, 1); }},
        {"_VDA_FULLFIP_RESET", [=] { return _VDA_FULLFIP_RESET(type, fd); }},
        {"_VDA_FIELDUAL_GET_MEDIUM", [=] { return _VDA_FIELDUAL_GET_MEDIUM(type, fd, &u8); }},
        {"_VDA_GET_FIP_SPEED", [=] { return _VDA_GET_FIP_SPEED(type, fd, &u32); }},
        {"_VDA_GET_FIP_IMPEDANCE", [=] { return _VDA_GET_FIP_IMPEDANCE(type, fd, &u32); }},
        {"_VDA_SET_FIP_SPEED", [=] { return _VDA_SET_FIP_SPEED(type, fd, 1); }},
        {"_VDA_SET_FIP_IMPEDANCE", [=] { return _VDA_SET_FIP_IMPEDANCE(type, fd, 1); }},
        {"_VDA_GET_VERSION", [=] { return _VDA_GET_VERSION(type, fd, &u8, &u8b, &u8c); }},
        {"_VDA_SET_VERSION", [=] { return _VDA_SET_VERSION(type, fd, 1, 2, 3); }},
    };
}

TEST_F(VdaNoDriver, EveryPerCallFormAnswersNoDevice)
{
    // Both indexes are valid for this type, so each form gets as far as the open, which fails
    // because nothing serves the device.
    for (uint16_t index : {1, 2}) {
        for (const Call &c : per_call_forms(BOARD_PCIE, index))
            EXPECT_EQ(c.run(), VTL_ERR_VDA_LOCAL_OPEN) << c.name << " index " << index;
    }
    // A type that cannot be opened gives the same for the commands; the
    // identity getters refuse it as an operation not offered.
    for (const Call &c : per_call_forms(0, 1)) {
        // A std::string makes the comparisons below compare text; comparing the char pointers
        // would compare addresses.
        std::string name = c.name;
        // The set also holds the setters of speed and impedance, which give the same answer as the
        // getters. VDA_SET_VERSION is not in it and is expected to fail on the open like the other
        // commands.
        bool identity_getter = name == "VDA_GET_FIP_SPEED" || name == "VDA_GET_FIP_IMPEDANCE" ||
                               name == "VDA_GET_VERSION" || name == "VDA_SET_FIP_SPEED" ||
                               name == "VDA_SET_FIP_IMPEDANCE";
        uint32_t expected = identity_getter ? VTL_ERR_TN_NOT_IMPLEMENTED : VTL_ERR_VDA_LOCAL_OPEN;
        if (name == "VDA_GET_DEVICECONF")
            expected = VTL_ERR_VDA_LOCAL_OPEN;   // ends on the product number
        EXPECT_EQ(c.run(), expected) << c.name << " type 0";
    }
}

TEST_F(VdaNoDriver, EveryDescriptorFormRefusesNoDescriptor)
{
    // -1 is what a failed open returns, so a caller that passes it on unchecked gets the invalid
    // handle status from every form in the list.
    for (const Call &c : descriptor_forms(BOARD_PCIE, -1))
        EXPECT_EQ(c.run(), VTL_ERR_VDA_INVALID_HANDLE) << c.name;
    // The descriptor forms must not fall back to opening the board themselves.
    EXPECT_EQ(opens(), 0u);
}

TEST_F(VdaNoDriver, EveryDescriptorFormFailsOnADescriptorThatIsNoBoard)
{
    // A pipe end is a valid open descriptor but no board. It passes the check that refuses -1, so
    // the failure has to come from the request itself, which a pipe does not understand.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // (the identity setters first read the other value, which fails the same way)
    for (const Call &c : descriptor_forms(BOARD_PCIE, fds[0]))
        EXPECT_EQ(c.run(), VTL_ERR_IOCTL) << c.name;
    // The pipe was not opened through the client, so the live count checked in TearDown would not
    // show it left open.
    close(fds[0]);
    close(fds[1]);
}

TEST_F(VdaNoDriver, EepromRangesAreCheckedFirst)
{
    // Sized for the largest accepted read: one count byte and 96 words of two bytes, 193 in all.
    uint8_t out[200];
    const uint8_t data[200] = {};
    struct Case {
        uint8_t start;
        uint8_t count;
        uint32_t expected;   // with no descriptor, once the range passes
    };
    // The start may be at most 96, and start plus count at most 96. 97+0 fails on the start
    // although it asks for nothing, and 90+7 = 97 fails on the sum. 95+255 = 350 would be 94 in
    // eight bits, so the sum must be formed in a wider type. 96+0 is an empty range at the very
    // end and passes, as do 90+6 and 0+96.
    const Case cases[] = {
        {97, 0, VTL_ERR_VDA_RANGE_ADDRESS}, {255, 1, VTL_ERR_VDA_RANGE_ADDRESS},
        {90, 7, VTL_ERR_VDA_READ_RANGE},    {0, 97, VTL_ERR_VDA_READ_RANGE},
        {95, 255, VTL_ERR_VDA_READ_RANGE},  {96, 0, VTL_ERR_VDA_INVALID_HANDLE},
        {90, 6, VTL_ERR_VDA_INVALID_HANDLE}, {0, 96, VTL_ERR_VDA_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        // The descriptor is -1 throughout, so a range error here shows that the range is looked at
        // before the descriptor. A range that passes shows up as the invalid handle.
        EXPECT_EQ(_VDA_READ_EEPROM(BOARD_PCI, -1, c.start, c.count, out), c.expected)
            << "read " << int(c.start) << "+" << int(c.count);
        EXPECT_EQ(_VDA_WRITE_EEPROM(BOARD_PCI, -1, c.start, c.count, data), c.expected)
            << "write " << int(c.start) << "+" << int(c.count);
        // The per-call read checks the range before it opens anything.
        uint32_t per_call = c.expected == VTL_ERR_VDA_INVALID_HANDLE ? VTL_ERR_VDA_LOCAL_OPEN : c.expected;
        // With no driver, an accepted range fails on the open instead of on the handle, hence the
        // translated expectation. Were the open tried first, the bad ranges would give the local
        // open error too.
        EXPECT_EQ(VDA_READ_EEPROM(BOARD_PCI, 1, c.start, c.count, out), per_call)
            << "per-call read " << int(c.start) << "+" << int(c.count);
    }
}

TEST_F(VdaNoDriver, PortableTypeAnswersWithoutAnyRequest)
{
    constexpr uint32_t N = VTL_ERR_TN_NOT_IMPLEMENTED;
    constexpr uint32_t L = VTL_ERR_VDA_LOCAL_OPEN;
    // One status per form, in the order of per_call_forms(). 0 stands for a request accepted
    // without doing anything, N for an operation not offered, L for one that needs a board this
    // type cannot open. In the pairs from device ID to revision ID, the getter comes first and the
    // setter second.
    const std::vector<uint32_t> expected_per_call = {
        N, N, N, N,          // list, reload, plx write, plx read
        0, 0, 0,             // check, read, write EEPROM
        0, 0,                // LED
        L, L,                // product number
        0, N,                // device ID
        N, N,                // card configuration
        0, N, 0, N, 0, N,    // subsystem vendor ID, subsystem ID, revision ID
        0, 0,                // reset, FIELDUAL
        L, L, L, L, L, L, L, // speed, impedance, version, device record
    };
    // The descriptor forms on the no-descriptor value 0: the same, except the
    // listing, which does not look at the type and is therefore only run on
    // the per-call path here.
    std::vector<Call> per_call = per_call_forms(BOARD_PORTABLE, 1);
    std::vector<Call> by_descriptor = descriptor_forms(BOARD_PORTABLE, 0);
    // Fatal on purpose: the loops below index the expected statuses by the position of the form,
    // and a list that had grown would read past their end.
    ASSERT_EQ(per_call.size(), expected_per_call.size());
    for (size_t i = 0; i < per_call.size(); ++i)
        EXPECT_EQ(per_call[i].run(), expected_per_call[i]) << per_call[i].name;
    // Starts at 1 to skip the listing. The indexes still line up, because both lists have it at
    // position 0; the last expected status, for the device record, is not used here.
    for (size_t i = 1; i < by_descriptor.size(); ++i)
        EXPECT_EQ(by_descriptor[i].run(), expected_per_call[i]) << by_descriptor[i].name;
    // Covers the local open errors as well: they are returned for this type without an attempt to
    // open.
    EXPECT_EQ(opens(), 0u);

    // The answers that succeed leave their outputs as they were.
    uint8_t status = 0xA5, led = 0x5A, medium = 0x33;
    uint16_t id = 0x1234;
    uint8_t eeprom[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(VDA_CHECK_EEPROM(BOARD_PORTABLE, 1, &status), 0u);
    EXPECT_EQ(VDA_GET_RGB_LED(BOARD_PORTABLE, 1, &led), 0u);
    EXPECT_EQ(_VDA_FIELDUAL_GET_MEDIUM(BOARD_PORTABLE, 0, &medium), 0u);
    EXPECT_EQ(_VDA_GET_SUBSYSTEM_ID(BOARD_PORTABLE, 0, &id), 0u);
    // A real read of two words would fill all five bytes: the byte count and four data bytes.
    EXPECT_EQ(VDA_READ_EEPROM(BOARD_PORTABLE, 1, 0, 2, eeprom), 0u);
    EXPECT_EQ(status, 0xA5);
    EXPECT_EQ(led, 0x5A);
    EXPECT_EQ(medium, 0x33);
    EXPECT_EQ(id, 0x1234);
    for (uint8_t b : eeprom)
        EXPECT_EQ(b, 9);
}

TEST_F(VdaNoDriver, DeviceRecordWithoutDescriptorHoldsThePresets)
{
    FIP_DEVICECONF record;
    // The fill pattern marks what the call leaves alone: a field that still holds 0x77 in every
    // byte was not written.
    memset(&record, 0x77, sizeof record);
    // A missing descriptor is no error for this form: it succeeds with the given type and presets,
    // and skips what would have to be read from a board.
    EXPECT_EQ(_VDA_GET_DEVICECONF(BOARD_PCIE, -1, &record), 0u);
    // Copied to a local because EXPECT_EQ takes its arguments by reference; the wider fields below
    // are handled alike.
    uint32_t type = record.device_type;
    EXPECT_EQ(type, BOARD_PCIE);
    uint32_t handle = record.device_handle;
    uint32_t product = record.product_number;
    uint32_t speed = record.fip_speed;
    uint32_t impedance = record.fip_impedance;
    // The descriptor -1 stored as an unsigned 32-bit number.
    EXPECT_EQ(handle, 0xFFFFFFFFu);
    EXPECT_EQ(product, 0x77777777u);              // untouched
    EXPECT_EQ(speed, FIP_SPEED_NOT_READ);
    EXPECT_EQ(impedance, FIP_IMPEDANCE_NOT_READ);
    EXPECT_EQ(record.device_version[0], 0);
    EXPECT_EQ(record.device_version[1], 0);
    EXPECT_EQ(record.device_version[2], 0);
    EXPECT_EQ(record.device_index, 0x77);          // not written
    EXPECT_EQ(record.device_is_used, 0x77);
}

TEST_F(VdaNoDriver, DeviceListWithNoDriverIsEmpty)
{
    FIP_DEVICECONF list[FIP_DEVICES_LIST_MAX];
    memset(list, 0x77, sizeof list);
    // Starts at a wrong value, so the 0 below proves that the call wrote the count rather than
    // left it.
    uint8_t count = 99;
    EXPECT_EQ(VDA_GET_DEVICES_LIST(list, &count), 0u);
    EXPECT_EQ(count, 0);
    // An empty list must leave the caller's array as it was, in every entry and not just the
    // first.
    for (const FIP_DEVICECONF &r : list) {
        uint32_t type = r.device_type;
        EXPECT_EQ(type, 0x77777777u);
    }
    // Set again so that the second call has to write its own 0.
    count = 99;
    EXPECT_EQ(VDA_GET_DEVICES_NUMBER(&count), 0u);
    EXPECT_EQ(count, 0);
}

TEST(VdaTable, SubsystemIdsByType)
{
    // The position is the type number: type 0 has 0x9050, type 1 has 0x5201, and so on up to type
    // 12 with 0x5B01.
    const uint16_t expected[] = {0x9050, 0x5201, 0x5301, 0x5401, 0x5411, 0x5501, 0x5601,
                                 0x5701, 0x5801, 0x5901, 0x5911, 0x5A01, 0x5B01};
    // Fatal, so the loop cannot read past a table of another size.
    ASSERT_EQ(std::size(expected), static_cast<size_t>(FIP_DEVICE_TYPE_ENTRIES));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(device_type_subsys_id[i], expected[i]) << "type " << i;
}

}  // namespace
