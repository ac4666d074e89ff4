// fipdrv: the board record, the register primitives of the bridge module and the
// prototypes of every command handler, shared by the driver's modules.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One mapped memory region of the board.
typedef struct IoSpace {
    uint8_t nSpaceType;       // address-space type as the PCI library reports it; 1 = memory
    uint64_t nSpaceRange;     // size in bytes
    uint64_t nSpacePhysAddr;  // bus address
    void *pSpaceBase;         // mapping in the driver; NULL while not mapped
} IoSpace;

// The driver's one board record.
typedef struct DeviceInfo {
    IoSpace IoSpacePciPlx;       // slot 0: bridge local registers, 32-bit at byte offsets
    IoSpace IoSpacePciFullFip2;  // slot 1: FULLFIP2 user registers, 8-bit, 4 bytes apart
    IoSpace IoSpacePciFieldual;  // slot 2: FIELDUAL registers, 8-bit
    uint16_t nVendorId;
    uint16_t nDeviceId;
    uint16_t nSubsystemVendorId;
    uint16_t nSubsystemId;
    uint32_t nCardConf;          // copy of bridge register 0x48
    uint8_t nRgbLed;             // LED state last set
} DeviceInfo;

#define FIP_VENDOR_ID 0x10B5u
#define FIP_DEVICE_ID 0x5201u

// ---- resmgr-pci ----------------------------------------------------------
extern DeviceInfo ldi;
extern DeviceInfo *pldi;
long vtl_device_attach(void);
long vtl_device_detach(void);
void init_card_conf(DeviceInfo *pdi);

// ---- resmgr-plx: register primitives (offset taken modulo 256) -----------
uint8_t read_register_u8(void *base, uint32_t offset);
uint32_t read_register_u32(void *base, uint32_t offset);
void write_register_u8(void *base, uint32_t offset, uint8_t value);
void write_register_u32(void *base, uint32_t offset, uint32_t value);

// Bridge local registers and control bits.
#define PLX_REG_CARD_CONF 0x48u
#define PLX_REG_CONTROL 0x50u
#define PLX_REG_GPIO 0x54u
#define PLX_CTRL_SK (1u << 24)
#define PLX_CTRL_CS (1u << 25)
#define PLX_CTRL_DI (1u << 26)
#define PLX_CTRL_DO (1u << 27)
#define PLX_CTRL_PRESENT (1u << 28)
#define PLX_CTRL_RELOAD (1u << 29)
#define PLX_CTRL_RESET (1u << 30)

// Serial EEPROM and control register steps.
uint8_t plx_eeprom_read(DeviceInfo *pdi, uint8_t *buffer, uint8_t start, uint8_t count);
uint8_t plx_eeprom_write(DeviceInfo *pdi, const uint8_t *data, uint8_t start, uint8_t count);
void plx_eeprom_write_enable(DeviceInfo *pdi);
void plx_eeprom_reload(DeviceInfo *pdi);
void plx_eeprom_enable(DeviceInfo *pdi);
void plx_eeprom_disable(DeviceInfo *pdi);
void plx_eeprom_do_clock_cycle(DeviceInfo *pdi);
void plx_eeprom_write_data_bit_high(DeviceInfo *pdi);
void plx_eeprom_write_data_bit_low(DeviceInfo *pdi);
int plx_eeprom_read_data_bit(DeviceInfo *pdi);
int plx_eeprom_read_data_bit_no_clock(DeviceInfo *pdi);
void plx_fullfip_reset(DeviceInfo *pdi);
void plx_set_rgb_led(DeviceInfo *pdi, uint8_t state);

// Bound of the write-ready poll of an EEPROM write, in microseconds.
#define PLX_EEPROM_READY_TIMEOUT_US 5000000u

// ---- resmgr-vda-func: board command handlers ------------------------------
int vda_list_internal_registers(DeviceInfo *pdi, void *payload);
int vda_reload_internal_registers(DeviceInfo *pdi);
int vda_plx_write_register(DeviceInfo *pdi, void *payload);
int vda_plx_read_register(DeviceInfo *pdi, void *payload);
int vda_check_eeprom(DeviceInfo *pdi, void *payload);
int vda_read_eeprom(DeviceInfo *pdi, void *payload);
int vda_write_eeprom(DeviceInfo *pdi, void *payload);
int vda_get_rgb_led(DeviceInfo *pdi, void *payload);
int vda_set_rgb_led(DeviceInfo *pdi, void *payload);
int vda_get_product_number(DeviceInfo *pdi, void *payload);
int vda_set_product_number(DeviceInfo *pdi, void *payload);
int vda_get_device_id(DeviceInfo *pdi, void *payload);
int vda_set_device_id(DeviceInfo *pdi, void *payload);
int vda_get_card_conf(DeviceInfo *pdi, void *payload);
int vda_set_card_conf(DeviceInfo *pdi, void *payload);
int vda_get_subsystem_vendor_id(DeviceInfo *pdi, void *payload);
int vda_set_subsystem_vendor_id(DeviceInfo *pdi, void *payload);
int vda_get_subsystem_id(DeviceInfo *pdi, void *payload);
int vda_set_subsystem_id(DeviceInfo *pdi, void *payload);
int vda_get_revision_id(DeviceInfo *pdi, void *payload);
int vda_set_revision_id(DeviceInfo *pdi, void *payload);
int vda_fullfip_reset(DeviceInfo *pdi);
int vda_fieldual_valid_medium(DeviceInfo *pdi, void *payload);
int vda_fieldual_get_medium(DeviceInfo *pdi, void *payload);

