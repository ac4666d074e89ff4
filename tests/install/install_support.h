// Test support of the configuration builder: station configurations built in
// code, and a controller memory standing in for the page commands.
#ifndef TARNOVA_TESTS_INSTALL_SUPPORT_H
#define TARNOVA_TESTS_INSTALL_SUPPORT_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <tarnova/install.h>

#include "../../lib/FipCodeInstallCore.h"

namespace install_test {

// One instruction slot, laid out as the configuration holds it.
struct Slot {
    char s[FIP_BA_INSTRUCTION_SIZE];
};
static_assert(sizeof(Slot) == FIP_BA_INSTRUCTION_SIZE);

// A FIP_USERCONF whose arrays live in this object.
struct Station {
    FIP_STATION station{};
    FIP_ARBITER arbiter{};
    std::vector<FIP_USERVAR> variables;
    std::vector<FIP_USERMSG> messages;
    std::vector<Slot> ba1, ba2;
    FIP_USERCONF conf{};

    Station()
    {
        conf.speed = 1;
        conf.t_slot = 0;
        conf.silence = 20;
        conf.turn_around = 10;
    }
    static FIP_USERVAR var(uint16_t id, uint8_t type, uint16_t length, uint8_t refreshment = 0)
    {
        FIP_USERVAR v{};
        v.identifier = id;
        v.pdu = 0x40;
        v.length = length;
        v.type = type;
        v.refreshment_type = refreshment;
        v.msg_channel = -1;
        return v;
    }
    static FIP_USERMSG msg(uint8_t type, uint8_t channel, uint16_t destination, uint8_t dseg, uint16_t source,
                           uint8_t sseg)
    {
        FIP_USERMSG m{};
        m.type = type;
        m.channel = channel;
        m.destination_identifier = destination;
        m.destination_segment = dseg;
        m.source_identifier = source;
        m.source_segment = sseg;
        return m;
    }
    static void set_texts(std::vector<Slot> &list, const std::vector<std::string> &texts)
    {
        list.assign(texts.size(), Slot{});
        for (size_t i = 0; i < texts.size(); ++i) {
            strncpy(list[i].s, texts[i].c_str(), FIP_BA_INSTRUCTION_SIZE - 1);
        }
    }
    static char (*slots(std::vector<Slot> &list))[FIP_BA_INSTRUCTION_SIZE]
    {
        return list.empty() ? nullptr : reinterpret_cast<char (*)[FIP_BA_INSTRUCTION_SIZE]>(list.data());
    }
    // Points the record at the arrays (call after changing them).
    FIP_USERCONF *get()
    {
        conf.this_station = &station;
        conf.arbiter = &arbiter;
        conf.nb_variables = static_cast<uint16_t>(variables.size());
        conf.variables = variables.empty() ? nullptr : variables.data();
        conf.nb_messages = static_cast<uint16_t>(messages.size());
        conf.messages = messages.empty() ? nullptr : messages.data();
        arbiter.nb_ba_1_instructions = static_cast<uint16_t>(ba1.size());
        arbiter.ba_1_instructions = slots(ba1);
        arbiter.nb_ba_2_instructions = static_cast<uint16_t>(ba2.size());
        arbiter.ba_2_instructions = slots(ba2);
        return &conf;
    }
};

// A FIPCODE_CONF that frees its tables.
struct Layout {
    FIPCODE_CONF c{};
    ~Layout() { fip_free_fipcode_tables(&c); }
    uint16_t nc(int word) const { return c.network_conf[word]; }
    const uint16_t *fd(uint32_t entry) const { return c.frame_descriptor_table + 16 * entry; }
    const uint16_t *vd(uint32_t entry) const { return c.variable_descriptor_table + 16 * entry; }
};

// Controller memory: 2048 pages written and read through the page commands'
// stand-in, with fault switches.
struct Memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(FIP_MEMORY_PAGES * FIP_PAGE_BYTES, 0);
    std::vector<uint16_t> pages_written;
    int fail_write_at = -1;        // index of the page write that fails
    uint32_t write_failure = 0x60000006u;
    int corrupt_page = -1;         // this page reads back with one byte changed
    int resets = 0;

    uint16_t word(uint32_t address) const  // host order
    {
        return static_cast<uint16_t>(bytes[2 * address] << 8 | bytes[2 * address + 1]);
    }
};

// A copy of a station on the heap, as the configuration readers return it
// (to be owned by a thread's context).
FIP_USERCONF *heap_copy(Station &s);

// Sets up the calling thread's context with a device record and conf (owned by
// the context from then on); the destructor clears the context.
struct ThreadContext {
    explicit ThreadContext(FIP_USERCONF *conf);
    ~ThreadContext();
};

Memory &memory();

// Controller memory (2048 pages, words most significant byte first) as text:
// one block per page that is not all zero, its 64 words in host order, eight
// to a line.
std::string memory_dump(const std::vector<uint8_t> &bytes);
std::string read_file(const std::string &path);
// Compares two dumps line by line, naming the page of the first difference.
void expect_same_dump(const std::string &expected, const std::string &actual);
// Installs the stand-in for the page commands over a fresh memory; the
// destructor restores the command layer.
struct FakeController {
    FakeController();
    ~FakeController();
    Memory &m;
};

}  // namespace install_test

#endif
