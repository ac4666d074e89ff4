/* The context records, the context accessors and the board access layer
 * compile as C, with the same record layout. */
#include <tarnova/context.h>
#include <tarnova/tls.h>
#include <tarnova/vda.h>

int tarnova_context_c_sizes(void)
{
    return sizeof(FIP_DEVICECONF) == 25 && offsetof(FIP_DEVICECONF, fip_impedance) == 21 &&
           sizeof(FIPCODE_CONF) == 224 && sizeof(FIP_CONTEXT) == 587 &&
           sizeof(FIP_FILE_TRANSFER) == 1342 && sizeof(FIPCODEACCESS_TLS) == 4 * sizeof(void *) &&
           sizeof(FIP_BA_INSTRUCTION) == FIP_BA_INSTRUCTION_SIZE;
}
