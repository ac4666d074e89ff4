/* Board access layer: the board-level device control commands of "/dev/fip".
 *
 * Every operation comes in two forms. VDA_<op> (device type, device index, ...)
 * opens "/dev/fip" for a board of that type, checks the board's subsystem ID,
 * performs its request(s) and closes the descriptor again; _VDA_<op> (device
 * type, descriptor, ...) works on a descriptor the caller holds. Both return a
 * status code (tarnova/status.h); outputs are written only on success.
 *
 * A request that the driver ran but refused (its handler result is non-zero:
 * an offset or count out of range, a controller that stayed busy) is reported as
 * 0x30009000, like a failed request. An EEPROM write the part did not finish
 * (the driver answers busy with the bytes written before it) is a short write:
 * 0x30000008. */
#ifndef TARNOVA_VDA_H
#define TARNOVA_VDA_H

#include <stdint.h>

#include <tarnova/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Device types. */
#define BOARD_PCI 1u
#define BOARD_PCIE 2u
#define BOARD_PCI104 3u
#define BOARD_PCIE104 4u
#define BOARD_PXI 5u
#define BOARD_PXIE 6u
#define BOARD_PCI_OPT 7u
#define BOARD_PCIE_OPT 8u
#define BOARD_PCI104_OPT 9u
#define BOARD_PCIE104_OPT 10u
#define BOARD_PXI_OPT 11u
#define BOARD_PXIE_OPT 12u
#define BOARD_PORTABLE 13u   /* no access path through "/dev/fip" */
/* 14: no board */

/* PCI subsystem ID of each device type; entry 0 (0x9050) is accepted for every
 * type from 1 to 12. */
#define FIP_DEVICE_TYPE_ENTRIES 13
extern const uint16_t device_type_subsys_id[FIP_DEVICE_TYPE_ENTRIES];

/* FIP speed codes (3: 5 Mbit/s, typed boards only; 4: not read). */
#define SPEED_31K25 0u
#define SPEED_1M 1u
#define SPEED_2M5 2u
#define FIP_SPEED_NOT_READ 4u
/* Line impedance codes (2: not read). */
#define IMPEDANCE_150 0u
#define IMPEDANCE_120 1u
#define FIP_IMPEDANCE_NOT_READ 2u

/* Room a device list needs: at most one board per device type 1 to 12. */
#define FIP_DEVICES_LIST_MAX 12u

/* Bytes of VDA_LIST_INTERNAL_REGISTERS' output. */
#define FIP_PLX_REGISTERS_SIZE 84u

/* Descriptor of "/dev/fip" for a board of the type at that index (only index 1
 * is served); -1 when it cannot be opened or the board is of another type; 0 for
 * type 13, with nothing opened. */
int VDA_OPEN_DEVICE(uint32_t device_type, uint16_t device_index);
/* 0, or 0x30000003 when close fails; type 13 closes nothing. */
uint32_t VDA_CLOSE_DEVICE(uint32_t device_type, int descriptor);

uint32_t VDA_LIST_INTERNAL_REGISTERS(uint32_t device_type, uint16_t device_index, uint8_t out[FIP_PLX_REGISTERS_SIZE]);
uint32_t _VDA_LIST_INTERNAL_REGISTERS(uint32_t device_type, int descriptor, uint8_t out[FIP_PLX_REGISTERS_SIZE]);
uint32_t VDA_RELOAD_INTERNAL_REGISTERS(uint32_t device_type, uint16_t device_index);
uint32_t _VDA_RELOAD_INTERNAL_REGISTERS(uint32_t device_type, int descriptor);
uint32_t VDA_PLX_WRITE_REGISTER(uint32_t device_type, uint16_t device_index, uint32_t offset, uint32_t value);
uint32_t _VDA_PLX_WRITE_REGISTER(uint32_t device_type, int descriptor, uint32_t offset, uint32_t value);
uint32_t VDA_PLX_READ_REGISTER(uint32_t device_type, uint16_t device_index, uint32_t offset, uint32_t *value);
uint32_t _VDA_PLX_READ_REGISTER(uint32_t device_type, int descriptor, uint32_t offset, uint32_t *value);
uint32_t VDA_CHECK_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t *status);
uint32_t _VDA_CHECK_EEPROM(uint32_t device_type, int descriptor, uint8_t *status);
/* out holds 1 + 2 x count bytes: out[0] the number of data bytes delivered,
 * then the words from start on, each high byte first. start <= 96 and
 * start + count <= 96. */
