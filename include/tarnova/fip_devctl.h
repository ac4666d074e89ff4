/* The "/dev/fip" device control command set, shared by libtarnova and fipdrv.
 *
 * One command is one devctl() call with the command's code and an exchange
 * buffer of exactly the size the code carries. The sender puts the request bytes
 * at the start of the buffer and zeroes the rest; the driver answers in place
 * with a fixed number of reply bytes, and buffer bytes beyond the reply keep what
 * the sender put there. Integers are little-endian unless a record says
 * otherwise; bytes taken from or given to controller memory keep the
 * controller's order (16-bit words most significant byte first).
 *
 * Every offset and size in this header is wire format between the two programs.
 */
#ifndef TARNOVA_FIP_DEVCTL_H
#define TARNOVA_FIP_DEVCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Code encoding
 *
 *   bits 31-30  direction: 0 no data, 1 from the driver, 2 to the driver, 3 both
 *   bits 29-16  exchange buffer size in bytes, plus 16
 *   bits 15-8   class, always 0x5C
 *   bits 7-0    command byte
 *
 * The size field holds the buffer size plus the 16-byte message header; code
 * that derives a length from a code must use FIP_DCMD_BUFFER_SIZE.
 * Codes exceed INT_MAX: keep them in uint32_t.
 * ------------------------------------------------------------------------- */

#define FIP_DCMD_CLASS 0x5Cu
#define FIP_DCMD_HEADER_SIZE 16u

#define FIP_DCMD_DIR_NONE 0u
#define FIP_DCMD_DIR_FROM 1u   /* data from the driver only */
#define FIP_DCMD_DIR_TO 2u     /* data to the driver only */
#define FIP_DCMD_DIR_BOTH 3u   /* data both ways */

#define FIP_DCMD_CODE(dir, size, cmd)                                  \
    ((uint32_t)((((uint32_t)(dir) & 0x3u) << 30) |                     \
                ((((uint32_t)(size) + FIP_DCMD_HEADER_SIZE) & 0x3FFFu) << 16) | \
                (FIP_DCMD_CLASS << 8) | ((uint32_t)(cmd) & 0xFFu)))

#define FIP_DCMD_DIRECTION(code) (((uint32_t)(code) >> 30) & 0x3u)
#define FIP_DCMD_BUFFER_SIZE(code) ((((uint32_t)(code) >> 16) & 0x3FFFu) - FIP_DCMD_HEADER_SIZE)
#define FIP_DCMD_CLASS_OF(code) (((uint32_t)(code) >> 8) & 0xFFu)
#define FIP_DCMD_COMMAND(code) ((uint32_t)(code) & 0xFFu)

/* ---------------------------------------------------------------------------
 * Handler results
 *
 * The driver puts its handler's result into the reply's ret_val (the device
 * status that devctl() stores through its last argument); the reply payload
 * comes back whatever the result.
 *
 *   0    the command ran to its end (whatever the controller's status)
 *   16   the controller was busy at the start, or a polling wait ran out (the
 *        command was stopped; an EEPROM write that ran out keeps its count)
 *   22   an argument out of range (bridge register offset, EEPROM block, a
 *        command byte of DCMD_FIP_SEND_APER that is no aperiodic request)
 *   25   the controller announced a transfer size out of the command's range
 *   FIP_DEVCTL_RESULT_NOT_OPERATIONAL  DCMD_FIP_VALID: the validation ran,
 *        but the controller never raised its operational flag (UFLAGS bit 0)
 *        within the wait; reply byte 1 stays 0
 * ------------------------------------------------------------------------- */

#define FIP_DEVCTL_RESULT_NOT_OPERATIONAL 0x100

/* ---------------------------------------------------------------------------
 * Payload records
 * ------------------------------------------------------------------------- */

#pragma pack(push, 1)

/* One u16 argument. */
typedef struct FIP_DEVCTL_ARG16 {
    uint16_t value;
} FIP_DEVCTL_ARG16;

/* The controller's status after a command: bit 7 set = refused, bits 0-3 then
 * hold the microcode's report code. */
typedef struct FIP_DEVCTL_STATUS {
    uint8_t status;
} FIP_DEVCTL_STATUS;

