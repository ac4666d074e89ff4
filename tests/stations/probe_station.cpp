// A station program whose station routines only say what they were given: the
// harness's entry under test.
#include "station.h"

#include <stdio.h>

extern "C" const char station_program_name[] = "tarnova_probe";

extern "C" void station0_process(uint8_t device_type, uint8_t device_index, const char *path)
{
    printf("station0_process %d %d %s\n", device_type, device_index, path);
}

extern "C" void station1_process(uint8_t device_type, uint8_t device_index, const char *path)
{
    printf("station1_process %d %d %s\n", device_type, device_index, path);
}
