// Bus arbiter commands.
#include "resmgr-fca-func-internal.h"

#include <errno.h>

// Steers the bus arbiter with one controller command per handler. Five handlers are a single
// fca_status_command; three of them take KEY from request bytes 0 and 1, read before the status
// overwrites byte 0. fca_change_param instead sends ten request bytes through the FIFO.
int fca_start_ba(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_status_command(pdi, p, 0xD0, -1, fca_arg16(p), 0);
}

int fca_stop_ba(DeviceInfo *pdi, void *payload)
{
    return fca_status_command(pdi, (uint8_t *)payload, 0xD1, -1, -1, 0);
}

int fca_continue_ba(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_status_command(pdi, p, 0xD3, -1, fca_arg16(p), 0);
}

int fca_change_mac(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_status_command(pdi, p, 0xD2, -1, fca_arg16(p), 0);
}

int fca_sync_ba(DeviceInfo *pdi, void *payload)
{
    return fca_status_command(pdi, (uint8_t *)payload, 0xD4, -1, -1, 0);
}

int fca_change_param(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    // The first status reaches byte 0 only when the controller refuses.
    uint8_t status[1];
    // With p in place of the local, the status would replace the first of the ten bytes still to
    // be sent.
    int r = fca_begin(pdi, status, 0xD5, -1, -1, 0);
    if (r)
        return r;
    if (status[0] & FCA_STATUS_REFUSED) {
        p[0] = status[0];
        return fca_end(pdi);
    }
    r = fca_send_then_status(pdi, p, p, 10);   // the request bytes as received
    if (r)
        return r;
    return fca_end(pdi);
}
