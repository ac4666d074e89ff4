// Raw frame station program: periodic variables with their status flags, a
// message and urgent aperiodic requests, without tags or gateway.
//
// Once a second station 0 writes a running counter into 0x8426 and 0x8322 and
// reads station 1's 0x8427; station 1 reads 0x8426 and 0x8322 and writes a
// counter counting down into 0x8427. Every tenth second station 0 sends
// "Hello World" from 0x8426 to 0x8427 and an urgent aperiodic request for
// 0x8322, and both stations print the medium status. A key (ended with Enter)
// stops the station.
#include "station.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern "C" const char station_program_name[] = "tarnova_rawframe";

namespace {

constexpr size_t kValueSize = 126;
constexpr useconds_t kPassMicroseconds = 1000000;

const char kStarLine[] = "/*****************************************************************************/";

struct Station {
    const char *error_format;   // "STATION n - %s\n"
    uint8_t value[kValueSize];
    FIP_VAR_VALUE read;          // PDU type, length, value, production status at byte 130
    uint8_t is_prompt;
    uint8_t is_refreshed;
    uint32_t counter;
};

// Writes the counter into a variable, printing the first twelve bytes. False
// when the write failed (its line is printed).
bool write_with_printout(Station &s, uint16_t identifier)
{
    printf("  TN_WRITE_VAR - ID(0x%04x) - DATA: ", identifier);
    memset(s.value, 0, sizeof s.value);
    memcpy(s.value, &s.counter, sizeof s.counter);   // processor byte order
    for (int i = 0; i < 12; ++i)
        printf(" 0x%02x", s.value[i]);
    printf("\n");
    uint32_t status = TN_WRITE_VAR(identifier, s.value);
    if (status != 0) {
        printf(s.error_format, GET_VTL_ERROR(status));
        return false;
    }
    return true;
}

// Reads a variable and prints its value and flags; a failed read prints its
// line and the pass goes on.
void read_with_printout(Station &s, uint16_t identifier)
{
    printf("  TN_READ_VAR  - ID(0x%04x) - ", identifier);
    memset(&s.read, 0, sizeof s.read);
    uint32_t status = TN_READ_VAR(identifier, &s.read, &s.is_prompt, &s.is_refreshed);
    if (status != 0) {
        printf("ERROR - %s\n", GET_VTL_ERROR(status));
        return;
    }
    printf("DATA: ");
    unsigned length = s.read.length < sizeof s.read.value ? s.read.length : sizeof s.read.value;
    for (unsigned i = 0; i < length; ++i)
        printf(" 0x%02x", s.read.value[i]);
    printf("\n");
    printf("      [MORE INFO: IsPrompt: %d - IsRefreshed: %d - PDU: 0x%02x - Length: 0x%02x - ProductionStatus: "
           "0x%02x]\n",
           s.is_prompt, s.is_refreshed, s.read.pdu_type, s.read.length, s.read.refresh_status);
}

void build_message(FIP_MSG_FRAME *frame)
{
    memset(frame, 0, sizeof *frame);
    uint8_t *b = reinterpret_cast<uint8_t *>(frame);
    // Control word 0: no acknowledgement asked.
    b[2] = 0x00;   // length 19: six address bytes and 13 data bytes
    b[3] = 0x13;
    b[4] = 0x84;   // destination 0x8427, segment 0
    b[5] = 0x27;
    b[6] = 0x00;
    b[7] = 0x84;   // source 0x8426, segment 0
    b[8] = 0x26;
    b[9] = 0x00;
    static const char kText[] = "Hello World\n";
    static_assert(sizeof kText == 13, "text and terminator");
    memcpy(frame->data, kText, sizeof kText);
}

void print_banner(const char *title)
{
    puts(kStarLine);
    puts(title);
    puts(kStarLine);
}

// Opens the board, runs the configuration and starts bus arbiter program 1;
// then the loop; then stop and close. The loop body is the station's own.
template <typename Setup, typename Pass>
void run_station(Station &s, uint8_t device_type, uint8_t device_index, const char *path, Setup setup,
                 Pass pass)
{
    uint32_t status = TN_DEVICE_OPEN(device_type, device_index);
    if (status != 0) {
        printf(s.error_format, GET_VTL_ERROR(status));
    } else {
        status = TN_RUN(0, path);
        if (status == 0)
            status = TN_RUN_BA(1);
        if (status != 0) {
            printf(s.error_format, GET_VTL_ERROR(status));
        } else {
            setup();
            uint8_t pass_number = 1;
            for (;;) {
                puts("SECTION LOOP - EACH 1 SECOND");
                s.is_prompt = 0;
                s.is_refreshed = 0;
                if (!pass(pass_number == 10))
                    break;
                pass_number = pass_number >= 10 ? 1 : pass_number + 1;
                if (kbhit()) {
                    status = TN_STOP_BA();
                    if (status != 0)
                        printf(s.error_format, GET_VTL_ERROR(status));
                    break;
                }
                usleep(kPassMicroseconds);
                printf("\n");
            }
        }
        status = TN_STOP();
        if (status != 0)
            printf(s.error_format, GET_VTL_ERROR(status));
    }
    status = TN_DEVICE_CLOSE();
    if (status != 0)
        printf(s.error_format, GET_VTL_ERROR(status));
}

}  // namespace

