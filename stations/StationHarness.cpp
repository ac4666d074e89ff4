// Keyboard poll and record printers of the station programs.
#include "station.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Gives the station programs their keyboard polling, record printing, device listing and argument
// checks. list_station_devices fills the caller's table and returns how many entries are usable;
// that count then bounds the search in check_station_arguments. The terminal settings saved here
// are shared between the two directions of changemode, so switching must come before restoring.
// kbhit reacts to single keys only while line buffering is switched off.
struct termios saved_attributes;
struct termios changed_attributes;
// Set only after tcgetattr has succeeded, so a restore never applies the zero-initialised
// structure.
bool attributes_saved = false;

// A zero-terminated text of a record, bounded by its field's size.
int text_len(const char *s, size_t size)
{
    size_t n = 0;
    while (n < size && s[n] != '\0')
        ++n;
    // The precision of "%.*s" must be an int. A field filled to its last byte without a terminator
    // yields the full size, and printf then stops there.
    return static_cast<int>(n);
}

void print_instructions(const char (*list)[FIP_BA_INSTRUCTION_SIZE], uint16_t count)
{
    // A null list prints nothing, whatever the count. Otherwise the list must hold at least count
    // entries of the fixed instruction size.
    if (!list)
        return;
    for (uint16_t i = 0; i < count; ++i)
        printf("            - %.*s \n", text_len(list[i], FIP_BA_INSTRUCTION_SIZE), list[i]);
}

}  // namespace

extern "C" {

// Returns 1 when standard input can be read without blocking. The byte isn't consumed, so the
// caller must read it or the next call reports it again; end of file also counts as readable.
int kbhit(void)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    // A zero timeout turns select into a poll that returns at once. The set and the timeout are
    // rebuilt on every call because select may modify both.
    struct timeval no_wait = {0, 0};
    // Zero means nothing is waiting and a negative result is an error; both are reported as no
    // key.
    if (select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &no_wait) <= 0)
        return 0;
    return FD_ISSET(STDIN_FILENO, &readable) ? 1 : 0;
}

// Passing 1 switches to unbuffered, unechoed input, and other values restore the saved settings.
// Each call with 1 saves whatever is current, so pair it with a restore before the next one.
// Returns 0 on success and -1 on failure.
int changemode(int dir)
{
    if (dir == 1) {
        if (tcgetattr(STDIN_FILENO, &saved_attributes) != 0)
            return -1;
        attributes_saved = true;
        changed_attributes = saved_attributes;
        // Without ICANON a key arrives at once instead of after a newline, and without ECHO it
        // isn't shown. ISIG is left alone, so an interrupt key that worked before still does.
        changed_attributes.c_lflag &= ~(ICANON | ECHO);
        return tcsetattr(STDIN_FILENO, TCSANOW, &changed_attributes);
    }
    // Nothing saved: nothing to restore.
    if (!attributes_saved)
        return 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &saved_attributes);
}

void print_device_info(const FIP_DEVICECONF *device)
{
    static const char *const kTypes[] = {
        "BOARD_PCI",      "BOARD_PCIE",        "BOARD_PCI104",  "BOARD_PCIE104",  "BOARD_PXI",
        "BOARD_PXIE",     "BOARD_PCI_OPT",     "BOARD_PCIE_OPT", "BOARD_PCI104_OPT", "BOARD_PCIE104_OPT",
        "BOARD_PXI_OPT",  "BOARD_PXIE_OPT",    "BOARD_PORTABLE",
    };
    uint32_t type = device->device_type;
    // Types count from 1 and the table from 0: type 7 reads kTypes[6], BOARD_PCI_OPT. The range
    // test comes first, so 0 and values above 13 never index the table.
    printf("   device_type     : %s \n", type >= 1 && type <= 13 ? kTypes[type - 1] : "UNKNOWN_TYPE");
    printf("   device_index    : 0x%04x \n", device->device_index);
    printf("   product_number  : 0x%08x \n", device->product_number);
    printf("   device_version  : %d.%d.%d \n", device->device_version[0], device->device_version[1],
           device->device_version[2]);
    // Code 2 stands for two speeds, in line with check_station_arguments, which accepts station
    // speeds 2 and 3 on such a board.
    static const char *const kSpeeds[] = {"SPEED_31K25", "SPEED_1M", "SPEED_2M5 or SPEED_5M"};
    printf("   fip_speed       : %s \n", device->fip_speed < 3 ? kSpeeds[device->fip_speed] : "UNKNOWN_SPEED");
    switch (device->fip_impedance) {
    case 0:
        printf("   fip_impedance   : IMPEDANCE_150 \n");
        break;
    case 1:
        printf("   fip_impedance   : IMPEDANCE_120 \n");
        break;
    default:
        printf("   fip_impedance   : UNKNOWN_IMPEDANCE \n");
        break;
    }
    printf("\n");
}

