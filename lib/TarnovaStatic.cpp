// The application interface: station lifecycle and board-level calls.
#include <tarnova/tn.h>

#include <tarnova/conf.h>
#include <tarnova/fipcode.h>
#include <tarnova/fipcontext.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/vda.h>

#include "internal.h"

namespace {

constexpr uint32_t kPortableBoard = 13;  // no path through "/dev/fip"

// Command word of the medium validation that ends a run.
constexpr uint16_t kValidMediumCommand = 0x75;

// The five self-tests in the order they run, with the code of each failure.
struct SelfTest {
    uint8_t (*run)(void);
    uint32_t failure;
};

const SelfTest kSelfTests[] = {
    {FIP_TEST_W_FIFO, VTL_ERR_TN_FIFO_WRITE_TEST},   {FIP_TEST_R_FIFO, VTL_ERR_TN_FIFO_READ_TEST},
    {FIP_TEST_IRQ, VTL_ERR_TN_IRQ_TEST},             {FIP_TEST_REGISTERS, VTL_ERR_TN_REGISTERS_TEST},
    {FIP_TEST_TIMERS, VTL_ERR_TN_TIMERS_TEST},
};

// Starts the loaded station: controller start, self-tests, circuit
// validation, noise management, medium validation.
uint32_t start_station()
{
    uint32_t status = FIP_START_CIRCUIT();
    if (status != VTL_OK)
        return status;
    for (const SelfTest &test : kSelfTests)
        if (!test.run())
            return test.failure;
    status = FIP_VALID_CIRCUIT();
    if (status != VTL_OK)
        return status;
    status = FIP_NOISE_MANAGEMENT(1);
    if (status != VTL_OK)
        return status;
    return FIP_VALID_MEDIUM(0, kValidMediumCommand);
}

// The descriptor the calling thread holds for this board, or -1. A record
// without a descriptor (none, or a failed open) never serves.
int own_descriptor(uint32_t device_type, uint8_t device_index)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block || !block->fipdevice_conf)
        return -1;
    const FIP_DEVICECONF *own = block->fipdevice_conf;
    if (own->device_handle == 0 || own->device_handle == FIP_NO_DEVICE_HANDLE)
        return -1;
    if (own->device_type != device_type || own->device_index != device_index)
        return -1;
    return static_cast<int>(own->device_handle);
}

}  // namespace

uint32_t TN_DEVICE_OPEN(uint32_t device_type, uint8_t device_index)
{
    if (device_type == kPortableBoard)
        return VTL_ERR_VDA_OPEN;
    if (tarnova::inside_callback())
        return VTL_ERR_TN_TRANSFER_IN_PROGRESS;

    // The descriptor the thread still holds from an earlier open.
    bool close_old = false;
    uint32_t old_type = 0;
    int old_descriptor = -1;
    if (FIPCODEACCESS_TLS *block = getTLSFipCodeAccess(); block && block->fipdevice_conf) {
        const FIP_DEVICECONF *old = block->fipdevice_conf;
        if (old->device_handle != FIP_NO_DEVICE_HANDLE && !old->device_is_used) {
            close_old = true;
            old_type = old->device_type;
            old_descriptor = static_cast<int>(old->device_handle);
        }
    }

    if (initTLS() != VTL_OK) {
        // The old records are gone with the old block: nothing could close
        // the old descriptor any more.
        if (close_old)
            VDA_CLOSE_DEVICE(old_type, old_descriptor);
        return VTL_ERR_TLS_INIT;
    }

    int descriptor = VDA_OPEN_DEVICE(device_type, device_index);
    if (close_old)
        VDA_CLOSE_DEVICE(old_type, old_descriptor);

    FIP_DEVICECONF *device = getTLSFipDeviceConf();
    if (!device) {
        if (descriptor != -1)
            VDA_CLOSE_DEVICE(device_type, descriptor);
        return VTL_ERR_TLS_INIT;
    }
    device->device_type = device_type;
    device->device_index = device_index;
    device->device_is_used = 0;
    device->device_handle = static_cast<uint32_t>(descriptor);
    return descriptor == -1 ? VTL_ERR_VDA_OPEN : VTL_OK;
}

uint32_t TN_DEVICE_CLOSE(void)
{
    if (!getTLSFipDeviceConf())
        return VTL_ERR_FCA_THREAD_STORAGE;
    if (tarnova::inside_callback())
        return VTL_ERR_TN_TRANSFER_IN_PROGRESS;

    // A configuration still loaded: its run-time context points into the user
    // configuration released below, so it goes first, with the layout record.
    // The board is left alone.
    if (FIPCODEACCESS_TLS *block = getTLSFipCodeAccess(); block->fip_context || block->fipcode_conf) {
        clearTLSFipContext();
        clearTLSFipCodeConf();
    }

    uint32_t status = VDA_CLOSE_DEVICE(getTLSDeviceType(), static_cast<int>(getTLSDeviceHandle()));
    clearTLSFipDeviceConf();
    clearTLSFipUserConf();
    return status;
}

uint32_t TN_RUN(int32_t format, const char *path)
{
    FIP_DEVICECONF *device = getTLSFipDeviceConf();
    if (!device)
        return VTL_ERR_FCA_THREAD_STORAGE;
    if (tarnova::inside_callback())
        return VTL_ERR_TN_TRANSFER_IN_PROGRESS;

    // One configuration at a time: the application stops the running one
    // first.
    if (FIPCODEACCESS_TLS *block = getTLSFipCodeAccess(); block->fipuser_conf || block->fip_context)
        return VTL_ERR_VDA_IN_USE;

    FIP_USERCONF *conf = nullptr;
    switch (format) {
    case TN_FORMAT_XML:
        conf = xml_to_fipuserconf(path);
        if (!conf)
            return VTL_ERR_PARSE_XML;
        break;
    case TN_FORMAT_BINARY:
        conf = cnf_to_fipuserconf(path);
        if (!conf)
            return VTL_ERR_FCA_USER_CONF;
        break;
    default:
        return VTL_ERR_PARSE_FILE_TYPE;
    }

    FIP_CONTEXT *context = create_fip_context(conf);
    if (!context) {
        free_fipuserconf(conf);
        return VTL_ERR_FCA_NOMEM_CONTEXT;
    }
    uint32_t status = setTLSFipContext(context);
    if (status != VTL_OK) {
        tarnova::free_context(context);
        free_fipuserconf(conf);
        return status;
    }

    bool stored = false;
    status = tarnova::load_conf(device, conf, &stored);
    if (status != VTL_OK) {
        if (!stored) {
            // Nothing of the new configuration stays: the board is as the
            // failed step left it, the thread's records as they were.
            clearTLSFipContext();
            free_fipuserconf(conf);
        }
        return status;
    }
    return start_station();
}

uint32_t TN_STOP(void)
{
    if (!getTLSFipDeviceConf())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return UNLOAD_CONF();
}

uint32_t TN_GET_RGB_LED(uint32_t device_type, uint8_t device_index, uint32_t *value)
{
    if (!value)
        return VTL_ERR_TN_NULL_POINTER;
    uint8_t led = 0;
    int descriptor = own_descriptor(device_type, device_index);
    uint32_t status = descriptor != -1 ? _VDA_GET_RGB_LED(device_type, descriptor, &led)
                                       : VDA_GET_RGB_LED(device_type, device_index, &led);
    if (status == VTL_OK)
        *value = static_cast<uint32_t>(led >> 1);
    return status;
}

uint32_t TN_SET_RGB_LED(uint32_t device_type, uint8_t device_index, uint8_t value)
{
    uint8_t led = static_cast<uint8_t>((value & 0x7F) << 1);
    int descriptor = own_descriptor(device_type, device_index);
    return descriptor != -1 ? _VDA_SET_RGB_LED(device_type, descriptor, led)
                            : VDA_SET_RGB_LED(device_type, device_index, led);
}

uint32_t TN_GET_DEVICECONF(uint32_t device_type, uint8_t device_index, FIP_DEVICECONF *device)
{
    if (!device)
        return VTL_ERR_TN_NULL_POINTER;
    int descriptor = own_descriptor(device_type, device_index);
    uint32_t status = descriptor != -1 ? _VDA_GET_DEVICECONF(device_type, descriptor, device)
                                       : VDA_GET_DEVICECONF(device_type, device_index, device);
    device->device_is_used = descriptor != -1 ? 1 : 0;
    return status;
}

