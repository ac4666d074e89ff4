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
 * it). */
#ifndef TARNOVA_TN_H
#define TARNOVA_TN_H

#include <stdint.h>

#include <tarnova/records.h>
#include <tarnova/context.h>

#ifdef __cplusplus
extern "C" {
#endif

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
