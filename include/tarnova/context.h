/* Device, controller memory layout and run-time records kept in the calling
 * thread's context block (see tarnova/tls.h).
 *
 * FIP_DEVICECONF and the run-time records are byte-packed: applications receive
 * FIP_DEVICECONF byte for byte, and the run-time entries are handed out by
 * address. FIPCODE_CONF and FIP_BA_APPLICATION_PROG keep the natural alignment
 * of their fields. */
#ifndef TARNOVA_CONTEXT_H
#define TARNOVA_CONTEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <tarnova/records.h>
#include <tarnova/fip_devctl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* device_handle value meaning "no driver descriptor held". */
#define FIP_NO_DEVICE_HANDLE 0xFFFFFFFFu

/* Word counts of the fixed-size tables of FIPCODE_CONF. */
#define FIP_NETWORK_CONF_WORDS 64u
#define FIP_MSG_SEGMENT_TABLE_WORDS 256u
#define FIP_MSG_FIFO_WORDS 120u             /* one FIFO: reception, one emission channel, one arbiter FIFO */
#define FIP_MSG_EMISSION_CHANNELS 9u        /* channels 0 to 8 */
#define FIP_BA_FIFOS 3u
#define FIP_BA_TESTP_ANTIDUP_WORDS 512u     /* 256 entries of 2 words */

/* Length of the path and directory texts of the file transfer records and of
 * the data of one file transfer chunk. */
#define FIP_TRANSFER_PATH_SIZE 512u
#define FIP_TRANSFER_CHUNK_DATA_SIZE 250u

#pragma pack(push, 1)

/* One board. */
typedef struct FIP_DEVICECONF {
    uint32_t device_type;        /* 1 to 13, 14 none */
    uint8_t device_index;
    uint8_t device_is_used;      /* 1 when this is the calling thread's open board */
    uint32_t device_handle;      /* driver descriptor, FIP_NO_DEVICE_HANDLE none */
    uint32_t product_number;
    uint8_t device_version[3];   /* major, minor, third */
    uint32_t fip_speed;          /* FIP speed code */
    uint32_t fip_impedance;      /* line impedance code */
} FIP_DEVICECONF;

#pragma pack(pop)

/* Compiled bus arbiter programs and their antiduplication tables. */
typedef struct FIP_BA_APPLICATION_PROG {
    uint16_t *mac1_program;      /* ba_mac1_prog_size words */
    uint16_t *mac1_antidup;      /* ba_mac1_antidup_size words */
    uint16_t *mac2_program;      /* ba_mac2_prog_size words */
    uint16_t *mac2_antidup;      /* ba_mac2_antidup_size words */
} FIP_BA_APPLICATION_PROG;

/* Layout of one configuration in controller memory and the tables built for it,
 * all in host order. Addresses are controller word addresses. */
typedef struct FIPCODE_CONF {
    uint16_t *network_conf;                /* FIP_NETWORK_CONF_WORDS words */
    uint16_t *frame_descriptor_table;      /* fdt_size words */
    uint16_t *variable_descriptor_table;   /* vdt_size words */
    uint16_t *messaging_segment_table;     /* FIP_MSG_SEGMENT_TABLE_WORDS words */
    uint16_t *messaging_fifo_reception;    /* FIP_MSG_FIFO_WORDS words: 30 blocks of 4 */
    uint16_t *messaging_fifo_emission;     /* 9 x FIP_MSG_FIFO_WORDS words, channel c at c * 120: 24 blocks of 5 */
    uint16_t *ba_testp_antidup;            /* FIP_BA_TESTP_ANTIDUP_WORDS words */
    uint16_t *fifo_ba;                     /* 3 x FIP_MSG_FIFO_WORDS words: 60 blocks of 2 each */
    FIP_BA_APPLICATION_PROG *ba_application_prog;
    int16_t id_number;                     /* frame descriptors */
    int16_t var_number;                    /* variable descriptor entries in use */
    uint16_t max_id_number;                /* index of the last frame descriptor entry, 2^(k+1)-1 */
    uint16_t max_fdt_length;               /* fdt_size kept to 16 bits */
    uint16_t id_nbr_par;                   /* size exponent k, 0 to 11 */
    uint32_t vdt_size;                     /* words */
    uint32_t vdt_size_page_mult;           /* vdt_size rounded up to whole pages */
    uint32_t fdt_size;                     /* words */
    uint32_t ba_size;                      /* words of the four program parts */
    uint32_t ba_mac1_prog_size;
    uint32_t ba_mac1_antidup_size;
    uint32_t ba_mac2_prog_size;
    uint32_t ba_mac2_antidup_size;
    uint8_t fifo_emission_required[FIP_MSG_EMISSION_CHANNELS];
    unsigned long fip_config_id_addr;      /* FDT zone, 0x6000 */
    unsigned long fip_config_var_addr;
    unsigned long fip_config_ba_addr;      /* 0 without arbiter */
    unsigned long fip_prog_ba_addr;        /* 0 without arbiter */
    unsigned long fip_prog_ba1_addr;       /* 0 when none */
    unsigned long fip_prog_ba2_addr;       /* 0 when none */
    unsigned long fip_data_user_addr;
    unsigned long msg_buffer_addr;
    unsigned long var_data_addr;
    unsigned long receive_msg_data_addr;
    unsigned long send_msg_data_addr;
    unsigned long fip_end_config_addr;
} FIPCODE_CONF;