uint32_t TN_GET_DEVICES_NUMBER(uint8_t *count)
{
    if (!count)
        return VTL_ERR_TN_NULL_POINTER;
    return VDA_GET_DEVICES_NUMBER(count);
}

uint32_t TN_GET_DEVICES_LIST(FIP_DEVICECONF *list, uint8_t *count)
{
    if (!list || !count)
        return VTL_ERR_TN_NULL_POINTER;
    return VDA_GET_DEVICES_LIST(list, count);
}

// ---- station operations, events and messages ----
//
// Variables, aperiodic requests, variable events, messages, the medium, the
// end-of-cycle signal, the bus arbiter, and the reading of events and received
// messages. Identifiers resolve to access keys through the thread's variable
// descriptor table; every board request goes through the command layer.

#include <string.h>

#include <tarnova/conversion.h>
#include <tarnova/fipcode.h>
#include <tarnova/tn_ops.h>

namespace {

constexpr uint16_t kVdtEntryWords = 16;
constexpr uint16_t kVdtFirstScanned = 2;
constexpr uint16_t kVdtScanBeyondVariables = 10;  // last entry: nb_variables + 10
constexpr uint16_t kVdtAccessKeyWord = 1;
constexpr uint16_t kVdtIdentifierWord = 15;
constexpr uint16_t kVdtConfigEvtWord = 8;
constexpr uint32_t kBase1Word = 1;               // FIP_Base_1: page of the variable zone / 16
constexpr uint32_t kRedundancyWord = 13;         // FIP_Redundancy
constexpr uint32_t kBaSubscriberWord = 36;       // BA_Subscriber_Number
constexpr uint32_t kZoneUnitWords = 1024;
constexpr uint8_t kLastBaProgram = 2;

// The interface guard: the calling thread's device record.
bool guard_fails()
{
    return getTLSFipDeviceConf() == nullptr;
}

// The start address of a bus arbiter program: program 1, or program 2 for 0 and 2.
uint32_t macrocycle_address(uint8_t program, uint16_t *address)
{
    uint16_t first = 0, second = 0;
    uint32_t status = GET_MACROCYCLE_ADDRESS(&first, &second);
    if (status != VTL_OK)
        return status;
    *address = program == 1 ? first : second;
    return VTL_OK;
}

// Copies at most `available` of the variable's `length` bytes into its value cache.
void keep_value(uint16_t identifier, const uint8_t *value, uint32_t available)
{
    FIP_VAR_CTX *entry = TN_GET_VAR_CTX_PTR(identifier);
    if (!entry || !entry->conf || !entry->value)
        return;
    uint32_t n = entry->conf->length;
    memcpy(entry->value, value, n < available ? n : available);
}

uint16_t big_endian16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The message context named by a frame's four addresses (big-endian in the frame).
FIP_MSG_CTX *frame_message(const FIP_MSG_FRAME *frame)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(frame);
    return TN_GET_MSG_CTX_PTR(big_endian16(bytes + 4), bytes[6], big_endian16(bytes + 7), bytes[9]);
}

void keep_payload(FIP_MSG_CTX *entry, const FIP_MSG_FRAME *frame, uint32_t length)
{
    if (length > FIP_MSG_DATA_SIZE)
        length = FIP_MSG_DATA_SIZE;
    entry->data_length = static_cast<uint16_t>(length);
    if (entry->data)
        memcpy(entry->data, frame->data, length);
}

}  // namespace

uint32_t GET_ACCESSKEY(uint16_t identifier, uint16_t *access_key)
{
    uint16_t key = 0;
    if (access_key)
        *access_key = 0;
    const uint16_t *vdt = getTLSVariableDescriptorTable();
    const FIPCODE_CONF *code = getTLSFipCodeConf();
    if (!vdt || !code)
        return VTL_ERR_FCA_NO_ACCESS_KEY;
    // Entries 2 to nb_variables + 10, never beyond the table's own size.
    uint32_t last = static_cast<uint32_t>(getTLSNbVariables()) + kVdtScanBeyondVariables;
    uint32_t entries = code->vdt_size / kVdtEntryWords;
    if (entries == 0)
        return VTL_ERR_FCA_NO_ACCESS_KEY;
    if (last > entries - 1)
        last = entries - 1;
    for (uint32_t e = kVdtFirstScanned; e <= last; ++e) {
        const uint16_t *entry = vdt + e * kVdtEntryWords;
        if (entry[kVdtIdentifierWord] == identifier)
            key = entry[kVdtAccessKeyWord];
    }
    if (access_key)
        *access_key = key;
    return key != 0 ? VTL_OK : VTL_ERR_FCA_NO_ACCESS_KEY;
}

uint32_t GET_MACROCYCLE_ADDRESS(uint16_t *program1_address, uint16_t *program2_address)
{
    if (program1_address)
        *program1_address = 0;
    if (program2_address)
        *program2_address = 0;
    const FIPCODE_CONF *code = getTLSFipCodeConf();
    if (!code)
        return VTL_ERR_FCA_NOMEM_CODECONF;
    if (program1_address)
        *program1_address = static_cast<uint16_t>(code->fip_prog_ba1_addr - code->fip_config_ba_addr);
    if (program2_address)
        *program2_address = static_cast<uint16_t>(code->fip_prog_ba2_addr - code->fip_config_ba_addr);
    return VTL_OK;
}

namespace {

// The guard, then the identifier's access key.
uint32_t resolve(uint16_t identifier, uint16_t *key)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return GET_ACCESSKEY(identifier, key);
}

// A variable read into the caller's buffer (or a scratch one), then the cache.
template <typename Value, typename Read>
uint32_t read_variable(uint16_t identifier, Value *value, Read read)
{
    uint16_t key = 0;
    uint32_t status = resolve(identifier, &key);
    if (status != VTL_OK)
        return status;
    Value scratch;
    memset(&scratch, 0, sizeof scratch);
    Value *buffer = value ? value : &scratch;
    status = read(key, buffer);
    if (status != VTL_OK)
        return status;
    keep_value(identifier, buffer->value, sizeof buffer->value);
    return VTL_OK;
}

}  // namespace

uint32_t TN_WRITE_VAR(uint16_t identifier, const uint8_t *data)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    // A missing value would send zeros to the bus in its place.
    if (!data)
        return VTL_ERR_TN_NULL_POINTER;
    uint16_t key = 0;
    uint32_t status = resolve(identifier, &key);
    if (status != VTL_OK)
        return status;
    status = FIP_WRITE_VAR(key, data);
    if (status != VTL_OK)
        return status;
    keep_value(identifier, data, FIP_VAR_WRITE_SIZE);
    return VTL_OK;
}

uint32_t TN_READ_VAR(uint16_t identifier, FIP_VAR_VALUE *value, uint8_t *promptness, uint8_t *refreshment)
{
    return read_variable(identifier, value, [&](uint16_t key, FIP_VAR_VALUE *buffer) {
        return FIP_READ_VAR(key, buffer, promptness, refreshment);
    });
}

uint32_t TN_READ_VAR_SVF(uint16_t identifier, FIP_VAR_VALUE *value, uint8_t *promptness,
                         uint8_t *refreshment)
{
    return read_variable(identifier, value, [&](uint16_t key, FIP_VAR_VALUE *buffer) {
        return FIP_READ_VAR_SVF(key, buffer, promptness, refreshment);
    });
}

uint32_t TN_READ_VAR_TIME(uint16_t identifier, FIP_VAR_TIME_VALUE *value, uint32_t *time_stamp,
                          uint32_t *frame_time, uint32_t *delay, uint32_t *total_time, uint8_t *promptness,
                          uint8_t *refreshment)
{
    return read_variable(identifier, value, [&](uint16_t key, FIP_VAR_TIME_VALUE *buffer) {
        return FIP_READ_VAR_TIME(key, buffer, time_stamp, frame_time, delay, total_time, promptness, refreshment);
    });
}

uint32_t TN_SEND_APER(uint16_t identifier, uint8_t kind)
{
    uint16_t key = 0;
    uint32_t status = resolve(identifier, &key);
    if (status != VTL_OK)
        return status;
    return FIP_SEND_APER(key, kind);
}

