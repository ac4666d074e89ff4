// Timing conversions for the controller's tables.
#include <tarnova/conversion.h>
#include <tarnova/install.h>

extern "C" uint16_t MsToTSlot(uint8_t speed, uint8_t t_slot, uint16_t period_ms)
{
    // Whole slot times per millisecond, by t_slot code (rows) and speed class.
    static const uint16_t factor[4][3] = {
        // speed 0, speed 2 or 3, other speeds
        {10, 20, 16},
        {2, 5, 4},
        {1, 2, 1},
        {0, 0, 0},
    };
    const int column = speed == 0 ? 0 : (speed == 2 || speed == 3) ? 1 : 2;
    return static_cast<uint16_t>(static_cast<uint32_t>(period_ms) * factor[t_slot & 3u][column]);
}

// Pages of 64 words that a word count needs.
extern "C" uint16_t NbMemoryPageRequired(uint32_t words)
{
    return static_cast<uint16_t>(words / 64u + (words % 64u != 0 ? 1u : 0u));
}