#define FIP_DEVCTL_STATUS_FAILED 0x80u
#define FIP_DEVCTL_STATUS_REPORT_MASK 0x0Fu
#define FIP_DEVCTL_STATUS_PROMPT 0x20u   /* variable reads: promptness indication */

/* One page of controller memory: 64 words, each most significant byte first. */
#define FIP_PAGE_DATA_SIZE 128u
#define FIP_PAGE_MAX 0x3FFFu
typedef struct FIP_DEVCTL_PAGE {
    uint16_t page;
    uint8_t data[FIP_PAGE_DATA_SIZE];
} FIP_DEVCTL_PAGE;

/* Word address of controller memory, below 0x100000. */
#define FIP_WORD_ADDRESS_MAX 0xFFFFFu
typedef struct FIP_DEVCTL_WORD_ADDRESS {
    uint32_t address;
} FIP_DEVCTL_WORD_ADDRESS;

/* Status, size, then `size` bytes from the controller (the record is 3 + size
 * bytes; `size` counts every byte after the size field). The record holds the
 * two header fields only, so that it is the same in C and C++ (C++ has no
 * flexible array member): FIP_DEVCTL_SIZED_BYTES gives the bytes that follow. */
typedef struct FIP_DEVCTL_SIZED_DATA {
    uint8_t status;
    uint16_t size;
} FIP_DEVCTL_SIZED_DATA;
#define FIP_DEVCTL_SIZED_BYTES(record) ((uint8_t *)(record) + sizeof(FIP_DEVCTL_SIZED_DATA))

#define FIP_VAR_SIZED_MAX 128u        /* DCMD_FIP_R_VAR, DCMD_FIP_R_VAR_SVF */
#define FIP_VAR_TIME_SIZED_MAX 130u   /* DCMD_FIP_R_VAR_TIME */
#define FIP_PURGE_MSG_WORDS_MAX 64u   /* DCMD_FIP_PURGE_MSG */
#define FIP_VAR_WRITE_SIZE 126u       /* value bytes of DCMD_FIP_W_VAR */
#define FIP_DESC_WORDS 16u            /* DCMD_FIP_W_DESC */
#define FIP_LSTPRESENT_SIZE 70u       /* DCMD_FIP_R_LPRESENT list bytes */
#define FIP_MSG_CHANNEL_MAX 8u
#define FIP_BA_PARAM_SIZE 10u         /* DCMD_FIP_CHANGE_PARAM block */

/* Message frame. On emission control, length and the identifiers are
 * big-endian and length = 6 + data bytes; on reception the library turns control
 * and length to host order and length counts the data bytes. */
#define FIP_MSG_DATA_SIZE 256u
typedef struct FIP_MSG_FRAME {
    uint16_t control;                 /* 0x0010 asks for an acknowledgement */
    uint16_t length;
    uint16_t destination_identifier;  /* big-endian */
    uint8_t destination_segment;
    uint16_t source_identifier;       /* big-endian */
    uint8_t source_segment;
    uint8_t data[FIP_MSG_DATA_SIZE];
} FIP_MSG_FRAME;

#define FIP_MSG_CONTROL_ACK 0x0010u
#define FIP_MSG_ADDRESS_SIZE 6u
#define FIP_MSG_LENGTH_MAX (FIP_MSG_ADDRESS_SIZE + FIP_MSG_DATA_SIZE) /* 262 */

/* Medium status: ten 16-bit fields (big-endian in the controller's reply). */
typedef struct FIP_MEDIUM_STATUS {
    uint16_t No_Error_Channel1;
    uint16_t No_Error_Channel2;
    uint16_t Error_Channel1;
    uint16_t Error_Channel2;
    uint16_t Error_No_Echo;
    uint16_t Error_Testp_Channel1;
    uint16_t Error_Testp_Channel2;
    uint16_t BA_Current_Macrocyle;
    uint16_t BA_Status;               /* 0 stopped */
    uint16_t FIELDUAL_Status;         /* FIP_FIELDUAL_* bits */
} FIP_MEDIUM_STATUS;

