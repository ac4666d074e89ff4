// File transfer station program: station 0 sends one file to station 1 over
// the file-transfer message from 0x8426 to 0x8427.
//
// Station 0 is given the file to send, station 1 the folder in which received
// files are created (the separator is added when a folder is named without
// it; any other text is the prefix of the received names). Both poll the library every
// 2 ms until a key is pressed (ended with Enter); the transfer advances inside
// those polls and its end is printed by the end callback. Station 0 waits for
// a key before it starts the emission.
#include "station.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kMaxDevices = 20;
constexpr unsigned kPathSize = 1024;
constexpr size_t kValueSize = 126;
constexpr useconds_t kPollMicroseconds = 2000;

constexpr uint16_t kDestination = 0x8427;
constexpr uint16_t kSource = 0x8426;

const char kStarLine[] = "/*****************************************************************************/";

const char *const sta_xml_path[8] = {
    "/home/xml/sta0_file_transfer_31K25.xml", "/home/xml/sta0_file_transfer_1M.xml",
    "/home/xml/sta0_file_transfer_2M5.xml",   "/home/xml/sta0_file_transfer_5M.xml",
    "/home/xml/sta1_file_transfer_31K25.xml", "/home/xml/sta1_file_transfer_1M.xml",
    "/home/xml/sta1_file_transfer_2M5.xml",   "/home/xml/sta1_file_transfer_5M.xml",
};

void print_usage()
{
    puts("This application must have this form: tarnova_file_transfer.exe 'device_type' 'device_index' "
         "'station_number' 'station_speed' 'path'");
    puts("'device_type': 1: BOARD_PCI - 2: BOARD_PCIE - 3: BOARD_PCI104 - 4: BOARD_PCIE104 - 5: BOARD_PXI - 6: "
         "BOARD_PXIE");
    puts("               7: BOARD_PCI_OPT - 8: BOARD_PCIE_OPT - 9: BOARD_PCI104_OPT - 10: BOARD_PCIE104_OPT - 11: "
         "BOARD_PXI_OPT - 12: BOARD_PXIE_OPT");
    puts("'device_index': 1 to 9");
    puts("'station_number': 0: Station 0 - 1: Station 1");
    puts("'station_speed': 0: 31.25 Kbps - 1: 1 Mbps - 2: 2.5 Mbps - 3: 5Mbps");
    puts("'path': if Station 0: file path to transfer - if Station 1: file path to save (create)");
}

// The library puts the received name right after the reception path: a
// folder named without its separator gets one, so that files land inside it.
void end_folder_with_separator(char *path, size_t size)
{
    size_t length = strlen(path);
    struct stat st;
    if (length > 0 && path[length - 1] != '/' && length + 1 < size && stat(path, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        path[length] = '/';
        path[length + 1] = '\0';
    }
}

void print_banner(const char *title)
{
    puts(kStarLine);
    puts(title);
    puts(kStarLine);
}

// The path as the operator's terminal may show it: a control byte (below
// 0x20, or 0x7F) is written as \xNN, never as itself.
const char *printable_path(const char *path)
{
    static char out[4 * kPathSize + 1];
    size_t n = 0;
    for (const char *p = path; *p && n + 4 < sizeof out; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F)
            n += size_t(snprintf(out + n, sizeof out - n, "\\x%02x", c));
        else
            out[n++] = char(c);
    }
    out[n] = '\0';
    return out;
}

void file_completion(uint8_t direction, uint16_t destination_identifier, uint8_t destination_segment,
                     uint16_t source_identifier, uint8_t source_segment, uint32_t status, char *path, void *,
                     double seconds)
{
    printf(direction == 1 ? "\n[CALLBACK - FILE EMISSION END] From path: %s - Transfer duration %f s - Msg Vector: "
                            "Src[ID: 0x%04x, Segment: %d] Dst[ID: 0x%04x, Segment: %d] - "
                          : "\n[CALLBACK - FILE RECEPTION END] To path: %s - Transfer duration %f s - Msg Vector: "
                            "Src[ID: 0x%04x, Segment: %d] Dst[ID: 0x%04x, Segment: %d] - ",
           printable_path(path ? path : ""), seconds, source_identifier, source_segment, destination_identifier,
           destination_segment);
    printf("Report: %s\n", GET_VTL_ERROR(status));
}

}  // namespace

