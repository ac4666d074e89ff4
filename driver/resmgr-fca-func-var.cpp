// Periodic variables, list of present stations and aperiodic requests.
#include "resmgr-fca-func-internal.h"

#include <errno.h>
#include <unistd.h>

// Builds the variable, station list and aperiodic commands from the shared helpers, which receive
// the command code, the argument and the size limits. Reads go through fca_sized_read and plain
// requests through fca_status_command; fca_w_var alone steps through the exchange itself, because
// the controller tells it the length.
#define W_VAR_MAX 126u
#define FCA_APER_URGENT 0xC0u
#define FCA_APER_NORMAL 0xC1u

int fca_w_var(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    int r = fca_begin(pdi, p, 0x90, -1, fca_arg16(p), 1);
    if (r)
        return r;
    if (!(p[0] & FCA_STATUS_REFUSED)) {
        // The length comes from the controller, not the request. At the limit of 126 the data
        // fills payload bytes 2 to 127.
        uint16_t size = read_size16(pdi);
        if (size > W_VAR_MAX)
            return fca_size_refused(pdi);
        r = fca_send_then_status(pdi, p, p + 2, size);
        if (r)
            return r;
    }
    return fca_end(pdi);
}

int fca_r_var(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_sized_read(pdi, p, 0x30, fca_arg16(p), 128, 1, 3);
}

int fca_r_var_svf(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_sized_read(pdi, p, 0x31, fca_arg16(p), 128, 1, 3);
}

int fca_r_var_time(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_sized_read(pdi, p, 0x32, fca_arg16(p), 130, 1, 3);
}

int fca_r_lpresent(DeviceInfo *pdi, void *payload)
{
    return fca_sized_read(pdi, (uint8_t *)payload, 0x35, -1, 70, 0, 1);
}

// The request's byte 2 is the controller command: only the urgent (0xC0) and
// the normal (0xC1) aperiodic request may be started through this code.
int fca_send_aper(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    if (p[2] != FCA_APER_URGENT && p[2] != FCA_APER_NORMAL)
        return EINVAL;
    return fca_status_command(pdi, p, p[2], -1, fca_arg16(p), 1);
}

int fca_purge_aper(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    // A first byte of 1 selects 1; any other value, 2 included, selects 0.
    int selector = p[0] == 1 ? 1 : 0;
    return fca_status_command(pdi, p, 0xC2, selector, -1, 1);
}
