/* Station configuration records: what a configuration reader yields and what the
 * per-thread context keeps. The layout is public: the configuration lookups copy
 * these records byte for byte into the application's memory. */
#ifndef TARNOVA_RECORDS_H
#define TARNOVA_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Length of the name and description fields (a text of at most 254 characters
 * and its terminating zero) and of a bus arbiter instruction text. */
#define FIP_TEXT_SIZE 255
#define FIP_BA_INSTRUCTION_SIZE 20

#pragma pack(push, 1)

typedef struct FIP_STATION {
    uint8_t subscriber_number;            /* station address; signed in the accessors */
    char subscriber_name[FIP_TEXT_SIZE];
} FIP_STATION;

typedef struct FIP_ARBITER {
    uint8_t ba_max_subscriber_number;
    uint8_t ba_priority;
    uint8_t ba_max_priority;
    uint8_t ba_optimization;              /* 0 to 3 */
    uint16_t nb_ba_1_instructions;
    char (*ba_1_instructions)[FIP_BA_INSTRUCTION_SIZE];
    uint16_t nb_ba_2_instructions;
    char (*ba_2_instructions)[FIP_BA_INSTRUCTION_SIZE];
} FIP_ARBITER;

typedef struct FIP_USERVAR {
    uint16_t identifier;
    uint16_t pdu;
    uint16_t length;                      /* value length in bytes */
    uint8_t type;                         /* 0 produced, 1 consumed */
    uint8_t refreshment_type;             /* 0 none, 1 refreshment status, 2 with time */
    uint16_t refreshment_period;          /* ms */
    uint8_t promptitude_type;             /* 0 not checked, 1 checked */
    uint16_t promptitude_period;          /* ms */
    int16_t msg_channel;                  /* 0 to 8, -1 none */
    uint8_t messages_service;             /* FIP_MSG_SERVICE_* */
} FIP_USERVAR;

/* messages_service bits */
#define FIP_MSG_SERVICE_RECEIVE 0x01u
#define FIP_MSG_SERVICE_EMIT 0x02u
#define FIP_MSG_SERVICE_APERIODIC 0x40u

typedef struct FIP_USERMSG {
    uint8_t type;                         /* FIP_MSG_TYPE_* */
    uint8_t channel;                      /* emission channel 0 to 8 */
    uint8_t acknowledgment;
    uint16_t destination_identifier;
    uint8_t destination_segment;
    uint16_t source_identifier;
    uint8_t source_segment;
} FIP_USERMSG;

/* FIP_USERMSG.type bits */
#define FIP_MSG_TYPE_EMIT 0x01u
#define FIP_MSG_TYPE_FILE_TRANSFER 0x80u

typedef struct FIP_USERTAG {
    char tag_name[FIP_TEXT_SIZE];
    uint16_t tag_id;
    char type_name[FIP_TEXT_SIZE];
    uint16_t type_id;                     /* FIP_TAG_TYPE_* */
    uint8_t access_rights;                /* 0 written by the application, 1 read-only */
    char description[FIP_TEXT_SIZE];
    uint16_t identifier;                  /* the variable carrying the tag */
    uint16_t start_bit;
    uint16_t stop_bit;                    /* inclusive */
    uint8_t endianness;                   /* 0 most significant byte first; signed in the accessors */
} FIP_USERTAG;

typedef struct FIP_USERCONF {
    FIP_STATION *this_station;
    uint8_t speed;                        /* 0 31.25 kbit/s, 1 1 Mbit/s, 2 2.5 Mbit/s, 3 5 Mbit/s */
    uint8_t t_slot;                       /* 0 to 3 */
    uint8_t silence;
    uint8_t turn_around;
    uint8_t frame_type;                   /* 0 FIP, 1 WorldFIP, 2 SlowFIP */
    uint8_t is_arbiter;
    FIP_ARBITER *arbiter;
    uint16_t nb_variables;
    FIP_USERVAR *variables;
    uint16_t nb_messages;
    FIP_USERMSG *messages;
    uint16_t nb_tags;
    FIP_USERTAG *tags;
} FIP_USERCONF;

#pragma pack(pop)

/* Tag types: type_id values and the names a configuration gives them. */
#define FIP_TAG_TYPE_BOOL 0u
#define FIP_TAG_TYPE_INT8 1u
#define FIP_TAG_TYPE_UINT8 2u
#define FIP_TAG_TYPE_INT16 3u
#define FIP_TAG_TYPE_UINT16 4u
#define FIP_TAG_TYPE_INT32 5u
#define FIP_TAG_TYPE_UINT32 6u
#define FIP_TAG_TYPE_INT64 7u
#define FIP_TAG_TYPE_UINT64 8u
#define FIP_TAG_TYPE_FLOAT 9u
#define FIP_TAG_TYPE_DOUBLE 10u
#define FIP_TAG_TYPE_ASCII 11u
#define FIP_TAG_TYPE_HEXA 14u