/* FIELDUAL status register bits */
#define FIP_FIELDUAL_CH1_ACTIVE 0x01u
#define FIP_FIELDUAL_CH2_ACTIVE 0x02u
#define FIP_FIELDUAL_CH1_TX_ERROR 0x04u
#define FIP_FIELDUAL_CH2_TX_ERROR 0x08u
#define FIP_FIELDUAL_CH1_WATCHDOG 0x10u
#define FIP_FIELDUAL_CH2_WATCHDOG 0x20u

/* Board commands. */

/* One u32: register offset or value, status word, or four EEPROM bytes. */
typedef struct FIP_DEVCTL_U32 {
    uint32_t value;
} FIP_DEVCTL_U32;

/* One EEPROM word as it sits in the EEPROM: high byte first. */
typedef struct FIP_DEVCTL_EEPROM_WORD {
    uint8_t high;
    uint8_t low;
} FIP_DEVCTL_EEPROM_WORD;

/* Number of EEPROM bytes written (twice the words), modulo 256. */
typedef struct FIP_DEVCTL_WRITTEN {
    uint8_t count;
} FIP_DEVCTL_WRITTEN;

/* Request of DCMD_FIP_WRITE_EEPROM (all 194 bytes) and DCMD_FIP_READ_EEPROM
 * (the first 193: count, start, zeros). */
#define FIP_EEPROM_BLOCK_WORDS 96u
#define FIP_EEPROM_BLOCK_DATA_SIZE 192u
typedef struct FIP_DEVCTL_EEPROM_BLOCK {
    uint8_t count;   /* words */
    uint8_t start;   /* first word */
    uint8_t data[FIP_EEPROM_BLOCK_DATA_SIZE];
} FIP_DEVCTL_EEPROM_BLOCK;

/* Reply of DCMD_FIP_READ_EEPROM, over the same buffer: bytes read, then the
 * words from the start word on, each high byte first; zero past 2 x count. */
typedef struct FIP_DEVCTL_EEPROM_READ {
    uint8_t bytes_read;   /* 2 x count, modulo 256 */
    uint8_t data[FIP_EEPROM_BLOCK_DATA_SIZE];
} FIP_DEVCTL_EEPROM_READ;

/* The 21 bridge registers at offsets 0x00, 0x04 ... 0x50. */
#define FIP_PLX_LISTED_REGISTERS 21u
typedef struct FIP_DEVCTL_PLX_REGISTERS {
    uint32_t value[FIP_PLX_LISTED_REGISTERS];
} FIP_DEVCTL_PLX_REGISTERS;

typedef struct FIP_DEVCTL_PLX_WRITE {
    uint32_t offset;   /* byte offset, a multiple of 4 */
    uint32_t value;
} FIP_DEVCTL_PLX_WRITE;

/* One byte: the RGB LED state, or the FIELDUAL status register. */
typedef struct FIP_DEVCTL_U8 {
    uint8_t value;
} FIP_DEVCTL_U8;

/* Status word of DCMD_FIP_CHECK_EEPROM */
#define FIP_EEPROM_PRESENT 0x1u
#define FIP_EEPROM_IDS_SET 0x2u

/* Medium flags of DCMD_FIP_FIELDUAL_VALID_MEDIUM */
#define FIP_MEDIUM_FLAG_CH1 0x01u
#define FIP_MEDIUM_FLAG_CH2 0x04u
#define FIP_MEDIUM_FLAG_READ1 0x10u
#define FIP_MEDIUM_FLAG_READ2 0x20u
#define FIP_MEDIUM_FLAG_READ3 0x40u

#pragma pack(pop)

/* ---------------------------------------------------------------------------
 * Board commands (0x8F to 0xA7). Buffer = max(request, reply).
 * ------------------------------------------------------------------------- */
