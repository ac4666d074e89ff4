/* The shared header compiles as C with the same record sizes. */
#include <tarnova/fip_devctl.h>

static int fip_devctl_sized_bytes_at_3(void)
{
    unsigned char reply[8] = {0};
    return sizeof(FIP_DEVCTL_SIZED_DATA) == 3 &&
           FIP_DEVCTL_SIZED_BYTES((FIP_DEVCTL_SIZED_DATA *)reply) == reply + 3;
}

int fip_devctl_c_sizes(void)
{
    return sizeof(FIP_MSG_FRAME) == 266 && sizeof(FIP_MEDIUM_STATUS) == 20 &&
           sizeof(FIP_DEVCTL_PAGE) == 130 && sizeof(FIP_DEVCTL_EEPROM_BLOCK) == 194 &&
           FIP_DCMD_BUFFER_SIZE(DCMD_FIP_R_MSG) == 267 && fip_devctl_sized_bytes_at_3();
}
