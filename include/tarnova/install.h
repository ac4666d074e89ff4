/* Controller configuration memory: the builder of its tables, the bus arbiter
 * program compiler, the installation of a configuration and the microcode
 * loader.
 *
 * The FULLFIP2 memory holds 0x20000 16-bit words in 2048 pages of 64 words,
 * each word most significant byte first. Every table is built in host order in
 * the calling thread's FIPCODE_CONF and byte-swapped word by word just before it
 * is written, one whole page at a time. Map (word addresses):
 *
 *   page 0, 24-127, 146-379   microcode (each image covers a subset)
 *   page 1                    scratch page of the controller self tests
 *   pages 4-7                 messaging segment table
 *   page 128                  network configuration block (64 words)
 *   0x6000                    frame descriptor table
 *   fip_config_var_addr       variable descriptor table, message FIFOs
 *   fip_config_ba_addr        bus arbiter tables and programs (arbiter only)
 *   fip_data_user_addr        user pages, message buffer, variable values,
 *                             message data, up to fip_end_config_addr
 *
 * Every function without arguments works on the calling thread's context:
 * 0x30005002 without a FIP_USERCONF, 0x30005001 without a FIPCODE_CONF (or
 * before the network configuration was computed), 0x30005003 without a device
 * record. Each returns a status code, 0 on success; the first failure ends it.
 * The installation stages print one line per step on standard output:
 * "        -> " the step name left-aligned in 34 characters, then " : done" or
 * " : error". */
#ifndef TARNOVA_INSTALL_H
#define TARNOVA_INSTALL_H

#include <stdint.h>

#include <tarnova/records.h>
#include <tarnova/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Controller memory geometry. */
#define FIP_PAGE_WORDS 64u
#define FIP_PAGE_BYTES 128u
#define FIP_MEMORY_WORDS 0x20000u
#define FIP_MEMORY_PAGES 2048u

/* Fixed places. */
#define FIP_NETWORK_CONF_PAGE 128u
#define FIP_MSG_SEGMENT_TABLE_PAGE 4u
#define FIP_CONFIG_ID_ADDR 0x6000u

/* Words of the network configuration block. */
#define FIP_NC_BASE_0 0
#define FIP_NC_BASE_1 1
#define FIP_NC_FIRST_VAR_TIME 2
#define FIP_NC_LAST_VAR_TIME 3
#define FIP_NC_TIMER_CNT 4
#define FIP_NC_PAGE_LIB_USER 5
#define FIP_NC_PAGE_LIB_REC 6
#define FIP_NC_PAGE_LIB_EMI 7
#define FIP_NC_TSLOT_VALUE 8
#define FIP_NC_EXTEND_PAR 9
#define FIP_NC_TYPE_STATION 10
#define FIP_NC_EOC_SIGNAL 11
#define FIP_NC_MODE_FONCT 12
#define FIP_NC_REDUNDANCY 13
#define FIP_NC_NET_CNT 14
#define FIP_NC_MSG_ADR_FIFO_REC 16
#define FIP_NC_MSG_BUFFER_PF 17
#define FIP_NC_MSG_BUFFER_PF_LOW 18
#define FIP_NC_MSG_REPEAT 19
#define FIP_NC_MSG_ADR_FIFO_EMI_0 20      /* 20 to 28, channels 0 to 8 */
#define FIP_NC_BA_BASE_B 32
#define FIP_NC_BA_ADR_FIFO_AMTRQ 33
#define FIP_NC_BA_ADR_FIFO_UATRQ 34
#define FIP_NC_BA_ADR_FIFO_NATRQ 35
#define FIP_NC_BA_SUBSCRIBER_NUMBER 36
#define FIP_NC_BA_MAX_SUBSCRIBER_NUMBER 37
#define FIP_NC_BA_PRIORITY 38
#define FIP_NC_BA_START_TIME 39
#define FIP_NC_BA_ELECTION_TIME 40
#define FIP_NC_BA_MAC_TIME 41
#define FIP_NC_BA_ADR 42
#define FIP_NC_BA_ADR_MAX 43

/* Descriptor tables: 16-word entries. */
#define FIP_DESCRIPTOR_WORDS 16u
#define FIP_FIRST_USER_VDT_ENTRY 11u
/* Frame descriptor words. */
#define FIP_FD_IDENTIFIER 0
#define FIP_FD_TYPE_DESCRIPTOR 1
#define FIP_FD_VAR_DESC_PTR 2
#define FIP_FD_PRODUCTION_PERIOD 6
#define FIP_FD_MSG_CHANNEL 8
#define FIP_FD_USER_FIELD 15
/* Variable descriptor words. */
#define FIP_VD_TYPE_DESCRIPTOR 0
#define FIP_VD_ACCESS_KEY 1
#define FIP_VD_VALUE_PTR 3
#define FIP_VD_VALUE_USER 4
#define FIP_VD_VAR_TYPE 5
#define FIP_VD_VALUE_9002 6
#define FIP_VD_VAR_STATUS 7
#define FIP_VD_CONFIG_EVT 8
#define FIP_VD_PDU_TYPE_LENGTH 9
#define FIP_VD_CONSUMPTION_PERIOD 10
#define FIP_VD_CONSUMPTION_DELAY 11
#define FIP_VD_IDENTIFIER 15

