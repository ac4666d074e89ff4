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
