// Helpers of the end-to-end tests and benchmarks of the station lifecycle:
// the expected load lines, and the binary form of an XML configuration.
#ifndef TARNOVA_TESTS_LIFECYCLE_STATION_SUPPORT_H
#define TARNOVA_TESTS_LIFECYCLE_STATION_SUPPORT_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tarnova/conf.h>
#include <tarnova/tls.h>

#include "tools/cnf_writer.h"

namespace lifecycle {

// The thread keeps its block, with none of the four records left in it.
inline bool only_the_block_left()
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    return block && !block->fipdevice_conf && !block->fipuser_conf && !block->fipcode_conf && !block->fip_context;
}

inline std::string sample_conf(int station, const char *speed)
{
    return std::string(TARNOVA_SOURCE_DIR) + "/conf/sta" + std::to_string(station) + "_worldfip_" + speed + ".xml";
}

// One step line of the installation.
inline std::string install_step(const char *name)
{
    char line[128];
    snprintf(line, sizeof line, "        -> %-34s : done", name);
    return line;
}

// Instructions of both bus arbiter programs of a configuration that test for
// present stations: compiling each prints a line of its own.
inline int testp_instructions(const std::string &xml_path)
{
    FIP_USERCONF *conf = xml_to_fipuserconf(xml_path.c_str());
    if (!conf)
        return -1;
    int count = 0;
    const FIP_ARBITER *arbiter = conf->arbiter;
    for (uint16_t i = 0; arbiter && i < arbiter->nb_ba_1_instructions; ++i)
        count += std::string(arbiter->ba_1_instructions[i]).find("TESTP") != std::string::npos;
    for (uint16_t i = 0; arbiter && i < arbiter->nb_ba_2_instructions; ++i)
        count += std::string(arbiter->ba_2_instructions[i]).find("TESTP") != std::string::npos;
    free_fipuserconf(conf);
    return count;
}

// The lines a successful load prints, for a station that is or is not the
// bus arbiter (with that many TESTP instructions in its programs).
inline std::vector<std::string> load_lines(bool arbiter, int testp = 0)
{
    std::vector<std::string> lines = {
        "LOAD CONFIGURATION",
        "step 1 / 8 ", "-> FIP_DEVICECONF TLS STORAGE",
        "step 2 / 8 ", "-> VDA_FULLFIP_RESET",
        "step 3 / 8 ", "-> FULLFIP CLEAN MEMORY",
        "step 4 / 8 ", "-> LOAD_FIPCODE",
        "step 5 / 8 ", "-> FIP_USERCONF TLS STORAGE",
        "step 6 / 8 ", "-> FIPCODE_CONF TLS STORAGE",
        "step 7 / 8 ", "-> INSTALL_FIPCODE_CONF",
        "    -> INSTALL_NETWORK_CONF_AND_DATABASE",
    };
    for (const char *step : {"CREATE_NETWORK_CONF", "CREATE_FRAME_DESCRIPTOR_TABLE",
                             "CREATE_VARIABLE_DESCRIPTOR_TABLE", "LOAD_NETWORK_CONF", "LOAD_NETWORK_DATABASE"})
        lines.push_back(install_step(step));
    lines.push_back("    -> INSTALL_MESSAGING");
    for (const char *step : {"CREATE_MESSAGING_SEGMENT_TABLE", "CREATE_MESSAGING_FIFOS", "LOAD_MESSAGING"})
        lines.push_back(install_step(step));
    lines.push_back("    -> INSTALL_BA");
    if (arbiter) {
        for (const char *step : {"CREATE_TESTP_ANTIDUPLICATION_TABLE", "CREATE_BA_FIFOS", "LOAD_BA_TESTP_FIFOS"})
            lines.push_back(install_step(step));
        for (int i = 0; i < testp; ++i)
            lines.push_back("TESTP - CheckInstruction");
        lines.push_back(install_step("CREATE_BA_PROGS"));
        lines.push_back(install_step("LOAD_BA_PROGS"));
    }
    lines.push_back("step 8 / 8 ");
    lines.push_back("-> VDA_FULLFIP_RESET");
    return lines;
}

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Writes the parts of an XML configuration that the binary form carries
// (programs, messages, network, variables) as a binary file at path.
inline bool write_binary_form(const std::string &xml_path, const std::string &path)
{
    FIP_USERCONF *conf = xml_to_fipuserconf(xml_path.c_str());
    if (!conf)
        return false;
    cnf::File file;
    const FIP_ARBITER *arbiter = conf->arbiter;
    for (uint16_t i = 0; arbiter && i < arbiter->nb_ba_1_instructions; ++i)
        file.program1.push_back(arbiter->ba_1_instructions[i]);
    for (uint16_t i = 0; arbiter && i < arbiter->nb_ba_2_instructions; ++i)
        file.program2.push_back(arbiter->ba_2_instructions[i]);
    for (uint16_t i = 0; i < conf->nb_messages; ++i) {
        const FIP_USERMSG &m = conf->messages[i];
        file.messages.push_back({m.source_identifier, m.destination_identifier, m.source_segment,
                                 m.destination_segment, m.type});
    }
    file.network = {conf->speed, conf->t_slot, conf->turn_around, conf->silence, conf->frame_type};
    for (uint16_t i = 0; i < conf->nb_variables; ++i) {
        const FIP_USERVAR &v = conf->variables[i];
        file.variables.push_back({v.identifier, v.pdu, v.length, static_cast<uint16_t>(v.msg_channel), v.type,
                                  v.refreshment_type, v.promptitude_type, v.messages_service,
                                  v.refreshment_period, v.promptitude_period});
    }
    free_fipuserconf(conf);
    std::ofstream out(path, std::ios::binary);
    out << cnf::encode(file);
    return static_cast<bool>(out);
}

}  // namespace lifecycle

#endif
