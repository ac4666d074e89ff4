// Tags of any shape on variables of any length: the codec and the tag calls
// must never read or write past the variable's value, the frame that holds
// the field, the caller's value or the tag's cache. Every buffer is of exactly
// its documented size, so the sanitizer sees any step outside.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <tarnova/records.h>
#include <tarnova/tls.h>
#include <tarnova/tn_ops.h>

#include "ops/loaded_station.h"

namespace {

uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 10)
        return 0;
    static bool ready = initTLS() == 0;
    if (!ready)
        return 0;
    uint16_t length = static_cast<uint16_t>(u16(data) % 131);
    uint16_t type_id = static_cast<uint16_t>(u16(data + 2) % 16);
    uint16_t start = u16(data + 4);
    uint16_t stop = u16(data + 6);
    // Mostly fields near the variable, sometimes anywhere.
    if (!(data[8] & 0x80)) {
        start = static_cast<uint16_t>(start % 1100);
        stop = static_cast<uint16_t>(start + stop % 70);
    }
    uint8_t endianness = data[8] & 1 ? 0 : 0xFF;
    uint8_t access = data[9] & 1;

    loaded::Station s;
    s.variables = {{0x0100, length, 11}};
    s.tags = {{"t", 7, type_id, access, 0x0100, start, stop, endianness}};
    if (!loaded::install(s)) {
        clearTLSFipContext();
        clearTLSFipCodeConf();
        clearTLSFipUserConf();
        return 0;
    }

    uint32_t value_size = fip_tag_cache_width(type_id, start, stop);
    std::vector<uint8_t> value(value_size ? value_size : 1, 0);
    for (size_t i = 0; i < value_size && 10 + i < size; ++i)
        value[i] = data[10 + i];

    // The tag calls on the variable's cached value (no board: the writes end
    // in the command layer's refusal).
    std::vector<uint8_t> out(value.size(), 0);
    TN_WRITE_TAG(7, value.data());
    TN_READ_TAG(7, out.data());
    TN_READ_TAG_BY_NAME("t", out.data());

    // The codec on a frame that ends with the field's last bit.
    FIP_TAG_CTX *tag = TN_GET_TAG_CTX_PTR(7);
    if (tag && start <= stop) {
        uint32_t last = type_id == FIP_TAG_TYPE_BOOL ? start : stop;
        std::vector<uint8_t> frame(last / 8 + 1, 0);
        if (writeTagToFrame(tag, value.data(), frame.data()) == 0)
            readTagFromFrame(tag, out.data(), frame.data());
    }
    clearTLSFipContext();
    clearTLSFipCodeConf();
    clearTLSFipUserConf();
    return 0;
}
