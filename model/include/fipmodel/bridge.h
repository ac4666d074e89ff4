// The PCI bridge's local registers: 32-bit registers at byte offsets 0x00 to
// 0x7C. Register 0x48 holds the card configuration, loaded from EEPROM words
// 56 and 57; 0x50 is the control register (EEPROM lines, presence, reload,
// FULLFIP2 reset); 0x54 the general-purpose lines, four of which drive the LED.
#pragma once

#include "fipmodel/chip.h"
#include "fipmodel/eeprom.h"

#include <array>
#include <cstdint>
#include <functional>

namespace fipmodel {

class Bridge : public Chip {
public:
    static constexpr uint32_t kSize = 0x80;
    static constexpr uint32_t kRegCardConf = 0x48;
    static constexpr uint32_t kRegControl = 0x50;
    static constexpr uint32_t kRegGpio = 0x54;

    static constexpr uint32_t kSk = 1u << 24;
    static constexpr uint32_t kCs = 1u << 25;
    static constexpr uint32_t kDi = 1u << 26;
    static constexpr uint32_t kDo = 1u << 27;
    static constexpr uint32_t kPresent = 1u << 28;
    static constexpr uint32_t kReload = 1u << 29;
    static constexpr uint32_t kReset = 1u << 30;

    // GPIO bits of the LED lines L0..L3.
    static constexpr unsigned kLedBit[4] = {14, 17, 20, 23};

    // reset_line is called with the new level whenever bit 30 changes.
    Bridge(Eeprom& eeprom, bool eeprom_fitted, std::function<void(bool)> reset_line);

    uint32_t read(uint64_t offset, unsigned width) override;
    void write(uint64_t offset, unsigned width, uint32_t value) override;

    // Loads register 0x48 from EEPROM words 56 and 57 (power-up and reload).
    void reload();
    // State of LED line 0..3.
    bool led_line(unsigned line) const;
    uint32_t reg(uint32_t offset) const { return regs_[(offset & 0x7F) / 4]; }
    uint64_t reloads() const { return reloads_; }
    uint64_t misuse() const { return misuse_; }

private:
    Eeprom& eeprom_;
    bool fitted_;
    std::function<void(bool)> reset_line_;
    std::array<uint32_t, kSize / 4> regs_{};
    uint64_t reloads_ = 0;
    uint64_t misuse_ = 0;
};

} // namespace fipmodel
