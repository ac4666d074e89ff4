// Board access layer: the board-level device control commands of "/dev/fip",
// the board's identity (FIP speed, line impedance, version) and the device list.
#include <tarnova/vda.h>

#include <devctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tarnova/fip_devctl.h>
#include <tarnova/status.h>

// Board commands go out through board_request, which turns driver failures into VTL status codes
// and gives device type 13 a fixed answer where a command has no transfer for it. Functions with a
// leading underscore use a descriptor the caller holds; their namesakes take a type and index and
// reach the board through an open and close per operation. Speed, impedance and version sit one
// layer higher: a Board value hides which form is in use, and board_kind decides whether they are
// read from the card configuration or from EEPROM words 88 to 90. The device scan is built on
// those identity reads.
extern "C" const uint16_t device_type_subsys_id[FIP_DEVICE_TYPE_ENTRIES] = {
    0x9050,                                                  // accepted for types 1 to 12
    0x5201, 0x5301, 0x5401, 0x5411, 0x5501, 0x5601,          // BOARD_PCI .. BOARD_PXIE
    0x5701, 0x5801, 0x5901, 0x5911, 0x5A01, 0x5B01,          // BOARD_PCI_OPT .. BOARD_PXIE_OPT
};

namespace {

// One path serves all device types; the type is checked against the subsystem ID after the open,
// not through the path.
const char kDevicePath[] = "/dev/fip";

// Highest EEPROM word count reachable: words 0 to 95.
constexpr unsigned kEepromWords = 96;

// EEPROM words of a typed board's identity.
constexpr uint8_t kWordSpeedImpedance = 88;
// The major number is in the low byte of this word; set_version writes the high byte as 0 and
// read_version ignores it.
constexpr uint8_t kWordMajor = 89;
// Minor number in the high byte, third number in the low byte.
constexpr uint8_t kWordMinorThird = 90;

// What a descriptor form does for device type 13, which has no transport.
enum class Portable {
    Send,          // the type is not looked at
    NotOffered,    // 0x30008000
    NoPath,        // 0x30000000
    Nothing,       // 0, nothing sent, outputs left as they are
};

// The request and reply of one device control call.
struct Transfer {
    void *request;
    size_t request_length;
    void *reply;
    size_t reply_length;
    size_t received;
};

// Sends one board command on a descriptor and waits for its reply in place.
// *sent tells the caller whether a reply is there to convert. The handler's
// result is requested: a command that the driver ran but refused has not
// answered, and is reported like a failed call, unless it is the result
// `answered_with` (non-zero), which the caller takes as an answer.
uint32_t board_request(uint32_t device_type, int descriptor, Portable portable, uint32_t code, void *payload,
                       bool *sent, int answered_with = 0)
{
    *sent = false;
    if (descriptor == -1)
        return VTL_ERR_VDA_INVALID_HANDLE;
    auto *transfer = static_cast<Transfer *>(calloc(1, sizeof(Transfer)));
    if (!transfer)
        return ENOMEM;

    uint32_t status = 0;
    if (device_type == BOARD_PORTABLE && portable != Portable::Send) {
        if (portable == Portable::NotOffered)
            status = VTL_ERR_TN_NOT_IMPLEMENTED;
        else if (portable == Portable::NoPath)
            status = VTL_ERR_VDA_LOCAL_OPEN;
    } else {
        size_t length = FIP_DCMD_BUFFER_SIZE(code);
        transfer->request = payload;
        transfer->request_length = length;
        transfer->reply = payload;
        transfer->reply_length = length;
        int handler_result = 0;
        int rc = devctl(descriptor, static_cast<int>(code), length ? payload : nullptr, length, &handler_result);
        if (rc != 0 || (handler_result != 0 && handler_result != answered_with)) {
            status = VTL_ERR_IOCTL;
        } else {
            transfer->received = length;
            *sent = true;
        }
    }
    free(transfer);
    return status;
}

// A command whose reply is the number of EEPROM bytes written: the driver must
// report exactly `expected`. A write the part did not finish is answered with
// EBUSY and the bytes written before it: a short write, not a failed call.
uint32_t eeprom_write_request(uint32_t device_type, int descriptor, Portable portable, uint32_t code, void *payload,
                              uint8_t expected)
{
    bool sent;
    uint32_t status = board_request(device_type, descriptor, portable, code, payload, &sent, EBUSY);
    if (status != 0 || !sent)
        return status;
    FIP_DEVCTL_WRITTEN written;
    memcpy(&written, payload, sizeof written);
    return written.count == expected ? 0 : VTL_ERR_VDA_PARTIAL_WRITE;
}

// Checks a span of EEPROM words before it is used. Start 95 with count 1 gives 96 and passes;
// start 90 with count 7 gives 97 and fails with VTL_ERR_VDA_READ_RANGE, a code that writes return
// as well.
uint32_t eeprom_range(uint8_t start, uint8_t count)
{
    // Start 96 itself passes this test, so an empty span at the very end is accepted; with count 1
    // it gives 97 and is caught by the next test.
    if (start > kEepromWords)
        return VTL_ERR_VDA_RANGE_ADDRESS;
    // The sum is formed as unsigned int, so two large byte values cannot wrap round to a small
    // total.
    if (static_cast<unsigned>(start) + count > kEepromWords)
        return VTL_ERR_VDA_READ_RANGE;
    return 0;
}

// One EEPROM word on the wire: high byte first.
uint32_t get_identifier(uint32_t device_type, int descriptor, uint32_t code, uint16_t *id)
{
    FIP_DEVCTL_EEPROM_WORD word{};
    bool sent;
    // For type 13 the result is 0 and *id keeps its old value, so callers should initialise it
    // before the call.
    uint32_t status = board_request(device_type, descriptor, Portable::Nothing, code, &word, &sent);
    if (status != 0 || !sent)
        return status;
    *id = static_cast<uint16_t>(word.high << 8 | word.low);
    return 0;
}

// Splits the identifier in the order get_identifier joins it: 0x5301 goes out as 0x53, 0x01. The
// driver must then report 2 bytes written, or the result is VTL_ERR_VDA_PARTIAL_WRITE.
uint32_t set_identifier(uint32_t device_type, int descriptor, uint32_t code, uint16_t id)
{
    FIP_DEVCTL_EEPROM_WORD word{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
    return eeprom_write_request(device_type, descriptor, Portable::NotOffered, code, &word, 2);
}

// Runs a descriptor form on a descriptor opened for the call, and closes it.
template <class Op>
uint32_t per_call(uint32_t device_type, uint16_t device_index, Op op)
{
    // The reason for a failed open is lost here: wrong type, wrong index, missing device and
    // foreign subsystem ID all become VTL_ERR_VDA_LOCAL_OPEN.
    int descriptor = VDA_OPEN_DEVICE(device_type, device_index);
    if (descriptor == -1)
        return VTL_ERR_VDA_LOCAL_OPEN;
    uint32_t status = op(descriptor);
    // For type 13 the descriptor is the placeholder 0, which nobody opened here; closing it would
    // close the process's standard input.
    if (device_type != BOARD_PORTABLE)
        close(descriptor);
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

int VDA_OPEN_DEVICE(uint32_t device_type, uint16_t device_index)
{
    // Type 13 has no device to open, so any index yields 0 as a placeholder. It is not a
    // descriptor this function owns, and code that closes or sends on the result must treat this
    // type separately.
    if (device_type == BOARD_PORTABLE)
        return 0;
    if (device_type < BOARD_PCI || device_type > BOARD_PORTABLE)
        return -1;
    // Only index 1 exists; other indexes fail before the device is touched.
    if (device_index != 1)
        return -1;
    int descriptor = open(kDevicePath, O_RDWR);
    if (descriptor == -1)
        return -1;
    uint16_t id = 0;
    // The board must identify itself before the descriptor is handed out. The descriptor form is
    // used because the index form would call this function again and recurse without end.
    if (_VDA_GET_SUBSYSTEM_ID(device_type, descriptor, &id) != 0) {
        close(descriptor);
        return -1;
    }
    // Entry 0 is accepted under any type from 1 to 12, so a board with ID 0x9050 opens as each of
    // them; board_kind is stricter later. The type was limited to 1 to 12 above, which keeps the
    // table index in range.
    if (id == device_type_subsys_id[0] || id == device_type_subsys_id[device_type])
        return descriptor;
    // Ownership passes to the caller only on a match, so the descriptor is released here.
    close(descriptor);
    return -1;
}

// Counterpart of VDA_OPEN_DEVICE for callers that keep a descriptor across several underscore
// calls.
uint32_t VDA_CLOSE_DEVICE(uint32_t device_type, int descriptor)
{
    // The descriptor is left alone for type 13, since the 0 given at open may be the process's
    // standard input.
    if (device_type == BOARD_PORTABLE)
        return 0;
    return close(descriptor) == 0 ? 0 : VTL_ERR_VDA_CLOSE;
}

// ---------------------------------------------------------------------------
// Bridge registers
// ---------------------------------------------------------------------------

uint32_t _VDA_LIST_INTERNAL_REGISTERS(uint32_t device_type, int descriptor, uint8_t out[FIP_PLX_REGISTERS_SIZE])
{
    FIP_DEVCTL_PLX_REGISTERS registers{};
    bool sent;
    uint32_t status = board_request(device_type, descriptor, Portable::Send, DCMD_FIP_LIST_INTERNAL_REGISTERS,
                                    &registers, &sent);
    if (status != 0 || !sent)
        return status;
    // out must hold FIP_PLX_REGISTERS_SIZE bytes. It is written only after a successful reply, so
    // on failure it keeps its old contents.
    memcpy(out, &registers, FIP_PLX_REGISTERS_SIZE);
    return 0;
}

uint32_t VDA_LIST_INTERNAL_REGISTERS(uint32_t device_type, uint16_t device_index, uint8_t out[FIP_PLX_REGISTERS_SIZE])
{
    // Type 13 is refused before the open because the descriptor form sends this command for any
    // type. Without this test the command would go to placeholder descriptor 0.
    if (device_type == BOARD_PORTABLE)
        return VTL_ERR_TN_NOT_IMPLEMENTED;
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_LIST_INTERNAL_REGISTERS(device_type, fd, out); });
}

uint32_t _VDA_RELOAD_INTERNAL_REGISTERS(uint32_t device_type, int descriptor)
{
    bool sent;
    // The command carries no data back, so the reply flag is needed only to satisfy board_request
    // and the status is the whole result.
    return board_request(device_type, descriptor, Portable::NotOffered, DCMD_FIP_RELOAD_INTERNAL_REGISTERS, nullptr,
                         &sent);
}

uint32_t VDA_RELOAD_INTERNAL_REGISTERS(uint32_t device_type, uint16_t device_index)
{
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_RELOAD_INTERNAL_REGISTERS(device_type, fd); });
}

