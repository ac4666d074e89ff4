// Register primitives, and everything behind the bridge's control register:
// the serial EEPROM, the register reload, the FULLFIP2 reset line and the LED.
#include "fipdrv.h"

#include <hw/inout.h>
#include <stdio.h>
#include <sys/neutrino.h>
#include <sys/time.h>
#include <unistd.h>

// Like the three accessors below, keeps only the low eight bits of the offset, so that an access
// stays within 256 bytes of base: an offset of 0x104 reaches register 0x04.
uint8_t read_register_u8(void *base, uint32_t offset)
{
    return in8((uintptr_t)base + (offset & 0xFFu));
}

uint32_t read_register_u32(void *base, uint32_t offset)
{
    return in32((uintptr_t)base + (offset & 0xFFu));
}

void write_register_u8(void *base, uint32_t offset, uint8_t value)
{
    out8((uintptr_t)base + (offset & 0xFFu), value);
}

void write_register_u32(void *base, uint32_t offset, uint32_t value)
{
    out32((uintptr_t)base + (offset & 0xFFu), value);
}

static uint32_t control(DeviceInfo *pdi)
{
    return read_register_u32(pdi->IoSpacePciPlx.pSpaceBase, PLX_REG_CONTROL);
}

// Reads the whole register back and writes it with one bit changed, as control_clear does, so the
// other control bits keep their state. Calls must not interleave, or one could write back a stale
// value of the other's bit.
static void control_set(DeviceInfo *pdi, uint32_t bit)
{
    write_register_u32(pdi->IoSpacePciPlx.pSpaceBase, PLX_REG_CONTROL, control(pdi) | bit);
}

static void control_clear(DeviceInfo *pdi, uint32_t bit)
{
    write_register_u32(pdi->IoSpacePciPlx.pSpaceBase, PLX_REG_CONTROL, control(pdi) & ~bit);
}

void plx_eeprom_enable(DeviceInfo *pdi)
{
    nanospin_ns(1);
    control_set(pdi, PLX_CTRL_CS);
}

void plx_eeprom_disable(DeviceInfo *pdi)
{
    control_clear(pdi, PLX_CTRL_CS);
}

// Starts and ends with the clock low, which guarantees a rising edge whatever the line's state
// was. Data in must already be set, since the part samples it on that edge.
void plx_eeprom_do_clock_cycle(DeviceInfo *pdi)
{
    control_clear(pdi, PLX_CTRL_SK);
    control_set(pdi, PLX_CTRL_SK);
    control_clear(pdi, PLX_CTRL_SK);
}

void plx_eeprom_write_data_bit_high(DeviceInfo *pdi)
{
    control_set(pdi, PLX_CTRL_DI);
    plx_eeprom_do_clock_cycle(pdi);
}

void plx_eeprom_write_data_bit_low(DeviceInfo *pdi)
{
    control_clear(pdi, PLX_CTRL_DI);
    plx_eeprom_do_clock_cycle(pdi);
}

// Clocks first and samples after: the rising edge makes the part shift its next bit out.
int plx_eeprom_read_data_bit(DeviceInfo *pdi)
{
    plx_eeprom_do_clock_cycle(pdi);
    return (control(pdi) & PLX_CTRL_DO) != 0;
}

int plx_eeprom_read_data_bit_no_clock(DeviceInfo *pdi)
{
    return (control(pdi) & PLX_CTRL_DO) != 0;
}

static void send_bit(DeviceInfo *pdi, unsigned bit)
{
    if (bit)
        plx_eeprom_write_data_bit_high(pdi);
    else
        plx_eeprom_write_data_bit_low(pdi);
}

// Most significant bit first: value 0x6 with count 3 sends 1, 1, 0.
static void send_bits(DeviceInfo *pdi, unsigned value, int count)
{
    for (int i = count - 1; i >= 0; --i)
        send_bit(pdi, (value >> i) & 1u);
}

