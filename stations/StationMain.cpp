// Entry of the station programs: list the boards, check the command line,
// match the board and its speed, and run the station routine with the
// configuration file of the station and speed.
#include "station.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr unsigned kMaxDevices = 20;
// Room for the first word of an argument: 9 characters and the terminator.

const char *const sta_xml_path[8] = {
    "/home/xml/sta0_worldfip_31K25.xml", "/home/xml/sta0_worldfip_1M.xml",
    "/home/xml/sta0_worldfip_2M5.xml",   "/home/xml/sta0_worldfip_5M.xml",
    "/home/xml/sta1_worldfip_31K25.xml", "/home/xml/sta1_worldfip_1M.xml",
    "/home/xml/sta1_worldfip_2M5.xml",   "/home/xml/sta1_worldfip_5M.xml",
};

void print_usage()
{
    printf("This application must have this form: %s.exe 'device_type' 'device_index' 'station_number' "
           "'station_speed' \n",
           station_program_name);
    puts("'device_type': 1: BOARD_PCI - 2: BOARD_PCIE - 3: BOARD_PCI104 - 4: BOARD_PCIE104 - 5: BOARD_PXI - 6: "
         "BOARD_PXIE");
    puts("               7: BOARD_PCI_OPT - 8: BOARD_PCIE_OPT - 9: BOARD_PCI104_OPT - 10: BOARD_PCIE104_OPT - 11: "
         "BOARD_PXI_OPT - 12: BOARD_PXIE_OPT");
    puts("'device_index': 1 to 9");
    puts("'station_number': 0: Station 0 - 1: Station 1");
    puts("'station_speed': 0: 31.25 Kbps - 1: 1 Mbps - 2: 2.5 Mbps - 3: 5Mbps");
}

}  // namespace

int main(int argc, char **argv)
{
    FIP_DEVICECONF devices[kMaxDevices];

    int found = list_station_devices(devices, kMaxDevices);
    if (found < 0)
        return 0;
    unsigned listed = static_cast<unsigned>(found);

    if (argc < 5) {
        print_usage();
        return 0;
    }
    uint8_t device_type = read_station_argument(argv[1]);
    uint8_t device_index = read_station_argument(argv[2]);
    uint8_t station_number = read_station_argument(argv[3]);
    uint8_t station_speed = read_station_argument(argv[4]);

    if (!check_station_arguments(device_type, device_index, station_number, station_speed, devices, listed))
        return 0;

    const char *path = sta_xml_path[station_number * 4 + station_speed];
    if (station_number == 1)
        station1_process(device_type, device_index, path);
    else
        station0_process(device_type, device_index, path);
    return 0;
}