typedef struct FIP_TAG_TYPE_INFO {
    uint16_t type_id;
    const char *type_name;
    uint8_t cache_width;  /* bytes; 0 for Ascii and Hexa, whose width comes from the bit range */
} FIP_TAG_TYPE_INFO;

/* The tag type table, in type_id order (13 rows; 12 and 13 are not used). */
#define FIP_TAG_TYPE_COUNT 13
extern const FIP_TAG_TYPE_INFO FIP_TAG_TYPES[FIP_TAG_TYPE_COUNT];

/* The type_id of a type name, compared exactly and with case; 0 (Bool) for a
 * name outside the table or a null name. */
uint16_t fip_tag_type_id(const char *type_name);
/* The table's name of a type_id, or null for a number outside the table. */
const char *fip_tag_type_name(uint16_t type_id);
/* Width in bytes of the value cache of a tag of this type and bit range:
 * fixed by the type, (stop_bit - start_bit + 1) / 8 rounded toward zero for
 * Ascii and Hexa (0 when stop_bit is below start_bit), 0 for an unused type_id. */
uint32_t fip_tag_cache_width(uint16_t type_id, uint16_t start_bit, uint16_t stop_bit);

#ifdef __cplusplus
#define TARNOVA_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TARNOVA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
TARNOVA_STATIC_ASSERT(sizeof(FIP_USERCONF) == 52, "FIP_USERCONF is 52 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, speed) == 8, "FIP_USERCONF.speed");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, is_arbiter) == 13, "FIP_USERCONF.is_arbiter");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, arbiter) == 14, "FIP_USERCONF.arbiter");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, nb_variables) == 22, "FIP_USERCONF.nb_variables");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, variables) == 24, "FIP_USERCONF.variables");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, nb_messages) == 32, "FIP_USERCONF.nb_messages");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, messages) == 34, "FIP_USERCONF.messages");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, nb_tags) == 42, "FIP_USERCONF.nb_tags");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERCONF, tags) == 44, "FIP_USERCONF.tags");
TARNOVA_STATIC_ASSERT(sizeof(FIP_ARBITER) == 24, "FIP_ARBITER is 24 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_ARBITER, nb_ba_1_instructions) == 4, "FIP_ARBITER.nb_ba_1_instructions");
TARNOVA_STATIC_ASSERT(offsetof(FIP_ARBITER, ba_1_instructions) == 6, "FIP_ARBITER.ba_1_instructions");
TARNOVA_STATIC_ASSERT(offsetof(FIP_ARBITER, nb_ba_2_instructions) == 14, "FIP_ARBITER.nb_ba_2_instructions");
TARNOVA_STATIC_ASSERT(offsetof(FIP_ARBITER, ba_2_instructions) == 16, "FIP_ARBITER.ba_2_instructions");
#endif
TARNOVA_STATIC_ASSERT(sizeof(FIP_STATION) == 256, "FIP_STATION is 256 bytes");
TARNOVA_STATIC_ASSERT(sizeof(FIP_USERVAR) == 16, "FIP_USERVAR is 16 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERVAR, refreshment_period) == 8, "FIP_USERVAR.refreshment_period");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERVAR, promptitude_period) == 11, "FIP_USERVAR.promptitude_period");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERVAR, msg_channel) == 13, "FIP_USERVAR.msg_channel");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERVAR, messages_service) == 15, "FIP_USERVAR.messages_service");
TARNOVA_STATIC_ASSERT(sizeof(FIP_USERMSG) == 9, "FIP_USERMSG is 9 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERMSG, destination_identifier) == 3, "FIP_USERMSG.destination_identifier");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERMSG, source_identifier) == 6, "FIP_USERMSG.source_identifier");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERMSG, source_segment) == 8, "FIP_USERMSG.source_segment");
TARNOVA_STATIC_ASSERT(sizeof(FIP_USERTAG) == 777, "FIP_USERTAG is 777 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, tag_id) == 255, "FIP_USERTAG.tag_id");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, type_name) == 257, "FIP_USERTAG.type_name");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, type_id) == 512, "FIP_USERTAG.type_id");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, access_rights) == 514, "FIP_USERTAG.access_rights");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, description) == 515, "FIP_USERTAG.description");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, identifier) == 770, "FIP_USERTAG.identifier");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, start_bit) == 772, "FIP_USERTAG.start_bit");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, stop_bit) == 774, "FIP_USERTAG.stop_bit");
TARNOVA_STATIC_ASSERT(offsetof(FIP_USERTAG, endianness) == 776, "FIP_USERTAG.endianness");

#ifdef __cplusplus
}
#endif

#endif