uint32_t _VDA_PLX_WRITE_REGISTER(uint32_t device_type, int descriptor, uint32_t offset, uint32_t value)
{
    FIP_DEVCTL_PLX_WRITE request{offset, value};
    bool sent;
    return board_request(device_type, descriptor, Portable::NotOffered, DCMD_FIP_PLX_WRITE_REGISTER, &request, &sent);
}

uint32_t VDA_PLX_WRITE_REGISTER(uint32_t device_type, uint16_t device_index, uint32_t offset, uint32_t value)
{
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_PLX_WRITE_REGISTER(device_type, fd, offset, value); });
}

uint32_t _VDA_PLX_READ_REGISTER(uint32_t device_type, int descriptor, uint32_t offset, uint32_t *value)
{
    // The same field carries the register offset out and the register's value back, so the offset
    // is gone once the call succeeds.
    FIP_DEVCTL_U32 payload{offset};
    bool sent;
    uint32_t status =
        board_request(device_type, descriptor, Portable::NotOffered, DCMD_FIP_PLX_READ_REGISTER, &payload, &sent);
    // *value is stored only after a reply; on an error or for type 13, which gets
    // VTL_ERR_TN_NOT_IMPLEMENTED, it is unchanged.
    if (status != 0 || !sent)
        return status;
    *value = payload.value;
    return 0;
}