// ---- resmgr-fca-func-*: controller command handlers -----------------------
// Each returns 0, 16 (busy, or a wait ran out) or 25 (size out of range);
// fca_send_aper also 22 (a command byte that is no aperiodic request), and
// fca_valid FIP_DEVCTL_RESULT_NOT_OPERATIONAL when OP never rises.
// resmgr-fca-func-sys
int fca_start(DeviceInfo *pdi, void *payload);
int fca_tst_wfifo(DeviceInfo *pdi, void *payload);
int fca_tst_rfifo(DeviceInfo *pdi, void *payload);
int fca_tst_irq(DeviceInfo *pdi, void *payload);
int fca_tst_reg(DeviceInfo *pdi, void *payload);
int fca_tst_timer(DeviceInfo *pdi, void *payload);
int fca_valid(DeviceInfo *pdi, void *payload);
int fca_get_medium(DeviceInfo *pdi, void *payload);
int fca_valid_medium(DeviceInfo *pdi, void *payload);
int fca_noise_management(DeviceInfo *pdi, void *payload);
// resmgr-fca-func-mem
int fca_w_phy(DeviceInfo *pdi, void *payload);
int fca_r_phy(DeviceInfo *pdi, void *payload);
int fca_w_word(DeviceInfo *pdi, void *payload);
int fca_r_word(DeviceInfo *pdi, void *payload);
int fca_w_desc(DeviceInfo *pdi, void *payload);
// resmgr-fca-func-var
int fca_w_var(DeviceInfo *pdi, void *payload);
int fca_r_var(DeviceInfo *pdi, void *payload);
int fca_r_var_svf(DeviceInfo *pdi, void *payload);
int fca_r_var_time(DeviceInfo *pdi, void *payload);
int fca_r_lpresent(DeviceInfo *pdi, void *payload);
int fca_send_aper(DeviceInfo *pdi, void *payload);
int fca_purge_aper(DeviceInfo *pdi, void *payload);
// resmgr-fca-func-evt
int fca_r_evt(DeviceInfo *pdi, void *payload);
int fca_acq_eoc(DeviceInfo *pdi, void *payload);
// resmgr-fca-func-msg
int fca_w_msg(DeviceInfo *pdi, void *payload);
int fca_r_msg(DeviceInfo *pdi, void *payload);
int fca_purge_msg(DeviceInfo *pdi, void *payload);
// resmgr-fca-func-ba
int fca_start_ba(DeviceInfo *pdi, void *payload);
int fca_stop_ba(DeviceInfo *pdi, void *payload);
int fca_continue_ba(DeviceInfo *pdi, void *payload);
int fca_change_mac(DeviceInfo *pdi, void *payload);
int fca_sync_ba(DeviceInfo *pdi, void *payload);
int fca_change_param(DeviceInfo *pdi, void *payload);

// ---- resmgr-dev ------------------------------------------------------------
// One row of the device control dispatch table.
typedef struct FipDcmdEntry {
    uint32_t code;
    int (*handler)(DeviceInfo *pdi, void *payload);
    uint16_t reply_bytes;
    uint8_t slot;              // register space the handler needs: 0 bridge, 1 FULLFIP2, 2 FIELDUAL
} FipDcmdEntry;

extern const FipDcmdEntry fip_dcmd_table[];
extern const size_t fip_dcmd_table_size;
const FipDcmdEntry *fip_dcmd_lookup(uint32_t code);

// The handlers of "/dev/fip" and the process entry.
#include <sys/iofunc.h>
extern "C" int io_open(resmgr_context_t *ctp, io_open_t *msg, RESMGR_HANDLE_T *handle, void *extra);
extern "C" int io_read(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb);
extern "C" int io_write(resmgr_context_t *ctp, io_write_t *msg, RESMGR_OCB_T *ocb);
extern "C" int io_devctl(resmgr_context_t *ctp, io_devctl_t *msg, RESMGR_OCB_T *ocb);
int fipdrv_main(int argc, char **argv);