/* Message FIFOs and data buffers. */
#define FIP_MSG_RECEPTION_BLOCKS 30u      /* 4 words each */
#define FIP_MSG_EMISSION_BLOCKS 24u       /* 5 words each */
#define FIP_MSG_DATA_WORDS 133u           /* one message frame */

/* Bus arbiter zone offsets (words from fip_config_ba_addr). */
#define FIP_BA_TESTP_OFFSET 128u
#define FIP_BA_FIFO_OFFSET 640u           /* AMTRQ, UATRQ +128, NATRQ +256 */
#define FIP_BA_FIFO_BLOCKS 60u            /* 2 words each */

/* Number of pages a word count needs. */
uint16_t NbMemoryPageRequired(uint32_t words);

/* Network configuration and database. */
uint32_t CREATE_NETWORK_CONF(void);
uint32_t LOAD_NETWORK_CONF(void);
uint32_t CREATE_FRAME_DESCRIPTOR_TABLE(void);
uint32_t CREATE_VARIABLE_DESCRIPTOR_TABLE(void);
uint32_t LOAD_NETWORK_DATABASE(void);
uint32_t INSTALL_NETWORK_CONF_AND_DATABASE(void);

/* Messaging. */
uint32_t CREATE_MESSAGING_SEGMENT_TABLE(void);
uint32_t CREATE_MESSAGING_FIFOS(void);
uint32_t LOAD_MESSAGING(void);
uint32_t INSTALL_MESSAGING(void);

/* Bus arbiter compiler. Instruction texts: SEND_ID_DAT(x), SEND_ID_MSG(x),
 * SEND_MSG(x), SEND_APER(x), NEXT_MACRO(...), SUSPEND(x), WAIT_TIME(x),
 * WAIT_SYNC(x), TESTP(...), with x an integer in C notation (0x hexadecimal,
 * leading 0 octal, else decimal, optional sign) kept to 16 bits. The text must
 * begin with the keyword followed directly by "("; anything else is refused
 * with 0x30002006 (0x30002005 for a text with no word at all). */
/* 1 when keyword does not begin with the keyword of that index (0 SEND_ID_DAT to
 * 8 TESTP, in the order above); else 0x30002006 when parameter does not end with
 * ")", 0x30002009 when its number does not convert, or 0 with the value stored
 * (0 for NEXT_MACRO and TESTP). On success ")" is cut off parameter and, except
 * for NEXT_MACRO and TESTP, it is upper-cased. */
uint32_t CheckInstruction(char *keyword, char *parameter, uint16_t *value, uint8_t index);
/* Compiles macrocycle 1 (number 1) or 2 (any other) into new buffers of the
 * thread's FIP_BA_APPLICATION_PROG; antidup_page places its antiduplication
 * table. program_page is not used by the compilation. */
uint32_t MAKE_BA_PROG(uint8_t number, uint16_t program_page, uint16_t antidup_page);
/* Sets ba_size and the four program part sizes of conf; returns 0. */
uint32_t BaSizeCalculation(const FIP_USERCONF *user, FIPCODE_CONF *conf);

/* Bus arbiter tables and programs. */
uint32_t CREATE_TESTP_ANTIDUPLICATION_TABLE(void);
uint32_t CREATE_BA_FIFOS(void);
uint32_t LOAD_BA_TESTP_FIFOS(void);
uint32_t CREATE_BA_PROGS(void);
uint32_t LOAD_BA_PROGS(void);
uint32_t INSTALL_BA(void);

/* The whole installation: network configuration and database, messaging, bus
 * arbiter. */
uint32_t INSTALL_FIPCODE_CONF(void);

/* Microcode. LOAD_FIPCODE writes the image of the configuration's speed page by
 * page, reads every page back and compares it; on failure *failed_record gets
 * the index of the record that failed (0x30002008 for a page that reads back
 * different). fipcod6_3_txt serves speed 0, fipcod6_5_txt speed 3, fipcod6_1_txt
 * every other speed. A library built to load its images from files reads
 * "/home/fipcode6/fipcod6_N.dat" instead (0x30002007 when it cannot be opened)
 * and holds no image symbols. */
uint32_t LOAD_FIPCODE(const FIP_USERCONF *user, uint16_t *failed_record);

#define FIP_FIPCODE_RECORD_BYTES 130u
extern const uint8_t fipcod6_1_txt[];
extern const uint8_t fipcod6_3_txt[];
extern const uint8_t fipcod6_5_txt[];
extern const uint32_t fipcod6_1_txt_size;
extern const uint32_t fipcod6_3_txt_size;
extern const uint32_t fipcod6_5_txt_size;

#ifdef __cplusplus
}
#endif

#endif
