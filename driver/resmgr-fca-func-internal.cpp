// FULLFIP2 user registers: register primitives, polling waits and the shared
// steps of the controller command sequence.
#include "resmgr-fca-func-internal.h"

#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

// Runs controller commands by polling byte registers. fca_begin turns away a busy controller, sets
// the parameters, writes the command code to UCOM and puts the status in payload byte 0. FIFO
// transfers may follow, with a wait before each byte, and fca_end writes 0 to UCOM and waits for
// BUSY to drop. Waits inside a command write that 0 themselves when they run out, so a caller that
// gets an error from a step returns it without calling fca_end.
static void *fullfip2(DeviceInfo *pdi)
{
    return pdi->IoSpacePciFullFip2.pSpaceBase;
}

int is_busy(DeviceInfo *pdi)
{
    return (read_ustate(pdi) & FCA_USTATE_BUSY) ? 1 : 0;
}

void write_ucom(DeviceInfo *pdi, uint8_t code)
{
    write_register_u8(fullfip2(pdi), FCA_REG_UCOM, code);
}

void write_uswitch(DeviceInfo *pdi, uint8_t value)
{
    write_register_u8(fullfip2(pdi), FCA_REG_USWITCH, value);
}

void write_key(DeviceInfo *pdi, uint16_t value)
{
    write_register_u8(fullfip2(pdi), FCA_REG_KEY_H, (uint8_t)(value >> 8));
    write_register_u8(fullfip2(pdi), FCA_REG_KEY_L, (uint8_t)(value & 0xFF));
}

void write_time(DeviceInfo *pdi, uint16_t value)
{
    write_register_u8(fullfip2(pdi), FCA_REG_TIME_H, (uint8_t)(value >> 8));
    write_register_u8(fullfip2(pdi), FCA_REG_TIME_L, (uint8_t)(value & 0xFF));
}

uint8_t read_ustate(DeviceInfo *pdi)
{
    return read_register_u8(fullfip2(pdi), FCA_REG_USTATE);
}

uint8_t read_varstate(DeviceInfo *pdi)
{
    return read_register_u8(fullfip2(pdi), FCA_REG_VARSTATE);
}

uint8_t read_uflags(DeviceInfo *pdi)
{
    return read_register_u8(fullfip2(pdi), FCA_REG_UFLAGS);
}

uint16_t read_size16(DeviceInfo *pdi)
{
    uint8_t low = read_register_u8(fullfip2(pdi), FCA_REG_SIZE_L);
    uint8_t high = read_register_u8(fullfip2(pdi), FCA_REG_SIZE_H);
    // For example, high 0x01 and low 0x02 give 258.
    return (uint16_t)(high * 256 + low);
}

uint8_t read_fifo(DeviceInfo *pdi)
{
    return read_register_u8(fullfip2(pdi), FCA_REG_FIFO);
}

void write_fifo(DeviceInfo *pdi, uint8_t value)
{
    write_register_u8(fullfip2(pdi), FCA_REG_FIFO, value);
}

static uint64_t now_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    // The cast makes the product 64-bit; present-day seconds times a million do not fit in 32
    // bits.
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

int wait_for(DeviceInfo *pdi, uint32_t offset, uint8_t mask, uint64_t timeout_us, int state)
{
    uint64_t deadline = now_us() + timeout_us;
    // The mask bits must match together: wait_sv uses 0x90, which a register value of 0x98 meets
    // and 0x80 does not. With state 0 all of them must be clear.
    uint8_t target = state ? mask : 0;
    for (;;) {
        if ((read_register_u8(fullfip2(pdi), offset) & mask) == target)
            return 0;
        // The clock is checked after the register, so even a zero time-out gets one look. The loop
        // polls without sleeping.
        if (now_us() > deadline)
            return EBUSY;
    }
}

// The waits that run inside a command abort it on time-out.
static int wait_in_command(DeviceInfo *pdi, uint8_t mask, int state)
{
    if (wait_for(pdi, FCA_REG_USTATE, mask, FCA_WAIT_TIMEOUT_US, state) == 0)
        return 0;
    write_ucom(pdi, 0);
    return EBUSY;
}

int wait_sv(DeviceInfo *pdi)
{
    return wait_in_command(pdi, FCA_USTATE_BUSY | FCA_USTATE_SV, 1);
}

int wait_sv_fr(DeviceInfo *pdi)
{
    return wait_in_command(pdi, FCA_USTATE_BUSY | FCA_USTATE_SV | FCA_USTATE_FR, 1);
}

