// A chip of the board model as the PCI side sees it: registers addressed by byte
// offset within the chip's memory region, read and written with an access width.
#pragma once

#include <cstdint>

namespace fipmodel {

class Chip {
public:
    virtual ~Chip() = default;
    // width is the access width in bytes: 1, 2 or 4.
    virtual uint32_t read(uint64_t offset, unsigned width) = 0;
    virtual void write(uint64_t offset, unsigned width, uint32_t value) = 0;
};

} // namespace fipmodel
