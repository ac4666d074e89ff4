// Builds every table of a station configuration made of the input bytes:
// an 8-byte header (speed, t_slot, silence, turn-around, frame type, arbiter
// flag, variable count, message count), the variables (16 bytes each), the
// messages (9 bytes each), then instruction texts in 20-byte slots, taken in
// turn for macrocycles 1 and 2. Every table must stay inside its buffer and a
// compiled program inside the room its size calculation gave it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <tarnova/install.h>

#include "FipCodeInstallCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8) return 0;
    FIP_USERCONF conf{};
    FIP_STATION station{};
    FIP_ARBITER arbiter{};
    conf.this_station = &station;
    conf.arbiter = &arbiter;
    conf.speed = data[0];
    conf.t_slot = data[1];
    conf.silence = data[2];
    conf.turn_around = data[3];
    conf.frame_type = data[4] % 4;
    conf.is_arbiter = data[5] & 1;
    station.subscriber_number = data[5] >> 1;
    arbiter.ba_max_subscriber_number = data[6];
    arbiter.ba_optimization = data[7] & 3;
    size_t at = 8;
    const size_t nb_variables = std::min<size_t>(data[6], (size - at) / sizeof(FIP_USERVAR));
    std::vector<FIP_USERVAR> variables(nb_variables);
    if (nb_variables != 0) memcpy(variables.data(), data + at, nb_variables * sizeof(FIP_USERVAR));
    at += nb_variables * sizeof(FIP_USERVAR);
    const size_t nb_messages = std::min<size_t>(data[7], (size - at) / sizeof(FIP_USERMSG));
    std::vector<FIP_USERMSG> messages(nb_messages);
    if (nb_messages != 0) memcpy(messages.data(), data + at, nb_messages * sizeof(FIP_USERMSG));
    at += nb_messages * sizeof(FIP_USERMSG);
    // Instruction slots, copied so that a full slot has no terminating zero.
    std::vector<char> ba[2];
    for (size_t slot = 0; at + FIP_BA_INSTRUCTION_SIZE <= size; ++slot, at += FIP_BA_INSTRUCTION_SIZE) {
        ba[slot % 2].insert(ba[slot % 2].end(), data + at, data + at + FIP_BA_INSTRUCTION_SIZE);
    }
    conf.nb_variables = static_cast<uint16_t>(nb_variables);
    conf.variables = variables.empty() ? nullptr : variables.data();
    conf.nb_messages = static_cast<uint16_t>(nb_messages);
    conf.messages = messages.empty() ? nullptr : messages.data();
    arbiter.nb_ba_1_instructions = static_cast<uint16_t>(ba[0].size() / FIP_BA_INSTRUCTION_SIZE);
    arbiter.ba_1_instructions = ba[0].empty() ? nullptr : reinterpret_cast<char (*)[FIP_BA_INSTRUCTION_SIZE]>(ba[0].data());
    arbiter.nb_ba_2_instructions = static_cast<uint16_t>(ba[1].size() / FIP_BA_INSTRUCTION_SIZE);
    arbiter.ba_2_instructions = ba[1].empty() ? nullptr : reinterpret_cast<char (*)[FIP_BA_INSTRUCTION_SIZE]>(ba[1].data());

    FIPCODE_CONF c{};
    uint32_t status = fip_create_network_conf(&conf, &c);
    if (status == 0) status = fip_create_frame_descriptor_table(&conf, &c);
    if (status == 0) status = fip_create_variable_descriptor_table(&conf, &c);
    if (status == 0) status = fip_create_messaging_segment_table(&conf, &c);
    if (status == 0) status = fip_create_messaging_fifos(&c);
    if (status == 0 && conf.is_arbiter) {
        status = fip_create_testp_antiduplication_table(&c);
        if (status == 0) status = fip_create_ba_fifos(&c);
        if (status == 0) status = fip_create_ba_progs(&conf, &c);
        if (status == 0 && arbiter.nb_ba_1_instructions != 0 &&
            c.ba_application_prog->mac1_program[c.ba_mac1_prog_size - 1] != 0x0022 &&
            c.ba_application_prog->mac1_program[c.ba_mac1_prog_size - 1] != 0) {
            abort();  // the last word is the end word or a spare zero
        }
    }
    if (status == 0 && c.fip_end_config_addr > FIP_MEMORY_WORDS) abort();
    fip_free_fipcode_tables(&c);
    return 0;
}
