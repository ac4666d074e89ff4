// Replies that claim more than was asked for: the board access layer never
// delivers more than the caller's buffer holds. A devctl stand-in in front of
// the host client's passes every request on to fipdrv and can rewrite the
// reply before the layer sees it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>

#include <fiphost/client.h>
#include <tarnova/fip_devctl.h>
#include <tarnova/status.h>
#include <tarnova/vda.h>

#include "support/driver_process.h"

namespace {

// When set, the reply of the next EEPROM read claims 192 bytes, all 0xAB.
bool inflate_eeprom_reply = false;

}  // namespace

extern "C" int devctl(int fd, int dcmd, void *data, size_t nbytes, int *info)
{
    using Devctl = int (*)(int, int, void *, size_t, int *);
    static Devctl next = reinterpret_cast<Devctl>(dlsym(RTLD_NEXT, "devctl"));
    int rc = next(fd, dcmd, data, nbytes, info);
    if (rc == 0 && inflate_eeprom_reply && static_cast<uint32_t>(dcmd) == DCMD_FIP_READ_EEPROM) {
        auto *reply = static_cast<uint8_t *>(data);
        reply[0] = FIP_EEPROM_BLOCK_DATA_SIZE;
        memset(reply + 1, 0xAB, nbytes - 1);
    }
    return rc;
}

namespace {

TEST(VdaReply, EepromReadDeliversAtMostTwiceTheCount)
{
    tarnova_test::DriverProcess driver(tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "2"}});
    ASSERT_TRUE(driver.start()) << driver.output();
    driver.use_here();

    // One word asked for: 1 + 2 bytes, then a guard.
    uint8_t out[1 + 2 + 16];
    memset(out, 0x11, sizeof out);
    inflate_eeprom_reply = true;
    uint32_t status = VDA_READ_EEPROM(BOARD_PCIE, 1, 6, 1, out);
    inflate_eeprom_reply = false;
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[2], 0xAB);
    for (size_t i = 3; i < sizeof out; ++i)
        EXPECT_EQ(out[i], 0x11) << "byte " << i << " written past the count";

    // The same read without the stand-in's change reads word 6 itself.
    memset(out, 0x11, sizeof out);
    ASSERT_EQ(VDA_READ_EEPROM(BOARD_PCIE, 1, 6, 1, out), 0u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 0x53);
    EXPECT_EQ(out[2], 0x01);
    EXPECT_EQ(fiphost_client_live_opens(), 0u);
}

}  // namespace