// Reads count 16-bit words from word address start and returns the byte count. Bits are only ORed
// in, so the caller must pass a zeroed buffer of at least 2 * count bytes.
uint8_t plx_eeprom_read(DeviceInfo *pdi, uint8_t *buffer, uint8_t start, uint8_t count)
{
    // Address width code: 0 sends six address bits, 1 sends eight.
    const unsigned width = (pdi->nCardConf >> 16) & 3u;
    plx_eeprom_enable(pdi);
    send_bits(pdi, 0x6, 3);  // start bit, read opcode 10
    if (width == 0)
        send_bits(pdi, start & 0x3Fu, 6);
    else if (width == 1)
        send_bits(pdi, start, 8);
    // Presence: the part drives a 0 in front of its data.
    int k = 0;
    // Sampled without a clock, because the leading 0 is on the line after the last address bit; a
    // clock here would shift out the first data bit.
    while (plx_eeprom_read_data_bit_no_clock(pdi) && k < 10)
        printf("eeprom not present k = %d\n", ++k);
    const unsigned bytes = 2u * count;
    for (unsigned i = 0; i < bytes; ++i)
        for (int bit = 7; bit >= 0; --bit)
            if (plx_eeprom_read_data_bit(pdi))
                buffer[i] |= (uint8_t)(1u << bit);
    plx_eeprom_disable(pdi);
    return (uint8_t)bytes;
}

void plx_eeprom_write_enable(DeviceInfo *pdi)
{
    plx_eeprom_enable(pdi);
    send_bits(pdi, 0x130, 9);  // 1, 00, 11 0000
    plx_eeprom_disable(pdi);
}

static uint64_t now_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

// Polls data out until the part reports the end of its internal write; 0, or
// 16 when that takes longer than the bound. (The name in brackets lets a test
// build of this file replace the call alone.)
static int (wait_write_ready)(DeviceInfo *pdi)
{
    uint64_t deadline = 0;
    for (;;) {
        if (plx_eeprom_read_data_bit_no_clock(pdi))
            return 0;
        uint64_t now = now_us();
        // The bound starts at the first busy poll; a deadline of 0 means not started yet.
        if (deadline == 0)
            deadline = now + PLX_EEPROM_READY_TIMEOUT_US;
        else if (now > deadline)
            return 16;
    }
}

uint8_t plx_eeprom_write(DeviceInfo *pdi, const uint8_t *data, uint8_t start, uint8_t count)
{
    plx_eeprom_write_enable(pdi);
    // Wraps at 256 just as w does, so start 250 with count 6 gives end 0 and still writes six
    // words. A count of 0 writes nothing.
    const uint8_t end = (uint8_t)(start + count);
    unsigned done = 0;
    for (uint8_t w = start; w != end; ++w, ++done) {
        plx_eeprom_enable(pdi);
        send_bits(pdi, 0x5, 3);  // start bit, write opcode 01
        send_bits(pdi, w, 8);
        send_bits(pdi, data[2 * done], 8);
        send_bits(pdi, data[2 * done + 1], 8);
        // Dropping chip select starts the internal write; selecting the part again makes it show
        // busy or ready on data out.
        plx_eeprom_disable(pdi);
        plx_eeprom_enable(pdi);
        int timed_out = wait_write_ready(pdi);
        plx_eeprom_disable(pdi);
        if (timed_out) {
            // The part never finished: stop here and report the words written.
            printf("eeprom write of word %u timed out\n", (unsigned)w);
            // Counts bytes of finished words only: a time-out on the third word returns 4.
            return (uint8_t)(2u * done);
        }
    }
    plx_eeprom_write_enable(pdi);
    return (uint8_t)(2u * count);
}

void plx_eeprom_reload(DeviceInfo *pdi)
{
    // Cleared first so that the set that follows is a real 0 to 1 transition, even if the bit was
    // left high.
    control_clear(pdi, PLX_CTRL_RELOAD);
    control_set(pdi, PLX_CTRL_RELOAD);
    control_clear(pdi, PLX_CTRL_RELOAD);
}

void plx_fullfip_reset(DeviceInfo *pdi)
{
    control_set(pdi, PLX_CTRL_RESET);
    // Holds the reset line active for at least 1 ms before releasing it.
    usleep(1000);
    control_clear(pdi, PLX_CTRL_RESET);
}

// Bits 0 to 3 of state drive GPIO bits 14, 17, 20 and 23: state 5 sets 14 and 20 and clears 17 and
// 23. The other GPIO bits are kept, and one write changes all four outputs together.
void plx_set_rgb_led(DeviceInfo *pdi, uint8_t state)
{
    uint32_t gpio = read_register_u32(pdi->IoSpacePciPlx.pSpaceBase, PLX_REG_GPIO);
    for (unsigned k = 0; k < 4; ++k) {
        uint32_t bit = 1u << (14 + 3 * k);
        if (state & (1u << k))
            gpio |= bit;
        else
            gpio &= ~bit;
    }
    write_register_u32(pdi->IoSpacePciPlx.pSpaceBase, PLX_REG_GPIO, gpio);
}
