// A station as a loaded configuration leaves it in the calling thread's
// context, without a board: user configuration, variable descriptor table,
// network block, arbiter zone addresses and the run-time context. The test
// picks the variables, messages and tags.
#ifndef TARNOVA_TESTS_OPS_LOADED_STATION_H
#define TARNOVA_TESTS_OPS_LOADED_STATION_H

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <tarnova/fipcontext.h>
#include <tarnova/records.h>
#include <tarnova/tls.h>

namespace loaded {

constexpr uint16_t kBase1 = 0x19;            // variable zone at word 0x6400
constexpr unsigned long kBaZone = 0x7000;
constexpr unsigned long kProgram1 = 0x7400;  // 0x0400 within the zone
constexpr unsigned long kProgram2 = 0x7480;  // 0x0480 within the zone
constexpr uint16_t kPresence = 0x1400;

struct Var {
    uint16_t identifier;
    uint16_t length;
    uint16_t access_key;   // its descriptor entry; 0 leaves it out of the table
    uint8_t refreshment_type = 0;
    uint8_t promptitude_type = 0;
};

struct Msg {
    uint16_t destination_identifier;
    uint8_t destination_segment;
    uint16_t source_identifier;
    uint8_t source_segment;
    uint8_t type = 0;
};

struct Tag {
    const char *name;
    uint16_t tag_id;
    uint16_t type_id;
    uint8_t access_rights;
    uint16_t identifier;
    uint16_t start_bit;
    uint16_t stop_bit;
    uint8_t endianness;
};

// A descriptor entry written as it is (index, Identifier word, Access_Key word).
struct Entry {
    uint16_t index;
    uint16_t identifier;
    uint16_t key_word;
};

struct Station {
    std::vector<Var> variables;
    std::vector<Msg> messages;
    std::vector<Tag> tags;
    uint16_t redundancy = 0;
    uint8_t subscriber = 0;
    bool network = true;    // false: no network block (nothing built yet)
    bool presence = true;   // descriptor entries 3 and 4 for 0x1400 and 0x1400 + subscriber
    std::vector<Entry> extra_entries;
    // Descriptor entries in the table; 0: one per variable past the 11 fixed ones.
    uint32_t table_entries = 0;
};

// Installs the station in the calling thread's block (which must exist).
inline bool install(const Station &s)
{
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    conf->nb_variables = static_cast<uint16_t>(s.variables.size());
    conf->variables = static_cast<FIP_USERVAR *>(calloc(s.variables.size() + 1, sizeof(FIP_USERVAR)));
    for (size_t i = 0; i < s.variables.size(); ++i) {
        conf->variables[i].identifier = s.variables[i].identifier;
        conf->variables[i].length = s.variables[i].length;
        conf->variables[i].msg_channel = -1;
        conf->variables[i].refreshment_type = s.variables[i].refreshment_type;
        conf->variables[i].promptitude_type = s.variables[i].promptitude_type;
    }
    conf->nb_messages = static_cast<uint16_t>(s.messages.size());
    conf->messages = static_cast<FIP_USERMSG *>(calloc(s.messages.size() + 1, sizeof(FIP_USERMSG)));
    for (size_t i = 0; i < s.messages.size(); ++i) {
        FIP_USERMSG &m = conf->messages[i];
        m.destination_identifier = s.messages[i].destination_identifier;
        m.destination_segment = s.messages[i].destination_segment;
        m.source_identifier = s.messages[i].source_identifier;
        m.source_segment = s.messages[i].source_segment;
        m.type = s.messages[i].type;
    }
    conf->nb_tags = static_cast<uint16_t>(s.tags.size());
    conf->tags = static_cast<FIP_USERTAG *>(calloc(s.tags.size() + 1, sizeof(FIP_USERTAG)));
    for (size_t i = 0; i < s.tags.size(); ++i) {
        FIP_USERTAG &t = conf->tags[i];
        strncpy(t.tag_name, s.tags[i].name, sizeof t.tag_name - 1);
        t.tag_id = s.tags[i].tag_id;
        t.type_id = s.tags[i].type_id;
        t.access_rights = s.tags[i].access_rights;
        t.identifier = s.tags[i].identifier;
        t.start_bit = s.tags[i].start_bit;
        t.stop_bit = s.tags[i].stop_bit;
        t.endianness = s.tags[i].endianness;
    }
    if (setTLSFipUserConf(conf) != 0)
        return false;

    if (s.network) {
        FIPCODE_CONF *code = getTLSFipCodeConf();
        if (!code)
            return false;
        uint32_t entries = s.table_entries ? s.table_entries : static_cast<uint32_t>(s.variables.size()) + 11;
        auto *vdt = static_cast<uint16_t *>(calloc(entries * 16, sizeof(uint16_t)));
        auto put = [&](const Var &v) {
            if (v.access_key == 0 || v.access_key >= entries)
                return;
            vdt[v.access_key * 16 + 1] = v.access_key;
            vdt[v.access_key * 16 + 15] = v.identifier;
        };
        if (s.presence) {
            put({kPresence, 0, 3});
            put({static_cast<uint16_t>(kPresence + s.subscriber), 0, 4});
        }
        for (const Var &v : s.variables)
            put(v);
        for (const Entry &e : s.extra_entries) {
            if (e.index >= entries)
                continue;
            vdt[e.index * 16 + 1] = e.key_word;
            vdt[e.index * 16 + 15] = e.identifier;
        }
        code->vdt_size = entries * 16;
        setTLSVariableDescriptorTable(vdt);
        auto *network = static_cast<uint16_t *>(calloc(FIP_NETWORK_CONF_WORDS, sizeof(uint16_t)));
        network[1] = kBase1;
        network[13] = s.redundancy;
        network[36] = s.subscriber;
        setTLSNetworkConf(network);
        code->fip_config_ba_addr = kBaZone;
        code->fip_prog_ba1_addr = kProgram1;
        code->fip_prog_ba2_addr = kProgram2;
    }
    FIP_CONTEXT *ctx = create_fip_context(conf);
    return ctx && setTLSFipContext(ctx) == 0;
}

inline FIP_VAR_CTX *var(uint16_t identifier) { return TN_GET_VAR_CTX_PTR(identifier); }

inline std::vector<uint8_t> cached(uint16_t identifier)
{
    FIP_VAR_CTX *v = var(identifier);
    if (!v)
        return {};
    return std::vector<uint8_t>(v->value, v->value + v->conf->length);
}

}  // namespace loaded

#endif