#define DCMD_FIP_LIST_INTERNAL_REGISTERS   FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 84, 0x8F)
#define DCMD_FIP_RELOAD_INTERNAL_REGISTERS FIP_DCMD_CODE(FIP_DCMD_DIR_NONE, 0, 0x90)
/* 0x91 is not a command */
#define DCMD_FIP_PLX_WRITE_REGISTER        FIP_DCMD_CODE(FIP_DCMD_DIR_TO, 8, 0x92)
#define DCMD_FIP_PLX_READ_REGISTER         FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 4, 0x93)
#define DCMD_FIP_CHECK_EEPROM              FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 4, 0x94)
#define DCMD_FIP_READ_EEPROM               FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 193, 0x95)
#define DCMD_FIP_WRITE_EEPROM              FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 194, 0x96)
#define DCMD_FIP_GET_RGB_LED               FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 1, 0x97)
#define DCMD_FIP_SET_RGB_LED               FIP_DCMD_CODE(FIP_DCMD_DIR_TO, 1, 0x98)
#define DCMD_FIP_GET_PRODUCT_NUMBER        FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 4, 0x99)
#define DCMD_FIP_SET_PRODUCT_NUMBER        FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 4, 0x9A)
#define DCMD_FIP_GET_DEVICE_ID             FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 2, 0x9B)
#define DCMD_FIP_SET_DEVICE_ID             FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0x9C)
#define DCMD_FIP_GET_CARD_CONF             FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 4, 0x9D)
#define DCMD_FIP_SET_CARD_CONF             FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 4, 0x9E)
#define DCMD_FIP_GET_SUBSYSTEM_VENDOR_ID   FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 2, 0x9F)
#define DCMD_FIP_SET_SUBSYSTEM_VENDOR_ID   FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xA0)
#define DCMD_FIP_GET_SUBSYSTEM_ID          FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 2, 0xA1)
#define DCMD_FIP_SET_SUBSYSTEM_ID          FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xA2)
#define DCMD_FIP_GET_REVISION_ID           FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 2, 0xA3)
#define DCMD_FIP_SET_REVISION_ID           FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xA4)
#define DCMD_FIP_FULLFIP_RESET             FIP_DCMD_CODE(FIP_DCMD_DIR_NONE, 0, 0xA5)
#define DCMD_FIP_FIELDUAL_VALID_MEDIUM     FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xA6)
#define DCMD_FIP_FIELDUAL_GET_MEDIUM       FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 1, 0xA7)

/* ---------------------------------------------------------------------------
 * Controller commands (0xA8 to 0xC8): direction 3 with request bytes, 1 without.
 * ------------------------------------------------------------------------- */
#define DCMD_FIP_START            FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xA8)
#define DCMD_FIP_TST_WFIFO        FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 8, 0xA9)
#define DCMD_FIP_TST_RFIFO        FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 2, 0xAA)
#define DCMD_FIP_TST_IRQ          FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 1, 0xAB)
#define DCMD_FIP_TST_REG          FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xAC)
#define DCMD_FIP_TST_TIMER        FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xAD)
#define DCMD_FIP_VALID            FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 2, 0xAE)
#define DCMD_FIP_GET_MEDIUM       FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 21, 0xAF)
#define DCMD_FIP_VALID_MEDIUM     FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xB0)
#define DCMD_FIP_NOISE_MANAGEMENT FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xB1)
#define DCMD_FIP_W_PHY            FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 130, 0xB2)
#define DCMD_FIP_R_PHY            FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 130, 0xB3)
#define DCMD_FIP_W_WORD           FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 6, 0xB4)
#define DCMD_FIP_R_WORD           FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 4, 0xB5)
#define DCMD_FIP_W_DESC           FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 36, 0xB6)
#define DCMD_FIP_W_VAR            FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 128, 0xB7)
#define DCMD_FIP_R_VAR            FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 132, 0xB8)
#define DCMD_FIP_R_VAR_SVF        FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 132, 0xB9)
#define DCMD_FIP_R_VAR_TIME       FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 134, 0xBA)
#define DCMD_FIP_R_LPRESENT       FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 71, 0xBB)
#define DCMD_FIP_SEND_APER        FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 3, 0xBC)
#define DCMD_FIP_PURGE_APER       FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 1, 0xBD)
#define DCMD_FIP_R_EVT            FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 5, 0xBE)
#define DCMD_FIP_ACQ_EOC          FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xBF)
#define DCMD_FIP_W_MSG            FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 268, 0xC0)
#define DCMD_FIP_R_MSG            FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 267, 0xC1)
#define DCMD_FIP_PURGE_MSG        FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 132, 0xC2)
#define DCMD_FIP_START_BA         FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xC3)
#define DCMD_FIP_STOP_BA          FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 1, 0xC4)
#define DCMD_FIP_CONTINUE_BA      FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xC5)
#define DCMD_FIP_CHANGE_MAC       FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 2, 0xC6)
#define DCMD_FIP_SYNC_BA          FIP_DCMD_CODE(FIP_DCMD_DIR_FROM, 1, 0xC7)
#define DCMD_FIP_CHANGE_PARAM     FIP_DCMD_CODE(FIP_DCMD_DIR_BOTH, 10, 0xC8)