extern "C" {

void print_var_conf(const FIP_USERVAR *var)
{
    if (!var) {
        puts("    - user_def_var    : ");
        puts("        - unallocated ");
        return;
    }
    printf("   identifier         : 0x%04x \n", var->identifier);
    printf("   pdu                : 0x%04x \n", var->pdu);
    printf("   length             : %d \n", var->length);
    printf("   type               : %d \n", var->type);
    printf("   refreshment_type   : %d \n", var->refreshment_type);
    printf("   refreshment_period : 0x%04x \n", var->refreshment_period);
    printf("   promptitude_type   : %d \n", var->promptitude_type);
    printf("   promptitude_period : 0x%04x \n", var->promptitude_period);
    printf("   msg_channel        : %d \n", var->msg_channel);
    printf("   messages_service   : 0x%02x \n\n", var->messages_service);
}

void station0_process(uint8_t device_type, uint8_t device_index, const char *path)
{
    static Station s;
    memset(&s, 0, sizeof s);
    s.error_format = "STATION 0 - %s\n";
    static FIP_MSG_FRAME message;
    build_message(&message);
    print_banner("/*                          STATION 0 TEST                                   */");

    auto setup = [] {
        memset(s.value, 0, sizeof s.value);
        TN_WRITE_VAR(0x0001, s.value);
        TN_WRITE_VAR(0x8426, s.value);
        TN_WRITE_VAR(0x8322, s.value);
        s.counter = 0;
    };
    auto pass = [](bool tenth) {
        if (!write_with_printout(s, 0x8426))
            return false;
        read_with_printout(s, 0x8427);
        if (!write_with_printout(s, 0x8322))
            return false;
        event_processing();
        s.counter += 1;
        if (tenth) {
            puts("SECTION LOOP - EACH 10 SECONDS");
            puts("  TN_WRITE_MSG - From ID(0x8426) to ID(0x8427) - CH.0 - MSG: 'Hello World'");
            uint32_t status = TN_WRITE_MSG(0, &message);
            if (status != 0) {
                printf(s.error_format, GET_VTL_ERROR(status));
                return false;
            }
            puts("  TN_SEND_APER - ID(0x8322) - URGENT");
            status = TN_SEND_APER(0x8322, 1);
            if (status != 0) {
                printf(s.error_format, GET_VTL_ERROR(status));
                return false;
            }
            medium_processing();
        }
        return true;
    };
    run_station(s, device_type, device_index, path, setup, pass);
}

void station1_process(uint8_t device_type, uint8_t device_index, const char *path)
{
    static Station s;
    memset(&s, 0, sizeof s);
    s.error_format = "STATION 1 - %s\n";
    print_banner("/*                          STATION 1 TEST                                   */");

    auto setup = [] {
        memset(s.value, 0, sizeof s.value);
        TN_WRITE_VAR(0x8427, s.value);
        s.counter = 0xFFFFFFFFu;
    };
    auto pass = [](bool tenth) {
        read_with_printout(s, 0x8426);
        if (!write_with_printout(s, 0x8427))
            return false;
        read_with_printout(s, 0x8322);
        event_processing();
        s.counter -= 1;
        if (tenth) {
            puts("SECTION LOOP - EACH 10 SECONDS");
            medium_processing();
        }
        return true;
    };
    run_station(s, device_type, device_index, path, setup, pass);
}

}  // extern "C"