extern "C" {

uint16_t event_parameter;

// One event at most: its mark or line; a received message goes to the
// library, which hands file chunks to the file reception.
void event_processing(void)
{
    uint16_t code = 0;
    uint32_t status = TN_READ_EVT(&code, &event_parameter);
    if (status != 0) {
        if (status != VTL_ERR_FIPCODE_EVENT_FIFO_EMPTY)
            printf("ERROR - %s\n", GET_VTL_ERROR(status));
        return;
    }
    switch (code) {
    case 0x0100: printf("SEND_VAR_T - AccessKey: 0x%04x\n", event_parameter); break;
    case 0x8100: printf("SEND_VAR_P - AccessKey: 0x%04x\n", event_parameter); break;
    case 0x0130: puts("SEND_APU"); break;
    case 0x0131: puts("SEND_APN"); break;
    case 0x0140: printf("|"); break;
    case 0x0200: puts("RECEIVE_VAR_T"); break;
    case 0x8200: puts("RECEIVE_VAR_P"); break;
    case 0x0240: {
        printf("|");
        FIP_MSG_FRAME frame;
        memset(&frame, 0, sizeof frame);
        status = TN_READ_MSG(&frame);
        if (status != 0)
            printf("ERROR - %s\n", GET_VTL_ERROR(status));
        break;
    }
    case 0x0400: puts("BA_ACTIVITY"); break;
    case 0x0401: puts("BA_STOP1"); break;
    case 0x0402: puts("BA_STOP2"); break;
    case 0x0404: puts("BA_STOP3"); break;
    case 0x0408: puts("BA_IDLE"); break;
    default:
        if ((code & 0x0100) && (code & 0x0400))
            printf("BA_SUSPEND%d - BA Address Program: 0x%04x\n", code & 0xFF, event_parameter);
        else
            printf("UNKNOWN - EventCode: 0x%04x - EventParameter: 0x%04x\n", code, event_parameter);
        break;
    }
}

}  // extern "C"

namespace {

// Open, configure, start bus arbiter program 1, register the callback (and
// start the emission), poll until a key, stop, close.
void run_station(int station, uint8_t device_type, uint8_t device_index, const char *conf_path, const char *path)
{
    const char *error_format = station == 0 ? "STATION 0 - %s\n" : "STATION 1 - %s\n";
    print_banner(station == 0 ? "/*                          STATION 0 TEST                                   */"
                              : "/*                          STATION 1 TEST                                   */");

    uint32_t status = TN_DEVICE_OPEN(device_type, device_index);
    if (status != 0) {
        printf(error_format, GET_VTL_ERROR(status));
    } else {
        status = TN_RUN(0, conf_path);
        if (status == 0)
            status = TN_RUN_BA(1);
        if (status == 0) {
            static uint8_t zero[kValueSize];
            TN_WRITE_VAR(station == 0 ? kSource : kDestination, zero);
            status = TN_SET_FILE_TRANSFER_CTX(station == 0 ? nullptr : path, nullptr, file_completion, nullptr);
        }
        if (status == 0 && station == 0) {
            puts("Press a key to start file transfer ...");
            fflush(stdout);
            getchar();
            status = TN_SEND_FILE(0, kDestination, 0, kSource, 0, path);
        }
        if (status != 0) {
            printf(error_format, GET_VTL_ERROR(status));
        } else {
            while (!kbhit()) {
                event_processing();
                fflush(stdout);
                usleep(kPollMicroseconds);
            }
            status = TN_STOP_BA();
            if (status != 0)
                printf(error_format, GET_VTL_ERROR(status));
        }
        status = TN_STOP();
        if (status != 0)
            printf(error_format, GET_VTL_ERROR(status));
    }
    status = TN_DEVICE_CLOSE();
    if (status != 0)
        printf(error_format, GET_VTL_ERROR(status));
}

// The station routines take the path argument as well as the configuration.
void station0_process(uint8_t device_type, uint8_t device_index, const char *conf_path, const char *path)
{
    run_station(0, device_type, device_index, conf_path, path);
}

void station1_process(uint8_t device_type, uint8_t device_index, const char *conf_path, const char *path)
{
    run_station(1, device_type, device_index, conf_path, path);
}

}  // namespace

int main(int argc, char **argv)
{
    FIP_DEVICECONF devices[kMaxDevices];
    static char path[kPathSize];
    memset(path, 0, sizeof path);

    int found = list_station_devices(devices, kMaxDevices);
    if (found < 0)
        return 0;
    unsigned listed = static_cast<unsigned>(found);

    if (argc < 6) {
        print_usage();
        return 0;
    }
    uint8_t device_type = read_station_argument(argv[1]);
    uint8_t device_index = read_station_argument(argv[2]);
    uint8_t station_number = read_station_argument(argv[3]);
    uint8_t station_speed = read_station_argument(argv[4]);
    // A longer word is cut to the buffer; the library refuses paths of that
    // length, so a cut path is never used.
    if (sscanf(argv[5], "%1023s", path) != 1)
        path[0] = '\0';

    if (!check_station_arguments(device_type, device_index, station_number, station_speed, devices, listed))
        return 0;

    const char *conf_path = sta_xml_path[station_number * 4 + station_speed];
    if (station_number == 1) {
        end_folder_with_separator(path, sizeof path);
        station1_process(device_type, device_index, conf_path, path);
    } else {
        station0_process(device_type, device_index, conf_path, path);
    }
    return 0;
}