uint32_t VDA_PLX_READ_REGISTER(uint32_t device_type, uint16_t device_index, uint32_t offset, uint32_t *value)
{
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_PLX_READ_REGISTER(device_type, fd, offset, value); });
}

// ---------------------------------------------------------------------------
// EEPROM
// ---------------------------------------------------------------------------

uint32_t _VDA_CHECK_EEPROM(uint32_t device_type, int descriptor, uint8_t *status_out)
{
    FIP_DEVCTL_U32 payload{};
    bool sent;
    uint32_t status =
        board_request(device_type, descriptor, Portable::Nothing, DCMD_FIP_CHECK_EEPROM, &payload, &sent);
    // Type 13 leaves here with status 0 and *status_out untouched. Otherwise the low byte of the
    // 32-bit reply is what the caller gets.
    if (status != 0 || !sent)
        return status;
    *status_out = static_cast<uint8_t>(payload.value & 0xFF);
    return 0;
}

uint32_t VDA_CHECK_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t *status)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_CHECK_EEPROM(device_type, fd, status); });
}

// out needs 1 + 2 x count bytes: the number of data bytes first, then the words, high byte first.
// Reading one word therefore takes a 3-byte buffer, as read_word supplies.
uint32_t _VDA_READ_EEPROM(uint32_t device_type, int descriptor, uint8_t start, uint8_t count, uint8_t *out)
{
    uint32_t status = eeprom_range(start, count);
    if (status != 0)
        return status;
    FIP_DEVCTL_EEPROM_BLOCK block{};
    block.count = count;
    block.start = start;
    bool sent;
    status = board_request(device_type, descriptor, Portable::Nothing, DCMD_FIP_READ_EEPROM, &block, &sent);
    if (status != 0 || !sent)
        return status;
    // The driver answers in the request's buffer with a different layout, so the bytes are copied
    // into the reply structure before its fields are read.
    FIP_DEVCTL_EEPROM_READ reply;
    memcpy(&reply, &block, sizeof reply);
    // The caller's buffer holds 2 x count data bytes: never deliver more,
    // whatever the reply claims.
    size_t delivered = reply.bytes_read;
    if (delivered > 2u * count)
        delivered = 2u * count;
    // The range check limits count to 96, so at most 192 bytes are delivered and the number fits
    // in this one byte.
    out[0] = static_cast<uint8_t>(delivered);
    memcpy(out + 1, reply.data, delivered);
    return 0;
}

uint32_t VDA_READ_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t start, uint8_t count, uint8_t *out)
{
    // Checked before the open as well, so a bad range gives its own error even when no board can
    // be reached.
    uint32_t status = eeprom_range(start, count);
    if (status != 0)
        return status;
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_READ_EEPROM(device_type, fd, start, count, out); });
}

uint32_t _VDA_WRITE_EEPROM(uint32_t device_type, int descriptor, uint8_t start, uint8_t count, const uint8_t *data)
{
    uint32_t status = eeprom_range(start, count);
    if (status != 0)
        return status;
    FIP_DEVCTL_EEPROM_BLOCK block{};
    block.count = count;
    block.start = start;
    // With count 0 data may be null, and memcpy must not be given a null pointer even for a length
    // of 0. The command is still sent and the driver must then report 0 bytes written.
    if (count)
        memcpy(block.data, data, 2u * count);
    // At most 2 x 96 = 192 bytes are expected, so the cast to a byte loses nothing.
    return eeprom_write_request(device_type, descriptor, Portable::Nothing, DCMD_FIP_WRITE_EEPROM, &block,
                                static_cast<uint8_t>(2u * count));
}

uint32_t VDA_WRITE_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t start, uint8_t count,
                          const uint8_t *data)
{
    // The range is checked inside the descriptor form, after the open. Unlike VDA_READ_EEPROM, a
    // bad range on an unreachable board is reported as VTL_ERR_VDA_LOCAL_OPEN.
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_WRITE_EEPROM(device_type, fd, start, count, data); });
}

// ---------------------------------------------------------------------------
// RGB LED
// ---------------------------------------------------------------------------

uint32_t _VDA_GET_RGB_LED(uint32_t device_type, int descriptor, uint8_t *state)
{
    FIP_DEVCTL_U8 payload{};
    bool sent;
    uint32_t status = board_request(device_type, descriptor, Portable::Nothing, DCMD_FIP_GET_RGB_LED, &payload, &sent);
    if (status != 0 || !sent)
        return status;
    *state = payload.value;
    return 0;
}

