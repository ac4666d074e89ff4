// Functions that one module of the library offers to the others only.
#ifndef TARNOVA_LIB_INTERNAL_H
#define TARNOVA_LIB_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <tarnova/context.h>
#include <tarnova/records.h>

namespace tarnova {

// ParseConfFile: a file that the library reads by the path its caller names
// (a station configuration, a microcode image file), opened with a read-only
// open() of that path, so that the platform layer sees the path as given.
// Only a regular file is opened, and the open never waits (a FIFO, a device or
// a directory is refused at once): no path, no such file or another kind of
// file gives -1 (none).
int open_regular_file(const char *path);
FILE *open_for_reading(const char *path);

// FipCodeTLS: frees a run-time context that no context block holds, with
// every buffer and record it owns.
void free_context(FIP_CONTEXT *ctx);

// FipOpcUa: shuts down and deletes the gateway's server that the context still
// holds (its data sources point into the context), answering the stack's
// shutdown status; nothing to do answers 0.
uint32_t release_gateway(FIP_CONTEXT *context);

// FipCodeAccess: LOAD_CONF, also telling whether the user configuration was
// handed to the thread's context (from then on the context owns it, whatever
// the outcome).
uint32_t load_conf(FIP_DEVICECONF *device, FIP_USERCONF *conf, bool *stored);

// FipCodeInstall: the element of u's variables that the variable descriptor
// table builder gave access key `key`: the keys run from 11 over the variables
// in configuration order, skipping those on a system identifier of the station
// (whose subscriber number is taken from c's network block, 0 without one).
// false when no configured variable has that key.
bool variable_of_access_key(const FIP_USERCONF *u, const FIPCODE_CONF *c, uint16_t key, uint16_t *index);

// File transfer steps run inside TN_READ_EVT and TN_READ_MSG (TarnovaStatic).
// transfer_after_event: after each event read on a thread with a run-time
// context; delivered tells whether an event was read (code and parameter are
// meaningful only then). transfer_received: a frame received on a file
// transfer message that has its transfer record. Both belong to the file
// transfer engine at the end of TarnovaStatic.
void transfer_after_event(FIP_CONTEXT *ctx, bool delivered, uint16_t code, uint16_t parameter);
void transfer_received(FIP_CONTEXT *ctx, FIP_MSG_CTX *msg, const FIP_MSG_FRAME *frame);

// Tag texts (TarnovaStatic): the length of the longest start of bytes[0,
// length) made of whole, well-formed UTF-8 characters (no overlong form, no
// surrogate, nothing above U+10FFFF). An Ascii tag's text is cut there: what
// a client writes never ends inside a character, and what a read answers is
// always valid UTF-8 whatever a peer put on the bus (the bytes from the first
// invalid or unfinished sequence on are answered as zeros).
size_t utf8_prefix(const uint8_t *bytes, size_t length);

// Whether an application callback runs on the thread's run-time context (a
// file-transfer callback inside the library call that advanced the transfer).
// The calls that would release the context or its configuration under that
// call (TN_DEVICE_OPEN, TN_DEVICE_CLOSE, TN_RUN, TN_STOP, LOAD_CONF,
// UNLOAD_CONF) refuse then with 0x3000800D.
bool inside_callback();

}  // namespace tarnova

#endif