// Accepts a null configuration and null sub-records: the heading is still printed and the details
// are left out.
void print_conf(const FIP_USERCONF *conf)
{
    puts("/*****************************************************************************/");
    puts("/*                              FIP_USERCONF                                 */");
    puts("/*****************************************************************************/");
    if (!conf) {
        puts("    - user_conf               : ");
        puts("        - unallocated ");
        return;
    }
    puts("    - this_station               : ");
    if (const FIP_STATION *st = conf->this_station) {
        printf("        - subscriber_number      : %d \n", st->subscriber_number);
        printf("        - subscriber_name        : %.*s \n", text_len(st->subscriber_name, FIP_TEXT_SIZE),
               st->subscriber_name);
    }
    printf("    - speed                      : %d \n", conf->speed);
    printf("    - t_slot                     : %d \n", conf->t_slot);
    printf("    - silence                    : %d \n", conf->silence);
    printf("    - turn_around                : %d \n", conf->turn_around);
    printf("    - frame_type                 : %d \n", conf->frame_type);
    printf("    - is_arbiter                 : %d \n", conf->is_arbiter);
    puts("    - arbiter                    : ");
    // The details depend on the pointer alone, not on is_arbiter, so a filled record is printed
    // even when that flag is 0.
    if (const FIP_ARBITER *ba = conf->arbiter) {
        printf("        - ba_max_subscriber_number : %d \n", ba->ba_max_subscriber_number);
        printf("        - ba_priority            : %d \n", ba->ba_priority);
        printf("        - ba_max_priority        : %d \n", ba->ba_max_priority);
        printf("        - ba_optimization        : %d \n", ba->ba_optimization);
        printf("        - nb_ba_1_instructions   : %d \n", ba->nb_ba_1_instructions);
        puts("        - ba_1_instructions      : ");
        print_instructions(ba->ba_1_instructions, ba->nb_ba_1_instructions);
        printf("        - nb_ba_2_instructions   : %d \n", ba->nb_ba_2_instructions);
        puts("        - ba_2_instructions      : ");
        print_instructions(ba->ba_2_instructions, ba->nb_ba_2_instructions);
    }

    printf("    - nb_variables               : %d \n", conf->nb_variables);
    puts("    - variables                  : ");
    // The pointer is tested in the loop condition, so a null array with a non-zero count prints no
    // entries. The message and tag loops below do the same.
    for (uint16_t i = 0; conf->variables && i < conf->nb_variables; ++i) {
        const FIP_USERVAR &v = conf->variables[i];
        printf("        - number %d \n", i);
        printf("            - identifier         : 0x%04x \n", v.identifier);
        printf("            - pdu                : 0x%04x \n", v.pdu);
        printf("            - length             : %d \n", v.length);
        printf("            - type               : %d \n", v.type);
        printf("            - refreshment_type   : %d \n", v.refreshment_type);
        printf("            - refreshment_period : 0x%04x \n", v.refreshment_period);
        printf("            - promptitude_type   : %d \n", v.promptitude_type);
        printf("            - promptitude_period : 0x%04x \n", v.promptitude_period);
        printf("            - msg_channel        : %d \n", v.msg_channel);
        printf("            - messages_service   : 0x%02x \n", v.messages_service);
    }

    printf("    - nb_messages                : %d \n", conf->nb_messages);
    puts("    - messages                   : ");
    for (uint16_t i = 0; conf->messages && i < conf->nb_messages; ++i) {
        const FIP_USERMSG &m = conf->messages[i];
        printf("        - number %d \n", i);
        printf("            - type               : %d \n", m.type);
        printf("            - channel            : %d \n", m.channel);
        printf("            - acknowledgment     : %d \n", m.acknowledgment);
        printf("            - destination_identifier: 0x%04x  \n", m.destination_identifier);
        printf("            - destination_segment: 0x%02x  \n", m.destination_segment);
        printf("            - source_identifier  : 0x%04x  \n", m.source_identifier);
        printf("            - source_segment     : 0x%02x  \n", m.source_segment);
    }

    printf("     - nb_tags            : %d \n", conf->nb_tags);
    puts("     - tags               : ");
    for (uint16_t i = 0; conf->tags && i < conf->nb_tags; ++i) {
        const FIP_USERTAG &t = conf->tags[i];
        printf("        - number %d \n", i);
        printf("            - tag_name      : %.*s \n", text_len(t.tag_name, FIP_TEXT_SIZE), t.tag_name);
        printf("            - tag_id        : %d \n", t.tag_id);
        printf("            - type_name     : %.*s \n", text_len(t.type_name, FIP_TEXT_SIZE), t.type_name);
        printf("            - type_id       : %d \n", t.type_id);
        printf("            - access_rights : %d \n", t.access_rights);
        printf("            - description   : %.*s \n", text_len(t.description, FIP_TEXT_SIZE), t.description);
        printf("            - identifier    : 0x%04x \n", t.identifier);
        printf("            - start_bit     : %d \n", t.start_bit);
        printf("            - stop_bit      : %d \n", t.stop_bit);
        // The cast shows the value as signed: a stored 0xFF prints as -1 instead of 255.
        printf("            - endianness    : %d \n", static_cast<int8_t>(t.endianness));
    }
}

