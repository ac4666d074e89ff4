/* The application interface: open a board for the calling thread, run a
 * station configuration on it, stop it and close the board again; and the
 * board-level calls that work on any board, open or not.
 *
 * Calling order: TN_DEVICE_OPEN, TN_RUN, the station operations, TN_STOP,
 * TN_DEVICE_CLOSE. Every TN_ function that acts on the thread's board first
 * looks up the thread's device record and answers 0x30004009 ("Error in data
 * thread storage.") at once when the thread has no context; TN_DEVICE_OPEN and
 * the board-level calls have no such guard.
 *
 * Every function returns a status code (0 on success, GET_VTL_ERROR renders
 * it).
 *
 * Recovery. When the driver dies under a running station, TN_STOP answers
 * 0x30009000 ("Error in IOCTL call.") and keeps the thread's records; TN_RUN
 * then answers 0x30000005, as for any configuration still loaded. TN_DEVICE_CLOSE
 * followed by TN_DEVICE_OPEN recovers: the close releases the records without
 * any access to the board, and the open sets up a fresh context on the driver
 * that serves "/dev/fip" by then. TN_DEVICE_CLOSE without TN_STOP does not stop
 * the controller: the station stays on the bus with the last values it was
 * given until the next TN_RUN or TN_STOP resets the controller. */
#ifndef TARNOVA_TN_H
#define TARNOVA_TN_H

#include <stdint.h>

#include <tarnova/records.h>
#include <tarnova/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Inside a file-transfer callback (tn_file.h), which runs within the library
 * call that advanced the transfer, TN_DEVICE_OPEN, TN_DEVICE_CLOSE, TN_RUN,
 * TN_STOP, LOAD_CONF and UNLOAD_CONF would release the run-time context that
 * this call is still using: they answer 0x3000800D ("A transfer is already in
 * progress.") there and change nothing. Call them once that call has
 * returned. */

/* Configuration file formats of TN_RUN. */
#define TN_FORMAT_XML 0
#define TN_FORMAT_BINARY 1

/* Sets up a fresh context for the calling thread (its previous records are
 * released) and opens the board. A descriptor the thread still held from an
 * earlier open is closed, unless its record marks it in use. 0x30000002: type
 * 13, or the board could not be opened (the thread's record then holds no
 * descriptor); 0x30007000: the context could not be set up. */
uint32_t TN_DEVICE_OPEN(uint32_t device_type, uint8_t device_index);

/* Closes the thread's descriptor and releases the thread's records. A
 * configuration still loaded (no TN_STOP) is released first, without any
 * access to the board. 0x30000003 when the close failed (the records are
 * released all the same), as after an earlier TN_DEVICE_CLOSE. */
uint32_t TN_DEVICE_CLOSE(void);

/* Reads the configuration (TN_FORMAT_XML or TN_FORMAT_BINARY), builds its
 * run-time context, loads the board (printing the load steps), starts the
 * controller, runs its five self-tests, validates the circuit, switches noise
 * management on and validates the medium.
 * 0x30006004: another format. A file that cannot be read as a configuration:
 * 0x30006000 (XML) or 0x30003000 (binary), nothing loaded. 0x30000005 while a
 * configuration is loaded (call TN_STOP first); nothing changes. 0x30005004:
 * no memory for the run-time context. When the load fails before the
 * configuration was stored, nothing of it stays; a failure after that leaves
 * the configuration loaded as far as it got, for TN_STOP to release. */
uint32_t TN_RUN(int32_t format, const char *path);

/* Unloads the configuration (UNLOAD_CONF). */
uint32_t TN_STOP(void);

/* Loads the board in eight printed steps: store the device record, reset the
 * controller, clear its memory, load the microcode, store the user
 * configuration (the thread's context owns it from then on), allocate the
 * layout record, install the configuration, reset again. Failures of the
 * first four steps leave the board and the thread's records as they are; later
 * failures unload. Given no device record, the thread's own is used (none at
 * all: 0x30003001). Given no user configuration: 0x30003000 after unloading. */
uint32_t LOAD_CONF(FIP_DEVICECONF *device, FIP_USERCONF *conf);

/* Resets the controller, clears its memory, then releases the thread's layout
 * record, user configuration and run-time context. A failure of the board
 * steps is returned and nothing is released. */
uint32_t UNLOAD_CONF(void);

/* Board-level calls. They use the thread's descriptor when the thread holds
 * one for this device type and index, else open "/dev/fip" for the request and
 * close it again. */
uint32_t TN_GET_RGB_LED(uint32_t device_type, uint8_t device_index, uint32_t *value); /* 7 bits */
uint32_t TN_SET_RGB_LED(uint32_t device_type, uint8_t device_index, uint8_t value);   /* low 7 bits used */
/* device_is_used is set to 1 when the thread's descriptor served, else 0. */
uint32_t TN_GET_DEVICECONF(uint32_t device_type, uint8_t device_index, FIP_DEVICECONF *device);
uint32_t TN_GET_DEVICES_NUMBER(uint8_t *count);
/* The list needs room for one record per device type 1 to 12. */
uint32_t TN_GET_DEVICES_LIST(FIP_DEVICECONF *list, uint8_t *count);

#ifdef __cplusplus
}
#endif

#endif
