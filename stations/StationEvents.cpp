// Event and medium printers of the station programs.
#include "station.h"

#include <stdio.h>
#include <string.h>

// Prints queued controller events and a snapshot of the medium state on standard output.
// event_processing reads events one at a time until a read returns a non-zero status and hands
// each code to print_event, while the matching parameter travels through this global. Each read
// gets the global's address, so an event has to be printed before the next one is read.
// medium_processing stands apart from that loop and makes a single status query.
uint16_t event_parameter = 0;

namespace {

void print_received_message()
{
    FIP_MSG_FRAME frame;
    memset(&frame, 0, sizeof frame);
    uint32_t status = TN_READ_MSG(&frame);
    if (status != 0) {
        printf("ERROR - %s\n", GET_VTL_ERROR(status));
        return;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&frame);
    // Identifiers are put together high byte first from the raw frame, so the result doesn't
    // depend on the host's byte order: bytes 0x12, 0x34 give 0x1234. Byte 6, between the two
    // identifiers, is skipped.
    unsigned destination = bytes[4] * 256u + bytes[5];
    unsigned source = bytes[7] * 256u + bytes[8];
    printf("  TN_READ_MSG - From ID(0x%04x) to ID(0x%04x) - ", source, destination);
    printf("MSG: ");
    // The data bytes as they are, never past the frame.
    unsigned length = frame.length < FIP_MSG_DATA_SIZE ? frame.length : FIP_MSG_DATA_SIZE;
    // Written by length because the data may contain zero bytes and need not end in one, which a
    // %s would require.
    fwrite(frame.data, 1, length, stdout);
    printf("\n");
}

void print_event(uint16_t code)
{
    printf("  TN_READ_EVT - ");
    switch (code) {
    case 0x0100: printf("SEND_VAR_T - AccessKey: 0x%04x\n", event_parameter); return;
    case 0x8100: printf("SEND_VAR_P - AccessKey: 0x%04x\n", event_parameter); return;
    case 0x0130: puts("SEND_APU"); return;
    case 0x0131: puts("SEND_APN"); return;
    case 0x0140: printf("SEND_MSG - Report: 0x%04x\n", event_parameter); return;
    case 0x0200: puts("RECEIVE_VAR_T"); return;
    case 0x8200: puts("RECEIVE_VAR_P"); return;
    case 0x0240:
        puts("RECEIVE_MSG");
        // The event carries no message data, so the message is fetched here, one read per event,
        // before the loop takes the next event.
        print_received_message();
        return;
    case 0x0400: puts("BA_ACTIVITY"); return;
    case 0x0401: puts("BA_STOP1"); return;
    case 0x0402: puts("BA_STOP2"); return;
    case 0x0404: puts("BA_STOP3"); return;
    case 0x0408: puts("BA_IDLE"); return;
    default: break;
    }
    // Both bits 0x0400 and 0x0100 must be set, and the low byte is the number printed: 0x0502
    // gives BA_SUSPEND2. The BA codes handled above lack bit 0x0100.
    if ((code & 0x0500) == 0x0500)
        printf("BA_SUSPEND%d - BA Address Program: 0x%04x\n", code & 0xFF, event_parameter);
    else
        printf("UNKNOWN - EventCode: 0x%04x - EventParameter: 0x%04x\n", code, event_parameter);
}

// Matches whole values only and returns a string literal, so the result is never null and needs no
// freeing.
const char *ba_status_name(uint16_t status)
{
    switch (status) {
    case 0x0000: return "STOPPED";
    case 0x0003: return "STARTING";
    case 0x0007: return "IDLE";
    case 0x8004: return "APER. MSG WINDOW";
    case 0x800B: return "APER. VAR WINDOW";
    case 0x8010: return "WAITING TIME";
    case 0x8022: return "MACRO END";
    case 0x8023: return "SENDING ID_DAT";
    case 0x8025: return "SENDING ID_MSG";
    case 0x8028: return "TESTING";
    case 0x8029: return "TESTING END";
    case 0x8031: return "WAITING SYNC.";
    case 0x8032: return "WAITING SYNC. SILENT";
    case 0x8038: return "PENDING";
    default: return "UNKNOWN";
    }
}

}  // namespace

extern "C" {

void event_processing(void)
{
    uint16_t code = 0;
    // A non-zero status ends the printer; an empty FIFO is the normal end.
    for (uint32_t status = TN_READ_EVT(&code, &event_parameter); status == 0;
         status = TN_READ_EVT(&code, &event_parameter))
        print_event(code);
}

void medium_processing(void)
{
    FIP_MEDIUM_STATUS medium;
    memset(&medium, 0, sizeof medium);
    uint32_t status = TN_GET_MEDIUM(&medium);
    if (status != 0) {
        printf("  TN_GET_MEDIUM error: %08x", status);
        return;
    }
    puts("  TN_GET_MEDIUM");
    printf("    No_Error_Channel1   : %d\n", medium.No_Error_Channel1);
    printf("    No_Error_Channel2   : %d\n", medium.No_Error_Channel2);
    printf("    Error_Channel1      : %d\n", medium.Error_Channel1);
    printf("    Error_Channel2      : %d\n", medium.Error_Channel2);
    printf("    Error_No_Echo       : %d\n", medium.Error_No_Echo);
    printf("    Error_Testp_Channel1: %d\n", medium.Error_Testp_Channel1);
    printf("    Error_Testp_Channel2: %d\n", medium.Error_Testp_Channel2);
    printf("    BA_Current_Macrocyle: %04xh\n", medium.BA_Current_Macrocyle);
    printf("    BA_Status           : %04xh - [%s]\n", medium.BA_Status, ba_status_name(medium.BA_Status));
    // Even bits belong to channel 1 and odd bits to channel 2, in pairs for active, transmit error
    // and watchdog error. A status of 0x05 shows channel 1 active with a TX error and channel 2
    // all zero.
    unsigned f = medium.FIELDUAL_Status;
    printf("    FIELDUAL_Status     : %04xh\n", f);
    printf("          [Channel 1 - Active: %d - TX Error: %d - Watchdog Error: %d]\n", f & 1, (f >> 2) & 1,
           (f >> 4) & 1);
    printf("          [Channel 2 - Active: %d - TX Error: %d - Watchdog Error: %d]\n", (f >> 1) & 1, (f >> 3) & 1,
           (f >> 5) & 1);
}

}  // extern "C"