uint32_t TN_PURGE_APER(uint8_t selector)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return FIP_PURGE_APER(selector);
}

uint32_t TN_DEF_VAR_EVENT(uint16_t identifier, uint16_t event_code)
{
    switch (event_code) {
    case FIP_EVT_NONE:
    case FIP_EVT_SEND_VAR_T:
    case FIP_EVT_SEND_VAR_P:
    case FIP_EVT_RECEIVE_VAR_T:
    case FIP_EVT_RECEIVE_VAR_P:
        break;
    default:
        return VTL_ERR_TN_EVENT_PARAMETER;
    }
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    const uint16_t *network = getTLSNetworkConf();
    if (!network)
        return VTL_ERR_FCA_NOMEM_CODECONF;
    uint16_t key = 0;
    uint32_t status = GET_ACCESSKEY(identifier, &key);
    if (status != VTL_OK)
        return status;
    uint16_t word = event_code;
    Swap16(&word);
    uint32_t address = static_cast<uint32_t>(network[kBase1Word]) * kZoneUnitWords +
                       static_cast<uint32_t>(key) * kVdtEntryWords + kVdtConfigEvtWord;
    return FIP_WRITE_WORD(address, word);
}

uint32_t TN_GET_MEDIUM(FIP_MEDIUM_STATUS *medium)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return FIP_GET_MEDIUM(medium);
}

uint32_t TN_SET_MEDIUM_CMD(uint16_t command)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    if (!getTLSFipCodeConf())
        return VTL_ERR_FCA_THREAD_STORAGE;
    const uint16_t *network = getTLSNetworkConf();
    if (!network)
        return VTL_ERR_FCA_NOMEM_CODECONF;
    return FIP_VALID_MEDIUM(network[kRedundancyWord] != 0 ? 1 : 0, command);
}

uint32_t TN_READ_LSTPRESENT(uint8_t *list)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    const uint16_t *network = getTLSNetworkConf();
    if (!network)
        return VTL_ERR_FCA_NOMEM_CODECONF;
    if (network[kRedundancyWord] == 0)
        return VTL_OK;
    return FIP_READ_LSTPRESENT(list);
}

uint32_t TN_ACQ_EOC(uint16_t value)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return FIP_ACQ_EOC(value);
}

uint32_t TN_WRITE_MSG(uint16_t channel, const FIP_MSG_FRAME *frame)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    // A missing frame would send a zero frame in its place.
    if (!frame)
        return VTL_ERR_TN_NULL_POINTER;
    uint8_t controller_status = 0;
    uint32_t status = FIP_WRITE_MSG(channel, frame, &controller_status);
    if (status != VTL_OK)
        return status;
    FIP_MSG_CTX *entry = frame_message(frame);
    if (!entry)
        return VTL_OK;
    // On emission the length counts the six address bytes as well.
    uint32_t length = big_endian16(reinterpret_cast<const uint8_t *>(frame) + 2);
    if (length > FIP_MSG_ADDRESS_SIZE)
        length -= FIP_MSG_ADDRESS_SIZE;
    keep_payload(entry, frame, length);
    return VTL_OK;
}

uint32_t TN_PURGE_MSG(uint16_t channel, uint16_t *count, uint16_t *words)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return FIP_PURGE_MSG(channel, count, words);
}

uint32_t TN_RUN_BA(uint8_t program)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    if (program > kLastBaProgram)
        return VTL_ERR_FCA_BA_PROGRAM;
    const uint16_t *network = getTLSNetworkConf();
    if (!network)
        return VTL_ERR_FCA_NOMEM_CODECONF;
    if (network[kRedundancyWord] == 0) {
        // Presence events; a station without these variables runs all the same.
        TN_DEF_VAR_EVENT(FIP_PRESENCE_IDENTIFIER, FIP_EVT_RECEIVE_VAR_P);
        TN_DEF_VAR_EVENT(static_cast<uint16_t>(FIP_PRESENCE_IDENTIFIER + network[kBaSubscriberWord]),
                         FIP_EVT_SEND_VAR_P);
    }
    uint16_t address = 0;
    uint32_t status = macrocycle_address(program, &address);
    if (status != VTL_OK)
        return status;
    status = FIP_START_BA(address);
    if (status != VTL_OK)
        return status;
    FIP_MEDIUM_STATUS medium;
    memset(&medium, 0, sizeof medium);
    status = FIP_GET_MEDIUM(&medium);
    if (status != VTL_OK)
        return status;
    // Still stopped: one more start.
    if (medium.BA_Status == 0)
        return FIP_START_BA(address);
    return VTL_OK;
}

uint32_t TN_STOP_BA(void)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    uint32_t status = FIP_STOP_BA();
    if (status != VTL_OK)
        return status;
    const uint16_t *network = getTLSNetworkConf();
    if (!network)
        return VTL_ERR_FCA_NOMEM_CODECONF;
    if (network[kRedundancyWord] != 0)
        return VTL_OK;
    uint32_t first = TN_DEF_VAR_EVENT(FIP_PRESENCE_IDENTIFIER, FIP_EVT_NONE);
    uint32_t second = TN_DEF_VAR_EVENT(static_cast<uint16_t>(FIP_PRESENCE_IDENTIFIER + network[kBaSubscriberWord]),
                                       FIP_EVT_NONE);
    // Both are cleared; the first failure is the answer (two codes mixed
    // together would name neither).
    return first != VTL_OK ? first : second;
}

uint32_t TN_CONTINUE_BA(uint16_t address)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return FIP_CONTINUE_BA(address);
}

uint32_t TN_CHANGE_MACROCYCLE(uint8_t program)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    if (program > kLastBaProgram)
        return VTL_ERR_FCA_BA_PROGRAM;
    uint16_t address = 0;
    uint32_t status = macrocycle_address(program, &address);
    if (status != VTL_OK)
        return status;
    return FIP_CHANGE_MACROCYCLE(address);
}

uint32_t TN_SYNCHRO_BA(void)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return FIP_SYNCHRO_BA();
}

uint32_t TN_CHANGE_PARAM_BA(uint64_t parameters)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    return FIP_CHANGE_PARAM_BA(parameters);
}

uint32_t TN_READ_EVT(uint16_t *code, uint16_t *parameter)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    uint16_t event = 0, argument = 0;
    uint32_t status = FIP_READ_EVT(&event, &argument);
    if (status == VTL_OK) {
        if (code)
            *code = event;
        if (parameter)
            *parameter = argument;
    }
    if (FIP_CONTEXT *ctx = getTLSFipContext())
        tarnova::transfer_after_event(ctx, status == VTL_OK, event, argument);
    return status;
}

uint32_t TN_READ_MSG(FIP_MSG_FRAME *frame)
{
    if (guard_fails())
        return VTL_ERR_FCA_THREAD_STORAGE;
    FIP_CONTEXT *ctx = getTLSFipContext();
    if (!ctx)
        return VTL_ERR_FCA_THREAD_STORAGE;
    // Without a frame the message would be taken from the FIFO and lost.
    if (!frame)
        return VTL_ERR_TN_NULL_POINTER;
    uint32_t status = FIP_READ_MSG(frame);
    if (status != VTL_OK)
        return status;
    FIP_MSG_CTX *entry = frame_message(frame);
    if (!entry)
        return VTL_OK;
    keep_payload(entry, frame, frame->length);
    if (entry->conf && (entry->conf->type & FIP_MSG_TYPE_FILE_TRANSFER) && entry->file_transfer)
        tarnova::transfer_received(ctx, entry, frame);
    return VTL_OK;
}

// ---- tags ----
//
// A tag is a typed value in bits start_bit to stop_bit of a variable's value.
// Bit n of a byte buffer is bit n % 8 of byte n / 8. The codec works on a
// caller's frame; the TN_ tag calls run it on the variable's cached value and
// write or read the variable through the calls above.