/* File transfer callbacks: direction, destination identifier and segment,
 * source identifier and segment, then the chunk counters (progress) or the final
 * status and path (end), the user pointer and the elapsed seconds. */
typedef void (*FIP_FILE_PROGRESS_CB)(uint8_t direction, uint16_t destination_identifier,
                                     uint8_t destination_segment, uint16_t source_identifier,
                                     uint8_t source_segment, uint32_t chunk, uint32_t nb_chunks,
                                     void *user_pointer, double seconds);
typedef void (*FIP_FILE_END_CB)(uint8_t direction, uint16_t destination_identifier,
                                uint8_t destination_segment, uint16_t source_identifier,
                                uint8_t source_segment, uint32_t status, char *path,
                                void *user_pointer, double seconds);

#pragma pack(push, 1)

/* State of the file transfer running on one message. */
typedef struct FIP_FILE_TRANSFER {
    FIP_MSG_FRAME *frame;        /* emission frame with the addresses filled in; null on reception */
    uint8_t in_progress;
    char path[FIP_TRANSFER_PATH_SIZE];
    uint32_t chunk;
    uint32_t last_chunk;
    uint32_t nb_chunks;
    FILE *file;
    uint8_t chunk_data[FIP_TRANSFER_CHUNK_DATA_SIZE];
    uint64_t chunk_length;
    uint8_t ready;               /* 1 when the next chunk may be sent */
    uint8_t retries;
    time_t start_time;
    time_t end_time;
    time_t activity_time;        /* last activity of a reception */
    /* Reception bookkeeping of the library, after the fields above: */
    char temp_path[FIP_TRANSFER_PATH_SIZE]; /* the temporary file written, "" when none */
    uint8_t left_behind;         /* 1: the temporary file of an ended reception stays on disk; */
    int32_t left_descriptor;     /* it stays open here, so that a later reception of this */
                                 /* engine knows it for its own and may write it again */
} FIP_FILE_TRANSFER;

typedef struct FIP_VAR_CTX {
    FIP_USERVAR *conf;           /* inside the thread's FIP_USERCONF */
    uint8_t *value;              /* conf->length bytes */
} FIP_VAR_CTX;

typedef struct FIP_MSG_CTX {
    FIP_USERMSG *conf;
    uint16_t data_length;
    uint8_t *data;               /* FIP_MSG_DATA_SIZE bytes */
    FIP_FILE_TRANSFER *file_transfer; /* file transfer messages only, else null */
} FIP_MSG_CTX;

typedef struct FIP_TAG_CTX {
    FIP_USERTAG *conf;
    uint8_t *value;              /* the tag type's cache width; null without a width */
} FIP_TAG_CTX;

/* Run-time companion of FIP_USERCONF: entry i of each array belongs to element
 * i of the matching configuration array. The arrays never move once built. */
typedef struct FIP_CONTEXT {
    uint16_t nb_variables_ctx;
    FIP_VAR_CTX *variables_ctx;
    uint16_t nb_messages_ctx;
    FIP_MSG_CTX *messages_ctx;
    uint16_t nb_tags_ctx;
    FIP_TAG_CTX *tags_ctx;
    void *opcua_server;
    uint8_t opcua_running;
    char transfer_directory[FIP_TRANSFER_PATH_SIZE];
    FIP_FILE_END_CB end_callback;
    FIP_FILE_PROGRESS_CB progress_callback;
    void *user_pointer;
    FIP_MSG_CTX *current_emission;
    uint32_t callback_depth;     /* application callbacks running now (nested ones count each) */
} FIP_CONTEXT;

#pragma pack(pop)

#ifndef TARNOVA_STATIC_ASSERT
#ifdef __cplusplus
#define TARNOVA_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TARNOVA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#endif

