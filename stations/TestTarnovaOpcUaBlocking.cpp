// Station program that hands its thread to the OPC UA gateway's blocking loop
// until Ctrl-C.
#include "station.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

// Either station opens the board, runs its configuration, starts the bus arbiter, zeroes the
// variables of its side and then stays inside TN_OPCUA_RUN. The interrupt handler and the gateway
// call share one flag, opc_is_running, whose address is handed to the call. When the call returns,
// the arbiter, the configuration and the device are stopped in the reverse order of their start.
const char station_program_name[] = "tarnova_opcua_blocking";

namespace {

constexpr uint16_t kVarStation0 = 0x8426;
constexpr uint16_t kVarStation1 = 0x8427;
constexpr uint16_t kVarNotification = 0x8322;
constexpr uint16_t kVarCleared = 0x0001;
constexpr uint16_t kOpcUaPort = 16664;
constexpr int32_t kFormatXml = 0;
constexpr uint8_t kBaProgram = 1;

// Cleared by the interrupt handler to end the gateway's loop.
volatile uint8_t opc_is_running = 1;

// Does nothing but store the flag, because a signal handler may not call printf or most library
// functions; volatile keeps the store from being optimised away.
void stopHandler(int)
{
    opc_is_running = 0;
}

void station_process(int station, uint8_t device_type, uint8_t device_index, const char *path)
{
    // Installed before the board is opened, so that Ctrl-C during set-up clears the flag instead
    // of ending the process without TN_STOP and TN_DEVICE_CLOSE.
    signal(SIGINT, stopHandler);
    puts("/*****************************************************************************/");
    printf("/*                          STATION %d TEST                                   */\n", station);
    puts("/*****************************************************************************/");

    uint32_t status = TN_DEVICE_OPEN(device_type, device_index);
    if (status != VTL_OK) {
        printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
    } else {
        status = TN_RUN(kFormatXml, path);
        if (status == VTL_OK)
            status = TN_RUN_BA(kBaProgram);
        if (status != VTL_OK) {
            printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
        } else {
            uint8_t zero[FIP_VAR_WRITE_SIZE];
            memset(zero, 0, sizeof zero);
            if (station == 0) {
                TN_WRITE_VAR(kVarCleared, zero);
                TN_WRITE_VAR(kVarStation0, zero);
                TN_WRITE_VAR(kVarNotification, zero);
            } else {
                TN_WRITE_VAR(kVarStation1, zero);
            }
            printf("-> TN_OPCUA_RUN - [Press ctrl-c to quit]\n");
            // The next call blocks, so a prompt left in a buffered stdout would stay unseen.
            fflush(stdout);
            status = TN_OPCUA_RUN(kOpcUaPort, &opc_is_running);
            // TN_STOP_BA runs only after the gateway returned VTL_OK; the check below reports a
            // failure of either call.
            if (status == VTL_OK)
                status = TN_STOP_BA();
            if (status != VTL_OK)
                printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
        }
        status = TN_STOP();
        if (status != VTL_OK)
            printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
    }
    // Reached on every path, even after a failed open.
    status = TN_DEVICE_CLOSE();
    if (status != VTL_OK)
        printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
}

}  // namespace

void station0_process(uint8_t device_type, uint8_t device_index, const char *path)
{
    station_process(0, device_type, device_index, path);
}

void station1_process(uint8_t device_type, uint8_t device_index, const char *path)
{
    station_process(1, device_type, device_index, path);
}
