// Controller memory commands: pages, words and descriptors.
#include "resmgr-fca-func-internal.h"

#include <errno.h>

// Sends `count` bytes from payload + data_at after the first status.
static int write_block(DeviceInfo *pdi, uint8_t *p, uint8_t code, int uswitch, uint32_t count, uint32_t data_at)
{
    int r = fca_begin(pdi, p, code, uswitch, fca_arg16(p), 0);
    if (r)
        return r;
    if (!(p[0] & FCA_STATUS_REFUSED)) {
        r = fca_send_then_status(pdi, p, p + data_at, count);
        if (r)
            return r;
    }
    return fca_end(pdi);
}

int fca_w_phy(DeviceInfo *pdi, void *payload)
{
    return write_block(pdi, (uint8_t *)payload, 0x80, -1, 128, 2);
}

int fca_r_phy(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    int r = fca_begin(pdi, p, 0x20, -1, fca_arg16(p), 0);
    if (r)
        return r;
    if (!(p[0] & FCA_STATUS_REFUSED)) {
        r = fca_fifo_in(pdi, p + 1, 128);
        if (r)
            return r;
        p[0] = read_varstate(pdi);   // no wait after the last byte
    }
    return fca_end(pdi);
}

int fca_w_word(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return write_block(pdi, p, 0x81, p[2], 2, 4);
}

int fca_r_word(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    int r = fca_begin(pdi, p, 0x21, p[2], fca_arg16(p), 0);
    if (r)
        return r;
    if (p[0] & FCA_STATUS_REFUSED)
        return fca_end(pdi);
    p[1] = 0;
    p[2] = 0;
    r = fca_fifo_in(pdi, p + 1, 2);   // the first byte is the low byte
    if (r)
        return r;
    r = wait_sv_fr(pdi);
    if (r)
        return r;
    r = fca_end(pdi);
    if (r)
        return r;
    p[0] = read_varstate(pdi);        // the status after the end of the command
    return 0;
}

int fca_w_desc(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return write_block(pdi, p, 0x82, p[2], 32, 4);
}
