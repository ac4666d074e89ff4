/* The context records compile as C with the same layout. */
#include <tarnova/context.h>

int tarnova_context_c_sizes(void)
{
    return sizeof(FIP_DEVICECONF) == 25 && offsetof(FIP_DEVICECONF, fip_impedance) == 21 &&
           sizeof(FIPCODE_CONF) == 224 && sizeof(FIP_CONTEXT) == 583 &&
           sizeof(FIP_FILE_TRANSFER) == 825;
}
