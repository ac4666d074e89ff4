// Board command handlers: bridge registers, EEPROM, LED, FULLFIP2 reset and the
// FIELDUAL medium. Each answers in place in the payload.
#include "fipdrv.h"

#include <errno.h>

#include <string.h>
#include <tarnova/fip_devctl.h>

// Takes requests from a payload, checks them, calls the register and EEPROM primitives and writes
// the answer over the request. Because both share the same bytes, inputs are copied out before the
// answer is stored. A bad offset or block gives 22, an EEPROM write that stops early gives EBUSY,
// and other paths return 0. Identifier, configuration and product number handlers all go through
// get_words and set_words. The board record supplies the mapped bases, the card configuration and
// the last LED state.
#define FIELDUAL_STATUS 0x00u
#define FIELDUAL_CHANNEL1 0x04u
#define FIELDUAL_CHANNEL2 0x08u
#define FIELDUAL_BOTH 0x0Cu

// EEPROM words of the identifiers and of the card configuration.
#define EE_DEVICE_ID 0
#define EE_REVISION_ID 5
#define EE_SUBSYSTEM_ID 6
#define EE_SUBSYSTEM_VENDOR_ID 7
#define EE_CARD_CONF 56
#define EE_PRODUCT_NUMBER_6BIT 62
#define EE_PRODUCT_NUMBER_8BIT 94

static void *plx(DeviceInfo *pdi)
{
    return pdi->IoSpacePciPlx.pSpaceBase;
}

int vda_list_internal_registers(DeviceInfo *pdi, void *payload)
{
    // Collected in a local array and copied, so the payload need not be aligned for 32-bit access.
    uint32_t values[FIP_PLX_LISTED_REGISTERS];
    for (unsigned i = 0; i < FIP_PLX_LISTED_REGISTERS; ++i)
        values[i] = read_register_u32(plx(pdi), 4 * i);
    memcpy(payload, values, sizeof values);
    return 0;
}

int vda_reload_internal_registers(DeviceInfo *pdi)
{
    plx_eeprom_reload(pdi);
    return 0;
}

// A register offset must name a whole 32-bit register inside the bridge space.
static int offset_ok(const DeviceInfo *pdi, uint32_t offset)
{
    // With a range of 128, offset 124 passes, 126 is unaligned and 128 runs past the end. The
    // 64-bit sum keeps 0xFFFFFFFC from wrapping to 0. A range of 0, as before the bridge slot is
    // filled, refuses every offset.
    return (offset & 3u) == 0 && (uint64_t)offset + 4u <= pdi->IoSpacePciPlx.nSpaceRange;
}

int vda_plx_write_register(DeviceInfo *pdi, void *payload)
{
    FIP_DEVCTL_PLX_WRITE req;
    memcpy(&req, payload, sizeof req);
    if (!offset_ok(pdi, req.offset))
        return 22;
    write_register_u32(plx(pdi), req.offset, req.value);
    return 0;
}

int vda_plx_read_register(DeviceInfo *pdi, void *payload)
{
    uint32_t offset;
    memcpy(&offset, payload, sizeof offset);
    if (!offset_ok(pdi, offset))
        return 22;
    uint32_t value = read_register_u32(plx(pdi), offset);
    memcpy(payload, &value, sizeof value);
    return 0;
}

int vda_check_eeprom(DeviceInfo *pdi, void *payload)
{
    uint32_t status = 0;
    // The identifiers tested here are those attach stored in the record; the EEPROM itself is not
    // read.
    if (read_register_u32(plx(pdi), PLX_REG_CONTROL) & PLX_CTRL_PRESENT) {
        status = FIP_EEPROM_PRESENT;
        if (pdi->nSubsystemVendorId != 0 || pdi->nSubsystemId != 0)
            status |= FIP_EEPROM_IDS_SET;
    }
    memcpy(payload, &status, sizeof status);
    return 0;
}