int wait_sv_eoc(DeviceInfo *pdi)
{
    return wait_in_command(pdi, FCA_USTATE_BUSY | FCA_USTATE_EOC | FCA_USTATE_SV, 1);
}

int wait_end_fr(DeviceInfo *pdi)
{
    return wait_in_command(pdi, FCA_USTATE_FR, 0);
}

// fca_end calls this with UCOM already set to 0, so a time-out leaves nothing to abort.
int wait_end_busy(DeviceInfo *pdi)
{
    return wait_for(pdi, FCA_REG_USTATE, FCA_USTATE_BUSY, FCA_WAIT_TIMEOUT_US, 0);
}

int wait_uflags_op(DeviceInfo *pdi)
{
    return wait_for(pdi, FCA_REG_UFLAGS, FCA_UFLAGS_OP, FCA_WAIT_TIMEOUT_US, 1);
}

// Low byte first: the bytes 0x34 0x12 give 0x1234.
uint16_t fca_arg16(const uint8_t *payload)
{
    return (uint16_t)(payload[0] | (payload[1] << 8));
}

void fca_put16(uint8_t *payload, uint16_t value)
{
    payload[0] = (uint8_t)(value & 0xFF);
    payload[1] = (uint8_t)(value >> 8);
}

int fca_end(DeviceInfo *pdi)
{
    write_ucom(pdi, 0);
    return wait_end_busy(pdi);
}

int fca_size_refused(DeviceInfo *pdi)
{
    int r = fca_end(pdi);
    return r ? r : ENOTTY;
}

int fca_fifo_out(DeviceInfo *pdi, const uint8_t *bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        int r = wait_sv_fr(pdi);
        if (r)
            return r;
        write_fifo(pdi, bytes[i]);
    }
    return 0;
}

int fca_fifo_in(DeviceInfo *pdi, uint8_t *bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        int r = wait_sv_fr(pdi);
        if (r)
            return r;
        bytes[i] = read_fifo(pdi);
    }
    return 0;
}

int fca_begin(DeviceInfo *pdi, uint8_t *payload, uint8_t code, int uswitch, int key, int sleep)
{
    // Nothing has been written yet at this point, so a command already running is not disturbed.
    if (is_busy(pdi))
        return EBUSY;
    if (uswitch >= 0)
        write_uswitch(pdi, (uint8_t)uswitch);
    if (key >= 0)
        write_key(pdi, (uint16_t)key);
    // The parameters are in place before this write, since the code in UCOM starts the command.
    write_ucom(pdi, code);
    int r = wait_sv(pdi);
    if (r)
        return r;
    if (sleep)
        usleep(10);
    payload[0] = read_varstate(pdi);
    return 0;
}

// bytes may be the same memory as payload, as in fca_change_param: byte 0 is overwritten only
// after all n bytes have gone out, and it keeps its value on a time-out.
int fca_send_then_status(DeviceInfo *pdi, uint8_t *payload, const uint8_t *bytes, uint32_t n)
{
    int r = fca_fifo_out(pdi, bytes, n);
    if (r == 0)
        r = wait_sv_fr(pdi);
    if (r == 0)
        payload[0] = read_varstate(pdi);
    return r;
}

int fca_receive_then_status(DeviceInfo *pdi, uint8_t *payload, uint8_t *bytes, uint32_t n)
{
    int r = fca_fifo_in(pdi, bytes, n);
    if (r == 0)
        r = wait_sv_fr(pdi);
    if (r == 0)
        payload[0] = read_varstate(pdi);
    return r;
}

int fca_status_command(DeviceInfo *pdi, uint8_t *payload, uint8_t code, int uswitch, int key, int sleep)
{
    int r = fca_begin(pdi, payload, code, uswitch, key, sleep);
    return r ? r : fca_end(pdi);
}

int fca_sized_read(DeviceInfo *pdi, uint8_t *payload, uint8_t code, int key, uint16_t limit, int store_size,
                   uint32_t data_at)
{
    int r = fca_begin(pdi, payload, code, -1, key, 1);
    if (r)
        return r;
    if (!(payload[0] & FCA_STATUS_REFUSED)) {
        uint16_t size = read_size16(pdi);
        if (store_size)
            fca_put16(payload + 1, size);
        // Checked before the FIFO is read, so no more than limit bytes land at data_at. With
        // store_size the size is already in the payload and goes back even when it is refused.
        if (size > limit)
            return fca_size_refused(pdi);
        // The status read here replaces the one from fca_begin. A size of 0 copies nothing but
        // still waits and reads that status.
        r = fca_receive_then_status(pdi, payload, payload + data_at, size);
        if (r)
            return r;
    }
    return fca_end(pdi);
}
