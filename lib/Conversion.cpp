// Byte-order helpers working in place on the caller's buffer.
#include <tarnova/conversion.h>

#include <cstddef>
#include <utility>

extern "C" {

void Swap16(void *p)
{
    auto *b = static_cast<unsigned char *>(p);
    std::swap(b[0], b[1]);
}

// Exchanges the two 16-bit halves and keeps the byte order inside each: bytes 11 22 33 44 become
// 33 44 11 22.
void Swap32(void *p)
{
    auto *b = static_cast<unsigned char *>(p);
    std::swap(b[0], b[2]);
    std::swap(b[1], b[3]);
}

// count is in 16-bit words, so 2 * count bytes change.
void LsbMsbToMsbLsb(uint16_t count, void *p)
{
    auto *b = static_cast<unsigned char *>(p);
    for (std::size_t i = 0; i < count; ++i)
        std::swap(b[2 * i], b[2 * i + 1]);
}

void SwapBytes(void *p, uint32_t length)
{
    // Other lengths leave the buffer untouched.
    if (length != 2 && length != 4 && length != 8)
        return;
    auto *b = static_cast<unsigned char *>(p);
    for (uint32_t i = 0; i < length / 2; ++i)
        std::swap(b[i], b[length - 1 - i]);
}

}
