/*
 * Checks the text that GET_VTL_ERROR builds for a status value and the code that
 * VTL_FIPCODE_STATUS makes from a microcode status byte. Two tables of values and expected lines
 * go through the same kind of loop, one for codes with a text of their own and one for values that
 * must end in "Unknown Error." The last test looks at the storage behind the text: a later call
 * overwrites the line an earlier one returned, so whatever is needed from the earlier line has to
 * be taken before the next call.
 */
#include <tarnova/status.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Line {
    // Wider than a status code because the unknown-value table passes values above 32 bits. A
    // uint32_t would cut (1 << 32) | 0x30008009 down to 0x30008009, which is a known code.
    uint64_t value;
    const char *expected;
};

// Codes from every module, the first and last rows of each, and the rows whose
// texts are easy to get wrong.
TEST(StatusText, KnownCodesUseTheirCategoryFormat)
{
    // Eight lower-case hex digits are expected however the code is written here, so 0x3000000A
    // prints as 0x3000000a. VTL_OK and the two IOCTL codes have no "Type" part in their lines.
    const Line cases[] = {
        {VTL_OK, "Error 0x00000000 - No error detected."},
        {VTL_ERR_IOCTL, "Error 0x30009000 - Error in IOCTL call."},
        {VTL_ERR_IOCTL_OUTPUT, "Error 0x30009001 - Invalid output parameter after IOCTL call."},
        {0x30000000, "Error 0x30000000 - VtlDeviceAccess Type - Cannot locally open driver."},
        {0x30000004, "Error 0x30000004 - VtlDeviceAccess Type - Driver handle is stored in TLS, "
                     "therefore driver hasn't been closed."},
        {0x3000000A, "Error 0x3000000a - VtlDeviceAccess Type - Invalid FIP speed."},
        {0x3000000B, "Error 0x3000000b - VtlDeviceAccess Type - Invalid FIP impedance."},
        {0x30002000, "Error 0x30002000 - FipCodeInstall Type - Periodic channel unknown during "
                     "frame descriptors table creation."},
        {0x3000200D, "Error 0x3000200d - FipCodeInstall Type - Wrong frame type in configuration file."},
        {0x30002011, "Error 0x30002011 - FipCodeInstall Type - Not enough memory for bus arbitrator number 2."},
        {0x30003000, "Error 0x30003000 - FipCodeAccess Type - Invalid FIP user configuration."},
        {0x30003002, "Error 0x30003002 - FipCodeAccess Type - Unknown Bus Arbitrator program number."},
        {0x30004000, "Error 0x30004000 - FipCodeAccess Type - Invalid page number. Range is [0x0000; 0x3FFF]"},
        {0x30004009, "Error 0x30004009 - FipCodeAccess Type - Error in data thread storage."},
        {0x30005000, "Error 0x30005000 - FipCodeAccess Type - No memory for FIPCODEACCESS."},
        {0x30005008, "Error 0x30005008 - FipCodeAccess Type - No memory for OPC UA server."},
        {0x30006000, "Error 0x30006000 - ParseConfile Type - Error in XML parsing."},
        {0x30006004, "Error 0x30006004 - ParseConfile Type - Invalid Vantrell file type."},
        {0x30007000, "Error 0x30007000 - FipCodeTLS Type - Error in TLS initialization."},
        {0x30008000, "Error 0x30008000 - Tarnova Type - Function not implemented for this Vantrell device type."},
        {0x30008009, "Error 0x30008009 - Tarnova Type - Configuration not found."},
        {0x30008015, "Error 0x30008015 - Tarnova Type - The specified message doesn't support file transfer."},
        {0x30008019, "Error 0x30008019 - Tarnova Type - Error on OPC UA server startup."},
        {0x60000000, "Error 0x60000000 - FipCode Type - Non significant variable during a read (value "
                     "never received from the network or meaningless action)."},
        {0x60000005, "Error 0x60000005 - FipCode Type - Aperiodic FIFO full."},
        {0x6000000E, "Error 0x6000000e - FipCode Type - Error on EOC signal acknowledgment command."},
    };
    for (const Line &c : cases) {
        // Names the failing row in decimal, as the value is streamed as a plain integer:
        // 0x30009000 appears as 805343232.
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(GET_VTL_ERROR(c.value), c.expected);
    }
}

TEST(StatusText, UnknownValuesUsePlainFormat)
{
    // The lookup has to compare all 64 bits although only 32 are printed: 1 << 32 shows as
    // 0x00000000 but must not get the text of VTL_OK.
    const Line cases[] = {
        {0x6000000F, "Error 0x6000000f - Unknown Error."},   // past the microcode rows
        {12, "Error 0x0000000c - Unknown Error."},           // system error number
        {0x3000000C, "Error 0x3000000c - Unknown Error."},   // past a module's rows
        {0x30001000, "Error 0x30001000 - Unknown Error."},   // a module the table lacks
        {0x30009002, "Error 0x30009002 - Unknown Error."},
        {0xFFFFFFFF, "Error 0xffffffff - Unknown Error."},
        // Above 32 bits nothing matches; the line shows the low 32 bits.
        {(uint64_t{1} << 32) | 0x30008009, "Error 0x30008009 - Unknown Error."},
        {uint64_t{1} << 32, "Error 0x00000000 - Unknown Error."},
    };
    for (const Line &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(GET_VTL_ERROR(c.value), c.expected);
    }
}

TEST(StatusText, MicrocodeStatusByteMapsToItsRow)
{
    // The byte's 0x80 bit is not carried into the code: 0x85 becomes 0x60000000 + 5.
    EXPECT_EQ(VTL_FIPCODE_STATUS(0x85), VTL_ERR_FIPCODE_APER_FIFO_FULL);
    EXPECT_EQ(VTL_FIPCODE_STATUS(0x80), VTL_ERR_FIPCODE_NON_SIGNIFICANT);
    // A byte with no row is still mapped by the same rule; the result is the value that the table
    // above expects as "Unknown Error."
    EXPECT_EQ(VTL_FIPCODE_STATUS(0x8F), 0x6000000Fu);
}

TEST(StatusText, OneBufferClearedOnEveryCall)
{
    char *first = GET_VTL_ERROR(0x60000000);
    // Measured before the next call, which replaces the text that first points to.
    const size_t long_length = strlen(first);
    char *second = GET_VTL_ERROR(0);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Error 0x00000000 - No error detected.");
    // Nothing of the longer earlier line remains behind the new one.
    for (size_t i = strlen(second); i < VTL_ERROR_MESSAGE_SIZE; ++i) {
        ASSERT_EQ(second[i], '\0') << "byte " << i;
    }
    // Proves that the loop above covered bytes the first line had filled; with a shorter first
    // line it would pass without any clearing.
    EXPECT_GT(long_length, strlen(second));
    // The longest line fits the buffer with its terminating zero.
    EXPECT_LT(long_length, size_t{VTL_ERROR_MESSAGE_SIZE});
}

} // namespace