uint32_t VDA_READ_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t start, uint8_t count, uint8_t *out);
uint32_t _VDA_READ_EEPROM(uint32_t device_type, int descriptor, uint8_t start, uint8_t count, uint8_t *out);
/* data holds 2 x count bytes, each word high byte first. */
uint32_t VDA_WRITE_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t start, uint8_t count, const uint8_t *data);
uint32_t _VDA_WRITE_EEPROM(uint32_t device_type, int descriptor, uint8_t start, uint8_t count, const uint8_t *data);
uint32_t VDA_GET_RGB_LED(uint32_t device_type, uint16_t device_index, uint8_t *state);
uint32_t _VDA_GET_RGB_LED(uint32_t device_type, int descriptor, uint8_t *state);
uint32_t VDA_SET_RGB_LED(uint32_t device_type, uint16_t device_index, uint8_t state);
uint32_t _VDA_SET_RGB_LED(uint32_t device_type, int descriptor, uint8_t state);
uint32_t VDA_GET_PRODUCT_NUMBER(uint32_t device_type, uint16_t device_index, uint32_t *number);
uint32_t _VDA_GET_PRODUCT_NUMBER(uint32_t device_type, int descriptor, uint32_t *number);
uint32_t VDA_SET_PRODUCT_NUMBER(uint32_t device_type, uint16_t device_index, uint32_t number);
uint32_t _VDA_SET_PRODUCT_NUMBER(uint32_t device_type, int descriptor, uint32_t number);
uint32_t VDA_GET_DEVICE_ID(uint32_t device_type, uint16_t device_index, uint16_t *id);
uint32_t _VDA_GET_DEVICE_ID(uint32_t device_type, int descriptor, uint16_t *id);
uint32_t VDA_SET_DEVICE_ID(uint32_t device_type, uint16_t device_index, uint16_t id);
uint32_t _VDA_SET_DEVICE_ID(uint32_t device_type, int descriptor, uint16_t id);
uint32_t VDA_GET_CARD_CONF(uint32_t device_type, uint16_t device_index, uint32_t *conf);
uint32_t _VDA_GET_CARD_CONF(uint32_t device_type, int descriptor, uint32_t *conf);
uint32_t VDA_SET_CARD_CONF(uint32_t device_type, uint16_t device_index, uint32_t conf);
uint32_t _VDA_SET_CARD_CONF(uint32_t device_type, int descriptor, uint32_t conf);
uint32_t VDA_GET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, uint16_t device_index, uint16_t *id);
uint32_t _VDA_GET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, int descriptor, uint16_t *id);
uint32_t VDA_SET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, uint16_t device_index, uint16_t id);
uint32_t _VDA_SET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, int descriptor, uint16_t id);
uint32_t VDA_GET_SUBSYSTEM_ID(uint32_t device_type, uint16_t device_index, uint16_t *id);
uint32_t _VDA_GET_SUBSYSTEM_ID(uint32_t device_type, int descriptor, uint16_t *id);
uint32_t VDA_SET_SUBSYSTEM_ID(uint32_t device_type, uint16_t device_index, uint16_t id);
uint32_t _VDA_SET_SUBSYSTEM_ID(uint32_t device_type, int descriptor, uint16_t id);
uint32_t VDA_GET_REVISION_ID(uint32_t device_type, uint16_t device_index, uint16_t *id);
uint32_t _VDA_GET_REVISION_ID(uint32_t device_type, int descriptor, uint16_t *id);
uint32_t VDA_SET_REVISION_ID(uint32_t device_type, uint16_t device_index, uint16_t id);
uint32_t _VDA_SET_REVISION_ID(uint32_t device_type, int descriptor, uint16_t id);
uint32_t VDA_FULLFIP_RESET(uint32_t device_type, uint16_t device_index);
uint32_t _VDA_FULLFIP_RESET(uint32_t device_type, int descriptor);
uint32_t VDA_FIELDUAL_GET_MEDIUM(uint32_t device_type, uint16_t device_index, uint8_t *status);
uint32_t _VDA_FIELDUAL_GET_MEDIUM(uint32_t device_type, int descriptor, uint8_t *status);

/* Board identity: FIP speed, line impedance and version, kept in the card
 * configuration on a 0x9050 board and in EEPROM words 88 to 90 on a typed board. */
uint32_t VDA_GET_FIP_SPEED(uint32_t device_type, uint16_t device_index, uint32_t *speed);
uint32_t _VDA_GET_FIP_SPEED(uint32_t device_type, int descriptor, uint32_t *speed);
uint32_t VDA_GET_FIP_IMPEDANCE(uint32_t device_type, uint16_t device_index, uint32_t *impedance);
uint32_t _VDA_GET_FIP_IMPEDANCE(uint32_t device_type, int descriptor, uint32_t *impedance);
uint32_t VDA_SET_FIP_SPEED(uint32_t device_type, uint16_t device_index, uint32_t speed);
uint32_t _VDA_SET_FIP_SPEED(uint32_t device_type, int descriptor, uint32_t speed);
uint32_t VDA_SET_FIP_IMPEDANCE(uint32_t device_type, uint16_t device_index, uint32_t impedance);
uint32_t _VDA_SET_FIP_IMPEDANCE(uint32_t device_type, int descriptor, uint32_t impedance);
uint32_t VDA_GET_VERSION(uint32_t device_type, uint16_t device_index, uint8_t *major, uint8_t *minor, uint8_t *third);
uint32_t _VDA_GET_VERSION(uint32_t device_type, int descriptor, uint8_t *major, uint8_t *minor, uint8_t *third);
uint32_t VDA_SET_VERSION(uint32_t device_type, uint16_t device_index, uint8_t major, uint8_t minor, uint8_t third);
uint32_t _VDA_SET_VERSION(uint32_t device_type, int descriptor, uint8_t major, uint8_t minor, uint8_t third);
/* Fills device_type, device_index, product_number, device_version, fip_speed and
 * fip_impedance (speed 4 and impedance 2 when they cannot be read). */
uint32_t VDA_GET_DEVICECONF(uint32_t device_type, uint8_t device_index, FIP_DEVICECONF *record);
/* Fills device_type, device_handle (the descriptor), product_number,
 * device_version, fip_speed and fip_impedance. */
uint32_t _VDA_GET_DEVICECONF(uint32_t device_type, int descriptor, FIP_DEVICECONF *record);
/* Number of boards present, and their records (list: room for
 * FIP_DEVICES_LIST_MAX). Always 0. */
uint32_t VDA_GET_DEVICES_NUMBER(uint8_t *count);
uint32_t VDA_GET_DEVICES_LIST(FIP_DEVICECONF *list, uint8_t *count);

#ifdef __cplusplus
}
#endif

#endif