/* Largest exchange buffer of the command set (DCMD_FIP_W_MSG). */
#define FIP_DCMD_BUFFER_MAX 268u

/* ---------------------------------------------------------------------------
 * Layout checks
 * ------------------------------------------------------------------------- */
#ifndef TARNOVA_STATIC_ASSERT
#ifdef __cplusplus
#define TARNOVA_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TARNOVA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#endif

TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_ARG16) == 2, "FIP_DEVCTL_ARG16 is 2 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_STATUS) == 1, "FIP_DEVCTL_STATUS is 1 byte");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_PAGE) == 130, "FIP_DEVCTL_PAGE is 130 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVCTL_PAGE, data) == 2, "FIP_DEVCTL_PAGE.data");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_WORD_ADDRESS) == 4, "FIP_DEVCTL_WORD_ADDRESS is 4 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_SIZED_DATA) == 3, "FIP_DEVCTL_SIZED_DATA is 3 + size bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVCTL_SIZED_DATA, size) == 1, "FIP_DEVCTL_SIZED_DATA.size");
TARNOVA_STATIC_ASSERT(sizeof(FIP_MSG_FRAME) == 266, "FIP_MSG_FRAME is 266 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_FRAME, length) == 2, "FIP_MSG_FRAME.length");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_FRAME, destination_identifier) == 4, "FIP_MSG_FRAME.destination_identifier");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_FRAME, destination_segment) == 6, "FIP_MSG_FRAME.destination_segment");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_FRAME, source_identifier) == 7, "FIP_MSG_FRAME.source_identifier");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_FRAME, source_segment) == 9, "FIP_MSG_FRAME.source_segment");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_FRAME, data) == 10, "FIP_MSG_FRAME.data");
TARNOVA_STATIC_ASSERT(sizeof(FIP_MEDIUM_STATUS) == 20, "FIP_MEDIUM_STATUS is 20 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MEDIUM_STATUS, BA_Current_Macrocyle) == 14, "FIP_MEDIUM_STATUS.BA_Current_Macrocyle");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MEDIUM_STATUS, FIELDUAL_Status) == 18, "FIP_MEDIUM_STATUS.FIELDUAL_Status");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_U32) == 4, "FIP_DEVCTL_U32 is 4 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_EEPROM_WORD) == 2, "FIP_DEVCTL_EEPROM_WORD is 2 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_WRITTEN) == 1, "FIP_DEVCTL_WRITTEN is 1 byte");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_EEPROM_BLOCK) == 194, "FIP_DEVCTL_EEPROM_BLOCK is 194 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_EEPROM_READ) == 193, "FIP_DEVCTL_EEPROM_READ is 193 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_PLX_REGISTERS) == 84, "FIP_DEVCTL_PLX_REGISTERS is 84 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_PLX_WRITE) == 8, "FIP_DEVCTL_PLX_WRITE is 8 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVCTL_U8) == 1, "FIP_DEVCTL_U8 is 1 byte");

