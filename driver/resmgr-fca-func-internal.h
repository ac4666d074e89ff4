// FULLFIP2 user registers: register primitives, the polling waits and the steps
// of the controller command sequence shared by the fca_ handlers.
#pragma once

#include "fipdrv.h"

#include <stdint.h>

// Register window (byte registers; written / read).
#define FCA_REG_UCOM 0x00u      // UCOM / USTATE
#define FCA_REG_USWITCH 0x04u   // USWITCH / UFLAGS
#define FCA_REG_KEY_H 0x08u     // KEY high / VARSTATE
#define FCA_REG_KEY_L 0x0Cu     // KEY low / SIZE low
#define FCA_REG_TIME_H 0x10u    // TIME high / SIZE high
#define FCA_REG_TIME_L 0x14u    // TIME low
#define FCA_REG_FIFO 0x1Cu
#define FCA_REG_USTATE FCA_REG_UCOM
#define FCA_REG_UFLAGS FCA_REG_USWITCH
#define FCA_REG_VARSTATE FCA_REG_KEY_H
#define FCA_REG_SIZE_L FCA_REG_KEY_L
#define FCA_REG_SIZE_H FCA_REG_TIME_H

#define FCA_USTATE_BUSY 0x80u
#define FCA_USTATE_EOC 0x40u
#define FCA_USTATE_SV 0x10u
#define FCA_USTATE_FR 0x08u
#define FCA_UFLAGS_OP 0x01u
#define FCA_STATUS_REFUSED 0x80u

#define FCA_WAIT_TIMEOUT_US 5000000u

// Register primitives.
int is_busy(DeviceInfo *pdi);
void write_ucom(DeviceInfo *pdi, uint8_t code);
void write_uswitch(DeviceInfo *pdi, uint8_t value);
void write_key(DeviceInfo *pdi, uint16_t value);
void write_time(DeviceInfo *pdi, uint16_t value);
uint8_t read_ustate(DeviceInfo *pdi);
uint8_t read_varstate(DeviceInfo *pdi);
uint8_t read_uflags(DeviceInfo *pdi);
uint16_t read_size16(DeviceInfo *pdi);
uint8_t read_fifo(DeviceInfo *pdi);
void write_fifo(DeviceInfo *pdi, uint8_t value);

// Polling waits: 0 when reached, 16 (EBUSY) on time-out.
int wait_for(DeviceInfo *pdi, uint32_t offset, uint8_t mask, uint64_t timeout_us, int state);
int wait_sv(DeviceInfo *pdi);
int wait_sv_fr(DeviceInfo *pdi);
int wait_sv_eoc(DeviceInfo *pdi);
int wait_end_fr(DeviceInfo *pdi);
int wait_end_busy(DeviceInfo *pdi);
int wait_uflags_op(DeviceInfo *pdi);

// Steps of the command sequence.
uint16_t fca_arg16(const uint8_t *payload);
void fca_put16(uint8_t *payload, uint16_t value);
// End: UCOM 0, then wait_end_busy; 0 or 16.
int fca_end(DeviceInfo *pdi);
// A size over the limit: end the command and answer 25 (16 if the end runs out).
int fca_size_refused(DeviceInfo *pdi);
// n bytes to / from the FIFO, each after wait_sv_fr; 0 or 16.
int fca_fifo_out(DeviceInfo *pdi, const uint8_t *bytes, uint32_t n);
int fca_fifo_in(DeviceInfo *pdi, uint8_t *bytes, uint32_t n);
// Steps 1 to 6: busy check, USWITCH (when uswitch >= 0), KEY (when key >= 0),
// UCOM, wait_sv, the 10 us sleep when asked, the status into byte 0; 0 or 16.
int fca_begin(DeviceInfo *pdi, uint8_t *payload, uint8_t code, int uswitch, int key, int sleep);
// Steps 9 and 10: n bytes out (or in), each after wait_sv_fr, then wait_sv_fr
// and the status into byte 0; 0 or 16.
int fca_send_then_status(DeviceInfo *pdi, uint8_t *payload, const uint8_t *bytes, uint32_t n);
int fca_receive_then_status(DeviceInfo *pdi, uint8_t *payload, uint8_t *bytes, uint32_t n);
// The commands without transfer: busy check, USWITCH (when uswitch >= 0), KEY
// (when key >= 0), UCOM, wait_sv, the 10 us sleep when asked, the status into
// byte 0, end.
int fca_status_command(DeviceInfo *pdi, uint8_t *payload, uint8_t code, int uswitch, int key, int sleep);
// The reads with a size: busy check, KEY (when key >= 0), UCOM, wait_sv, sleep,
// status into byte 0; SIZE, stored as u16 at bytes 1-2 when store_size; at most
// limit; SIZE bytes into payload + data_at; wait_sv_fr; status; end.
int fca_sized_read(DeviceInfo *pdi, uint8_t *payload, uint8_t code, int key, uint16_t limit, int store_size,
                   uint32_t data_at);
