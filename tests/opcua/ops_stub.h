// Test-only stand-ins for the station operations that the gateway's callbacks
// call: each records its arguments and answers a status the test chooses.
#ifndef TARNOVA_TESTS_OPCUA_OPS_STUB_H
#define TARNOVA_TESTS_OPCUA_OPS_STUB_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct StubCall {
    uint16_t key = 0;               // identifier, channel, tag id or program
    std::vector<uint8_t> bytes;     // what the call was handed
};

struct StubOps {
    std::vector<StubCall> read_var, write_var, write_msg, read_tag, write_tag;
    std::vector<uint8_t> run_ba, change_macrocycle;
    int stop_ba = 0;
    uint32_t read_var_status = 0, write_var_status = 0, write_msg_status = 0;
    uint32_t read_tag_status = 0, write_tag_status = 0, ba_status = 0;
    // Value bytes a successful TN_READ_VAR stores into the variable's entry.
    std::vector<uint8_t> read_var_value;
    // Width of each tag of the thread's context, by tag id, taken from the
    // context at the first tag call after a reset.
    std::unordered_map<uint16_t, std::size_t> tag_widths;
};

// The one record of the process, reset by each test.
StubOps &stub_ops();

#endif