namespace {

// How a type's value is laid out: Bool, a number of `bits` (signed or not), or
// a byte string (Ascii, Hexa) as long as the field allows.
enum class TagKind { Unknown, Bool, Number, Bytes };

struct TagForm {
    TagKind kind;
    uint32_t bits;   // W of a number
    bool sign;       // numbers: extension on read
};

TagForm tag_form(uint16_t type_id)
{
    switch (type_id) {
    case FIP_TAG_TYPE_BOOL: return {TagKind::Bool, 8, false};
    case FIP_TAG_TYPE_INT8: return {TagKind::Number, 8, true};
    case FIP_TAG_TYPE_UINT8: return {TagKind::Number, 8, false};
    case FIP_TAG_TYPE_INT16: return {TagKind::Number, 16, true};
    case FIP_TAG_TYPE_UINT16: return {TagKind::Number, 16, false};
    case FIP_TAG_TYPE_INT32: return {TagKind::Number, 32, true};
    case FIP_TAG_TYPE_UINT32: return {TagKind::Number, 32, false};
    case FIP_TAG_TYPE_INT64: return {TagKind::Number, 64, true};
    case FIP_TAG_TYPE_UINT64: return {TagKind::Number, 64, false};
    case FIP_TAG_TYPE_FLOAT: return {TagKind::Number, 32, true};
    case FIP_TAG_TYPE_DOUBLE: return {TagKind::Number, 64, true};
    case FIP_TAG_TYPE_ASCII:
    case FIP_TAG_TYPE_HEXA: return {TagKind::Bytes, 0, false};
    default: return {TagKind::Unknown, 0, false};
    }
}

// Frames of the codec without a known size: every 16-bit bit number fits.
constexpr uint32_t kAnyFrameBytes = 0x10000u / 8u;

// Whether the tag's bits can be coded within a frame of frame_bytes bytes:
// 0x3000800a for a type outside the table, 0x30008009 for a tag whose bit
// range is reversed, wider than its type, or beyond the frame.
uint32_t tag_fits(const FIP_USERTAG *conf, uint32_t frame_bytes)
{
    TagForm form = tag_form(conf->type_id);
    if (form.kind == TagKind::Unknown)
        return VTL_ERR_TN_TAG_TYPE;
    if (conf->start_bit > conf->stop_bit)
        return VTL_ERR_TN_CONF_NOT_FOUND;
    uint32_t width = static_cast<uint32_t>(conf->stop_bit) - conf->start_bit + 1u;
    if (form.kind == TagKind::Number && width > form.bits)
        return VTL_ERR_TN_CONF_NOT_FOUND;
    // A Bool uses its start bit only.
    uint32_t last = form.kind == TagKind::Bool ? conf->start_bit : conf->stop_bit;
    if (last >= 8u * frame_bytes)
        return VTL_ERR_TN_CONF_NOT_FOUND;
    return VTL_OK;
}

// Reverses the low `bytes` bytes of a number.
uint64_t reversed(uint64_t value, uint32_t bytes)
{
    uint64_t out = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        out = (out << 8) | ((value >> (8 * i)) & 0xFFu);
    return out;
}

uint64_t load_number(const void *value, uint32_t bits)
{
    switch (bits) {
    case 8: { uint8_t v; memcpy(&v, value, 1); return v; }
    case 16: { uint16_t v; memcpy(&v, value, 2); return v; }
    case 32: { uint32_t v; memcpy(&v, value, 4); return v; }
    default: { uint64_t v; memcpy(&v, value, 8); return v; }
    }
}

void store_number(void *out, uint64_t number, uint32_t bits)
{
    switch (bits) {
    case 8: { uint8_t v = static_cast<uint8_t>(number); memcpy(out, &v, 1); break; }
    case 16: { uint16_t v = static_cast<uint16_t>(number); memcpy(out, &v, 2); break; }
    case 32: { uint32_t v = static_cast<uint32_t>(number); memcpy(out, &v, 4); break; }
    default: memcpy(out, &number, 8); break;
    }
}

// The caller's form of a tag's value in bytes: 1, 2, 4 or 8, K for byte strings.
uint32_t value_size(const FIP_USERTAG *conf)
{
    return fip_tag_cache_width(conf->type_id, conf->start_bit, conf->stop_bit);
}

bool reverse_bytes(const FIP_USERTAG *conf, uint32_t length)
{
    return conf->endianness == 0 && (length == 2 || length == 4 || length == 8);
}

void put_bit(uint8_t *frame, uint32_t n, bool on)
{
    if (on)
        SetBit(frame, static_cast<uint16_t>(n));
    else
        ClearBit(frame, static_cast<uint16_t>(n));
}

void keep_tag(FIP_TAG_CTX *tag, const void *value, uint32_t size)
{
    if (tag->value && size > 0)
        memcpy(tag->value, value, size);
}

// Result buffer of a decoding: the largest value form.
constexpr uint32_t kLargestValue = kAnyFrameBytes;

// The field of a tag as both directions of the codec see it.
struct Field {
    TagForm form;
    uint32_t start;
    uint32_t size;   // of the value in the caller's form
};

// The checks both directions make, in their order.
uint32_t codec_field(const FIP_TAG_CTX *tag, const void *value, const uint8_t *frame, Field *field)
{
    if (!tag || !value || !frame || !tag->conf)
        return VTL_ERR_TN_NULL_POINTER;
    uint32_t status = tag_fits(tag->conf, kAnyFrameBytes);
    if (status != VTL_OK)
        return status;
    field->form = tag_form(tag->conf->type_id);
    field->start = tag->conf->start_bit;
    field->size = value_size(tag->conf);
    return VTL_OK;
}

}  // namespace

void SetBit(uint8_t *bytes, uint16_t n)
{
    if (bytes)
        bytes[n / 8] = static_cast<uint8_t>(bytes[n / 8] | (1u << (n % 8)));
}

void ClearBit(uint8_t *bytes, uint16_t n)
{
    if (bytes)
        bytes[n / 8] = static_cast<uint8_t>(bytes[n / 8] & ~(1u << (n % 8)));
}

uint8_t TestBit(const uint8_t *bytes, uint16_t n)
{
    if (!bytes)
        return 0;
    return static_cast<uint8_t>((bytes[n / 8] >> (n % 8)) & 1u);
}

uint32_t writeTagToFrame(FIP_TAG_CTX *tag, const void *value, uint8_t *frame)
{
    Field field;
    uint32_t status = codec_field(tag, value, frame, &field);
    if (status != VTL_OK)
        return status;
    const FIP_USERTAG *conf = tag->conf;
    const TagForm form = field.form;
    const uint32_t start = field.start, size = field.size;

    if (form.kind == TagKind::Bool) {
        put_bit(frame, start, *static_cast<const uint8_t *>(value) != 0);
    } else if (form.kind == TagKind::Number) {
        uint64_t number = load_number(value, form.bits);
        if (conf->endianness == 0 && form.bits >= 16)
            number = reversed(number, form.bits / 8);
        uint32_t width = static_cast<uint32_t>(conf->stop_bit) - start + 1u;
        for (uint32_t k = 0; k < width; ++k)
            put_bit(frame, start + k, (number >> k) & 1u);
    } else {
        // The last width % 8 bits of the field carry nothing and stay as they are.
        uint8_t copy[kLargestValue];
        memcpy(copy, value, size);
        if (reverse_bytes(conf, size))
            SwapBytes(copy, size);
        for (uint32_t k = 0; k < 8 * size; ++k)
            put_bit(frame, start + k, (copy[k / 8] >> (k % 8)) & 1u);
    }
    keep_tag(tag, value, size);
    return VTL_OK;
}

uint32_t readTagFromFrame(FIP_TAG_CTX *tag, void *out, const uint8_t *frame)
{
    Field field;
    uint32_t status = codec_field(tag, out, frame, &field);
    if (status != VTL_OK)
        return status;
    const FIP_USERTAG *conf = tag->conf;
    const TagForm form = field.form;
    const uint32_t start = field.start, size = field.size;
    uint8_t result[kLargestValue];

    if (form.kind == TagKind::Bool) {
        result[0] = TestBit(frame, static_cast<uint16_t>(start));
    } else if (form.kind == TagKind::Number) {
        uint32_t width = static_cast<uint32_t>(conf->stop_bit) - start + 1u;
        uint64_t number = 0;
        for (uint32_t k = 0; k < width; ++k)
            number |= static_cast<uint64_t>(TestBit(frame, static_cast<uint16_t>(start + k))) << k;
        if (form.sign && width < form.bits && ((number >> (width - 1)) & 1u))
            number |= ~0ull << width;
        if (conf->endianness == 0 && form.bits >= 16)
            number = reversed(number, form.bits / 8);
        store_number(result, number, form.bits);
    } else {
        memset(result, 0, size);
        for (uint32_t k = 0; k < 8 * size; ++k)
            if (TestBit(frame, static_cast<uint16_t>(start + k)))
                result[k / 8] = static_cast<uint8_t>(result[k / 8] | (1u << (k % 8)));
        if (reverse_bytes(conf, size))
            SwapBytes(result, size);
    }
    memcpy(out, result, size);
    keep_tag(tag, result, size);
    return VTL_OK;
}

