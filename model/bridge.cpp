// Bridge local registers of the board model (see fipmodel/bridge.h).
#include "fipmodel/bridge.h"

#include <utility>

namespace fipmodel {

Bridge::Bridge(Eeprom& eeprom, bool eeprom_fitted, std::function<void(bool)> reset_line)
    : eeprom_(eeprom), fitted_(eeprom_fitted), reset_line_(std::move(reset_line))
{
    reload();
    reloads_ = 0;  // the power-up load is not a reload pulse
}

// Word 56 becomes the upper half of the register and word 57 the lower: 0x0001 and 0x2014 give
// 0x00012014.
void Bridge::reload()
{
    regs_[kRegCardConf / 4] = (static_cast<uint32_t>(eeprom_.word(56)) << 16) | eeprom_.word(57);
    ++reloads_;
}

bool Bridge::led_line(unsigned line) const
{
    return line < 4 && ((regs_[kRegGpio / 4] >> kLedBit[line]) & 1u) != 0;
}

uint32_t Bridge::read(uint64_t offset, unsigned width)
{
    if (width != 4 || (offset & 3) != 0 || offset >= kSize) {
        ++misuse_;
        return 0;
    }
    uint32_t v = regs_[offset / 4];
    // The two input bits are worked out at each read and never come from the stored value. Without
    // a fitted EEPROM the data line reads as 1 and the present bit as 0.
    if (offset == kRegControl) {
        v &= ~(kDo | kPresent);
        bool data_out = fitted_ ? eeprom_.data_out() : true;
        if (data_out)
            v |= kDo;
        if (fitted_)
            v |= kPresent;
    }
    return v;
}

void Bridge::write(uint64_t offset, unsigned width, uint32_t value)
{
    if (width != 4 || (offset & 3) != 0 || offset >= kSize) {
        ++misuse_;
        return;
    }
    if (offset != kRegControl) {
        regs_[offset / 4] = value;
        return;
    }
    const uint32_t old = regs_[offset / 4];
    const uint32_t now = value & ~(kDo | kPresent);  // inputs: what is written is ignored
    regs_[offset / 4] = now;
    if (fitted_)
        eeprom_.set_lines((now & kCs) != 0, (now & kSk) != 0, (now & kDi) != 0);
    // Acts on the change from 0 to 1 only, so leaving the bit set over several writes loads once.
    if ((now & kReload) != 0 && (old & kReload) == 0)
        reload();
    // Called on both edges with the new level; a write that leaves the reset bit alone must not
    // reach the callback, which counts pulses.
    if (((now ^ old) & kReset) != 0 && reset_line_)
        reset_line_((now & kReset) != 0);
}

} // namespace fipmodel
