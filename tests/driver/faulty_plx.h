// The driver's bridge routines built with one deliberate fault each, from the
// driver's own source (tests/driver/faulty_plx.cpp): they show that the board
// model refuses what a board refuses.
#pragma once

#include "fipdrv.h"

namespace faulty_plx {

void fullfip_reset_without_hold(DeviceInfo* pdi);   // the reset bit cleared at once
uint8_t eeprom_write_without_ready_poll(DeviceInfo* pdi, const uint8_t* data, uint8_t start, uint8_t count);

} // namespace faulty_plx