uint32_t VDA_GET_RGB_LED(uint32_t device_type, uint16_t device_index, uint8_t *state)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_GET_RGB_LED(device_type, fd, state); });
}

uint32_t _VDA_SET_RGB_LED(uint32_t device_type, int descriptor, uint8_t state)
{
    FIP_DEVCTL_U8 payload{state};
    bool sent;
    // No byte count is compared as for the EEPROM writes: status 0 means that the driver accepted
    // the command, or that the type is 13 and nothing was sent.
    return board_request(device_type, descriptor, Portable::Nothing, DCMD_FIP_SET_RGB_LED, &payload, &sent);
}

uint32_t VDA_SET_RGB_LED(uint32_t device_type, uint16_t device_index, uint8_t state)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_SET_RGB_LED(device_type, fd, state); });
}

// ---------------------------------------------------------------------------
// Product number and card configuration
// ---------------------------------------------------------------------------

uint32_t _VDA_GET_PRODUCT_NUMBER(uint32_t device_type, int descriptor, uint32_t *number)
{
    uint8_t bytes[4] = {};
    bool sent;
    // Type 13 gets VTL_ERR_VDA_LOCAL_OPEN here rather than "not implemented". fill_device_conf
    // relies on that code to stop before it fills a record for this type.
    uint32_t status =
        board_request(device_type, descriptor, Portable::NoPath, DCMD_FIP_GET_PRODUCT_NUMBER, bytes, &sent);
    if (status != 0 || !sent)
        return status;
    // The four payload bytes are a little-endian number.
    *number = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return 0;
}

uint32_t VDA_GET_PRODUCT_NUMBER(uint32_t device_type, uint16_t device_index, uint32_t *number)
{
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_GET_PRODUCT_NUMBER(device_type, fd, number); });
}

uint32_t _VDA_SET_PRODUCT_NUMBER(uint32_t device_type, int descriptor, uint32_t number)
{
    // Low byte first, matching the read: 0x12345678 is sent as 0x78, 0x56, 0x34, 0x12. The card
    // configuration below uses the opposite order, so the two conversions must not be shared.
    uint8_t bytes[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                        static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    return eeprom_write_request(device_type, descriptor, Portable::NoPath, DCMD_FIP_SET_PRODUCT_NUMBER, bytes, 4);
}

uint32_t VDA_SET_PRODUCT_NUMBER(uint32_t device_type, uint16_t device_index, uint32_t number)
{
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_SET_PRODUCT_NUMBER(device_type, fd, number); });
}

uint32_t _VDA_GET_CARD_CONF(uint32_t device_type, int descriptor, uint32_t *conf)
{
    uint8_t bytes[4] = {};
    bool sent;
    uint32_t status =
        board_request(device_type, descriptor, Portable::NotOffered, DCMD_FIP_GET_CARD_CONF, bytes, &sent);
    if (status != 0 || !sent)
        return status;
    // Word 56 then word 57, each high byte first: most significant byte first.
    *conf = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
    return 0;
}

uint32_t VDA_GET_CARD_CONF(uint32_t device_type, uint16_t device_index, uint32_t *conf)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_GET_CARD_CONF(device_type, fd, conf); });
}

uint32_t _VDA_SET_CARD_CONF(uint32_t device_type, int descriptor, uint32_t conf)
{
    // High byte first, as the EEPROM words are: 0x12345678 is sent as 0x12, 0x34, 0x56, 0x78.
    uint8_t bytes[4] = {static_cast<uint8_t>(conf >> 24), static_cast<uint8_t>(conf >> 16),
                        static_cast<uint8_t>(conf >> 8), static_cast<uint8_t>(conf)};
    return eeprom_write_request(device_type, descriptor, Portable::NotOffered, DCMD_FIP_SET_CARD_CONF, bytes, 4);
}

uint32_t VDA_SET_CARD_CONF(uint32_t device_type, uint16_t device_index, uint32_t conf)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_SET_CARD_CONF(device_type, fd, conf); });
}

// ---------------------------------------------------------------------------
// PCI identifiers
// ---------------------------------------------------------------------------

uint32_t _VDA_GET_DEVICE_ID(uint32_t device_type, int descriptor, uint16_t *id)
{
    return get_identifier(device_type, descriptor, DCMD_FIP_GET_DEVICE_ID, id);
}

uint32_t VDA_GET_DEVICE_ID(uint32_t device_type, uint16_t device_index, uint16_t *id)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_GET_DEVICE_ID(device_type, fd, id); });
}

uint32_t _VDA_SET_DEVICE_ID(uint32_t device_type, int descriptor, uint16_t id)
{
    return set_identifier(device_type, descriptor, DCMD_FIP_SET_DEVICE_ID, id);
}

uint32_t VDA_SET_DEVICE_ID(uint32_t device_type, uint16_t device_index, uint16_t id)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_SET_DEVICE_ID(device_type, fd, id); });
}

uint32_t _VDA_GET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, int descriptor, uint16_t *id)
{
    return get_identifier(device_type, descriptor, DCMD_FIP_GET_SUBSYSTEM_VENDOR_ID, id);
}

uint32_t VDA_GET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, uint16_t device_index, uint16_t *id)
{
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_GET_SUBSYSTEM_VENDOR_ID(device_type, fd, id); });
}

uint32_t _VDA_SET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, int descriptor, uint16_t id)
{
    return set_identifier(device_type, descriptor, DCMD_FIP_SET_SUBSYSTEM_VENDOR_ID, id);
}