// The block must lie within the 96 words a reply can carry.
static int block_ok(unsigned start, unsigned count)
{
    // Start 90 with count 6 passes, with count 7 it does not. A count of 0 is accepted.
    return count <= FIP_EEPROM_BLOCK_WORDS && start + count <= FIP_EEPROM_BLOCK_WORDS;
}

int vda_read_eeprom(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    uint8_t count = p[0], start = p[1];
    if (!block_ok(start, count))
        return 22;
    uint8_t buffer[FIP_EEPROM_BLOCK_DATA_SIZE];
    // Needed twice over: plx_eeprom_read only sets bits, and the whole buffer goes into the reply,
    // so bytes past the count must read as zero.
    memset(buffer, 0, sizeof buffer);
    uint8_t n = plx_eeprom_read(pdi, buffer, start, count);
    // The reply counts bytes where the request counted words: 3 words answer 6, with data from
    // byte 1 on.
    p[0] = n;
    memcpy(p + 1, buffer, sizeof buffer);
    return 0;
}

// An EEPROM write answers the bytes it wrote; fewer than asked means the part
// never finished a word, reported as the controller waits report theirs.
static int eeprom_write_result(uint8_t written, uint8_t count)
{
    return written == (uint8_t)(2u * count) ? 0 : EBUSY;
}

int vda_write_eeprom(DeviceInfo *pdi, void *payload)
{
    uint8_t *p = (uint8_t *)payload;
    // Saved first, because p[0] is replaced by the byte count while eeprom_write_result still
    // needs the number of words asked for.
    uint8_t count = p[0], start = p[1];
    if (!block_ok(start, count))
        return 22;
    p[0] = plx_eeprom_write(pdi, p + 2, start, count);
    return eeprom_write_result(p[0], count);
}

int vda_get_rgb_led(DeviceInfo *pdi, void *payload)
{
    ((uint8_t *)payload)[0] = pdi->nRgbLed;
    return 0;
}

int vda_set_rgb_led(DeviceInfo *pdi, void *payload)
{
    uint8_t state = ((uint8_t *)payload)[0];
    plx_set_rgb_led(pdi, state);
    // Remembered because vda_get_rgb_led answers from this field, not from the register. It keeps
    // the whole byte, although only the low four bits reach the LED.
    pdi->nRgbLed = state;
    return 0;
}

// Picks the word by the address width field, bits 16 and 17 of the card configuration: 0x00010000
// gives word 94, and a field of 0 gives word 62. A configuration of 0 is taken as not yet read and
// fetched again first.
static uint8_t product_number_word(DeviceInfo *pdi)
{
    if (pdi->nCardConf == 0)
        init_card_conf(pdi);
    return ((pdi->nCardConf >> 16) & 3u) != 0 ? EE_PRODUCT_NUMBER_8BIT : EE_PRODUCT_NUMBER_6BIT;
}

static int get_words(DeviceInfo *pdi, void *payload, uint8_t word, uint8_t count)
{
    // Room for two words, the largest count used here, and zeroed because the read only sets bits.
    uint8_t buffer[4] = {0, 0, 0, 0};
    plx_eeprom_read(pdi, buffer, word, count);
    memcpy(payload, buffer, 2u * count);
    return 0;
}

// The data is copied out before p[0] takes the number of bytes written, so after a call the first
// byte of the payload is a count: 4 for two words, 2 for one.
static int set_words(DeviceInfo *pdi, void *payload, uint8_t word, uint8_t count)
{
    uint8_t *p = (uint8_t *)payload;
    uint8_t data[4];
    memcpy(data, p, 2u * count);
    p[0] = plx_eeprom_write(pdi, data, word, count);
    return eeprom_write_result(p[0], count);
}

int vda_get_product_number(DeviceInfo *pdi, void *payload)
{
    return get_words(pdi, payload, product_number_word(pdi), 2);
}

