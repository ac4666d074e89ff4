// Events and the end-of-cycle acknowledgement.
#include "resmgr-fca-func-internal.h"

#include <errno.h>
#include <unistd.h>

// Reads an event as a status and four FIFO bytes, and acknowledges the end of cycle.
int fca_r_evt(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    int r = fca_begin(pdi, p, 0x40, -1, -1, 1);
    if (r)
        return r;
    if (!(p[0] & FCA_STATUS_REFUSED)) {
        r = fca_fifo_in(pdi, p + 1, 4);
        if (r)
            return r;
        r = wait_sv(pdi);   // SV only: the FIFO may have drained
        if (r)
            return r;
        p[0] = read_varstate(pdi);
    }
    return fca_end(pdi);
}

int fca_acq_eoc(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    // Taken before the command starts, because the status then overwrites byte 0. A request value
    // other than 1 gives KEY 0.
    int value = fca_arg16(p) == 1 ? 1 : 0;
    return fca_status_command(pdi, p, 0xA1, -1, value, 1);
}