uint32_t VDA_SET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, uint16_t device_index, uint16_t id)
{
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_SET_SUBSYSTEM_VENDOR_ID(device_type, fd, id); });
}

uint32_t _VDA_GET_SUBSYSTEM_ID(uint32_t device_type, int descriptor, uint16_t *id)
{
    // VDA_OPEN_DEVICE calls this on the descriptor it has just opened, so it must not go through
    // per_call.
    return get_identifier(device_type, descriptor, DCMD_FIP_GET_SUBSYSTEM_ID, id);
}

uint32_t VDA_GET_SUBSYSTEM_ID(uint32_t device_type, uint16_t device_index, uint16_t *id)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_GET_SUBSYSTEM_ID(device_type, fd, id); });
}

uint32_t _VDA_SET_SUBSYSTEM_ID(uint32_t device_type, int descriptor, uint16_t id)
{
    return set_identifier(device_type, descriptor, DCMD_FIP_SET_SUBSYSTEM_ID, id);
}

uint32_t VDA_SET_SUBSYSTEM_ID(uint32_t device_type, uint16_t device_index, uint16_t id)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_SET_SUBSYSTEM_ID(device_type, fd, id); });
}

uint32_t _VDA_GET_REVISION_ID(uint32_t device_type, int descriptor, uint16_t *id)
{
    return get_identifier(device_type, descriptor, DCMD_FIP_GET_REVISION_ID, id);
}

uint32_t VDA_GET_REVISION_ID(uint32_t device_type, uint16_t device_index, uint16_t *id)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_GET_REVISION_ID(device_type, fd, id); });
}

uint32_t _VDA_SET_REVISION_ID(uint32_t device_type, int descriptor, uint16_t id)
{
    return set_identifier(device_type, descriptor, DCMD_FIP_SET_REVISION_ID, id);
}

uint32_t VDA_SET_REVISION_ID(uint32_t device_type, uint16_t device_index, uint16_t id)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_SET_REVISION_ID(device_type, fd, id); });
}

// ---------------------------------------------------------------------------
// FULLFIP2 reset line and FIELDUAL
// ---------------------------------------------------------------------------

uint32_t _VDA_FULLFIP_RESET(uint32_t device_type, int descriptor)
{
    bool sent;
    // No payload in either direction. For type 13 this succeeds without sending anything.
    return board_request(device_type, descriptor, Portable::Nothing, DCMD_FIP_FULLFIP_RESET, nullptr, &sent);
}

uint32_t VDA_FULLFIP_RESET(uint32_t device_type, uint16_t device_index)
{
    return per_call(device_type, device_index, [&](int fd) { return _VDA_FULLFIP_RESET(device_type, fd); });
}

uint32_t _VDA_FIELDUAL_GET_MEDIUM(uint32_t device_type, int descriptor, uint8_t *status_out)
{
    FIP_DEVCTL_U8 payload{};
    bool sent;
    uint32_t status =
        board_request(device_type, descriptor, Portable::Nothing, DCMD_FIP_FIELDUAL_GET_MEDIUM, &payload, &sent);
    // As with the other Portable::Nothing reads, type 13 returns 0 here and leaves *status_out as
    // it was.
    if (status != 0 || !sent)
        return status;
    *status_out = payload.value;
    return 0;
}

uint32_t VDA_FIELDUAL_GET_MEDIUM(uint32_t device_type, uint16_t device_index, uint8_t *status)
{
    return per_call(device_type, device_index,
                    [&](int fd) { return _VDA_FIELDUAL_GET_MEDIUM(device_type, fd, status); });
}

// ---------------------------------------------------------------------------
// Board identity
// ---------------------------------------------------------------------------

namespace {

// The sub-operations of the identity functions, on a descriptor the caller
// holds, or per call (each opening and closing "/dev/fip").
struct Board {
    uint32_t type;
    // Selects which of the next two fields counts: index when true, descriptor when false. The
    // other holds a filler value from by_index or by_descriptor.
    bool per_call;
    uint16_t index;
    // Borrowed from the caller; nothing in this structure closes it.
    int descriptor;

