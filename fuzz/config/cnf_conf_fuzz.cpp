// Fuzz target of the binary station configuration reader.
#include "input_file.h"

#include <tarnova/conf.h>

#include <cstring>

// Feeds each input through a file to the reader, checks what the returned record promises and
// reads its arrays so that a bad count or pointer shows up. The sum ends in a volatile, which
// keeps the compiler from dropping those reads.
static volatile unsigned sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzzconf::InputFile input;
    FIP_USERCONF *conf = cnf_to_fipuserconf(input.write(data, size));
    if (conf == nullptr)
        return 0;
    unsigned sum = 0;
    const FIP_ARBITER *ba = conf->arbiter;
    for (uint16_t i = 0; i < ba->nb_ba_1_instructions; ++i) {
        // The last byte must be a terminator, which also bounds the strlen below.
        if (ba->ba_1_instructions[i][FIP_BA_INSTRUCTION_SIZE - 1] != '\0')
            __builtin_trap();
        sum += strlen(ba->ba_1_instructions[i]);
    }
    for (uint16_t i = 0; i < ba->nb_ba_2_instructions; ++i)
        sum += strnlen(ba->ba_2_instructions[i], FIP_BA_INSTRUCTION_SIZE);
    for (uint16_t i = 0; i < conf->nb_variables; ++i)
        sum += conf->variables[i].identifier;
    for (uint16_t i = 0; i < conf->nb_messages; ++i)
        sum += conf->messages[i].type;
    // This reader must return no tags and a cleared arbiter flag.
    if (conf->nb_tags != 0 || conf->tags != nullptr || conf->is_arbiter != 0)
        __builtin_trap();
    sink = sum;
    free_fipuserconf(conf);
    return 0;
}