TARNOVA_STATIC_ASSERT(sizeof(FIP_DEVICECONF) == 25, "FIP_DEVICECONF is 25 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVICECONF, device_index) == 4, "FIP_DEVICECONF.device_index");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVICECONF, device_is_used) == 5, "FIP_DEVICECONF.device_is_used");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVICECONF, device_handle) == 6, "FIP_DEVICECONF.device_handle");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVICECONF, product_number) == 10, "FIP_DEVICECONF.product_number");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVICECONF, device_version) == 14, "FIP_DEVICECONF.device_version");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVICECONF, fip_speed) == 17, "FIP_DEVICECONF.fip_speed");
TARNOVA_STATIC_ASSERT(offsetof(FIP_DEVICECONF, fip_impedance) == 21, "FIP_DEVICECONF.fip_impedance");

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
TARNOVA_STATIC_ASSERT(sizeof(time_t) == 8, "time_t is 64-bit");
TARNOVA_STATIC_ASSERT(sizeof(FIP_BA_APPLICATION_PROG) == 32, "FIP_BA_APPLICATION_PROG is 4 pointers");
TARNOVA_STATIC_ASSERT(offsetof(FIP_BA_APPLICATION_PROG, mac2_antidup) == 24, "FIP_BA_APPLICATION_PROG.mac2_antidup");
/* FIPCODE_CONF, natural alignment. */
TARNOVA_STATIC_ASSERT(offsetof(FIPCODE_CONF, ba_application_prog) == 64, "FIPCODE_CONF.ba_application_prog");
TARNOVA_STATIC_ASSERT(offsetof(FIPCODE_CONF, id_number) == 72, "FIPCODE_CONF.id_number");
TARNOVA_STATIC_ASSERT(offsetof(FIPCODE_CONF, id_nbr_par) == 80, "FIPCODE_CONF.id_nbr_par");
TARNOVA_STATIC_ASSERT(offsetof(FIPCODE_CONF, vdt_size) == 84, "FIPCODE_CONF.vdt_size");
TARNOVA_STATIC_ASSERT(offsetof(FIPCODE_CONF, ba_mac2_antidup_size) == 112, "FIPCODE_CONF.ba_mac2_antidup_size");
TARNOVA_STATIC_ASSERT(offsetof(FIPCODE_CONF, fifo_emission_required) == 116, "FIPCODE_CONF.fifo_emission_required");
TARNOVA_STATIC_ASSERT(offsetof(FIPCODE_CONF, fip_config_id_addr) == 128, "FIPCODE_CONF.fip_config_id_addr");
TARNOVA_STATIC_ASSERT(offsetof(FIPCODE_CONF, fip_end_config_addr) == 216, "FIPCODE_CONF.fip_end_config_addr");
TARNOVA_STATIC_ASSERT(sizeof(FIPCODE_CONF) == 224, "FIPCODE_CONF is 224 bytes");
/* Run-time records, packed. */
TARNOVA_STATIC_ASSERT(sizeof(FIP_VAR_CTX) == 16, "FIP_VAR_CTX is 16 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_TAG_CTX) == 16, "FIP_TAG_CTX is 16 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_MSG_CTX) == 26, "FIP_MSG_CTX is 26 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_CTX, data_length) == 8, "FIP_MSG_CTX.data_length");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_CTX, data) == 10, "FIP_MSG_CTX.data");
TARNOVA_STATIC_ASSERT(offsetof(FIP_MSG_CTX, file_transfer) == 18, "FIP_MSG_CTX.file_transfer");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, in_progress) == 8, "FIP_FILE_TRANSFER.in_progress");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, path) == 9, "FIP_FILE_TRANSFER.path");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, chunk) == 521, "FIP_FILE_TRANSFER.chunk");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, file) == 533, "FIP_FILE_TRANSFER.file");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, chunk_data) == 541, "FIP_FILE_TRANSFER.chunk_data");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, chunk_length) == 791, "FIP_FILE_TRANSFER.chunk_length");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, ready) == 799, "FIP_FILE_TRANSFER.ready");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, start_time) == 801, "FIP_FILE_TRANSFER.start_time");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, activity_time) == 817, "FIP_FILE_TRANSFER.activity_time");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, temp_path) == 825, "FIP_FILE_TRANSFER.temp_path");
TARNOVA_STATIC_ASSERT(offsetof(FIP_FILE_TRANSFER, left_behind) == 1337, "FIP_FILE_TRANSFER.left_behind");
TARNOVA_STATIC_ASSERT(sizeof(FIP_FILE_TRANSFER) == 1342, "FIP_FILE_TRANSFER is 1342 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, variables_ctx) == 2, "FIP_CONTEXT.variables_ctx");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, nb_messages_ctx) == 10, "FIP_CONTEXT.nb_messages_ctx");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, tags_ctx) == 22, "FIP_CONTEXT.tags_ctx");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, opcua_server) == 30, "FIP_CONTEXT.opcua_server");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, opcua_running) == 38, "FIP_CONTEXT.opcua_running");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, transfer_directory) == 39, "FIP_CONTEXT.transfer_directory");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, end_callback) == 551, "FIP_CONTEXT.end_callback");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, current_emission) == 575, "FIP_CONTEXT.current_emission");
TARNOVA_STATIC_ASSERT(offsetof(FIP_CONTEXT, callback_depth) == 583, "FIP_CONTEXT.callback_depth");
TARNOVA_STATIC_ASSERT(sizeof(FIP_CONTEXT) == 587, "FIP_CONTEXT is 587 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif
