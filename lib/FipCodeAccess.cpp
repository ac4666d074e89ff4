// FIPCODE command layer: each FIP_ function is one device control request on the
// calling thread's "/dev/fip" descriptor.
//
// Common steps of every function, in this order:
//   1. its own argument check;
//   2. descriptor and device type from the thread's context;
//   3. (medium read only) the controller memory layout and its network block;
//   4. the transfer record is allocated (12 when that fails);
//   5. device type 13 has no transport;
//   6. one devctl() with a buffer of the code's size: the request at its start,
//      zeros after it. A failed call, or a handler result other than 0 (the driver
//      stopped the command early), gives 0x30009000; the validation's result
//      "never operational" gives 0x30004008;
//   7. the reply, from the start of the buffer: status mapping and the
//      function's own processing.
//
// The user variable of an access key is found the way the builder numbered the
// keys (from 11 on, in configuration order, variables on a system identifier
// getting none). A key without a record reads as a variable without promptness
// and refreshment checks (and is then not a time variable).

#include <devctl.h>
#include <stdlib.h>
#include <string.h>

#include <tarnova/conversion.h>
#include <tarnova/fipcode.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/vda.h>

#include "internal.h"

namespace {

constexpr uint32_t kNoDescriptor = 0xFFFFFFFFu;
constexpr uint32_t kNoTransportType = 13;   // BOARD_PORTABLE
constexpr uint32_t kLastDeviceType = 13;
constexpr uint32_t kOutOfMemory = 12;
constexpr uint16_t kRedundancyWord = 13;    // FIP_Redundancy in the network block

// The record kept for one exchange.
struct FIP_TRANSFER {
    // Request and reply point at the same exchange buffer, so the reply overwrites the request.
    // Anything needed from the request afterwards has to be kept elsewhere.
    uint8_t *request;
    uint8_t *reply;
    uint32_t request_length;
    uint32_t reply_length;
    uint32_t received_length;
};

// The exchange buffer of one command.
struct Exchange {
    uint32_t code;
    uint8_t buffer[FIP_DCMD_BUFFER_MAX];

    // size() depends on code, which is initialised before this body runs. Zeroing size() bytes is
    // what lets put() skip a null source and still send defined data. Bytes past size() stay
    // uninitialised, so offsets have to remain within the size of the code in use.
    explicit Exchange(uint32_t c) : code(c) { memset(buffer, 0, size()); }
    uint32_t size() const { return FIP_DCMD_BUFFER_SIZE(code); }
    // Multi-byte arguments are stored byte by byte, low byte first, whatever the host order or
    // alignment: 0x1234 at offset 0 becomes 34 12.
    void put16(uint32_t at, uint16_t v) {
        buffer[at] = (uint8_t)(v & 0xFF);
        buffer[at + 1] = (uint8_t)(v >> 8);
    }
    void put32(uint32_t at, uint32_t v) {
        for (uint32_t i = 0; i < 4; i++) buffer[at + i] = (uint8_t)(v >> (8 * i));
    }
    // A null source is not an error here: the field keeps the zeros set by the constructor, so a
    // write command called with a null pointer sends zeros.
    void put(uint32_t at, const void *data, uint32_t length) {
        if (data != NULL) memcpy(buffer + at, data, length);
    }
    // Reads low byte first, the mirror of put16. Some replies carry their words high byte first,
    // and their functions combine the bytes themselves instead of calling this.
    uint16_t get16(uint32_t at) const { return (uint16_t)(buffer[at] | (buffer[at + 1] << 8)); }
};

struct Device {
    int fd;
    uint32_t type;
};

// Step 2.
uint32_t fip_device(Device *device)
{
    uint32_t handle = getTLSDeviceHandle();
    uint32_t type = getTLSDeviceType();
    // Type 13 passes this check although it has no transport. It is turned down later in
    // fip_transfer, so that case gives VTL_ERR_IOCTL_OUTPUT and not a thread storage error.
    if (handle == kNoDescriptor || type > kLastDeviceType) return VTL_ERR_FCA_THREAD_STORAGE;
    device->fd = (int)handle;
    device->type = type;
    return 0;
}

// Steps 4 to 6.
uint32_t fip_transfer(const Device &device, Exchange *x, uint32_t request_length,
                      uint32_t reply_length)
{
    // The record lives for this one call. All outcomes after the allocation meet at the single
    // free() below, so a new branch should set result and not return early.
    FIP_TRANSFER *transfer = (FIP_TRANSFER *)malloc(sizeof(FIP_TRANSFER));
    if (transfer == NULL) return kOutOfMemory;
    transfer->request = x->buffer;
    transfer->reply = x->buffer;
    transfer->request_length = request_length;
    transfer->reply_length = reply_length;
    transfer->received_length = 0;

    uint32_t result = 0;
    if (device.type == kNoTransportType) {
        result = VTL_ERR_IOCTL_OUTPUT;
    } else {
        int handler_result = 0;
        // Success needs both a zero return from devctl() and a zero handler result. The whole
        // buffer size of the code is passed, not request_length, which is just noted in the
        // record.
        int err = devctl(device.fd, (int)x->code, x->buffer, x->size(), &handler_result);
        // The not-operational result has to be tested before the general failure branch, since it
        // is non-zero too and would otherwise be reported as VTL_ERR_IOCTL.
        if (err == 0 && handler_result == FIP_DEVCTL_RESULT_NOT_OPERATIONAL) {
            result = VTL_ERR_FCA_NOT_OPERATIONAL;
        } else if (err != 0 || handler_result != 0) {
            result = VTL_ERR_IOCTL;
        } else {
            transfer->received_length = reply_length;
        }
    }
    free(transfer);
    return result;
}

// A status byte with bit 7 set is a refusal carrying the microcode's report code.
uint32_t fip_status_of(uint8_t status)
{
    // With bit 7 clear the result is VTL_OK whatever the lower bits hold. Those bits can still
    // carry information, such as the promptness flag that the variable reads pick out of the same
    // byte.
    return (status & FIP_DEVCTL_STATUS_FAILED) ? VTL_FIPCODE_STATUS(status) : VTL_OK;
}

// Steps 2 and 4 to 6 for a command whose reply starts with a status byte,
// which is then mapped.
uint32_t fip_command(Exchange *x, uint32_t request_length, uint32_t reply_length)
{
    Device device;
    uint32_t result = fip_device(&device);
    if (result != 0) return result;
    result = fip_transfer(device, x, request_length, reply_length);
    if (result != 0) return result;
    // Byte 0 is read after a successful transfer, when it belongs to the reply. Before that it
    // still holds the request's first byte, for example the low byte of an access key.
    return fip_status_of(x->buffer[0]);
}

// Shared path for commands made of one 16-bit argument and answered by a lone status byte.
uint32_t fip_arg16(uint32_t code, uint16_t value)
{
    Exchange x(code);
    x.put16(0, value);
    return fip_command(&x, 2, 1);
}

uint32_t fip_no_arg(uint32_t code)
{
    Exchange x(code);
    return fip_command(&x, 0, 1);
}

// The promptitude and refreshment types of the user variable behind an access
// key; both 0 when the key has none.
struct VarChecks {
    // The zero defaults are the result for a missing thread block as well as for a key that
    // matches no variable, so callers need no separate error path.
    uint8_t promptitude_type = 0;
    uint8_t refreshment_type = 0;
};

VarChecks fip_var_checks(uint16_t access_key)
{
    VarChecks checks;
    const FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    uint16_t index;
    // The null test on block has to come first because its two configuration pointers are read for
    // the lookup. index is used only when the lookup succeeds, as nothing else sets it.
    if (block != NULL && tarnova::variable_of_access_key(block->fipuser_conf, block->fipcode_conf, access_key, &index)) {
        const FIP_USERVAR &variable = block->fipuser_conf->variables[index];
        checks.promptitude_type = variable.promptitude_type;
        checks.refreshment_type = variable.refreshment_type;
    }
    return checks;
}

template <typename T> void store(T *out, T value)
{
    if (out != NULL) *out = value;
}

// Bits 0 and 2 must both be set; other bits are ignored. Status 0x05 or 0x07 gives 1, while 0x04
// or 0x01 gives 0.
uint8_t refreshed(uint8_t refresh_status) { return (refresh_status & 5) == 5 ? 1 : 0; }

// FIP_READ_VAR and FIP_READ_VAR_SVF. Reply: status, u16 size, PDU type,
// length byte, value.
uint32_t fip_read_var(uint32_t code, uint16_t access_key, FIP_VAR_VALUE *out, uint8_t *promptness,
                      uint8_t *refreshment)
{
    // Both flags are cleared before anything can fail, so a caller never sees values left from an
    // earlier read.
    store<uint8_t>(promptness, 0);
    store<uint8_t>(refreshment, 0);
    FIP_VAR_VALUE scratch;
    // A null out is replaced by a local record, so the length checks and the flags work the same
    // for a caller that wants just promptness or refreshment.
    FIP_VAR_VALUE *value = out != NULL ? out : &scratch;

    Exchange x(code);
    x.put16(0, access_key);
    uint32_t result = fip_command(&x, 2, 3 + FIP_VAR_SIZED_MAX);
    if (result != 0) return result;

    uint8_t status = x.buffer[0];
    uint16_t size = x.get16(1);
    // The bound is tested before the size is trusted for the copy further down. The reply was
    // requested with room for the 3 leading bytes plus this maximum.
    if (size > FIP_VAR_SIZED_MAX) return VTL_ERR_FCA_SIZE16;
    value->pdu_type = x.buffer[3];
    value->length = x.buffer[4];
    // The size counts the PDU type and the length byte as well as the value, hence the 2: a value
    // of 8 bytes comes with size 10. A size of 0 gives -2, which matches no length byte. On a
    // mismatch the PDU type and length have already been written to the caller's record.
    if ((int)size - 2 != (int)value->length) return VTL_ERR_FCA_SIZE16;
    memcpy(value->value, x.buffer + 5, value->length);

    const VarChecks checks = fip_var_checks(access_key);
    const bool has_refresh_status = checks.refreshment_type != 0;
    // The last value byte is the refreshment status: an empty value has none
    // (checked before any flag is set, so both stay 0 on this failure too).
    if (has_refresh_status && value->length == 0) return VTL_ERR_FCA_SIZE16;
    // The status bit counts only for a variable configured with a promptness check; for others the
    // flag stays 0 even when the bit is set.
    if (checks.promptitude_type != 0 && (status & FIP_DEVCTL_STATUS_PROMPT))
        store<uint8_t>(promptness, 1);
    if (has_refresh_status) {
        // The trailing status byte is moved out of the value: a received length of 9 puts value[8]
        // in refresh_status, zeroes that byte and leaves a length of 8. The caller's length
        // therefore covers application data alone.
        uint8_t last = (uint8_t)(value->length - 1);
        value->refresh_status = value->value[last];
        value->value[last] = 0;
        value->length = last;
        store<uint8_t>(refreshment, refreshed(value->refresh_status));
    }
    return 0;
}

// Frame time in microseconds of a value of `length` bytes at a speed code.
uint32_t fip_frame_time(uint8_t speed, uint32_t length)
{
    // Each frame is charged 50 bits on top of its data, and the product is truncated to whole
    // microseconds. A value of 8 bytes is 114 bits: 3648 at speed 0, 114 at speed 1, 45 at speed 2
    // and 22 at speed 3. Unlisted speed codes count as one microsecond per bit.
    double bits = (double)(length * 8 + 50);
    switch (speed) {
    case 0: return (uint32_t)(bits * 32);
    case 2: return (uint32_t)(bits * 0.4);
    case 3: return (uint32_t)(bits * 0.2);
    default: return (uint32_t)bits;
    }
}

// Self tests: 1 passed, 0 failed. `page`, when given, is written to page 1 first.
bool fip_self_test(Exchange *x, uint32_t request_length, uint32_t reply_length,
                   const uint8_t *page)
{
    Device device;
    if (fip_device(&device) != 0) return false;
    // The page is written before the test command because the test works on what the page holds. A
    // refusal of this write by the microcode also fails the test, since FIP_WRITE_PHY maps the
    // status byte.
    if (page != NULL && FIP_WRITE_PHY(1, page) != 0) return false;
    // Goes straight to fip_transfer and not through fip_command: the self-test replies have raw
    // data at byte 0, and mapping it as a status would turn a data byte such as 0xCD or 0xDC into
    // a refusal.
    return fip_transfer(device, x, request_length, reply_length) == 0;
}

}  // namespace

