// Controller start, self tests, validation, medium and noise management.
#include "resmgr-fca-func-internal.h"

#include <errno.h>
#include <tarnova/fip_devctl.h>

// Runs single controller commands and leaves each answer in the caller's payload. The start,
// medium validation and noise handlers hand everything to fca_status_command. The others drive the
// registers themselves: refuse with EBUSY while the controller is busy, load an argument if there
// is one, write the command, wait, check or move data, then close with fca_end. A failed wait or
// transfer returns its error at once, so the later steps rely on the earlier ones having
// succeeded.
int fca_start(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_status_command(pdi, p, 0xFF, -1, fca_arg16(p), 0);
}

int fca_tst_wfifo(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    if (is_busy(pdi))
        return EBUSY;
    write_ucom(pdi, 0x84);
    int r = wait_sv_fr(pdi);
    if (r)
        return r;
    // The controller states how many bytes it expects, and a count other than the eight in the
    // payload is refused before any byte is moved.
    if (read_size16(pdi) != 8)
        return fca_size_refused(pdi);
    r = fca_fifo_out(pdi, p, 8);
    if (r)
        return r;
    r = wait_end_fr(pdi);
    if (r)
        return r;
    r = fca_end(pdi);
    if (r)
        return r;
    // The state replaces the first pattern byte, so it can be stored only after fca_fifo_out has
    // sent all eight.
    p[0] = read_ustate(pdi);
    return 0;
}

int fca_tst_rfifo(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    // Cleared before the busy check, so that a failed test answers zero rather than the caller's
    // old bytes.
    p[0] = 0;
    p[1] = 0;
    if (is_busy(pdi))
        return EBUSY;
    write_ucom(pdi, 0x21);
    int r = wait_sv_fr(pdi);
    if (r)
        return r;
    if (read_size16(pdi) != 2)
        return fca_size_refused(pdi);
    r = fca_fifo_in(pdi, p, 2);   // the first byte is the low byte
    if (r)
        return r;
    r = wait_end_fr(pdi);
    if (r)
        return r;
    return fca_end(pdi);
}

int fca_tst_irq(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    if (is_busy(pdi))
        return EBUSY;
    write_ucom(pdi, 0x22);
    int r = wait_sv(pdi);
    if (r)
        return r;
    p[0] = read_ustate(pdi);
    return fca_end(pdi);
}

int fca_tst_reg(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    if (is_busy(pdi))
        return EBUSY;
    // The pattern has to be in place before the command that tests it is written.
    write_key(pdi, fca_arg16(p));
    write_ucom(pdi, 0x24);
    // The register test puts the pattern itself into VARSTATE: no refusal check.
    int r = wait_sv(pdi);
    if (r)
        return r;
    if (read_size16(pdi) != 2)
        return fca_size_refused(pdi);
    uint8_t varstate = read_varstate(pdi);
    uint8_t uflags = read_uflags(pdi);
    // VARSTATE is the high half: 0x12 with UFLAGS 0x34 gives 0x1234.
    fca_put16(p, (uint16_t)(varstate * 256 + uflags));
    return fca_end(pdi);
}

int fca_tst_timer(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    if (is_busy(pdi))
        return EBUSY;
    write_time(pdi, fca_arg16(p));
    write_ucom(pdi, 0x28);
    int r = wait_sv(pdi);
    if (r)
        return r;
    if (read_size16(pdi) != 2)
        return fca_size_refused(pdi);
    // The requested time is already in the controller, so its two bytes can now take the reply.
    p[0] = 0;
    p[1] = 0;
    r = fca_fifo_in(pdi, p, 2);   // the first byte is the low byte
    if (r)
        return r;
    r = wait_sv_eoc(pdi);
    if (r)
        return r;
    return fca_end(pdi);
}

int fca_valid(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    if (is_busy(pdi))
        return EBUSY;
    write_ucom(pdi, 0x88);
    int r = wait_sv(pdi);
    if (r)
        return r;
    p[0] = read_varstate(pdi);
    p[1] = 0;
    r = fca_end(pdi);
    if (r)
        return r;
    // A refusal is reported through p[0] with a result of 0, and the flags byte stays 0.
    if (p[0] & FCA_STATUS_REFUSED)
        return 0;
    // The command has ended: a flag that never rises is the controller's
    // answer, not a stopped command.
    if (wait_uflags_op(pdi) != 0)
        return FIP_DEVCTL_RESULT_NOT_OPERATIONAL;
    p[1] = read_uflags(pdi);
    return 0;
}

int fca_get_medium(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    if (is_busy(pdi))
        return EBUSY;
    write_ucom(pdi, 0x28);
    int r = wait_sv(pdi);
    if (r)
        return r;
    p[0] = read_varstate(pdi);
    if (!(p[0] & FCA_STATUS_REFUSED)) {
        r = fca_fifo_in(pdi, p + 1, 20);
        if (r)
            return r;
        // Replaces the status from before the transfer with the one after the 20 bytes.
        p[0] = read_varstate(pdi);
    }
    return fca_end(pdi);
}

int fca_valid_medium(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_status_command(pdi, p, 0xE0, -1, fca_arg16(p), 0);
}

int fca_noise_management(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    return fca_status_command(pdi, p, 0xE1, -1, fca_arg16(p), 0);
}