    uint32_t subsystem_id(uint16_t *id) const
    {
        // In the index form each such call opens and closes the device by itself, so an identity
        // function made of several steps does not hold the board between them.
        return per_call ? VDA_GET_SUBSYSTEM_ID(type, index, id) : _VDA_GET_SUBSYSTEM_ID(type, descriptor, id);
    }
    uint32_t card_conf(uint32_t *conf) const
    {
        return per_call ? VDA_GET_CARD_CONF(type, index, conf) : _VDA_GET_CARD_CONF(type, descriptor, conf);
    }
    uint32_t set_card_conf(uint32_t conf) const
    {
        return per_call ? VDA_SET_CARD_CONF(type, index, conf) : _VDA_SET_CARD_CONF(type, descriptor, conf);
    }
    uint32_t product_number(uint32_t *number) const
    {
        return per_call ? VDA_GET_PRODUCT_NUMBER(type, index, number)
                        : _VDA_GET_PRODUCT_NUMBER(type, descriptor, number);
    }
    uint32_t read_word(uint8_t word, uint16_t *value) const
    {
        // out[0] receives the byte count and the word follows in out[1] and out[2]: bytes 2, 0x02,
        // 0x03 give 0x0203. The zero start values stand in for bytes a short reply does not
        // deliver.
        uint8_t out[3] = {};
        uint32_t status = per_call ? VDA_READ_EEPROM(type, index, word, 1, out)
                                   : _VDA_READ_EEPROM(type, descriptor, word, 1, out);
        if (status == 0)
            *value = static_cast<uint16_t>(out[1] << 8 | out[2]);
        return status;
    }
    uint32_t write_word(uint8_t word, uint16_t value) const
    {
        // High byte first, the order read_word expects, so a value written here reads back
        // unchanged.
        const uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
        return per_call ? VDA_WRITE_EEPROM(type, index, word, 1, data)
                        : _VDA_WRITE_EEPROM(type, descriptor, word, 1, data);
    }
};

Board by_index(uint32_t type, uint16_t index)
{
    return Board{type, true, index, -1};
}

Board by_descriptor(uint32_t type, int descriptor)
{
    return Board{type, false, 0, descriptor};
}

// Card configuration bits.
constexpr uint32_t kConfSpeedShift = 1;
// Bits 1 and 2, mask 0x06. The stored code is the speed plus 1, and 0 means no speed is recorded.
constexpr uint32_t kConfSpeedMask = 0x3u << kConfSpeedShift;
constexpr uint32_t kConfImpedanceShift = 4;
// Bits 4 and 5, mask 0x30, holding the impedance code as it is.
constexpr uint32_t kConfImpedanceMask = 0x3u << kConfImpedanceShift;
// Bits 8 to 15: major in 13 to 15, minor in 9 to 12, third in bit 8.
constexpr uint32_t kConfVersionMask = 0xFF00u;

// Rejects types without a stored identity before any command is sent. Type 13 needs its own code,
// because a plain EEPROM read would return 0 for it with nothing read.
uint32_t identity_type(const Board &b)
{
    if (b.type < BOARD_PCI || b.type > BOARD_PORTABLE)
        return VTL_ERR_TN_NOT_IMPLEMENTED;
    if (b.type == BOARD_PORTABLE)
        return VTL_ERR_VDA_LOCAL_OPEN;
    // Only the descriptor form is tested, since by_index fills this field with -1 on purpose.
    if (!b.per_call && b.descriptor == -1)
        return VTL_ERR_VDA_INVALID_HANDLE;
    return 0;
}

// Form9050 boards are read from the card configuration bits, Typed boards from EEPROM words 88 to
// 90. The setters write both places.
enum class BoardKind { Form9050, Typed };

// Checks the type and tells which kind of board stores the identity.
uint32_t board_kind(const Board &b, BoardKind *kind)
{
    uint32_t status = identity_type(b);
    if (status != 0)
        return status;
    uint16_t id = 0;
    status = b.subsystem_id(&id);
    if (status != 0)
        return status;
    // ID 0x9050 counts only under BOARD_PCI here, although VDA_OPEN_DEVICE accepts it for types 1
    // to 12. Under another type it ends in VTL_ERR_VDA_SUBSYSTEM_ID, which keeps the device scan
    // from listing one board several times.
    if (b.type == BOARD_PCI && id == device_type_subsys_id[0])
        *kind = BoardKind::Form9050;
    else if (id == device_type_subsys_id[b.type])
        *kind = BoardKind::Typed;
    else
        return VTL_ERR_VDA_SUBSYSTEM_ID;
    return 0;
}

uint32_t read_speed(const Board &b, uint32_t *speed)
{
    BoardKind kind;
    uint32_t status = board_kind(b, &kind);
    if (status != 0)
        return status;
    if (kind == BoardKind::Form9050) {
        uint32_t conf = 0;
        status = b.card_conf(&conf);
        if (status != 0)
            return status;
        // Configuration 0x04 gives (0x04 & 0x06) >> 1 = 2, so speed 1. Codes 1 to 3 yield speeds 0
        // to 2; code 0 is an error, which also keeps the subtraction from wrapping.
        uint32_t code = (conf & kConfSpeedMask) >> kConfSpeedShift;
        if (code == 0)
            return VTL_ERR_VDA_FIP_SPEED;
        *speed = code - 1;
        return 0;
    }
    uint16_t word = 0;
    status = b.read_word(kWordSpeedImpedance, &word);
    if (status != 0)
        return status;
    // A typed board stores the speed itself, without the plus 1, in the high byte of word 88.
    // Values 0 to 3 are valid, one more than the configuration bits can express.
    uint32_t code = word >> 8;
    if (code > 3)
        return VTL_ERR_VDA_FIP_SPEED;
    *speed = code;
    return 0;
}

uint32_t read_impedance(const Board &b, uint32_t *impedance)
{
    BoardKind kind;
    uint32_t status = board_kind(b, &kind);
    if (status != 0)
        return status;
    uint32_t code;
    if (kind == BoardKind::Form9050) {
        uint32_t conf = 0;
        status = b.card_conf(&conf);
        if (status != 0)
            return status;
        code = (conf & kConfImpedanceMask) >> kConfImpedanceShift;
    } else {
        uint16_t word = 0;
        status = b.read_word(kWordSpeedImpedance, &word);
        if (status != 0)
            return status;
        code = word & 0xFFu;
    }
    // One limit covers both sources: the two-bit field and the full low byte of word 88 can each
    // hold codes above the last known impedance. *impedance is not changed in that case.
    if (code > IMPEDANCE_120)
        return VTL_ERR_VDA_FIP_IMPEDANCE;
    *impedance = code;
    return 0;
}

uint32_t read_version(const Board &b, uint8_t *major, uint8_t *minor, uint8_t *third)
{
    BoardKind kind;
    uint32_t status = board_kind(b, &kind);
    if (status != 0)
        return status;
    // Configuration 0x4500 splits into major 2 (bits 13 to 15), minor 2 (bits 9 to 12) and third 1
    // (bit 8).
    if (kind == BoardKind::Form9050) {
        uint32_t conf = 0;
        status = b.card_conf(&conf);
        if (status != 0)
            return status;
        *major = static_cast<uint8_t>((conf >> 13) & 0x7u);
        *minor = static_cast<uint8_t>((conf >> 9) & 0xFu);
        *third = static_cast<uint8_t>((conf >> 8) & 0x1u);
        return 0;
    }
    uint16_t word = 0;
    status = b.read_word(kWordMajor, &word);
    if (status != 0)
        return status;
    *major = static_cast<uint8_t>(word & 0xFFu);
    // major is already stored when this second word is read, so a failure here returns an error
    // with *major changed and the other two outputs untouched.
    status = b.read_word(kWordMinorThird, &word);
    if (status != 0)
        return status;
    *minor = static_cast<uint8_t>(word >> 8);
    *third = static_cast<uint8_t>(word & 0xFFu);
    return 0;
}

// Writes word 88 (speed high byte, impedance low byte) and the card
// configuration bits `mask` with `bits`.
uint32_t write_speed_impedance(const Board &b, uint32_t speed, uint32_t impedance, uint32_t mask, uint32_t bits)
{
    // Word 88 holds both values and is replaced as a whole, which is why the setters read the
    // value they are not changing first.
    uint32_t status = b.write_word(kWordSpeedImpedance, static_cast<uint16_t>((speed & 0xFFu) << 8 | (impedance & 0xFFu)));
    if (status != 0)
        return status;
    // The configuration is read back so that bits outside mask survive the write. Word 88 is
    // already written by now, so a failure from here on leaves the two copies different.
    uint32_t conf = 0;
    status = b.card_conf(&conf);
    if (status != 0)
        return status;
    return b.set_card_conf((conf & ~mask) | (bits & mask));
}

uint32_t set_speed(const Board &b, uint32_t speed)
{
    if (b.type == BOARD_PORTABLE)
        return VTL_ERR_VDA_LOCAL_OPEN;
    uint32_t impedance = 0;
    // The current impedance is needed to rebuild word 88. This read also verifies type and
    // subsystem ID, so nothing is written to a board that does not match.
    uint32_t status = read_impedance(b, &impedance);
    if (status != 0)
        return status;
    // speed + 1, capped at 3 (without wrapping for the largest codes).
    uint32_t code = speed >= 2 ? 3 : speed + 1;
    // Speed 1 becomes code 2 and bits 0x04. Speed 3 is capped to code 3, the same bits as speed 2,
    // while word 88 keeps the 3.
    return write_speed_impedance(b, speed, impedance, kConfSpeedMask, code << kConfSpeedShift);
}

uint32_t set_impedance(const Board &b, uint32_t impedance)
{
    if (b.type == BOARD_PORTABLE)
        return VTL_ERR_VDA_LOCAL_OPEN;
    uint32_t speed = 0;
    // The speed must be readable first. On a Form9050 board with speed bits 0 this stops with
    // VTL_ERR_VDA_FIP_SPEED, so there the speed has to be set before the impedance.
    uint32_t status = read_speed(b, &speed);
    if (status != 0)
        return status;
    // Impedance 2 becomes bits 0x20; write_speed_impedance cuts the shifted value to the two mask
    // bits.
    return write_speed_impedance(b, speed, impedance, kConfImpedanceMask, impedance << kConfImpedanceShift);
}

uint32_t set_version(const Board &b, uint8_t major, uint8_t minor, uint8_t third)
{
    // Needed here because board_kind is not called: for type 13 the EEPROM write below would
    // return 0 without sending anything.
    if (b.type == BOARD_PORTABLE)
        return VTL_ERR_VDA_LOCAL_OPEN;
    uint32_t status = b.write_word(kWordMajor, major);
    if (status != 0)
        return status;
    status = b.write_word(kWordMinorThird, static_cast<uint16_t>(minor << 8 | third));
    if (status != 0)
        return status;
    uint32_t conf = 0;
    status = b.card_conf(&conf);
    if (status != 0)
        return status;
    // Each number is capped to its field, so a large one cannot spill into its neighbour: 2, 2, 1
    // gives 0x4500, and 9, 20, 5 gives 0xFF00. Words 89 and 90 keep the uncapped numbers.
    uint32_t version = static_cast<uint32_t>(major > 7 ? 7 : major) << 13 |
                       static_cast<uint32_t>(minor > 15 ? 15 : minor) << 9 | (third ? 1u : 0u) << 8;
    return b.set_card_conf((conf & ~kConfVersionMask) | version);
}

// A result that ends the filling of a device record: the board cannot be
// reached under this type, or is of another type.
bool ends_device_conf(uint32_t status)
{
    return status == VTL_ERR_VDA_LOCAL_OPEN || status == VTL_ERR_VDA_SUBSYSTEM_ID;
}

uint32_t fill_device_conf(const Board &b, FIP_DEVICECONF *record)
{
    // These markers stay in the record when a read fails without ending the fill, so a caller can
    // tell a missing value from a real one even though the result is 0.
    uint32_t speed = FIP_SPEED_NOT_READ;
    uint32_t impedance = FIP_IMPEDANCE_NOT_READ;
    uint8_t version[3] = {0, 0, 0};
    uint32_t status;

    if (b.per_call || b.descriptor != -1) {
        uint32_t number = 0;
        status = b.product_number(&number);
        if (ends_device_conf(status))
            return status;
        // Stored before the remaining checks, so a call that fails later can still have changed
        // this field of the record.
        if (status == 0)
            record->product_number = number;
    }
    // The first step that runs board_kind. A 0x9050 board opened under a type other than BOARD_PCI
    // passes the product number read and is turned away here.
    status = read_version(b, &version[0], &version[1], &version[2]);
    if (ends_device_conf(status))
        return status;
    status = read_speed(b, &speed);
    if (ends_device_conf(status))
        return status;
    status = read_impedance(b, &impedance);
    if (ends_device_conf(status))
        return status;

    // Reached even when some reads failed with other codes; their fields then hold the start
    // values. A record of its own is complete only when these assignments have run.
    record->device_type = b.type;
    if (b.per_call)
        record->device_index = static_cast<uint8_t>(b.index);
    else
        record->device_handle = static_cast<uint32_t>(b.descriptor);
    memcpy(record->device_version, version, sizeof version);
    record->fip_speed = speed;
    record->fip_impedance = impedance;
    return 0;
}

// Tries every device type 1 to 13 at indexes 1 to 4.
void scan_devices(FIP_DEVICECONF *list, uint8_t *count)
{
    *count = 0;
    // At most 13 x 4 = 52 combinations, so the byte counter cannot overflow. Type 13 ends with
    // VTL_ERR_VDA_LOCAL_OPEN, and indexes above 1 are refused at the open.
    for (uint32_t type = BOARD_PCI; type <= BOARD_PORTABLE; ++type) {
        for (uint8_t index = 1; index <= 4; ++index) {
            FIP_DEVICECONF scratch;
            // Cleared on every pass, since an attempt that failed can leave a product number
            // behind that must not reach the next record.
            memset(&scratch, 0, sizeof scratch);
            if (VDA_GET_DEVICECONF(type, index, &scratch) != 0)
                continue;
            // Entries are packed without gaps in the order found. No capacity is passed in, so the
            // caller must provide room for all boards the scan finds; a null list only counts
            // them.
            if (list)
                memcpy(&list[*count], &scratch, sizeof scratch);
            ++*count;
        }
    }
}

}  // namespace

