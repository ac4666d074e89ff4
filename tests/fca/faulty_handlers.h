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

} // namespace faulty
