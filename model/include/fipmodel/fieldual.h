// The FIELDUAL medium controller: byte registers. 0x00 is the status register
// (bits 0/1 channel 1/2 active, 2/3 their transmit errors, 4/5 their watchdog
// errors); a write of 0xFF to 0x04, 0x08 or 0x0C selects channel 1, channel 2
// or both; the three selection registers read back the last value written.
#pragma once

#include "fipmodel/chip.h"

#include <cstdint>

namespace fipmodel {

class Fieldual : public Chip {
public:
    static constexpr uint32_t kSize = 0x100;
    static constexpr uint8_t kRegStatus = 0x00;
    static constexpr uint8_t kRegChannel1 = 0x04;
    static constexpr uint8_t kRegChannel2 = 0x08;
    static constexpr uint8_t kRegBoth = 0x0C;

    uint32_t read(uint64_t offset, unsigned width) override;
    void write(uint64_t offset, unsigned width, uint32_t value) override;

    uint8_t status() const;
    // Error bits (2 to 5) injected as a fault; they show in the status.
    void set_error_bits(uint8_t bits) { errors_ = bits & 0x3C; }
    uint64_t misuse() const { return misuse_; }
    uint64_t writes(uint8_t reg) const { return writes_[(reg >> 2) & 3]; }
    uint64_t reads(uint8_t reg) const { return reads_[(reg >> 2) & 3]; }

private:
    uint8_t active_ = 0;        // bits 0 and 1
    uint8_t errors_ = 0;
    uint8_t select_[4] = {};
    uint64_t writes_[4] = {};
    uint64_t reads_[4] = {};
    uint64_t misuse_ = 0;
};

} // namespace fipmodel
