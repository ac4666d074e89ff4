// Faulty builds of the driver's bridge module. Each block compiles the real
// source into a namespace of its own with a single call changed by a macro,
// so that the code is the driver's and only the fault differs.
#include "driver/faulty_plx.h"

#include <hw/inout.h>
#include <stdio.h>
#include <sys/neutrino.h>
#include <sys/time.h>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wmissing-declarations"
#pragma GCC diagnostic ignored "-Wunused-function"

// The module's own copies of the routines it exports take names of their own,
// so that calls inside it (found also through the board record's type) reach
// them and not the driver's.
#define read_register_u8 own_read_register_u8
#define read_register_u32 own_read_register_u32
#define write_register_u8 own_write_register_u8
#define write_register_u32 own_write_register_u32
#define plx_eeprom_read own_plx_eeprom_read
#define plx_eeprom_write own_plx_eeprom_write
#define plx_eeprom_write_enable own_plx_eeprom_write_enable
#define plx_eeprom_reload own_plx_eeprom_reload
#define plx_eeprom_enable own_plx_eeprom_enable
#define plx_eeprom_disable own_plx_eeprom_disable
#define plx_eeprom_do_clock_cycle own_plx_eeprom_do_clock_cycle
#define plx_eeprom_write_data_bit_high own_plx_eeprom_write_data_bit_high
#define plx_eeprom_write_data_bit_low own_plx_eeprom_write_data_bit_low
#define plx_eeprom_read_data_bit own_plx_eeprom_read_data_bit
#define plx_eeprom_read_data_bit_no_clock own_plx_eeprom_read_data_bit_no_clock
#define plx_fullfip_reset own_plx_fullfip_reset
#define plx_set_rgb_led own_plx_set_rgb_led

namespace faulty_plx {

namespace no_hold {
#define usleep(us) ((void)(us), 0)
#include "resmgr-plx.cpp"
#undef usleep
} // namespace no_hold

namespace no_ready_poll {
#define wait_write_ready(pdi) 0
#include "resmgr-plx.cpp"
#undef wait_write_ready
} // namespace no_ready_poll

void fullfip_reset_without_hold(DeviceInfo* pdi) { no_hold::plx_fullfip_reset(pdi); }
uint8_t eeprom_write_without_ready_poll(DeviceInfo* pdi, const uint8_t* data, uint8_t start, uint8_t count)
{
    return no_ready_poll::plx_eeprom_write(pdi, data, start, count);
}

} // namespace faulty_plx
