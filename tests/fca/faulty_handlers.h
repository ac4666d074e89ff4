// The driver's controller handlers built with one deliberate fault each, from
// the driver's own sources (tests/fca/faulty_handlers.cpp): they show that the
// board model answers a wrong register sequence the way a board does.
#pragma once

#include "fipdrv.h"

namespace faulty {

int w_msg_count_plus_2(DeviceInfo* pdi, void* payload);   // the count as length + 2
int w_phy_one_short(DeviceInfo* pdi, void* payload);      // 127 of the page's 128 bytes
int w_phy_one_more(DeviceInfo* pdi, void* payload);       // 129 bytes
int valid_without_sv_wait(DeviceInfo* pdi, void* payload);
int purge_msg_without_fr_wait(DeviceInfo* pdi, void* payload);
int tst_timer_low_byte_time(DeviceInfo* pdi, void* payload);   // TIME written as its low byte only
int start_without_key(DeviceInfo* pdi, void* payload);
// A neighbouring command code.
int r_var_svf_with_plain_code(DeviceInfo* pdi, void* payload);          // 0x30 for 0x31
int noise_management_with_medium_code(DeviceInfo* pdi, void* payload);  // 0xE0 for 0xE1
int continue_ba_with_change_mac_code(DeviceInfo* pdi, void* payload);   // 0xD2 for 0xD3
// A command value with its two bytes swapped.
int valid_medium_bytes_swapped(DeviceInfo* pdi, void* payload);
// The 10 us pause before VARSTATE dropped, one handler of each module.
int w_var_without_pause(DeviceInfo* pdi, void* payload);
int acq_eoc_without_pause(DeviceInfo* pdi, void* payload);
int w_msg_without_pause(DeviceInfo* pdi, void* payload);
// A wait skipped, or the wrong flag awaited.
int w_phy_end_without_busy_wait(DeviceInfo* pdi, void* payload);   // UCOM 0, no wait for BUSY to clear
int tst_irq_without_busy_check(DeviceInfo* pdi, void* payload);
int tst_timer_without_eoc_wait(DeviceInfo* pdi, void* payload);
int r_evt_fr_after_last_byte(DeviceInfo* pdi, void* payload);      // wait_sv_fr where wait_sv belongs
// A KEY not written.
int acq_eoc_without_key(DeviceInfo* pdi, void* payload);

} // namespace faulty
