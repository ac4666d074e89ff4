/* Developer printouts on standard output.
 *
 * Record printouts: the calling thread's context block, field by field. They
 * read through the context accessors only and change nothing, except that the
 * device and layout records are created (empty) when the thread has a block
 * without them.
 *
 * Controller memory diagnostics: a dump of one 64-word page of the FULLFIP2
 * memory, a dump of every zone of the installed configuration memory, and the
 * timing parameters of the thread's station configuration. They use the
 * thread's board and configuration and write nothing to the board. */
#ifndef TARNOVA_DUMP_H
#define TARNOVA_DUMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The whole block: device record, user configuration, layout record. */
void dbgPrintTLSFipCodeAccess(void);
void dbgPrintTLSFipDeviceConf(void);
void dbgPrintTLSFipUserConf(void);
void dbgPrintTLSFipCodeConf(void);

/* One page (0 to 0x3FFF): 64 words, 16 per line, each line headed by the word
 * address. Prints nothing when the page cannot be read. */
void test_read_page_by_phy(uint16_t page);
/* Every configuration zone with a header line; prints nothing when the thread
 * has no installed configuration (no network configuration block). */
void test_read_fipcode_conf_fullfip_memory(void);
/* Speed, frame type, slot time, silence and turn-around times. */
void test_fipuserconf_times(void);

#ifdef __cplusplus
}
#endif

#endif
