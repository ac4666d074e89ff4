/* File transfer between stations over messaging.
 *
 * A file travels on one configured message whose type has bit 7 set: an
 * emission message (bit 0 set) on the sending station, a reception message
 * with the same four addresses on the receiving one. It goes as a name chunk
 * followed by data chunks of at most 250 bytes, one message frame each:
 *
 *   data bytes 0-2  chunk number, most significant byte first (0: the name)
 *   data bytes 3-5  number of data chunks of the file, most significant first
 *   data bytes 6-   the file name without its terminator, or the file's bytes
 *                   250 (c - 1) to 250 c - 1 for data chunk c
 *
 * Stop and wait: the next chunk leaves on the TN_READ_EVT call after a
 * message-sent event reported the previous one as sent; after a negative
 * report the same chunk goes again, ten times at most. Received chunks go to
 * the file reception inside TN_READ_MSG; the receiver writes "<name>.dltemp"
 * in its reception directory and, once the last chunk is in, moves it to the
 * name, or to the first free "<stem>_<n>.<ext>" when that name is taken.
 * TN_READ_EVT ends a reception that stayed idle for more than 5 seconds.
 *
 * Outcomes reach the application only through its callbacks, which run on
 * the calling thread inside TN_READ_EVT, TN_READ_MSG, TN_ABORT_FILE_EMISSION
 * or TN_END_FILE_TRANSFER (direction 1 emission, 0 reception; status 0
 * success); the statuses of TN_READ_EVT and TN_READ_MSG never carry them.
 * An emission's end with status 0 says that every chunk reached the
 * receiving station (each was reported sent), not that the file was stored
 * there: the receiver may still have refused its name or lost it (a full
 * disk, a name taken by every numbered name); only the receiving station's
 * end callback tells.
 *
 * A reception holds the sender to what its name chunk announced: the chunk
 * count of the name chunk is the file's, and a data chunk that announces
 * another count, comes out of order, or is shorter than 250 bytes without
 * being the last ends the reception with 0x30008016 ("Chunks lost during
 * file reception."). A name chunk while a reception runs: the same name
 * chunk again before any data chunk is a repeat (the sender lost its report)
 * and is ignored; any other one ends the reception under way with
 * 0x30008016 and starts the reception of its own file.
 *
 * A received name is reduced to what follows its last '/' or '\' (and ends at
 * a zero byte): a file is only ever created inside the reception directory.
 * A name that is empty, "." or ".." after that, that holds a control byte
 * (below 0x20, or 0x7F), that does not fit the 512-byte path with ".dltemp",
 * or that the file system refuses as too long or invalid with its temporary
 * ending, is refused: the reception ends at once with 0x3000800F and nothing
 * is created.
 *
 * Nothing in the reception directory is ever written through, truncated or
 * replaced. The temporary file is created new (never through a link); when
 * anything already holds "<name>.dltemp" (a link, a directory, someone's
 * file, the file of another running reception), the first numbered
 * "<stem>_<n>.<ext>.dltemp" that can be created is used instead, numbered as
 * the final names are. The one exception: the temporary file that an ended
 * reception of this run-time context left behind is this engine's own and is
 * written again from its start when a later reception comes to its name (the
 * engine keeps the last such file of each message open until then, which is
 * how it knows the file for its own). When no temporary name can be
 * created the reception ends with 0x30008007, or with 0x3000800F when the
 * name is what fails (a numbered temporary name too long for the path or the
 * file system). The finished file gets a
 * second name, the first free name, and then loses the temporary one (when
 * it cannot lose it, the second name is taken back). On a file system
 * without hard links (FAT media, some network file systems) the free name is
 * first taken with an empty file of the engine's own, created new, and the
 * finished file is renamed onto it. Either way, an entry that appears under
 * the chosen name meanwhile is left alone and the next free name taken;
 * 0x30008011 when no move is possible (the file stays under its temporary
 * name only, which the end callback reports).
 *
 * Each received chunk is written and flushed before it counts: a chunk that
 * does not reach the file whole (a full disk) ends the reception at once with
 * 0x30008013, and no progress is reported for it.
 *
 * Callbacks run inside the library call that advanced the transfer, on the
 * run-time context that call uses. While one runs, the calls that would
 * release that context or its configuration are refused with 0x3000800D ("A
 * transfer is already in progress.") and change nothing: TN_STOP,
 * TN_DEVICE_CLOSE, TN_RUN, TN_DEVICE_OPEN, LOAD_CONF and UNLOAD_CONF. Stop or
 * close the station after the call that delivered the callback has returned
 * (for instance, set a flag in the callback). */
#ifndef TARNOVA_TN_FILE_H
#define TARNOVA_TN_FILE_H

#include <stdint.h>

#include <tarnova/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Payload bytes of one chunk, and the chunk header. */
#define FIP_FILE_CHUNK_PAYLOAD_MAX 250u
#define FIP_FILE_CHUNK_HEADER_SIZE 6u
/* Highest chunk count a 24-bit header field holds. */
#define FIP_FILE_CHUNKS_MAX 0xFFFFFFu
/* Suffix of a file while it is being received. */
#define FIP_FILE_TEMP_SUFFIX ".dltemp"

/* Registers the reception directory and the callbacks of the thread's run-time
 * context. A directory given replaces the previous one (the received name is
 * appended to it as it is, so it normally ends with a separator); a null
 * directory keeps it. The callbacks and the user pointer always replace the
 * previous ones; a null callback is not called. 0x30008007 without a run-time
 * context, or when the directory does not fit 511 characters (nothing changes
 * then). */
uint32_t TN_SET_FILE_TRANSFER_CTX(const char *directory, FIP_FILE_PROGRESS_CB progress, FIP_FILE_END_CB end,
                                  void *user_pointer);

/* Starts sending the file at path on the configured file-transfer emission
 * message with these addresses; the chunks go out in the following TN_READ_EVT
 * calls. unused: pass 0. Refusals, checked in this order:
 *   0x30008007 null path;
 *   0x30004009 no run-time context;
 *   0x3000800D an emission runs already;
 *   0x30008015 no such message, or not a file-transfer message;
 *   0x3000800B a reception runs on the message;
 *   0x30008007 the path does not fit 511 characters, the file cannot be
 *              opened for reading or is not a regular file, or it needs more
 *              than 0xFFFFFF chunks;
 *   0x30008007 the message is a reception message.
 * A refused start leaves no emission marked and no file open. */
uint32_t TN_SEND_FILE(int32_t unused, uint16_t destination_identifier, uint8_t destination_segment,
                      uint16_t source_identifier, uint8_t source_segment, const char *path);

/* Ends the running emission with 0x30008010 (end callback included). 0 also
 * when none runs; 0x30008007 without a run-time context. */
uint32_t TN_ABORT_FILE_EMISSION(void);

/* Ends the transfer on that message with that status: the end callback runs,
 * the file is closed (a received file is moved to its final name only when the
 * status is 0) and the record is reset. Does nothing without the entry, its
 * configuration or transfer record, the thread's run-time context, or when the
 * message is not a file-transfer message. */
void TN_END_FILE_TRANSFER(FIP_MSG_CTX *entry, uint32_t status);

/* 1 when a file of that path can be opened for reading, else 0. */
uint32_t fileExists(const char *path);

#ifdef __cplusplus
}
#endif

#endif