namespace {

uint32_t write_tag(FIP_TAG_CTX *tag, const void *value)
{
    if (!tag || !tag->conf)
        return VTL_ERR_TN_CONF_NOT_FOUND;
    const FIP_USERTAG *conf = tag->conf;
    if (conf->access_rights != 0)
        return VTL_ERR_TN_ACCESS_RIGHTS;
    FIP_VAR_CTX *var = TN_GET_VAR_CTX_PTR(conf->identifier);
    if (!var || !var->conf)
        return VTL_ERR_TN_CONF_NOT_FOUND;
    if (!var->value)
        return VTL_ERR_TN_NULL_POINTER;
    // The variable image: its last value, then zeros.
    uint8_t image[FIP_VAR_WRITE_SIZE] = {0};
    uint32_t length = var->conf->length < FIP_VAR_WRITE_SIZE ? var->conf->length : FIP_VAR_WRITE_SIZE;
    memcpy(image, var->value, length);
    // Only the bits the variable keeps may carry the tag.
    uint32_t status = tag_fits(conf, length);
    if (status != VTL_OK)
        return status;
    status = writeTagToFrame(tag, value, image);
    if (status != VTL_OK)
        return status;
    return TN_WRITE_VAR(conf->identifier, image);
}

uint32_t read_tag(FIP_TAG_CTX *tag, void *out)
{
    if (!tag || !tag->conf)
        return VTL_ERR_TN_CONF_NOT_FOUND;
    const FIP_USERTAG *conf = tag->conf;
    if (conf->access_rights == 1) {
        FIP_VAR_VALUE scratch;
        uint8_t promptness = 0, refreshment = 0;
        uint32_t status = TN_READ_VAR(conf->identifier, &scratch, &promptness, &refreshment);
        if (status != VTL_OK)
            return status;
    }
    FIP_VAR_CTX *var = TN_GET_VAR_CTX_PTR(conf->identifier);
    if (!var || !var->conf)
        return VTL_ERR_TN_CONF_NOT_FOUND;
    if (!var->value)
        return VTL_ERR_TN_NULL_POINTER;
    uint32_t status = tag_fits(conf, var->conf->length);
    if (status != VTL_OK)
        return status;
    return readTagFromFrame(tag, out, var->value);
}

}  // namespace

size_t tarnova::utf8_prefix(const uint8_t *bytes, size_t length)
{
    size_t i = 0;
    while (i < length) {
        uint8_t c = bytes[i];
        size_t extra;
        uint8_t low = 0x80, high = 0xBF;   // range of the byte after the first
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                low = 0xA0;   // no overlong form
            if (c == 0xED)
                high = 0x9F;  // no surrogate
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                low = 0x90;   // no overlong form
            if (c == 0xF4)
                high = 0x8F;  // nothing above U+10FFFF
        } else
            return i;
        if (extra > length - i - 1)
            return i;
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t b = bytes[i + k];
            if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
                return i;
        }
        i += extra + 1;
    }
    return i;
}

uint32_t TN_WRITE_TAG(uint16_t tag_id, const void *value)
{
    if (!value)
        return VTL_ERR_TN_NULL_POINTER;
    return write_tag(TN_GET_TAG_CTX_PTR(tag_id), value);
}

uint32_t TN_WRITE_TAG_BY_NAME(const char *tag_name, const void *value)
{
    if (!value || !tag_name)
        return VTL_ERR_TN_NULL_POINTER;
    return write_tag(TN_GET_TAG_CTX_BY_NAME_PTR(tag_name), value);
}

uint32_t TN_READ_TAG(uint16_t tag_id, void *out)
{
    if (!out)
        return VTL_ERR_TN_NULL_POINTER;
    return read_tag(TN_GET_TAG_CTX_PTR(tag_id), out);
}

uint32_t TN_READ_TAG_BY_NAME(const char *tag_name, void *out)
{
    if (!out || !tag_name)
        return VTL_ERR_TN_NULL_POINTER;
    return read_tag(TN_GET_TAG_CTX_BY_NAME_PTR(tag_name), out);
}

// ---- file transfer ----
//
// The emission engine and the reception watchdog run after the event read of
// each TN_READ_EVT (transfer_after_event), the file reception on each frame
// that TN_READ_MSG receives on a file-transfer message (transfer_received).
// A transfer record belongs to one message: an emission message's record only
// sends, a reception message's record only receives.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <tarnova/tn_file.h>
#include <tarnova/tn_ops.h>