uint32_t VDA_GET_FIP_SPEED(uint32_t device_type, uint16_t device_index, uint32_t *speed)
{
    // Index form: the board is opened once to identify it and again for the value itself.
    return read_speed(by_index(device_type, device_index), speed);
}

uint32_t _VDA_GET_FIP_SPEED(uint32_t device_type, int descriptor, uint32_t *speed)
{
    return read_speed(by_descriptor(device_type, descriptor), speed);
}

uint32_t VDA_GET_FIP_IMPEDANCE(uint32_t device_type, uint16_t device_index, uint32_t *impedance)
{
    return read_impedance(by_index(device_type, device_index), impedance);
}

uint32_t _VDA_GET_FIP_IMPEDANCE(uint32_t device_type, int descriptor, uint32_t *impedance)
{
    return read_impedance(by_descriptor(device_type, descriptor), impedance);
}

uint32_t VDA_SET_FIP_SPEED(uint32_t device_type, uint16_t device_index, uint32_t speed)
{
    return set_speed(by_index(device_type, device_index), speed);
}

uint32_t _VDA_SET_FIP_SPEED(uint32_t device_type, int descriptor, uint32_t speed)
{
    return set_speed(by_descriptor(device_type, descriptor), speed);
}

uint32_t VDA_SET_FIP_IMPEDANCE(uint32_t device_type, uint16_t device_index, uint32_t impedance)
{
    return set_impedance(by_index(device_type, device_index), impedance);
}

