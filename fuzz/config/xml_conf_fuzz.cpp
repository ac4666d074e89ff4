// Fuzz target of the XML station configuration reader.
#include "input_file.h"

#include <tarnova/conf.h>

#include <cstring>

namespace {

// Passes each input through a temporary file to the reader, and touches and frees the record if
// one comes back. The volatile total keeps the reads in touch from being optimised away.
volatile unsigned sink;

// Walks the record the way its users do: every array by its count, every
// text within its field.
void touch(const FIP_USERCONF *conf)
{
    unsigned sum = 0;
    // The station and the arbiter are followed without a check, so a record must carry both, even
    // for an empty configuration.
    sum += strnlen(conf->this_station->subscriber_name, FIP_TEXT_SIZE);
    const FIP_ARBITER *ba = conf->arbiter;
    for (uint16_t i = 0; i < ba->nb_ba_1_instructions; ++i)
        sum += strnlen(ba->ba_1_instructions[i], FIP_BA_INSTRUCTION_SIZE);
    for (uint16_t i = 0; i < ba->nb_ba_2_instructions; ++i)
        sum += strnlen(ba->ba_2_instructions[i], FIP_BA_INSTRUCTION_SIZE);
    for (uint16_t i = 0; i < conf->nb_variables; ++i)
        sum += conf->variables[i].identifier;
    for (uint16_t i = 0; i < conf->nb_messages; ++i)
        sum += conf->messages[i].type;
    for (uint16_t i = 0; i < conf->nb_tags; ++i) {
        const FIP_USERTAG &t = conf->tags[i];
        sum += strnlen(t.tag_name, FIP_TEXT_SIZE) + strnlen(t.type_name, FIP_TEXT_SIZE) +
               strnlen(t.description, FIP_TEXT_SIZE) + t.type_id;
        // The strnlen calls stop at the field size whatever it holds; this check also demands a
        // terminator in the last byte, so a text filling its whole field traps.
        if (t.tag_name[FIP_TEXT_SIZE - 1] != '\0' || t.type_name[FIP_TEXT_SIZE - 1] != '\0' ||
            t.description[FIP_TEXT_SIZE - 1] != '\0')
            __builtin_trap();
    }
    sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built on the first call and reused, so one file serves the whole run.
    static const fuzzconf::InputFile input;
    FIP_USERCONF *conf = xml_to_fipuserconf(input.write(data, size));
    if (conf != nullptr) {
        touch(conf);
        free_fipuserconf(conf);
    }
    return 0;
}
