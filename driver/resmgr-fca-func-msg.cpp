// Message emission, reception and purge.
#include "resmgr-fca-func-internal.h"

#include <errno.h>
#include <unistd.h>

#define MSG_FRAME_MAX 266u
#define PURGE_WORDS_MAX 64u
#define PURGE_REPLY_BYTES 128u

int fca_w_msg(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    int r = fca_begin(pdi, p, 0xB0, -1, fca_arg16(p), 1);
    if (r)
        return r;
    if (!(p[0] & FCA_STATUS_REFUSED)) {
        // Control word, length word and what the length counts. In 32 bits, so
        // that a length near 0xFFFF is refused rather than wrapping to a fragment.
        uint32_t count = (uint32_t)((p[4] << 8) | p[5]) + 4u;
        if (count > MSG_FRAME_MAX)
            return fca_size_refused(pdi);
        r = fca_send_then_status(pdi, p, p + 2, count);
        if (r)
            return r;
    }
    return fca_end(pdi);
}

int fca_r_msg(DeviceInfo *pdi, void *payload)
{
    return fca_sized_read(pdi, (uint8_t *)payload, 0x51, -1, MSG_FRAME_MAX, 0, 1);
}

int fca_purge_msg(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    int r = fca_begin(pdi, p, 0x52, -1, fca_arg16(p), 1);
    if (r)
        return r;
    if (!(p[0] & FCA_STATUS_REFUSED)) {
        uint16_t size = read_size16(pdi);
        fca_put16(p + 1, (uint16_t)(size / 2));
        if (size / 2 > PURGE_WORDS_MAX)
            return fca_size_refused(pdi);
        // An odd byte past the 64 words is drained but not stored.
        for (uint32_t i = 0; i < size; ++i) {
            r = wait_sv_fr(pdi);
            if (r)
                return r;
            uint8_t b = read_fifo(pdi);
            if (i < PURGE_REPLY_BYTES)
                p[3 + i] = b;
        }
        r = wait_sv_fr(pdi);
        if (r)
            return r;
        p[0] = read_varstate(pdi);
    }
    return fca_end(pdi);
}