uint32_t _VDA_SET_FIP_IMPEDANCE(uint32_t device_type, int descriptor, uint32_t impedance)
{
    return set_impedance(by_descriptor(device_type, descriptor), impedance);
}

uint32_t VDA_GET_VERSION(uint32_t device_type, uint16_t device_index, uint8_t *major, uint8_t *minor, uint8_t *third)
{
    return read_version(by_index(device_type, device_index), major, minor, third);
}

uint32_t _VDA_GET_VERSION(uint32_t device_type, int descriptor, uint8_t *major, uint8_t *minor, uint8_t *third)
{
    return read_version(by_descriptor(device_type, descriptor), major, minor, third);
}

uint32_t VDA_SET_VERSION(uint32_t device_type, uint16_t device_index, uint8_t major, uint8_t minor, uint8_t third)
{
    return set_version(by_index(device_type, device_index), major, minor, third);
}

uint32_t _VDA_SET_VERSION(uint32_t device_type, int descriptor, uint8_t major, uint8_t minor, uint8_t third)
{
    return set_version(by_descriptor(device_type, descriptor), major, minor, third);
}

uint32_t VDA_GET_DEVICECONF(uint32_t device_type, uint8_t device_index, FIP_DEVICECONF *record)
{
    // A result of 0 does not mean that every value was read; check speed and impedance against
    // their "not read" markers.
    return fill_device_conf(by_index(device_type, device_index), record);
}

uint32_t _VDA_GET_DEVICECONF(uint32_t device_type, int descriptor, FIP_DEVICECONF *record)
{
    return fill_device_conf(by_descriptor(device_type, descriptor), record);
}

// Runs the full scan with all its opens and reads, and returns 0 even when no board is found; the
// result is in *count.
uint32_t VDA_GET_DEVICES_NUMBER(uint8_t *count)
{
    scan_devices(nullptr, count);
    return 0;
}

// Scans again instead of reusing an earlier count, so the number of entries written can differ
// from what VDA_GET_DEVICES_NUMBER returned before.
uint32_t VDA_GET_DEVICES_LIST(FIP_DEVICECONF *list, uint8_t *count)
{
    scan_devices(list, count);
    return 0;
}
