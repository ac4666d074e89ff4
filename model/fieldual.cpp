// FIELDUAL medium controller of the board model (see fipmodel/fieldual.h).
#include "fipmodel/fieldual.h"

namespace fipmodel {

// Keeps the last value written to three selection registers and counts their reads and writes.
// Writing 0xFF to one also sets the active channel bits that status() combines with the error
// bits: 1, 2, or 3 for both. Wrong widths and unknown offsets only add to the misuse count, but a
// wrong-width access is still carried out.
uint8_t Fieldual::status() const
{
    return static_cast<uint8_t>(active_ | errors_);
}

uint32_t Fieldual::read(uint64_t offset, unsigned width)
{
    if (width != 1)
        ++misuse_;
    switch (offset) {
    case kRegStatus:
        return status();
    case kRegChannel1:
    case kRegChannel2:
    case kRegBoth:
        ++reads_[offset >> 2];
        return select_[offset >> 2];
    default:
        ++misuse_;
        return 0;
    }
}

void Fieldual::write(uint64_t offset, unsigned width, uint32_t value)
{
    if (width != 1)
        ++misuse_;
    const uint8_t v = static_cast<uint8_t>(value);
    switch (offset) {
    case kRegChannel1:
    case kRegChannel2:
    case kRegBoth:
        select_[offset >> 2] = v;
        ++writes_[offset >> 2];
        if (v == 0xFF)
            active_ = offset == kRegChannel1 ? 0x01 : offset == kRegChannel2 ? 0x02 : 0x03;
        break;
    default:  // the status register, and offsets with nothing behind them
        ++misuse_;
        break;
    }
}

} // namespace fipmodel