namespace {

constexpr uint16_t kEventSendMsg = 0x0140;     // a message emission has been carried out
constexpr uint16_t kEmissionChannel = 0;
constexpr uint8_t kMaxSends = 10;              // sends of one chunk
constexpr double kIdleSeconds = 5;             // a reception idle longer than this ends
constexpr size_t kTempSuffixLength = sizeof(FIP_FILE_TEMP_SUFFIX) - 1;

bool is_file_transfer_msg(const FIP_USERMSG *msg)
{
    return (msg->type & FIP_MSG_TYPE_FILE_TRANSFER) != 0;
}

bool is_emission_msg(const FIP_USERMSG *msg)
{
    return (msg->type & FIP_MSG_TYPE_EMIT) != 0;
}

uint32_t get24(const uint8_t *p)
{
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

void put24(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

uint16_t get16be(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// Copies text into a 512-byte path buffer; false (and nothing copied) when it
// does not fit.
bool copy_path(char *to, const char *text)
{
    size_t n = strnlen(text, FIP_TRANSFER_PATH_SIZE);
    if (n >= FIP_TRANSFER_PATH_SIZE)
        return false;
    memcpy(to, text, n + 1);
    return true;
}

void close_file(FIP_FILE_TRANSFER *transfer)
{
    if (transfer->file) {
        FILE *file = transfer->file;
        transfer->file = nullptr;
        fclose(file);
    }
}

// Names of the free-name rule: k 0 is path itself, k 1 to 256 is
// "<stem>_<n>.<extension>" with the 8-bit counter n = k (so 256 gives 0), the
// stem and the extension split at the last '.' of the file name, or
// "<path>_<n>" for a file name without '.'; suffix follows. false when the
// name does not fit a path buffer.
constexpr int kLastNumberedName = 256;

bool numbered_name(const char *path, int k, const char *suffix, char *out)
{
    int n;
    if (k == 0) {
        n = snprintf(out, FIP_TRANSFER_PATH_SIZE, "%s%s", path, suffix);
    } else {
        const char *base = path;
        for (const char *p = path; *p; ++p)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        const char *dot = strrchr(base, '.');
        int counter = uint8_t(k);
        n = dot ? snprintf(out, FIP_TRANSFER_PATH_SIZE, "%.*s_%d.%s%s", int(dot - path), path, counter, dot + 1,
                           suffix)
                : snprintf(out, FIP_TRANSFER_PATH_SIZE, "%s_%d%s", path, counter, suffix);
    }
    if (n < 0 || size_t(n) >= FIP_TRANSFER_PATH_SIZE) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Keeps the temporary file of an ended reception open in its record: while it
// is open no other file can take its identity, so a later reception knows it
// for the engine's own. One per record; an older one is let go.
void keep_left_behind(FIP_FILE_TRANSFER *transfer, int descriptor)
{
    if (transfer->left_behind)
        close(transfer->left_descriptor);
    transfer->left_behind = 1;
    transfer->left_descriptor = descriptor;
}

// A descriptor for writing, emptied, on the regular file under name when it is
// one that an ended reception of this context left behind (the record then
// gives it up); -1 for anything else. The writes go through the record's own
// descriptor, never through the name.
int reopen_left_behind(const FIP_CONTEXT *ctx, const char *name)
{
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    for (uint16_t i = 0; ctx->messages_ctx && i < ctx->nb_messages_ctx; ++i) {
        FIP_FILE_TRANSFER *t = ctx->messages_ctx[i].file_transfer;
        struct stat held;
        if (!t || !t->left_behind || fstat(t->left_descriptor, &held) != 0 || !same_file(held, st))
            continue;
        int fd = t->left_descriptor;
        t->left_behind = 0;
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

// The last component of the path is longer than its folder's file system
// takes (some refuse such a name with another error than ENAMETOOLONG).
bool longer_than_its_file_system_takes(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *last = slash ? slash + 1 : path;
    char folder[FIP_TRANSFER_PATH_SIZE];
    if (!slash)
        copy_path(folder, ".");
    else if (slash == path)
        copy_path(folder, "/");
    else
        snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
    long most = pathconf(folder, _PC_NAME_MAX);
    return most > 0 && strlen(last) > static_cast<size_t>(most);
}

// Creates the temporary file of a reception without following a link and
// without touching anything that holds the name: "<path>.dltemp", else the
// first of "<stem>_<n>.<extension>.dltemp" that can be created. A file that an
// ended reception of this context left behind under one of these names is
// written again. The name used goes to temp_path; null (temp_path empty) when
// no name can be had, with the status that ends the reception in *status: the
// invalid-name one when the name is what fails (too long for the path buffer
// or for the file system with its number and temporary ending, or holding
// what the file system cannot store).
FILE *open_temp(const FIP_CONTEXT *ctx, FIP_FILE_TRANSFER *transfer, uint32_t *status)
{
    char name[FIP_TRANSFER_PATH_SIZE];
    transfer->temp_path[0] = '\0';
    *status = VTL_ERR_TN_NULL_POINTER;
    for (int k = 0; k <= kLastNumberedName; ++k) {
        if (!numbered_name(transfer->path, k, FIP_FILE_TEMP_SUFFIX, name)) {
            *status = VTL_ERR_TN_FILE_NAME;
            return nullptr;
        }
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && (errno == ENAMETOOLONG || errno == EINVAL ||
                       (errno != EEXIST && longer_than_its_file_system_takes(name))))
            *status = VTL_ERR_TN_FILE_NAME;
        if (fd < 0 && errno != EEXIST)
            return nullptr;
        if (fd < 0)
            fd = reopen_left_behind(ctx, name);
        if (fd < 0)
            continue;
        FILE *file = fdopen(fd, "wb");
        if (!file) {
            // The file is ours: a later reception may take it again.
            keep_left_behind(transfer, fd);
            return nullptr;
        }
        copy_path(transfer->temp_path, name);
        *status = VTL_OK;
        return file;
    }
    return nullptr;
}

// What one attempt to move a received file under a name came to.
enum class Move {
    Done,       // the file is under the name, and only there
    Taken,      // something holds the name: try the next one
    NoLinks,    // the file system has no hard links
    Failed,     // no move is possible
};

// link() refused because the file system has none (FAT media, some network
// file systems), not because of the name.
bool links_unsupported(int error)
{
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// A second name for the file, which fails with EEXIST when anything at all
// holds that name (a file, a dangling link, a FIFO), then the temporary name
// removed. When the temporary name cannot be removed the new name is taken
// back, so that the file never keeps both.
Move move_by_link(const char *temp, const char *name)
{
    if (link(temp, name) != 0) {
        if (errno == EEXIST)
            return Move::Taken;
        return links_unsupported(errno) ? Move::NoLinks : Move::Failed;
    }
    if (unlink(temp) == 0)
        return Move::Done;
    struct stat made, file;
    if (lstat(name, &made) == 0 && lstat(temp, &file) == 0 && same_file(made, file))
        unlink(name);
    return Move::Failed;
}

// Without hard links: the name is first taken with a new empty file of our
// own (an exclusive create that follows no link, so that it fails when
// anything holds the name), then the temporary file is renamed onto that
// entry. The entry is checked to be still ours right before the rename; one
// that something else put there meanwhile is left alone.
Move move_onto_claim(const char *temp, const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? Move::Taken : Move::Failed;
    struct stat claimed;
    bool known = fstat(fd, &claimed) == 0;
    // Closed before the rename: some file systems keep a replaced file that
    // is still open under a hidden name of their own.
    close(fd);
    struct stat now;
    if (!known)
        return Move::Failed;   // nothing tells the claim from another entry: it stays
    if (lstat(name, &now) != 0 || !same_file(now, claimed) || !S_ISREG(now.st_mode) || now.st_size != 0)
        return Move::Taken;
    if (rename(temp, name) == 0)
        return Move::Done;
    if (lstat(name, &now) == 0 && same_file(now, claimed))
        unlink(name);
    return Move::Failed;
}

// Moves a received file to the first free name of the free-name rule without
// ever replacing an entry that something else made; the next name is tried
// while names are taken. false when no move is possible.
bool move_to_free_name(const char *path, const char *temp, char *out)
{
    bool links = true;
    for (int k = 0; k <= kLastNumberedName; ++k) {
        if (!numbered_name(path, k, "", out))
            return false;
        Move move = links ? move_by_link(temp, out) : Move::NoLinks;
        if (move == Move::NoLinks) {
            links = false;
            move = move_onto_claim(temp, out);
        }
        if (move == Move::Done)
            return true;
        if (move != Move::Taken)
            break;
    }
    out[0] = '\0';
    return false;
}

// The name sent for an emitted path: what follows its last '\', or, without
// one, its last '/'; null with neither.
const char *emitted_name(const char *path)
{
    if (const char *p = strrchr(path, '\\'))
        return p + 1;
    if (const char *p = strrchr(path, '/'))
        return p + 1;
    return nullptr;
}

// Runs an application callback with the context's callback depth raised:
// while it runs, the calls that would free the context under the engine
// refuse (tarnova::inside_callback).
template <typename Callback, typename... Args>
void run_callback(FIP_CONTEXT *ctx, Callback callback, Args... args)
{
    if (!callback)
        return;
    ctx->callback_depth = ctx->callback_depth + 1;
    callback(args...);
    ctx->callback_depth = ctx->callback_depth - 1;
}

void report_progress(FIP_CONTEXT *ctx, uint8_t direction, uint16_t destination_identifier,
                     uint8_t destination_segment, uint16_t source_identifier, uint8_t source_segment,
                     const FIP_FILE_TRANSFER *transfer)
{
    double seconds = difftime(time(nullptr), transfer->start_time);
    run_callback(ctx, ctx->progress_callback, direction, destination_identifier, destination_segment,
                 source_identifier, source_segment, uint32_t(transfer->chunk), uint32_t(transfer->nb_chunks),
                 ctx->user_pointer, seconds);
}

// Builds the current chunk into the message's frame and sends it. 0, or the
// status that ends the emission.
uint32_t send_chunk(FIP_FILE_TRANSFER *transfer)
{
    uint8_t *raw = reinterpret_cast<uint8_t *>(transfer->frame);
    uint8_t *data = raw + offsetof(FIP_MSG_FRAME, data);
    uint8_t *payload = data + FIP_FILE_CHUNK_HEADER_SIZE;

    if (transfer->chunk == 0) {
        const char *name = emitted_name(transfer->path);
        if (!name)
            return VTL_ERR_TN_FILE_NAME;
        size_t length = strlen(name);
        // An empty name names no file, a longer one does not fit one chunk.
        if (length == 0 || length > FIP_FILE_CHUNK_PAYLOAD_MAX)
            return VTL_ERR_TN_FILE_NAME;
        memcpy(payload, name, length);
        transfer->chunk_length = length;
    } else {
        if (transfer->retries == 0) {
            if (feof(transfer->file))
                return VTL_ERR_TN_END_OF_FILE;
            size_t got = fread(transfer->chunk_data, 1, FIP_FILE_CHUNK_PAYLOAD_MAX, transfer->file);
            if (got == 0)
                return VTL_ERR_TN_FILE_READ;
            transfer->chunk_length = got;
        }
        memcpy(payload, transfer->chunk_data, transfer->chunk_length);
    }
    size_t used = FIP_FILE_CHUNK_HEADER_SIZE + transfer->chunk_length;
    memset(data + used, 0, FIP_MSG_DATA_SIZE - used);
    put24(data, transfer->chunk);
    put24(data + 3, transfer->nb_chunks);
    uint16_t length = uint16_t(transfer->chunk_length + FIP_MSG_ADDRESS_SIZE + FIP_FILE_CHUNK_HEADER_SIZE);
    raw[offsetof(FIP_MSG_FRAME, length)] = uint8_t(length >> 8);
    raw[offsetof(FIP_MSG_FRAME, length) + 1] = uint8_t(length);

    transfer->ready = 0;
    return TN_WRITE_MSG(kEmissionChannel, transfer->frame);
}

// Still the same emission running: a callback may have ended it.
bool emission_runs(const FIP_CONTEXT *ctx, const FIP_MSG_CTX *entry)
{
    return ctx->current_emission == entry && entry->file_transfer->in_progress;
}

// One step of the running emission. false when the emission ended.
bool emission_step(FIP_CONTEXT *ctx, FIP_MSG_CTX *entry, bool delivered, uint16_t code, uint16_t parameter)
{
    FIP_FILE_TRANSFER *transfer = entry->file_transfer;
    if (transfer->ready) {
        if (uint32_t status = send_chunk(transfer)) {
            TN_END_FILE_TRANSFER(entry, status);
            return false;
        }
    }
    if (!delivered || code != kEventSendMsg)
        return true;

    if (((parameter >> 12) & 5) == 1) {
        const FIP_USERMSG *msg = entry->conf;
        report_progress(ctx, 1, msg->destination_identifier, msg->destination_segment, msg->source_identifier,
                        msg->source_segment, transfer);
        if (!emission_runs(ctx, entry))
            return false;
        transfer->chunk += 1;
        transfer->retries = 0;
        transfer->ready = 1;
        if (transfer->chunk > transfer->nb_chunks) {
            TN_END_FILE_TRANSFER(entry, VTL_OK);
            return false;
        }
    } else {
        transfer->retries += 1;
        transfer->ready = 1;
        if (transfer->retries >= kMaxSends) {
            TN_END_FILE_TRANSFER(entry, VTL_ERR_TN_TRANSFER_RETRIES);
            return false;
        }
    }
    return true;
}

void reception_watchdog(FIP_CONTEXT *ctx)
{
    for (uint16_t i = 0; ctx->messages_ctx && i < ctx->nb_messages_ctx; ++i) {
        FIP_MSG_CTX *entry = &ctx->messages_ctx[i];
        if (!entry->conf || !entry->file_transfer || is_emission_msg(entry->conf))
            continue;
        FIP_FILE_TRANSFER *transfer = entry->file_transfer;
        if (transfer->in_progress && difftime(time(nullptr), transfer->activity_time) > kIdleSeconds)
            TN_END_FILE_TRANSFER(entry, VTL_ERR_TN_TRANSFER_TIMEOUT);
    }
}

// The final path of a received name: the reception directory followed by the
// name, which ends at a zero byte and is cut after its last separator, so
// that it names a file of the reception directory and nothing else. false
// (path empty) for a name that names no file there: empty, "." or "..", one
// holding a control byte (below 0x20, or 0x7F: such a name would reach
// listings and terminals as commands), or one that does not fit the path
// buffer with the temporary ending.
bool received_path(const FIP_CONTEXT *ctx, const uint8_t *bytes, size_t count, char *path)
{
    path[0] = '\0';
    if (count > FIP_FILE_CHUNK_PAYLOAD_MAX)
        return false;
    const char *text = reinterpret_cast<const char *>(bytes);
    size_t length = strnlen(text, count);
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = uint8_t(text[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c == '/' || c == '\\')
            start = i + 1;
    }
    const char *name = text + start;
    length -= start;
    if (length == 0 || (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    size_t directory = strnlen(ctx->transfer_directory, FIP_TRANSFER_PATH_SIZE);
    if (directory + length + kTempSuffixLength >= FIP_TRANSFER_PATH_SIZE)
        return false;
    memcpy(path, ctx->transfer_directory, directory);
    memcpy(path + directory, name, length);
    path[directory + length] = '\0';
    return true;
}

// A name chunk on an idle reception: the reception of a file of nb_chunks
// data chunks starts, or ends at once when the name is unusable or the file
// cannot be created.
void start_reception(const FIP_CONTEXT *ctx, FIP_MSG_CTX *entry, uint32_t nb_chunks, const uint8_t *bytes,
                     size_t count)
{
    FIP_FILE_TRANSFER *transfer = entry->file_transfer;
    bool usable = received_path(ctx, bytes, count, transfer->path);
    transfer->nb_chunks = nb_chunks;
    transfer->last_chunk = 0;
    transfer->retries = 0;
    transfer->start_time = time(nullptr);
    transfer->in_progress = 1;
    if (!usable) {
        TN_END_FILE_TRANSFER(entry, VTL_ERR_TN_FILE_NAME);
        return;
    }
    uint32_t status;
    transfer->file = open_temp(ctx, transfer, &status);
    if (!transfer->file) {
        TN_END_FILE_TRANSFER(entry, status);
        return;
    }
    transfer->activity_time = time(nullptr);
    // A file without data chunks is complete with its name.
    if (transfer->nb_chunks == 0)
        TN_END_FILE_TRANSFER(entry, VTL_OK);
}

// A name chunk while a reception runs: the same name chunk again before any
// data chunk is the sender repeating a chunk whose report it lost (true:
// nothing to do); anything else is a new file.
bool repeated_name(const FIP_CONTEXT *ctx, const FIP_FILE_TRANSFER *transfer, uint32_t nb_chunks,
                   const uint8_t *bytes, size_t count)
{
    char path[FIP_TRANSFER_PATH_SIZE];
    return transfer->last_chunk == 0 && nb_chunks == transfer->nb_chunks && received_path(ctx, bytes, count, path) &&
           strcmp(path, transfer->path) == 0;
}

}  // namespace

namespace tarnova {

bool inside_callback()
{
    const FIP_CONTEXT *ctx = getTLSFipContext();
    return ctx && ctx->callback_depth != 0;
}

void transfer_after_event(FIP_CONTEXT *ctx, bool delivered, uint16_t code, uint16_t parameter)
{
    if (!ctx)
        return;
    FIP_MSG_CTX *entry = ctx->current_emission;
    if (entry && entry->conf && entry->file_transfer && entry->file_transfer->in_progress &&
        entry->file_transfer->frame && entry->file_transfer->file) {
        if (!emission_step(ctx, entry, delivered, code, parameter))
            return;
    }
    reception_watchdog(ctx);
}

void transfer_received(FIP_CONTEXT *ctx, FIP_MSG_CTX *entry, const FIP_MSG_FRAME *frame)
{
    if (!ctx || !entry || !frame || !entry->conf || !entry->file_transfer)
        return;
    if (!is_file_transfer_msg(entry->conf) || is_emission_msg(entry->conf))
        return;
    FIP_FILE_TRANSFER *transfer = entry->file_transfer;
    uint16_t length = frame->length;
    if (length < FIP_FILE_CHUNK_HEADER_SIZE)
        return;   // not even a chunk header
    uint32_t chunk = get24(frame->data);
    uint32_t nb_chunks = get24(frame->data + 3);
    transfer->chunk = chunk;
    const uint8_t *payload = frame->data + FIP_FILE_CHUNK_HEADER_SIZE;
    size_t count = size_t(length) - FIP_FILE_CHUNK_HEADER_SIZE;

    if (chunk == 0) {
        // Another file while one is under way: a sender that started again
        // or went on with its next file. The file under way is lost.
        if (transfer->in_progress) {
            if (repeated_name(ctx, transfer, nb_chunks, payload, count))
                return;
            TN_END_FILE_TRANSFER(entry, VTL_ERR_TN_CHUNKS_LOST);
        }
        start_reception(ctx, entry, nb_chunks, payload, count);
        return;
    }
    if (!transfer->in_progress || !transfer->file || count == 0)
        return;
    // More than a chunk holds: the frame is damaged, its data cannot be placed.
    if (count > FIP_FILE_CHUNK_PAYLOAD_MAX) {
        TN_END_FILE_TRANSFER(entry, VTL_ERR_TN_CHUNKS_LOST);
        return;
    }
    memcpy(transfer->chunk_data, payload, count);
    transfer->chunk_length = count;
    // Each chunk reaches the file before it counts as received: data that
    // stays in a buffer would hide a full disk until the end.
    if (fwrite(transfer->chunk_data, 1, count, transfer->file) != count || fflush(transfer->file) != 0) {
        TN_END_FILE_TRANSFER(entry, VTL_ERR_TN_FILE_WRITE);
        return;
    }
    // The file is the one its name chunk announced: the next chunk in order,
    // of that file's chunk count, full unless it is the last one.
    if (chunk != transfer->last_chunk + 1 || nb_chunks != transfer->nb_chunks ||
        (count < FIP_FILE_CHUNK_PAYLOAD_MAX && chunk != transfer->nb_chunks)) {
        TN_END_FILE_TRANSFER(entry, VTL_ERR_TN_CHUNKS_LOST);
        return;
    }
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(frame);
    report_progress(ctx, 0, get16be(raw + offsetof(FIP_MSG_FRAME, destination_identifier)),
                    raw[offsetof(FIP_MSG_FRAME, destination_segment)],
                    get16be(raw + offsetof(FIP_MSG_FRAME, source_identifier)),
                    raw[offsetof(FIP_MSG_FRAME, source_segment)], transfer);
    if (!transfer->in_progress)
        return;   // ended from the callback
    transfer->last_chunk = transfer->chunk;
    if (transfer->chunk == transfer->nb_chunks)
        TN_END_FILE_TRANSFER(entry, VTL_OK);
    else
        transfer->activity_time = time(nullptr);
}

}  // namespace tarnova

uint32_t TN_SET_FILE_TRANSFER_CTX(const char *directory, FIP_FILE_PROGRESS_CB progress, FIP_FILE_END_CB end,
                                  void *user_pointer)
{
    FIP_CONTEXT *ctx = getTLSFipContext();
    if (!ctx)
        return VTL_ERR_TN_NULL_POINTER;
    if (directory && !copy_path(ctx->transfer_directory, directory))
        return VTL_ERR_TN_NULL_POINTER;
    ctx->progress_callback = progress;
    ctx->end_callback = end;
    ctx->user_pointer = user_pointer;
    return VTL_OK;
}

uint32_t TN_SEND_FILE(int32_t /* unused */, uint16_t destination_identifier, uint8_t destination_segment,
                      uint16_t source_identifier, uint8_t source_segment, const char *path)
{
    if (!path)
        return VTL_ERR_TN_NULL_POINTER;
    FIP_CONTEXT *ctx = getTLSFipContext();
    if (!ctx)
        return VTL_ERR_FCA_THREAD_STORAGE;
    if (ctx->current_emission)
        return VTL_ERR_TN_TRANSFER_IN_PROGRESS;
    FIP_MSG_CTX *entry =
        TN_GET_MSG_CTX_PTR(destination_identifier, destination_segment, source_identifier, source_segment);
    if (!entry)
        return VTL_ERR_TN_NO_FILE_TRANSFER;
    if (!entry->conf)
        return VTL_ERR_FCA_THREAD_STORAGE;
    if (!is_file_transfer_msg(entry->conf) || !entry->file_transfer)
        return VTL_ERR_TN_NO_FILE_TRANSFER;
    FIP_FILE_TRANSFER *transfer = entry->file_transfer;
    if (transfer->file)
        return VTL_ERR_TN_FILE_ALLOCATED;
    if (strnlen(path, FIP_TRANSFER_PATH_SIZE) >= FIP_TRANSFER_PATH_SIZE)
        return VTL_ERR_TN_NULL_POINTER;

    FILE *file = fopen(path, "rb");
    if (!file)
        return VTL_ERR_TN_NULL_POINTER;
    // Only a regular file has a size to cut into chunks.
    struct stat st;
    long size = -1;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
        if (fseek(file, 0, SEEK_SET) != 0)
            size = -1;
    }
    uint64_t nb_chunks = size < 0 ? 0 : (uint64_t(size) + FIP_FILE_CHUNK_PAYLOAD_MAX - 1) / FIP_FILE_CHUNK_PAYLOAD_MAX;
    if (size < 0 || nb_chunks > FIP_FILE_CHUNKS_MAX || !transfer->frame) {
        fclose(file);
        return VTL_ERR_TN_NULL_POINTER;
    }

    transfer->file = file;
    transfer->nb_chunks = uint32_t(nb_chunks);
    transfer->retries = 0;
    transfer->chunk = 0;
    copy_path(transfer->path, path);
    transfer->start_time = time(nullptr);
    transfer->in_progress = 1;
    transfer->ready = 1;
    ctx->current_emission = entry;
    return VTL_OK;
}

uint32_t TN_ABORT_FILE_EMISSION(void)
{
    FIP_CONTEXT *ctx = getTLSFipContext();
    if (!ctx)
        return VTL_ERR_TN_NULL_POINTER;
    if (ctx->current_emission)
        TN_END_FILE_TRANSFER(ctx->current_emission, VTL_ERR_TN_TRANSFER_ABORTED);
    return VTL_OK;
}

void TN_END_FILE_TRANSFER(FIP_MSG_CTX *entry, uint32_t status)
{
    FIP_CONTEXT *ctx = getTLSFipContext();
    if (!entry || !entry->conf || !entry->file_transfer || !ctx || !is_file_transfer_msg(entry->conf))
        return;
    FIP_FILE_TRANSFER *transfer = entry->file_transfer;
    const FIP_USERMSG *msg = entry->conf;
    transfer->in_progress = 0;
    transfer->end_time = time(nullptr);
    double seconds = difftime(transfer->end_time, transfer->start_time);
    // The callback gets its own copy of the path it reports.
    char reported[FIP_TRANSFER_PATH_SIZE] = "";

    if (is_emission_msg(msg)) {
        transfer->ready = 0;
        memcpy(reported, transfer->path, sizeof reported);
        reported[sizeof reported - 1] = '\0';
        run_callback(ctx, ctx->end_callback, uint8_t(1), msg->destination_identifier, msg->destination_segment,
                     msg->source_identifier, msg->source_segment, status, reported, ctx->user_pointer, seconds);
        close_file(transfer);
        // Another message's emission stays current.
        if (ctx->current_emission == entry)
            ctx->current_emission = nullptr;
    } else {
        bool closed = false;
        bool moved = false;
        int kept = -1;
        if (transfer->file) {
            FILE *file = transfer->file;
            transfer->file = nullptr;
            kept = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
            closed = fclose(file) == 0;
            // Data that never reached the file is no success.
            if (!closed && status == VTL_OK)
                status = VTL_ERR_TN_FILE_WRITE;
        }
        if (closed && status == VTL_OK) {
            char final_name[FIP_TRANSFER_PATH_SIZE];
            moved = move_to_free_name(transfer->path, transfer->temp_path, final_name);
            if (moved) {
                memcpy(reported, final_name, sizeof reported);
            } else {
                status = VTL_ERR_TN_FILE_RENAME;
                memcpy(reported, transfer->temp_path, sizeof reported);
            }
        }
        // A temporary file that stays is this engine's to write again.
        if (kept >= 0 && !moved)
            keep_left_behind(transfer, kept);
        else if (kept >= 0)
            close(kept);
        transfer->temp_path[0] = '\0';
        run_callback(ctx, ctx->end_callback, uint8_t(0), msg->destination_identifier, msg->destination_segment,
                     msg->source_identifier, msg->source_segment, status, reported, ctx->user_pointer, seconds);
    }

    time_t now = time(nullptr);
    transfer->chunk = 0;
    transfer->last_chunk = 0;
    transfer->nb_chunks = 0;
    close_file(transfer);
    memset(transfer->chunk_data, 0, sizeof transfer->chunk_data);
    transfer->chunk_length = 0;
    transfer->retries = 0;
    transfer->ready = 0;
    transfer->start_time = now;
    transfer->end_time = now;
    transfer->activity_time = now;
}

uint32_t fileExists(const char *path)
{
    if (!path)
        return 0;
    FILE *file = fopen(path, "rb");
    if (!file)
        return 0;
    fclose(file);
    return 1;
}