extern "C" {

uint32_t FIP_START_CIRCUIT(void) { return fip_arg16(DCMD_FIP_START, FIP_START_ARGUMENT); }

uint32_t FIP_VALID_CIRCUIT(void)
{
    Exchange x(DCMD_FIP_VALID);
    uint32_t result = fip_command(&x, 0, 2);
    if (result != 0) return result;
    // The command can succeed while the circuit is not ready: byte 0 reports on the request, and
    // bit 0 of byte 1 on the circuit.
    return (x.buffer[1] & 0x01) ? 0 : VTL_ERR_FCA_NOT_OPERATIONAL;
}

uint32_t FIP_NOISE_MANAGEMENT(uint8_t on)
{
    return fip_arg16(DCMD_FIP_NOISE_MANAGEMENT, on != 0 ? 1 : 0);
}

uint32_t FIP_GET_MEDIUM(FIP_MEDIUM_STATUS *medium)
{
    Device device;
    uint32_t result = fip_device(&device);
    if (result != 0) return result;
    // Both layout checks come before the exchange, so a thread without a loaded configuration gets
    // its error without any command reaching the driver.
    if (getTLSFipCodeConf() == NULL) return VTL_ERR_FCA_NOMEM_CODECONF;
    const uint16_t *network = getTLSNetworkConf();
    if (network == NULL) return VTL_ERR_FCA_NOMEM_CODECONF;

    Exchange x(DCMD_FIP_GET_MEDIUM);
    result = fip_transfer(device, &x, 0, 1 + sizeof(FIP_MEDIUM_STATUS));
    if (result != 0) return result;
    result = fip_status_of(x.buffer[0]);
    if (result != 0) return result;

    FIP_MEDIUM_STATUS words;
    memcpy(&words, x.buffer + 1, sizeof words);
    // The count is in 16-bit words, so the byte size is halved. The swap is done on a local copy,
    // which also avoids an unaligned access, as the reply starts at the odd offset 1.
    LsbMsbToMsbLsb(sizeof words / 2, &words);
    if (medium != NULL) memcpy(medium, &words, sizeof words);
    // A non-zero redundancy word ends the read with the controller's own status words. With zero,
    // the FIELDUAL status is asked for separately and replaces that one field.
    if (network[kRedundancyWord] != 0) return 0;

    uint8_t fieldual = 0;
    result = _VDA_FIELDUAL_GET_MEDIUM(device.type, device.fd, &fieldual);
    // On this failure the caller's record already holds the controller's words, with
    // FIELDUAL_Status as it came in the reply.
    if (result != 0) return result;
    if (medium != NULL) medium->FIELDUAL_Status = fieldual;
    return 0;
}

uint32_t FIP_VALID_MEDIUM(uint8_t mode, uint16_t value)
{
    Device device;
    uint32_t result = fip_device(&device);
    if (result != 0) return result;
    // The network block is not read here, but its absence stops the command before the driver is
    // called, with the same code 12 as a failed allocation.
    if (getTLSNetworkConf() == NULL) return kOutOfMemory;

    // Mode 1 addresses the controller; any other mode value selects the FIELDUAL command.
    Exchange x(mode == 1 ? DCMD_FIP_VALID_MEDIUM : DCMD_FIP_FIELDUAL_VALID_MEDIUM);
    x.put16(0, value);
    result = fip_transfer(device, &x, 2, 1);
    if (result != 0) return result;
    // The FIELDUAL answers with its status register, which says nothing about
    // the request's outcome.
    return mode == 1 ? fip_status_of(x.buffer[0]) : 0;
}

uint32_t FIP_WRITE_PHY(uint16_t page, const uint8_t *data)
{
    if (page > FIP_PAGE_MAX) return VTL_ERR_FCA_PAGE_NUMBER;
    Exchange x(DCMD_FIP_W_PHY);
    x.put16(0, page);
    // A page write has a fixed size: data must provide FIP_PAGE_DATA_SIZE bytes, or be null to
    // clear the page.
    x.put(2, data, FIP_PAGE_DATA_SIZE);
    return fip_command(&x, sizeof(FIP_DEVCTL_PAGE), 1);
}

uint32_t FIP_READ_PHY(uint16_t page, uint8_t *data)
{
    if (page > FIP_PAGE_MAX) return VTL_ERR_FCA_PAGE_NUMBER;
    Exchange x(DCMD_FIP_R_PHY);
    x.put16(0, page);
    uint32_t result = fip_command(&x, 2, 1 + FIP_PAGE_DATA_SIZE);
    // The page content follows the status byte, and is copied only on success, so a failed read
    // leaves the caller's buffer as it was. With a null data the command still runs and its result
    // is returned.
    if (result == 0 && data != NULL) memcpy(data, x.buffer + 1, FIP_PAGE_DATA_SIZE);
    return result;
}

uint32_t FIP_WRITE_WORD(uint32_t address, uint16_t value)
{
    if (address > FIP_WORD_ADDRESS_MAX) return VTL_ERR_FCA_ADDRESS;
    Exchange x(DCMD_FIP_W_WORD);
    // The request is the 32-bit address at offset 0 followed by the word at offset 4, both low
    // byte first, six bytes in all.
    x.put32(0, address);
    x.put16(4, value);
    return fip_command(&x, 6, 1);
}

uint32_t FIP_READ_WORD(uint32_t address, uint16_t *value)
{
    if (address > FIP_WORD_ADDRESS_MAX) return VTL_ERR_FCA_ADDRESS;
    Exchange x(DCMD_FIP_R_WORD);
    x.put32(0, address);
    uint32_t result = fip_command(&x, 4, 3);
    if (result == 0) store<uint16_t>(value, x.get16(1));
    return result;
}

uint32_t FIP_WRITE_DESC(uint32_t address, const uint16_t *words)
{
    if (address > FIP_WORD_ADDRESS_MAX) return VTL_ERR_FCA_ADDRESS;
    Exchange x(DCMD_FIP_W_DESC);
    x.put32(0, address);
    // The descriptor words are copied as they lie in memory, without the byte-wise conversion that
    // put16 does, so the caller supplies them in the order the controller expects.
    x.put(4, words, 2 * FIP_DESC_WORDS);
    return fip_command(&x, 4 + 2 * FIP_DESC_WORDS, 1);
}

uint32_t FIP_WRITE_VAR(uint16_t access_key, const uint8_t *value)
{
    Exchange x(DCMD_FIP_W_VAR);
    x.put16(0, access_key);
    // FIP_VAR_WRITE_SIZE bytes are read from value whatever the variable's real length, so the
    // caller's buffer must be at least that large.
    x.put(2, value, FIP_VAR_WRITE_SIZE);
    return fip_command(&x, 2 + FIP_VAR_WRITE_SIZE, 1);
}

uint32_t FIP_READ_VAR(uint16_t access_key, FIP_VAR_VALUE *value, uint8_t *promptness,
                      uint8_t *refreshment)
{
    return fip_read_var(DCMD_FIP_R_VAR, access_key, value, promptness, refreshment);
}

uint32_t FIP_READ_VAR_SVF(uint16_t access_key, FIP_VAR_VALUE *value, uint8_t *promptness,
                          uint8_t *refreshment)
{
    return fip_read_var(DCMD_FIP_R_VAR_SVF, access_key, value, promptness, refreshment);
}

// Reply: status, u16 size, u16 counter, PDU type, length byte L, value; a time
// variable's value ends with a 4-byte time stamp and the refreshment status.
uint32_t FIP_READ_VAR_TIME(uint16_t access_key, FIP_VAR_TIME_VALUE *out, uint32_t *time_stamp,
                           uint32_t *frame_time, uint32_t *delay, uint32_t *total_time,
                           uint8_t *promptness, uint8_t *refreshment)
{
    // The two flags are zeroed at entry, but the four time outputs are not touched until the
    // variable has proved to be a time variable. On an earlier return they keep the caller's
    // values.
    store<uint8_t>(promptness, 0);
    store<uint8_t>(refreshment, 0);
    FIP_VAR_TIME_VALUE scratch;
    FIP_VAR_TIME_VALUE *value = out != NULL ? out : &scratch;

    Exchange x(DCMD_FIP_R_VAR_TIME);
    x.put16(0, access_key);
    uint32_t result = fip_command(&x, 2, 3 + FIP_VAR_TIME_SIZED_MAX);
    if (result != 0) return result;

    uint8_t status = x.buffer[0];
    uint16_t size = x.get16(1);
    uint16_t counter = x.get16(3);
    if (size > FIP_VAR_TIME_SIZED_MAX) return VTL_ERR_FCA_SIZE16;
    value->pdu_type = x.buffer[5];
    value->length = x.buffer[6];
    uint32_t L = value->length;
    // This reply has a 2-byte counter in front of the PDU type and length byte, and the size
    // counts all four: a value of 13 bytes comes with size 17.
    if ((int)size - 4 != (int)L) return VTL_ERR_FCA_SIZE16;
    memcpy(value->value, x.buffer + 7, L);

    const VarChecks checks = fip_var_checks(access_key);
    // Refreshment type 2 alone marks a time variable. Other non-zero types have a refreshment
    // status in the plain reads but are refused here as not being time variables.
    const bool time_variable = checks.refreshment_type == 2;
    // Time stamp and refreshment status need five bytes (checked before any
    // flag is set, so both stay 0 on this failure).
    if (time_variable && L < 5) return VTL_ERR_FCA_SIZE16;
    if (checks.promptitude_type != 0 && (status & FIP_DEVCTL_STATUS_PROMPT))
        store<uint8_t>(promptness, 1);
    // By now the value, its full length and the promptness flag have been delivered, so a caller
    // getting this error still has the data, with no trailing bytes removed.
    if (!time_variable) return VTL_ERR_FCA_NOT_TIME_VAR;

    const uint8_t *v = value->value;
    // The last five bytes are the stamp and then the status. With L = 13 the data is v[0] to v[7],
    // the stamp v[8] to v[11] and the status v[12].
    value->refresh_status = v[L - 1];
    store<uint8_t>(refreshment, refreshed(value->refresh_status));
    value->time_stamp = (uint32_t)v[L - 5] | ((uint32_t)v[L - 4] << 8) |
                        ((uint32_t)v[L - 3] << 16) | ((uint32_t)v[L - 2] << 24);
    // The separate output has another byte order than the record: each pair is read high byte
    // first and the second pair becomes the upper half. Stamp bytes 11 22 33 44 give 0x33441122
    // here and 0x44332211 in the record, so the two are not interchangeable.
    store<uint32_t>(time_stamp, ((uint32_t)v[L - 5] << 8 | v[L - 4]) |
                                    (((uint32_t)v[L - 3] << 8 | v[L - 2]) << 16));
    // The delay is the thread's slot value times the counter from the reply; a slot value of 2 and
    // a counter of 30 give 60.
    uint32_t delay_value = (uint32_t)getTLSTSlot() * counter;
    // L still includes the five trailing bytes here, as they travelled in the frame too: for L =
    // 13 the time is based on 154 bits. Shortening the length before this line would make the
    // result too small.
    uint32_t frame = fip_frame_time(getTLSSpeed(), L);
    store<uint32_t>(delay, delay_value);
    store<uint32_t>(frame_time, frame);
    store<uint32_t>(total_time, frame + delay_value);
    // The trailer is erased and then cut off, so L = 13 leaves a length of 8 and zeros behind the
    // data. This has to follow the stamp decoding, because v points into the same array.
    memset(value->value + L - 5, 0, 5);
    value->length = (uint8_t)(L - 5);
    return 0;
}

uint32_t FIP_READ_LSTPRESENT(uint8_t *list)
{
    Exchange x(DCMD_FIP_R_LPRESENT);
    uint32_t result = fip_command(&x, 0, 1 + FIP_LSTPRESENT_SIZE);
    if (result == 0 && list != NULL) memcpy(list, x.buffer + 1, FIP_LSTPRESENT_SIZE);
    return result;
}

uint32_t FIP_SEND_APER(uint16_t access_key, uint8_t urgent)
{
    Exchange x(DCMD_FIP_SEND_APER);
    x.put16(0, access_key);
    // Only the exact value 1 selects the urgent code; 0 and any value above 1 give 0xC1.
    x.buffer[2] = urgent == 1 ? 0xC0 : 0xC1;
    return fip_command(&x, 3, 1);
}

uint32_t FIP_PURGE_APER(uint8_t selector)
{
    Exchange x(DCMD_FIP_PURGE_APER);
    x.buffer[0] = selector;
    return fip_command(&x, 1, 1);
}

uint32_t FIP_READ_EVT(uint16_t *event_code, uint16_t *parameter)
{
    Exchange x(DCMD_FIP_R_EVT);
    uint32_t result = fip_command(&x, 0, 5);
    if (result != 0) return result;
    // Event words arrive high byte first, unlike the sizes read with get16: bytes 12 34 become
    // 0x1234.
    store<uint16_t>(event_code, (uint16_t)(x.buffer[1] * 256 + x.buffer[2]));
    store<uint16_t>(parameter, (uint16_t)(x.buffer[3] * 256 + x.buffer[4]));
    return 0;
}

uint32_t FIP_ACQ_EOC(uint16_t value)
{
    // Just 0 and 1 are accepted, and other values are refused before the driver is called.
    if (value > 1) return VTL_ERR_FCA_ACK_EOC;
    return fip_arg16(DCMD_FIP_ACQ_EOC, value);
}

uint32_t FIP_WRITE_MSG(uint16_t channel, const FIP_MSG_FRAME *frame, uint8_t *status)
{
    if (channel > FIP_MSG_CHANNEL_MAX) return VTL_ERR_FCA_CHANNEL;
    Exchange x(DCMD_FIP_W_MSG);
    x.put16(0, channel);
    x.put(2, frame, sizeof(FIP_MSG_FRAME));
    uint32_t result = fip_command(&x, 2 + sizeof(FIP_MSG_FRAME), 1);
    // The raw status is handed out on success alone, so its bit 7 is always clear here. The
    // remaining bits would otherwise be lost, as the return value is then 0.
    if (result == 0) store<uint8_t>(status, x.buffer[0]);
    return result;
}

uint32_t FIP_READ_MSG(FIP_MSG_FRAME *frame)
{
    Exchange x(DCMD_FIP_R_MSG);
    uint32_t result = fip_command(&x, 0, 1 + sizeof(FIP_MSG_FRAME));
    if (result != 0 || frame == NULL) return result;
    memcpy(frame, x.buffer + 1, sizeof(FIP_MSG_FRAME));
    // Two header fields of a received frame are converted in place in the caller's record; the
    // rest is delivered as it was received. FIP_WRITE_MSG does no such conversion, so a frame that
    // was read cannot be taken as ready to send without looking at these fields.
    Swap16(&frame->control);
    Swap16(&frame->length);
    return 0;
}

uint32_t FIP_PURGE_MSG(uint16_t channel, uint16_t *count, uint16_t *words)
{
    if (channel > FIP_MSG_CHANNEL_MAX) return VTL_ERR_FCA_CHANNEL;
    Exchange x(DCMD_FIP_PURGE_MSG);
    x.put16(0, channel);
    uint32_t result = fip_command(&x, 2, 3 + 2 * FIP_PURGE_MSG_WORDS_MAX);
    if (result != 0) return result;
    uint16_t n = x.get16(1);
    // The count comes from the reply and sets the length of the copy, so it is bounded first.
    // After this failure neither output has been written.
    if (n > FIP_PURGE_MSG_WORDS_MAX) return VTL_ERR_FCA_SIZE16;
    store<uint16_t>(count, n);
    // Copies 2 bytes per word, 6 bytes for a count of 3, without changing the byte order. The
    // caller's array should have room for FIP_PURGE_MSG_WORDS_MAX words, because the count is not
    // known in advance.
    if (words != NULL) memcpy(words, x.buffer + 3, 2u * n);
    return 0;
}

uint32_t FIP_START_BA(uint16_t macrocycle_address)
{
    return fip_arg16(DCMD_FIP_START_BA, macrocycle_address);
}

uint32_t FIP_STOP_BA(void) { return fip_no_arg(DCMD_FIP_STOP_BA); }

uint32_t FIP_CONTINUE_BA(uint16_t argument) { return fip_arg16(DCMD_FIP_CONTINUE_BA, argument); }

uint32_t FIP_CHANGE_MACROCYCLE(uint16_t macrocycle_address)
{
    return fip_arg16(DCMD_FIP_CHANGE_MAC, macrocycle_address);
}

uint32_t FIP_SYNCHRO_BA(void) { return fip_no_arg(DCMD_FIP_SYNC_BA); }

uint32_t FIP_CHANGE_PARAM_BA(uint64_t parameter)
{
    Exchange x(DCMD_FIP_CHANGE_PARAM);
    // Low half first, then high half, which makes a plain little-endian 64-bit value:
    // 0x1122334455667788 is sent as 88 77 66 55 44 33 22 11.
    x.put32(0, (uint32_t)parameter);
    x.put32(4, (uint32_t)(parameter >> 32));
    return fip_command(&x, FIP_BA_PARAM_SIZE, 1);
}

uint8_t FIP_TEST_W_FIFO(void)
{
    static const uint8_t pattern[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Exchange x(DCMD_FIP_TST_WFIFO);
    x.put(0, pattern, sizeof pattern);
    if (!fip_self_test(&x, sizeof pattern, 1, NULL)) return 0;
    // The test passes when bit 3 of the returned byte is clear, the reverse of FIP_TEST_IRQ, where
    // a set bit means success.
    return (x.buffer[0] & 0x08) == 0 ? 1 : 0;
}

uint8_t FIP_TEST_R_FIFO(void)
{
    // The bytes CD AB are the word 0xABCD low byte first, the order get16 uses when the reply is
    // compared below. The rest of the page is zero.
    uint8_t page[FIP_PAGE_DATA_SIZE] = {0xCD, 0xAB};
    Exchange x(DCMD_FIP_TST_RFIFO);
    if (!fip_self_test(&x, 0, 2, page)) return 0;
    return x.get16(0) == 0xABCD ? 1 : 0;
}

uint8_t FIP_TEST_IRQ(void)
{
    Exchange x(DCMD_FIP_TST_IRQ);
    if (!fip_self_test(&x, 0, 1, NULL)) return 0;
    return (x.buffer[0] & 0x20) ? 1 : 0;
}

uint8_t FIP_TEST_REGISTERS(void)
{
    Exchange x(DCMD_FIP_TST_REG);
    x.buffer[0] = 0xDC;
    x.buffer[1] = 0xBA;
    if (!fip_self_test(&x, 2, 2, NULL)) return 0;
    // The two bytes are compared one by one in the order they were sent, so the result does not
    // depend on how a word is stored.
    return x.buffer[0] == 0xDC && x.buffer[1] == 0xBA ? 1 : 0;
}

uint8_t FIP_TEST_TIMERS(void)
{
    uint8_t page[FIP_PAGE_DATA_SIZE] = {0};
    Exchange x(DCMD_FIP_TST_TIMER);
    x.put16(0, 0xFFFE);
    if (!fip_self_test(&x, 2, 2, page)) return 0;
    // The count is high byte first although the start value 0xFFFE was sent low byte first. A
    // reply of 06 40 is 1600, the middle of the accepted range 1590 to 1610, both ends included.
    uint32_t count = x.buffer[0] * 256u + x.buffer[1];
    return count >= 1590 && count <= 1610 ? 1 : 0;
}

}  // extern "C"

// ---- controller memory diagnostics ----
//
// Bench printouts of the controller memory and of the station's times. They
// read the thread's board and records and write nothing to either.

#include <stdio.h>

#include <tarnova/context.h>
#include <tarnova/dump.h>

namespace {

// Controller addresses count 16-bit words, so dividing an address by 64 gives its page: 0x2000 is
// page 128.
constexpr uint32_t kPageWords = 64;
constexpr uint32_t kPageCount = FIP_PAGE_MAX + 1u;

// Network configuration words the zone dump uses.
enum : unsigned {
    kNetBase0 = 0,
    kNetBase1 = 1,
    kNetPageLibUser = 5,
    kNetPageLibRec = 6,
    kNetPageLibEmi = 7,
    kNetFifoRec = 16,
    kNetFifoEmi0 = 20,
    kNetFifoEmi8 = 28,
    kNetBaBase = 32,
    kNetBaFifoAmtrq = 33,
    kNetBaFifoUatrq = 34,
    kNetBaFifoNatrq = 35,
};

uint32_t pages_of(uint32_t words)
{
    // Rounds up, so a partly filled page is dumped as well: 0 words need 0 pages, 64 need 1 and 65
    // need 2.
    return (words + kPageWords - 1) / kPageWords;
}

// Page dumps of pages first up to, not including, end. Pages past the
// controller memory cannot be read and print nothing, so the walk stops there.
void dump_pages(uint32_t first, uint32_t end)
{
    // Zone ends are computed from configuration words and can lie past the memory. The limit also
    // keeps the cast to 16 bits below from wrapping round to low pages. A first at or beyond end
    // prints nothing.
    if (end > kPageCount)
        end = kPageCount;
    for (uint32_t p = first; p < end; ++p)
        test_read_page_by_phy(static_cast<uint16_t>(p));
}

}  // namespace

extern "C" {

void test_read_page_by_phy(uint16_t page)
{
    uint8_t area[FIP_PAGE_DATA_SIZE] = {0};
    // A failed read prints nothing at all, so a gap in a zone dump means that the page could not
    // be read, not that it was empty.
    if (FIP_READ_PHY(page, area) != 0)
        return;
    for (uint32_t i = 0; i < kPageWords; ++i) {
        unsigned word = area[2 * i] + 256u * area[2 * i + 1];
        // A new row starts every 16 words with the word address of its first entry, giving four
        // rows per page. Page 128 starts its rows at 00002000h, 00002010h, 00002020h and
        // 00002030h.
        if (i % 16 == 0)
            printf("\n Adr(%08xh) ", static_cast<unsigned>(page * kPageWords + i));
        printf("%04xh ", word);
    }
    printf("\n");
}

void test_read_fipcode_conf_fullfip_memory(void)
{
    // Only an installed configuration has zones to show; nothing is created here.
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    // Each pointer is tested before the next is followed, so a thread without a block, a layout or
    // a network block ends up with a null net and returns quietly.
    const FIPCODE_CONF *code = block ? block->fipcode_conf : nullptr;
    const uint16_t *net = code ? code->network_conf : nullptr;
    if (!net)
        return;

    printf("\n//** MSG_TAB_SEGMENT - MSG_TAB_SEGMENT: 0x%08x <=> mem_page: %d\n", 0x100u, 4);
    dump_pages(4, 8);

    printf("\n//** FIP_NETWORK_CONF - FIP_CONF_RESEAU: 0x%08x <=> mem_page: %d\n", 0x2000u, 128);
    dump_pages(128, 129);

    // Only the low 10 bits of this word are the base; the upper bits are masked off before
    // scaling. The unit is 1024 words, or 16 pages: a base of 3 gives address 0xC00, page 48, and
    // the four write pages 48 to 51.
    uint32_t base0 = net[kNetBase0] & 0x3FFu;
    uint32_t fdt = base0 * 1024u;
    printf("\n//** FDT Zone - <FDT_Begin_Ptr> x 400h: 0x%08x <=> mem_page: %d\n", fdt, static_cast<int>(fdt / 64));
    printf("1 page ecriture: %ld \n", static_cast<long>(base0 * 16 + 0));
    printf("2 page ecriture: %ld \n", static_cast<long>(base0 * 16 + 1));
    printf("3 page ecriture: %ld \n", static_cast<long>(base0 * 16 + 2));
    printf("4 page ecriture: %ld \n", static_cast<long>(base0 * 16 + 3));
    // The printed address comes from the network block, while the pages dumped come from the
    // layout record. Comparing the heading with the first row shows whether the two agree.
    uint32_t first = static_cast<uint32_t>(code->fip_config_id_addr / 64);
    dump_pages(first, first + code->fdt_size / 64);

    uint32_t var_zone = net[kNetBase1] * 1024u;
    printf("\n//** FIP_CONFIG_VAR Zone - <FIP_Base_1> x 400h: 0x%08x <=> mem_page: %d\n", var_zone,
           static_cast<int>(var_zone / 64));
    puts("//** FIP_CONFIG_VAR Zone - Variable Descriptor Table");
    uint32_t v = static_cast<uint32_t>(code->fip_config_var_addr / 64);
    dump_pages(v, v + code->vdt_size_page_mult / 64);

    puts("\n//** FIP_CONFIG_VAR Zone - Message FIFO Reception");
    printf("//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Rec start address: 0x%lx\n",
           net[kNetFifoRec] + code->fip_config_var_addr);
    // The FIFO words are offsets from the variable zone, so the zone's page is added to each. The
    // reception area has no size of its own here: it runs up to the page where the first emission
    // FIFO starts.
    dump_pages(v + net[kNetFifoRec] / 64u, v + net[kNetFifoEmi0] / 64u);

    puts("\n//** FIP_CONFIG_VAR Zone - Message FIFO Emission");
    for (unsigned c = 0; c <= kNetFifoEmi8 - kNetFifoEmi0; ++c)
        printf("//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Emi_%u start address: 0x%lx\n", c,
               net[kNetFifoEmi0 + c] + code->fip_config_var_addr);
    // The last emission FIFO has no successor to mark its end, so its size is added to its start
    // page. The loop above includes both ends and prints nine start addresses, numbered 0 to 8.
    dump_pages(v + net[kNetFifoEmi0] / 64u, v + net[kNetFifoEmi8] / 64u + pages_of(FIP_MSG_FIFO_WORDS));

    uint32_t ba_zone = net[kNetBaBase] * 1024u;
    printf("\n//** FIP_CONFIG_BA Zone - <BA_Base_B> x 400h: 0x%08x <=> mem_page: %d\n", ba_zone,
           static_cast<int>(ba_zone / 64));
    puts("\n//** FIP_CONFIG_BA Zone - BA_TESTP_ANTIDUP");
    uint32_t a = static_cast<uint32_t>(code->fip_config_ba_addr / 64);
    dump_pages(a + 2, a + 10);

    puts("\n//** FIP_CONFIG_BA Zone - BA_FIFOs");
    printf("//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_AMTRQ start address: 0x%lx\n",
           net[kNetBaFifoAmtrq] + code->fip_config_ba_addr);
    printf("//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_UATRQ start address: 0x%lx\n",
           net[kNetBaFifoUatrq] + code->fip_config_ba_addr);
    printf("//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_NATRQ start address: 0x%lx\n",
           net[kNetBaFifoNatrq] + code->fip_config_ba_addr);
    dump_pages(a + net[kNetBaFifoAmtrq] / 64u, a + net[kNetBaFifoNatrq] / 64u + pages_of(FIP_MSG_FIFO_WORDS));

    puts("\n//** FIP_CONFIG_BA Zone - Macrocyle 1 (BA Program)");
    uint32_t m = static_cast<uint32_t>(code->fip_prog_ba1_addr / 64);
    // The antiduplication table starts on the first page boundary after the program: a program of
    // 130 words takes 3 pages, so the table begins at page m + 3. The second macrocycle is laid
    // out in the same way.
    uint32_t next = m + pages_of(code->ba_mac1_prog_size);
    dump_pages(m, next);
    puts("\n//** FIP_CONFIG_BA Zone - Macrocyle 1 (Antiduplication Table)");
    dump_pages(next, next + pages_of(code->ba_mac1_antidup_size));

    puts("\n//** FIP_CONFIG_BA Zone - Macrocyle 2 (BA Program)");
    m = static_cast<uint32_t>(code->fip_prog_ba2_addr / 64);
    next = m + pages_of(code->ba_mac2_prog_size);
    dump_pages(m, next);
    puts("\n//** FIP_CONFIG_BA Zone - Macrocyle 2 (Antiduplication Table)");
    dump_pages(next, next + pages_of(code->ba_mac2_antidup_size));

    static const struct { unsigned word; const char *format; } kUserPages[] = {
        {kNetPageLibUser, "\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_User> x 40h: 0x%08x <=> mem_page: %d\n"},
        {kNetPageLibRec, "\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_Rec> x 40h: 0x%08x <=> mem_page: %d\n"},
        {kNetPageLibEmi, "\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_Emi> x 40h: 0x%08x <=> mem_page: %d\n"},
    };
    // Each of these network words is already a page number and not a 1024-word base, hence the
    // factor 64 for the address and a dump of exactly one page.
    for (const auto &zone : kUserPages) {
        uint32_t page = net[zone.word];
        printf(zone.format, page * 64u, static_cast<int>(page));
        dump_pages(page, page + 1);
    }
}

void test_fipuserconf_times(void)
{
    uint8_t speed = getTLSSpeed();
    uint8_t t_slot = getTLSTSlot();
    uint8_t frame_type = getTLSFrameType();

    // Bit time in microseconds, silence unit and turn-around unit per speed.
    static const struct { const char *line; float tbit, ct1, ct2; } kSpeeds[] = {
        {"speed            : 31.25 kb/s", 32.0f, 1024.0f, 128.0f},
        {"speed            : 1 Mb/s", 1.0f, 5.0f, 0.625f},
        {"speed            : 2.5 Mb/s", 0.4f, 4.0f, 0.5f},
        {"speed            : 5 Mb/s", 0.2f, 4.0f, 0.5f},
    };
    // These stay zero for an unknown speed, so the silence and turn-around lines are still
    // printed, with zero results.
    float tbit = 0, ct1 = 0, ct2 = 0;
    if (speed < 4) {
        puts(kSpeeds[speed].line);
        tbit = kSpeeds[speed].tbit;
        ct1 = kSpeeds[speed].ct1;
        ct2 = kSpeeds[speed].ct2;
    } else {
        puts("speed            : unknown");
    }

    static const char *const kFrameTypes[] = {"frame_type       : FIP", "frame_type       : WorldFIP",
                                              "frame_type       : SlowFIP"};
    puts(frame_type < 3 ? kFrameTypes[frame_type] : "frame_type       : unknown");

    // Rows: t_slot code; columns: speed 0, speed 1, speed 2 or 3.
    static const char *const kSlots[4][3] = {
        {"tslot_time       : 100 us", "tslot_time       : 62.5 us", "tslot_time       : 50 us"},
        {"tslot_time       : 400 us", "tslot_time       : 250 us", "tslot_time       : 200 us"},
        {"tslot_time       : 1000 us", "tslot_time       : 625 us", "tslot_time       : 500 us"},
        {"tslot_time       : 4000 us", "tslot_time       : 2500 us", "tslot_time       : 2000 us"},
    };
    if (t_slot < 4 && speed < 4)
        puts(kSlots[t_slot][speed < 2 ? speed : 2]);
    else
        puts("tslot_time       : unknown");

    float silence = static_cast<float>(getTLSSilence()) * ct1;
    printf("silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = %f (+/- %f)\n",
           static_cast<double>(silence), tbit * 0.25);
    // The printed time adds 1.25 bit times to this product. At 1 Mb/s a turn-around of 10 gives 10
    // * 0.625 + 1.25 = 7.5 microseconds, with a tolerance of 0.25.
    float turn = static_cast<float>(getTLSTurnAround()) * ct2;
    printf("turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = %f (+/- %f)\n",
           tbit * 1.25 + static_cast<double>(turn), tbit * 0.25);
}

}  // extern "C"

// ===========================================================================
// Loading and unloading a configuration (station lifecycle)
// ===========================================================================

#include <errno.h>
#include <stdio.h>

#include <tarnova/install.h>
#include <tarnova/tn.h>

#include "internal.h"

namespace {

constexpr uint16_t kMemoryPages = 2048;  // controller memory cleared on load and unload

// Writes a page of zeros to every page, in rising order.
uint32_t clear_controller_memory()
{
    // The writes go through FIP_WRITE_PHY and so use the descriptor in the thread's storage, which
    // has to be set before this runs. The first failing page ends the loop, leaving the later
    // pages uncleared.
    static const uint8_t zeros[FIP_PAGE_DATA_SIZE] = {};
    for (uint16_t page = 0; page < kMemoryPages; ++page) {
        uint32_t status = FIP_WRITE_PHY(page, zeros);
        if (status != VTL_OK)
            return status;
    }
    return VTL_OK;
}

}  // namespace

uint32_t tarnova::load_conf(FIP_DEVICECONF *device, FIP_USERCONF *conf, bool *stored)
{
    *stored = false;

    puts("LOAD CONFIGURATION");
    puts("step 1 / 8 \n-> FIP_DEVICECONF TLS STORAGE");
    FIP_DEVICECONF *own = getTLSFipDeviceConf();
    // The fields are copied into the thread's own record because the page writes and commands
    // below take their descriptor from there. When both pointers name the same record there is
    // nothing to copy.
    if (device && own && device != own) {
        own->device_type = device->device_type;
        own->device_index = device->device_index;
        own->device_is_used = device->device_is_used;
        own->device_handle = device->device_handle;
    }
    // The resets go to the board of the given record, else to the thread's.
    FIP_DEVICECONF *board = device ? device : own;

    puts("step 2 / 8 \n-> VDA_FULLFIP_RESET");
    if (!board)
        return VTL_ERR_FCA_DEVICE_CONF;
    // Type and descriptor are kept in locals for the resets and the close further down, so those
    // steps do not depend on the board record after the installation has run.
    const uint32_t device_type = board->device_type;
    const int descriptor = static_cast<int>(board->device_handle);
    uint32_t status = _VDA_FULLFIP_RESET(device_type, descriptor);
    if (status != VTL_OK)
        return status;

    puts("step 3 / 8 \n-> FULLFIP CLEAN MEMORY");
    status = clear_controller_memory();
    if (status != VTL_OK)
        return status;

    puts("step 4 / 8 \n-> LOAD_FIPCODE");
    // A null conf is not refused until step 5, so by then the board has been reset and its memory
    // cleared. A failure inside this block returns directly, as no configuration has been stored
    // yet.
    if (conf) {
        uint16_t failed_record = 0;
        status = LOAD_FIPCODE(conf, &failed_record);
        if (status != VTL_OK)
            return status;
    }

    puts("step 5 / 8 \n-> FIP_USERCONF TLS STORAGE");
    if (!conf) {
        puts("step 8 / 8 \n-> VDA_FULLFIP_RESET");
        // The result of UNLOAD_CONF is ignored in the failure paths: the caller gets the error
        // that stopped the load, not a later one from the clean-up.
        UNLOAD_CONF();
        return VTL_ERR_FCA_USER_CONF;
    }
    // From here on the thread's storage refers to conf. *stored records that this happened and
    // stays true if a later step fails, even though the clean-up then clears the configuration
    // again.
    status = setTLSFipUserConf(conf);
    if (status != VTL_OK) {
        puts("step 8 / 8 \n-> VDA_FULLFIP_RESET");
        UNLOAD_CONF();
        return status;
    }
    *stored = true;

    // A layout record that an earlier call created on first use holds no
    // table; it makes room for the new one.
    clearTLSFipCodeConf();
    // calloc and not malloc, so the tables of the new layout start out null and its sizes zero
    // until the installation fills them in.
    auto *layout = static_cast<FIPCODE_CONF *>(calloc(1, sizeof(FIPCODE_CONF)));
    if (!layout) {
        // Nothing of the thread's board and configuration stays: close the
        // descriptor before its record goes (unless the record marks it in
        // use elsewhere), and the run-time context, which points into the
        // configuration, with the configuration.
        if (!board->device_is_used)
            VDA_CLOSE_DEVICE(device_type, descriptor);
        clearTLSFipDeviceConf();
        clearTLSFipContext();
        clearTLSFipUserConf();
        return ENOMEM;
    }
    puts("step 6 / 8 \n-> FIPCODE_CONF TLS STORAGE");
    // The new layout has to be in the thread's storage before the next step: INSTALL_FIPCODE_CONF
    // takes no arguments and so works from what the thread holds, the user configuration from step
    // 5 included.
    setTLSFipCodeConf(layout);

    puts("step 7 / 8 \n-> INSTALL_FIPCODE_CONF");
    uint32_t installed = INSTALL_FIPCODE_CONF();

    puts("step 8 / 8 \n-> VDA_FULLFIP_RESET");
    if (installed != VTL_OK) {
        UNLOAD_CONF();
        return installed;
    }
    // The second reset comes after the installation has succeeded. If it fails, the complete
    // configuration is unloaded again, so an error return does not leave a half-started station
    // behind.
    status = _VDA_FULLFIP_RESET(device_type, descriptor);
    if (status != VTL_OK) {
        UNLOAD_CONF();
        return status;
    }
    return VTL_OK;
}

uint32_t LOAD_CONF(FIP_DEVICECONF *device, FIP_USERCONF *conf)
{
    // The callback test is made here and not in tarnova::load_conf, so internal callers of that
    // function have to make sure themselves that they are not inside a callback.
    if (tarnova::inside_callback())
        return VTL_ERR_TN_TRANSFER_IN_PROGRESS;
    bool stored = false;
    return tarnova::load_conf(device, conf, &stored);
}

uint32_t UNLOAD_CONF(void)
{
    if (!getTLSFipDeviceConf())
        return VTL_ERR_FCA_THREAD_STORAGE;
    if (tarnova::inside_callback())
        return VTL_ERR_TN_TRANSFER_IN_PROGRESS;
    uint32_t status = _VDA_FULLFIP_RESET(getTLSDeviceType(), static_cast<int>(getTLSDeviceHandle()));
    if (status != VTL_OK)
        return status;
    // The records are dropped only after the board has been reset and cleared. An error in either
    // step leaves them in place, so the thread still has its configuration and the call can be
    // repeated.
    status = clear_controller_memory();
    if (status != VTL_OK)
        return status;
    // The device record is not among those cleared: the descriptor stays open and a later
    // LOAD_CONF can use the same board, even with a null device argument.
    clearTLSFipCodeConf();
    clearTLSFipUserConf();
    clearTLSFipContext();
    return VTL_OK;
}
