// Any request on the board commands: byte 0 picks a code (a listed board code,
// or with bit 7 set the next four bytes as a raw code), the rest is the payload
// as the client sends it. The driver must never leave the board model's
// registers, and must answer within the fixed reply lengths.
#include "fipdrv.h"

#include <fiphost/board.h>
#include <tarnova/fip_devctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<const FipDcmdEntry*> board_codes;

void set_up()
{
    std::string error;
    fipmodel::BoardSettings s;
    s.eeprom_write_us = 0;  // inputs by the thousand: no real write cycle per EEPROM word
    auto b = fipmodel::Board::create(s, error);
    if (!b)
        abort();
    fiphost::install_board(std::move(b));
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    vtl_device_attach();
    for (size_t i = 0; i < fip_dcmd_table_size; ++i)
        if (fip_dcmd_table[i].slot != 1)  // controller commands poll for seconds
            board_codes.push_back(&fip_dcmd_table[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (set_up(), true);
    (void)ready;
    if (size < 1)
        return 0;
    uint32_t code;
    size_t used = 1;
    if (data[0] & 0x80) {
        if (size < 5)
            return 0;
        memcpy(&code, data + 1, 4);
        used = 5;
        const FipDcmdEntry* e = fip_dcmd_lookup(code);
        if (e != nullptr && e->slot == 1)
            return 0;
    } else {
        code = board_codes[data[0] % board_codes.size()]->code;
    }
    alignas(8) uint8_t buf[2048];
    memset(buf, 0, sizeof buf);
    auto* msg = reinterpret_cast<io_devctl_t*>(buf);
    size_t payload = size - used;
    if (payload > sizeof buf - 16)
        payload = sizeof buf - 16;
    msg->i.type = _IO_DEVCTL;
    msg->i.combine_len = 16;
    msg->i.dcmd = static_cast<int32_t>(code);
    msg->i.nbytes = (code & 0x80000000u) ? static_cast<uint32_t>(payload) : FIP_DCMD_BUFFER_SIZE(code);
    if ((code & 0x80000000u) && payload > 0)
        memcpy(buf + 16, data + used, payload);
    resmgr_context_t ctp{};
    iofunc_ocb_t ocb{};
    int r = io_devctl(&ctp, msg, &ocb);
    if (r < 0) {
        const FipDcmdEntry* e = fip_dcmd_lookup(code);
        if (e == nullptr || msg->o.nbytes != e->reply_bytes || ctp.iov[0].iov_len != 16u + e->reply_bytes)
            abort();
    }
    return 0;
}