/* The codes as the command set fixes them. */
TARNOVA_STATIC_ASSERT(DCMD_FIP_LIST_INTERNAL_REGISTERS == 0x40645C8Fu, "code 0x8F");
TARNOVA_STATIC_ASSERT(DCMD_FIP_RELOAD_INTERNAL_REGISTERS == 0x00105C90u, "code 0x90");
TARNOVA_STATIC_ASSERT(DCMD_FIP_PLX_WRITE_REGISTER == 0x80185C92u, "code 0x92");
TARNOVA_STATIC_ASSERT(DCMD_FIP_PLX_READ_REGISTER == 0xC0145C93u, "code 0x93");
TARNOVA_STATIC_ASSERT(DCMD_FIP_CHECK_EEPROM == 0x40145C94u, "code 0x94");
TARNOVA_STATIC_ASSERT(DCMD_FIP_READ_EEPROM == 0xC0D15C95u, "code 0x95");
TARNOVA_STATIC_ASSERT(DCMD_FIP_WRITE_EEPROM == 0xC0D25C96u, "code 0x96");
TARNOVA_STATIC_ASSERT(DCMD_FIP_GET_RGB_LED == 0x40115C97u, "code 0x97");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SET_RGB_LED == 0x80115C98u, "code 0x98");
TARNOVA_STATIC_ASSERT(DCMD_FIP_GET_PRODUCT_NUMBER == 0x40145C99u, "code 0x99");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SET_PRODUCT_NUMBER == 0xC0145C9Au, "code 0x9A");
TARNOVA_STATIC_ASSERT(DCMD_FIP_GET_DEVICE_ID == 0x40125C9Bu, "code 0x9B");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SET_DEVICE_ID == 0xC0125C9Cu, "code 0x9C");
TARNOVA_STATIC_ASSERT(DCMD_FIP_GET_CARD_CONF == 0x40145C9Du, "code 0x9D");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SET_CARD_CONF == 0xC0145C9Eu, "code 0x9E");
TARNOVA_STATIC_ASSERT(DCMD_FIP_GET_SUBSYSTEM_VENDOR_ID == 0x40125C9Fu, "code 0x9F");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SET_SUBSYSTEM_VENDOR_ID == 0xC0125CA0u, "code 0xA0");
TARNOVA_STATIC_ASSERT(DCMD_FIP_GET_SUBSYSTEM_ID == 0x40125CA1u, "code 0xA1");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SET_SUBSYSTEM_ID == 0xC0125CA2u, "code 0xA2");
TARNOVA_STATIC_ASSERT(DCMD_FIP_GET_REVISION_ID == 0x40125CA3u, "code 0xA3");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SET_REVISION_ID == 0xC0125CA4u, "code 0xA4");
TARNOVA_STATIC_ASSERT(DCMD_FIP_FULLFIP_RESET == 0x00105CA5u, "code 0xA5");
TARNOVA_STATIC_ASSERT(DCMD_FIP_FIELDUAL_VALID_MEDIUM == 0xC0125CA6u, "code 0xA6");
TARNOVA_STATIC_ASSERT(DCMD_FIP_FIELDUAL_GET_MEDIUM == 0x40115CA7u, "code 0xA7");
TARNOVA_STATIC_ASSERT(DCMD_FIP_START == 0xC0125CA8u, "code 0xA8");
TARNOVA_STATIC_ASSERT(DCMD_FIP_TST_WFIFO == 0xC0185CA9u, "code 0xA9");
TARNOVA_STATIC_ASSERT(DCMD_FIP_TST_RFIFO == 0x40125CAAu, "code 0xAA");
TARNOVA_STATIC_ASSERT(DCMD_FIP_TST_IRQ == 0x40115CABu, "code 0xAB");
TARNOVA_STATIC_ASSERT(DCMD_FIP_TST_REG == 0xC0125CACu, "code 0xAC");
TARNOVA_STATIC_ASSERT(DCMD_FIP_TST_TIMER == 0xC0125CADu, "code 0xAD");
TARNOVA_STATIC_ASSERT(DCMD_FIP_VALID == 0x40125CAEu, "code 0xAE");
TARNOVA_STATIC_ASSERT(DCMD_FIP_GET_MEDIUM == 0x40255CAFu, "code 0xAF");
TARNOVA_STATIC_ASSERT(DCMD_FIP_VALID_MEDIUM == 0xC0125CB0u, "code 0xB0");
TARNOVA_STATIC_ASSERT(DCMD_FIP_NOISE_MANAGEMENT == 0xC0125CB1u, "code 0xB1");
TARNOVA_STATIC_ASSERT(DCMD_FIP_W_PHY == 0xC0925CB2u, "code 0xB2");
TARNOVA_STATIC_ASSERT(DCMD_FIP_R_PHY == 0xC0925CB3u, "code 0xB3");
TARNOVA_STATIC_ASSERT(DCMD_FIP_W_WORD == 0xC0165CB4u, "code 0xB4");
TARNOVA_STATIC_ASSERT(DCMD_FIP_R_WORD == 0xC0145CB5u, "code 0xB5");
TARNOVA_STATIC_ASSERT(DCMD_FIP_W_DESC == 0xC0345CB6u, "code 0xB6");
TARNOVA_STATIC_ASSERT(DCMD_FIP_W_VAR == 0xC0905CB7u, "code 0xB7");
TARNOVA_STATIC_ASSERT(DCMD_FIP_R_VAR == 0xC0945CB8u, "code 0xB8");
TARNOVA_STATIC_ASSERT(DCMD_FIP_R_VAR_SVF == 0xC0945CB9u, "code 0xB9");
TARNOVA_STATIC_ASSERT(DCMD_FIP_R_VAR_TIME == 0xC0965CBAu, "code 0xBA");
TARNOVA_STATIC_ASSERT(DCMD_FIP_R_LPRESENT == 0x40575CBBu, "code 0xBB");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SEND_APER == 0xC0135CBCu, "code 0xBC");
TARNOVA_STATIC_ASSERT(DCMD_FIP_PURGE_APER == 0xC0115CBDu, "code 0xBD");
TARNOVA_STATIC_ASSERT(DCMD_FIP_R_EVT == 0x40155CBEu, "code 0xBE");
TARNOVA_STATIC_ASSERT(DCMD_FIP_ACQ_EOC == 0xC0125CBFu, "code 0xBF");
TARNOVA_STATIC_ASSERT(DCMD_FIP_W_MSG == 0xC11C5CC0u, "code 0xC0");
TARNOVA_STATIC_ASSERT(DCMD_FIP_R_MSG == 0x411B5CC1u, "code 0xC1");
TARNOVA_STATIC_ASSERT(DCMD_FIP_PURGE_MSG == 0xC0945CC2u, "code 0xC2");
TARNOVA_STATIC_ASSERT(DCMD_FIP_START_BA == 0xC0125CC3u, "code 0xC3");
TARNOVA_STATIC_ASSERT(DCMD_FIP_STOP_BA == 0x40115CC4u, "code 0xC4");
TARNOVA_STATIC_ASSERT(DCMD_FIP_CONTINUE_BA == 0xC0125CC5u, "code 0xC5");
TARNOVA_STATIC_ASSERT(DCMD_FIP_CHANGE_MAC == 0xC0125CC6u, "code 0xC6");
TARNOVA_STATIC_ASSERT(DCMD_FIP_SYNC_BA == 0x40115CC7u, "code 0xC7");
TARNOVA_STATIC_ASSERT(DCMD_FIP_CHANGE_PARAM == 0xC01A5CC8u, "code 0xC8");

