// Building the controller tables of a station: network configuration, frame
// and variable descriptor tables, messaging tables, bus arbiter tables and
// programs, for 10, 100 and 1,000 variables. The items rate is per variable:
// it should stay level as the count grows.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include <tarnova/install.h>

#include "../../lib/FipCodeInstallCore.h"

namespace {

struct Station {
    FIP_STATION station{};
    FIP_ARBITER arbiter{};
    std::vector<FIP_USERVAR> variables;
    std::vector<FIP_USERMSG> messages;
    std::vector<char> ba1;
    FIP_USERCONF conf{};

    explicit Station(uint32_t count)
    {
        conf.speed = 1;
        conf.silence = 40;
        conf.turn_around = 20;
        conf.is_arbiter = 1;
        station.subscriber_number = 1;
        arbiter.ba_max_subscriber_number = 31;
        for (uint32_t i = 0; i < count; ++i) {
            FIP_USERVAR v{};
            v.identifier = static_cast<uint16_t>(0x2000 + (i * 7919u) % 0x6000);  // not in order
            v.pdu = 0x40;
            v.length = 8;
            v.type = static_cast<uint8_t>(i % 2);
            v.refreshment_type = static_cast<uint8_t>(i % 3);
            v.refreshment_period = 20;
            v.promptitude_type = 1;
            v.promptitude_period = 40;
            v.msg_channel = -1;
            variables.push_back(v);
        }
        for (uint32_t i = 0; i < count / 10; ++i) {
            FIP_USERMSG m{};
            m.type = static_cast<uint8_t>(i % 2);
            m.channel = static_cast<uint8_t>(i % 2 ? 1 + i % 8 : 0);
            m.destination_segment = static_cast<uint8_t>(i);
            m.source_identifier = static_cast<uint16_t>(0x1800 + i);
            messages.push_back(m);
        }
        // One scan of every variable.
        ba1.assign(count * FIP_BA_INSTRUCTION_SIZE, 0);
        for (uint32_t i = 0; i < count; ++i) {
            snprintf(&ba1[i * FIP_BA_INSTRUCTION_SIZE], FIP_BA_INSTRUCTION_SIZE, "SEND_ID_DAT(0x%04X)",
                     variables[i].identifier);
        }
        conf.this_station = &station;
        conf.arbiter = &arbiter;
        conf.nb_variables = static_cast<uint16_t>(count);
        conf.variables = variables.data();
        conf.nb_messages = static_cast<uint16_t>(messages.size());
        conf.messages = messages.empty() ? nullptr : messages.data();
        arbiter.nb_ba_1_instructions = static_cast<uint16_t>(count);
        arbiter.ba_1_instructions = reinterpret_cast<char (*)[FIP_BA_INSTRUCTION_SIZE]>(ba1.data());
    }
};

// A station of 1,000 variables does not fit the controller's memory (every
// variable has a value page of its own, 64 words), so the value pages are laid
// out from the start of the memory here: the builders' cost is what is measured.
uint32_t layout(Station &s, FIPCODE_CONF &c)
{
    uint32_t status = fip_create_network_conf(&s.conf, &c);
    c.fip_data_user_addr = 0;
    return status;
}

// Descriptor and messaging tables only.
void BM_BuildTables(benchmark::State &state)
{
    Station s(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        FIPCODE_CONF c{};
        uint32_t status = layout(s, c);
        if (status == 0) status = fip_create_frame_descriptor_table(&s.conf, &c);
        if (status == 0) status = fip_create_variable_descriptor_table(&s.conf, &c);
        if (status == 0) status = fip_create_messaging_segment_table(&s.conf, &c);
        if (status == 0) status = fip_create_messaging_fifos(&c);
        if (status != 0) state.SkipWithError("build failed");
        benchmark::DoNotOptimize(c.frame_descriptor_table);
        fip_free_fipcode_tables(&c);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildTables)->Arg(10)->Arg(100)->Arg(1000);

// Everything, including the bus arbiter program that scans every variable
// once (its antiduplication lookup is linear in the identifiers seen so far).
void BM_BuildTablesAndPrograms(benchmark::State &state)
{
    Station s(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        FIPCODE_CONF c{};
        uint32_t status = layout(s, c);
        if (status == 0) status = fip_create_frame_descriptor_table(&s.conf, &c);
        if (status == 0) status = fip_create_variable_descriptor_table(&s.conf, &c);
        if (status == 0) status = fip_create_messaging_segment_table(&s.conf, &c);
        if (status == 0) status = fip_create_messaging_fifos(&c);
        if (status == 0) status = fip_create_testp_antiduplication_table(&c);
        if (status == 0) status = fip_create_ba_fifos(&c);
        if (status == 0) status = fip_create_ba_progs(&s.conf, &c);
        if (status != 0) state.SkipWithError("build failed");
        benchmark::DoNotOptimize(c.ba_application_prog);
        fip_free_fipcode_tables(&c);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildTablesAndPrograms)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
