// Installs a station configuration into a controller model in this process the
// way the library's builder installs it through the driver: page by page with
// the register sequences of W_PHY and R_PHY (the builder's step lines go to
// standard output). The calling thread's library context is used and cleared.
#pragma once

#include "fipmodel/fullfip2.h"
#include "fullfip2/model_regs.h"

#include <tarnova/conf.h>
#include <tarnova/install.h>
#include <tarnova/tls.h>

#include "../../lib/FipCodeInstallCore.h"

#include <algorithm>
#include <string>
#include <vector>

namespace library_install {

inline fipmodel::Fullfip2*& target()
{
    static fipmodel::Fullfip2* chip = nullptr;
    return chip;
}

inline uint32_t write_page(uint16_t page, const uint8_t* data)
{
    ModelRegs r{*target()};
    return (r.w_phy(page, std::vector<uint8_t>(data, data + 128)) & 0x80) ? 0x30002004u : 0u;
}

inline uint32_t read_page(uint16_t page, uint8_t* data)
{
    ModelRegs r{*target()};
    std::vector<uint8_t> bytes;
    if (r.r_phy(page, bytes) & 0x80)
        return 0x30002004u;
    std::copy(bytes.begin(), bytes.end(), data);
    return 0;
}

inline uint32_t reset(uint32_t, int)
{
    target()->set_reset_line(true);
    target()->set_reset_line(false);
    return 0;
}

// Reads the XML configuration at `path` and installs it; 0 on success, with
// the zone-relative address of macrocycle 1 in *program (0 without the arbiter
// function). The controller is reset afterwards, as the library leaves it.
inline uint32_t install(fipmodel::Fullfip2& chip, const std::string& path, uint16_t* program)
{
    static const FIP_INSTALL_IO io = {write_page, read_page, reset};
    *program = 0;
    target() = &chip;
    FIP_USERCONF* conf = xml_to_fipuserconf(path.c_str());
    if (!conf)
        return 0x30006000u;
    uint32_t status = initTLS();
    if (status == 0)
        status = setTLSDeviceType(1);
    if (status == 0)
        status = setTLSDeviceHandle(7);
    if (status == 0)
        status = setTLSFipUserConf(conf);
    if (status != 0)
        return status;
    fip_install_set_io(&io);
    status = INSTALL_FIPCODE_CONF();
    fip_install_set_io(nullptr);
    FIPCODE_CONF* c = getTLSFipCodeConf();
    if (status == 0 && c->fip_prog_ba1_addr)
        *program = static_cast<uint16_t>(c->fip_prog_ba1_addr - c->fip_config_ba_addr);
    clearTLSFipCodeAccess();
    reset(0, 0);
    return status;
}

} // namespace library_install