/* The buffers the records travel in. */
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_W_PHY) == sizeof(FIP_DEVCTL_PAGE), "W_PHY buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_R_VAR) == 3 + FIP_VAR_SIZED_MAX + 1, "R_VAR buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_R_VAR_TIME) == 3 + FIP_VAR_TIME_SIZED_MAX + 1, "R_VAR_TIME buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_W_MSG) == 2 + sizeof(FIP_MSG_FRAME), "W_MSG buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_R_MSG) == 1 + sizeof(FIP_MSG_FRAME), "R_MSG buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_GET_MEDIUM) == 1 + sizeof(FIP_MEDIUM_STATUS), "GET_MEDIUM buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_WRITE_EEPROM) == sizeof(FIP_DEVCTL_EEPROM_BLOCK), "WRITE_EEPROM buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_READ_EEPROM) == sizeof(FIP_DEVCTL_EEPROM_READ), "READ_EEPROM buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_LIST_INTERNAL_REGISTERS) == sizeof(FIP_DEVCTL_PLX_REGISTERS), "LIST_INTERNAL_REGISTERS buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_PLX_WRITE_REGISTER) == sizeof(FIP_DEVCTL_PLX_WRITE), "PLX_WRITE_REGISTER buffer");
TARNOVA_STATIC_ASSERT(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_CHANGE_PARAM) == FIP_BA_PARAM_SIZE, "CHANGE_PARAM buffer");

#ifdef __cplusplus
}
#endif

#endif