int vda_set_product_number(DeviceInfo *pdi, void *payload)
{
    return set_words(pdi, payload, product_number_word(pdi), 2);
}

int vda_get_device_id(DeviceInfo *pdi, void *payload) { return get_words(pdi, payload, EE_DEVICE_ID, 1); }
int vda_set_device_id(DeviceInfo *pdi, void *payload) { return set_words(pdi, payload, EE_DEVICE_ID, 1); }
int vda_get_card_conf(DeviceInfo *pdi, void *payload) { return get_words(pdi, payload, EE_CARD_CONF, 2); }
// Changes words 56 and 57 of the EEPROM; nCardConf keeps the value read earlier.
int vda_set_card_conf(DeviceInfo *pdi, void *payload) { return set_words(pdi, payload, EE_CARD_CONF, 2); }
int vda_get_subsystem_vendor_id(DeviceInfo *pdi, void *payload)
{
    return get_words(pdi, payload, EE_SUBSYSTEM_VENDOR_ID, 1);
}
int vda_set_subsystem_vendor_id(DeviceInfo *pdi, void *payload)
{
    return set_words(pdi, payload, EE_SUBSYSTEM_VENDOR_ID, 1);
}
int vda_get_subsystem_id(DeviceInfo *pdi, void *payload) { return get_words(pdi, payload, EE_SUBSYSTEM_ID, 1); }
int vda_set_subsystem_id(DeviceInfo *pdi, void *payload) { return set_words(pdi, payload, EE_SUBSYSTEM_ID, 1); }
int vda_get_revision_id(DeviceInfo *pdi, void *payload) { return get_words(pdi, payload, EE_REVISION_ID, 1); }
int vda_set_revision_id(DeviceInfo *pdi, void *payload) { return set_words(pdi, payload, EE_REVISION_ID, 1); }

// Blocks the caller for at least a millisecond while the line is held.
int vda_fullfip_reset(DeviceInfo *pdi)
{
    plx_fullfip_reset(pdi);
    return 0;
}

int vda_fieldual_valid_medium(DeviceInfo *pdi, void *payload)
{
    void *fd = pdi->IoSpacePciFieldual.pSpaceBase;
    uint16_t flags;
    memcpy(&flags, payload, sizeof flags);
    // Both channels together take one write to their common register instead of two separate ones.
    // For example, CH1 with READ1 writes 0xFF to 0x04, reads 0x04 back, then reads the status at
    // 0x00.
    const uint16_t both = FIP_MEDIUM_FLAG_CH1 | FIP_MEDIUM_FLAG_CH2;
    if ((flags & both) == both)
        write_register_u8(fd, FIELDUAL_BOTH, 0xFF);
    else if (flags & FIP_MEDIUM_FLAG_CH1)
        write_register_u8(fd, FIELDUAL_CHANNEL1, 0xFF);
    else if (flags & FIP_MEDIUM_FLAG_CH2)
        write_register_u8(fd, FIELDUAL_CHANNEL2, 0xFF);
    // The values are dropped; the access itself is the purpose. These reads come after the writes
    // and before the status that is returned.
    if (flags & FIP_MEDIUM_FLAG_READ1)
        (void)read_register_u8(fd, FIELDUAL_CHANNEL1);
    if (flags & FIP_MEDIUM_FLAG_READ2)
        (void)read_register_u8(fd, FIELDUAL_CHANNEL2);
    if (flags & FIP_MEDIUM_FLAG_READ3)
        (void)read_register_u8(fd, FIELDUAL_BOTH);
    ((uint8_t *)payload)[0] = read_register_u8(fd, FIELDUAL_STATUS);
    return 0;
}

int vda_fieldual_get_medium(DeviceInfo *pdi, void *payload)
{
    ((uint8_t *)payload)[0] = read_register_u8(pdi->IoSpacePciFieldual.pSpaceBase, FIELDUAL_STATUS);
    return 0;
}
