// Reads a station configuration with the library's readers and prints a short
// summary of what it holds.
//
//   tarnova_confdump [-b] <path>     -b: binary form ("NAVOR 4.00"), else XML
#include <tarnova/conf.h>
#include <tarnova/records.h>
#include <tarnova/status.h>

#include <cstdio>
#include <cstring>

namespace {

// Loads one configuration and prints it as text on standard output. main parses the arguments,
// lets the reader for the chosen form build a FIP_USERCONF, hands it to printConf and frees it
// afterwards. printConf goes from the station through the bus arbiter's programs to the variables,
// messages and tags. Speed and frame type codes without a name come out as "unknown" beside the
// raw number.
const char *speedText(uint8_t speed)
{
    switch (speed) {
    case 0: return "31.25 kbit/s";
    case 1: return "1 Mbit/s";
    case 2: return "2.5 Mbit/s";
    case 3: return "5 Mbit/s";
    default: return "unknown";
    }
}

const char *frameText(uint8_t frame_type)
{
    switch (frame_type) {
    case 0: return "FIP";
    case 1: return "WorldFIP";
    case 2: return "SlowFIP";
    default: return "unknown";
    }
}

// texts points to rows of FIP_BA_INSTRUCTION_SIZE characters. The precision in the format stops at
// the end of a row, so an instruction that fills its row needs no zero byte.
void printProgram(int number, uint16_t count, const char (*texts)[FIP_BA_INSTRUCTION_SIZE])
{
    printf("  program %d: %u instructions\n", number, count);
    for (uint16_t i = 0; i < count; ++i)
        printf("    %.*s\n", FIP_BA_INSTRUCTION_SIZE, texts[i]);
}

// Needs conf, this_station and arbiter to be non-null; the arbiter block is printed even when
// is_arbiter is false.
void printConf(const FIP_USERCONF *conf)
{
    const FIP_STATION *st = conf->this_station;
    // The cast shows the number as a signed byte, so 0xFF prints as -1.
    printf("station %d \"%.*s\"\n", static_cast<int8_t>(st->subscriber_number), FIP_TEXT_SIZE, st->subscriber_name);
    printf("speed %u (%s), t_slot %u, silence %u, turn-around %u, frame type %u (%s)\n", conf->speed,
           speedText(conf->speed), conf->t_slot, conf->silence, conf->turn_around, conf->frame_type,
           frameText(conf->frame_type));
    const FIP_ARBITER *ba = conf->arbiter;
    printf("bus arbiter: %s, max subscriber %u, priority %u of %u, optimization %u\n",
           conf->is_arbiter ? "yes" : "no", ba->ba_max_subscriber_number, ba->ba_priority, ba->ba_max_priority,
           ba->ba_optimization);
    printProgram(1, ba->nb_ba_1_instructions, ba->ba_1_instructions);
    printProgram(2, ba->nb_ba_2_instructions, ba->ba_2_instructions);

    printf("variables: %u\n", conf->nb_variables);
    for (uint16_t i = 0; i < conf->nb_variables; ++i) {
        const FIP_USERVAR &v = conf->variables[i];
        printf("  0x%04x %s length %u pdu 0x%02x refreshment %u/%u ms promptitude %u/%u ms channel %d "
               "services 0x%02x\n",
               v.identifier, v.type == 0 ? "produced" : v.type == 1 ? "consumed" : "type?", v.length, v.pdu,
               v.refreshment_type, v.refreshment_period, v.promptitude_type, v.promptitude_period,
               static_cast<int>(v.msg_channel), v.messages_service);
    }
    printf("messages: %u\n", conf->nb_messages);
    for (uint16_t i = 0; i < conf->nb_messages; ++i) {
        const FIP_USERMSG &m = conf->messages[i];
        // Direction and file transfer are separate bits of type, so one message can show both.
        // "send" is padded to the width of "receive" to keep the addresses aligned.
        printf("  %s 0x%04x.%u -> 0x%04x.%u channel %u%s%s\n", (m.type & FIP_MSG_TYPE_EMIT) ? "send   " : "receive",
               m.source_identifier, m.source_segment, m.destination_identifier, m.destination_segment, m.channel,
               m.acknowledgment ? " acknowledged" : "", (m.type & FIP_MSG_TYPE_FILE_TRANSFER) ? " file-transfer" : "");
    }
    printf("tags: %u\n", conf->nb_tags);
    for (uint16_t i = 0; i < conf->nb_tags; ++i) {
        const FIP_USERTAG &t = conf->tags[i];
        // 24 and 7 are minimum column widths, while FIP_TEXT_SIZE is the most that is read from
        // each name.
        printf("  %3u %-24.*s %-7.*s on 0x%04x bits %u-%u %s\n", t.tag_id, FIP_TEXT_SIZE, t.tag_name, FIP_TEXT_SIZE,
               t.type_name, t.identifier, t.start_bit, t.stop_bit, t.access_rights ? "read-only" : "written");
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool binary = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        // The option counts in any position, before or after the path; a file really named -b has
        // to be given as ./-b.
        if (strcmp(argv[i], "-b") == 0)
            binary = true;
        else if (path == nullptr)
            path = argv[i];
        else
            path = nullptr, i = argc;
    }
    // path is null when none was given, and also after a second one: the loop then drops the first
    // and sets i to argc to stop.
    if (path == nullptr) {
        fprintf(stderr, "usage: %s [-b] <configuration file>\n", argv[0]);
        return 2;
    }
    FIP_USERCONF *conf = binary ? cnf_to_fipuserconf(path) : xml_to_fipuserconf(path);
    if (conf == nullptr) {
        // The message is chosen by the form asked for, not by the cause of the failure.
        fprintf(stderr, "%s: %s\n", path, GET_VTL_ERROR(binary ? VTL_ERR_PARSE_FILE_TYPE : VTL_ERR_PARSE_XML));
        return 1;
    }
    printConf(conf);
    // printConf reads through pointers held in conf, so the release has to come after it.
    free_fipuserconf(conf);
    return 0;
}
