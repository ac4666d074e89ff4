/* The harness shared by the station programs: the entry (StationMain.cpp)
 * lists the boards, checks the command line and calls the program's station
 * routine; the keyboard poll and the printers (StationHarness.cpp); the event
 * and medium printers (StationEvents.cpp). */
#ifndef TARNOVA_STATION_H
#define TARNOVA_STATION_H

#include <stdint.h>

#include <tarnova/tarnova.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Supplied by each program: its name for the usage line and its two station
 * routines, which open the board, run the configuration and close the board. */
extern const char station_program_name[];
void station0_process(uint8_t device_type, uint8_t device_index, const char *path);
void station1_process(uint8_t device_type, uint8_t device_index, const char *path);

/* 1 when standard input has data waiting (reads nothing), else 0. */
int kbhit(void);
/* 1: save the terminal attributes of standard input and switch canonical mode
 * and echo off; any other value: restore the saved attributes. The status of
 * the terminal call. */
int changemode(int dir);

/* Parameter of the last event read by event_processing. */
extern uint16_t event_parameter;
/* Prints every pending event (and reads the message a reception announces). */
void event_processing(void);
/* Prints the medium status. */
void medium_processing(void);

/* The first word of a command-line argument as a number, of which the low
 * byte is kept; a word longer than 9 characters is cut. */
uint8_t read_station_argument(const char *text);
/* Prints the banner and the boards found, storing them in devices (room for
 * `room` records): the number listed, or -1 when a call failed (its line printed). */
int list_station_devices(FIP_DEVICECONF *devices, unsigned room);

/* Checks the command line's four numbers against their ranges and the boards
 * listed, printing the reason of a refusal: 1 when the program may go on. */
int check_station_arguments(uint8_t device_type, uint8_t device_index, uint8_t station_number,
                            uint8_t station_speed, const FIP_DEVICECONF *devices, unsigned listed);

void print_device_info(const FIP_DEVICECONF *device);
void print_conf(const FIP_USERCONF *conf);

#ifdef __cplusplus
}
#endif

#endif