// Returns 1 if the arguments are usable, or 0 after printing the first reason they aren't. The
// limits on station number and speed also keep main's index into its eight paths in range: 1 * 4 +
// 3 = 7 is the highest.
int check_station_arguments(uint8_t device_type, uint8_t device_index, uint8_t station_number,
                            uint8_t station_speed, const FIP_DEVICECONF *devices, unsigned listed)
{
    // The cast back to 8 bits lets one comparison check both ends: 0 wraps to 255 and is refused,
    // so 1 to 12 pass. Type 13, which print_device_info can name, is refused here.
    if (static_cast<uint8_t>(device_type - 1) > 11) {
        puts("Invalid 'device_type' parameter.");
        return 0;
    }
    // Same wrap as above: 1 to 9 pass, while 0 becomes 255 and 10 becomes 9, both above 8.
    if (static_cast<uint8_t>(device_index - 1) > 8) {
        puts("Invalid 'device_index' parameter.");
        return 0;
    }
    if (station_number > 1) {
        puts("Invalid 'station_number' parameter.");
        return 0;
    }
    if (station_speed > 3) {
        puts("Invalid 'station_speed' parameter.");
        return 0;
    }

    bool found = false;
    for (unsigned i = 0; i < listed; ++i) {
        const FIP_DEVICECONF &d = devices[i];
        if (d.device_type != device_type || d.device_index != device_index)
            continue;
        // A board at 2.5 Mbit/s also runs at 5 Mbit/s.
        if (station_speed != d.fip_speed && !(station_speed == 3 && d.fip_speed == 2)) {
            puts("Station speed must match with device speed.");
            return 0;
        }
        // The scan goes on after a match, so a later entry with the same type and index must agree
        // on speed too.
        found = true;
    }
    // Also reached when the list is empty, since the loop then never runs.
    if (!found) {
        printf("No device was found with device_type (%d) and device_index (%d).\n", device_type, device_index);
        return 0;
    }
    return 1;
}

uint8_t read_station_argument(const char *text)
{
    char buffer[10];
    memset(buffer, 0, sizeof buffer);
    // The width 9 leaves room for the terminator in the 10-byte buffer. Blank text converts
    // nothing, and the emptied buffer makes atoi return 0.
    if (sscanf(text, "%9s", buffer) != 1)
        buffer[0] = '\0';
    // Text that doesn't start with a number gives 0, which the checks refuse as a type or index
    // but accept as a station number or speed. The cast keeps the low 8 bits, so 258 becomes 2.
    return static_cast<uint8_t>(atoi(buffer));
}

// Returns the number of usable entries, at most room, or -1 after printing the error. No boards at
// all gives 0, which isn't a failure.
int list_station_devices(FIP_DEVICECONF *devices, unsigned room)
{
    uint8_t count = 0;
    // Clears the whole table, so an entry the library leaves unfilled has type 0, which no
    // accepted argument can match.
    memset(devices, 0, room * sizeof *devices);
    puts("/*****************************************************************************/");
    puts("/*                          DEVICES ON COMPUTER                              */");
    puts("/*****************************************************************************/");

    uint32_t status = TN_GET_DEVICES_NUMBER(&count);
    if (status != 0) {
        printf("TN_GET_DEVICES_NUMBER - %s\n", GET_VTL_ERROR(status));
        return -1;
    }
    printf("NUMBER OF DETECTED DEVICES - %d\n", count);

    // The count goes in by address and may come back changed, so the limit is applied after this
    // call: 25 reported with room for 20 lists 20.
    status = TN_GET_DEVICES_LIST(devices, &count);
    if (status != 0) {
        printf("TN_GET_DEVICES_LIST - %s\n", GET_VTL_ERROR(status));
        return -1;
    }
    // Never past the list's room, whatever count came back.
    unsigned listed = count < room ? count : room;
    for (unsigned i = 0; i < listed; ++i)
        print_device_info(&devices[i]);
    return static_cast<int>(listed);
}

}  // extern "C"
